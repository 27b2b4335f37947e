// The change list, the review digest and the co-change hint on real git
// repositories.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "test_repo.h"
#include "tools/writer.h"
#include "workspace/changes.h"

namespace tarnwick::changes {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

using Repo = testsupport::TestRepo;

// Builds real git trees in a temporary folder, changes them, and compares the resulting change
// list, review digest and co-change hint with exact texts. Repository tests commit a base state,
// edit the tree, then call working_changes or one of the functions that take a folder. The
// fallback test uses a plain folder and the writer log, which it clears before and after use
// because the log outlives single writes. The CoChangeText tests need no repository: they pass
// hand-written commit lists or raw log text straight to the pure functions.
std::string numbered_lines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += fmt::format("line {}\n", i);
  return s;
}

// The result points into the given list, so that list must outlive it and stay unchanged. Null
// means that no entry has exactly this path.
const FileChange* find(const std::vector<FileChange>& list, const std::string& path) {
  for (const auto& c : list)
    if (c.path == path) return &c;
  return nullptr;
}

// Keeps the list's order, so one ElementsAre check covers order, missing entries and extra entries
// together.
std::vector<std::string> paths_of(const std::vector<FileChange>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.path);
  return out;
}

// GoogleTest builds a new fixture for each test, so the tests can all use names such as "repo"
// under tmp_.
class Changes : public ::testing::Test {
 protected:
  testsupport::TempDir tmp_{"changes-list"};
};

TEST_F(Changes, EveryKindOfChangeWithItsStatusAndDiff) {
  Repo repo(tmp_ / "repo");
  repo.init();
  repo.write("a.txt", "one\n");
  repo.write("old name.txt", "moved\n");
  repo.write("ünï cödé.txt", "ä\n");
  repo.write("gone.txt", "bye\n");
  // Read as a glob, this name matches starAx.txt below: `*` takes the A and `[x]` takes the x. A
  // diff asked for by pattern would therefore mix the two files.
  repo.write("star*[x].txt", "glob\n");
  repo.write("starAx.txt", "not me\n");
  // Git quotes and escapes names with a quote or backslash in its default output; the list must
  // give back the raw name.
  repo.write("q\"\\b.txt", "quote\n");
  repo.commit();

  repo.write("a.txt", "two\n");
  repo.git({"mv", "old name.txt", "new name.txt"});
  repo.write("ünï cödé.txt", "ö\n");
  // Deleted on disk only, with nothing staged, so the deletion has to be found in the working tree
  // and not in the index.
  fs::remove(repo.dir() / "gone.txt");
  repo.write("star*[x].txt", "glob changed\n");
  repo.write("starAx.txt", "changed too\n");
  repo.write("q\"\\b.txt", "quote changed\n");
  repo.write("added.txt", "staged\n");
  repo.git({"add", "added.txt"});
  // The index now holds one line and the disk two. The expected diff shows both as added, so it
  // runs from the base to the disk and not just to the index.
  repo.write("added.txt", "staged\nthen edited\n");  // A and M
  repo.write("long.txt", numbered_lines(450));
  // The explicit length is needed because the data holds NUL bytes; without it the string would
  // end at the first one and have no NUL left in it.
  repo.write("image.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
  // Untracked like the files above, yet absent from the expected list, since the workspace's own
  // folder is skipped.
  repo.write(".tarnwick/scratch/note.md", "own folder\n");
  fs::create_symlink("/etc/hostname", repo.dir() / "link");

  auto list = working_changes(repo.dir());
  ASSERT_TRUE(list) << list.error().one_line();
  // git's status order: tracked entries, then untracked ones, each sorted.
  EXPECT_THAT(paths_of(*list),
              ElementsAre("a.txt", "added.txt", "gone.txt", "new name.txt", "q\"\\b.txt", "star*[x].txt",
                          "starAx.txt", "ünï cödé.txt", "image.png", "link", "long.txt"));

  // Each string in in_diff must occur in the file's diff and none in not_in_diff may. They are
  // fragments, so hunk headers and index lines stay unchecked.
  struct Case {
    std::string path, status;
    std::vector<std::string> in_diff, not_in_diff;
  };
  const Case cases[] = {
      {"a.txt", "modified", {"diff --git a/a.txt b/a.txt", "\n-one\n+two\n"}, {}},
      {"new name.txt", "renamed", {"+moved\n"}, {}},
      {"ünï cödé.txt", "modified", {"-ä\n+ö\n"}, {}},
      {"gone.txt", "deleted", {"-bye\n"}, {}},
      {"added.txt", "added", {"+staged\n+then edited\n"}, {}},
      // Literal pathspecs: the glob characters name one file only.
      {"star*[x].txt", "modified", {"+glob changed\n"}, {"changed too"}},
      {"q\"\\b.txt", "modified", {"+quote changed\n"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto* got = find(*list, c.path);
    // Stops the test here, because the checks below dereference the pointer.
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->status, c.status);
    for (const auto& s : c.in_diff) EXPECT_THAT(got->diff, HasSubstr(s));
    for (const auto& s : c.not_in_diff) EXPECT_THAT(got->diff, Not(HasSubstr(s)));
  }

  // New files: the synthetic diff, at most 400 lines shown.
  const auto* long_file = find(*list, "long.txt");
  ASSERT_NE(long_file, nullptr);
  EXPECT_EQ(long_file->status, "new");
  // The header counts all 450 lines although only 400 follow; the closing line gives the
  // difference, 450 - 400 = 50.
  std::string want = "@@ -0,0 +1,450 @@\n";
  for (int i = 1; i <= 400; ++i) want += fmt::format("+line {}\n", i);
  want += "… (50 more lines)\n";
  EXPECT_EQ(long_file->diff, want);
  EXPECT_EQ(find(*list, "image.png")->diff, "(binary file)");
  // A link shows its target and is never followed.
  EXPECT_EQ(find(*list, "link")->diff, "@@ -0,0 +1,1 @@\n+/etc/hostname\n");

  // Pins the key order and the compact form as well as the values.
  EXPECT_EQ(util::json::dump(to_json(FileChange{"p", "new", "d"})), R"({"path":"p","status":"new","diff":"d"})");
}

TEST_F(Changes, WithoutCommitsTheIndexIsTheBase) {
  Repo repo(tmp_ / "repo");
  repo.init();
  repo.write("t.txt", "tracked\n");
  repo.git({"add", "t.txt"});
  // The missing final newline still makes this two lines: the header says +1,2, and the diff ends
  // its last line with a newline anyway.
  repo.write("u.txt", "untracked\nno final break");
  auto list = working_changes(repo.dir());
  ASSERT_TRUE(list) << list.error().one_line();
  // Checked with ASSERT because the entries are indexed below.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].path, "t.txt");
  EXPECT_EQ((*list)[0].status, "added");
  EXPECT_THAT((*list)[0].diff, HasSubstr("new file mode 100644"));
  EXPECT_THAT((*list)[0].diff, HasSubstr("+tracked\n"));
  EXPECT_EQ((*list)[1], (FileChange{"u.txt", "new", "@@ -0,0 +1,2 @@\n+untracked\n+no final break\n"}));
}

TEST_F(Changes, SubfolderWorkspaceAndItsOwnFolder) {
  Repo repo(tmp_ / "repo");
  repo.init();
  repo.write("app/a.txt", "one\n");
  repo.write("top.txt", "top\n");
  repo.commit();
  repo.write("app/a.txt", "two\n");
  repo.write("top.txt", "changed\n");
  repo.write("app/.tarnwick/commands/x.md", "own\n");
  repo.write("app/b.txt", "new\n");
  // The query starts in the subfolder, so top.txt is left out although it changed too, while the
  // paths found keep their app/ prefix.
  auto list = working_changes(repo.dir() / "app");
  ASSERT_TRUE(list) << list.error().one_line();
  // Paths are relative to the top folder; the workspace's own folder is left out.
  EXPECT_THAT(paths_of(*list), ElementsAre("app/a.txt", "app/b.txt"));
  EXPECT_THAT((*list)[0].diff, HasSubstr("+two\n"));
}

TEST_F(Changes, NotARepository) {
  // No init was run here, so the call must give an error with a readable text and not an empty
  // list.
  auto list = working_changes(tmp_.path());
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().one_line(), "this project is not a git repository, so there is nothing to diff against");
}

TEST_F(Changes, LimitsOfTheList) {
  Repo repo(tmp_ / "repo");
  repo.init();
  repo.write("big.txt", std::string(70, 'x') + "é\n");
  repo.commit();
  repo.write("big.txt", std::string(70, 'y') + "é\n");
  // With big.txt and wide.txt these four make six changes, the number an unlimited list must reach
  // below.
  for (int i = 0; i < 4; ++i) repo.write(fmt::format("n{}.txt", i), "0123456789\n");
  repo.write("wide.txt", "éééééééééé\n");

  ChangeLimits few;
  // Six changes are waiting, so the list is cut to the first three without an error.
  few.max_entries = 3;
  auto list = working_changes(repo.dir(), few);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 3u);

  // The list stops once the diffs taken reach the total.
  ChangeLimits small_total;
  // The entry that crosses the limit is kept and the list ends after it. The diff of big.txt holds
  // a removed and an added line of over 70 characters each, so it passes 40 at once.
  small_total.max_total_bytes = 40;
  list = working_changes(repo.dir(), small_total);
  ASSERT_TRUE(list);
  EXPECT_THAT(paths_of(*list), ElementsAre("big.txt"));  // its diff alone is over 40
  small_total.max_total_bytes = 100000;
  list = working_changes(repo.dir(), small_total);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->size(), 6u);

  // A long diff keeps its first characters (not bytes).
  ChangeLimits cut;
  // The header takes 15 characters, its newline and the plus sign make 17, and three é fill up to
  // 20. Counted in bytes, the cut would fall inside the second é, as each takes two.
  cut.max_diff_chars = 20;
  list = working_changes(repo.dir(), cut);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->back().path, "wide.txt");
  EXPECT_EQ(list->back().diff, "@@ -0,0 +1,1 @@\n+ééé\n… (diff cut)");

  ChangeLimits no_lines;
  // With no lines allowed the header still counts the file's one line, and the closing line
  // reports it as left out.
  no_lines.new_file_lines = 0;
  EXPECT_EQ(new_file_diff(repo.dir() / "n0.txt", no_lines), "@@ -0,0 +1,1 @@\n… (1 more lines)\n");
}

TEST_F(Changes, ReviewDigestFromGit) {
  Repo repo(tmp_ / "repo");
  repo.init();
  repo.write("a.txt", "one\n");
  repo.commit();
  repo.write("a.txt", "two\n");
  repo.write("b.txt", numbered_lines(100));
  auto list = working_changes(repo.dir());
  ASSERT_TRUE(list);
  // The expected blocks are built from the listed diffs, so this test pins the digest's framing
  // and limits, not the diff text.
  const std::string first = fmt::format("### a.txt (modified)\n```diff\n{}\n```\n", (*list)[0].diff);
  const std::string second = fmt::format("### b.txt (new)\n```diff\n{}\n```\n", (*list)[1].diff);

  EXPECT_EQ(review_digest_task(repo.dir(), std::nullopt), first + second);
  // Only the first fits: the closing line counts the rest.
  EXPECT_EQ(review_digest_task(repo.dir(), std::nullopt, first.size() + second.size() - 1),
            first + "… and 1 more changed file(s); read them if needed.\n");
  // The closing line alone is longer than 10, so the limit governs the file blocks and not this
  // line.
  EXPECT_EQ(review_digest_task(repo.dir(), std::nullopt, 10), "… and 2 more changed file(s); read them if needed.\n");
}

TEST_F(Changes, ReviewDigestFallsBackToTheWriterLog) {
  // Writes logged by earlier tests in the same process would otherwise be able to show up in the
  // digest.
  tools::edit::clear_write_log();
  const fs::path root = tmp_ / "plain";
  fs::create_directories(root / "src");
  // No repository and no logged write gives no digest at all, which differs from an empty text.
  EXPECT_EQ(review_digest_task(root, std::nullopt), std::nullopt);

  ASSERT_TRUE(tools::edit::write_file(root / "early.txt", "before the run\n"));
  // Taken between two writes: early.txt falls before the start time and must be missing from the
  // first digest.
  const auto since = std::chrono::system_clock::now();
  ASSERT_TRUE(tools::edit::write_file(root / "src" / "a.txt", "first\n"));
  ASSERT_TRUE(tools::edit::write_file(root / "gone.txt", "removed later\n"));
  ASSERT_TRUE(tools::edit::write_file(root / "src" / "b ü.txt", "second\n"));
  // Logged like the others but outside root, so it must not be listed.
  ASSERT_TRUE(tools::edit::write_file(tmp_ / "elsewhere.txt", "outside\n"));
  // The log still knows the path, so the file is named, with "(unreadable)" in place of its
  // content.
  fs::remove(root / "gone.txt");

  // The newest write comes first: b ü.txt, gone.txt, a.txt. The blank line before each closing
  // fence of a readable file comes from the file's own final newline plus the one the digest adds.
  EXPECT_EQ(review_digest_task(root, since),
            "### src/b ü.txt (changed by the run)\n```\nsecond\n\n```\n"
            "### gone.txt (changed by the run)\n```\n(unreadable)\n```\n"
            "### src/a.txt (changed by the run)\n```\nfirst\n\n```\n");
  // Without a start time every logged write under the root counts; a file
  // too big for the digest closes it.
  ASSERT_TRUE(tools::edit::write_file(root / "huge.txt", std::string(200, 'h')));
  // The newest write, huge.txt with 200 bytes, comes first and exceeds 150. The digest ends there
  // and does not try the smaller files, so all five under root are counted: early, a, gone, b ü
  // and huge.
  const auto digest = review_digest_task(root, std::nullopt, 150);
  EXPECT_EQ(digest, "… and 5 more changed file(s); read them if needed.\n");
  tools::edit::clear_write_log();
}

// ---- the co-change hint ----

TEST(CoChangeText, CandidatesAndTheirOrder) {
  // The last argument decides whether a partner still exists, which keeps these cases free of the
  // disk.
  const auto all_exist = [](const std::string&) { return true; };
  using Log = std::vector<CommitFiles>;
  // t is in 5 commits: f in 3 of them (0.6), g in 2 (0.4); f's own
  // partner g stays at 3 of 6.
  const Log five = {{"t", "f", "g"}, {"t", "f"}, {"t", "f", "g"}, {"t"}, {"t"}, {"f", "g"}, {"f"}, {"f"}};
  EXPECT_EQ(co_change_hint_text({"t"}, five, all_exist),
            "Usually changed together (git history), not touched this time:\n"
            "- `t` changed with `f` in 3 of its last 5 commits\n"
            "Worth a look if the change is not complete without them.");
  // In only 3 commits: too few to say anything.
  EXPECT_EQ(co_change_hint_text({"t"}, {{"t", "f"}, {"t", "f"}, {"t", "f"}}, all_exist), std::nullopt);
  // A partner that was touched too, or is gone, is not named.
  EXPECT_EQ(co_change_hint_text({"t", "f"}, five, all_exist), std::nullopt);
  // With f refused, nothing takes its place: g has only 2 of 5 and is still too rare.
  EXPECT_EQ(co_change_hint_text({"t"}, five, [](const std::string& f) { return f != "f"; }), std::nullopt);

  // Two touched files with one partner: it comes once, with its best ratio;
  // ties go to the higher count, then the name; at most three.
  const Log shared = {{"a", "p", "x", "y", "z", "w"}, {"a", "p", "x", "y", "z", "w"}, {"a", "p", "x", "y", "z", "w"},
                      {"a", "p", "x", "y", "z", "w"}, {"b", "p"},                     {"b", "p"},
                      {"b", "p"},                     {"b", "p"},                     {"b", "p"},
                      {"b"}};
  // For p, file a offers 4 of 4 and b offers 5 of 6. The ratio wins over the higher count, so p is
  // listed under a. Partners p, w, x, y and z then tie at 4 of 4, and the names decide which three
  // stay.
  EXPECT_EQ(co_change_hint_text({"b", "a"}, shared, all_exist),
            "Usually changed together (git history), not touched this time:\n"
            "- `a` changed with `p` in 4 of its last 4 commits\n"
            "- `a` changed with `w` in 4 of its last 4 commits\n"
            "- `a` changed with `x` in 4 of its last 4 commits\n"
            "Worth a look if the change is not complete without them.");
}

TEST(CoChangeText, LogParsing) {
  // A commit with 41 files, f0 to f40. It is missing from the expected result, so a commit this
  // wide does not count as evidence of files belonging together.
  std::string many = "\x1e";
  for (int i = 0; i < 41; ++i) many += fmt::format("\nf{}", i);
  // Each \x1e starts a commit. The first has a plain and a quoted path, which must be unescaped;
  // the second has no files and is dropped; the third ends its line with a carriage return that
  // must not stay in the name.
  const std::string out = "\x1e\nsrc/a b.c\n\"q\\\"\\\\x.c\"\n\n\x1e\n\x1e\nünï.c\r\n" + many + "\n";
  EXPECT_THAT(parse_name_only_log(out),
              ElementsAre(CommitFiles{"src/a b.c", "q\"\\x.c"}, CommitFiles{"ünï.c"}));
}

TEST_F(Changes, CoChangeHintOnAScriptedHistory) {
  Repo repo(tmp_ / "repo");
  repo.init();
  const std::string t = "src/main file.c", f = "include/hdr ü.h", g = "docs/notes.md", stale = "stale.c";
  repo.write(stale, "0\n");
  repo.write(g, "0\n");
  repo.commit("base");
  // Gives t five commits, f the first three of them and g only the first. New content in t each
  // time ensures that every step has something to commit.
  for (int i = 1; i <= 5; ++i) {
    repo.write(t, fmt::format("{}\n", i));
    if (i <= 3) repo.write(f, fmt::format("{}\n", i));
    if (i == 1) repo.write(g, "1\n");
    repo.commit(fmt::format("step {}", i));
  }

  // Everything on disk is old; the run then touches t, and stale is
  // modified but before the run.
  const auto old = fs::file_time_type::clock::now() - 48h;
  for (const auto& p : {t, f, g, stale}) fs::last_write_time(repo.dir() / p, old);
  const auto since = std::chrono::system_clock::now() - 24h;
  repo.write(stale, "changed before the run\n");
  // Writing has just renewed the file time, so it must be set back afterwards. Git now reports
  // stale as modified, but its time says the run did not touch it.
  fs::last_write_time(repo.dir() / stale, old);
  EXPECT_EQ(co_change_hint_task(repo.dir(), since), std::nullopt);  // nothing touched yet
  repo.write(t, "run\n");

  const auto status = repo.git({"status", "--porcelain", "-z", "--untracked-files=no"});
  // Git's status lists both stale and t; the file time then removes stale.
  EXPECT_THAT(touched_paths(repo.dir(), status, since), ElementsAre(t));
  // Asked from the src subfolder, the hint still names paths from the top folder, and it finds a
  // partner outside src.
  EXPECT_EQ(co_change_hint_task(repo.dir() / "src", since),
            "Usually changed together (git history), not touched this time:\n"
            "- `src/main file.c` changed with `include/hdr ü.h` in 3 of its last 5 commits\n"
            "Worth a look if the change is not complete without them.");
  // A folder that does not exist gives no hint, not an error.
  EXPECT_EQ(co_change_hint_task(tmp_ / "nowhere", since), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::changes
