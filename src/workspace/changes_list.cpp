// The change list, the review digest and the co-change hint.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "platform/fs.h"
#include "tools/workspace_paths.h"
#include "tools/writer.h"
#include "util/utf8.h"
#include "workspace/changes.h"
#include "workspace/gitsnap.h"

namespace tarnwick::changes {

namespace fs = std::filesystem;

namespace {

// Ends in a slash so that a prefix test matches the folder's contents and not a sibling such as
// `.tarnwick2`.
constexpr std::string_view kOwnFolder = ".tarnwick/";
// A commit of 40 files still counts, one of 41 is dropped: sweeping commits would pair files that
// have little to do with each other.
constexpr std::size_t kMaxCommitFiles = 40;
constexpr std::size_t kHistoryCommits = 400;
// A touched file found in fewer commits than this gives no candidates, since a ratio over two or
// three commits says little.
constexpr std::size_t kMinCommits = 4;
constexpr std::size_t kMaxCandidates = 3;

// The order of the tests decides mixed letters: "RD" is deleted, "RM" renamed, "AM" added.
// Whatever is left, such as "MM" or the unmerged "UU", is modified.
std::string status_word(char x, char y) {
  const auto has = [&](char c) { return x == c || y == c; };
  if (x == '?' && y == '?') return "new";
  if (has('D')) return "deleted";
  if (has('R')) return "renamed";
  if (has('A')) return "added";
  return "modified";
}

// The first line of `out`, without its line break.
std::string_view line_at(std::string_view out, std::size_t& pos) {
  // `pos` moves past the line break, so repeated calls walk the text. At the end of the text a
  // call returns an empty line and leaves `pos` there, so a caller that loops must test `pos`
  // itself. `pos` must not exceed the size, or `substr` throws.
  const auto nl = out.find('\n', pos);
  std::string_view line = nl == std::string_view::npos ? out.substr(pos) : out.substr(pos, nl - pos);
  pos = nl == std::string_view::npos ? out.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// A name as git prints it under core.quotePath=false: plain, or in double
// quotes with C escapes (a quote, a backslash or a control character).
std::string unquote_git_name(std::string_view s) {
  // A name without both quotes is returned as it stands, backslashes included.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
  s = s.substr(1, s.size() - 2);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out.push_back(s[i]);
      continue;
    }
    const char c = s[++i];
    switch (c) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 't': out.push_back('\t'); break;
      case 'n': out.push_back('\n'); break;
      case 'v': out.push_back('\v'); break;
      case 'f': out.push_back('\f'); break;
      case 'r': out.push_back('\r'); break;
      default:
        // Three octal digits give one byte: `\303` is 3 << 6 | 0 << 3 | 3 = 195, or 0xC3. A
        // non-ASCII character written this way takes several escapes, which join up again as its
        // UTF-8 bytes. Any other escaped character, such as a quote or a backslash, stands for
        // itself.
        if (c >= '0' && c <= '7' && i + 2 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7' && s[i + 2] >= '0' &&
            s[i + 2] <= '7') {
          out.push_back(static_cast<char>(((c - '0') << 6) | ((s[i + 1] - '0') << 3) | (s[i + 2] - '0')));
          i += 2;
        } else {
          out.push_back(c);
        }
    }
  }
  return out;
}

bool written_at_or_after(const fs::path& file, std::chrono::system_clock::time_point since) {
  struct stat st {};
  // A deleted file fails here and so never counts as written. `stat` follows links, so a link is
  // judged by the time of its target.
  if (::stat(file.c_str(), &st) != 0) return false;
  const auto mtime = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return mtime >= since;
}

// At most `max_bytes` + 1 bytes of a file, or none when it cannot be read.
std::optional<std::string> read_head(const fs::path& file, std::size_t max_bytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; the check on the open
  // descriptor then turns away anything but a regular file.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  std::array<char, 65536> buf;
  while (out.size() <= max_bytes) {
    // The request is never zero, because the loop runs only while `out` holds at most `max_bytes`.
    // The one byte beyond the limit is how the caller tells a file that is too large from one of
    // exactly `max_bytes`.
    const ssize_t n = ::read(fd.get(), buf.data(), std::min(buf.size(), max_bytes + 1 - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

ordered_json to_json(const FileChange& change) {
  ordered_json j;
  j["path"] = change.path;
  j["status"] = change.status;
  j["diff"] = change.diff;
  return j;
}

std::string new_file_diff(const fs::path& file, const ChangeLimits& limits) {
  struct stat lst {};
  // `lstat` looks at the link itself, so the link branch below is reached even when the target is
  // missing.
  if (::lstat(file.c_str(), &lst) != 0) return {};
  if (S_ISLNK(lst.st_mode)) {
    // What git would store: the target text. The target itself is never read,
    // so a link out of the workspace shows nothing of what it points at.
    std::error_code ec;
    const auto target = fs::read_symlink(file, ec);
    if (ec) return {};
    return fmt::format("@@ -0,0 +1,1 @@\n+{}\n", util::utf8::repair(target.string()));
  }
  if (!S_ISREG(lst.st_mode)) return {};
  // The path may have changed since the `lstat`: O_NOFOLLOW refuses a link put in its place, and
  // the `fstat` below checks the type again on what was really opened.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return {};
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};

  // One pass: the lines to show are kept, the rest only counted.
  std::string head;        // the bytes of the first `new_file_lines` lines
  std::size_t breaks = 0;  // line breaks in the whole file
  std::size_t total = 0;
  char last = '\n';
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) break;
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    // The probe covers the first `binary_probe_bytes` of the file even when they arrive over
    // several reads. Testing `total` first keeps the subtraction from wrapping around.
    if (total < limits.binary_probe_bytes &&
        chunk.substr(0, limits.binary_probe_bytes - total).find('\0') != std::string_view::npos) {
      return "(binary file)";
    }
    for (std::size_t i = 0; i < chunk.size(); ++i) {
      // The test comes before the count goes up, so the last line kept keeps its own line break.
      // With a limit of 2, "a\nb\nc" leaves "a\nb\n" in `head` and `breaks` at 2.
      if (breaks < limits.new_file_lines) head.push_back(chunk[i]);
      if (chunk[i] == '\n') ++breaks;
    }
    total += chunk.size();
    last = chunk.back();
  }
  // A last line without a break counts too: "a\nb" has one break and two lines, "a\nb\n" also two,
  // and an empty file none.
  const std::size_t lines = breaks + (total > 0 && last != '\n' ? 1 : 0);
  std::string out = fmt::format("@@ -0,0 +1,{} @@\n", lines);
  // Repair waits until all chunks are joined, since a character may be split between two reads.
  const std::string text = util::utf8::repair(head);
  std::size_t pos = 0;
  for (std::size_t i = 0; i < lines && i < limits.new_file_lines && pos < text.size(); ++i) {
    out += '+';
    out += line_at(text, pos);
    out += '\n';
  }
  // The header gives the line count of the whole file, not of the part shown: 450 lines with a
  // limit of 400 end in "50 more lines".
  if (lines > limits.new_file_lines) out += fmt::format("… ({} more lines)\n", lines - limits.new_file_lines);
  return out;
}

Result<std::vector<FileChange>> working_changes(const fs::path& root, const ChangeLimits& limits) {
  // The top folder, and the workspace's place under it (for its own
  // ".tarnwick/" folder), in one call.
  auto where = gitsnap::git(root, {"rev-parse", "--show-toplevel", "--show-prefix"});
  if (!where) return fail(Error(std::string(kNotARepository)));
  // The two answers are read in the order the options were given. At the top of the repository the
  // prefix line is empty, which leaves `prefix` empty.
  std::size_t pos = 0;
  const fs::path top(std::string(line_at(*where, pos)));
  const std::string prefix(line_at(*where, pos));
  if (top.empty()) return fail(Error(std::string(kNotARepository)));

  // The diff base.
  const std::string base = gitsnap::git(root, {"rev-parse", "--verify", "-q", "HEAD"}) ? "HEAD" : "--cached";

  // The status of the workspace folder.
  auto status =
      gitsnap::git(root, {"--literal-pathspecs", "status", "--porcelain=v1", "-z", "--untracked-files=all", "--", "."});
  if (!status) return tl::unexpected(std::move(status.error()));

  // One entry per record.
  const std::string own_folder = prefix + std::string(kOwnFolder);
  std::vector<FileChange> list;
  std::size_t total = 0;
  for (auto& e : parse_status_entries_z(*status)) {
    // Checked before an entry is added, so the last diff may carry the total past
    // `max_total_bytes`.
    if (list.size() >= limits.max_entries || total >= limits.max_total_bytes) break;
    // Paths count from the repository top, so this leaves out the folder both at the top and under
    // the workspace.
    if (e.path.starts_with(kOwnFolder) || e.path.starts_with(own_folder)) continue;
    FileChange change;
    change.status = status_word(e.x, e.y);
    if (change.status == "new") {
      change.diff = new_file_diff(top / e.path, limits);
    } else {
      // The plain path from the top folder: ":/" is not magic under literal
      // pathspecs.
      auto diff = gitsnap::git(top, {"--literal-pathspecs", "diff", "--no-color", "-U3", base, "--", e.path});
      // When the diff call fails the file stays in the list with an empty diff.
      if (diff) change.diff = std::move(*diff);
    }
    // This limit counts code points while `total` counts bytes, so a diff of non-ASCII text adds
    // more to the total than its length in characters.
    change.diff = util::utf8::cut(change.diff, limits.max_diff_chars, "\n… (diff cut)");
    // The path is moved out only now because the diff calls above still need it.
    change.path = std::move(e.path);
    total += change.diff.size();
    list.push_back(std::move(change));
  }
  return list;
}

std::optional<std::string> review_digest_task(const fs::path& root,
                                              std::optional<std::chrono::system_clock::time_point> since,
                                              std::size_t max_bytes) {
  struct Section {
    std::string text;
    bool fits = true;  // false: known to be over the limit without building it
  };
  // Adds the sections while they fit; the first that does not gets the
  // closing line with the count of those left out.
  auto digest_of = [max_bytes](const std::vector<Section>& sections) -> std::optional<std::string> {
    if (sections.empty()) return std::nullopt;
    std::string out;
    std::size_t added = 0;
    for (const auto& s : sections) {
      // Stops at the first section that does not fit, even if a later one would, so the digest
      // keeps the list's order. That section is among those counted: with 5 sections and 2 added,
      // the line says 3 more. The closing line itself is not held to `max_bytes`.
      if (!s.fits || out.size() + s.text.size() > max_bytes) {
        out += fmt::format("… and {} more changed file(s); read them if needed.\n", sections.size() - added);
        break;
      }
      out += s.text;
      ++added;
    }
    return out;
  };

  // The git changes.
  if (auto list = working_changes(root); list && !list->empty()) {
    std::vector<Section> sections;
    for (const auto& c : *list) {
      sections.push_back({fmt::format("### {} ({})\n```diff\n{}\n```\n", c.path, c.status, c.diff)});
    }
    return digest_of(sections);
  }

  // The files the run's tools wrote. A file larger than the whole digest
  // cannot fit, so no more of it is read than shows that.
  const auto from = since.value_or(std::chrono::system_clock::time_point{});
  std::vector<Section> sections;
  for (const auto& written : tools::edit::files_written_since(root, from)) {
    const fs::path file(written);
    const auto rel = workspace_paths::relative_below(file, root);
    // A file without a usable relative path is shown by its full path.
    const std::string shown = rel && !rel->empty() ? rel->string() : file.string();
    auto content = read_head(file, max_bytes);
    if (content && content->size() > max_bytes) {
      // The empty text is never printed: `fits` being false makes `digest_of` close the digest at
      // this section.
      sections.push_back({{}, false});
      continue;
    }
    sections.push_back({fmt::format("### {} (changed by the run)\n```\n{}\n```\n", shown,
                                    content ? util::utf8::repair(*content) : std::string("(unreadable)"))});
  }
  return digest_of(sections);
}

std::vector<std::string> touched_paths(const fs::path& top, std::string_view status_z,
                                       std::chrono::system_clock::time_point since) {
  std::vector<std::string> out;
  for (auto& e : parse_status_entries_z(status_z)) {
    if (written_at_or_after(top / e.path, since)) out.push_back(std::move(e.path));
  }
  return out;
}

std::vector<CommitFiles> parse_name_only_log(std::string_view out) {
  std::vector<CommitFiles> commits;
  std::size_t start = 0;
  // `start` may equal the size after a trailing separator; that last record is empty and ends the
  // loop. The text before the first separator is likewise an empty record, and records without
  // files are dropped below.
  while (start <= out.size()) {
    const auto sep = out.find('\x1e', start);
    const std::string_view record =
        sep == std::string_view::npos ? out.substr(start) : out.substr(start, sep - start);
    CommitFiles files;
    std::size_t pos = 0;
    while (pos < record.size()) {
      const std::string_view line = line_at(record, pos);
      if (util::utf8::is_blank(line)) continue;
      files.push_back(unquote_git_name(line));
    }
    if (!files.empty() && files.size() <= kMaxCommitFiles) commits.push_back(std::move(files));
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return commits;
}

std::optional<std::string> co_change_hint_text(const std::vector<std::string>& touched,
                                               const std::vector<CommitFiles>& commits,
                                               const std::function<bool(const std::string&)>& exists) {
  struct Candidate {
    std::string t, f;
    std::size_t c = 0, k = 0;
  };
  const std::set<std::string> touched_set(touched.begin(), touched.end());
  std::vector<Candidate> candidates;
  // For each touched file, `k` counts the commits that hold it and `together` how many of those
  // also hold each other file.
  for (const auto& t : touched) {
    std::size_t k = 0;
    std::map<std::string, std::size_t> together;
    for (const auto& commit : commits) {
      if (std::find(commit.begin(), commit.end(), t) == commit.end()) continue;
      ++k;
      const std::set<std::string> files(commit.begin(), commit.end());  // a name counts once per commit
      for (const auto& f : files)
        if (f != t) ++together[f];
    }
    if (k < kMinCommits) continue;
    // With k = 4 a partner needs c = 3 (15 >= 12), as c = 2 gives 10; with k = 5, c = 3 is just
    // enough (15 >= 15). `exists` comes last, so the disk is asked only about files that pass the
    // other tests.
    for (const auto& [f, c] : together) {
      // c / k >= 0.6, in integers.
      if (c * 5 < k * 3 || touched_set.count(f) || !exists(f)) continue;
      candidates.push_back({t, f, c, k});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Cross-multiplying compares the ratios without rounding: 3 of 4 against 4 of 5 is 15 against
    // 16, so the second goes first. For equal ratios, such as 6 of 8 and 3 of 4, the one with more
    // shared commits leads.
    const auto left = a.c * b.k, right = b.c * a.k;  // a.c / a.k against b.c / b.k
    if (left != right) return left > right;
    if (a.c != b.c) return a.c > b.c;
    return a.f < b.f;
  });
  std::set<std::string> seen;
  std::string lines;
  std::size_t kept = 0;
  for (const auto& cand : candidates) {
    if (kept == kMaxCandidates) break;
    // A partner of several touched files is named once, with its strongest pairing, because the
    // candidates are already sorted.
    if (!seen.insert(cand.f).second) continue;
    if (kept++) lines += '\n';
    lines += fmt::format("- `{}` changed with `{}` in {} of its last {} commits", cand.t, cand.f, cand.c, cand.k);
  }
  if (!kept) return std::nullopt;
  return fmt::format(
      "Usually changed together (git history), not touched this time:\n{}\nWorth a look if the change is not "
      "complete without them.",
      lines);
}

std::optional<std::string> co_change_hint_task(const fs::path& root, std::chrono::system_clock::time_point since) {
  auto top_out = gitsnap::git(root, {"rev-parse", "--show-toplevel"});
  if (!top_out) return std::nullopt;
  const fs::path top(std::string(util::utf8::trim(*top_out)));
  // Untracked files are left out, as they have no history to compare. Running from the top makes
  // these paths match the names in the log.
  auto status = gitsnap::git(top, {"status", "--porcelain", "-z", "--untracked-files=no"});
  if (!status) return std::nullopt;
  const auto touched = touched_paths(top, *status, since);
  if (touched.empty()) return std::nullopt;
  auto log = gitsnap::git(top, {"-c", "core.quotePath=false", "log", "-n", std::to_string(kHistoryCommits),
                                "--no-merges", "--name-only", "--pretty=format:%x1e"});
  // A failed log leaves no commits, so no file reaches `kMinCommits` and there is no hint.
  const auto commits = log ? parse_name_only_log(*log) : std::vector<CommitFiles>{};
  return co_change_hint_text(touched, commits, [&top](const std::string& f) {
    std::error_code ec;
    // The error code form returns false on failure instead of throwing, so a partner that cannot
    // be checked is not suggested.
    return fs::exists(top / f, ec);
  });
}

}  // namespace tarnwick::changes
