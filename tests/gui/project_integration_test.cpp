// The project scan against real folders and git repositories: the header's
// branch and changed-file count, and the starter cards.
#include "gui/project.h"

#include <gtest/gtest.h>

#include "workspace/test_repo.h"

namespace tarnwick::gui::project {
namespace {

using ::tarnwick::testsupport::TempDir;
using ::tarnwick::testsupport::TestRepo;

// Builds small folders and repositories on disk, scans them and compares the starter cards in
// order, together with the git header. The text helpers behind the cards are checked first on
// plain strings. Each scan reads the disk afresh, so a test changes files between two scans to see
// a card change or vanish. This helper reduces a result to its titles.
std::vector<std::string> titles(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.starters) out.push_back(s.title);
  return out;
}

TEST(ProjectScan, TodoLinesAndTheirText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"// TODO: handle the empty list", "handle the empty list"},
      {"  # TODO(ann): port it", "port it"},
      {"/* FIXME(bob): the cache leaks */", "the cache leaks"},
      {"-- TODO - drop the old table", "drop the old table"},
      {"<!-- TODO: alt texts -->", "alt texts"},
      {"; TODO run the linter", "run the linter"},
      {"//! TODO: document this", "document this"},
      {"// TODO: fix", std::nullopt},          // three letters
      {"// TODOS are elsewhere", std::nullopt},  // a longer word
      {"// todo: lower case", std::nullopt},
      {"x = 1  // TODO: not a comment line", std::nullopt},
      {"// TODO", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(todo_text(line), want) << line;
  EXPECT_EQ(cut_text("  short  ", 80), "short");
  // The limit includes the ellipsis: 119 letters and one sign make 120.
  EXPECT_EQ(cut_text(std::string(200, 's'), 120), std::string(119, 's') + "…");
  // Length is counted in characters and not in bytes, so a two-byte letter is not split.
  EXPECT_EQ(cut_text("ééééé", 4), "ééé…");
}

TEST(ProjectScan, AFolderThatIsNoRepositoryGetsTheTodoAndAgentsCards) {
  TempDir dir("scan-plain");
  std::filesystem::create_directories(dir.path() / "src" / ".hidden");
  std::ofstream(dir.path() / "src" / ".hidden" / "a.c") << "// TODO: hidden files are skipped\n";
  std::ofstream(dir.path() / "src" / "main.c") << "int x;\n\n  // TODO(me): count the lines\n";
  const ScanResult r = scan_project(dir.path());
  EXPECT_FALSE(r.git);
  ASSERT_EQ(titles(r), (std::vector<std::string>{"Do the TODO in main.c:3", "Write AGENTS.md"}));
  EXPECT_EQ(r.starters[0].desc, "count the lines");
  EXPECT_EQ(r.starters[0].text,
            "In src/main.c at line 3 there is a TODO: \"count the lines\". Do it with the smallest change that fits "
            "the code around it, then run the project's check.");
  EXPECT_EQ(r.starters[1].text, "/init");

  std::ofstream(dir.path() / "AGENTS.md") << "# agents\n";
  std::filesystem::remove(dir.path() / "src" / "main.c");
  EXPECT_TRUE(scan_project(dir.path()).starters.empty()) << "AGENTS.md, no TODO, no repository: no cards";
}

TEST(ProjectScan, ARepositoryShowsItsBranchChangesAndLastCommit) {
  TestRepo repo;
  repo.init();
  repo.write("a.txt", "one\n");
  repo.commit(std::string(200, 'S'));
  repo.write("a.txt", "two\n");
  // The state folder counts in the review card but not in the header, so the same scan gives 2 and
  // 1.
  repo.write(".tarnwick/state.json", "{}\n");
  const ScanResult r = scan_project(repo.dir());
  ASSERT_TRUE(r.git);
  // The name of the first branch is left open, and only its presence is checked.
  EXPECT_FALSE(r.git->branch.empty());
  EXPECT_EQ(r.git->changed, 1u) << "the .tarnwick folder is not counted in the header";
  ASSERT_EQ(titles(r),
            (std::vector<std::string>{"Review 2 changed files", "Write AGENTS.md", "Explain the last commit"}));
  // The commit's subject is cut to 80 characters in the description and to 120 in the prompt text.
  EXPECT_EQ(r.starters[2].desc, std::string(79, 'S') + "…");
  EXPECT_NE(r.starters[2].text.find("\"" + std::string(119, 'S') + "…\""), std::string::npos) << r.starters[2].text;

  // One change is left, which also checks the singular in the title.
  repo.remove(".tarnwick");
  EXPECT_EQ(scan_project(repo.dir()).starters[0].title, "Review 1 changed file");
  // A detached head has no branch name, so the header shows a fixed word.
  repo.git({"checkout", "-q", "--detach"});
  EXPECT_EQ(scan_project(repo.dir()).git->branch, "detached");
}

}  // namespace
}  // namespace tarnwick::gui::project
