// The snapshot store on real git repositories: what lands in each list of a
// manifest, the size limits at their exact boundaries, the stacks and their
// files, after.json and the path tests.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snapshot_fixture.h"
#include "support/logging_git.h"
#include "util/utf8.h"
#include "workspace/snapshot.h"

namespace tarnwick::gitsnap {
namespace {

namespace fs = std::filesystem;

using testing::ElementsAre;
using testing::IsEmpty;
using testing::UnorderedElementsAre;
using testing_support::Repo;
using testing_support::slurp;

// Runs the snapshot store on throwaway git repositories and checks both the returned records and
// what is left on disk. Taking a snapshot writes a folder with a manifest and file copies, puts
// its id on the undo stack and empties the redo stack. write_snapshot does the first part alone,
// which lets the tests place a folder on the redo stack, in a journal, under a claim or on no
// stack and see what a sweep or removal does to it. Recording after a run writes after.json into
// the folder on top of the undo stack, so it needs a snapshot taken before it.
TEST(SnapshotPaths, PlainRelative) {
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"a", true},         {"a/b/c.txt", true},  {"a/./b", true},   {"dir with space/ü.txt", true},
      {"a\\b", true},      {"..\\x", true},      {"", false},       {"/etc/passwd", false},
      {"..", false},       {"a/../b", false},    {"a/..", false},   {"./a", false},
      {".", false},        {"../x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_plain_relative(c.path), c.want) << c.path;
}

TEST(SnapshotPaths, SnapshotIds) {
  // An id becomes a folder name below the store, so separators, dots and dashes are refused. The
  // length limit is tested at its edge: 64 characters pass and 65 do not.
  const struct {
    std::string id;
    bool want;
  } cases[] = {
      {"s1700000000000_0", true}, {"s1_ff", true},          {std::string(64, 's'), true},
      {std::string(65, 's'), false}, {"", false},           {"x1_0", false},
      {"s1/../x", false},         {"s..", false},           {"s1_0.tmp", false},
      {"s1-0", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_snapshot_id(c.id), c.want) << c.id;
}

TEST(SnapshotPaths, FingerprintsAndStoreKey) {
  Repo repo;
  repo.write("empty", "");
  repo.write("abc", "abc");
  // The fingerprint is a 64-bit FNV-1a hash in hex. An empty file gives the hash's starting value,
  // as no byte has changed it.
  EXPECT_EQ(file_fingerprint(repo.dir() / "empty"), "cbf29ce484222325");
  EXPECT_EQ(file_fingerprint(repo.dir() / "abc"), fmt::format("{:016x}", fnv1a64("abc")));
  // A missing file is the word "absent" and not an error, and a folder is treated the same way.
  EXPECT_EQ(file_fingerprint(repo.dir() / "missing"), "absent");
  EXPECT_EQ(file_fingerprint(repo.dir()), "absent");

  const auto root = snapshot_root(repo.data(), repo.dir());
  EXPECT_EQ(root.parent_path(), repo.data());
  // The store's name is the hash of the workspace path, padded to 16 digits, so workspaces can
  // share one data folder.
  EXPECT_EQ(root.filename().string(), fmt::format("snaps_{:016x}", fnv1a64(repo.dir().string())));
  // A link to the workspace names the same store; a name differing only in
  // case is another folder on Linux and another store.
  fs::create_directory_symlink(repo.dir(), repo.tmp() / "alias");
  EXPECT_EQ(snapshot_root(repo.data(), repo.tmp() / "alias"), root);
  fs::create_directories(repo.tmp() / "WS");
  // Hashing a path folded to lower case would give both folders one store and mix their snapshots.
  EXPECT_NE(snapshot_root(repo.data(), repo.tmp() / "WS"), root);
}

TEST(SnapshotStacks, ReadingDropsInvalidIdsAndBrokenFilesAreEmpty) {
  Repo repo;
  const fs::path file = repo.tmp() / "stack.json";
  // No file reads as an empty stack, which is the state before the first snapshot.
  EXPECT_THAT(read_stack(file), IsEmpty());
  // A file that cannot be used as a whole reads as empty. In a usable one, bad entries, among them
  // the number 7, are dropped one by one while the ids around them keep their order.
  const struct {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"not json", {}},
      {R"({"other":[]})", {}},
      {R"({"entries":"s1_0"})", {}},
      {R"({"entries":["s1_0","s1/x","s..","../s1","s2_1",7],"x":1})", {"s1_0", "s2_1"}},
      {R"({"entries":["s1_0","sAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"]})", {"s1_0"}},
  };
  for (const auto& c : cases) {
    // The unnamed stream closes at the end of the statement, so the text is on disk before it is
    // read.
    std::ofstream(file, std::ios::trunc) << c.text;
    EXPECT_EQ(read_stack(file), c.want) << c.text;
  }
}

TEST(SnapshotStacks, WrittenPrettyAndBoundedAtTwentyDeletingWhatFalls) {
  Repo repo;
  const fs::path store = repo.tmp() / "store";
  const fs::path file = store / "undo.json";
  // The store folder does not exist yet, so writing a stack has to create it.
  ASSERT_TRUE(write_stack(file, {}));
  EXPECT_EQ(slurp(file), "{\n  \"entries\": []\n}");
  // The 21 ids run from s1_0 to s1_14, as the counter is written in hex and 20 is 14. The last
  // push is the one that goes over the limit.
  for (int i = 0; i < 21; ++i) {
    const std::string id = fmt::format("s1_{:x}", i);
    // Real folders, so that the test can see whether an id falling off the stack takes its folder
    // along.
    fs::create_directories(store / id);
    ASSERT_TRUE(push_stack(file, id, store));
  }
  const auto ids = read_stack(file);
  ASSERT_EQ(ids.size(), 20u);
  // Oldest first: s1_0 fell off the front and the newest id stands at the back.
  EXPECT_EQ(ids.front(), "s1_1");
  EXPECT_EQ(ids.back(), "s1_14");
  EXPECT_FALSE(fs::exists(store / "s1_0"));
  EXPECT_TRUE(fs::exists(store / "s1_1"));
  // Thirty characters reach one blank into the line of the second entry, which covers the
  // separator and the line break between entries.
  EXPECT_EQ(slurp(file).substr(0, 30), "{\n  \"entries\": [\n    \"s1_1\",\n ");
  // Pops from the back, so the newest snapshot is undone first.
  EXPECT_EQ(pop_stack(file), "s1_14");
  EXPECT_EQ(read_stack(file).size(), 19u);
  EXPECT_TRUE(fs::exists(store / "s1_14"));  // popping keeps the folder
}

TEST(SnapshotRecords, ManifestKeysInOrderAndReadingRules) {
  // base_sha and index_tree stay unset here to show that they are written as null and not left
  // out.
  Manifest m;
  m.id = "s5_0";
  m.label = "pre-run";
  m.created_at = 5;
  m.present = {"a b.txt"};
  EXPECT_EQ(manifest_json(m),
            "{\n  \"id\": \"s5_0\",\n  \"label\": \"pre-run\",\n  \"created_at\": 5,\n  \"base_sha\": null,\n"
            "  \"present\": [\n    \"a b.txt\"\n  ],\n  \"absent\": [],\n  \"links\": [],\n"
            "  \"index_tree\": null,\n  \"skipped\": []\n}");
  auto back = parse_manifest(manifest_json(m));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->present, m.present);

  // Has no base_sha, links, index_tree or skipped, and one unknown key. Missing optional keys and
  // unknown ones must not make a manifest unreadable.
  auto minimal = parse_manifest(R"({"id":"s1_0","label":"pre-edit","created_at":1,"present":[],"absent":["x"],"new":1})");
  ASSERT_TRUE(minimal) << minimal.error().one_line();
  EXPECT_EQ(minimal->absent, std::vector<std::string>{"x"});
  EXPECT_EQ(minimal->base_sha, std::nullopt);
  // In turn: no id, a negative time, no present list, a number among the paths, and an array where
  // an object is needed.
  for (const char* bad : {R"({"label":"l","created_at":1,"present":[],"absent":[]})",
                          R"({"id":"s1_0","label":"l","created_at":-1,"present":[],"absent":[]})",
                          R"({"id":"s1_0","label":"l","created_at":1,"absent":[]})",
                          R"({"id":"s1_0","label":"l","created_at":1,"present":[1],"absent":[]})", "[]"}) {
    EXPECT_FALSE(parse_manifest(bad)) << bad;
  }
}

TEST(SnapshotRecords, AfterRunKeysInByteOrderAndTheLastDuplicateWins) {
  AfterRun a;
  a.head = "abc";
  // Sorted by bytes and not by language rules: B is 0x42, b is 0x62 and ä begins with 0xC3 in
  // UTF-8.
  a.files = {{"b", "1"}, {"B", "2"}, {"ä", "3"}};
  EXPECT_EQ(after_run_json(a),
            "{\n  \"head\": \"abc\",\n  \"files\": {\n    \"B\": \"2\",\n    \"b\": \"1\",\n    \"ä\": \"3\"\n  }\n}");
  auto dup = parse_after_run(R"({"files":{"x":"1","x":"2"},"other":true})");
  ASSERT_TRUE(dup);
  EXPECT_EQ(dup->files.at("x"), "2");
  // The head may be missing, but the files may not, as the next check shows.
  EXPECT_EQ(dup->head, std::nullopt);
  EXPECT_FALSE(parse_after_run(R"({"head":null})"));
}

TEST(Snapshot, OutsideGitNothingIsMade) {
  Repo repo;  // not initialised
  auto m = take_snapshot(repo.dir(), repo.data(), "pre-run");
  // Being outside git is a success without a manifest, so callers can tell it from a snapshot that
  // failed.
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, std::nullopt);
  // Not even the data folder appears, so using the program outside git leaves no trace of the
  // store.
  EXPECT_FALSE(fs::exists(repo.data()));
  EXPECT_TRUE(record_after_run(repo.dir(), repo.data()));
  EXPECT_FALSE(fs::exists(repo.data()));
}

// A `.git` that git finds no work tree in: nothing is made, as outside git
// (the store made for the round goes again).
TEST(Snapshot, AFolderNamedGitThatIsNoRepositoryMakesNothing) {
  Repo repo;  // not initialised
  // An empty folder looks like a repository until git is asked, so the answer comes after work has
  // begun.
  fs::create_directories(repo.dir() / ".git");
  auto m = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(m) << m.error().one_line();
  EXPECT_EQ(*m, std::nullopt);
  EXPECT_FALSE(fs::exists(snapshot_root(repo.data(), repo.dir())));
}

// The index is looked for where the folders say, so that git's facts come
// in the same round as the rest; the staged state is the tree of the index
// git names for the workspace in every layout, a guess git contradicts
// included, and a right guess costs one round of four git commands.
TEST(Snapshot, TheStagedStateIsTheTreeOfTheIndexGitNames) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "committed\n");
  repo.write("sub/b.txt", "committed b\n");
  repo.commit();
  const fs::path linked = repo.tmp() / "linked";
  // A linked work tree has an index file of its own, away from that of the main tree.
  repo.git({"worktree", "add", "-q", "-b", "side", linked.string()});
  // Each tree stages a different change, so a snapshot that read the wrong index would give a
  // different tree hash.
  repo.write("a.txt", "staged in the main tree\n");
  repo.git({"add", "a.txt"});
  // Wraps the linked folder that git has just made; it is not initialised again.
  testsupport::TestRepo side(linked);
  side.write("sub/b.txt", "staged in the linked tree\n");
  side.git({"add", "sub/b.txt"});

  struct Case {
    const char* name;
    fs::path workspace;
    // Set just in the last case, with a path at which there is no index.
    std::optional<fs::path> guess;  // none: asked of the folders
  };
  const std::vector<Case> cases = {
      {"the top of a repository", repo.dir(), std::nullopt},
      {"a folder below the top", repo.dir() / "sub", std::nullopt},
      {"a linked work tree", linked, std::nullopt},
      {"a guess git contradicts", repo.dir(), repo.tmp() / "elsewhere" / "index"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What git itself reports, used as the yardstick for the guess.
    const auto facts = detail::repo_facts(c.workspace);
    ASSERT_TRUE(facts);
    const auto guess = c.guess ? c.guess : detail::guess_index_file(c.workspace);
    ASSERT_TRUE(guess);
    if (!c.guess) {
      // Compared in canonical form, since two spellings of one path are equally right.
      EXPECT_EQ(fs::weakly_canonical(*guess), fs::weakly_canonical(facts->index_file));
    }
    // The position in the table, found by subtracting addresses, gives each case a log of its own.
    testsupport::LoggingGit logged(repo.tmp() / fmt::format("log {}", &c - cases.data()));
    // Declared outside the block, because the logging must end before the result is checked.
    Result<std::optional<Manifest>> m = std::optional<Manifest>();
    {
      // In force for the snapshot alone; the write-tree below runs after this scope and is not
      // counted.
      testsupport::LoggingGit::OnPath on_path(logged);
      m = detail::write_snapshot_asking(c.workspace, repo.data(), "pre-run", std::nullopt, guess);
    }
    ASSERT_TRUE(m && *m) << (m ? "nothing" : m.error().one_line());
    // write-tree stores its cache tree in the index; the snapshot has read it by now.
    const auto tree = gitsnap::git(c.workspace, {"write-tree"});
    ASSERT_TRUE(tree);
    EXPECT_EQ((*m)->index_tree, std::string(util::utf8::trim(*tree)));
    // A right guess lets one round of four commands do. After a wrong one the index has to be read
    // again from where git says it is, which costs a fifth.
    EXPECT_EQ(logged.calls().size(), c.guess ? 5u : 4u) << testing::PrintToString(logged.calls());
  }
  ::setenv("GIT_INDEX_FILE", (repo.dir() / ".git" / "index").c_str(), 1);
  // With GIT_INDEX_FILE set, looking at the folders would give a wrong path, so no guess is made
  // at all.
  EXPECT_EQ(detail::guess_index_file(repo.dir()), std::nullopt) << "the environment points git elsewhere";
  ::unsetenv("GIT_INDEX_FILE");
}

TEST(Snapshot, CleanTreeHasEmptyListsAHeadAndTheCommittedTree) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  repo.commit();
  // Kept byte for byte, as git may rewrite the index even when what is staged stays the same.
  const std::string index_before = slurp(repo.dir() / ".git/index");
  auto m = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(m) << m.error().one_line();
  EXPECT_EQ(slurp(repo.dir() / ".git/index"), index_before);  // write-tree ran on a copy
  ASSERT_TRUE(*m);
  EXPECT_THAT((*m)->present, IsEmpty());
  EXPECT_THAT((*m)->absent, IsEmpty());
  EXPECT_THAT((*m)->links, IsEmpty());
  EXPECT_THAT((*m)->skipped, IsEmpty());
  // The commit that HEAD names, which the manifest stores as its base.
  EXPECT_EQ((*m)->base_sha, repo.head());
  // With nothing staged, the tree of the index is the tree of the commit.
  EXPECT_EQ((*m)->index_tree, std::string(util::utf8::trim(repo.git({"rev-parse", "HEAD^{tree}"}))));
  EXPECT_TRUE(is_snapshot_id((*m)->id));
  const fs::path store = snapshot_root(repo.data(), repo.dir());
  // The copy of the index is a working file and must not stay in the finished snapshot.
  EXPECT_FALSE(fs::exists(snapshot_dir(store, (*m)->id) / "index.tmp"));
  EXPECT_EQ(read_stack(stack_files(store).undo), std::vector<std::string>{(*m)->id});
  // The file is the same text that manifest_json gives, so what was returned and what was stored
  // cannot differ.
  EXPECT_EQ(slurp(snapshot_dir(store, (*m)->id) / "manifest.json"), manifest_json(**m));
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  // The store holds copies of the user's files, so its folder is open to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto m2 = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(m2 && *m2);
  // Ids must differ even for two snapshots of the same state taken right after each other.
  EXPECT_NE((*m2)->id, (*m)->id);
}

TEST(Snapshot, NoCommitYetGivesNullBaseAndTheStagedTree) {
  Repo repo;
  repo.init();
  // Written but not staged: it belongs in the present list and leaves the staged tree empty.
  repo.write("new.txt", "n\n");
  auto m = take_snapshot(repo.dir(), repo.data(), "pre-edit");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->base_sha, std::nullopt);
  // No index file yet: the tree of an empty index.
  EXPECT_EQ((*m)->index_tree, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");
  EXPECT_THAT((*m)->present, ElementsAre("new.txt"));
}

// Each kind of change lands in the list it belongs to, with its bytes and
// its permission bits under files/.
TEST(Snapshot, ScenarioTable) {
  Repo repo;
  repo.init();
  repo.write("mod.txt", "old\n");
  repo.write("del.txt", "gone soon\n");
  repo.write("staged.txt", "s0\n");
  repo.write("from.txt", "rename me\n");
  repo.write("run.sh", "echo hi\n", 0755);
  repo.write("sub/dir/keep.txt", "k\n");
  repo.link("link", "mod.txt");
  // Everything above is committed first, so that the edits below are changes against a known base.
  repo.commit();

  repo.write("mod.txt", "new\n");
  repo.remove("del.txt");
  repo.write("staged.txt", "s1\n");
  repo.git({"add", "staged.txt"});
  // A rename has no list of its own. The new name lands in present and the old one in absent.
  repo.git({"mv", "from.txt", "to.txt"});
  repo.write("run.sh", "echo changed\n", 0755);
  repo.write("untracked dir/name with space.txt", "space\n");
  repo.write("ünïcödé.txt", "ü\n");
  // These two carry the names of the store's own records. Copies lie under files/, so they cannot
  // overwrite the manifest of their snapshot.
  repo.write("manifest.json", "{\"mine\":true}\n");
  repo.write("after.json", "[]\n");
  // The link now leads elsewhere. It is listed as a link, and the file it leads to is not copied
  // in its place.
  repo.link("link", "staged.txt");
  // A repository inside the repository, which git reports as one entry with a slash at the end and
  // not file by file.
  fs::create_directories(repo.dir() / "nested");
  {
    auto r = gitsnap::git(repo.dir() / "nested", {"init", "-q"});
    ASSERT_TRUE(r);
  }
  repo.write("nested/inner.txt", "inner\n");

  auto m = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(m) << m.error().one_line();
  ASSERT_TRUE(*m);
  EXPECT_EQ((*m)->label, "pre-run");
  // Compared without order, as the test is about which list a path lands in.
  EXPECT_THAT((*m)->present, UnorderedElementsAre("mod.txt", "staged.txt", "to.txt", "run.sh",
                                                   "untracked dir/name with space.txt", "ünïcödé.txt",
                                                   "manifest.json", "after.json"));
  // "nested/" keeps its slash, and neither it nor inner.txt is among the copies.
  EXPECT_THAT((*m)->absent, UnorderedElementsAre("del.txt", "from.txt", "nested/"));
  EXPECT_THAT((*m)->links, ElementsAre("link"));
  EXPECT_THAT((*m)->skipped, IsEmpty());

  const fs::path store = snapshot_root(repo.data(), repo.dir());
  const fs::path snap = snapshot_dir(store, (*m)->id);
  const fs::path files = copies_dir(store, (*m)->id);
  EXPECT_EQ(slurp(files / "mod.txt"), "new\n");
  EXPECT_EQ(slurp(files / "untracked dir/name with space.txt"), "space\n");
  EXPECT_EQ(slurp(files / "ünïcödé.txt"), "ü\n");
  EXPECT_EQ(slurp(files / "manifest.json"), "{\"mine\":true}\n");
  EXPECT_EQ(slurp(files / "after.json"), "[]\n");
  struct stat st {};
  ASSERT_EQ(::stat((files / "run.sh").c_str(), &st), 0);
  // The copy keeps the executable bit, so a script can still be run once it is put back.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // Read back from disk, to show that paths with blanks and umlauts survive being written as JSON.
  auto back = parse_manifest(slurp(snap / "manifest.json"));
  ASSERT_TRUE(back) << back.error().one_line();
  EXPECT_EQ(back->present, (*m)->present);
  // The staged state as a tree: staged.txt as staged, mod.txt as committed.
  ASSERT_TRUE((*m)->index_tree);
  EXPECT_EQ(repo.git({"cat-file", "-p", *(*m)->index_tree + ":staged.txt"}), "s1\n");
  EXPECT_EQ(repo.git({"cat-file", "-p", *(*m)->index_tree + ":mod.txt"}), "old\n");
  EXPECT_EQ(repo.git({"cat-file", "-p", *(*m)->index_tree + ":to.txt"}), "rename me\n");
}

TEST(Snapshot, PathsUnderASymlinkedFolderAreLeftOut) {
  Repo repo;
  repo.init();
  repo.write("d/f.txt", "tracked\n");
  repo.commit();
  fs::create_directories(repo.tmp() / "elsewhere");
  std::ofstream(repo.tmp() / "elsewhere" / "f.txt") << "outside\n";
  // The tracked folder makes way for a link of the same name, so git sees d/f.txt as deleted
  // although a file can be opened at that path.
  repo.remove("d");
  repo.link("d", (repo.tmp() / "elsewhere").string());
  EXPECT_TRUE(in_symlinked_dir(repo.dir(), "d/f.txt"));
  // The test looks at the folders above a path. The link itself lies in a real folder and may be
  // handled.
  EXPECT_FALSE(in_symlinked_dir(repo.dir(), "d"));
  auto m = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(m && *m);
  EXPECT_THAT((*m)->present, IsEmpty());
  // Through the link, d/f.txt is the file outside the repository, so it must not be recorded as
  // missing any more than as present.
  EXPECT_THAT((*m)->absent, IsEmpty());
  EXPECT_THAT((*m)->links, ElementsAre("d"));
}

TEST(Snapshot, FileLimitIsEightMebibytesExactly) {
  Repo repo;
  repo.init();
  // The limit itself still fits; one byte more does not.
  repo.write("at.bin", std::string(kMaxFileBytes, 'a'));
  repo.write("over.bin", std::string(kMaxFileBytes + 1, 'b'));
  repo.write("under.bin", std::string(kMaxFileBytes - 1, 'c'));
  auto m = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(m && *m);
  EXPECT_THAT((*m)->present, UnorderedElementsAre("at.bin", "under.bin"));
  // A file that is too large is named as skipped, so the manifest shows that the snapshot does not
  // hold it.
  EXPECT_THAT((*m)->skipped, ElementsAre("over.bin"));
}

TEST(Snapshot, SnapshotLimitIsSixtyFourMebibytesExactly) {
  Repo repo;
  repo.init();
  // Eight files of 8 MiB fill the limit exactly; one byte more does not fit.
  for (int i = 0; i < 8; ++i) repo.write(fmt::format("big{}.bin", i), std::string(kMaxFileBytes, 'x'));
  // The name sorts after the others, so its turn comes when 8 times 8 MiB have already used up the
  // 64.
  repo.write("zz-one-byte.bin", "y");
  auto m = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(m && *m);
  EXPECT_EQ((*m)->present.size(), 8u);
  EXPECT_THAT((*m)->skipped, ElementsAre("zz-one-byte.bin"));

  // Ten files of 7 MiB: nine are stored (63 MiB), the tenth is skipped.
  Repo seven;
  seven.init();
  for (int i = 0; i < 10; ++i) seven.write(fmt::format("f{}.bin", i), std::string(7u << 20, 'z'));
  auto m7 = take_snapshot(seven.dir(), seven.data(), "pre-run");
  ASSERT_TRUE(m7 && *m7);
  // Nine times 7 is 63 MiB, and a tenth file would make 70. Just the numbers are checked, not
  // which file was left over.
  EXPECT_EQ((*m7)->present.size(), 9u);
  EXPECT_EQ((*m7)->skipped.size(), 1u);
}

TEST(Snapshot, DataFolderInsideTheRepositoryIsNeverListed) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  repo.commit();
  // The store lies in the work tree and is not ignored, so git would report its files as
  // untracked.
  const fs::path data = repo.dir() / ".tarnwick-data";
  repo.write("b.txt", "b\n");
  auto m = take_snapshot(repo.dir(), data, "pre-run");
  ASSERT_TRUE(m && *m);
  EXPECT_THAT((*m)->present, ElementsAre("b.txt"));
  repo.write("a.txt", "changed\n");
  // By now the snapshot has put files into the data folder, so this reading would list them if
  // they were not left out.
  ASSERT_TRUE(record_after_run(repo.dir(), data));
  const fs::path store = snapshot_root(data, repo.dir());
  auto after = parse_after_run(slurp(snapshot_dir(store, (*m)->id) / "after.json"));
  ASSERT_TRUE(after);
  std::vector<std::string> keys;
  for (const auto& [k, v] : after->files) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("a.txt", "b.txt"));
  // The fingerprint is of the content after the run, which later shows whether the file was
  // changed since.
  EXPECT_EQ(after->files.at("a.txt"), file_fingerprint(repo.dir() / "a.txt"));
  EXPECT_EQ(after->head, repo.head());

  // A workspace below the top: paths are relative to it, and the data
  // folder is excluded relative to the top.
  fs::create_directories(repo.dir() / "sub");
  repo.write("sub/c.txt", "c\n");
  auto entries = status_paths(repo.dir() / "sub", data);
  ASSERT_TRUE(entries);
  // a.txt and b.txt have changed too but lie outside the workspace, so they do not appear.
  ASSERT_EQ(entries->size(), 1u);
  // Two forms of one path: rel starts from the workspace, git_path from the top of the repository.
  EXPECT_EQ((*entries)[0].rel, "c.txt");
  EXPECT_EQ((*entries)[0].git_path, "sub/c.txt");
}

TEST(Snapshot, TakingEmptiesTheRedoStackAndDeletesItsFolders) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  const fs::path store = snapshot_root(repo.data(), repo.dir());
  // Makes a folder that no stack names, so that it can be put on the redo stack by hand.
  auto first = write_snapshot(repo.dir(), repo.data(), "pre-undo");
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(push_stack(stack_files(store).redo, (*first)->id, store));
  EXPECT_THAT(read_stack(stack_files(store).undo), IsEmpty());  // write_snapshot leaves the stacks alone
  auto m = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(m && *m);
  // A new snapshot starts a new line of history, and the states that could be redone no longer
  // follow from it.
  EXPECT_THAT(read_stack(stack_files(store).redo), IsEmpty());
  EXPECT_EQ(slurp(stack_files(store).redo), "{\n  \"entries\": []\n}");
  EXPECT_FALSE(fs::exists(snapshot_dir(store, (*first)->id)));
}

// A stack file that cannot be written (a folder stands in its place): the
// error names it with the system's reason, every stacked id keeps its folder
// and no folder is left on no stack.
TEST(Snapshot, TakingWithAStackThatCannotBeWrittenLeavesTheStoreConsistent) {
  // The stacks are written one after the other, so failing at the first and failing at the second
  // leave different things to clean up.
  for (const bool undo_blocked : {true, false}) {
    SCOPED_TRACE(undo_blocked ? "undo.json" : "redo.json");
    Repo repo;
    repo.init();
    repo.write("a.txt", "a\n");
    const fs::path store = snapshot_root(repo.data(), repo.dir());
    const auto stacks = stack_files(store);
    auto first = take_snapshot(repo.dir(), repo.data(), "pre-run");
    ASSERT_TRUE(first && *first);
    auto redone = write_snapshot(repo.dir(), repo.data(), "pre-undo");
    ASSERT_TRUE(redone && *redone);
    ASSERT_TRUE(push_stack(stacks.redo, (*redone)->id, store));
    const fs::path blocked = undo_blocked ? stacks.undo : stacks.redo;
    // Remembered because the stack file is about to be removed; the final comparison needs its
    // content again.
    const auto saved = read_stack(blocked);
    fs::remove(blocked);
    // The folder has something in it, so it cannot be replaced as an empty one could.
    fs::create_directories(blocked / "in the way");

    auto taken = take_snapshot(repo.dir(), repo.data(), "pre-run");
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().one_line(), fmt::format("writing {}: {}", blocked.string(), std::strerror(EISDIR)));
    fs::remove_all(blocked);
    // Puts the old stack back, so that the store can be judged as if the file had merely refused
    // the write.
    ASSERT_TRUE(write_stack(blocked, saved));
    std::set<std::string> stacked, folders;
    for (const auto& file : {stacks.undo, stacks.redo})
      for (const auto& id : read_stack(file)) stacked.insert(id);
    for (const auto& e : fs::directory_iterator(store))
      if (e.is_directory()) folders.insert(e.path().filename().string());
    // With undo.json blocked the new folder is taken away and two remain, the first and the redo
    // one. With redo.json blocked the new snapshot is already on the undo stack, which makes
    // three.
    EXPECT_EQ(folders, stacked);
    // The undo stack got the new snapshot only when it could be written.
    EXPECT_EQ(read_stack(stacks.undo).size(), undo_blocked ? 1u : 2u);
  }
}

// git cannot read a broken index, so the snapshot fails after its folder
// was made: the folder goes with it.
TEST(Snapshot, AFailedSnapshotLeavesNoFolder) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  repo.commit();
  // Done after the commit, so this is a proper repository in which just the index cannot be read.
  repo.write(".git/index", "not an index");
  auto m = write_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().one_line(), testing::HasSubstr("git status --porcelain=v1 -z -uall failed: "));
  const fs::path store = snapshot_root(repo.data(), repo.dir());
  // The store itself stays and is empty, unlike in a folder that is no repository. Asserted,
  // because walking a missing folder would throw.
  ASSERT_TRUE(fs::exists(store));
  for (const auto& e : fs::directory_iterator(store)) ADD_FAILURE() << "left: " << e.path();
}

// The folders that neither stack nor a restore under way names go; a store
// whose lock another holds is left alone.
TEST(Snapshot, TheSweepRemovesOnlyFoldersOnNoStack) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  const fs::path store = snapshot_root(repo.data(), repo.dir());
  auto stacked = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(stacked && *stacked);
  auto unstacked = write_snapshot(repo.dir(), repo.data(), "pre-undo");
  auto journaled = write_snapshot(repo.dir(), repo.data(), "pre-undo");
  ASSERT_TRUE(unstacked && *unstacked && journaled && *journaled);
  // The journal names a folder that a restore is using. It is on no stack, but deleting it would
  // take away what the restore needs.
  ASSERT_TRUE(write_journal(store, {(*stacked)->id, "undo.json", "redo.json", (*journaled)->id}));
  // Its name is not a snapshot id, so the sweep has to leave it whatever the stacks say.
  fs::create_directories(store / "not-a-snapshot");
  {
    auto held = StoreLock::acquire(store);
    ASSERT_TRUE(held);
    auto swept = sweep_unstacked(store);
    ASSERT_TRUE(swept) << swept.error().one_line();
    // A held lock is no error: the sweep gives up at once, reports nothing removed and can be run
    // again later.
    EXPECT_EQ(*swept, 0u);
    EXPECT_TRUE(fs::exists(snapshot_dir(store, (*unstacked)->id)));
  }
  auto swept = sweep_unstacked(store);
  ASSERT_TRUE(swept) << swept.error().one_line();
  // Of the three snapshots one is stacked and one is in the journal, which leaves one to go.
  EXPECT_EQ(*swept, 1u);
  EXPECT_FALSE(fs::exists(snapshot_dir(store, (*unstacked)->id)));
  EXPECT_TRUE(fs::exists(snapshot_dir(store, (*stacked)->id) / "manifest.json"));
  EXPECT_TRUE(fs::exists(snapshot_dir(store, (*journaled)->id) / "manifest.json"));
  EXPECT_TRUE(fs::exists(store / "not-a-snapshot"));
  // A missing store is nothing to sweep, and nothing is made for it.
  auto none = sweep_unstacked(repo.tmp() / "no store");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  EXPECT_FALSE(fs::exists(repo.tmp() / "no store"));
}

// A folder kept off the stacks by a live process (a fix round's state before
// the round) outlives another process's sweep; one whose claimant is gone
// does not.
TEST(Snapshot, TheSweepSparesAFolderClaimedByALiveProcessOnly) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  const fs::path store = snapshot_root(repo.data(), repo.dir());
  // Two folders in the same position, on no stack, so that the claim is the one thing that sets
  // them apart.
  auto mine = write_snapshot(repo.dir(), repo.data(), "pre-fix-round");
  auto orphan = write_snapshot(repo.dir(), repo.data(), "pre-fix-round");
  ASSERT_TRUE(mine && *mine && orphan && *orphan);
  // Claims the folder for this test process, which is alive during the sweep.
  ASSERT_TRUE(claim_unstacked(snapshot_dir(store, (*mine)->id)));
  // Gives the number of a process that has certainly ended. The child leaves through _exit, so it
  // does not run the parent's exit handlers or flush its buffers, and waiting for it keeps it from
  // lingering as a zombie that still counts as existing.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  // Written by hand, since claiming through the function would enter the running process.
  ASSERT_TRUE(platform::write_file_atomic(snapshot_dir(store, (*orphan)->id) / "claimed-by", std::to_string(gone)));
  auto swept = sweep_unstacked(store);
  ASSERT_TRUE(swept) << swept.error().one_line();
  EXPECT_EQ(*swept, 1u);
  EXPECT_TRUE(fs::exists(snapshot_dir(store, (*mine)->id) / "manifest.json"));
  EXPECT_FALSE(fs::exists(snapshot_dir(store, (*orphan)->id)));
}

TEST(Snapshot, TakingLeavingNamesWhatLeftTheStacksAndTheRemovalsSettleIt) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  const fs::path store = snapshot_root(repo.data(), repo.dir());
  const auto stacks = stack_files(store);
  // Fills the undo stack to its limit, so that the next snapshot pushes the oldest one out.
  for (std::size_t i = 0; i < kMaxStackEntries; ++i) ASSERT_TRUE(take_snapshot(repo.dir(), repo.data(), "pre-edit"));
  const auto full = read_stack(stacks.undo);
  ASSERT_EQ(full.size(), kMaxStackEntries);
  auto redone = write_snapshot(repo.dir(), repo.data(), "pre-undo");
  ASSERT_TRUE(redone && *redone);
  ASSERT_TRUE(push_stack(stacks.redo, (*redone)->id, store));

  // Unlike take_snapshot, this leaves the deleting to the caller and names the folders to be
  // deleted.
  auto taken = take_snapshot_leaving(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(taken) << taken.error().one_line();
  ASSERT_TRUE(taken->manifest);
  EXPECT_EQ(taken->left.store, store);
  // First the id that fell off the full undo stack, then those of the emptied redo stack.
  EXPECT_THAT(taken->left.ids, ElementsAre(full.front(), (*redone)->id));
  // Published: the stacks no longer name them, their folders are still there.
  const auto undo = read_stack(stacks.undo);
  ASSERT_EQ(undo.size(), kMaxStackEntries);
  // The stack has moved up by one: the second oldest id is now at the front and the new one at the
  // back.
  EXPECT_EQ(undo.front(), full[1]);
  EXPECT_EQ(undo.back(), taken->manifest->id);
  EXPECT_THAT(read_stack(stacks.redo), IsEmpty());
  for (const auto& id : taken->left.ids) EXPECT_TRUE(fs::exists(snapshot_dir(store, id))) << id;

  PendingRemovals removals;
  {
    // Under the store's lock (an undo or another snapshot) nothing goes.
    auto held = StoreLock::acquire(store);
    ASSERT_TRUE(held);
    // Started while the lock is held, which makes it certain that the folders are still there at
    // the check below.
    removals.start(taken->left);
    for (const auto& id : taken->left.ids) EXPECT_TRUE(fs::exists(snapshot_dir(store, id))) << id;
  }
  EXPECT_TRUE(removals.settle(snapshot_root(repo.data(), repo.tmp())));  // another store: nothing to wait for
  // The lock is free again, so settling finishes what the start could not do, and returns when the
  // folders are gone.
  ASSERT_TRUE(removals.settle(store));
  for (const auto& id : taken->left.ids) EXPECT_FALSE(fs::exists(snapshot_dir(store, id))) << id;
  // The removal goes by the ids it was given, so the snapshots that are still stacked keep their
  // manifests.
  for (const auto& id : undo) EXPECT_TRUE(fs::exists(snapshot_dir(store, id) / "manifest.json")) << id;
  EXPECT_TRUE(removals.settle(store));  // settled once, nothing left
}

TEST(Snapshot, TakingLeavingOutsideGitMakesNothing) {
  Repo repo;
  auto taken = take_snapshot_leaving(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->manifest);
  // Without a snapshot no stack is touched, so there is nothing for the caller to remove.
  EXPECT_THAT(taken->left.ids, IsEmpty());
  EXPECT_FALSE(fs::exists(snapshot_root(repo.data(), repo.dir())));
}

TEST(Snapshot, RecordAfterRunNeedsAnUndoSnapshot) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  // Having no snapshot to record into is a success that writes nothing.
  ASSERT_TRUE(record_after_run(repo.dir(), repo.data()));
  EXPECT_FALSE(fs::exists(repo.data()));
}

// A reading taken ahead is written as it is while its snapshot is still the
// newest; after a newer snapshot the record reads the tree again and writes
// into the newer one.
TEST(Snapshot, RecordAfterRunWritesAReadingAheadOnlyForTheSnapshotItWasReadFor) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  repo.commit();
  // A reading belongs to the snapshot on top of the undo stack, so without one there is no
  // reading.
  EXPECT_FALSE(read_after_run(repo.dir(), repo.data()));  // no undo snapshot yet
  auto first = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(first && *first);
  const fs::path store = snapshot_root(repo.data(), repo.dir());
  repo.write("a.txt", "changed\n");
  ASSERT_TRUE(record_after_run(repo.dir(), repo.data()));
  // Recorded without a reading ahead and kept as the expected text. The file is then removed, so
  // that finding it again proves the second record wrote it.
  const std::string direct = slurp(snapshot_dir(store, (*first)->id) / "after.json");
  fs::remove(snapshot_dir(store, (*first)->id) / "after.json");

  auto early = read_after_run(repo.dir(), repo.data());
  ASSERT_TRUE(early);
  // The reading carries the id it was made for, which is how the record later notices a newer
  // snapshot.
  EXPECT_EQ(early->undo_top, (*first)->id);
  ASSERT_TRUE(record_after_run(repo.dir(), repo.data(), *early));
  EXPECT_EQ(slurp(snapshot_dir(store, (*first)->id) / "after.json"), direct);

  auto second = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(second && *second);
  // Made after the reading, so the old reading does not know it. Finding it in the record shows
  // that the tree was read again.
  repo.write("b.txt", "b\n");
  ASSERT_TRUE(record_after_run(repo.dir(), repo.data(), *early));  // read for the older snapshot
  auto after = parse_after_run(slurp(snapshot_dir(store, (*second)->id) / "after.json"));
  ASSERT_TRUE(after);
  std::vector<std::string> keys;
  for (const auto& [k, v] : after->files) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("a.txt", "b.txt"));
  // The older snapshot keeps its own record, although the reading passed in was made for it.
  EXPECT_EQ(slurp(snapshot_dir(store, (*first)->id) / "after.json"), direct);
}

}  // namespace
}  // namespace tarnwick::gitsnap
