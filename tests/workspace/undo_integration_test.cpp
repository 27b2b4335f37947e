// Undo and redo after a real run: the built `tarnwick --headless` program
// edits a git project against the fake model server (its run pipeline takes
// the "pre-run" snapshot and records the run's end), then undo gives back
// the exact tree from before the run and redo the edited one.
#include <fstream>
#include <string>
#include <vector>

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

}  // namespace
}  // namespace tarnwick::gitsnap
