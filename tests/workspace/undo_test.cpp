// Undo and redo on real git repositories, compared with a tree oracle: the
// round trips, the checked undo's refusals, the problem list, the staging
// batches and two restores at once.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "snapshot_fixture.h"
#include "support/logging_git.h"
#include "workspace/undo.h"

namespace tarnwick::gitsnap {
namespace {

namespace fs = std::filesystem;

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::StartsWith;
using testing_support::Repo;
using testing_support::slurp;
using testing_support::Tree;
using testing_support::tree_of;

// A committed project with uncommitted work of every kind: the state a run
// starts from.
void set_up_before(Repo& repo) {
  // Each file stands for one state git can report: committed and clean, edited, deleted, staged
  // with more edits on top, renamed or untracked. Undo takes a different route for a path
  // depending on that state, so dropping a file here drops a route from the round trips.
  repo.init();
  repo.write(".gitignore", "build/\n");
  repo.write("mod.txt", "committed\n");
  repo.write("clean.txt", "clean\n");
  repo.write("del.txt", "to be deleted by the user\n");
  repo.write("staged.txt", "s0\n");
  repo.write("from name.txt", "rename me\n");
  // Committed as executable, so that the run's rewrite as 0644 loses something that comparing text
  // alone would miss.
  repo.write("run.sh", "echo hi\n", 0755);
  repo.write("dir/deep/file.txt", "deep\n");
  repo.link("link", "mod.txt");
  // As a glob, "a[1].txt" also names "a1.txt": every pathspec must be literal.
  repo.write("a1.txt", "committed a1\n");
  repo.write("a[1].txt", "committed bracket\n");
  repo.commit();
  fs::create_directories(repo.dir() / "nested");
  // An untracked folder with its own .git is not listed file by file by the outer repository, so
  // the snapshot meets a folder where it otherwise meets files.
  ASSERT_TRUE(gitsnap::git(repo.dir() / "nested", {"init", "-q"}));
  repo.write("nested/inner.txt", "a repository of its own\n");
  repo.write("a1.txt", "the user's a1\n");
  repo.write("mod.txt", "user's uncommitted edit\n");
  // Deleted on disk but still in the index. The commit has the file, yet undo must leave it
  // missing, as that was the user's state.
  repo.remove("del.txt");
  // From here staged.txt has three versions: s0 in the commit, s1 in the index and s2 on disk.
  // Undo has to give back the index and the disk separately, since neither can be worked out from
  // the other.
  repo.write("staged.txt", "s1 staged\n");
  repo.git({"add", "staged.txt"});
  repo.write("staged.txt", "s2 on top of staged\n");
  // A rename is one status record with two paths, and the new name is outside ASCII, which git
  // quotes unless it is asked for NUL-separated output.
  repo.git({"mv", "from name.txt", "tö name.txt"});
  repo.write("notes ü.txt", "untracked notes\n");
  // The same name as the file that describes a snapshot in the store, so a user's copy must not
  // land on top of it.
  repo.write("manifest.json", "{\"user\":1}\n");
}

// What an agent run does to it.
void run_edits(Repo& repo) {
  repo.write("mod.txt", "the run's edit\n");
  // This file was clean when the snapshot was taken, so the snapshot has no copy of it and undo
  // has to get the text back from git.
  repo.write("clean.txt", "the run changed a clean file\n");
  repo.write("staged.txt", "the run rewrote it\n");
  // Staging replaces s1 in the index as well, so afterwards s1 can only come from the staging tree
  // recorded with the snapshot.
  repo.git({"add", "staged.txt"});
  repo.write("tö name.txt", "renamed and edited\n");
  // The file was untracked, so git never had its text and the snapshot's copy is the one source
  // left.
  repo.remove("notes ü.txt");
  repo.write("new dir/created.txt", "made by the run\n");
  repo.write("run.sh", "echo changed\n", 0644);
  repo.write("manifest.json", "{\"run\":2}\n");
  repo.remove("dir/deep/file.txt");
  repo.write("build/out.o", "ignored output\n");
  repo.write("a[1].txt", "the run's bracket\n");
}

// The third argument of undo_redo_task chooses the direction, false for undo and true for redo.
// With force left false, the undo first checks for changes made since the run and may refuse.
Result<std::optional<Manifest>> undo_task(Repo& repo, bool force = false) {
  return undo_redo_task(repo.dir(), repo.data(), false, force);
}
Result<std::optional<Manifest>> redo_task(Repo& repo) { return undo_redo_task(repo.dir(), repo.data(), true, false); }

// The result holds paths and not contents, so a test can fetch it once and call read_stack again
// after each step to see the current stack.
StackFiles stacks_of(Repo& repo) { return stack_files(snapshot_root(repo.data(), repo.dir())); }

// Nothing to undo is a success holding nullopt, not an error. The last check makes sure that
// merely asking does not create the data folder.
TEST(Undo, EmptyStacksGiveNothing) {
  Repo repo;
  repo.init();
  auto u = undo_task(repo);
  ASSERT_TRUE(u);
  EXPECT_EQ(*u, std::nullopt);
  auto r = redo_task(repo);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, std::nullopt);
  EXPECT_FALSE(fs::exists(repo.data()));
}

TEST(Undo, RoundTripGivesBackTheExactTreesBothWays) {
  Repo repo;
  set_up_before(repo);
  // The oracle is read before the snapshot is taken, so a snapshot that disturbed the work tree or
  // the index would show up as a difference later.
  const Tree before = tree_of(repo);
  auto snap = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(snap && *snap) << (snap ? "" : snap.error().one_line());
  run_edits(repo);
  // Records the tree the run left. The plain undo below compares with it, and without it the run's
  // own edits could not be told from later ones by the user.
  ASSERT_TRUE(record_after_run(repo.dir(), repo.data()));
  const Tree after = tree_of(repo);
  // Guards the test itself: if the edits changed nothing, the comparisons after undo and redo
  // would prove nothing.
  ASSERT_NE(before, after);

  auto u = undo_task(repo);
  ASSERT_TRUE(u) << u.error().one_line();
  ASSERT_TRUE(*u);
  EXPECT_EQ((*u)->id, (*snap)->id);
  // Ignored output is not git's to list and stays.
  EXPECT_EQ(tree_of(repo, {"build"}), before);
  EXPECT_TRUE(fs::exists(repo.dir() / "build/out.o"));
  struct stat st {};
  ASSERT_EQ(::stat((repo.dir() / "run.sh").c_str(), &st), 0);
  // The mask drops the file type bits. The run left 0644, so this fails if undo brings back the
  // text without the executable bit.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  const auto stacks = stacks_of(repo);
  EXPECT_THAT(read_stack(stacks.undo), IsEmpty());
  // The undo first stored the tree it was about to overwrite, and that snapshot is now the one
  // redo entry. The restored snapshot has left the undo stack, and its folder is deleted with it.
  ASSERT_EQ(read_stack(stacks.redo).size(), 1u);
  EXPECT_FALSE(fs::exists(snapshot_dir(snapshot_root(repo.data(), repo.dir()), (*snap)->id)));

  auto r = redo_task(repo);
  ASSERT_TRUE(r) << r.error().one_line();
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->label, "pre-undo");
  // Nothing is excluded here: build/out.o is part of the run's tree and the undo left it on disk,
  // so the redone tree matches in full.
  EXPECT_EQ(tree_of(repo), after);
  EXPECT_THAT(read_stack(stacks.redo), IsEmpty());
  ASSERT_EQ(read_stack(stacks.undo).size(), 1u);

  // And back again: the "pre-redo" snapshot undoes the redo.
  auto u2 = undo_task(repo, true);
  ASSERT_TRUE(u2) << u2.error().one_line();
  EXPECT_EQ((*u2)->label, "pre-redo");
  EXPECT_EQ(tree_of(repo, {"build"}), before);
}

// git lists the store's own files as untracked; undo must neither store
// them nor delete them as files the run created.
TEST(Undo, ADataFolderInsideTheRepositoryIsLeftAlone) {
  Repo repo;
  set_up_before(repo);
  // The oracle is read on the next line, before the first snapshot creates this folder, so the
  // store's files are not in it.
  const fs::path data = repo.dir() / "data";
  const Tree before = tree_of(repo);
  auto snap = take_snapshot(repo.dir(), data, "pre-run");
  ASSERT_TRUE(snap && *snap);
  run_edits(repo);
  ASSERT_TRUE(record_after_run(repo.dir(), data));
  auto u = undo_redo_task(repo.dir(), data, false, false);
  ASSERT_TRUE(u) << u.error().one_line();
  // The run's ignored output and the store itself are both still on disk but absent from the
  // oracle, so both are left out of the comparison.
  const Tree undone = tree_of(repo, {"build", "data"});
  EXPECT_EQ(undone.entries, before.entries);
  EXPECT_EQ(undone.ls_files, before.ls_files);
  const fs::path store = snapshot_root(data, repo.dir());
  const auto redo = read_stack(stack_files(store).redo);
  ASSERT_EQ(redo.size(), 1u);
  // Had undo treated the store's files as made by the run, the snapshot it had just written for
  // redo would be gone. The redo below then proves that its contents can still be used.
  EXPECT_TRUE(fs::exists(snapshot_dir(store, redo[0]) / "manifest.json"));
  auto r = undo_redo_task(repo.dir(), data, true, false);
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_EQ(slurp(repo.dir() / "a[1].txt"), "the run's bracket\n");
}

// A workspace below the repository's top: paths are the workspace's, git
// works in the top with its own paths, and what lies outside is not touched.
TEST(Undo, AWorkspaceInASubfolderRestoresOnlyItself) {
  Repo repo;
  repo.init();
  repo.write("outside.txt", "outside committed\n");
  repo.write("app/src/main.c", "int main;\n");
  repo.write("app/clean.txt", "clean\n");
  repo.commit();
  repo.write("app/src/main.c", "user edit\n");
  repo.write("app/new notes.txt", "untracked\n");
  const fs::path ws = repo.dir() / "app";
  const Tree before = tree_of(repo);
  auto snap = take_snapshot(ws, repo.data(), "pre-run");
  ASSERT_TRUE(snap && *snap);
  // The paths are relative to app, so "src/main.c" and not "app/src/main.c". The clean file is not
  // listed, and neither is anything outside the workspace.
  EXPECT_THAT((*snap)->present, testing::UnorderedElementsAre("src/main.c", "new notes.txt"));
  repo.write("app/src/main.c", "run edit\n");
  repo.write("app/clean.txt", "run edit\n");
  repo.write("app/made/by run.txt", "new\n");
  ASSERT_TRUE(record_after_run(ws, repo.data()));
  // Made after the run was recorded, this edit would stop an unforced undo if it lay inside the
  // workspace. The undo below goes ahead, so the check looks no further than app.
  repo.write("outside.txt", "edited outside the workspace\n");
  auto u = undo_redo_task(ws, repo.data(), false, false);
  ASSERT_TRUE(u) << u.error().one_line();
  // The test takes back its own outside edit, so that the whole repository can be compared with
  // the oracle.
  repo.write("outside.txt", "outside committed\n");
  EXPECT_EQ(tree_of(repo), before);
}

// With copy detection on, git names a copy's source beside it; the source
// still exists, so undo must not delete it.
TEST(Undo, TheSourceOfACopyIsKept) {
  Repo repo;
  repo.init();
  repo.git({"config", "status.renames", "copies"});
  repo.write("a.txt", "line1\nline2\nline3\nline4\nline5\nline6\n");
  repo.commit();
  repo.write("b.txt", "line1\nline2\nline3\nline4\nline5\nline6\n");
  // Without this edit git would report b.txt as a plain addition: ordinary copy detection looks
  // for sources only among files changed in the same diff.
  repo.write("a.txt", "line1\nline2\nline3\nline4\nline5\nline6\nline7\n");
  repo.git({"add", "-A"});
  // With -z the new path comes first and its source follows as a field of its own. The length is
  // spelled out because the text contains NULs: 9 + 9 + 6 = 24 bytes, where a plain C string would
  // end after "M  a.txt".
  ASSERT_EQ(repo.git({"status", "--porcelain=v1", "-z"}), std::string("M  a.txt\0C  b.txt\0a.txt\0", 24));
  const Tree before = tree_of(repo);
  auto snap = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(snap && *snap);
  // A rename's source is gone and would belong in this list, but a copy's source still exists.
  // Listed here, a.txt would be deleted by the undo.
  EXPECT_THAT((*snap)->absent, IsEmpty());
  repo.write("b.txt", "the run\n");
  auto u = undo_task(repo, true);
  ASSERT_TRUE(u) << u.error().one_line();
  EXPECT_EQ(tree_of(repo), before);
}

// A refusal has to leave the files, the index and both stacks as they were, so all of them are
// read before the first attempt and compared after it.
TEST(Undo, RefusesAfterAUserEditAndChangesNothingThenForceRestores) {
  Repo repo;
  set_up_before(repo);
  const Tree before = tree_of(repo);
  ASSERT_TRUE(take_snapshot(repo.dir(), repo.data(), "pre-run"));
  run_edits(repo);
  ASSERT_TRUE(record_after_run(repo.dir(), repo.data()));
  repo.write("mod.txt", "the user edited after the run\n");
  const Tree edited = tree_of(repo);
  const auto stacks = stacks_of(repo);
  const auto undo_before = read_stack(stacks.undo);

  auto u = undo_task(repo);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().one_line(),
            "undo stopped, nothing was changed: since the last run, this changed outside Vesk and undo would "
            "overwrite it:\n  mod.txt\nCommit or copy that work first, or use `/undo force` to undo anyway.");
  EXPECT_EQ(tree_of(repo), edited);
  EXPECT_EQ(read_stack(stacks.undo), undo_before);
  EXPECT_THAT(read_stack(stacks.redo), IsEmpty());

  // A new untracked file the run did not leave counts as well: "these".
  repo.write("later.txt", "new after the run\n");
  auto u2 = undo_task(repo);
  ASSERT_FALSE(u2);
  EXPECT_THAT(u2.error().one_line(), HasSubstr("since the last run, these changed outside Vesk"));
  // The paths come sorted, not in the order they were changed: later.txt was written after mod.txt
  // but stands first.
  EXPECT_THAT(u2.error().one_line(), HasSubstr(":\n  later.txt\n  mod.txt\nCommit"));

  auto forced = undo_task(repo, true);
  ASSERT_TRUE(forced) << forced.error().one_line();
  // The oracle has neither the user's late edit nor later.txt, so force overwrote the one and
  // removed the other.
  EXPECT_EQ(tree_of(repo, {"build"}), before);
}

TEST(Undo, RefusesAfterANewCommitNamingBothShortIds) {
  Repo repo;
  set_up_before(repo);
  ASSERT_TRUE(take_snapshot(repo.dir(), repo.data(), "pre-run"));
  run_edits(repo);
  ASSERT_TRUE(record_after_run(repo.dir(), repo.data()));
  const std::string run_head = repo.head();
  // The commit also takes in what is already staged; --allow-empty merely lets it succeed if there
  // is nothing. What matters to the check is that HEAD no longer has the recorded id.
  repo.git({"commit", "-q", "--allow-empty", "-m", "user commit"});
  auto u = undo_task(repo);
  ASSERT_FALSE(u);
  // Only the start is pinned, up to the commit line, because more text follows it. The ids are cut
  // to seven digits, the run's first and the current one second.
  EXPECT_THAT(u.error().one_line(),
              StartsWith(fmt::format("undo stopped, nothing was changed: since the last run, this changed outside "
                                     "Vesk and undo would overwrite it:\n  new commits since the run ({} -> {})\n",
                                     run_head.substr(0, 7), repo.head().substr(0, 7))));
}

// With no record of the tree the run left, a later edit cannot be told from the run's own, so the
// edit to mod.txt is overwritten without force. The commit id is stored with the snapshot itself,
// so the second half still refuses once HEAD has moved.
TEST(Undo, WithoutAfterRunOnlyTheCommitIsCompared) {
  Repo repo;
  set_up_before(repo);
  const Tree before = tree_of(repo);
  ASSERT_TRUE(take_snapshot(repo.dir(), repo.data(), "pre-run"));
  run_edits(repo);  // the run never finished: no after.json
  repo.write("mod.txt", "edited by someone\n");
  auto u = undo_task(repo);
  ASSERT_TRUE(u) << u.error().one_line();
  EXPECT_EQ(tree_of(repo, {"build"}), before);

  ASSERT_TRUE(take_snapshot(repo.dir(), repo.data(), "pre-run"));
  repo.git({"commit", "-q", "--allow-empty", "-m", "x"});
  auto refused = undo_task(repo);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().one_line(), HasSubstr("new commits since the run"));
}

// The manifests are damaged by writing edited ones over them. Dropping the bad entry keeps it from
// blocking the snapshots below it, while its folder stays on disk so that the copies are not lost.
TEST(Undo, AnUnsafeManifestIsDroppedFromTheStackAndItsFolderStays) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  repo.commit();
  auto snap = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(snap && *snap);
  const fs::path store = snapshot_root(repo.data(), repo.dir());
  Manifest m = **snap;
  m.present = {"../escape.txt"};
  // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
  // before undo reads it.
  std::ofstream(snapshot_dir(store, m.id) / "manifest.json", std::ios::trunc) << manifest_json(m);
  // Force skips the check for later changes but not the check of the manifest's paths, so this
  // still fails.
  auto u = undo_task(repo, true);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().one_line(), fmt::format("snapshot {}: refusing unsafe path \"../escape.txt\" in manifest "
                                              "(snapshot {} was dropped from the stack)",
                                              m.id, m.id));
  EXPECT_THAT(read_stack(stack_files(store).undo), IsEmpty());
  EXPECT_TRUE(fs::exists(snapshot_dir(store, m.id)));
  // The manifest is rejected before the current tree is stacked for redo, so a failed attempt
  // leaves no redo entry.
  EXPECT_THAT(read_stack(stack_files(store).redo), IsEmpty());

  // A manifest naming another id.
  auto other = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(other && *other);
  Manifest wrong = **other;
  wrong.id = "s1_0";
  std::ofstream(snapshot_dir(store, (*other)->id) / "manifest.json", std::ios::trunc) << manifest_json(wrong);
  auto u2 = undo_task(repo);
  ASSERT_FALSE(u2);
  EXPECT_THAT(u2.error().one_line(), StartsWith(fmt::format("snapshot {}: manifest names a different id (s1_0)",
                                                            (*other)->id)));
  // Ids become folder names below the store, so one with a path separator is refused before it can
  // lead elsewhere.
  EXPECT_FALSE(read_manifest(store, "../s1"));
  EXPECT_EQ(read_manifest(store, "a/b").error().one_line(), "refusing snapshot id \"a/b\": not written by tarnwick");
}

// Unlike a refusal, this error comes after the work is done: the files are restored, the snapshot
// has moved off the undo stack and a redo is possible. The error only carries the list of what was
// left.
TEST(Undo, ProblemsAreListedAndTheRestStillRestored) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "a\n");
  repo.write("tracked.txt", "t\n");
  repo.commit();
  // One byte over the limit, the smallest file that is skipped.
  repo.write("big.bin", std::string(kMaxFileBytes + 1, 'b'));
  repo.write("a.txt", "before\n");
  fs::create_directories(repo.dir() / "now a folder");
  auto snap = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(snap && *snap);
  ASSERT_EQ((*snap)->skipped, std::vector<std::string>{"big.bin"});
  // An absent path that is a folder now stays.
  const fs::path store = snapshot_root(repo.data(), repo.dir());
  Manifest m = **snap;
  // Git does not list empty folders, so the snapshot could not have named this one; it is added by
  // hand. It adds no problem of its own, which is why the message below counts 1 path and not 2.
  m.absent.push_back("now a folder");
  std::ofstream(snapshot_dir(store, m.id) / "manifest.json", std::ios::trunc) << manifest_json(m);
  repo.write("a.txt", "after\n");
  repo.write("tracked.txt", "changed by the run\n");

  auto u = undo_task(repo);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().one_line(),
            "undo restored what it could, but 1 path(s) need a look:\n  big.bin: too big to snapshot, left as it is");
  // The two files come from different sources: a.txt had uncommitted text and is put back from its
  // copy, while tracked.txt was clean and is put back from git.
  EXPECT_EQ(slurp(repo.dir() / "a.txt"), "before\n");
  EXPECT_EQ(slurp(repo.dir() / "tracked.txt"), "t\n");
  EXPECT_TRUE(fs::is_directory(repo.dir() / "now a folder"));
  EXPECT_EQ(read_stack(stack_files(store).redo).size(), 1u);
  EXPECT_THAT(read_stack(stack_files(store).undo), IsEmpty());
}

TEST(Undo, GoneStagingFallsBackToTheCommitAndSaysSo) {
  Repo repo;
  repo.init();
  repo.write("clean.txt", "committed\n");
  repo.commit();
  auto snap = take_snapshot(repo.dir(), repo.data(), "pre-run");
  ASSERT_TRUE(snap && *snap);
  const fs::path store = snapshot_root(repo.data(), repo.dir());
  Manifest m = **snap;
  // Well formed as an object id, but git has no such object, as when a recorded tree has been
  // pruned.
  m.index_tree = "1111111111111111111111111111111111111111";
  std::ofstream(snapshot_dir(store, m.id) / "manifest.json", std::ios::trunc) << manifest_json(m);
  repo.write("clean.txt", "changed by the run\n");
  auto u = undo_task(repo);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().one_line(),
            "undo restored what it could, but 1 path(s) need a look:\n  the recorded staging is gone from git; "
            "staging was left as it is");
  // The snapshot holds no copy of a clean file, so its text comes from git. With the recorded
  // staging gone, the commit is the source left.
  EXPECT_EQ(slurp(repo.dir() / "clean.txt"), "committed\n");
}

// A stored copy that cannot be put back keeps its snapshot on its stack
// with the folder, the only place its bytes still are: what stands in its
// way is in no snapshot, as git ignores it (an ignored file where its folder
// was, a folder in its place holding an ignored file). Once that is gone, the
// plain undo goes ahead: its check compares with the tree the first undo
// left.
TEST(Undo, AStoredCopyThatCannotBePutBackKeepsItsSnapshotOnTheStack) {
  for (const bool file_in_the_way : {false, true}) {
    SCOPED_TRACE(file_in_the_way ? "a file where its folder was" : "a folder in its place");
    Repo repo;
    repo.init();
    repo.write("base.txt", "b\n");
    repo.commit();
    // Neither file is ever committed or staged, so the snapshot's copies are the only source for
    // both.
    repo.write("a/b.txt", "before the run\n");
    repo.write("other.txt", "other before\n");
    const Tree before = tree_of(repo);
    auto snap = take_snapshot(repo.dir(), repo.data(), "pre-run");
    ASSERT_TRUE(snap && *snap);
    repo.remove("a");
    std::string in_the_way;
    if (file_in_the_way) {
      // The rule goes into .git/info/exclude because a .gitignore in the work tree would itself be
      // a new untracked file and change the tree being compared.
      repo.write(".git/info/exclude", "/a\n");
      repo.write("a", "ignored, and so in no snapshot\n");
      in_the_way = "a/b.txt: a stands where its folder must be and no snapshot holds it; not restored";
    } else {
      repo.write(".git/info/exclude", "keep.o\n");
      // Writing below a/b.txt turns that path into a folder, which would have to be emptied before
      // the file could return.
      repo.write("a/b.txt/keep.o", "ignored, and so in no snapshot\n");
      in_the_way = "a/b.txt: the folder in its place holds a/b.txt/keep.o, which no snapshot holds; not restored";
    }
    repo.write("other.txt", "other after\n");
    ASSERT_TRUE(record_after_run(repo.dir(), repo.data()));
    auto u = undo_task(repo);
    ASSERT_FALSE(u);
    const fs::path store = snapshot_root(repo.data(), repo.dir());
    const fs::path folder = snapshot_dir(store, (*snap)->id);
    // The count of 2 is the blocked path plus the line about the kept snapshot; other.txt was
    // restored and is not counted.
    EXPECT_EQ(u.error().one_line(),
              fmt::format("undo restored what it could, but 2 path(s) need a look:\n  {}\n  snapshot {} stays on "
                          "the undo stack, its copies kept in {}",
                          in_the_way, (*snap)->id, folder.string()));
    EXPECT_EQ(slurp(repo.dir() / "other.txt"), "other before\n");
    EXPECT_EQ(slurp(copies_dir(store, (*snap)->id) / "a/b.txt"), "before the run\n");
    EXPECT_EQ(read_stack(stack_files(store).undo), std::vector<std::string>{(*snap)->id});
    // Both stacks have an entry now: the snapshot that could not be finished, and the tree from
    // before this partial undo.
    EXPECT_EQ(read_stack(stack_files(store).redo).size(), 1u);

    repo.remove("a");
    repo.write(".git/info/exclude", "");
    auto again = undo_task(repo);
    ASSERT_TRUE(again) << again.error().one_line();
    EXPECT_EQ(tree_of(repo), before);
    EXPECT_THAT(read_stack(stack_files(store).undo), IsEmpty());
    EXPECT_FALSE(fs::exists(folder));
  }
}

// A restore whose process died mid-way (its journal left, the snapshot of
// the tree before written but not yet stacked, one file put back) is
// finished by the next holder of the store's lock: the next snapshot first,
// a redo first and then itself, an undo as its answer.
TEST(Undo, ARestoreLeftUnderWayIsFinishedByTheNextHolderOfTheLock) {
  enum class Next { snapshot, redo, undo };
  for (const Next next : {Next::snapshot, Next::redo, Next::undo}) {
    // The trace shows a number: 0 for the snapshot, 1 for the redo and 2 for the undo.
    SCOPED_TRACE(static_cast<int>(next));
    Repo repo;
    set_up_before(repo);
    const Tree before = tree_of(repo);
    auto snap = take_snapshot(repo.dir(), repo.data(), "pre-run");
    ASSERT_TRUE(snap && *snap);
    run_edits(repo);
    ASSERT_TRUE(record_after_run(repo.dir(), repo.data()));
    const Tree after = tree_of(repo);
    const fs::path store = snapshot_root(repo.data(), repo.dir());
    const auto stacks = stack_files(store);
    auto pre_undo = write_snapshot(repo.dir(), repo.data(), "pre-undo");
    ASSERT_TRUE(pre_undo && *pre_undo);
    // The journal names the snapshot being restored, the stack it leaves, the stack that receives
    // the other one, and the snapshot of the tree before the restore.
    ASSERT_TRUE(write_journal(store, {(*snap)->id, "undo.json", "redo.json", (*pre_undo)->id}));
    // The same text as in the oracle, so this path is already back when the restore is finished.
    // It has to be written after the pre-undo snapshot, which would otherwise hold this text, and
    // the redo could not reach the run's tree.
    repo.write("mod.txt", "user's uncommitted edit\n");

    switch (next) {
      case Next::snapshot: {
        auto taken = take_snapshot(repo.dir(), repo.data(), "pre-run");
        ASSERT_TRUE(taken && *taken) << (taken ? "" : taken.error().one_line());
        // The interrupted undo was finished before the new snapshot was taken, so the new one
        // describes the user's tree and is alone on the undo stack.
        EXPECT_EQ(tree_of(repo, {"build"}), before);
        EXPECT_EQ(read_stack(stacks.undo), std::vector<std::string>{(*taken)->id});
        break;
      }
      case Next::redo: {
        auto r = redo_task(repo);
        ASSERT_TRUE(r && *r) << (r ? "" : r.error().one_line());
        // Finishing the undo puts the pre-undo snapshot on the redo stack, and the redo then takes
        // it from there. The one undo entry checked below is what the redo stored on its way.
        EXPECT_EQ((*r)->id, (*pre_undo)->id);
        EXPECT_EQ(tree_of(repo), after);
        EXPECT_EQ(read_stack(stacks.undo).size(), 1u);
        break;
      }
      case Next::undo: {
        auto u = undo_task(repo);
        ASSERT_TRUE(u && *u) << (u ? "" : u.error().one_line());
        // The finished restore is itself the answer. A second undo on top of it would have found
        // an empty stack and returned nullopt.
        EXPECT_EQ((*u)->id, (*snap)->id);
        EXPECT_EQ(tree_of(repo, {"build"}), before);
        EXPECT_THAT(read_stack(stacks.undo), IsEmpty());
        EXPECT_EQ(read_stack(stacks.redo), std::vector<std::string>{(*pre_undo)->id});
        break;
      }
    }
    EXPECT_FALSE(fs::exists(journal_file(store)));
    EXPECT_FALSE(fs::exists(snapshot_dir(store, (*snap)->id)));
  }
}

// 450 recorded paths: their staging is reset in commands of 200, 200 and
// 50 paths, seen through a git on PATH that logs its calls.
TEST(Undo, StagingIsResetInBatchesOfTwoHundred) {
  Repo repo;
  repo.init();
  repo.write("base.txt", "b\n");
  repo.commit();
  for (int i = 0; i < 450; ++i) repo.write(fmt::format("many/f {:03}.txt", i), fmt::format("{}\n", i));
  repo.git({"add", "many"});
  const Tree before = tree_of(repo);
  ASSERT_TRUE(take_snapshot(repo.dir(), repo.data(), "pre-run"));
  // Only 150 of the 450 files change, yet the batches cover every recorded path and not just the
  // changed ones.
  for (int i = 0; i < 450; i += 3) repo.write(fmt::format("many/f {:03}.txt", i), "run\n");
  repo.git({"add", "-A"});

  const fs::path bin = repo.tmp() / "bin";
  const fs::path log = repo.tmp() / "git.log";
  fs::create_directories(bin);
  {
    std::ofstream w(bin / "git");
    // Git is called with --literal-pathspecs first, so the command is the second argument. The
    // script logs the argument count of each reset, then runs the real git by its full path, as a
    // lookup on PATH would find this script again.
    w << "#!/bin/sh\nif [ \"$2\" = reset ]; then echo $# >> '" << log.string() << "'; fi\nexec /usr/bin/git \"$@\"\n";
  }
  ::chmod((bin / "git").c_str(), 0755);
  // Copied before PATH is changed, because the pointer from getenv may not survive setenv.
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  auto u = undo_task(repo, true);
  ::setenv("PATH", old_path.c_str(), 1);
  // PATH is already back by now: a failing ASSERT returns from the test, and the altered PATH
  // would leak into the tests after it.
  ASSERT_TRUE(u) << u.error().one_line();
  // "--literal-pathspecs reset -q {tree} --" and the paths.
  EXPECT_EQ(slurp(log), "205\n205\n55\n");
  EXPECT_EQ(tree_of(repo), before);
}

TEST(Undo, TwoRestoresAtOnceRunOneAfterTheOther) {
  Repo repo;
  repo.init();
  repo.write("a.txt", "v0\n");
  repo.commit();
  const Tree v0 = tree_of(repo);
  ASSERT_TRUE(take_snapshot(repo.dir(), repo.data(), "pre-run"));
  repo.write("a.txt", "v1\n");
  // Fifty more files give the newer snapshot more to restore, so the two undos have time to
  // overlap.
  for (int i = 0; i < 50; ++i) repo.write(fmt::format("gen/{}.txt", i), "x\n");
  ASSERT_TRUE(take_snapshot(repo.dir(), repo.data(), "pre-run"));
  repo.write("a.txt", "v2\n");
  repo.remove("gen");

  // A starting gate: both threads wait on the shared future and set_value releases them together.
  // A plain future could not be waited on from two threads.
  std::promise<void> go;
  std::shared_future<void> start = go.get_future().share();
  auto one = [&] {
    start.wait();
    return undo_task(repo, true);
  };
  // The launch policy is needed: by default the call may be put off until get, and both undos
  // would then run in turn on this thread.
  auto f1 = std::async(std::launch::async, one);
  auto f2 = std::async(std::launch::async, one);
  go.set_value();
  auto r1 = f1.get();
  auto r2 = f2.get();
  ASSERT_TRUE(r1) << r1.error().one_line();
  ASSERT_TRUE(r2) << r2.error().one_line();
  ASSERT_TRUE(*r1 && *r2);
  // Each call took its own snapshot, one going from v2 to v1 and the other from v1 to v0. Which
  // thread gets which is open, so only the difference between the ids is checked.
  EXPECT_NE((*r1)->id, (*r2)->id);
  EXPECT_EQ(tree_of(repo), v0);
  const auto stacks = stacks_of(repo);
  EXPECT_THAT(read_stack(stacks.undo), IsEmpty());
  // Each undo stored the tree it found, so two undos leave two redo entries.
  EXPECT_EQ(read_stack(stacks.redo).size(), 2u);
}

TEST(Undo, RestoreToCommittedPutsBackOrRemovesOnePath) {
  Repo repo;
  repo.init();
  repo.write("kept.txt", "committed\n");
  repo.write(".gitignore", "*.log\n");
  repo.commit();
  const std::string head = repo.head();
  repo.write("kept.txt", "changed\n");
  repo.write("new.txt", "new\n");
  repo.git({"add", "new.txt"});
  repo.write("out.log", "ignored\n");
  repo.git({"add", "-f", "out.log"});
  ProblemList problems;
  const std::optional<std::string> ref = head;
  // Three cases against the same commit: kept.txt is in it and is put back, new.txt is not and is
  // removed, and out.log is not but is ignored, so it only leaves the index.
  restore_to_committed(repo.dir(), "kept.txt", "kept.txt", repo.dir() / "kept.txt", ref, problems);
  restore_to_committed(repo.dir(), "new.txt", "new.txt", repo.dir() / "new.txt", ref, problems);
  restore_to_committed(repo.dir(), "out.log", "out.log", repo.dir() / "out.log", ref, problems);
  EXPECT_THAT(problems, IsEmpty());
  EXPECT_EQ(slurp(repo.dir() / "kept.txt"), "committed\n");
  EXPECT_FALSE(fs::exists(repo.dir() / "new.txt"));
  EXPECT_TRUE(fs::exists(repo.dir() / "out.log"));  // ignored: the user's
  EXPECT_EQ(repo.git({"ls-files"}), ".gitignore\nkept.txt\n");

  // Without a reference the index is the source; a path it lacks is a problem.
  repo.write("kept.txt", "again\n");
  // The edit was never staged, so the index still has the committed text.
  restore_to_committed(repo.dir(), "kept.txt", "kept.txt", repo.dir() / "kept.txt", std::nullopt, problems);
  EXPECT_EQ(slurp(repo.dir() / "kept.txt"), "committed\n");
  restore_to_committed(repo.dir(), "no*such", "no*such", repo.dir() / "no*such", std::nullopt, problems);
  // The list was empty until now and is reused, so its one entry comes from the last call, and
  // restoring kept.txt added none.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_THAT(problems[0], StartsWith("no*such: git --literal-pathspecs checkout -- no*such failed: "));

  ProblemList removal;
  fs::create_directories(repo.dir() / "folder");
  // Neither a folder nor a missing path counts as a problem: the first is left standing and the
  // second is already as wanted.
  remove_file_if_present(repo.dir() / "folder", "folder", removal);
  remove_file_if_present(repo.dir() / "missing", "missing", removal);
  EXPECT_THAT(removal, IsEmpty());
  EXPECT_TRUE(fs::is_directory(repo.dir() / "folder"));
}

// A run that changed tracked files that were clean before it (so the
// snapshot holds none of them), added one and left one untracked: the undo
// puts everything back with the same git commands for 2 files as for 200.
TEST(Undo, PuttingBackChangedTrackedFilesTakesTheSameGitCommandsForAnyNumber) {
  std::map<int, std::vector<std::string>> commands_for;
  for (const int files : {2, 200}) {
    Repo repo;
    repo.init();
    repo.write(".gitignore", "*.log\n");
    for (int i = 0; i < files; ++i) repo.write(fmt::format("src/f{:03}.c", i), fmt::format("int f{}(void);\n", i));
    repo.commit();
    Tree before = tree_of(repo);
    ASSERT_TRUE(take_snapshot(repo.dir(), repo.data(), "pre-run"));
    for (int i = 0; i < files; ++i) repo.write(fmt::format("src/f{:03}.c", i), "changed by the run\n");
    repo.write("src/added.c", "new\n");
    repo.write("kept.log", "forced\n");
    repo.git({"add", "src/added.c"});
    repo.git({"add", "-f", "kept.log"});
    repo.write("notes.txt", "untracked\n");
    ASSERT_TRUE(record_after_run(repo.dir(), repo.data()));

    testsupport::LoggingGit logged(repo.tmp());
    {
      // On PATH only for this block, so the git calls that tree_of makes afterwards are not
      // counted.
      testsupport::LoggingGit::OnPath on_path(logged);
      auto u = undo_task(repo);
      ASSERT_TRUE(u && *u) << (u ? "nothing undone" : u.error().one_line());
    }
    // The commands of one round run at once, so they are logged in any order.
    std::vector<std::string> commands;
    // Keeps the first two words, so that "--literal-pathspecs checkout -- x" becomes
    // "--literal-pathspecs checkout" and file names do not make the lists differ. A call with
    // fewer than two spaces is kept whole, since the failed search gives npos.
    for (const auto& call : logged.calls()) commands.push_back(call.substr(0, call.find(' ', call.find(' ') + 1)));
    std::sort(commands.begin(), commands.end());
    commands_for[files] = commands;
    EXPECT_EQ(logged.count("cat-file"), 2u) << files;  // the recorded staging, then the batch
    EXPECT_EQ(logged.count("checkout"), 1u) << files;
    Tree after = tree_of(repo, {"kept.log"});
    before.entries.erase("kept.log");
    EXPECT_EQ(after, before) << files;
    EXPECT_TRUE(fs::exists(repo.dir() / "kept.log")) << "ignored: the user's";
  }
  EXPECT_EQ(commands_for[2], commands_for[200]);
  // Equal lists alone would still pass if both sizes grew by the same number of commands, so the
  // total has a ceiling too.
  EXPECT_LE(commands_for[200].size(), 14u) << testing::PrintToString(commands_for[200]);
}

// The batched put-back against one path at a time, on two copies of the
// same repository: the same tree, index and problems, in the same order.
TEST(Undo, PuttingBackInBatchesMatchesOnePathAtATime) {
  struct Case {
    const char* name;
    bool with_head;  // the reference is HEAD's commit, else none (the index)
  };
  const auto set_up = [](Repo& repo) {
    repo.init();
    repo.write(".gitignore", "*.tmp\n");
    repo.write("kept.txt", "committed\n");
    // As a glob this name also matches starX.txt. The two have different texts, so a pathspec not
    // taken literally would show.
    repo.write("star*.txt", "committed star\n");
    repo.write("starX.txt", "committed X\n");
    // A line break in the name would split a list sent to git one path per line, so the batch has
    // to separate paths by NUL.
    repo.write("line\nbreak.txt", "committed line\n");
    repo.commit();
    repo.write("kept.txt", "changed\n");
    repo.write("star*.txt", "changed star\n");
    repo.write("starX.txt", "changed X, a glob's match\n");
    repo.write("line\nbreak.txt", "changed line\n");
    repo.write("new.txt", "new\n");
    repo.git({"add", "new.txt"});
    repo.write("forced.tmp", "ignored\n");
    repo.git({"add", "-f", "forced.tmp"});
    // Sorts before ".gitignore", whose change it must not yet see.
    repo.write("-early.tmp", "before the rules\n");
    // The -- keeps git from reading the name as an option.
    repo.git({"add", "-f", "--", "-early.tmp"});
    // The work tree now ignores nothing until .gitignore is put back, so the result for a .tmp
    // file depends on whether it is handled before or after that.
    repo.write(".gitignore", "");
  };
  // With the commit as reference, -early.tmp is handled while no rule applies and is removed. Then
  // .gitignore brings back *.tmp, so forced.tmp counts as ignored and stays on disk. A batch that
  // asked about all paths at once would treat the two alike.
  const std::vector<std::string> order = {"-early.tmp", ".gitignore", "forced.tmp", "kept.txt", "line\nbreak.txt",
                                          "new.txt",    "no*such",    "star*.txt",  "starX.txt"};
  for (const Case& c : {Case{"with the commit", true}, Case{"from the index", false}}) {
    Repo one, all;
    // Both repositories get the same steps, so any difference at the end comes from how the paths
    // were put back.
    set_up(one);
    set_up(all);
    std::vector<CommittedPath> paths;
    for (const auto& rel : order) paths.push_back({rel, rel, all.dir() / rel});
    ProblemList single, batched;
    for (const auto& rel : order) {
      const std::optional<std::string> ref = c.with_head ? std::optional(one.head()) : std::nullopt;
      restore_to_committed(one.dir(), rel, rel, one.dir() / rel, ref, single);
    }
    const std::optional<std::string> ref = c.with_head ? std::optional(all.head()) : std::nullopt;
    testsupport::LoggingGit logged(all.tmp());
    {
      testsupport::LoggingGit::OnPath on_path(logged);
      restore_all_to_committed(all.dir(), paths, ref, batched);
    }
    // Read before the trees, and compared as whole lists, so the order of the problems counts as
    // well as their text.
    EXPECT_EQ(batched, single) << c.name;
    // From the index, the path it lacks fails the batch: each path is then
    // put back on its own, and only that one is a problem.
    if (!c.with_head) {
      EXPECT_THAT(single, ElementsAre(StartsWith("no*such: git --literal-pathspecs checkout -- no*such failed: ")));
    }
    EXPECT_EQ(tree_of(all), tree_of(one)) << c.name;
    if (c.with_head) {
      // The limit is checked only with the commit, because from the index the failed batch is
      // followed by a command for each path.
      EXPECT_LE(logged.calls().size(), 9u) << c.name << testing::PrintToString(logged.calls());
    }
  }
}

}  // namespace
}  // namespace tarnwick::gitsnap
