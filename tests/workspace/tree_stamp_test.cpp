#include "workspace/tree_stamp.h"

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "workspace/snapshot.h"
#include "workspace/test_repo.h"
#include "workspace/worktree.h"

namespace tarnwick::gitsnap {
namespace {

namespace fs = std::filesystem;
using testsupport::TestRepo;

// A repository with a committed file, a committed file in a folder, and an
// untracked file.
void fill(TestRepo& repo) {
  repo.init();
  repo.write("a.txt", "one\n");
  repo.write("sub/b.txt", "bee\n");
  repo.commit("init");
  repo.write("u.txt", "untracked\n");
}

struct Change {
  const char* name;
  std::function<void(TestRepo&)> apply;
  bool changed;  // what the stamp must say
};

// Each change right after the stamp, within the clock tick of the files'
// own times: the stamp says whether the tree changed, and the reading after
// it is byte for byte the one git gives now.
TEST(TreeStamp, TellsEveryChangeToWhatGitStatusReads) {
  const std::vector<Change> changes = {
      {"nothing", [](TestRepo&) {}, false},
      {"a tracked file rewritten to the same size", [](TestRepo& r) { r.write("a.txt", "two\n"); }, true},
      {"an untracked file rewritten to the same size", [](TestRepo& r) { r.write("u.txt", "UNTRACKED\n"); }, true},
      {"a new file in a folder", [](TestRepo& r) { r.write("sub/c.txt", "sea\n"); }, true},
      {"a file removed", [](TestRepo& r) { r.remove("sub/b.txt"); }, true},
      {"a file renamed", [](TestRepo& r) { fs::rename(r.dir() / "u.txt", r.dir() / "v.txt"); }, true},
      {"a mode changed", [](TestRepo& r) { ::chmod((r.dir() / "a.txt").c_str(), 0755); }, true},
      {"a file staged", [](TestRepo& r) { r.git({"add", "u.txt"}); }, true},
      {"the exclude file written", [](TestRepo& r) { r.write(".git/info/exclude", "u.txt\n"); }, true},
      {"a link made", [](TestRepo& r) { r.link("l", "a.txt"); }, true},
      {"HEAD detached", [](TestRepo& r) { r.git({"checkout", "-q", "--detach"}); }, true},
      {"the references packed", [](TestRepo& r) { r.git({"pack-refs", "--all"}); }, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    TestRepo repo("tree-stamp");
    fill(repo);
    const fs::path data = repo.tmp() / "data";
    auto begun = begin_snapshot(repo.dir(), data, "pre-run", true);
    ASSERT_TRUE(begun) << begun.error().one_line();
    ASSERT_TRUE(begun->pending);
    TreeReading before = begun->pending->reading();
    ASSERT_TRUE(before.stamp);
    before.diff = detail::diff_now(repo.dir());  // as the fingerprint before a turn reads it
    c.apply(repo);
    EXPECT_EQ(!before.stamp->unchanged(), c.changed);
    const TreeReading after = read_tree_after(repo.dir(), before, true);
    const TreeReading now = read_tree_now(repo.dir(), before.facts, true);
    ASSERT_TRUE(after.status && now.status);
    EXPECT_EQ(*after.status, *now.status);
    EXPECT_EQ(after.head, now.head);
    EXPECT_EQ(after.diff, now.diff);
  }
}

// Moving the branch moves HEAD and leaves the work tree and the index
// alone: the stamp sees it, and the reading after it is git's.
TEST(TreeStamp, AMovedHeadTakesGitsAnswer) {
  TestRepo repo("tree-stamp");
  fill(repo);
  const std::string first = repo.head();
  repo.write("a.txt", "changed\n");
  repo.commit("second");
  auto begun = begin_snapshot(repo.dir(), repo.tmp() / "data", "pre-run", true);
  ASSERT_TRUE(begun && begun->pending);
  const TreeReading before = begun->pending->reading();
  ASSERT_TRUE(before.stamp && before.status);
  repo.git({"update-ref", "refs/heads/main", first});
  EXPECT_FALSE(before.stamp->unchanged());
  const TreeReading after = read_tree_after(repo.dir(), before, false);
  const TreeReading now = read_tree_now(repo.dir(), before.facts, false);
  ASSERT_TRUE(after.status && now.status);
  EXPECT_EQ(*after.status, *now.status);
  EXPECT_NE(*after.status, *before.status);
  EXPECT_EQ(after.head, first);
}

// Changes that move a size, an inode or a mode are told by the times and
// sizes alone, with no entry remembered by its content.
TEST(TreeStamp, TellsChangesByTheirStatWithoutContent) {
  const std::vector<Change> changes = {
      {"nothing", [](TestRepo&) {}, false},
      {"a file grown", [](TestRepo& r) { r.write("a.txt", "one and more\n"); }, true},
      {"a file replaced", [](TestRepo& r) {
         r.write("sub/new", "bee\n");
         fs::rename(r.dir() / "sub/new", r.dir() / "sub/b.txt");
       }, true},
      {"a mode changed", [](TestRepo& r) { ::chmod((r.dir() / "a.txt").c_str(), 0755); }, true},
      {"a folder removed", [](TestRepo& r) { r.remove("sub"); }, true},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    TestRepo repo("tree-stamp");
    fill(repo);
    const auto stamp = TreeStamp::take(worktree::canonical_or_same(repo.dir()), repo.dir() / ".git",
                                       std::chrono::nanoseconds(0));
    ASSERT_TRUE(stamp);
    c.apply(repo);
    EXPECT_EQ(!stamp->unchanged(), c.changed);
  }
}

// Where a stamp cannot tell, there is none, and the reading after the turn
// is git's.
TEST(TreeStamp, NoneForANestedRepositoryOrTooManyEntries) {
  TestRepo repo("tree-stamp");
  fill(repo);
  const fs::path top = worktree::canonical_or_same(repo.dir());
  ASSERT_TRUE(TreeStamp::take(top, repo.dir() / ".git"));
  TestRepo inner(repo.dir() / "sub" / "inner");
  inner.init();
  EXPECT_FALSE(TreeStamp::take(top, repo.dir() / ".git"));
  inner.remove(".git");
  ASSERT_TRUE(TreeStamp::take(top, repo.dir() / ".git"));
  for (std::size_t i = 0; i <= kMaxStampEntries; ++i) {
    std::ofstream(repo.dir() / "sub" / fmt::format("f{}", i));
  }
  EXPECT_FALSE(TreeStamp::take(top, repo.dir() / ".git"));
}

}  // namespace
}  // namespace tarnwick::gitsnap
