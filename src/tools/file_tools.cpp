/*
 * Carries out the file tools read, list, glob, grep, write and edit for a workspace and gives each
 * answer as text. run_file_tool picks a tool by name; the tool pulls its arguments from JSON,
 * resolves the path, does the work and returns either text or an error with context. Reading and
 * listing may also reach skill folders, while the other tools resolve inside the workspace. glob
 * and grep walk the tree and drop paths the rules deny. grep either searches on the walking thread
 * or feeds batches to pool threads through GrepQueue, which puts results back in walk order.
 */
#include "tools/file_tools.h"
#include "tools/permission_decision.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <re2/re2.h>

#include "platform/fs.h"
#include "platform/walk.h"
#include "tools/capture.h"
#include "tools/edit.h"
#include "tools/tool_helpers.h"
#include "tools/workspace_paths.h"
#include "tools/writer.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"

namespace tarnwick::tools {
namespace fs = std::filesystem;
using nlohmann::json;
using Limits = FileToolLimits;

namespace {

// Reads an integer argument; a missing key, a non-object, a string, a boolean or a floating-point
// number gives none, so the caller's default applies.
std::optional<std::int64_t> optional_int(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // is_number_integer is true for unsigned values too, so they are excluded here and get the range
  // check below.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    // Values above INT64_MAX are held at INT64_MAX instead of turning negative in the cast, so a
    // huge offset stays past the end of the file.
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

Error errno_error(int err) { return Error(std::strerror(err)); }

std::string shown(const fs::path& p) { return workspace_paths::display_path(p); }

// A file's path below the workspace root with "/" separators.
std::string rel_to_root(const fs::path& root, const fs::path& path) {
  // Only a path below the root gets the short form; any other falls back to the display form. The
  // repair keeps file names with bad bytes printable in the answer.
  if (auto rest = workspace_paths::relative_below(path, root)) {
    return util::utf8::repair(rest->generic_string());
  }
  return shown(path);
}

Result<std::string> read_regular(const fs::path& path, std::uint64_t max_bytes) {
  return read_regular_file(path, max_bytes);
}

// Puts the line number in a six-wide column, then a tab and the text. The length is measured in
// characters rather than bytes, so the cut does not split a multi-byte character.
std::string format_read_line(std::int64_t number, std::string_view line) {
  if (util::utf8::count(line) > Limits::kReadLineChars) {
    return fmt::format("{:>6}\t{}… [line cut at {} characters]", number,
                       util::utf8::prefix(line, Limits::kReadLineChars), Limits::kReadLineChars);
  }
  return fmt::format("{:>6}\t{}", number, line);
}

// Added by read_tool when the bytes had to be repaired for display, since the text shown then
// differs from what is on disk.
const char kNotUtf8Note[] =
    "\n… [note: this file is not valid UTF-8; bad bytes are shown as �. The edit tool cannot change it.]";


// Answers a read call that has `outline` set: line count, then one row per part the hook found.
// With no hook, or a hook that finds nothing, the answer is still a success and points to
// offset/limit and grep instead.
Result<std::string> read_outline(const fs::path& resolved, const std::string& arg, OutlineHook hook) {
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) {
    return fail(errno_error(errno).context(fmt::format("reading {}", shown(resolved))));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Checked before reading so that the message can give the real size; read_regular applies the
  // same limit again to the file it opens.
  if (size > Limits::kReadMaxBytes) {
    return fail("{} is {} bytes, too big to outline (limit {}). Use grep.", arg, size, Limits::kReadMaxBytes);
  }
  auto bytes = read_regular(resolved, Limits::kReadMaxBytes);
  if (!bytes) return fail(std::move(bytes).error().context(fmt::format("reading {}", shown(resolved))));
  // Repaired before splitting and before the hook runs, so both work on the same valid text and
  // the hook's line numbers fit the line count.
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
  // The header gives the full number of parts and this row the number left out: with a cap of 3
  // and 5 parts, three rows are followed by "… 2 more".
  if (parts.size() > Limits::kOutlineParts) out += fmt::format("… {} more\n", parts.size() - Limits::kOutlineParts);
  return out;
}

// Asks the hook on each call, so a tool sees the folders as they stand now; an unset hook means no
// skill folders.
std::vector<fs::path> configured_skill_dirs(const FileToolHooks& hooks) {
  return hooks.skill_dirs ? hooks.skill_dirs() : std::vector<fs::path>{};
}

// The most plain patterns one brace pattern may stand for in glob_tool.
constexpr std::size_t kMaxBraceExpansions = 10000;

bool regex_prefilter_safe(std::string_view pattern) {
  return pattern.find("\\A") == std::string_view::npos && pattern.find("\\z") == std::string_view::npos;
}

}  // namespace

// Reads a whole regular file of at most max_bytes. Type and size are taken from the open
// descriptor, so they belong to the file that is read even if the path is replaced meanwhile.
Result<std::string> read_regular_file(const fs::path& path, std::uint64_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the type check below then
  // rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(errno_error(errno));
  platform::UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno));
  // A directory can be opened read-only, so it is turned away here with the usual system error
  // text.
  if (S_ISDIR(st.st_mode)) return fail(errno_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return fail("larger than {} bytes", max_bytes);
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal may interrupt the read before any byte arrives; that is not a failure, so the read
    // is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno));
    if (n == 0) break;
    // The file may grow between fstat and the read.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return fail("larger than {} bytes", max_bytes);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Cuts text at '\n' and drops one '\r' before it. The views point into `text`, which must outlive
// them. "a\r\n\nb\n" gives "a", "" and "b": a final newline adds no empty line, and empty text
// gives no lines. A last line without a newline keeps its '\r'.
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

// Finds the path to read or list, workspace first. A path the workspace refuses is accepted only
// when absolute and below a skill folder. A skill path that the workspace lacks is looked up in
// the skill folders, and if nothing is found the workspace result is returned, so the caller's own
// access reports the missing file.
Result<fs::path> resolve_readable_path(const fs::path& root, std::string_view arg,
                                       const std::vector<fs::path>& skill_dirs) {
  auto resolved = workspace_paths::resolve_in_workspace(root, arg);
  std::error_code ec;
  if (!resolved) {
    const fs::path given{std::string(arg)};
    if (!given.is_absolute()) return resolved;
    for (const auto& dir : skill_dirs) {
      // The folder is made canonical so that the containment test compares real locations; a skill
      // folder that does not exist is passed over.
      fs::path canonical = fs::canonical(dir, ec);
      if (ec) continue;
      auto inside = workspace_paths::resolve_in_workspace(canonical, arg);
      if (inside && workspace_paths::relative_below(*inside, canonical)) return inside;
    }
    return resolved;
  }
  // symlink_status does not follow the last link, so even a dangling link in the workspace counts
  // as present and hides a skill of the same name.
  if (fs::exists(fs::symlink_status(*resolved, ec))) return resolved;

  // ".tarnwick/skills/<rest>" that the workspace lacks may name a global skill.
  std::string_view text = arg;
  while (text.substr(0, 2) == "./") text.remove_prefix(2);
  constexpr std::string_view kSkills = ".tarnwick/skills/";
  if (skill_dirs.empty() || text.substr(0, kSkills.size()) != kSkills) return resolved;
  const fs::path rest{std::string(text.substr(kSkills.size()))};
  if (rest.empty()) return resolved;
  // Only plain names may follow the skills prefix. A ".." could climb out of the folder, and an
  // empty part comes from a trailing slash; both leave the workspace path as the answer.
  for (const auto& part : rest) {
    if (part.empty() || part == "." || part == ".." || part == "/") return resolved;
  }
  // Accepts a candidate only if it exists and its real location, with links followed, is below the
  // folder. A link inside a skill folder that leads elsewhere gives none.
  auto inside = [&](const fs::path& folder, const fs::path& candidate) -> std::optional<fs::path> {
    std::error_code e;
    fs::path c = fs::canonical(candidate, e);
    if (e) return std::nullopt;
    if (!workspace_paths::relative_below(c, folder)) return std::nullopt;
    return c;
  };
  // First pass: `<dir>/<rest>` in each folder. It finishes over all folders before the nested pass
  // begins, so a direct hit in a later folder wins over a nested hit in an earlier one.
  for (const auto& dir : skill_dirs) {
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) continue;
    if (auto hit = inside(canonical, canonical / rest)) return *hit;
  }
  // Second pass: `<dir>/<entry>/<rest>`, one level deeper. For rest "x/notes.md" and an entry
  // "pack", this tries "pack/x/notes.md". A folder that cannot be listed ends its own loop only.
  for (const auto& dir : skill_dirs) {
    fs::path canonical = fs::canonical(dir, ec);
    if (ec) continue;
    for (fs::directory_iterator it(canonical, ec), end; !ec && it != end; it.increment(ec)) {
      if (auto hit = inside(canonical, it->path() / rest)) return *hit;
    }
  }
  return resolved;
}

// The first rule whose pattern matches decides, so rule order matters: an earlier rule with
// another action keeps a path visible even when a later rule denies it. A path that no rule
// matches is visible.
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
// Expands the leftmost brace group and recurses for the ones after it, so the first group varies
// slowest: "{a,b}.{h,cc}" gives a.h, a.cc, b.h, b.cc. The group ends at the first '}' after the
// '{'. A pattern without a complete group is stored as it is. Both the entry test and the loop
// stop at `limit`, which bounds work as well as output.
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
    // The alternative may be empty: "x{,.bak}" gives "x" and "x.bak".
    expand_into(fmt::format("{}{}{}", prefix, alt, suffix), limit, out);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
}
}  // namespace

// Returns at most `limit` patterns without saying whether there were more; a caller that must know
// passes one above its own maximum.
std::vector<std::string> expand_braces(std::string_view pattern, std::size_t limit) {
  std::vector<std::string> out;
  expand_into(pattern, limit, out);
  return out;
}
}  // namespace search

// Returns numbered lines from `offset` on, within a line limit and an output size limit. The order
// matters: directories, outlines, oversized files and binary files are each answered before any
// text is split.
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
  // A zero byte near the start marks the file as binary. The answer is a plain success with the
  // size, measured before the bytes are moved away below.
  const std::string_view probe = std::string_view(*bytes).substr(0, Limits::kBinaryProbe);
  if (probe.find('\0') != std::string_view::npos) return fmt::format("(binary file: {}, {} bytes)", arg, bytes->size());

  const bool valid = util::utf8::is_valid(*bytes);
  const std::string text = valid ? std::move(*bytes) : util::utf8::repair(*bytes);

  std::int64_t limit = optional_int(args, "limit").value_or(Limits::kReadDefaultLimit);
  // A zero or negative limit becomes 1, and a huge one is held at the maximum; likewise an offset
  // below 1 becomes 1.
  limit = std::clamp<std::int64_t>(limit, 1, Limits::kReadMaxLimit);
  std::int64_t offset = std::max<std::int64_t>(optional_int(args, "offset").value_or(1), 1);
  // Offsets count from 1 and indexes from 0. The sum with `i` is done unsigned, so even the
  // largest offset cannot overflow before the end test.
  const std::uint64_t skip = static_cast<std::uint64_t>(offset - 1);

  const auto lines = split_lines(text);
  const std::uint64_t total = lines.size();
  std::string out;
  std::int64_t shown_lines = 0;
  for (std::int64_t i = 0; i < limit; ++i) {
    const std::uint64_t index = skip + static_cast<std::uint64_t>(i);
    if (index >= total) break;
    std::string line = format_read_line(offset + i, lines[index]);
    // The first line is taken even if it alone exceeds the size limit, so a call that continues at
    // the offered offset moves on by at least one line.
    if (!out.empty() && out.size() + line.size() > Limits::kReadOutputBytes) break;
    if (!out.empty()) out += '\n';
    out += line;
    ++shown_lines;
  }
  // How many lines the request could have shown, used to tell a size cut from a normal end. With
  // 25 lines, offset 21 and limit 10, skip is 20 and 5 are available; showing 5 gives no note.
  // With offset 1 the note says 15 more lines, continue with offset 11. An offset past the end has
  // 0 available.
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

// Lists one folder, subfolders first with a trailing "/", then the other entries with their sizes.
// A missing `path` means the workspace root.
Result<std::string> list_tool(const fs::path& root, const json& args, const FileToolHooks& hooks) {
  const std::string arg = util::json::str_or(args, "path", ".");
  const fs::path resolved = TRY(resolve_readable_path(root, arg, configured_skill_dirs(hooks)));
  std::error_code ec;
  fs::directory_iterator it(resolved, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("listing {}", shown(resolved))));
  std::vector<std::string> folders, files;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // An error partway ends the loop, and the entries gathered so far are still listed.
    if (ec) break;
    const std::string name = util::utf8::repair(it->path().filename().native());
    std::error_code e;
    // The type is that of the entry itself, so a link to a directory is listed among the files,
    // with the link's own size from lstat.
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
  // The slash is added after sorting, so names sort bare: "lib" comes before "lib-x", whereas
  // "lib/" would come after "lib-x/" because '-' sorts before '/'.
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

// Shared by glob and both grep branches, so they agree on which files exist: hidden files are
// included and ignored ones left out.
platform::WalkOptions search_walk_options() {
  platform::WalkOptions opts;
  opts.include_hidden = true;
  opts.honour_ignore_files = true;
  opts.want_metadata = false;
  return opts;
}

// The searched folder's prefix for results relative to the workspace root.
std::string root_prefix(const fs::path& root, const fs::path& resolved) {
  // For a searched folder "src" this gives "src/", so its file "a/b.cc" is shown as "src/a/b.cc".
  // An empty relative path stays empty, which keeps results from starting with a slash.
  std::string prefix = rel_to_root(root, resolved);
  if (!prefix.empty()) prefix += '/';
  return prefix;
}

}  // namespace

// Lists files whose path below the searched folder matches the pattern, in walk order. The pattern
// is tested against that path, while the rules and the answer use the path from the workspace
// root.
Result<std::string> glob_tool(const fs::path& root, const json& args, const PathRules& rules,
                              const util::AbortFlag* abort) {
  const std::string pattern = TRY(arg_string(args, "pattern"));
  const std::string arg = util::json::str_or(args, "path", ".");
  const fs::path resolved = TRY(workspace_paths::resolve_in_workspace(root, arg));
  // Brace groups multiply; a pattern with dozens of them would stand for
  // more patterns than memory holds.
  const auto patterns = search::expand_braces(pattern, kMaxBraceExpansions + 1);
  // The expansion was allowed one pattern more than the maximum, so reaching that extra one proves
  // the pattern is over the limit without building the rest.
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
    // In the walk callback, false ends the walk and true goes on to the next entry.
    if (abort != nullptr && abort->aborted()) {
      stopped = true;
      return false;
    }
    if (!e.is_file()) return true;
    const std::string rel = util::utf8::repair(e.rel);
    // An empty `rel` means the given path is itself the file, so its name comes from the resolved
    // path rather than from the prefix.
    const std::string from_root = rel.empty() ? rel_to_root(root, resolved) : prefix + rel;
    if (hidden_by_rules(rules, root, root / from_root)) return true;
    if (matcher.matches(rel)) results.push_back(from_root);
    return results.size() < Limits::kGlobResults;
  });
  (void)walked;  // a folder that cannot be walked finds nothing
  // An aborted search returns a failure, even if some files had already matched.
  if (stopped) return fail(Error(std::string(kSearchAbortedText)));
  if (results.empty()) return fmt::format("no files matched `{}`", pattern);
  std::string out;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i) out += '\n';
    out += results[i];
  }
  return out;
}

namespace {

// What `grep` looks for, compiled once; the searching threads share it
// read-only (RE2 matching is thread-safe).
struct GrepMatcher {
  // Points to an expression owned by grep_tool, as `whole` does; both must live until the last
  // file has been searched.
  const RE2* line_re = nullptr;
  // The expression in multi-line mode over the whole file: a file it cannot
  // match has no matching line, so most files skip the line loop.
  const RE2* whole = nullptr;
  // When false, no file is ruled out in advance by `whole`, and the line loop decides.
  bool prefilter = false;
  // Set when the pattern holds a '$', which needs care in files with "\r\n" line ends.
  bool has_dollar = false;
  // A case-sensitive pattern without any special character matches exactly
  // the lines holding its bytes: searched with memmem, no automaton.
  std::optional<std::string> literal;

  bool line_matches(std::string_view line) const {
    if (literal) return ::memmem(line.data(), line.size(), literal->data(), literal->size()) != nullptr;
    return RE2::PartialMatch(line, *line_re);
  }
  // False proves that no line can match; true only means the lines must be tried. In a file with
  // "foo\r\n", `foo$` matches the split line "foo", but over the whole text '$' needs the '\n'
  // directly after "foo". Such files therefore skip the prefilter.
  bool file_may_match(std::string_view text) const {
    if (literal) return ::memmem(text.data(), text.size(), literal->data(), literal->size()) != nullptr;
    if (!prefilter || (has_dollar && text.find('\r') != std::string_view::npos)) return true;
    return RE2::PartialMatch(text, *whole);
  }
};

// True when each character stands for itself in a regular expression. The empty pattern is refused
// and stays with RE2.
bool plain_literal(std::string_view pattern) {
  if (pattern.empty()) return false;
  return pattern.find_first_of("\\^$.|?*+()[]{}") == std::string_view::npos;
}

// One file's part of the answer.
struct GrepFileResult {
  std::vector<std::string> lines;  // at most the match limit, in line order
  bool not_searched = false;       // too large, binary or not UTF-8
};

// Searches one open file. `buffer` is the caller's scratch space.
GrepFileResult grep_file(const GrepMatcher& m, int fd, const std::string& from_root, std::string& buffer) {
  GrepFileResult out;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return out;
  if (static_cast<std::uint64_t>(st.st_size) > Limits::kGrepFileBytes) {
    out.not_searched = true;
    return out;
  }
  // The whole file in one read (short reads are continued).
  buffer.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Stops at the size seen by fstat. If the file shrank or a read failed, the part that did arrive
  // is searched.
  while (got < buffer.size()) {
    ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  buffer.resize(got);
  const std::string_view text(buffer);
  // Unlike read_tool, which probes only the start, this looks at the whole file. It comes before
  // matching, so the matcher sees valid UTF-8 only.
  if (::memchr(text.data(), '\0', text.size()) != nullptr || !util::utf8::is_valid(text)) {
    out.not_searched = true;
    return out;
  }
  if (!m.file_may_match(text)) return out;
  std::size_t number = 0;
  for (std::string_view line : split_lines(text)) {
    ++number;
    if (!m.line_matches(line)) continue;
    out.lines.push_back(fmt::format("{}:{}:{}", from_root, number,
                                    cut_middle(util::utf8::trim_right(line), Limits::kGrepLineBytes, 0)));
    // No single file needs to give more than the limit for the entire answer, which also bounds
    // the memory held by results waiting to be joined.
    if (out.lines.size() >= Limits::kGrepMatches) break;
  }
  return out;
}

// The answer as it grows, file by file in walk order.
struct GrepAnswer {
  std::vector<std::string> matches;
  std::size_t not_searched = 0;
  bool limit_hit = false;

  // False once the match limit is reached: later files add nothing.
  bool add(GrepFileResult&& r) {
    // Counted before the matches are added, so a skipped file is noted although it brings no
    // lines.
    if (r.not_searched) ++not_searched;
    for (auto& line : r.lines) {
      matches.push_back(std::move(line));
      if (matches.size() >= Limits::kGrepMatches) {
        limit_hit = true;
        return false;
      }
    }
    return true;
  }
};

// The parallel search: the walking thread queues files in walk order, in
// batches (one lock per batch, not per file); searchers on the blocking pool
// take batches in that order, and each finished batch is joined to the
// answer once every earlier batch is. A searcher waits for more files only
// while the walk goes on and only on a thread other than the walking one
// (the pool may run a closure inline), and the walking thread searches what
// is left when the walk ends, so the search finishes even when the pool
// starts no thread at all. A closure that starts after the walk ended finds
// nothing to take and touches nothing else.
//
// Thread-safety: the fields below `mu` are guarded by it; `full` and
// `aborted` are read without it.
struct GrepQueue {
  GrepQueue(const GrepMatcher& m, const PathRules& r, const fs::path& root, const util::AbortFlag* a)
      : matcher(m), rules(r), workspace_root(root), abort(a) {}

  // Files per batch: enough to make the lock rare, few enough that the
  // match limit stops the search soon after it is reached.
  static constexpr std::size_t kBatchFiles = 48;

  struct Job {
    std::string from_root;
    std::string path;
  };
  using Batch = std::vector<Job>;
  using BatchResult = std::vector<GrepFileResult>;

  // These references and the abort pointer belong to the grep_tool call, not to the queue. They
  // may be used only while a taken batch is being searched, which that call waits for.
  const GrepMatcher& matcher;
  const PathRules& rules;
  const fs::path& workspace_root;
  const util::AbortFlag* abort;
  // The thread that builds the queue, which must be the one that walks; serve compares itself with
  // it.
  const std::thread::id walker = std::this_thread::get_id();

  // Only a hint to stop early, so relaxed reads are enough: the answer itself is changed under
  // `mu`.
  std::atomic<bool> full{false};     // the match limit is reached
  std::atomic<bool> aborted{false};  // a searcher saw the abort

  std::mutex mu;
  std::condition_variable more;      // a batch was queued, or the walk ended
  std::condition_variable all_done;  // every queued batch finished after the walk ended
  std::deque<Batch> batches;         // index = walk order
  // Same index as `batches`. A slot is empty until its batch is finished and empty again once
  // joined, so `joined` is what tells the two apart.
  std::deque<std::optional<BatchResult>> results;
  std::size_t next = 0;       // the first batch no searcher has taken
  std::size_t finished = 0;   // batches whose result is in `results`
  std::size_t joined = 0;     // results moved into `answer`, a prefix of the walk order
  // Counted when queued for submission rather than when started, so a slow pool is not handed more
  // closures than `threads`.
  std::size_t searchers = 0;  // pool closures submitted and not yet ended
  bool walk_ended = false;
  GrepAnswer answer;

  // Hands out the next batch in walk order. The emptied slot stays in the deque, so indexes and
  // batches.size() remain valid for the finish test.
  bool take(std::size_t& index, Batch& batch) {  // holds `mu`
    if (next >= batches.size()) return false;
    index = next++;
    batch = std::move(batches[index]);
    return true;
  }

  // Runs without the lock on a batch that this thread alone owns. The result may be shorter than
  // the batch when the search stops early.
  BatchResult search(const Batch& batch, std::string& buffer) {
    BatchResult out;
    out.reserve(batch.size());
    for (const Job& job : batch) {
      out.emplace_back();
      // `full` is set from a joined run of earlier batches, and this batch is not joined yet, so
      // the files dropped here come after the last match that counts.
      if (full.load(std::memory_order_relaxed)) break;
      if (abort != nullptr && abort->aborted()) {
        aborted = true;
        break;
      }
      if (hidden_by_rules(rules, workspace_root, workspace_root / job.from_root)) continue;
      // O_NOFOLLOW refuses a file replaced by a link since the walk saw it, and O_NONBLOCK avoids
      // waiting on a FIFO. A failed open leaves the empty result already added.
      int fd = ::open(job.path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      platform::UniqueFd guard(fd);
      out.back() = grep_file(matcher, fd, job.from_root, buffer);
    }
    return out;
  }

  // Stores a result and joins every result now in order. Holds `mu`.
  void finish(std::size_t index, BatchResult&& r) {
    results[index] = std::move(r);
    ++finished;
    // If batch 2 finishes first, it is stored and `joined` stays 0. Batch 0 then moves it to 1,
    // and batch 1 joins both itself and the waiting 2, which makes it 3. This keeps the match
    // order the same however the threads run.
    while (joined < results.size() && results[joined]) {
      for (auto& file : *results[joined]) {
        // Once full, later results are thrown away, but the slots are still cleared and counted;
        // otherwise the final wait would not end.
        if (full) break;
        if (!answer.add(std::move(file))) full = true;
      }
      results[joined].reset();
      ++joined;
    }
    if (walk_ended && finished == batches.size()) all_done.notify_all();
  }

  // Searches until no batch is left.
  void drain(std::unique_lock<std::mutex>& lock, std::string& buffer) {
    std::size_t index = 0;
    Batch batch;
    while (take(index, batch)) {
      lock.unlock();
      BatchResult r = search(batch, buffer);
      lock.lock();
      finish(index, std::move(r));
    }
  }

  // A pool closure's loop: searches until the walk ended and no batch is left.
  void serve(std::string& buffer) {
    std::unique_lock lock(mu);
    // A closure run inline on the walking thread must not wait, because that thread is the one
    // that would queue more files: it would wait for itself.
    const bool may_wait = std::this_thread::get_id() != walker;
    for (;;) {
      drain(lock, buffer);
      if (walk_ended || !may_wait) break;
      // The condition is tested under the lock before sleeping, so a batch queued while this
      // thread was searching is not missed.
      more.wait(lock, [&] { return walk_ended || next < batches.size(); });
    }
    --searchers;
  }

  // Queues a batch from the walking thread; true when one more searcher
  // should be started (at most `threads`).
  bool queue(Batch&& batch, std::size_t threads) {
    std::lock_guard lock(mu);
    batches.push_back(std::move(batch));
    results.emplace_back();
    // With enough searchers the caller only wakes one. If all are busy the wake-up has no effect,
    // but their drain loop still finds the batch.
    if (searchers >= threads) return false;
    ++searchers;
    return true;
  }
};

// One thread is left for the walk: 8 hardware threads give 7 searchers, and 16 give the cap of 11.
// A single thread, or an unknown count reported as 0, gives 0 and so the search without the pool.
std::size_t default_grep_threads() {
  const unsigned n = std::thread::hardware_concurrency();
  return n <= 1 ? 0 : std::min<std::size_t>(n - 1, 11);
}

}  // namespace

Result<std::string> grep_tool(const fs::path& root, const json& args, const PathRules& rules,
                              const util::AbortFlag* abort) {
  return grep_tool(root, args, rules, abort, default_grep_threads());
}

// The same search with a chosen number of pool searchers; 0 keeps everything on the calling
// thread. Both branches fill a GrepAnswer in walk order, and the text is built from it once at the
// end.
Result<std::string> grep_tool(const fs::path& root, const json& args, const PathRules& rules,
                              const util::AbortFlag* abort, std::size_t threads) {
  const std::string pattern = TRY(arg_string(args, "pattern"));
  RE2::Options options;
  options.set_log_errors(false);
  const bool case_insensitive = util::json::bool_or(args, "case_insensitive");
  options.set_case_sensitive(!case_insensitive);
  RE2 re(pattern, options);
  if (!re.ok()) return fail(Error(re.error()).context(fmt::format("invalid regex `{}`", pattern)));
  // The group limits the multi-line flag to the pattern and keeps alternatives such as `a|b`
  // together. If this form does not compile, the prefilter is merely switched off.
  RE2 whole("(?m:" + pattern + ")", options);
  GrepMatcher matcher;
  matcher.line_re = &re;
  matcher.whole = &whole;
  matcher.prefilter = whole.ok() && regex_prefilter_safe(pattern);
  matcher.has_dollar = pattern.find('$') != std::string::npos;
  // Limited to case-sensitive searches because memmem compares exact bytes.
  if (!case_insensitive && plain_literal(pattern)) matcher.literal = pattern;

  const std::string arg = util::json::str_or(args, "path", ".");
  const fs::path resolved = TRY(workspace_paths::resolve_in_workspace(root, arg));
  const std::string prefix = root_prefix(root, resolved);

  bool stopped = false;
  GrepAnswer answer;
  if (threads == 0) {
    std::string buffer;
    platform::walk(resolved, search_walk_options(), [&](const platform::WalkEntry& e) {
      if (abort != nullptr && abort->aborted()) {
        stopped = true;
        return false;
      }
      if (!e.is_file()) return true;
      const std::string rel = util::utf8::repair(e.rel);
      const std::string from_root = rel.empty() ? rel_to_root(root, resolved) : prefix + rel;
      if (hidden_by_rules(rules, root, root / from_root)) return true;
      // Files are opened by their raw name; the repaired name is for display and rules, and might
      // not exist on disk.
      const fs::path file = e.rel.empty() ? resolved : resolved / e.rel;
      // Opening relative to the parent folder's descriptor, when the walk offers one, spares the
      // system from resolving the full path again.
      int fd = e.parent_fd >= 0
                   ? ::openat(e.parent_fd, std::string(e.name()).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                   : ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) return true;
      platform::UniqueFd guard(fd);
      // Returns false at the match limit, which ends the walk.
      return answer.add(grep_file(matcher, fd, from_root, buffer));
    });
  } else {
    // Shared with the pool closures, which may outlive this call by the time
    // they take to notice there is nothing left.
    auto q = std::make_shared<GrepQueue>(matcher, rules, root, abort);
    // The closure holds its own share of the queue, so a late start still finds valid memory. Each
    // searcher has its own read buffer.
    auto searcher = [q] {
      std::string buffer;
      q->serve(buffer);
    };
    GrepQueue::Batch batch;
    auto send = [&] {
      if (batch.empty()) return;
      if (q->queue(std::move(batch), threads)) {
        // queue has released the lock by now, so a pool that runs the closure inline can take it
        // in serve.
        util::BlockingPool::shared().submit(searcher);
      } else {
        q->more.notify_one();
      }
      // Gives the moved-from vector a known empty state before it is filled again.
      batch = {};
      batch.reserve(GrepQueue::kBatchFiles);
    };
    batch.reserve(GrepQueue::kBatchFiles);
    platform::walk(resolved, search_walk_options(), [&](const platform::WalkEntry& e) {
      if (abort != nullptr && abort->aborted()) {
        stopped = true;
        return false;
      }
      // Stops the walk when the searchers have enough matches or have seen the abort; walking on
      // would only queue files that are not wanted.
      if (q->full.load(std::memory_order_relaxed) || q->aborted.load(std::memory_order_relaxed)) return false;
      if (!e.is_file()) return true;
      const std::string rel = util::utf8::repair(e.rel);
      batch.push_back({rel.empty() ? rel_to_root(root, resolved) : prefix + rel,
                       (e.rel.empty() ? resolved : resolved / e.rel).native()});
      if (batch.size() >= GrepQueue::kBatchFiles) send();
      return true;
    });
    // Sends the last, partly filled batch. It must come before walk_ended is set, since searchers
    // leave once that is set and the queue is empty.
    send();
    std::string buffer;
    std::unique_lock lock(q->mu);
    // Set under the lock so that a searcher about to sleep cannot miss it; all are woken because
    // each of them must leave.
    q->walk_ended = true;
    q->more.notify_all();
    q->drain(lock, buffer);
    // The queue being empty is not enough: other threads may still be searching batches they took.
    // Once all are finished they are also joined, so the answer is complete and the locals the
    // searchers refer to are no longer in use.
    q->all_done.wait(lock, [&] { return q->finished == q->batches.size(); });
    answer = std::move(q->answer);
    if (q->aborted) stopped = true;
  }
  if (stopped) return fail(Error(std::string(kSearchAbortedText)));

  const auto& matches = answer.matches;
  std::string out;
  for (std::size_t i = 0; i < matches.size(); ++i) {
    if (i) out += '\n';
    out += matches[i];
  }
  // At the limit the search ended early, so a count of files not searched would cover only those
  // reached; it is left out.
  if (answer.limit_hit) return out + fmt::format("\n… [match limit {} reached]", Limits::kGrepMatches);
  const std::string note =
      answer.not_searched == 0
          ? std::string()
          : fmt::format("\n… [{} file(s) not searched: larger than 2 MB, binary, or not UTF-8]", answer.not_searched);
  if (matches.empty()) return fmt::format("no matches for `{}`{}", pattern, note);
  return out + note;
}

// Writes the whole content, creating missing parent folders, and reports how the size changed.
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
  // The old size has to be taken before the write replaces it. Without a regular file at the path
  // the answer says "created".
  if (::lstat(resolved.c_str(), &st) == 0 && S_ISREG(st.st_mode)) old_size = static_cast<std::uint64_t>(st.st_size);
  auto wrote = edit::write_file(resolved, content);
  if (!wrote) return fail(std::move(wrote).error().context(fmt::format("writing {}", shown(resolved))));
  if (!old_size) return fmt::format("created {} ({} bytes)", arg, content.size());
  // Signed, since a file may shrink: 100 bytes over an old 120 is reported as "-20 bytes", and 140
  // as "+20 bytes".
  const auto delta = static_cast<std::int64_t>(content.size()) - static_cast<std::int64_t>(*old_size);
  return fmt::format("wrote {} ({} bytes, {:+} bytes vs previous)", arg, content.size(), delta);
}

// Accepts a list in `edits` or a single `old_str`/`new_str` pair, and passes both forms to
// edit::apply_edit. A non-empty list takes precedence; an empty one is ignored and the single pair
// is then required.
Result<std::string> edit_tool(const fs::path& root, const json& args) {
  // Only the JSON value true counts, not the string "true". The contains test must come first,
  // because a const lookup with [] requires the key to exist.
  const bool replace_all = args.is_object() && args.contains("replace_all") && args["replace_all"] == json(true);
  if (args.is_object() && args.contains("edits") && args["edits"].is_array() && !args["edits"].empty()) {
    auto edits = TRY(edit::parse_edits(args["edits"]));
    const std::string path = TRY(arg_string(args, "path"));
    return edit::apply_edit(root, path, edits, replace_all);
  }
  const std::string path = TRY(arg_string(args, "path"));
  std::string old_str = TRY(arg_string(args, "old_str"));
  std::string new_str = TRY(arg_string(args, "new_str"));
  // Refused before any file is touched, as an empty text names no particular place to replace.
  if (old_str.empty()) return fail(Error(std::string(edit::kEmptyOldStr)));
  return edit::apply_edit(root, path, {edit::Edit{std::move(old_str), std::move(new_str)}}, replace_all);
}

// Runs the tool with this name. Only glob and grep receive the rules and the abort flag, and only
// read and list the hooks. A standard exception, for example from a path or JSON operation,
// becomes a failed result instead of leaving this function.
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
