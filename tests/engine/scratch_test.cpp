// The scratch folder on real folders, the edit journal filter, the
// file-time scan and the plain-request test.
#include "engine/scratch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "engine/core_state.h"
#include "platform/fs.h"

namespace tarnwick::server::run {
namespace {
namespace fs = std::filesystem;

// Runs the scratch folder code against real directories under a per-test temporary root, and the
// journal filter and request test on plain tables. ensure_project_dir and remove_scratch_dir work
// as a pair that counts holders per workspace, so each test balances the calls and checks the disk
// after the last release. ScratchGuard wraps the same pair, but its drop finishes on another
// thread and has to be polled for. This helper creates parent folders first, so tests can write
// nested paths directly.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id separates test programs running at once, the counter separates tests within
    // one program.
    root_ = fs::temp_directory_path() / fmt::format("tarnwick-scratch-{}-{}", ::getpid(), counter++);
    fs::create_directories(root_ / "ws");
    ws_ = root_ / "ws";
  }
  void TearDown() override {
    std::error_code ec;
    // The error code overload keeps a failed clean-up from throwing out of TearDown.
    fs::remove_all(root_, ec);
  }
  fs::path root_, ws_;
};

TEST_F(ScratchTest, OverlappingRunsShareTheFolderAndTheLastRemovesWhatTheFirstCreated) {
  ensure_project_dir(ws_);
  ASSERT_TRUE(fs::is_directory(scratch_dir(ws_)));
  // The single pattern * makes git ignore everything in the folder, this file included.
  EXPECT_EQ(platform::read_file(scratch_dir(ws_) / ".gitignore").value_or(""), "*\n");
  write(scratch_dir(ws_) / "try.py", "print(1)\n");
  ensure_project_dir(ws_);  // a second session in the same folder
  EXPECT_EQ(scratch_holders(ws_), 2u);

  // Holders go from 2 to 1 here, so nothing is deleted; the next call takes the count to 0 and
  // deletes.
  remove_scratch_dir(ws_);
  EXPECT_TRUE(fs::exists(scratch_dir(ws_) / "try.py")) << "the second run still holds the folder";
  remove_scratch_dir(ws_);
  EXPECT_FALSE(fs::exists(ws_ / ".tarnwick")) << ".tarnwick was created for the scratch folder";
  EXPECT_EQ(scratch_holders(ws_), 0u);
  remove_scratch_dir(ws_);  // one release too many is harmless
}

TEST_F(ScratchTest, ProjectFolderThatExistedOrFilledUpStays) {
  fs::create_directories(ws_ / ".tarnwick/skills");
  ensure_project_dir(ws_);
  remove_scratch_dir(ws_);
  // The project folder was there before the first hold, so only scratch inside it goes.
  EXPECT_TRUE(fs::is_directory(ws_ / ".tarnwick/skills"));
  EXPECT_FALSE(fs::exists(scratch_dir(ws_)));

  fs::path other = root_ / "other";
  fs::create_directories(other);
  ensure_project_dir(other);
  write(other / ".tarnwick/snapshots/1", "x");  // written during the run
  remove_scratch_dir(other);
  // Here ensure_project_dir did create .tarnwick, but it is no longer empty at release, and that
  // alone must keep it.
  EXPECT_TRUE(fs::exists(other / ".tarnwick/snapshots/1"));
  EXPECT_FALSE(fs::exists(scratch_dir(other)));
}

TEST_F(ScratchTest, LinksFromAClonedProjectAreNeverFollowed) {
  // `.tarnwick` itself a link: nothing is created or removed through it.
  fs::path elsewhere = root_ / "elsewhere";
  // The subfolder is named scratch on purpose: through the link, ws_/.tarnwick/scratch resolves to
  // this real folder, so code that checked only the last path component would write to it and
  // delete it.
  write(elsewhere / "scratch/keep.txt", "precious");
  fs::create_directory_symlink(elsewhere, ws_ / ".tarnwick");
  ensure_project_dir(ws_);
  remove_scratch_dir(ws_);
  EXPECT_EQ(platform::read_file(elsewhere / "scratch/keep.txt").value_or(""), "precious");
  EXPECT_FALSE(fs::exists(elsewhere / "scratch/.gitignore"));
  EXPECT_TRUE(fs::is_symlink(ws_ / ".tarnwick"));

  // `.tarnwick/scratch` a link: the link may go, its target never.
  fs::path ws2 = root_ / "ws2";
  fs::create_directories(ws2 / ".tarnwick");
  fs::create_directory_symlink(elsewhere, ws2 / ".tarnwick/scratch");
  ensure_project_dir(ws2);
  // With scratch itself linked, a followed link would put the ignore file directly in the target,
  // hence the different path from the check above.
  EXPECT_FALSE(fs::exists(elsewhere / ".gitignore"));
  remove_scratch_dir(ws2);
  EXPECT_EQ(platform::read_file(elsewhere / "scratch/keep.txt").value_or(""), "precious");

  // A link inside a real scratch folder is removed as a link.
  fs::path ws3 = root_ / "ws3";
  fs::create_directories(ws3);
  ensure_project_dir(ws3);
  // A recursive delete that descended through this link would take keep.txt with it.
  fs::create_directory_symlink(elsewhere, scratch_dir(ws3) / "out");
  remove_scratch_dir(ws3);
  EXPECT_FALSE(fs::exists(ws3 / ".tarnwick"));
  EXPECT_EQ(platform::read_file(elsewhere / "scratch/keep.txt").value_or(""), "precious");
}

TEST_F(ScratchTest, GuardReleasesOnceWhetherClearedOrDropped) {
  {
    ScratchGuard a = ScratchGuard::acquire(ws_);
    ScratchGuard b = ScratchGuard::acquire(ws_);
    clear_scratch(a);
    // Clearing empties the guard, so the second clear cannot use up the hold that b still has.
    EXPECT_FALSE(a.root());
    clear_scratch(a);  // empty: nothing more
    EXPECT_EQ(scratch_holders(ws_), 1u);
    // A move hands the hold over without changing the count; at the end of the block only moved
    // has one to release.
    ScratchGuard moved = std::move(b);
    EXPECT_EQ(scratch_holders(ws_), 1u);
  }
  // The dropped guard releases on the blocking pool; wait for it generously.
  for (int i = 0; i < 1000 && scratch_holders(ws_) != 0; ++i) ::usleep(10'000);
  EXPECT_EQ(scratch_holders(ws_), 0u);
  // The count and the folder are polled separately, as reaching 0 does not show that the deletion
  // is done. Each loop gives up after about 10 seconds, and the check after it then fails instead
  // of hanging.
  for (int i = 0; i < 1000 && fs::exists(ws_ / ".tarnwick"); ++i) ::usleep(10'000);
  EXPECT_FALSE(fs::exists(ws_ / ".tarnwick"));
}

TEST(FilesEditedSince, TimeBoundAndWholeComponentRoot) {
  const std::vector<EditStamp> journal = {
      {"/p/app/old.py", 99, 999'999'999}, {"/p/app/a.py", 100, 5},  {"/p/app2/b.py", 100, 9},
      {"/p/app/sub/c.py", 101, 0},        {"/p/app/a.py", 102, 0},  {"/p/other.py", 103, 0},
      {"/p/app/edge.py", 100, 4},
  };
  // The bound is inclusive: a.py at 100 s 5 ns is in, edge.py at 4 ns is out. /p/app2 shares the
  // prefix as text but not as a whole component. a.py was edited twice and is listed once.
  EXPECT_EQ(files_edited_since("/p/app/", 100, 5, journal),
            (std::vector<fs::path>{"/p/app/a.py", "/p/app/sub/c.py"}));
  // edge.py is last in the journal yet first here: the order follows each file's earliest edit
  // within the bound, not the journal.
  EXPECT_EQ(files_edited_since("/p/app", 100, 4, journal),
            (std::vector<fs::path>{"/p/app/edge.py", "/p/app/a.py", "/p/app/sub/c.py"}));
  EXPECT_TRUE(files_edited_since("/p/app", 200, 0, journal).empty());
}

TEST_F(ScratchTest, ModifiedSinceScanSkipsDependencyFoldersAndStopsAtTheBound) {
  // Old files, dated an hour back so the one-tick margin of the start time cannot catch them.
  for (int i = 0; i < 12; ++i) {
    const fs::path f = ws_ / fmt::format("f{:02}.txt", i);
    write(f, "x");
    fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  // Taken after the old files are dated back and before the new ones are written, so it divides
  // the two groups.
  const std::int64_t start = file_clock_now_ns();
  EXPECT_FALSE(modified_since_scan(ws_, start + 1'000'000'000'000LL)) << "nothing is from the future";
  write(ws_ / "node_modules/pkg/index.js", "new");
  write(ws_ / ".git/index", "new");
  write(ws_ / "target/out", "new");
  write(ws_ / ".tarnwick/scratch/t.py", "new");
  // Four new files exist by now, but each is under a skipped folder; the one in zz/ then turns the
  // answer.
  EXPECT_FALSE(modified_since_scan(ws_, start));
  write(ws_ / "zz/new.txt", "new");
  EXPECT_TRUE(modified_since_scan(ws_, start));
  // With a bound of 5 entries the walk gives up long before it sees zz/.
  EXPECT_FALSE(modified_since_scan(ws_, start, 5));
  EXPECT_FALSE(modified_since_scan(root_ / "missing", 0));
}

TEST_F(ScratchTest, WorktreeFingerprintFollowsTheSessionWorkspace) {
  auto core = new_core_state(config::default_config());
  core->workspace = ws_;
  // The store lies beside the workspace, not in it, so its own writes cannot alter the
  // fingerprint.
  auto db = db::open_store(root_ / "data");
  ASSERT_TRUE(db);
  core->db = *db;
  // Holds only while the temporary folder is outside any git work tree, as git also searches
  // parent folders.
  EXPECT_EQ(worktree_fingerprint(*core, "ses_x"), std::nullopt) << "not a git work tree";
  const std::string git = fmt::format("cd '{}' && git init -q && git config user.email t@t && git config user.name t",
                                      ws_.string());
  ASSERT_EQ(std::system(git.c_str()), 0);
  write(ws_ / "a.txt", "one\n");
  ASSERT_EQ(std::system(fmt::format("cd '{}' && git add a.txt && git commit -qm one", ws_.string()).c_str()), 0);
  const auto first = worktree_fingerprint(*core, "ses_x");
  ASSERT_TRUE(first);
  // Same length and not committed, so neither the file size nor the last commit would reveal the
  // change.
  write(ws_ / "a.txt", "two\n");
  EXPECT_NE(worktree_fingerprint(*core, "ses_x"), first);
}

TEST(PlainRequest, Table) {
  // Leading blanks are skipped before the first character is judged, as "  /help" shows; [app]
  // counts only at the start.
  const std::pair<const char*, bool> cases[] = {
      {"fix the bug", true},          {"  /help", false},        {"[app] opened", false},
      {"why is [app] shown?", true},  {"TURBO-CONTINUE: go", false}, {" \n\t", false},
      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(is_plain_request(text), want) << text;
}

TEST_F(ScratchTest, DiscoverSkillsReadsTheWorkspaceSkills) {
  ::setenv("XDG_CONFIG_HOME", (root_ / "xdg").c_str(), 1);
  write(ws_ / ".tarnwick/skills/lint/SKILL.md", "---\ndescription: Lint it.\n---\nRun the linter.\n");
  const auto skills = discover_skills(ws_);
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_EQ(skills.size(), 1u);
  // The front matter has no name, so it comes from the folder.
  EXPECT_EQ(skills[0].name, "lint");
}

}  // namespace
}  // namespace tarnwick::server::run
