/*
 * Checks that the contents of files before a write are recorded for each pair of root folder and
 * scope, using real writes through the file tool. A test opens records for a scope, makes that
 * scope current with a ContextScope, writes, and then looks the records up or takes them out.
 * Opening must come before the writes. The records are kept outside the fixture, so they outlive a
 * test unless they are taken.
 */
#include "tools/keepbest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/file_tools.h"
#include "util/blocking_pool.h"
#include "util/task.h"

namespace tarnwick::keepbest {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

class KeepBestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tnwk-kb-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
  }
  void TearDown() override {
    // Covers every scope name the tests use. A test with a new name must add it here, or its
    // records stay behind for a folder that is gone.
    for (const char* scope : {"s1", "s2", "other"}) take_records(root_, scope);
    fs::remove_all(root_);
  }
  // The scope is no parameter: the one current on the calling thread decides whose records the
  // write goes to.
  Result<std::string> write(const std::string& path, const std::string& content) {
    return tools::run_file_tool("write", {{"path", path}, {"content", content}}, root_, {});
  }
  fs::path root_;
};

TEST_F(KeepBestTest, FirstWriteInAScopeWinsAndNewFilesAreAbsent) {
  std::ofstream(root_ / "a.txt") << "before";
  open_records(root_, "s1");
  {
    util::ContextScope scope(util::TaskContext{.keep_best_scope = "s1"});
    ASSERT_TRUE(write("a.txt", "round 1"));
    ASSERT_TRUE(write("a.txt", "round 2"));
    ASSERT_TRUE(write("new/b.txt", "created"));
  }
  auto rec = records_for(root_, "s1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->scope, "s1");
  ASSERT_EQ(rec->files.size(), 2u);
  // The second write found "round 1" on disk, yet the record still holds "before".
  EXPECT_EQ(rec->files.at(root_ / "a.txt"), (PriorState{true, "before", ""}));
  EXPECT_FALSE(rec->files.at(root_ / "new" / "b.txt").existed);
}

TEST_F(KeepBestTest, OtherScopesAndUnscopedWritesRecordNothing) {
  const auto g1 = open_records(root_, "s1");
  ASSERT_TRUE(write("outside.txt", "x"));
  {
    util::ContextScope scope(util::TaskContext{.keep_best_scope = "other"});
    ASSERT_TRUE(write("other.txt", "x"));
  }
  EXPECT_TRUE(records_for(root_, "s1")->files.empty());
  // Generations rise across the scopes of a root, not only within one scope.
  EXPECT_GT(open_records(root_, "s2"), g1);
}

TEST_F(KeepBestTest, ScopeReachesThePoolAndDoesNotStayOnItsThread) {
  // With a single thread, the second task runs where the first one did, so a scope left behind
  // would show up in seen_after.
  util::BlockingPool pool(1, std::chrono::seconds(10));
  open_records(root_, "s1");
  std::optional<std::string> seen_by_tool, seen_after;
  {
    util::ContextScope scope(util::TaskContext{.keep_best_scope = "s1"});
    pool.run([&] {
          ASSERT_TRUE(write("pooled.txt", "x"));
          seen_by_tool = current_scope();
        })
        .get();
  }
  pool.run([&] { seen_after = current_scope(); }).get();
  EXPECT_EQ(seen_by_tool, "s1");
  EXPECT_EQ(seen_after, std::nullopt);
  EXPECT_EQ(records_for(root_, "s1")->files.count(root_ / "pooled.txt"), 1u);

  // The explicit slot: set for one call only.
  pool.run([&] {
        run_file_tool_blocking(std::string("s1"), [&] {
          seen_by_tool = current_scope();
          return 0;
        });
        seen_after = current_scope();
      })
      .get();
  EXPECT_EQ(seen_by_tool, "s1");
  EXPECT_EQ(seen_after, std::nullopt);
}

// Two scopes recording one root keep apart records: each session's round
// takes back only its own writes, and a stale generation takes nothing.
TEST_F(KeepBestTest, EachScopeOfARootHasItsOwnRecords) {
  std::ofstream(root_ / "a.txt") << "a0";
  std::ofstream(root_ / "b.txt") << "b0";
  const auto g1 = open_records(root_, "s1");
  const auto g2 = open_records(root_, "s2");
  {
    util::ContextScope scope(util::TaskContext{.keep_best_scope = "s1"});
    ASSERT_TRUE(write("a.txt", "a1"));
  }
  {
    util::ContextScope scope(util::TaskContext{.keep_best_scope = "s2"});
    ASSERT_TRUE(write("b.txt", "b1"));
  }
  // With two scopes the folder alone names no entry.
  EXPECT_EQ(records_for(root_), std::nullopt);
  // A take with the wrong generation removes nothing, which is why the next take with g1 still
  // succeeds.
  EXPECT_EQ(take_records(root_, "s1", g1 + 100), std::nullopt);
  auto r1 = take_records(root_, "s1", g1);
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1->files.size(), 1u);
  EXPECT_EQ(r1->files.at(root_ / "a.txt").bytes, "a0");
  // A reopened pair has a new generation; the old one no longer takes it.
  const auto g3 = open_records(root_, "s2");
  EXPECT_GT(g3, g2);
  EXPECT_EQ(take_records(root_, "s2", g2), std::nullopt);
  // Scope s1 has been taken, so s2 is the one entry left and the folder alone is enough to find
  // it.
  auto only = records_for(root_);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->scope, "s2");
  // Reopening s2 dropped its earlier record of b.txt.
  EXPECT_TRUE(only->files.empty());
}

}  // namespace
}  // namespace tarnwick::keepbest
