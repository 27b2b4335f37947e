// Deep mode end to end: the built `tarnwick --headless "/deep 3 …"` on a
// fixture repository with a check command. Three attempts write different
// results; the one that passes the check with the smallest change is kept
// and applied, and its report is the run's reply.
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../workspace/test_repo.h"
#include "deep_support.h"
#include "platform/fs.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fl = fake_llm;
using testing::HasSubstr;

using namespace deep_test;

TEST(DeepHeadless, KeepsTheBestCheckedAttemptAndAppliesIt) {
  testsupport::TempDir tmp;
  const auto project = tmp.path() / "project";
  testsupport::TestRepo repo(project);
  repo.init();
  // With -x grep needs a whole line "good", so "good\nchecked twice\n" passes as well and "bad\n"
  // fails. A missing result.txt fails too, with grep's own message discarded.
  repo.write("check.sh", "grep -qx good result.txt 2>/dev/null && exit 0\necho \"FAILED: not good\"\nexit 1\n");
  repo.commit("start");
  // Stops here if preparing the repository recorded a failure, since the program's output would
  // then say little.
  ASSERT_FALSE(HasFailure());
  const auto cfg_dir = tmp.path() / "cfg" / "tarnwick";
  std::filesystem::create_directories(cfg_dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the program starts.
  std::ofstream(cfg_dir / "config.toml") << "[agent]\nverify_command = \"sh check.sh\"\n";

  fl::Script script;
  fl::FakeLlm llm{script};
  // Attempts 2 and 3 both pass the check, and the size decides: one changed line against two.
  add_attempt(llm, kFirst, write("result.txt", "bad\n"), "wrote bad");
  add_attempt(llm, kSecond, write("result.txt", "good\n"), "wrote good");
  add_attempt(llm, kThird, write("result.txt", "good\nchecked twice\n"), "wrote good, thoroughly");
  ASSERT_TRUE(llm.start());

  const auto env = testsupport::program_env(tmp.path(), llm.base_url());
  // Port 0 asks the system for a free port, so runs side by side do not collide.
  const auto o = testsupport::run_program({"--port", "0", "--headless", "/deep 3 make result.txt good"}, env, project);
  llm.stop();
  // The program's output is attached to the failure, since it runs as a separate process.
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  // No scripted reply may be left over: each attempt has made the requests planned for it.
  EXPECT_EQ(llm.rules_left(), 0u) << o.out;
  EXPECT_EQ(platform::read_file(project / "result.txt").value_or(""), "good\n");
  EXPECT_THAT(o.out, HasSubstr("**Deep mode** — 3 attempts at: make result.txt good\n"));
  EXPECT_THAT(o.out, HasSubstr("| 1 | `sh check.sh` (exit 1) | 1 | 1 | 1 | "));
  EXPECT_THAT(o.out, HasSubstr("| **2 ← kept** | passed: `sh check.sh` passed | 0 | 1 | 1 | "));
  EXPECT_THAT(o.out, HasSubstr("| 3 | passed: `sh check.sh` passed | 0 | 1 | 2 | "));
  EXPECT_THAT(o.out, HasSubstr("Kept attempt 2: no problems left, like 1 other(s), and the smallest change (1 lines).\n"
                               "\nApplied attempt 2 to the project (`/undo` takes it back).\n"
                               "\nAttempt 2 said:\n\nwrote good"));
  EXPECT_THAT(o.out, HasSubstr("[note] deep mode: 3 attempts at the same time, each in its own copy of the project"));
  // The attempts' branches start with "tnwk/", and the porcelain list names the branch of each
  // worktree, so finding none shows that the attempts' worktrees were removed.
  auto worktrees = gitsnap::git(project, {"worktree", "list", "--porcelain"});
  ASSERT_TRUE(worktrees);
  EXPECT_EQ(worktrees->find("tnwk/"), std::string::npos) << *worktrees;
}

}  // namespace
}  // namespace tarnwick
