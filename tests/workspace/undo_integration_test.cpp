// Undo and redo after a real run: the built `tarnwick --headless` program
// edits a git project against the fake model server (its run pipeline takes
// the "pre-run" snapshot and records the run's end), then undo gives back
// the exact tree from before the run and redo the edited one: also across
// changes between files, folders and links, with the mode bits, after an
// undo killed mid-way and with a stack file that cannot be written.
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_program.h"
#include "snapshot_fixture.h"
#include "support/fake_llm.h"
#include "workspace/undo.h"

namespace tarnwick::gitsnap {
namespace {

namespace fs = std::filesystem;

using fake_llm::Endpoint;
using fake_llm::Match;
using fake_llm::Rule;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;
using testing_support::Repo;
using testing_support::slurp;
using testing_support::Tree;
using testing_support::tree_of;

Rule once(fake_llm::Response r) { return fake_llm::chat_once(std::move(r)); }

TEST(UndoAfterHeadlessRun, GivesBackThePriorTreeAndRedoTheEditedOne) {
  Repo repo;
  repo.init();
  repo.write(".gitignore", "out/\n");
  repo.write("greet.sh", "echo helo world\n", 0755);
  repo.write("lib/util.txt", "committed\n");
  repo.commit();
  // Uncommitted work of the user's before the run.
  repo.write("lib/util.txt", "the user's uncommitted edit\n");
  repo.write("scratch notes ü.txt", "untracked\n");
  repo.write("staged.txt", "staged only\n");
  repo.git({"add", "staged.txt"});
  const Tree before = tree_of(repo);

  fake_llm::Script script;
  fake_llm::FakeLlm llm{script};
  llm.add_rule(once(fake_llm::tool_response("edit", R"({"path":"greet.sh","old_str":"helo","new_str":"hello"})")));
  llm.add_rule(once(fake_llm::tool_response("write", R"({"path":"docs/new file.md","content":"written by the run\n"})")));
  llm.add_rule(once(fake_llm::tool_response("edit",
                                            R"({"path":"lib/util.txt","old_str":"uncommitted","new_str":"run's"})")));
  llm.add_rule(once(fake_llm::tool_response("bash", R"({"command":"mkdir -p out && echo built > out/result.txt"})")));
  llm.add_rule(once(fake_llm::text_response("Done.")));
  ASSERT_TRUE(llm.start());
  const fs::path data_home = repo.tmp() / "xdg-data";
  const std::vector<std::string> env =
      testsupport::program_env(repo.tmp(), llm.base_url(), {"XDG_DATA_HOME=" + data_home.string()});
  const auto o = testsupport::run_program({"--port", "0", "--headless", "--yes", "fix the greeting"}, env, repo.dir());
  llm.stop();
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  EXPECT_EQ(o.err.find("[snapshot]"), std::string::npos) << o.err;
  ASSERT_EQ(slurp(repo.dir() / "greet.sh"), "echo hello world\n");
  ASSERT_EQ(slurp(repo.dir() / "docs/new file.md"), "written by the run\n");
  const Tree edited = tree_of(repo);

  const fs::path data = data_home / "tarnwick";
  const fs::path store = snapshot_root(data, repo.dir());
  const auto undo_ids = read_stack(stack_files(store).undo);
  ASSERT_THAT(undo_ids, SizeIs(1)) << o.err;
  EXPECT_TRUE(fs::exists(snapshot_dir(store, undo_ids[0]) / "after.json"));

  // The checked undo: nobody changed anything since the run.
  auto u = undo_redo_task(repo.dir(), data, false, false);
  ASSERT_TRUE(u) << u.error().one_line();
  ASSERT_TRUE(*u);
  EXPECT_EQ((*u)->label, "pre-run");
  // The run's ignored output is not git's to list and stays.
  EXPECT_EQ(tree_of(repo, {"out"}), before);
  EXPECT_EQ(slurp(repo.dir() / "out/result.txt"), "built\n");

  auto r = undo_redo_task(repo.dir(), data, true, false);
  ASSERT_TRUE(r) << r.error().one_line();
  ASSERT_TRUE(*r);
  EXPECT_EQ(tree_of(repo), edited);
}

// A real repository, the program run in it against the fake model server
// with its data folder under the repository's temporary folder, and the
// store's consistency: every snapshot folder on a stack, every stacked
// snapshot with its folder, no restore under way.
class HeadlessUndo : public ::testing::Test {
 protected:
  void SetUp() override { fresh_repo(); }
  void TearDown() override { llm_.stop(); }

  // Starts again in a new repository.
  void fresh_repo() {
    repo_ = std::make_unique<Repo>();
    repo_->init();
  }
  Repo& repo() { return *repo_; }

  std::vector<std::string> env(std::vector<std::string> extra = {}) {
    if (!llm_.running()) {
      EXPECT_TRUE(llm_.start());
    }
    return testsupport::program_env(repo_->tmp(), llm_.base_url(), extra);
  }
  // A run whose model makes one bash call of `command`, then ends.
  void run_bash(const std::string& command) {
    llm_.add_rule(once(fake_llm::tool_response("bash", nlohmann::json{{"command", command}}.dump())));
    llm_.add_rule(once(fake_llm::text_response("Done.")));
    const auto o = testsupport::run_program({"--port", "0", "--headless", "--yes", "change the tree"}, env(),
                                            repo_->dir());
    ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  }
  // `tarnwick --headless {line}`.
  testsupport::Outcome command(const std::string& line, std::vector<std::string> extra = {}) {
    return testsupport::run_program({"--port", "0", "--headless", line}, env(std::move(extra)), repo_->dir());
  }
  void expect_done(const std::string& line) {
    const auto o = command(line);
    EXPECT_EQ(o.status, 0) << line << "\n" << o.out << "\n--- stderr ---\n" << o.err;
    EXPECT_THAT(o.out, HasSubstr("] restored snapshot ")) << line;
  }

  fs::path store() const { return snapshot_root(repo_->tmp() / "data" / "tarnwick", repo_->dir()); }
  std::vector<std::string> undo_ids() const { return read_stack(stack_files(store()).undo); }
  std::vector<std::string> redo_ids() const { return read_stack(stack_files(store()).redo); }

  void expect_store_consistent() const {
    std::set<std::string> stacked, folders;
    for (const auto& id : undo_ids()) stacked.insert(id);
    for (const auto& id : redo_ids()) stacked.insert(id);
    for (const auto& entry : fs::directory_iterator(store())) {
      if (entry.is_directory() && is_snapshot_id(entry.path().filename().string()))
        folders.insert(entry.path().filename().string());
    }
    EXPECT_EQ(folders, stacked);
    EXPECT_FALSE(fs::exists(journal_file(store())));
  }

  std::unique_ptr<Repo> repo_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
};

// A run turns the file `u` into a folder and the folder `v` into a file;
// undo and redo each give back the other tree, tracked or untracked.
TEST_F(HeadlessUndo, AFileTurnedIntoAFolderAndAFolderIntoAFileRoundTrip) {
  for (const bool tracked : {true, false}) {
    SCOPED_TRACE(tracked ? "tracked" : "untracked");
    fresh_repo();
    repo().write("base.txt", "base\n");
    if (!tracked) repo().commit();
    repo().write("u", "u was a file\n");
    repo().write("v/f", "f in the folder v\n");
    if (tracked) repo().commit();
    const Tree before = tree_of(repo());
    run_bash("rm u && mkdir u && echo g > u/g && rm -r v && echo 'v is a file now' > v");
    ASSERT_TRUE(fs::is_directory(repo().dir() / "u"));
    const Tree after = tree_of(repo());

    expect_done("/undo");
    EXPECT_EQ(tree_of(repo()), before);
    EXPECT_THAT(undo_ids(), IsEmpty());
    expect_done("/redo");
    EXPECT_EQ(tree_of(repo()), after);
    expect_done("/undo");
    EXPECT_EQ(tree_of(repo()), before);
    expect_store_consistent();
  }
}

// The run replaced an untracked folder by a link to a folder outside the
// repository: undo removes the link and puts the folder's file back, never
// writing through the link.
TEST_F(HeadlessUndo, AFolderReplacedByALinkComesBackWithItsFile) {
  repo().write("base.txt", "base\n");
  repo().commit();
  const std::string bytes("only copy\0\xff\n", 12);
  repo().write("v/f.bin", bytes);
  const Tree before = tree_of(repo());
  fs::create_directories(repo().tmp() / "elsewhere");
  run_bash("rm -r v && ln -s ../elsewhere v");
  ASSERT_TRUE(fs::is_symlink(repo().dir() / "v"));

  expect_done("/undo");
  EXPECT_EQ(slurp(repo().dir() / "v/f.bin"), bytes);
  EXPECT_EQ(tree_of(repo()), before);
  EXPECT_TRUE(fs::is_empty(repo().tmp() / "elsewhere"));
  expect_store_consistent();
}

// Set-user-ID, set-group-ID and sticky bits travel with the stored copies.
TEST_F(HeadlessUndo, AFileKeepsItsSetGroupIdBitThroughUndoAndRedo) {
  repo().write("base.txt", "base\n");
  repo().commit();
  repo().write("tool.sh", "echo one\n", 02755);
  repo().write("shared.txt", "sticky\n", 01644);
  struct stat st {};
  ASSERT_EQ(::stat((repo().dir() / "tool.sh").c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 07777, 02755u) << "the file system refused the set-group-ID bit";
  const Tree before = tree_of(repo());
  run_bash("chmod 0644 tool.sh shared.txt && echo two >> tool.sh && echo more >> shared.txt");
  const Tree after = tree_of(repo());

  expect_done("/undo");
  ASSERT_EQ(::stat((repo().dir() / "tool.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 02755u);
  EXPECT_EQ(tree_of(repo()), before);
  expect_done("/redo");
  EXPECT_EQ(tree_of(repo()), after);
}

// An undo killed with SIGKILL once it has put back the stored copies (a git
// on PATH holds the staging reset until the program is gone): the next start
// finishes it, so `/redo` gives back the run's tree and `/undo` finds nothing
// more to undo, and no snapshot folder is left on no stack.
TEST_F(HeadlessUndo, AnUndoKilledMidwayIsFinishedAtTheNextStart) {
  struct Case {
    std::string next;      // the command after the kill
    bool want_run_tree;    // the run's tree, else the tree before the run
    std::string want_out;  // in standard output
  };
  const Case cases[] = {
      {"/redo", true, "[redo] restored snapshot "},
      {"/undo", false, "[undo] nothing to undo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.next);
    fresh_repo();
    const fs::path bin = repo().tmp() / "bin";
    const fs::path held = repo().tmp() / "reset held";
    fs::create_directories(bin);
    {
      std::ofstream w(bin / "git");
      w << "#!/bin/sh\nif [ \"$2\" = reset ]; then\n  : > '" << held.string()
        << "'\n  while kill -0 $PPID 2>/dev/null; do sleep 0.05; done\n  exit 1\nfi\nexec /usr/bin/git \"$@\"\n";
    }
    ::chmod((bin / "git").c_str(), 0755);
    repo().write("a.txt", "committed a\n");
    repo().write("b.txt", "committed b\n");
    repo().commit();
    repo().write("a.txt", "the user's uncommitted a\n");
    const Tree before = tree_of(repo());
    run_bash("echo run > a.txt && echo run > b.txt && echo new > new.txt");
    const Tree after = tree_of(repo());

    {
      testsupport::RunningProgram undo({"--port", "0", "--headless", "/undo"},
                                       env({"PATH=" + bin.string() + ":/usr/bin:/bin"}), repo().dir());
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!fs::exists(held) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      ASSERT_TRUE(fs::exists(held)) << "the undo never reached its staging reset";
      // Mid-way: the copies are back, what the run made is not gone yet.
      EXPECT_EQ(slurp(repo().dir() / "a.txt"), "the user's uncommitted a\n");
      EXPECT_TRUE(fs::exists(repo().dir() / "new.txt"));
      undo.kill_now();
      EXPECT_EQ(undo.finish().status, -SIGKILL);
    }

    const auto o = command(c.next);
    EXPECT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
    EXPECT_THAT(o.err, HasSubstr("[undo] finished the undo that was interrupted: restored snapshot "));
    EXPECT_THAT(o.out, HasSubstr(c.want_out));
    EXPECT_EQ(tree_of(repo()), c.want_run_tree ? after : before);
    expect_store_consistent();
  }
}

// A stack file that cannot be written (a folder stands in its place): the
// restore changes nothing, leaves no snapshot folder behind and says why;
// once the stack can be written again it goes ahead.
TEST_F(HeadlessUndo, AStackFileThatCannotBeWrittenChangesNothing) {
  repo().write("a.txt", "committed\n");
  repo().commit();
  const Tree before = tree_of(repo());
  run_bash("echo run > a.txt");
  const Tree after = tree_of(repo());
  const auto stacks = stack_files(store());

  struct Case {
    std::string verb;
    fs::path blocked;  // the stack the snapshot of the tree now would go on
    const Tree* want_after;
  };
  const Case cases[] = {{"undo", stacks.redo, &before}, {"redo", stacks.undo, &after}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verb);
    const Tree now = tree_of(repo());
    const auto saved = read_stack(c.blocked);
    fs::remove(c.blocked);
    fs::create_directories(c.blocked / "in the way");
    const auto o = command("/" + c.verb);
    EXPECT_EQ(o.status, 1);
    EXPECT_THAT(o.err, HasSubstr(fmt::format("[{0}] failed: {0} changed nothing: writing {1}: {2}", c.verb,
                                             c.blocked.string(), std::strerror(EISDIR))));
    EXPECT_EQ(tree_of(repo()), now);
    fs::remove_all(c.blocked);
    ASSERT_TRUE(write_stack(c.blocked, saved));
    expect_store_consistent();

    expect_done("/" + c.verb);
    EXPECT_EQ(tree_of(repo()), *c.want_after);
    expect_store_consistent();
  }
}

// Snapshot folders on no stack, in any store of the data folder, are swept
// once the program has started (here while its run waits for the model);
// the stacked ones stay.
TEST_F(HeadlessUndo, FoldersOnNoStackAreSweptAtStart) {
  const fs::path other = repo().tmp() / "data" / "tarnwick" / "snaps_00000000000000ff";
  fs::create_directories(other / "s1_0" / "files");
  fs::create_directories(other / "s1_1" / "files");
  std::ofstream(other / "s1_1" / "files" / "left.txt") << "left behind by a killed process\n";
  ASSERT_TRUE(write_stack(stack_files(other).undo, {"s1_0"}));

  auto held = fake_llm::text_response("Done.");
  held.end = fake_llm::End::hold;
  llm_.add_rule(once(held));
  testsupport::RunningProgram run({"--port", "0", "--headless", "--yes", "wait"}, env(), repo().dir());
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (fs::exists(other / "s1_1") && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(fs::exists(other / "s1_1"));
  EXPECT_TRUE(fs::exists(other / "s1_0"));
  run.kill_now();
  run.finish();
}

}  // namespace
}  // namespace tarnwick::gitsnap
