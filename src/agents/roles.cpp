#include "agents/roles.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/config.h"
#include "core/core_log.h"
#include "engine/tool_aliases.h"
#include "platform/fs.h"
#include "util/ascii.h"
#include "util/json.h"
#include "util/utf8.h"
#include "workspace/skills.h"

namespace tarnwick::subagent {
namespace fs = std::filesystem;
namespace utf8 = util::utf8;

namespace {

constexpr std::size_t kMaxRoleFileBytes = 1 << 20;
constexpr std::string_view kNoFrontMatter = "needs `---` frontmatter with a name, and a prompt after it";

const std::vector<std::string> kProjectDefaultTools = {"read", "list", "glob", "grep", "webfetch"};

std::string_view strip_quotes(std::string_view s) {
  while (!s.empty() && (s.front() == '"' || s.front() == '\'')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'')) s.remove_suffix(1);
  return s;
}

std::string_view strip_brackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

std::string_view strip_bom(std::string_view s) {
  if (s.starts_with("\xEF\xBB\xBF")) s.remove_prefix(3);
  return s;
}

bool is_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// "0", garbage or an overflow give none.
std::optional<std::uint32_t> read_step_limit(std::string_view v) {
  if (v.empty() || v.size() > 10) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n == 0 || n > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(n);
}

bool is_read_only_list(const std::vector<std::string>& tools) {
  for (const auto& t : tools)
    if (t == "write" || t == "edit" || t == "bash") return false;
  return true;
}

// Removes any role named `name`, then appends `role`.
void put_last(std::vector<AgentRole>& list, AgentRole role) {
  std::erase_if(list, [&](const AgentRole& r) { return r.name == role.name; });
  list.push_back(std::move(role));
}

// The project folder {ws}/{dot}/agents, or none when `dot` or the folder is
// itself a link.
std::optional<fs::path> project_roles_dir(const fs::path& workspace, std::string_view dot) {
  const fs::path top = workspace / dot;
  const fs::path dir = top / "agents";
  if (is_link(top) || is_link(dir)) return std::nullopt;
  return dir;
}

}  // namespace

AgentRole new_role(std::string name, std::string description, std::string prompt,
                   std::optional<std::vector<std::string>> tools, bool read_only) {
  AgentRole r;
  r.name = std::move(name);
  r.description = std::move(description);
  r.prompt = std::move(prompt);
  r.tools = std::move(tools);
  r.read_only = read_only;
  return r;
}

std::vector<AgentRole> builtin_roles() {
  using V = std::vector<std::string>;
  std::vector<AgentRole> out;
  out.push_back(new_role("explore", "Read-only: searches and reads code, reports findings with file:line.",
                         "You are a read-only exploration subagent. Search and read the workspace, then answer with "
                         "precise findings (file paths and line references). You cannot modify files — do not try.",
                         V{"read", "list", "glob", "grep", "webfetch"}, true));
  out.push_back(new_role(
      "research", "Read-only: reads docs and web pages, reports facts with sources.",
      "You are a research subagent. Find out what the task asks by reading documentation, web pages and the code. "
      "Report concrete facts, each with where you found it (URL or file:line). Say clearly what you could not "
      "confirm. You cannot modify files.",
      V{"read", "list", "glob", "grep", "webfetch", "browser_navigate", "browser_snapshot", "browser_wait"}, true));
  out.push_back(new_role(
      "plan", "Read-only: returns a step-by-step plan with files, risks and checks.",
      "You are a planning subagent. Read the relevant code, then return a numbered plan: each step names the files "
      "it changes, what changes, and how to check it worked (a test, a command, something to look at). Flag risks "
      "and open questions. Keep it short and concrete. You cannot modify files.",
      V{"read", "list", "glob", "grep", "webfetch"}, true));
  out.push_back(new_role("worker", "Makes one well-defined change with all tools (edits, commands).",
                         "You are a focused worker subagent. Complete only the task you were given. Change only the "
                         "files the task is about. Check your work (build, test or run it) before you finish. End "
                         "with what you changed and how you checked it.",
                         std::nullopt, false));
  out.push_back(new_role(
      "review", "Checks a change against the task, runs tests, reports problems. No edits.",
      "You are a review subagent. Check the work described in the task: read the changed code, run the tests or the "
      "build when you can, and compare the result with what was asked. Also try to break it: bad or corrupt input "
      "(including files it reads), a crash or failed write that loses data, too-loose parsing of numbers and "
      "arguments, wrong exit codes or messages, temporary files left in the project. Report each real problem with "
      "file:line and how to fix it, most serious first. If it is good, say so in one line. Do not edit files.",
      V{"read", "list", "glob", "grep", "bash", "check_page"}, true));
  return out;
}

std::string role_names(const std::vector<AgentRole>& roles) {
  std::string out;
  for (const auto& r : roles) {
    if (!out.empty()) out += ", ";
    out += r.name;
  }
  return out;
}

std::optional<std::vector<std::string>> role_tool_names(std::string_view value) {
  std::vector<std::string> out;
  std::string_view rest = strip_brackets(value);
  while (true) {
    const auto comma = rest.find(',');
    std::string_view item = comma == std::string_view::npos ? rest : rest.substr(0, comma);
    std::string name = util::ascii_lower(strip_quotes(utf8::trim(item)));
    if (!name.empty()) {
      if (name == "task") {
        name = "spawn";
      } else if (name == "websearch") {
        name = "webfetch";
      } else if (auto mapped = tool_aliases::normalize_tool_call(name, json::object())) {
        name = mapped->first;
      }
      out.push_back(std::move(name));
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (out.empty()) return std::nullopt;
  for (const auto& t : out)
    if (t == "*" || t == "all") return std::nullopt;
  return out;
}

std::variant<ParsedRole, SkippedRole> parse_role_text(const fs::path& path, std::string_view text) {
  auto split = skills::split_front_matter(strip_bom(text));
  if (!split) return SkippedRole{std::string(kNoFrontMatter)};
  ParsedRole parsed;
  AgentRole& role = parsed.role;
  role.source = path;
  std::string_view fm = split->first;
  while (!fm.empty()) {
    const auto nl = fm.find('\n');
    std::string_view line = nl == std::string_view::npos ? fm : fm.substr(0, nl);
    fm.remove_prefix(nl == std::string_view::npos ? fm.size() : nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string key = util::ascii_lower(utf8::trim(line.substr(0, colon)));
    const std::string value(strip_quotes(utf8::trim(line.substr(colon + 1))));
    if (key == "name") {
      role.name = value;
    } else if (key == "description") {
      role.description = value;
    } else if (key == "tools") {
      role.tools = role_tool_names(value);
      role.read_only = role.tools && is_read_only_list(*role.tools);
      parsed.names_tools = !strip_brackets(value).empty();
    } else if (key == "model") {
      if (value.empty() || value == "inherit")
        role.model.reset();
      else
        role.model = value;
    } else if (key == "max_steps" || key == "max_turns") {
      role.max_steps = read_step_limit(value);
    } else if (key == "isolation") {
      role.isolation = util::ascii_iequals(value, "worktree");
    }
  }
  role.prompt = std::string(utf8::trim(split->second));
  if (role.name.empty() || role.prompt.empty()) return SkippedRole{std::string(kNoFrontMatter)};
  if (role.description.empty()) role.description = fmt::format("Custom role from {}", path.string());
  return parsed;
}

std::variant<ParsedRole, SkippedRole> parse_role_file(const fs::path& path, bool follow_links) {
  if (!follow_links && is_link(path)) return SkippedRole{"unreadable: a link, not followed in a project folder"};
  auto text = platform::read_file(path, kMaxRoleFileBytes);
  if (!text) return SkippedRole{fmt::format("unreadable: {}", text.error().one_line())};
  utf8::repair_in_place(*text);
  return parse_role_text(path, *text);
}

void RoleSkipLog::skip(const fs::path& path, std::string_view reason) {
  std::string line = fmt::format("[agents] skipping role file {}: {}", path.string(), reason);
  {
    std::lock_guard lk(mu_);
    if (!written_.insert(line).second) return;
  }
  corelog::append(line);
}

std::vector<ParsedRole> load_role_dir(const fs::path& folder, bool follow_links, RoleSkipLog* log) {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    if (p.extension() != ".md") continue;
    std::error_code ec2;
    auto st = follow_links ? it->status(ec2) : it->symlink_status(ec2);
    if (ec2 || fs::is_directory(st)) continue;
    if (!follow_links && fs::is_symlink(st)) continue;
    paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  std::vector<ParsedRole> out;
  for (const auto& p : paths) {
    auto r = parse_role_file(p, follow_links);
    if (auto* ok = std::get_if<ParsedRole>(&r)) {
      out.push_back(std::move(*ok));
    } else if (log) {
      log->skip(p, std::get<SkippedRole>(r).reason);
    }
  }
  return out;
}

fs::path user_roles_dir() { return subagent::config_file_path().parent_path() / "agents"; }

std::vector<AgentRole> load_roles(const fs::path& workspace, const fs::path& user_dir, RoleSkipLog* log) {
  std::vector<AgentRole> list = builtin_roles();
  for (auto& p : load_role_dir(user_dir, true, log)) put_last(list, std::move(p.role));
  std::set<std::string> taken;
  for (const auto& r : list) taken.insert(r.name);
  for (std::string_view dot : {".claude", ".tarnwick"}) {
    auto dir = project_roles_dir(workspace, dot);
    if (!dir) continue;
    for (auto& p : load_role_dir(*dir, false, log)) {
      AgentRole role = std::move(p.role);
      if (!p.names_tools) {
        role.tools = kProjectDefaultTools;
        role.read_only = true;
      }
      if (taken.count(role.name)) {
        role.description = fmt::format("{} (project role; `{}` is built in or the user's)", role.description, role.name);
        role.name = "project-" + role.name;
      }
      put_last(list, std::move(role));
    }
  }
  return list;
}

std::vector<AgentRole> load_roles(const fs::path& workspace) { return load_roles(workspace, user_roles_dir()); }

}  // namespace tarnwick::subagent
