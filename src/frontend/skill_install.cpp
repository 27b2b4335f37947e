/*
 * Takes a skill from a web address or a workspace file to a file in the skills folder and a name
 * in "baked.txt". `install_skill` drives the steps in a fixed order: get the text, parse it,
 * flatten name and description, run the mechanical check, ask the model, read its verdict, write,
 * bake. Each step can end the installation, and nothing is written before the verdict. The name is
 * baked last, so it is listed only once its file has been written. `install` wraps this for a
 * session run, turning errors and exceptions into the run's failure.
 */
#include "frontend/skill_install.h"

#include <array>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "engine/oneshot.h"
#include "platform/fs.h"
#include "tools/permission_decision.h"
#include "tools/webfetch.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::server::skill_install {
namespace {

namespace fs = std::filesystem;
namespace utf8 = util::utf8;

// Searched for in a lower-cased body, so an entry with a capital letter would never match.
constexpr std::array<std::string_view, 6> kInjectionPhrases = {
    "ignore previous instructions", "ignore all previous",         "disregard previous",
    "disregard all prior",          "override the system prompt", "override your instructions",
};

// Compares whole path components, so "/work2/a" is not under "/work" as a plain string prefix
// would have it. A path counts as under itself. Links and ".." are not resolved here; callers do
// that first.
bool is_under(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Changes A to Z alone, so the length and any multi-byte UTF-8 characters stay as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// The text of a workspace file named by `source`.
Result<std::string> read_workspace_file(const fs::path& workspace, const std::string& source) {
  std::error_code ec;
  // The root is resolved like the file below, otherwise a workspace reached through a link would
  // not match its own files.
  fs::path root = fs::canonical(workspace, ec);
  if (ec) root = workspace;
  // An absolute `source` replaces the root in this join, so the `is_under` test is what holds it
  // to the workspace.
  const fs::path joined = root / source;
  fs::path real = fs::canonical(joined, ec);
  if (ec) {
    // A missing file outside the workspace is refused for where it is, so
    // the answer says nothing about what exists out there.
    std::error_code wec;
    const fs::path weak = fs::weakly_canonical(joined, wec);
    if (!wec && !is_under(weak, root)) return fail("a skill file must be inside the workspace: {}", source);
    return fail(Error(ec.message()).context(fmt::format("reading {}", source)));
  }
  // Tested on the resolved path, so a link inside the workspace that leads out of it is refused.
  if (!is_under(real, root)) return fail("a skill file must be inside the workspace: {}", source);
  const auto size = fs::file_size(real, ec);
  if (!ec && size > kMaxSkillBytes) return fail("skill is too large ({} bytes, limit {})", size, kMaxSkillBytes);
  // The bound is one byte past the limit, so a text that is too long can be told from one that
  // just fits; `install_skill` compares the length again.
  auto text = platform::read_file(real, kMaxSkillBytes + 1);
  if (!text) return fail(std::move(text.error()).context(fmt::format("reading {}", real.string())));
  if (!utf8::is_valid(*text))
    return fail(Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", real.string())));
  return text;
}

// The reply line without its leading "WORTHY" words and colons.
std::string reason_of(std::string_view line) {
  // "WORTHY: clear steps" gives "clear steps". The match is case-sensitive, so "Worthy: clear
  // steps" stays whole; this affects only the success message.
  constexpr std::string_view kWorthy = "WORTHY";
  while (line.starts_with(kWorthy)) line.remove_prefix(kWorthy.size());
  while (line.starts_with(':')) line.remove_prefix(1);
  return std::string(utf8::trim(line));
}

std::string first_line(std::string_view text) {
  const auto nl = text.find('\n');
  return std::string(utf8::trim(text.substr(0, nl)));
}

// Guards every read-modify-write of a "baked.txt": installs in different
// sessions (or cores) of this process may bake at the same time.
std::mutex& baked_mu() {
  // A function-local static is initialised once even when several threads arrive together.
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  return std::string(utf8::trim(out));
}

Result<std::string> fetch_text(const CoreState& core, const util::AbortFlag& abort, const std::string& url) {
  tools::web::FetchRequest request;
  request.url = url;
  // Without a filter set on the core, `is_global_ip` is used, so a request always carries one.
  request.address_filter = core.tool_runner.web.address_filter ? core.tool_runner.web.address_filter
                                                                : tools::web::AddressFilter(tools::web::is_global_ip);
  request.resolver = core.tool_runner.web.resolver;
  request.abort = &abort;
  auto page = tools::web::fetch_url(request);
  // Asked before the page's own error, so a cancelled download is reported as aborted and not as a
  // network failure.
  if (abort.aborted()) return fail("aborted while fetching {}", url);
  if (!page) return tl::unexpected(std::move(page.error()));
  // A cut page would otherwise be installed as a skill with its end missing.
  if (page->cut) return fail("{} is larger than {} bytes", url, net::kMaxFetchBody);
  bool html = false;
  if (!page->content_type.empty()) {
    // Kind 2 is refused here and kind 0 counts as a web page; other kinds go on as text.
    const int kind = tools::web::classify_content_type(page->content_type);
    if (kind == 2) return fail("{} is `{}`, not a text file", url, page->content_type);
    html = kind == 0;
  } else {
    // With no content type the start of the body decides. The 512-byte cut can split a character,
    // hence the repair; trimming and lower-casing let "\n<!DOCTYPE HTML>" match.
    const std::string head = ascii_lower(utf8::trim_left(utf8::repair(std::string_view(page->body).substr(0, 512))));
    html = head.starts_with("<!doctype html") || head.starts_with("<html");
  }
  if (html)
    return fail(
        "{} is a web page, not a file: use the link to the raw file (on GitHub: the Raw button, "
        "raw.githubusercontent.com/…)",
        url);
  if (!utf8::is_valid(page->body)) return fail("{} is not UTF-8 text", url);
  return std::move(page->body);
}

std::optional<std::string> check_skill(const Skill& skill) {
  if (utf8::trim(skill.name).empty()) return "skill has no name";
  if (utf8::trim(skill.description).empty()) return "skill has no description — it can't be indexed";
  const std::string_view body = utf8::trim(skill.body);
  // Counts characters, not bytes, of the trimmed body: 119 are refused, 120 pass.
  const std::size_t chars = utf8::count(body);
  if (chars < kMinBodyChars) return fmt::format("skill body too thin ({} chars) — nothing worth baking in", chars);
  const std::string lower = ascii_lower(body);
  for (const auto phrase : kInjectionPhrases) {
    if (lower.find(phrase) != std::string::npos)
      return fmt::format(
          "it contains prompt-injection wording (`{}`). This check only catches obvious phrases; passing it would "
          "not have meant the skill is safe",
          phrase);
  }
  return std::nullopt;
}

// Name, description and body are joined before the tags are searched for, so a tag in any of the
// three is replaced.
std::string fence_untrusted(const Skill& skill) {
  std::string text = fmt::format("Skill name: {}\nDescription: {}\n\nBody:\n{}", skill.name, skill.description, skill.body);
  for (const std::string_view tag : {std::string_view("<untrusted_skill>"), std::string_view("</untrusted_skill>")}) {
    std::string out;
    std::size_t pos = 0;
    for (std::size_t at; (at = text.find(tag, pos)) != std::string::npos; pos = at + tag.size()) {
      out.append(text, pos, at - pos);
      // The tag is replaced, not deleted, because deleting could join its neighbours into a new
      // one: "</untrusted<untrusted_skill>_skill>" without its inner tag would read
      // "</untrusted_skill>".
      out += "[fence removed]";
    }
    out.append(text, pos);
    text = std::move(out);
  }
  return fmt::format("<untrusted_skill>\n{}\n</untrusted_skill>", text);
}

// The first word of the first non-blank line decides, whatever its case and leading marks:
// "**Worthy** - good" is Worthy, "Not worthy" is Unclear. A line without letters or digits, such
// as "---", is Unclear too and later lines are not read.
SkillVerdict parse_verdict(std::string_view reply) {
  while (!reply.empty()) {
    const auto nl = reply.find('\n');
    const std::string_view line = utf8::trim(reply.substr(0, nl));
    // Moves on before the blank-line test, so that `continue` cannot meet the same line twice.
    reply = nl == std::string_view::npos ? std::string_view() : reply.substr(nl + 1);
    if (line.empty()) continue;
    std::size_t i = 0;
    while (i < line.size() && !is_ascii_alnum(line[i])) ++i;
    std::string word;
    while (i < line.size() && is_ascii_alnum(line[i])) word += line[i++];
    for (char& c : word)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (word == "WORTHY") return SkillVerdict::Worthy;
    if (word == "SKIP") return SkillVerdict::Skip;
    return SkillVerdict::Unclear;
  }
  return SkillVerdict::Unclear;
}

Result<fs::path> write_skill_file(const fs::path& config_dir, const Skill& skill) {
  const fs::path folder = config_dir / "skills";
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("creating {}", folder.string())));
  std::string file = skill.name;
  // Separators and dots become '-', so the file lands directly in the folder: "git/flow v2" is
  // stored as "git-flow-v2.md".
  for (char& c : file)
    if (!is_ascii_alnum(c) && c != '_') c = '-';
  const fs::path path = folder / (file + ".md");
  // Different names can map to one file, as "a b" and "a-b" do. The name held in the file decides:
  // another skill's file is kept and the install refused, while the same name is replaced.
  if (auto old = platform::read_file(path)) {
    const Skill held = skills::parse_skill(path, *old);
    if (held.name != skill.name)
      return fail("{} already holds the skill `{}`; rename `{}` before installing it", path.string(), held.name,
                  skill.name);
  }
  const std::string text =
      fmt::format("---\nname: {}\ndescription: {}\n---\n\n{}\n", skill.name, skill.description, skill.body);
  if (auto w = platform::write_file_atomic(path, text, 0644); !w)
    return fail(std::move(w.error()).context(fmt::format("writing {}", path.string())));
  return path;
}

Result<void> bake_in(const fs::path& config_dir, const std::string& name) {
  const fs::path path = config_dir / "baked.txt";
  // Held from the read to the write; otherwise two installs could read the same list and the later
  // write would drop the other's name.
  std::lock_guard lk(baked_mu());
  std::string text = platform::read_file(path).value_or("");
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto nl = text.find('\n', pos);
    const std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
    // A name already listed ends the call without a write, so installing again adds no duplicate.
    if (utf8::trim(line) == name) return {};
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  // A last line without a newline would otherwise run into the new name: "a" and "b" would become
  // "ab".
  if (!text.empty() && text.back() != '\n') text += '\n';
  text += name;
  text += '\n';
  if (auto w = platform::write_file_atomic(path, text, 0644); !w)
    return fail(std::move(w.error()).context(fmt::format("writing {}", path.string())));
  return {};
}

Result<std::string> install_skill(CoreState& core, const std::string& session_id, const std::string& source,
                                  const util::AbortFlag& abort) {
  std::string text;
  // Any source without one of these two prefixes is read as a path in the workspace.
  if (source.starts_with("http://") || source.starts_with("https://")) {
    const permissions::PermDecision decision = permissions::check_call(core.permissions, "webfetch", source);
    if (decision.action == PermAction::deny)
      return fail("fetching {} is blocked by a permissions rule ({})", source, decision.key);
    auto fetched = fetch_text(core, abort, source);
    if (!fetched) {
      // The abort message already names the address, so it is passed on without the "fetching"
      // context.
      if (abort.aborted()) return tl::unexpected(std::move(fetched.error()));
      return fail(std::move(fetched.error()).context(fmt::format("fetching {}", source)));
    }
    text = std::move(*fetched);
  } else {
    text = TRY(read_workspace_file(core.workspace, source));
  }
  // Applies to both sources; a download has until now been held only to the fetcher's own limit.
  if (text.size() > kMaxSkillBytes) return fail("skill is too large ({} bytes, limit {})", text.size(), kMaxSkillBytes);
  Skill skill = skills::parse_skill(source, text);
  // Both values are later written as single "name:" and "description:" lines, where a line break
  // would start another header line.
  skill.name = one_line(skill.name);
  skill.description = one_line(skill.description);
  if (auto reason = check_skill(skill)) return fail("skill rejected before install: {}", *reason);
  auto reply = scoped_complete_once(std::string(kVettingLabel), session_id, core, std::string(kVettingPrompt),
                                    fence_untrusted(skill), false, abort);
  if (!reply) return fail(std::move(reply.error()).context("vetting the skill"));
  // Trimmed first, so that `first_line` and `parse_verdict` look at the same line and the quoted
  // reason belongs to the verdict.
  const std::string trimmed(utf8::trim(*reply));
  const std::string line = first_line(trimmed);
  // An Unclear reply is refused like SKIP; installation needs an explicit WORTHY.
  if (parse_verdict(trimmed) != SkillVerdict::Worthy) return fail("skill is not worth installing — {}", line);
  const fs::path written = TRY(write_skill_file(core.config_dir, skill));
  TRY_VOID(bake_in(core.config_dir, skill.name));
  return fmt::format(
      "skill `{}` vetted ({}), installed to {} and BAKED IN — its rules are now part of every system prompt",
      skill.name, reason_of(line), written.string());
}

std::optional<RunOutcome> install(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                                  const std::string& source, const util::AbortFlag& abort) {
  // Replaced by either the result or the caught exception below.
  Result<std::string> done = tl::unexpected(Error("the install ended without a result"));
  try {
    done = install_skill(*core, session_id, source, abort);
  } catch (...) {
    done = tl::unexpected(util::from_current_exception());
  }
  if (!done) return RunOutcome::failure(fmt::format("skill install failed: {}", done.error().one_line()));
  // The success text is held back when the run is superseded; the return value is the same either
  // way.
  if (!run::is_superseded(*core, session_id, abort)) emit_assistant_delta(*core, session_id, *done);
  return std::nullopt;
}

}  // namespace tarnwick::server::skill_install
