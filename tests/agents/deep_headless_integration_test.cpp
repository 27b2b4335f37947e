// Deep mode end to end: the built `tarnwick --headless "/deep 3 …"` on a
// fixture repository with a check command. Three attempts write different
// results; the one that passes the check with the smallest change is kept
// and applied, and its report is the run's reply.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "workspace/gitsnap.h"

namespace tarnwick {
namespace {

namespace fl = fake_llm;
using testing::HasSubstr;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

fl::Rule once(const char* last_user, fl::Response r) {
  return fl::Rule{.match = {.endpoint = fl::Endpoint::chat_completions, .last_user = std::string(last_user)},
                  .response = std::move(r),
                  .times = 1};
}

fl::Response write(const char* text) {
  return fl::tool_response("write", json{{"path", "result.txt"}, {"content", text}}.dump());
}

void git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto r = gitsnap::git(dir, args);
  ASSERT_TRUE(r) << r.error().one_line();
}

TEST(DeepHeadless, KeepsTheBestCheckedAttemptAndAppliesIt) {
  testsupport::TempDir tmp;
  const auto project = tmp.path() / "project";
  std::filesystem::create_directories(project);
  std::ofstream(project / "check.sh") << "grep -qx good result.txt 2>/dev/null && exit 0\necho \"FAILED: not good\"\nexit 1\n";
  git(project, {"init", "-q", "-b", "main"});
  git(project, {"config", "user.name", "Test User"});
  git(project, {"config", "user.email", "test@example.com"});
  git(project, {"config", "commit.gpgsign", "false"});
  git(project, {"add", "-A"});
  git(project, {"commit", "-q", "-m", "start"});
  const auto cfg_dir = tmp.path() / "cfg" / "tarnwick";
  std::filesystem::create_directories(cfg_dir);
  std::ofstream(cfg_dir / "config.toml") << "[agent]\nverify_command = \"sh check.sh\"\n";

  fl::Script script;
  fl::FakeLlm llm{script};
  llm.add_rule(once("assumptions and finish. Shell commands", write("bad\n")));
  llm.add_rule(once("assumptions and finish. Shell commands", fl::text_response("wrote bad")));
  llm.add_rule(once("Aim for the simplest change", write("good\n")));
  llm.add_rule(once("Aim for the simplest change", fl::text_response("wrote good")));
  llm.add_rule(once("Be thorough", write("good\nchecked twice\n")));
  llm.add_rule(once("Be thorough", fl::text_response("wrote good, thoroughly")));
  ASSERT_TRUE(llm.start());

  const auto env = testsupport::program_env(tmp.path(), llm.base_url());
  const auto o = testsupport::run_program({"--port", "0", "--headless", "/deep 3 make result.txt good"}, env, project);
  llm.stop();
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  EXPECT_EQ(llm.rules_left(), 0u) << o.out;
  EXPECT_EQ(read_file(project / "result.txt"), "good\n");
  EXPECT_THAT(o.out, HasSubstr("**Deep mode** — 3 attempts at: make result.txt good\n"));
  EXPECT_THAT(o.out, HasSubstr("| 1 | `sh check.sh` (exit 1) | 1 | 1 | 1 | "));
  EXPECT_THAT(o.out, HasSubstr("| **2 ← kept** | passed: `sh check.sh` passed | 0 | 1 | 1 | "));
  EXPECT_THAT(o.out, HasSubstr("| 3 | passed: `sh check.sh` passed | 0 | 1 | 2 | "));
  EXPECT_THAT(o.out, HasSubstr("Kept attempt 2: no problems left, like 1 other(s), and the smallest change (1 lines).\n"
                               "\nApplied attempt 2 to the project (`/undo` takes it back).\n"
                               "\nAttempt 2 said:\n\nwrote good"));
  EXPECT_THAT(o.out, HasSubstr("[note] deep mode: 3 attempts at the same time, each in its own copy of the project"));
  auto worktrees = gitsnap::git(project, {"worktree", "list", "--porcelain"});
  ASSERT_TRUE(worktrees);
  EXPECT_EQ(worktrees->find("tnwk/"), std::string::npos) << *worktrees;
}

}  // namespace
}  // namespace tarnwick
