/*
 * Checks the directory walk, its limits and its ignore rules against expected lists written out by
 * hand. Each test builds a small tree in its own temporary folder, starts from options without a
 * global excludes file, and changes only the settings it is about. Most go through walk_collect
 * and compare paths in walk order; walk with a callback is used where the test must act or stop in
 * the middle. The later tests place .gitignore, .ignore, exclude and global files at different
 * levels to show which one decides.
 */
#include "platform/walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include "temp_dir.h"

namespace tarnwick::platform {
namespace {
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::UnorderedElementsAreArray;

using testsupport::TempDir;

// Creates files (content = their name) and, for names ending in "/", folders.
void make_tree(const fs::path& root, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    // The empty check comes first because back() on an empty string is undefined.
    if (!p.empty() && p.back() == '/') {
      fs::create_directories(root / p);
    } else {
      fs::create_directories((root / p).parent_path());
      // The content is the whole relative path, which fixes the file size: "d/abc" holds 5 bytes.
      // Tests rely on this for their size checks.
      std::ofstream(root / p, std::ios::binary) << p;
    }
  }
}

// Replaces existing content, so a test can create a file with make_tree and then give it its real
// text.
void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// No global excludes file: the machine's home must not leak into tests.
WalkOptions base_options() {
  WalkOptions o;
  // Set explicitly even though it is empty; a test that wants a global file fills in its home
  // afterwards.
  o.ignore_env = IgnoreEnv{};
  return o;
}

// Returns files, folders and links alike in walk order, so ElementsAre on the result checks the
// order as well. A failed walk is recorded as a test failure and gives an empty list, since the
// entries of an error result must not be touched.
std::vector<std::string> rels(const fs::path& root, const WalkOptions& o) {
  auto r = walk_collect(root, o);
  EXPECT_TRUE(r) << r.error().one_line();
  std::vector<std::string> out;
  if (r) {
    for (const auto& e : r->entries) out.push_back(e.rel);
  }
  return out;
}

// Like rels but with regular files only, so the ignore tests need not list folders, and symlinks
// drop out too.
std::vector<std::string> files(const fs::path& root, const WalkOptions& o = base_options()) {
  auto r = walk_collect(root, o);
  EXPECT_TRUE(r) << r.error().one_line();
  std::vector<std::string> out;
  if (r) {
    for (const auto& e : r->entries)
      if (e.is_file()) out.push_back(e.rel);
  }
  return out;
}

TEST(Walk, DepthFirstInByteOrderWithMetadata) {
  TempDir t;
  make_tree(t.path(), {"b.txt", "a/z", "a/y/x", "a-b", "B", std::string("new\nline"), std::string("\xff\xfe")});
  // The pair is access time, then modification time. The nanosecond part shows that mtime_ns keeps
  // full precision: 1700000000 s and 123456789 ns become 1700000000123456789.
  struct timespec times[2] = {{1700000000, 123456789}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "b.txt").c_str(), times, 0), 0);

  auto r = walk_collect(t.path(), base_options());
  ASSERT_TRUE(r);
  std::vector<std::string> got;
  for (const auto& e : r->entries) got.push_back(e.rel);
  // Names are sorted within each folder, not as full paths: "a" sorts before "a-b" and its
  // contents follow it at once, so "a/z" precedes "a-b" although '-' is a smaller byte than '/'.
  // Bytes compare as unsigned, which puts "B" first and "\xff\xfe" last.
  EXPECT_THAT(got, ElementsAre("B", "a", "a/y", "a/y/x", "a/z", "a-b", "b.txt", "new\nline", "\xff\xfe"));
  EXPECT_EQ(r->summary.stop, WalkStop::complete);
  EXPECT_EQ(r->summary.entries, 9u);
  // The other two of the nine entries are the folders "a" and "a/y".
  EXPECT_EQ(r->summary.files, 7u);

  // The index follows from the order checked above. Adding a name to the tree that sorts before
  // "b.txt" shifts it, and the indexes below may shift likewise.
  const WalkEntry& b = r->entries[6];
  EXPECT_EQ(b.type, EntryType::file);
  EXPECT_EQ(b.size, 5u);
  EXPECT_EQ(b.mtime_ns, 1700000000123456789LL);
  // Depth counts from the root's direct children as 1, so "a/y" is 2 and "a/y/x" is 3.
  EXPECT_EQ(b.depth, 1u);
  EXPECT_EQ(r->entries[2].depth, 2u);
  EXPECT_EQ(r->entries[3].depth, 3u);
  EXPECT_EQ(r->entries[3].name(), "x");
  EXPECT_TRUE(r->entries[1].is_dir());
}

TEST(Walk, MetadataOnDemandWithoutPerEntryStat) {
  TempDir t;
  make_tree(t.path(), {"d/abc"});
  auto o = base_options();
  o.want_metadata = false;
  std::vector<std::string> seen;
  auto r = walk(t.path(), o, [&](const WalkEntry& e) {
    // The callback gets a const entry, so the metadata is filled into a copy, and this must happen
    // while the walk is still running.
    WalkEntry copy = e;
    EXPECT_TRUE(stat_entry(copy));
    // Shows whether metadata was there before and after the call. A folder's size depends on the
    // file system, so only the file's 5 bytes are compared.
    seen.push_back(fmt::format("{}:{}:{}", e.rel, e.has_metadata, copy.has_metadata && (e.is_dir() || copy.size == 5)));
    return true;
  });
  ASSERT_TRUE(r);
  EXPECT_THAT(seen, ElementsAre("d:false:true", "d/abc:false:true"));
  auto collected = walk_collect(t.path(), o);
  ASSERT_TRUE(collected);
  EXPECT_FALSE(stat_entry(collected->entries[0])) << "the folder descriptor is gone after the walk";
}

TEST(Walk, HiddenEntriesOnRequestAndGitNever) {
  TempDir t;
  // .git appears once as a folder and once as a plain file, the form a linked work tree has;
  // neither may be reported, even with hidden entries on.
  make_tree(t.path(), {".env", ".hidden/inner", ".git/config", "sub/.git", "sub/f", "visible"});
  auto o = base_options();
  EXPECT_THAT(rels(t.path(), o), ElementsAre(".env", ".hidden", ".hidden/inner", "sub", "sub/f", "visible"));
  // "inner" has no leading dot, but it goes as well because its hidden folder is no longer
  // entered.
  o.include_hidden = false;
  EXPECT_THAT(rels(t.path(), o), ElementsAre("sub", "sub/f", "visible"));
}

TEST(Walk, NamesAlwaysReportedEvenHiddenOrIgnoredButNoFolder) {
  TempDir t;
  make_tree(t.path(), {".keep", ".keep.d/.keep", ".other", "src/.keep", "src/.gitignore", "out/.keep", "visible",
                       ".git/.keep"});
  // ".keep" is now both hidden and ignored, so only always_report can bring it into the list.
  spit(t / ".gitignore", ".keep\nout/\n");
  fs::create_directory(t / "src/keep");
  spit(t / "src/keep/.keep", "in an ignored folder");
  // Overwrites the text from make_tree, so this nested file shuts src/keep and the .keep inside it
  // stays out.
  spit(t / "src/.gitignore", "keep/\n");
  auto o = base_options();
  o.include_hidden = false;
  // The callback sees the bare name, so it matches at any depth, as "src/.keep" shows. It also
  // says yes to ".keep.d", to prove that a folder gains nothing from it.
  o.always_report = [](std::string_view name) { return name == ".keep" || name == ".keep.d"; };
  // The hidden folder ".keep.d" and the ignored folders stay closed.
  EXPECT_THAT(rels(t.path(), o), ElementsAre(".keep", "src", "src/.keep", "visible"));
}

// Matching is by name at any depth: both the top node_modules and the one under src vanish
// together with their contents.
TEST(Walk, SkippedFolderNamesAreNeitherReportedNorEntered) {
  TempDir t;
  make_tree(t.path(), {"node_modules/pkg/index.js", "src/node_modules/x.js", "src/dist", "src/main.rs"});
  fs::create_directory(t / "lib");
  fs::create_directory_symlink(t / "src", t / "lib/node_modules");
  auto o = base_options();
  o.skip_dir_names = {"node_modules", "dist"};
  // "dist" is a file and a link is not a folder: both are reported.
  EXPECT_THAT(rels(t.path(), o), ElementsAre("lib", "lib/node_modules", "src", "src/dist", "src/main.rs"));
}

TEST(Walk, MaxDepth) {
  TempDir t;
  make_tree(t.path(), {"a/b/c/d", "top"});
  auto o = base_options();
  // A folder at the limit is reported but not entered, so "a" appears without "a/b". Zero means no
  // entries at all, not an unlimited walk.
  o.max_depth = 1;
  EXPECT_THAT(rels(t.path(), o), ElementsAre("a", "top"));
  o.max_depth = 2;
  EXPECT_THAT(rels(t.path(), o), ElementsAre("a", "a/b", "top"));
  o.max_depth = 0;
  EXPECT_THAT(rels(t.path(), o), ElementsAre());
}

TEST(Walk, LimitsStopBeforeTheNextEntry) {
  TempDir t;
  make_tree(t.path(), {"d1/f1", "d1/f2", "d2/f3", "f4", "f5"});
  // d1 d1/f1 d1/f2 d2 d2/f3 f4 f5
  auto o = base_options();
  o.max_entries = 3;
  auto r = walk_collect(t.path(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary.stop, WalkStop::entry_limit);
  EXPECT_EQ(r->entries.size(), 3u);

  // Fresh options drop the entry limit set above. Folders don't count towards max_files, so two
  // files allow three entries here.
  o = base_options();
  o.max_files = 2;
  r = walk_collect(t.path(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary.stop, WalkStop::file_limit);
  EXPECT_EQ(r->entries.size(), 3u);  // d1, d1/f1, d1/f2
  EXPECT_EQ(r->summary.files, 2u);

  // A full walk that exactly meets the limit is complete.
  o = base_options();
  o.max_entries = 7;
  r = walk_collect(t.path(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary.stop, WalkStop::complete);

  size_t seen = 0;
  // The entry for which the callback returns false has already been delivered: the fourth call
  // returns false, so seen ends at 4.
  auto s = walk(t.path(), base_options(), [&](const WalkEntry&) { return ++seen < 4; });
  ASSERT_TRUE(s);
  EXPECT_EQ(s->stop, WalkStop::by_caller);
  EXPECT_EQ(seen, 4u);
}

TEST(Walk, DeadlineWithAnInjectedClock) {
  TempDir t;
  make_tree(t.path(), {"a", "b", "c", "d", "e"});
  // A made-up time point keeps the test independent of the real clock and of machine speed.
  auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  int ticks = 0;
  auto o = base_options();
  // The post-increment makes the first reading start itself. The expected count depends on one
  // reading per entry, so an extra clock read in the walk would change it.
  o.clock = [&] { return start + std::chrono::seconds(ticks++); };  // one second per entry
  o.deadline = start + std::chrono::milliseconds(2500);
  auto r = walk_collect(t.path(), o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary.stop, WalkStop::deadline);
  EXPECT_THAT(r->entries.size(), 3u);  // checked at 0 s, 1 s, 2 s; 3 s is past

  // Without an injected clock the deadline counts in real time; one that has already passed yields
  // no entries, yet the walk still returns a result rather than an error.
  o.clock = nullptr;
  o.deadline = std::chrono::steady_clock::now() - std::chrono::seconds(1);
  r = walk_collect(t.path(), o);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->entries.empty());
}

TEST(Walk, LinksAreReportedNotFollowed) {
  TempDir t;
  make_tree(t.path(), {"real/inside"});
  fs::create_directory_symlink(t / "real", t / "to_dir");
  fs::create_symlink(t / "real/inside", t / "to_file");
  fs::create_symlink(t / "nowhere", t / "dangling");
  // The link points at itself, so following it would fail with a loop error, just as the dangling
  // one has no target to find.
  fs::create_symlink("loop", t / "loop");
  // The type must come out the same whether or not metadata is fetched. "real/inside" occurs once
  // and "to_dir/inside" not at all, which shows that the link wasn't entered.
  for (bool meta : {true, false}) {
    auto o = base_options();
    o.want_metadata = meta;
    auto r = walk_collect(t.path(), o);
    ASSERT_TRUE(r);
    std::vector<std::pair<std::string, EntryType>> got;
    for (const auto& e : r->entries) got.emplace_back(e.rel, e.type);
    EXPECT_THAT(got, ElementsAre(std::pair{std::string("dangling"), EntryType::symlink},
                                 std::pair{std::string("loop"), EntryType::symlink},
                                 std::pair{std::string("real"), EntryType::dir},
                                 std::pair{std::string("real/inside"), EntryType::file},
                                 std::pair{std::string("to_dir"), EntryType::symlink},
                                 std::pair{std::string("to_file"), EntryType::symlink}))
        << "metadata " << meta;
  }
}

// Root reads every folder, so as root the walk runs in a child that has
// dropped to an unprivileged uid.
TEST(Walk, UnreadableFolderIsCountedAndPassedOver) {
  TempDir t;
  // The modes set below let a different uid reach "open/f" while "locked" can't be listed by
  // anyone but root.
  make_tree(t.path(), {"locked/secret", "open/f"});
  ::chmod(t.path().c_str(), 0755);
  ::chmod((t / "open").c_str(), 0755);
  ::chmod((t / "open/f").c_str(), 0644);
  ::chmod((t / "locked").c_str(), 0);
  // The outcome is packed into a string because it may have to travel through a pipe; a failed
  // expectation inside the forked child would not reach the parent's test result.
  auto check = [&]() -> std::string {
    auto r = walk_collect(t.path(), base_options());
    if (!r) return r.error().one_line();
    std::string got;
    for (const auto& e : r->entries) got += e.rel + ",";
    return fmt::format("{}unreadable={},entries={}", got, r->summary.unreadable, r->summary.entries);
  };
  const std::string want = "locked,open,open/f,unreadable=1,entries=4";
  if (::geteuid() != 0) {
    EXPECT_EQ(check(), want);
    return;
  }
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to be dropped first: once the uid is no longer root, the process may not
    // change its gid. If either call fails, the message sent instead makes the comparison below
    // fail.
    std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? check() : "cannot drop privileges";
    // The child leaves through _exit so that it doesn't return into the test runner or run the
    // TempDir destructor, which would delete the tree under the parent.
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now; otherwise read would never see the end of the
  // data and the loop would hang after the child is gone.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(got, want);
}

TEST(Walk, EntriesVanishingDuringTheWalk) {
  TempDir t;
  make_tree(t.path(), {"a", "b/inner", "c"});
  auto r = walk(t.path(), base_options(), [&](const WalkEntry& e) {
    // "a" is the first entry, and sorting needs the complete root listing, so "b" and "c" are
    // deleted after their names were read but before the walk gets to them.
    if (e.rel == "a") {
      fs::remove_all(t / "b");
      fs::remove(t / "c");
    }
    return true;
  });
  // Entries that disappear count as unreadable; they don't turn the walk into an error.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->unreadable, 2u);
  EXPECT_EQ(r->entries, 3u);
}

TEST(Walk, RootThatIsAFileOrMissing) {
  TempDir t;
  spit(t / "one.txt", "hello");
  // The ignore file names the very file being walked, and that root is reported all the same, with
  // an empty relative path.
  spit(t / ".gitignore", "one.txt\n");
  auto r = walk_collect(t / "one.txt", base_options());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->entries[0].rel, "");
  EXPECT_EQ(r->entries[0].type, EntryType::file);
  EXPECT_EQ(r->entries[0].size, 5u);

  // A root that doesn't exist is an error, unlike entries lost further down, and the message
  // carries the full path.
  auto missing = walk_collect(t / "missing", base_options());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(),
            fmt::format("walking {}: No such file or directory", (t / "missing").string()));
}

// --- ignore files: the cases git has no oracle for --------------------------

TEST(WalkIgnore, DotIgnoreOutranksGitignoreInTheSameFolder) {
  TempDir t;
  make_tree(t.path(), {"keep.log", "other.log", "x.tmp", "y.tmp", "sub/keep.dat", "sub/drop.dat"});
  spit(t / ".gitignore", "*.log\n!x.tmp\n");
  // The two files contradict each other on purpose. For keep.log, .gitignore says ignore and
  // .ignore says keep, so it stays; for x.tmp it is the other way round, so it goes.
  spit(t / ".ignore", "!keep.log\n*.tmp\n*.dat\n");
  spit(t / "sub/.gitignore", "!keep.dat\n");
  // The nearer folder decides first: sub/.gitignore re-includes keep.dat
  // over the root's .ignore.
  EXPECT_THAT(files(t.path()), ElementsAre(".gitignore", ".ignore", "keep.log", "sub/.gitignore", "sub/keep.dat"));
}

TEST(WalkIgnore, ParentFoldersOutsideARepository) {
  TempDir t;
  make_tree(t.path(), {"outer/proj/a.gen", "outer/proj/a.src", "outer/proj/skipme/x", "outer/proj/only-here.txt",
                       "outer/proj/deep/only-here.txt", "outer/proj/top.txt"});
  // Patterns stay anchored to the folder of their file, even when the walk starts below it.
  // "/proj/only-here.txt" hits that one file but not the one in deep/, and "/top.txt" means
  // outer/top.txt, so proj/top.txt is kept.
  spit(t / "outer/.gitignore", "*.gen\n/proj/only-here.txt\n/top.txt\n");
  spit(t / "outer/.ignore", "skipme/\n");
  EXPECT_THAT(files(t / "outer/proj"), ElementsAre("a.src", "deep/only-here.txt", "top.txt"));
}

TEST(WalkIgnore, ParentFoldersStopAtTheRepositoryTop) {
  TempDir t;
  // A .git folder made by hand is enough to mark the repository top; no git command is run.
  make_tree(t.path(), {"repo/.git/info/", "repo/sub/x.gen", "repo/sub/x.above", "repo/sub/x.ex", "repo/sub/ok"});
  spit(t / ".gitignore", "*.above\n");  // above the repository: not consulted
  spit(t / "repo/.gitignore", "*.gen\n");
  spit(t / "repo/.git/info/exclude", "sub/x.ex\n");  // anchored at the work tree top
  EXPECT_THAT(files(t / "repo/sub"), ElementsAre("ok", "x.above"));
}

// From the top, "build/" hides the whole folder. Started inside it, the walk doesn't apply that
// pattern to its own root, but "*.o" from the parent's file still drops out.o.
TEST(WalkIgnore, ARootInsideAnExcludedFolderIsStillWalked) {
  TempDir t;
  make_tree(t.path(), {"repo/.git/", "repo/build/out.o", "repo/build/log.txt"});
  spit(t / "repo/.gitignore", "build/\n*.o\n");
  EXPECT_THAT(files(t / "repo"), ElementsAre(".gitignore"));
  EXPECT_THAT(files(t / "repo/build"), ElementsAre("log.txt"));
}

// Each suffix tests one source: .o the outer .gitignore, .i the outer .ignore, .ex the inner
// exclude file. Having all three in both folders shows how far each source reaches.
TEST(WalkIgnore, NestedRepositoryHasItsOwnGitRules) {
  TempDir t;
  fs::path repo = t / "repo";
  make_tree(repo, {".git/info/", "a.o", "a.ex", "a.i", "inner/.git/info/", "inner/a.o", "inner/a.i", "inner/a.ex",
                   "inner/ok"});
  spit(repo / ".gitignore", "*.o\n");
  spit(repo / ".ignore", "*.i\n");
  spit(repo / "inner/.git/info/exclude", "*.ex\n");
  // The outer .gitignore does not reach into inner/, the outer .ignore does;
  // inner's exclude file covers only inner/.
  EXPECT_THAT(files(repo), ElementsAre(".gitignore", ".ignore", "a.ex", "inner/a.o", "inner/ok"));
}

TEST(WalkIgnore, WorktreeGitFilePointsAtTheExcludeFile) {
  TempDir t;
  make_tree(t.path(), {"main.git/info/", "main.git/worktrees/wt/", "wt/a.skip", "wt/b"});
  spit(t / "main.git/info/exclude", "*.skip\n");
  // The lookup takes two steps: wt/.git names main.git/worktrees/wt, and "../.." from there leads
  // to main.git, whose info/exclude holds the pattern.
  spit(t / "main.git/worktrees/wt/commondir", "../..\n");
  spit(t / "wt/.git", "gitdir: " + (t / "main.git/worktrees/wt").string() + "\n");
  EXPECT_THAT(files(t / "wt"), ElementsAre("b"));
}

TEST(WalkIgnore, GlobalFileAndSwitchingIgnoresOff) {
  TempDir t;
  make_tree(t.path(), {"proj/a.glob", "proj/keep.glob", "proj/b"});
  // This is the default place under home when no XDG folder is given. The project's own .gitignore
  // ranks above it, so keep.glob comes back.
  spit(t / "home/.config/git/ignore", "*.glob\n");
  spit(t / "proj/.gitignore", "!keep.glob\n");
  auto o = base_options();
  o.ignore_env->home = (t / "home").string();
  EXPECT_THAT(files(t / "proj", o), ElementsAre(".gitignore", "b", "keep.glob"));
  // Turns off the global file and the folder's file together, so a.glob reappears.
  o.honour_ignore_files = false;
  EXPECT_THAT(files(t / "proj", o), ElementsAre(".gitignore", "a.glob", "b", "keep.glob"));
}

TEST(WalkIgnore, SymlinkedIgnoreFileIsNotRead) {
  TempDir t;
  make_tree(t.path(), {"real-ignore", "proj/a.x"});
  spit(t / "real-ignore", "*.x\n");
  // a.x is reported although the link's target would exclude it. The link itself is missing from
  // the list because files() keeps regular files only.
  fs::create_symlink(t / "real-ignore", t / "proj/.gitignore");
  EXPECT_THAT(files(t / "proj"), ElementsAre("a.x"));
}

TEST(PathIsIgnored, ChecksEveryFolderOnTheWay) {
  TempDir t;
  make_tree(t.path(), {".git/", "build/keep.txt", "src/x.c", "src/gen/y.c"});
  // "gen/" has no leading or middle slash, so it matches at any depth. That excludes src/gen, and
  // src/gen/y.c with it, though no pattern names the file.
  spit(t / ".gitignore", "build/\n!build/keep.txt\ngen/\n");
  IgnoreEnv env;
  struct Case {
    // The path is relative to the root, and the caller states whether it is a folder, which
    // decides if patterns like "build/" can match it.
    const char* rel;
    bool is_dir;
    bool want;
  } cases[] = {
      {"build", true, true},
      {"build/keep.txt", false, true},  // a parent folder is excluded
      {"src/x.c", false, false},
      {"src/gen/y.c", false, true},
      {"src/gen", true, true},
      {"src", true, false},
  };
  for (const auto& c : cases) {
    auto r = path_is_ignored(t.path(), c.rel, c.is_dir, env);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.want) << c.rel;
  }
}

}  // namespace
}  // namespace tarnwick::platform
