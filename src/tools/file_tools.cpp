#include "tools/file_tools.h"
#include "tools/permission_decision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <re2/re2.h>

#include "platform/fs.h"
#include "platform/walk.h"
#include "tools/capture.h"
#include "tools/edit.h"
#include "tools/tool_helpers.h"
#include "tools/workspace_paths.h"
#include "tools/writer.h"
#include "util/utf8.h"

namespace tarnwick::tools {
namespace fs = std::filesystem;
using nlohmann::json;
using Limits = FileToolLimits;

namespace {

std::optional<std::int64_t> optional_int(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

Error errno_error(int err) { return Error(std::strerror(err)); }

std::string shown(const fs::path& p) { return workspace_paths::display_path(p); }

// A file's path below the workspace root with "/" separators.
std::string rel_to_root(const fs::path& root, const fs::path& path) {
  if (auto rest = workspace_paths::relative_below(path, root)) {
    return util::utf8::repair(rest->generic_string());
  }
  return shown(path);
}

Result<std::string> read_regular(const fs::path& path, std::uint64_t max_bytes) {
  return read_regular_file(path, max_bytes);
}

std::string format_read_line(std::int64_t number, std::string_view line) {
  if (util::utf8::count(line) > Limits::kReadLineChars) {
    return fmt::format("{:>6}\t{}… [line cut at {} characters]", number,
                       util::utf8::prefix(line, Limits::kReadLineChars), Limits::kReadLineChars);
  }
  return fmt::format("{:>6}\t{}", number, line);
}

const char kNotUtf8Note[] =
    "\n… [note: this file is not valid UTF-8; bad bytes are shown as �. The edit tool cannot change it.]";


Result<std::string> read_outline(const fs::path& resolved, const std::string& arg, OutlineHook hook) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    return fail(errno_error(errno).context(fmt::format("reading {}", shown(resolved))));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > Limits::kReadMaxBytes) {
    return fail("{} is {} bytes, too big to outline (limit {}). Use grep.", arg, size, Limits::kReadMaxBytes);
  }
  auto bytes = read_regular(resolved, Limits::kReadMaxBytes);
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("reading {}", shown(resolved))));
  const std::string text = util::utf8::repair(*bytes);
  const std::size_t lines = split_lines(text).size();
  const std::vector<OutlinePart> parts = hook ? hook(resolved.native(), text) : std::vector<OutlinePart>{};
  if (parts.empty()) {
    return fmt::format(
        "{}: {} lines, no outline for this kind of file. Read it with offset/limit, or grep for what you need.", arg,
        lines);
  }
  std::string out = fmt::format("{}: {} lines, {} parts (line, kind, name). Read a part with offset:<line>.\n", arg,
                                lines, parts.size());
  const std::size_t shown_parts = std::min(parts.size(), Limits::kOutlineParts);
  for (std::size_t i = 0; i < shown_parts; ++i)
    out += fmt::format("{:>6}  {} {}\n", parts[i].line, parts[i].kind, parts[i].name);
  if (parts.size() > Limits::kOutlineParts) out += fmt::format("… {} more\n", parts.size() - Limits::kOutlineParts);
  return out;
}

std::vector<fs::path> configured_skill_dirs(const FileToolHooks& hooks) {
  return hooks.skill_dirs ? hooks.skill_dirs() : std::vector<fs::path>{};
}

constexpr std::size_t kMaxBraceExpansions = 10000;

bool regex_prefilter_safe(std::string_view pattern) {
  return pattern.find("\\A") == std::string_view::npos && pattern.find("\\z") == std::string_view::npos;
}

}  // namespace

Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_error(errno));
  platform::UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(errno_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail("larger than {} bytes", max_bytes);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) break;
    // The file may grow between fstat and the read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail("larger than {} bytes", max_bytes);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::size_t end = nl;
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

Result<fs::path> resolve_readable_path(const fs::path& root, std::string_view arg,
                                       const std::vector<fs::path>& skill_dirs) {
  auto resolved = workspace_paths::resolve_in_workspace(root, arg);
  std::error_code ec;
  if (!resolved) {
    const fs::path given{std::string(arg)};
    if (!given.is_absolute()) return resolved;
    for (const auto& dir : skill_dirs) {
      fs::path canonical = fs::canonical(dir, ec);
      if (ec) continue;
      auto inside = workspace_paths::resolve_in_workspace(canonical, arg);
      if (inside && workspace_paths::relative_below(*inside, canonical)) return inside;
    }
    return resolved;
  }
  if (fs::exists(fs::symlink_status(*resolved, ec))) return resolved;

  // ".tarnwick/skills/<rest>" that the workspace lacks may name a global skill.
  std::string_view text = arg;
  while (text.substr(0, 2) == "./") text.remove_prefix(2);
  constexpr std::string_view kSkills = ".tarnwick/skills/";
  if (skill_dirs.empty() || text.substr(0, kSkills.size()) != kSkills) return resolved;
  const fs::path rest{std::string(text.substr(kSkills.size()))};
  if (rest.empty()) return resolved;
  for (const auto& part : rest) {
    if (part.empty() || part == "." || part == ".." || part == "/") return resolved;
  }
  auto inside = [&](const fs::path& folder, const fs::path& candidate) -> std::optional<fs::path> {
    std::error_code e;
    fs::path c = fs::canonical(candidate, e);
    if (e) return std::nullopt;
    if (!workspace_paths::relative_below(c, folder)) return std::nullopt;
    return c;
  };
  for (const auto& dir : skill_dirs) {
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) continue;
    if (auto hit = inside(canonical, canonical / rest)) return *hit;
  }
  for (const auto& dir : skill_dirs) {
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) continue;
    for (fs::directory_iterator it(canonical, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto hit = inside(canonical, it->path() / rest)) return *hit;
    }
  }
  return resolved;
}

bool hidden_by_rules(const PathRules& rules, const fs::path& root, const fs::path& path) {
  if (rules.rules.empty()) return false;
  // The same matching as the permission decision, so a path the decision
  // denies is also one these tools never show.
  const std::string subject = path.string();
  for (const auto& [pattern, action] : rules.rules) {
    if (permissions::path_rule_matches(pattern, subject, root)) return action == PermAction::deny;
  }
  return false;
}

namespace search {
namespace {
void expand_into(std::string_view pattern, std::size_t limit, std::vector<std::string>& out) {
  if (out.size() >= limit) return;
  const auto open = pattern.find('{');
  const auto close = open == std::string_view::npos ? open : pattern.find('}', open + 1);
  if (close == std::string_view::npos) {
    out.emplace_back(pattern);
    return;
  }
  const std::string_view prefix = pattern.substr(0, open);
  const std::string_view body = pattern.substr(open + 1, close - open - 1);
  const std::string_view suffix = pattern.substr(close + 1);
  std::size_t start = 0;
  while (out.size() < limit) {
    const auto comma = body.find(',', start);
    const std::string_view alt =
        body.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    expand_into(fmt::format("{}{}{}", prefix, alt, suffix), limit, out);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}
}  // namespace

std::vector<std::string> expand_braces(std::string_view pattern, std::size_t limit) {
  std::vector<std::string> out;
  expand_into(pattern, limit, out);
  return out;
}
}  // namespace search

Result<std::string> read_tool(const fs::path& root, const json& args, const FileToolHooks& hooks) {
  const std::string arg = TRY(arg_string(args, "path"));
  const fs::path resolved = TRY(resolve_readable_path(root, arg, configured_skill_dirs(hooks)));
  std::error_code ec;
  if (fs::is_directory(resolved, ec)) return fail("{} is a directory — use the list tool to see its contents", arg);
  if (util::json::bool_or(args, "outline")) return read_outline(resolved, arg, hooks.outline);

  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    return fail(errno_error(errno).context(fmt::format("reading {}", shown(resolved))));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > Limits::kReadMaxBytes) {
    return fail(
        "{} is {} bytes, too big for the read tool (limit {}). Use grep to find the part you need, or bash with "
        "head/tail.",
        arg, size, Limits::kReadMaxBytes);
  }
  auto bytes = read_regular(resolved, Limits::kReadMaxBytes);
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("reading {}", shown(resolved))));
  const std::string_view probe = std::string_view(*bytes).substr(0, Limits::kBinaryProbe);
  if (probe.find('\0') != std::string_view::npos) return fmt::format("(binary file: {}, {} bytes)", arg, bytes->size());

  const bool valid = util::utf8::is_valid(*bytes);
  const std::string text = valid ? std::move(*bytes) : util::utf8::repair(*bytes);

  std::int64_t limit = optional_int(args, "limit").value_or(Limits::kReadDefaultLimit);
  limit = std::clamp<std::int64_t>(limit, 1, Limits::kReadMaxLimit);
  std::int64_t offset = std::max<std::int64_t>(optional_int(args, "offset").value_or(1), 1);
  const std::uint64_t skip = static_cast<std::uint64_t>(offset - 1);

  const auto lines = split_lines(text);
  const std::uint64_t total = lines.size();
  std::string out;
  std::int64_t shown_lines = 0;
  for (std::int64_t i = 0; i < limit; ++i) {
    const std::uint64_t index = skip + static_cast<std::uint64_t>(i);
    if (index >= total) break;
    std::string line = format_read_line(offset + i, lines[index]);
    if (!out.empty() && out.size() + line.size() > Limits::kReadOutputBytes) break;
    if (!out.empty()) out += '\n';
    out += line;
    ++shown_lines;
  }
  const std::uint64_t available =
      skip >= total ? 0 : std::min<std::uint64_t>(static_cast<std::uint64_t>(limit), total - skip);
  if (static_cast<std::uint64_t>(shown_lines) < available) {
    out += fmt::format("\n… [output cut at {} characters; continue with offset {}, or grep for what you need]",
                       Limits::kReadOutputBytes, offset + shown_lines);
  } else if (skip + static_cast<std::uint64_t>(limit) < total) {
    out += fmt::format("\n… [{} more lines; continue with offset {}]", total - skip - limit, offset + limit);
  }
  if (!valid) out += kNotUtf8Note;
  return out;
}

Result<std::string> list_tool(const fs::path& root, const json& args, const FileToolHooks& hooks) {
  const std::string arg = util::json::str_or(args, "path", ".");
  const fs::path resolved = TRY(resolve_readable_path(root, arg, configured_skill_dirs(hooks)));
  std::error_code ec;
  fs::directory_iterator it(resolved, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("listing {}", shown(resolved))));
  std::vector<std::string> folders, files;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = util::utf8::repair(it->path().filename().native());
    std::error_code e;
    const auto type = it->symlink_status(e).type();
    if (type == fs::file_type::directory) {
      folders.push_back(name);
    } else {
      struct stat st {};
      const auto size = ::lstat(it->path().c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
      files.push_back(fmt::format("{} ({} B)", name, size));
    }
  }
  if (folders.empty() && files.empty()) return std::string("(empty directory)");
  std::sort(folders.begin(), folders.end());
  std::sort(files.begin(), files.end());
  std::vector<std::string> all;
  all.reserve(folders.size() + files.size());
  for (auto& f : folders) all.push_back(f + "/");
  for (auto& f : files) all.push_back(std::move(f));
  std::string out;
  const std::size_t keep = std::min(all.size(), Limits::kListEntries);
  for (std::size_t i = 0; i < keep; ++i) {
    if (i) out += '\n';
    out += all[i];
  }
  if (all.size() > Limits::kListEntries) {
    out += fmt::format("\n… and {} more (use glob to narrow)", all.size() - Limits::kListEntries);
  }
  return out;
}

namespace {

platform::WalkOptions search_walk_options() {
  platform::WalkOptions opts;
  opts.include_hidden = true;
  opts.honour_ignore_files = true;
  opts.want_metadata = false;
  return opts;
}

// The searched folder's prefix for results relative to the workspace root.
std::string root_prefix(const fs::path& root, const fs::path& resolved) {
  std::string prefix = rel_to_root(root, resolved);
  if (!prefix.empty()) prefix += '/';
  return prefix;
}

}  // namespace

Result<std::string> glob_tool(const fs::path& root, const json& args, const PathRules& rules,
                              const util::AbortFlag* abort) {
  const std::string pattern = TRY(arg_string(args, "pattern"));
  const std::string arg = util::json::str_or(args, "path", ".");
  const fs::path resolved = TRY(workspace_paths::resolve_in_workspace(root, arg));
  // Brace groups multiply; a pattern with dozens of them would stand for
  // more patterns than memory holds.
  const auto patterns = search::expand_braces(pattern, kMaxBraceExpansions + 1);
  if (patterns.size() > kMaxBraceExpansions) {
    return fail("`{}` stands for more than {} patterns; use fewer brace groups", pattern, kMaxBraceExpansions);
  }
  const std::string prefix = root_prefix(root, resolved);
  // All expansions in one automaton: one pass per file, however many
  // patterns the braces stand for.
  const permissions::GlobSet matcher(patterns, true);

  std::vector<std::string> results;
  bool stopped = false;
  auto walked = platform::walk(resolved, search_walk_options(), [&](const platform::WalkEntry& e) {
    if (abort != nullptr && abort->aborted()) {
      stopped = true;
      return false;
    }
    if (!e.is_file()) return true;
    const std::string rel = util::utf8::repair(e.rel);
    const std::string from_root = rel.empty() ? rel_to_root(root, resolved) : prefix + rel;
    if (hidden_by_rules(rules, root, root / from_root)) return true;
    if (matcher.matches(rel)) results.push_back(from_root);
    return results.size() < Limits::kGlobResults;
  });
  (void)walked;  // a folder that cannot be walked finds nothing
  if (stopped) return fail(Error(std::string(kSearchAbortedText)));
  if (results.empty()) return fmt::format("no files matched `{}`", pattern);
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) out += '\n';
    out += results[i];
  }
  return out;
}

Result<std::string> grep_tool(const fs::path& root, const json& args, const PathRules& rules,
                              const util::AbortFlag* abort) {
  const std::string pattern = TRY(arg_string(args, "pattern"));
  RE2::Options options;
  options.set_log_errors(false);
  options.set_case_sensitive(!util::json::bool_or(args, "case_insensitive"));
  RE2 re(pattern, options);
  if (!re.ok()) return fail(Error(re.error()).context(fmt::format("invalid regex `{}`", pattern)));
  // The same expression in multi-line mode over the whole file: a file it
  // cannot match has no matching line, so most files skip the line loop.
  RE2 whole("(?m:" + pattern + ")", options);
  const bool prefilter = whole.ok() && regex_prefilter_safe(pattern);
  const bool has_dollar = pattern.find('$') != std::string::npos;

  const std::string arg = util::json::str_or(args, "path", ".");
  const fs::path resolved = TRY(workspace_paths::resolve_in_workspace(root, arg));
  const std::string prefix = root_prefix(root, resolved);

  std::vector<std::string> matches;
  std::size_t not_searched = 0;
  bool limit_hit = false;
  std::string buffer;
  bool stopped = false;
  platform::walk(resolved, search_walk_options(), [&](const platform::WalkEntry& e) {
    if (abort != nullptr && abort->aborted()) {
      stopped = true;
      return false;
    }
    if (!e.is_file()) return true;
    const std::string rel = util::utf8::repair(e.rel);
    const std::string from_root = rel.empty() ? rel_to_root(root, resolved) : prefix + rel;
    if (hidden_by_rules(rules, root, root / from_root)) return true;

    const fs::path file = e.rel.empty() ? resolved : resolved / e.rel;
    int fd = e.parent_fd >= 0 ? ::openat(e.parent_fd, std::string(e.name()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                              : ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return true;
    platform::UniqueFd guard(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return true;
    if (static_cast<std::uint64_t>(st.st_size) > Limits::kGrepFileBytes) {
      ++not_searched;
      return true;
    }
    buffer.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < buffer.size()) {
      ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    buffer.resize(got);
    const std::string_view text(buffer);
    if (text.find('\0') != std::string_view::npos || !util::utf8::is_valid(text)) {
      ++not_searched;
      return true;
    }
    if (prefilter && !(has_dollar && text.find('\r') != std::string_view::npos) && !RE2::PartialMatch(text, whole)) {
      return true;
    }
    std::size_t number = 0;
    for (std::string_view line : split_lines(text)) {
      ++number;
      if (!RE2::PartialMatch(line, re)) continue;
      matches.push_back(fmt::format("{}:{}:{}", from_root, number,
                                    cut_middle(util::utf8::trim_right(line), Limits::kGrepLineBytes, 0)));
      if (matches.size() >= Limits::kGrepMatches) {
        limit_hit = true;
        return false;
      }
    }
    return true;
  });
  if (stopped) return fail(Error(std::string(kSearchAbortedText)));

  std::string out;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i) out += '\n';
    out += matches[i];
  }
  if (limit_hit) return out + fmt::format("\n… [match limit {} reached]", Limits::kGrepMatches);
  const std::string note =
      not_searched == 0
          ? std::string()
          : fmt::format("\n… [{} file(s) not searched: larger than 2 MB, binary, or not UTF-8]", not_searched);
  if (matches.empty()) return fmt::format("no matches for `{}`{}", pattern, note);
  return out + note;
}

Result<std::string> write_tool(const fs::path& root, const json& args) {
  const std::string arg = TRY(arg_string(args, "path"));
  const std::string content = TRY(arg_string(args, "content"));
  const fs::path resolved = TRY(workspace_paths::resolve_in_workspace(root, arg));
  std::error_code ec;
  if (resolved.has_parent_path()) {
    fs::create_directories(resolved.parent_path(), ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("creating {}", shown(resolved.parent_path()))));
  }
  std::optional<std::uint64_t> old_size;
  struct stat st {};
  if (::lstat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode)) old_size = static_cast<std::uint64_t>(st.st_size);
  auto wrote = edit::write_file(resolved, content);
  if (!wrote) return fail(std::move(wrote).error().context(fmt::format("writing {}", shown(resolved))));
  if (!old_size) return fmt::format("created {} ({} bytes)", arg, content.size());
  const auto delta = static_cast<std::int64_t>(content.size()) - static_cast<std::int64_t>(*old_size);
  return fmt::format("wrote {} ({} bytes, {:+} bytes vs previous)", arg, content.size(), delta);
}

Result<std::string> edit_tool(const fs::path& root, const json& args) {
  const bool replace_all = args.is_object() && args.contains("replace_all") && args["replace_all"] == json(true);
  if (args.is_object() && args.contains("edits") && args["edits"].is_array() && !args["edits"].empty()) {
    auto edits = TRY(edit::parse_edits(args["edits"]));
    const std::string path = TRY(arg_string(args, "path"));
    return edit::apply_edit(root, path, edits, replace_all);
  }
  const std::string path = TRY(arg_string(args, "path"));
  std::string old_str = TRY(arg_string(args, "old_str"));
  std::string new_str = TRY(arg_string(args, "new_str"));
  if (old_str.empty()) return fail(Error(std::string(edit::kEmptyOldStr)));
  return edit::apply_edit(root, path, {edit::Edit{std::move(old_str), std::move(new_str)}}, replace_all);
}

Result<std::string> run_file_tool(std::string_view name, const json& args, const fs::path& root,
                                  const PathRules& rules, const util::AbortFlag* abort, const FileToolHooks& hooks) {
  try {
    if (name == "read") return read_tool(root, args, hooks);
    if (name == "write") return write_tool(root, args);
    if (name == "edit") return edit_tool(root, args);
    if (name == "glob") return glob_tool(root, args, rules, abort);
    if (name == "grep") return grep_tool(root, args, rules, abort);
    if (name == "list") return list_tool(root, args, hooks);
  } catch (const std::exception& e) {
    return fail(util::from_exception(e));
  }
  return fail("unknown tool: {}", name);
}

}  // namespace tarnwick::tools
