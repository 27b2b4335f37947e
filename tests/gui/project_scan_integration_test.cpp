// The project scan over real folders and git repositories: the header's git
// summary and the starter cards, and how a result comes back to the view.
#include "gui/project_scan.h"

#include <fstream>

#include <gtest/gtest.h>

#include "gui/gui_fixture.h"
#include "gui/payload.h"
#include "support/temp_dir.h"
#include "workspace/test_repo.h"

namespace tarnwick::gui::project {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::TestRepo;

// Flattens a scan to its card titles in order, so one vector comparison checks which cards exist,
// how many there are and in what order they come.
std::vector<std::string> titles(const ScanResult& r) {
  std::vector<std::string> out;
  for (const auto& s : r.starters) out.push_back(s.title);
  return out;
}

using testing::write_file;

TEST(ProjectScan, AFolderOutsideGitGetsNoSummaryAndOnlyTheFolderCards) {
  TempDir tmp("scan-plain");
  const fs::path folder = tmp.path() / "proj";
  write_file(folder / ".gitignore", "a_ignored.py\n");
  write_file(folder / "a_ignored.py", "# TODO: ignored files are not read\n");
  write_file(folder / ".hidden/a.py", "# TODO: hidden folders are not read\n");
  write_file(folder / "b.txt", "# TODO: a file that is not UTF-8 \xff\n");
  write_file(folder / "src/c.py", "x = 1\n\n    # TODO: handle the empty list -->\n# TODO: a second one\n");
  const ScanResult r = scan_folder(folder);
  EXPECT_FALSE(r.git);
  // This has to be an ASSERT, because the lines below index the first two cards. The title carries
  // the bare file name, while the prompt text names the path from the scanned folder, src/c.py.
  ASSERT_EQ(titles(r), (std::vector<std::string>{"Do the TODO in c.py:3", "Write AGENTS.md"}));
  EXPECT_EQ(r.starters[0].desc, "handle the empty list");
  EXPECT_EQ(r.starters[0].text,
            "In src/c.py at line 3 there is a TODO: \"handle the empty list\". Do it with the smallest change that "
            "fits the code around it, then run the project's check.");
  EXPECT_EQ(r.starters[1].desc, "So every chat starts knowing how this project builds and tests");
  EXPECT_EQ(r.starters[1].text, "/init");

  // With AGENTS.md and no TODO there is nothing to offer.
  fs::remove_all(folder / "src");
  write_file(folder / "AGENTS.md", "# notes\n");
  EXPECT_TRUE(scan_folder(folder).starters.empty());
  // A folder that does not exist gives an empty result, just like a plain folder with nothing to
  // offer; the scan does not throw.
  EXPECT_FALSE(scan_folder(tmp.path() / "missing").git);
  EXPECT_TRUE(scan_folder(tmp.path() / "missing").starters.empty());
}

TEST(ProjectScan, ARepositoryGetsItsBranchChangesAndAllFourCards) {
  TestRepo repo("scan-repo");
  repo.init();
  // Longer than both cuts made from it: the card's description keeps 79 characters and an ellipsis
  // (80 in all), the prompt keeps 119 and an ellipsis (120 in all).
  const std::string subject(200, 's');
  repo.write("app.js", "// TODO: check the input\n");
  repo.write(".tarnwick/keep.txt", "kept\n");
  repo.commit(subject);

  ScanResult r = scan_folder(repo.dir());
  ASSERT_TRUE(r.git);
  EXPECT_EQ(r.git->branch, "main");
  EXPECT_EQ(r.git->changed, 0u);
  EXPECT_EQ(titles(r), (std::vector<std::string>{"Do the TODO in app.js:1", "Write AGENTS.md", "Explain the last commit"}))
      << "no changes: no review card";
  EXPECT_EQ(r.starters[2].desc, std::string(79, 's') + "…");
  // The short hash is asked of git rather than written down, so the expected text follows whatever
  // commit the test has just made.
  EXPECT_EQ(r.starters[2].text, "Explain what the last commit (" +
                                    repo.git({"log", "-1", "--pretty=format:%h"}) + ", \"" + std::string(119, 's') +
                                    "…\") changed and why, in plain words. Point at the files that matter.");

  // One changed file, then two; the cards stop at four.
  repo.write("app.js", "// TODO: check the input\nlet x;\n");
  r = scan_folder(repo.dir());
  EXPECT_EQ(r.git->changed, 1u);
  EXPECT_EQ(titles(r), (std::vector<std::string>{"Review 1 changed file", "Do the TODO in app.js:1", "Write AGENTS.md",
                                                 "Explain the last commit"}));
  EXPECT_EQ(r.starters[0].desc, "Look over the uncommitted work before it goes in");
  // An untracked file counts as a change too, next to the modified app.js.
  repo.write("new.txt", "n\n");
  EXPECT_EQ(scan_folder(repo.dir()).starters[0].title, "Review 2 changed files");
}

// Two counts come out of one scan. The header leaves out what lies under .tarnwick/, while the
// review card counts everything; here one untracked and one modified file there give 0 and 2.
TEST(ProjectScan, ChangesUnderTheProjectFolderCountForTheReviewButNotTheHeader) {
  TestRepo repo("scan-dot");
  repo.init();
  repo.write(".tarnwick/keep.txt", "kept\n");
  repo.write("AGENTS.md", "# notes\n");
  repo.commit();
  // A name git quotes in its text lines ("\303\274"): only the records show
  // that it lies under .tarnwick/.
  repo.write(".tarnwick/notes ü.txt", "x\n");
  repo.write(".tarnwick/keep.txt", "changed\n");
  // Checks the setup itself: if git did not quote this name, the test would pass without touching
  // the case it is meant for.
  ASSERT_NE(repo.git({"status", "--porcelain"}).find("\".tarnwick/"), std::string::npos) << "git quotes the name";
  const ScanResult r = scan_folder(repo.dir());
  ASSERT_TRUE(r.git);
  EXPECT_EQ(r.git->changed, 0u);
  ASSERT_FALSE(r.starters.empty());
  EXPECT_EQ(r.starters[0].title, "Review 2 changed files");
}

TEST(ProjectScan, ADetachedHeadShowsDetached) {
  TestRepo repo("scan-detached");
  repo.init();
  repo.write("a.txt", "a\n");
  repo.commit();
  // HEAD now points straight at a commit, so git has no branch name to give and the header needs a
  // word of its own.
  repo.git({"checkout", "-q", "--detach"});
  const ScanResult r = scan_folder(repo.dir());
  ASSERT_TRUE(r.git);
  EXPECT_EQ(r.git->branch, "detached");
}

// Unlike the test above, nothing under .tarnwick/ is tracked here, so plain git status names the
// folder rather than the file in it. The header must still recognise it and count only a.txt,
// while the review counts both.
TEST(ProjectScan, AnUntrackedProjectFolderCountsForTheReviewOnly) {
  TestRepo repo("scan-untracked");
  repo.init();
  repo.write("a.txt", "one\n");
  repo.commit(std::string(200, 'S'));
  repo.write("a.txt", "two\n");
  repo.write(".tarnwick/state.json", "{}\n");
  const ScanResult r = scan_folder(repo.dir());
  ASSERT_TRUE(r.git);
  EXPECT_EQ(r.git->changed, 1u) << "the .tarnwick folder is not counted in the header";
  ASSERT_EQ(titles(r),
            (std::vector<std::string>{"Review 2 changed files", "Write AGENTS.md", "Explain the last commit"}));
  EXPECT_EQ(r.starters[2].desc, std::string(79, 'S') + "…");

  // With the folder gone only a.txt is left as a change, so both the number and the plural drop.
  repo.remove(".tarnwick");
  EXPECT_EQ(scan_folder(repo.dir()).starters[0].title, "Review 1 changed file");
}

// Runs the scan through the window's state: start_scan_if_due queues the work, and run_next_task
// carries it out and brings the result into s(). Until that second call the old cards stay in
// place.
class ScanViewTest : public ::testing::Test, public testing::GuiFixture {
 protected:
  void SetUp() override { open(); }
};

TEST_F(ScanViewTest, ADueScanReplacesTheCardsOfTheCurrentFolderOnly) {
  write_file(workspace() / "main.py", "# TODO: read the settings file\n");
  // Marker values that no scan would produce, so the checks below can tell replaced state from
  // untouched state.
  s().starters = {{"old", "old", "old"}};
  s().git = GitInfo{"old", 9};
  start_scan_if_due(s());
  EXPECT_EQ(queued_tasks(), 0u) << "nothing was due";

  s().scan_due = true;
  start_scan_if_due(s());
  // The flag is cleared when the scan is queued, not when its result arrives, so asking again in
  // between does not count the same request twice.
  EXPECT_FALSE(s().scan_due);
  EXPECT_TRUE(run_next_task());
  // The result replaces the git summary as well as the cards: the marker is gone although this
  // folder has no summary to put in its place.
  EXPECT_FALSE(s().git) << "not a repository";
  ASSERT_EQ(s().starters.size(), 2u);
  EXPECT_EQ(s().starters[0].title, "Do the TODO in main.py:1");

  // A result for a folder that is no longer the current one is dropped.
  EXPECT_FALSE(apply_scan(s(), path("elsewhere"), ScanResult{GitInfo{"x", 1}, {}}));
  EXPECT_EQ(s().starters.size(), 2u);
  // An empty result for the current folder still applies and clears the cards; only the folder
  // decides whether a result is taken.
  EXPECT_TRUE(apply_scan(s(), payload::current_folder(s()), ScanResult{}));
  EXPECT_TRUE(s().starters.empty());
}

TEST_F(ScanViewTest, ShowingAnotherFolderMakesAScanDue) {
  s().scan_due = true;
  start_scan_if_due(s());
  // Completes a first scan, so the folder on screen is now the one scanned last. The next call can
  // then show that an unchanged folder queues nothing.
  ASSERT_TRUE(run_next_task());
  start_scan_if_due(s());
  EXPECT_EQ(queued_tasks(), 0u) << "the same folder again: nothing due";

  const fs::path other = path("other");
  write_file(other / "lib.rs", "// TODO: parse the header\n");
  auto project = db::ensure_project(s().db, other);
  ASSERT_TRUE(project) << project.error().one_line();
  s().projects.push_back(*project);
  s().new_chat_project = project->id;
  // Confirms that the new project really moved the current folder. scan_due is not set again, so
  // the change of folder alone must make the next call queue a scan.
  ASSERT_EQ(payload::current_folder(s()), other);
  start_scan_if_due(s());
  ASSERT_TRUE(run_next_task()) << "the folder on screen changed";
  ASSERT_FALSE(s().starters.empty());
  EXPECT_EQ(s().starters[0].title, "Do the TODO in lib.rs:1");
}

}  // namespace
}  // namespace tarnwick::gui::project
