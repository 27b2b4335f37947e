#include "gui/project.h"

#include <fmt/format.h>

#include "gui/payload.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"
#include "workspace/gitsnap.h"

namespace tarnwick::gui::project {

namespace {

namespace utf8 = util::utf8;
namespace fs = std::filesystem;

constexpr std::size_t kMaxCards = 4;
constexpr std::size_t kTodoWalkEntries = 2000;
constexpr std::uint64_t kTodoFileBytes = 200'000;

// A failed branch command means no summary at all, while a failed status still returns the branch,
// with the change count left as GitInfo starts it.
std::optional<GitInfo> git_summary(const fs::path& folder) {
  auto branch = gitsnap::git(folder, {"branch", "--show-current"});
  if (!branch) return std::nullopt;
  GitInfo info;
  info.branch = std::string(utf8::trim(*branch));
  // On a detached HEAD git prints an empty branch name and still succeeds.
  if (info.branch.empty()) info.branch = "detached";
  if (auto status = gitsnap::git(folder, {"status", "--porcelain", "--", "."})) {
    for (std::string_view line : utf8::lines(*status)) {
      // A porcelain line is two status letters, a space and the path, so " M src/a.cpp" has its
      // path at offset 3. Anything under 4 bytes holds no path, and substr would throw on fewer
      // than 3.
      if (line.size() < 4) continue;
      if (!line.substr(3).starts_with(".tarnwick/")) ++info.changed;
    }
  }
  return info;
}

bool is_repository(const fs::path& folder) {
  std::error_code ec;
  // A .git entry answers without starting a process; rev-parse then finds a repository whose root
  // lies above this folder.
  if (fs::exists(folder / ".git", ec)) return true;
  return gitsnap::git(folder, {"rev-parse", "--git-dir"}).has_value();
}

std::optional<Starter> review_card(const fs::path& folder) {
  // Without the "." limit of git_summary this counts the whole repository, .tarnwick/ included, so
  // the card and the header can show different numbers.
  auto status = gitsnap::git(folder, {"status", "--porcelain"});
  if (!status) return std::nullopt;
  std::size_t n = 0;
  for (std::string_view line : utf8::lines(*status))
    if (!utf8::is_blank(line)) ++n;
  if (n == 0) return std::nullopt;
  return Starter{fmt::format("Review {} changed file{}", n, n == 1 ? "" : "s"),
                 "Look over the uncommitted work before it goes in",
                 "Review the uncommitted changes in this project (git diff and new files): bugs, missing tests, anything "
                 "left half done. Most serious first, with file:line."};
}

std::optional<Starter> todo_card(const fs::path& folder) {
  platform::WalkOptions options;
  options.include_hidden = false;
  options.max_entries = kTodoWalkEntries;
  std::optional<Starter> card;
  (void)platform::walk(folder, options, [&](const platform::WalkEntry& e) {
    // In this callback true moves on to the next entry and false ends the walk, so a skipped file
    // returns true.
    if (!e.is_file() || e.size > kTodoFileBytes) return true;
    auto text = platform::read_file(folder / e.rel, kTodoFileBytes);
    if (!text || !utf8::is_valid(*text)) return true;
    std::size_t number = 0;
    for (std::string_view line : utf8::lines(*text)) {
      ++number;
      auto todo = todo_text(line);
      if (!todo) continue;
      const std::string rel = e.rel;
      card = Starter{fmt::format("Do the TODO in {}:{}", e.name(), number), cut_text(*todo, 80),
                     fmt::format("In {} at line {} there is a TODO: \"{}\". Do it with the smallest change that fits "
                                 "the code around it, then run the project's check.",
                                 rel, number, *todo)};
      return false;
    }
    return true;
  });
  return card;
}

std::optional<Starter> last_commit_card(const fs::path& folder) {
  auto log = gitsnap::git(folder, {"log", "-1", "--pretty=format:%h%x09%s"});
  if (!log) return std::nullopt;
  std::string_view line = utf8::trim(*log);
  const auto tab = line.find('\t');
  // The format puts a tab (%x09) between the short hash and the subject. The first tab splits
  // them, so a later one stays in the subject.
  if (tab == std::string_view::npos) return std::nullopt;
  const std::string hash(line.substr(0, tab));
  const std::string subject(line.substr(tab + 1));
  return Starter{"Explain the last commit", cut_text(subject, 80),
                 fmt::format("Explain what the last commit ({}, \"{}\") changed and why, in plain words. Point at the "
                             "files that matter.",
                             hash, cut_text(subject, 120))};
}

std::string_view trim_start(std::string_view s) { return utf8::trim_left(s); }

}  // namespace

std::optional<std::string> todo_text(std::string_view line) {
  std::string_view rest = trim_start(line);
  static constexpr std::string_view kMarkers[] = {"//", "#", "/*", "*", "--", "<!--", ";"};
  bool marked = false;
  for (auto m : kMarkers)
    if (rest.starts_with(m)) {
      rest.remove_prefix(m.size());
      marked = true;
      break;
    }
  if (!marked) return std::nullopt;
  rest = trim_start(rest);
  while (!rest.empty() && (rest.front() == '!' || rest.front() == '/' || rest.front() == '*')) rest.remove_prefix(1);
  rest = trim_start(rest);
  if (rest.starts_with("TODO"))
    rest.remove_prefix(4);
  else if (rest.starts_with("FIXME"))
    rest.remove_prefix(5);
  else
    return std::nullopt;
  if (!rest.empty()) {
    const auto next = utf8::decode(rest, 0);
    if (next.valid && utf8::is_letter_or_digit(next.cp)) return std::nullopt;
  }
  while (!rest.empty()) {
    const auto u = utf8::decode(rest, 0);
    // The fallback to 1 makes each pass that skips something shorten the text, so the loop ends.
    const std::size_t len = u.len ? u.len : 1;
    if (u.cp == U'(' || u.cp == U'-' || u.cp == U':' || utf8::is_whitespace(u.cp))
      rest.remove_prefix(len);
    else
      break;
  }
  if (auto at = rest.find("):"); at != std::string_view::npos) rest = rest.substr(at + 2);
  rest = utf8::trim(rest);
  while (!rest.empty() && (rest.back() == '*' || rest.back() == '/' || rest.back() == '-' || rest.back() == '>'))
    rest.remove_suffix(1);
  rest = utf8::trim(rest);
  if (utf8::count(rest) < 4) return std::nullopt;
  return std::string(rest);
}

// The ellipsis counts towards n: with n = 80 a longer text becomes its first 79 characters and
// "…". With n = 0 a text that is not blank becomes "…" alone.
std::string cut_text(std::string_view text, std::size_t n) {
  const std::string_view t = utf8::trim(text);
  if (utf8::count(t) <= n) return std::string(t);
  return std::string(utf8::prefix(t, n == 0 ? 0 : n - 1)) + "…";
}

ScanResult scan_project(const fs::path& folder) {
  ScanResult out;
  out.git = git_summary(folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return out;
  const bool repo = is_repository(folder);
  auto add = [&](std::optional<Starter> card) {
    if (card && out.starters.size() < kMaxCards) out.starters.push_back(std::move(*card));
  };
  if (repo) add(review_card(folder));
  add(todo_card(folder));
  if (!fs::exists(folder / "AGENTS.md", ec))
    add(Starter{"Write AGENTS.md", "So every chat starts knowing how this project builds and tests", "/init"});
  if (repo) add(last_commit_card(folder));
  return out;
}

// The captures take the folder and the task sender before the job leaves this thread, so the
// worker needs no access to GuiState; the state is written in the posted task.
void start_scan(GuiState& state) {
  (void)util::run_blocking([folder = payload::current_folder(state), tasks = state.ports.tasks] {
    ScanResult result = scan_project(folder);
    tasks.post([result = std::move(result)](GuiState& s) {
      s.git = result.git;
      s.starters = result.starters;
      return true;
    });
  });
}

}  // namespace tarnwick::gui::project
