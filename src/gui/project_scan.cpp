/*
 * Fills the header's git summary and the starter cards for the current folder, and renews them
 * when the folder changes. Control runs from start_scan_if_due on the window thread to
 * scan_project, whose pool job runs scan_folder; the result returns as a task that calls
 * apply_scan. scan_due and scanned_folder in GuiState decide whether a scan starts, and both are
 * written before the job is handed over. The worker gets copies and leaves GuiState to the task.
 */
#include "gui/project_scan.h"

#include <array>

#include <fmt/format.h>

#include "gui/payload.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"
#include "workspace/changes.h"
#include "workspace/gitsnap.h"

namespace tarnwick::gui::project {

namespace {

namespace fs = std::filesystem;
namespace utf8 = util::utf8;

constexpr std::size_t kMaxCards = 4;
constexpr std::size_t kTodoWalkEntries = 2000;
constexpr std::uint64_t kTodoFileBytes = 200'000;
constexpr std::string_view kProjectDirPrefix = ".tarnwick/";

// Works on bytes, which fits because the sets passed in are ASCII and no byte of a longer UTF-8
// character equals an ASCII one. Text made up of nothing but these characters comes back empty.
std::string_view drop_leading(std::string_view s, std::string_view chars) {
  const auto at = s.find_first_not_of(chars);
  return at == std::string_view::npos ? std::string_view() : s.substr(at);
}

std::string_view drop_trailing(std::string_view s, std::string_view chars) {
  const auto at = s.find_last_not_of(chars);
  return at == std::string_view::npos ? std::string_view() : s.substr(0, at + 1);
}

// Leading "(", "-", ":" and white space of any script.
std::string_view skip_todo_punctuation(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto u = utf8::decode(s, i);
    // White space counts only when it decoded properly; a broken byte ends the skipping.
    if (!(u.cp == '(' || u.cp == '-' || u.cp == ':' || (u.valid && utf8::is_whitespace(u.cp)))) break;
    i += u.len;
  }
  return s.substr(i);
}

// The status records of `git status --porcelain -z` with `args`; none when
// git fails. Records, not text lines: a quoted name in a line would hide a
// `.tarnwick/` path.
std::optional<std::vector<changes::StatusEntry>> status_records(const fs::path& folder,
                                                                std::vector<std::string> args) {
  auto out = gitsnap::git(folder, args);
  if (!out) return std::nullopt;
  return changes::parse_status_entries_z(*out);
}

std::optional<GitInfo> git_summary(const fs::path& folder) {
  auto branch = gitsnap::git(folder, {"branch", "--show-current"});
  if (!branch) return std::nullopt;
  GitInfo info;
  info.branch = std::string(utf8::trim(*branch));
  if (info.branch.empty()) info.branch = "detached";
  if (auto records = status_records(folder, {"status", "--porcelain", "-z", "--", "."})) {
    for (const auto& r : *records)
      if (!r.path.starts_with(kProjectDirPrefix)) ++info.changed;
  }
  return info;
}

bool is_repository(const fs::path& folder) {
  std::error_code ec;
  // symlink_status does not follow a link, so a .git link whose target is gone still counts. An
  // error gives a status that exists() reads as false, and git then decides.
  if (fs::exists(fs::symlink_status(folder / ".git", ec))) return true;
  return gitsnap::git(folder, {"rev-parse", "--git-dir"}).has_value();
}

std::optional<Starter> review_card(const fs::path& folder) {
  // No path limit here, so this counts the whole repository, .tarnwick/ included, where
  // git_summary counts below the folder and without it.
  auto records = status_records(folder, {"status", "--porcelain", "-z"});
  if (!records || records->empty()) return std::nullopt;
  const std::size_t n = records->size();
  return Starter{fmt::format("Review {} changed file{}", n, n == 1 ? "" : "s"),
                 "Look over the uncommitted work before it goes in",
                 "Review the uncommitted changes in this project (git diff and new files): bugs, missing tests, "
                 "anything left half done. Most serious first, with file:line."};
}

std::optional<Starter> todo_card(const fs::path& folder) {
  platform::WalkOptions opts;
  opts.include_hidden = false;
  opts.max_entries = kTodoWalkEntries;
  std::optional<Starter> card;
  (void)platform::walk(folder, opts, [&](const platform::WalkEntry& e) {
    if (!e.is_file() || e.size > kTodoFileBytes) return true;
    auto bytes = platform::read_file(folder / e.rel, kTodoFileBytes);
    if (!bytes || !utf8::is_valid(*bytes)) return true;
    const auto lines = utf8::lines(*bytes);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      auto text = todo_text(lines[i]);
      if (!text) continue;
      // File names need not be valid UTF-8. The read above needs the name as it is on disk, so the
      // repaired form is used for the card's texts alone.
      const std::string rel = utf8::repair(e.rel);
      const std::string name = utf8::repair(e.name());
      card = Starter{fmt::format("Do the TODO in {}:{}", name, i + 1), cut_text(*text, 80),
                     fmt::format("In {} at line {} there is a TODO: \"{}\". Do it with the smallest change that fits "
                                 "the code around it, then run the project's check.",
                                 rel, i + 1, *text)};
      return false;
    }
    return true;
  });
  return card;
}

std::optional<Starter> agents_md_card(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder / "AGENTS.md", ec))) return std::nullopt;
  return Starter{"Write AGENTS.md", "So every chat starts knowing how this project builds and tests", "/init"};
}

std::optional<Starter> last_commit_card(const fs::path& folder) {
  auto out = gitsnap::git(folder, {"log", "-1", "--pretty=format:%h%x09%s"});
  if (!out) return std::nullopt;
  const std::string_view line = utf8::trim(*out);
  const auto tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string_view hash = line.substr(0, tab);
  const std::string_view subject = line.substr(tab + 1);
  return Starter{"Explain the last commit", cut_text(subject, 80),
                 fmt::format("Explain what the last commit ({}, \"{}\") changed and why, in plain words. Point at the "
                             "files that matter.",
                             hash, cut_text(subject, 120))};
}

}  // namespace

void start_scan_if_due(GuiState& state) {
  fs::path folder = payload::current_folder(state);
  // Once a folder was scanned, showing another one (a chat of another
  // project) makes a scan due too.
  const bool moved = state.scanned_folder && *state.scanned_folder != folder;
  if (!state.scan_due && !moved) return;
  // Cleared before the scan starts: a request raised while the pool is busy then stays set and
  // leads to another scan. Recording the folder keeps the next call from seeing the same move
  // again.
  state.scan_due = false;
  state.scanned_folder = folder;
  scan_project(folder, state.ports.tasks);
}

void scan_project(const std::filesystem::path& folder, const TaskSender& tasks) {
  (void)util::run_blocking([folder, tasks] {
    auto result = scan_folder(folder);
    tasks.post([folder, result = std::move(result)](GuiState& s) mutable {
      return apply_scan(s, folder, std::move(result));
    });
  });
}

bool apply_scan(GuiState& state, const std::filesystem::path& folder, ScanResult result) {
  // Say folder A is being scanned when a chat of folder B comes up. A's result is dropped here,
  // and the move by itself makes a scan of B due.
  if (payload::current_folder(state) != folder) return false;
  state.git = std::move(result.git);
  state.starters = std::move(result.starters);
  return true;
}

ScanResult scan_folder(const std::filesystem::path& folder) {
  ScanResult result;
  result.git = git_summary(folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return result;
  const bool repository = is_repository(folder);
  auto add = [&](std::optional<Starter> card) {
    if (card) result.starters.push_back(std::move(*card));
  };
  if (repository) add(review_card(folder));
  add(todo_card(folder));
  add(agents_md_card(folder));
  if (repository) add(last_commit_card(folder));
  // Cutting from the end keeps the earlier cards, so the order of the steps above is also their
  // rank.
  if (result.starters.size() > kMaxCards) result.starters.resize(kMaxCards);
  return result;
}

std::string cut_text(std::string_view text, std::size_t n) {
  const std::string_view t = utf8::trim(text);
  if (utf8::count(t) <= n) return std::string(t);
  // The ellipsis is one of the n characters: n = 5 turns "abcdefgh" into "abcd…". The test for 0
  // matters because n - 1 is unsigned and would wrap to a huge length, keeping the whole text.
  return fmt::format("{}…", utf8::prefix(t, n == 0 ? 0 : n - 1));
}

std::optional<std::string> todo_text(std::string_view line) {
  static constexpr std::array<std::string_view, 7> kMarkers{"//", "#", "/*", "*", "--", "<!--", ";"};
  std::string_view s = utf8::trim_left(line);
  bool marked = false;
  for (std::string_view marker : kMarkers) {
    if (!s.starts_with(marker)) continue;
    s.remove_prefix(marker.size());
    marked = true;
    break;
  }
  if (!marked) return std::nullopt;
  s = utf8::trim_left(drop_leading(utf8::trim_left(s), "!/*"));
  if (s.starts_with("TODO")) {
    s.remove_prefix(4);
  } else if (s.starts_with("FIXME")) {
    s.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  if (!s.empty()) {
    const auto u = utf8::decode(s, 0);
    if (u.valid && utf8::is_letter_or_digit(u.cp)) return std::nullopt;  // a longer word, such as TODOS
  }
  s = skip_todo_punctuation(s);
  if (const auto close = s.find("):"); close != std::string_view::npos) s = s.substr(close + 2);
  // Trimmed first so that a comment closer stands last, and again to drop the space in front of
  // it.
  s = utf8::trim(drop_trailing(utf8::trim(s), "*/->"));
  if (utf8::count(s) < 4) return std::nullopt;
  return std::string(s);
}

}  // namespace tarnwick::gui::project
