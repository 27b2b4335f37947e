/*
 * Checks how paths given to file tools are resolved against a workspace folder and which of them
 * are refused as outside it. The fixture builds a fresh folder tree with symlinks on the real disk
 * for each of its tests, because links and absent files decide many of the answers. Two further
 * suites need no disk: they feed plain text to the component comparison and to the drive-letter
 * helpers. Expected errors are compared as text, so a change of wording in the resolver shows up
 * here.
 */
#include "tools/workspace_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace tarnwick {
namespace {
namespace fs = std::filesystem;
namespace wp = workspace_paths;

// The workspace is `site`, one level below a temporary folder, so that `other` and `site-other`
// can lie beside it as real places outside. Both hold a file, which means a refusal there cannot
// be put down to an absent target.
class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tnwk-paths-XXXXXX";
    // mkdtemp writes the chosen name back into its argument, so the template must be a writable
    // array and is read again afterwards. A failure here is fatal, and the test body then does not
    // run.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    root_ = base_ / "site";
    fs::create_directories(root_ / "src");
    fs::create_directories(base_ / "other");
    // A sibling whose name starts with the workspace's.
    fs::create_directories(base_ / "site-other");
    std::ofstream(root_ / "index.html") << "x";
    std::ofstream(base_ / "other" / "x") << "x";
    std::ofstream(base_ / "site-other" / "secret.txt") << "x";
    // One link stays inside the workspace and one leaves it. The same kind of argument, link name
    // plus tail, must therefore be judged by where the link leads.
    fs::create_directory_symlink(root_ / "src", root_ / "in_link");
    fs::create_directory_symlink(base_ / "other", root_ / "out_link");
    // The link itself exists while its target is never created.
    fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  }
  void TearDown() override { fs::remove_all(base_); }
  fs::path base_, root_;
};

// The expected refusal quotes the argument as the caller typed it, not the path it resolved to.
std::string outside(const std::string& arg, const fs::path& root) {
  return "`" + arg + "` is outside the workspace (" + root.string() +
         "). File tools only work inside the workspace: use a path relative to it, for example `src/main.rs`.";
}

TEST_F(PathsTest, ResolvesTable) {
  struct Case {
    std::string arg;
    std::optional<std::string> rest;  // none: outside the workspace
  };
  // Several rows name things that do not exist: `a` in `./a/../index.html` and `sit` in
  // `../sit/../site-other/secret.txt` are cancelled by the `..` after them. `in_link/new/tail.c`
  // follows the link first and then keeps the absent tail, giving `src/new/tail.c`. The long run
  // of `..` climbs to the filesystem root and stays there.
  const Case cases[] = {
      {"index.html", "index.html"},
      {"./a/../index.html", "index.html"},
      {"../site/index.html", "index.html"},
      {"../other/x", std::nullopt},
      // Components are compared whole, never as prefixes of text.
      {"../site-other/secret.txt", std::nullopt},
      {"../site-other", std::nullopt},
      {"../sit/../site-other/secret.txt", std::nullopt},
      {"new/deep/dir/f.txt", "new/deep/dir/f.txt"},
      {"in_link/a.c", "src/a.c"},
      {"in_link/new/tail.c", "src/new/tail.c"},
      {"out_link/x", std::nullopt},
      {"out_link/missing/y", std::nullopt},
      {"12:30.log", "12:30.log"},
      {"/c/work/x", std::nullopt},
      {"../../../../../../../..", std::nullopt},
      {".", ""},
      {"src/", "src"},
  };
  for (const auto& c : cases) {
    auto r = wp::resolve_in_workspace(root_, c.arg);
    if (c.rest) {
      ASSERT_TRUE(r) << c.arg << ": " << r.error().one_line();
      // Joining an empty path would add a trailing slash, and `site/` is not equal to `site`, so
      // the row for `.` compares with the root directly.
      EXPECT_EQ(*r, c.rest->empty() ? root_ : root_ / *c.rest) << c.arg;
    } else {
      ASSERT_FALSE(r) << c.arg;
      EXPECT_EQ(r.error().one_line(), outside(c.arg, root_)) << c.arg;
    }
  }
}

TEST_F(PathsTest, AbsolutePathsInsideAndOutside) {
  auto in = wp::resolve_in_workspace(root_, (root_ / "index.html").string());
  ASSERT_TRUE(in);
  EXPECT_EQ(*in, root_ / "index.html");
  auto out = wp::resolve_in_workspace(root_, "/etc/passwd");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().one_line(), outside("/etc/passwd", root_));
  const std::string beside = (base_ / "site-other" / "secret.txt").string();
  auto sibling = wp::resolve_in_workspace(root_, beside);
  ASSERT_FALSE(sibling);
  EXPECT_EQ(sibling.error().one_line(), outside(beside, root_));
}

TEST(PathsBelow, ComponentsCompareWhole) {
  struct Case {
    const char* path;
    const char* base;
    std::optional<std::string> rest;  // none: not below
  };
  // An empty rest means the path is the base itself, while none means it is not below it.
  // `/w/ws-other/secret.txt` begins with the text `/w/ws`, yet its second component is `ws-other`,
  // so it does not count as below.
  const Case cases[] = {
      {"/w/ws/a/b", "/w/ws", "a/b"},
      {"/w/ws", "/w/ws", ""},
      {"/w/ws/", "/w/ws", ""},
      {"/w/ws/a", "/w/ws/", "a"},
      {"/w/ws-other/secret.txt", "/w/ws", std::nullopt},
      {"/w/wsx", "/w/ws", std::nullopt},
      {"/w/w", "/w/ws", std::nullopt},
      {"/w", "/w/ws", std::nullopt},
      {"/W/ws/a", "/w/ws", std::nullopt},  // no case folding
  };
  for (const auto& c : cases) {
    const auto rest = wp::relative_below(c.path, c.base);
    EXPECT_EQ(rest ? std::optional<std::string>(rest->string()) : std::nullopt, c.rest) << c.path << " below " << c.base;
  }
}

TEST_F(PathsTest, NulByteIsRefused) {
  // The explicit length of 25 covers 10 characters, the NUL and the 14 after it. Without it the
  // string would end at the NUL and become plain `index.html`, which resolves.
  auto r = wp::resolve_in_workspace(root_, std::string("index.html\0/../../other/x", 25));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().find("contains a NUL byte") != std::string::npos);
}

TEST_F(PathsTest, DanglingSymlinkCannotBeResolved) {
  auto r = wp::resolve_in_workspace(root_, "dangling");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cannot resolve `dangling` (broken symlink or unreadable folder)");
  EXPECT_EQ(r.error().chain().size(), 2u);
}

TEST_F(PathsTest, RootThroughSymlinkKeepsTheRootAsGiven) {
  const fs::path link = base_ / "site_link";
  fs::create_directory_symlink(root_, link);
  // The answer is built on the root as passed in, although both arguments are compared through the
  // real folder.
  auto r = wp::resolve_in_workspace(link, "src/a.c");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, link / "src" / "a.c");
  // An absolute path through the real folder is inside too.
  auto r2 = wp::resolve_in_workspace(link, (root_ / "index.html").string());
  ASSERT_TRUE(r2);
  EXPECT_EQ(*r2, link / "index.html");
}

TEST_F(PathsTest, MissingRootFailsEveryPath) {
  const fs::path missing = base_ / "nope";
  // `/tmp` exists and would otherwise be reported as outside, so this shows that the root's own
  // error comes first.
  for (const char* arg : {"a.txt", ".", "/tmp"}) {
    auto r = wp::resolve_in_workspace(missing, arg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "workspace " + missing.string() + " is not accessible");
    EXPECT_EQ(r.error().chain().size(), 2u);
  }
}

TEST_F(PathsTest, PathKeysCompareSpellingsWithoutCaseFolding) {
  // Keys trim outer spaces, collapse double slashes and follow links, so different spellings of
  // one file compare equal. Outside paths get a prefix and their resolved absolute form: the
  // direct path and `out_link/x` share one key.
  EXPECT_EQ(wp::path_key(root_, "./src/main.rs"), "src/main.rs");
  EXPECT_EQ(wp::path_key(root_, " src//main.rs "), "src/main.rs");
  EXPECT_EQ(wp::path_key(root_, "in_link/main.rs"), "src/main.rs");
  EXPECT_EQ(wp::path_key(root_, "SRC/Main.rs"), "SRC/Main.rs");
  EXPECT_EQ(wp::path_key(root_, "."), ".");
  EXPECT_EQ(wp::path_key(root_, (base_ / "other" / "x").string()), "outside:" + (base_ / "other" / "x").string());
  EXPECT_EQ(wp::path_key(root_, "out_link/x"), "outside:" + (base_ / "other" / "x").string());
  EXPECT_EQ(wp::path_key(root_, "../site-other/secret.txt"),
            "outside:" + (base_ / "site-other" / "secret.txt").string());
}

TEST_F(PathsTest, CanonicalizePartialKeepsMissingTail) {
  // The link is followed before `a/..` cancels out, which gives `src/b`. Expected values are built
  // from the temporary folder's path as given, so that path must contain no symlinks itself.
  EXPECT_EQ(wp::canonicalize_partial(root_ / "in_link" / "a" / ".." / "b"), root_ / "src" / "b");
  EXPECT_EQ(wp::canonicalize_partial(root_ / "in_link"), root_ / "src");
  EXPECT_EQ(wp::canonicalize_partial("/no-such-top/x/../y"), fs::path("/no-such-top/y"));
}

TEST(PathsText, MsysDriveFormAndColon) {
  // Exactly one letter between slashes counts as a drive and is raised to upper case; `/cd/x` has
  // two letters and `c/x` lacks the leading slash.
  EXPECT_EQ(wp::msys_drive_path("/c/Users/x"), "C:/Users/x");
  EXPECT_EQ(wp::msys_drive_path("/d"), "D:/");
  EXPECT_EQ(wp::msys_drive_path("/cd/x"), std::nullopt);
  EXPECT_EQ(wp::msys_drive_path("/"), std::nullopt);
  EXPECT_EQ(wp::msys_drive_path("c/x"), std::nullopt);
  EXPECT_TRUE(wp::has_colon("a.txt:Zone.Identifier"));
  EXPECT_FALSE(wp::has_colon("a.txt"));
}

}  // namespace
}  // namespace tarnwick
