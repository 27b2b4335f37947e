// The verification chain end to end: the built `tarnwick --headless`
// program with `agent.sharpen` on and a configured check command, on a
// project whose tests the model's first turn breaks. The run ends with the
// checks run, a fix round that repairs them, a final-check PASS and the code
// review, each step a note in the transcript.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../workspace/test_repo.h"
#include "platform/fs.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fl = fake_llm;

constexpr const char* kCheck = "sh tests/run.sh";
constexpr const char* kPrompt = "make greet.sh greet loudly";

fl::Rule once(fl::Match m, fl::Response r) { return fl::Rule{.match = std::move(m), .response = std::move(r), .times = 1}; }

fl::Response write(const char* text) {
  return fl::tool_response("write", json{{"path", "greet.sh"}, {"content", text}}.dump());
}

TEST(VerifyHeadless, BrokenTestsEndCheckedFixedAndProven) {
  testsupport::TempDir tmp;
  const auto project = tmp.path() / "project";
  std::filesystem::create_directories(project / "tests");
  std::ofstream(project / "greet.sh") << "echo hello\n";
  std::ofstream(project / "tests" / "run.sh")
      << "out=$(sh greet.sh)\n"
         "case \"$out\" in hello*) exit 0 ;; esac\n"
         "echo \"FAILED: greet.sh printed '$out'\"\n"
         "exit 1\n";
  const auto cfg_dir = tmp.path() / "cfg" / "tarnwick";
  std::filesystem::create_directories(cfg_dir);
  std::ofstream(cfg_dir / "config.toml") << fmt::format("[agent]\nsharpen = true\nverify_command = \"{}\"\n", kCheck);

  fl::Script script;
  fl::FakeLlm llm{script};
  llm.add_rule(once({.system = "You turn a request to a coding agent"},
                    fl::text_response("KIND: task\nGOAL: louder greeting\nOUTPUT: greet.sh\nDONE WHEN:\n"
                                      "- tests/run.sh passes\n")));
  // The first turn breaks the tests; the fix round repairs them.
  llm.add_rule(once({.last_user = kPrompt}, write("echo HELLO\n")));
  llm.add_rule(once({.last_user = kPrompt}, fl::text_response("Made it loud.")));
  llm.add_rule(once({.last_user = "[verify]"}, write("echo hello, LOUDLY\n")));
  llm.add_rule(once({.last_user = "[verify]"}, fl::text_response("Kept the lowercase start the tests need.")));
  llm.add_rule(once({.last_user = "[final check]"}, fl::tool_response("bash", json{{"command", kCheck}}.dump())));
  llm.add_rule(once({.last_user = "[final check]"}, fl::text_response("PASS: tests/run.sh passes — ran it, exit 0")));
  llm.add_rule(once({.last_user = "Review the current uncommitted changes"}, fl::text_response("No findings.")));
  ASSERT_TRUE(llm.start());

  const std::vector<std::string> env = testsupport::program_env(tmp.path(), llm.base_url());
  const auto o = testsupport::run_program({"--port", "0", "--headless", "--yes", kPrompt}, env, project);
  llm.stop();
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;

  EXPECT_EQ(platform::read_file(project / "greet.sh").value_or(""), "echo hello, LOUDLY\n");
  std::size_t at = 0;
  for (const std::string& note : {
           fmt::format("[note] [verify] running `{}`…", kCheck),
           fmt::format("[note] [verify] `{}` (exit 1) failed — fix round 1 of 2", kCheck),
           fmt::format("[note] [verify] `{}` passed after 1 fix round(s)", kCheck),
           std::string("[note] final check — proving 1 item(s) with tools…"),
           std::string("[note] final check passed — 1 item(s) proven"),
           std::string("[note] brivane review — checking the change and what it may have broken outside the diff…"),
       }) {
    const auto found = o.out.find(note, at);
    EXPECT_NE(found, std::string::npos) << note << "\n" << o.out;
    if (found != std::string::npos) at = found;  // in this order
  }
  EXPECT_EQ(llm.rules_left(), 0u) << o.out;
}

// A fix round whose shell makes things worse in a repository: it rewrites
// the file and makes one the check counts against it. The round is taken
// back, file and new file alike; the next round is told so truthfully and
// finds the tree as the kept check left it; the user's tree ends with only
// the run's change.
TEST(VerifyHeadless, AFixRoundMadeWorseByTheShellIsTakenBack) {
  testsupport::TestRepo repo("verify-headless");
  const auto project = repo.dir();
  repo.init();
  repo.write("greet.sh", "echo hello\n");
  repo.write("tests/run.sh",
             "n=0\n"
             "out=$(sh greet.sh)\n"
             "case \"$out\" in hello*) ;; *) echo \"FAILED: greet.sh printed '$out'\"; n=1 ;; esac\n"
             "if [ -e made.txt ]; then echo 'FAILED: made.txt is not wanted'; n=1; fi\n"
             "exit $n\n");
  repo.commit();
  const auto tmp = repo.tmp();
  const auto cfg_dir = tmp / "cfg" / "tarnwick";
  std::filesystem::create_directories(cfg_dir);
  std::ofstream(cfg_dir / "config.toml") << fmt::format("[agent]\nverify_command = \"{}\"\nauto_review = false\n",
                                                        kCheck);

  fl::Script script;
  fl::FakeLlm llm{script};
  llm.add_rule(once({.last_user = kPrompt}, write("echo HELLO\n")));
  llm.add_rule(once({.last_user = kPrompt}, fl::text_response("Made it loud.")));
  const std::string worse = "echo 'echo HELLO!' > greet.sh; echo junk > made.txt";
  llm.add_rule(once({.last_user = "[verify]"}, fl::tool_response("bash", json{{"command", worse}}.dump())));
  llm.add_rule(once({.last_user = "[verify]"}, fl::text_response("Tried with the shell.")));
  const char* told = "so its file changes were undone. Try a different fix.";
  llm.add_rule(once({.last_user = told}, fl::tool_response("bash", json{{"command", "cat greet.sh; ls"}}.dump())));
  llm.add_rule(once({.last_user = told}, write("echo hello, LOUDLY\n")));
  llm.add_rule(once({.last_user = told}, fl::text_response("Kept the lowercase start.")));
  ASSERT_TRUE(llm.start());

  const std::vector<std::string> env = testsupport::program_env(tmp, llm.base_url());
  const auto o = testsupport::run_program({"--port", "0", "--headless", "--yes", kPrompt}, env, project);
  llm.stop();
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;

  EXPECT_NE(o.out.find("[note] [verify] round 1 did not help (1 → 2 problem(s)); put back 2 file(s) it changed\n"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find(fmt::format("[note] [verify] `{}` passed after 2 fix round(s)", kCheck)), std::string::npos)
      << o.out;
  EXPECT_EQ(llm.rules_left(), 0u) << o.out;

  // The second round's prompt carries the kept report, which the tree
  // matched when the round looked at it.
  const auto reqs = llm.requests_to(fl::Endpoint::chat_completions);
  std::optional<std::size_t> second;
  for (std::size_t i = 0; i < reqs.size(); ++i)
    if (reqs[i].last_user().find(told) != std::string::npos) {
      second = i;
      break;
    }
  ASSERT_TRUE(second && *second + 1 < reqs.size()) << o.out;
  const std::string prompt = reqs[*second].last_user();
  EXPECT_NE(prompt.find("FAILED: greet.sh printed 'HELLO'\n"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("made.txt is not wanted"), std::string::npos) << prompt;
  const auto& looked = (*reqs[*second + 1].body_json)["messages"].back();
  ASSERT_EQ(looked["role"], "tool");
  const std::string seen = looked["content"].get<std::string>();
  EXPECT_NE(seen.find("echo HELLO\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("made.txt"), std::string::npos) << seen;

  // The user's tree: the run's one change, nothing the shell made.
  EXPECT_EQ(platform::read_file(project / "greet.sh").value_or(""), "echo hello, LOUDLY\n");
  EXPECT_FALSE(std::filesystem::exists(project / "made.txt"));
  EXPECT_EQ(repo.git({"status", "--porcelain"}), " M greet.sh\n");
}

}  // namespace
}  // namespace tarnwick
