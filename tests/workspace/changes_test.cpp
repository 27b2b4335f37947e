// The working-tree fingerprint and the changed paths of the map, on real
// git repositories.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test_repo.h"
#include "util/hash.h"
#include "workspace/changes.h"
#include "workspace/gitsnap.h"

namespace tarnwick::changes {
namespace {

namespace fs = std::filesystem;
using testing::UnorderedElementsAre;

using Repo = testsupport::TestRepo;

// Checks the two values taken from git's view of a working tree: a fingerprint hashed from status
// and diff text, and the list of changed paths relative to a workspace. The fingerprint tests
// compare values before and after edits and rebuild the expected hash with fingerprint_of. The
// path tests first parse fixed status bytes, then run the whole query on a repository whose
// workspace lies below the top folder.
TEST(Fingerprint, TheHashOfBothOutputsEachClosedByFF) {
  // The literal is split before "diff" because d is a hex digit and would otherwise be read as
  // part of the \xFF escape.
  EXPECT_EQ(fingerprint_of("M a\n", "diff"), util::hash::siphash13(0, 0, std::string_view("M a\n\xFF" "diff\xFF")));
  // The separator keeps the two outputs apart.
  EXPECT_NE(fingerprint_of("ab", ""), fingerprint_of("a", "b"));
}

TEST(Fingerprint, StableUntilTheWorkingTreeChanges) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "one\n");
  repo.commit();

  auto clean = worktree_fingerprint_task(repo.dir());
  ASSERT_TRUE(clean);
  EXPECT_EQ(worktree_fingerprint_task(repo.dir()), clean);
  // A clean tree has empty status and diff output, so its fingerprint is the same in any clean
  // repository.
  EXPECT_EQ(*clean, fingerprint_of("", ""));

  repo.write("a.txt", "two\n");
  auto edited = worktree_fingerprint_task(repo.dir());
  ASSERT_TRUE(edited);
  EXPECT_NE(*edited, *clean);
  EXPECT_EQ(worktree_fingerprint_task(repo.dir()), edited);

  // Same status line, other content: the diff tells them apart.
  repo.write("a.txt", "three\n");
  auto edited_again = worktree_fingerprint_task(repo.dir());
  EXPECT_NE(edited_again, edited);

  // Restoring the content brings the first value back, so the fingerprint depends on content and
  // not on file times or the number of edits.
  repo.write("a.txt", "one\n");
  EXPECT_EQ(worktree_fingerprint_task(repo.dir()), clean);

  repo.write("new/b.txt", "b\n");
  auto untracked = worktree_fingerprint_task(repo.dir());
  ASSERT_TRUE(untracked);
  EXPECT_NE(*untracked, *clean);
  // -uall names the file itself; without it git would report only the folder new/.
  auto status = gitsnap::git(repo.dir(), {"status", "--porcelain=v1", "-uall"});
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, "?? new/b.txt\n");
  // An untracked file appears in the status alone, as git diff leaves it out, so the second part
  // is empty.
  EXPECT_EQ(*untracked, fingerprint_of(*status, ""));
}

TEST(Fingerprint, ARepositoryWithoutCommitsStillHasOne) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "one\n");
  auto fp = worktree_fingerprint_task(repo.dir());
  ASSERT_TRUE(fp);
  // With no commit there is no HEAD to diff against; the diff part then counts as empty and a
  // fingerprint is still returned.
  EXPECT_EQ(*fp, fingerprint_of("?? a.txt\n", ""));
}

TEST(Fingerprint, NoneOutsideAGitWorkTree) {
  // Without init this is just a folder, which must give no value instead of the hash of empty
  // output.
  Repo plain;
  EXPECT_EQ(worktree_fingerprint_task(plain.dir()), std::nullopt);
  EXPECT_EQ(worktree_fingerprint_task(plain.dir() / "missing"), std::nullopt);
}

TEST(ChangedPaths, ParseStatusZ) {
  using namespace std::string_literals;
  // The s suffix keeps the NUL bytes that separate the fields. R and C entries carry a second
  // field with the old name, which must be consumed with them: pkg/old.rs and pkg/c.rs appear in
  // neither result.
  std::string out = " M pkg/a.rs\0R  pkg/new.rs\0pkg/old.rs\0?? pkg/x y.rs\0 M top.md\0C  other/c.rs\0pkg/c.rs\0"s;
  // The prefix both filters and shortens: pkg/a.rs becomes a.rs, while top.md and other/c.rs drop
  // out.
  EXPECT_EQ(parse_status_z(out, "pkg/"), (std::vector<std::string>{"a.rs", "new.rs", "x y.rs"}));
  EXPECT_EQ(parse_status_z(out, ""),
            (std::vector<std::string>{"pkg/a.rs", "pkg/new.rs", "pkg/x y.rs", "top.md", "other/c.rs"}));
  EXPECT_TRUE(parse_status_z("", "").empty());
}

TEST(ChangedPaths, AWorkspaceBelowTheTopMatchesTheMapsRel) {
  Repo repo;
  repo.init();
  repo.write("README.md", "top\n");
  repo.write("packages/app/src/a.rs", "fn a() {}\n");
  repo.write("packages/app/old.rs", "fn old() {}\n");
  // Split before the e, a hex digit that the \x9F escape would otherwise take in.
  repo.write("packages/app/gr\xC3\xBC\xC3\x9F" "e.rs", "fn g() {}\n");
  repo.write("packages/other/z.rs", "fn z() {}\n");
  repo.commit();

  repo.write("README.md", "changed outside the workspace\n");
  repo.write("packages/other/z.rs", "fn z2() {}\n");
  repo.write("packages/app/src/a.rs", "fn a2() {}\n");
  repo.write("packages/app/new/deep/b.rs", "fn b() {}\n");
  repo.write("packages/app/gr\xC3\xBC\xC3\x9F" "e.rs", "fn g2() {}\n");
  repo.git({"mv", "packages/app/old.rs", "packages/app/renamed.rs"});

  fs::path ws = repo.dir() / "packages/app";
  // The new file is listed by its full path and not as new/, and the rename only by its new name.
  // Changes outside the workspace are absent.
  EXPECT_THAT(changed_paths_for_map(ws),
              UnorderedElementsAre("src/a.rs", "new/deep/b.rs", "renamed.rs", "gr\xC3\xBC\xC3\x9F" "e.rs"));
  auto from_top = changed_paths_for_map(repo.dir());
  EXPECT_THAT(from_top, testing::Contains("README.md"));
  EXPECT_THAT(from_top, testing::Contains("packages/other/z.rs"));

  Repo plain;
  // Outside a repository the result is an empty list, so callers get no separate error.
  EXPECT_TRUE(changed_paths_for_map(plain.dir()).empty());
}

}  // namespace
}  // namespace tarnwick::changes
