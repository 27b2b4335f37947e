// Sub-agents end to end: the built `tarnwick --headless` program against the
// fake model server, where the model starts two background explorers and a
// worker, waits for them and answers from their reports.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fl = fake_llm;

constexpr const char* kExplore = "exploration subagent";  // in the explore role's prompt
constexpr const char* kWorker = "focused worker subagent";
constexpr const char* kPrompt = "survey the project with agents";

fl::ToolCall tool_call(std::string name, const json& args) {
  fl::ToolCall c;
  c.name = std::move(name);
  c.arguments = args.dump();
  return c;
}

fl::Response calls(std::vector<fl::ToolCall> tool_calls) {
  fl::Response r;
  r.reply.tool_calls = std::move(tool_calls);
  return r;
}

std::size_t count_of(const std::string& haystack, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

// The model's side of the run. Who asks is told from the system prompt (the
// roles' own texts) and where a turn stands from its tool results, so the
// order in which the children end does not matter.
fl::Response answer(const fl::RequestRecord& r) {
  const std::string system = r.system();
  const std::size_t results = r.tool_results();
  if (system.find(kExplore) != std::string::npos) {
    if (r.body.find("map the src folder") != std::string::npos) return fl::text_response("REPORT-SRC: src holds main.c");
    return fl::text_response("REPORT-TESTS: tests holds run.sh");
  }
  if (system.find(kWorker) != std::string::npos) {
    if (results == 0) return calls({tool_call("write", {{"path", "NOTES.md"}, {"content", "worker notes\n"}})});
    return fl::text_response("REPORT-WORKER: wrote NOTES.md");
  }
  // A one-shot call of the run (no tools offered) is no step of the parent.
  if (r.body.find("\"tools\"") == std::string::npos) return fl::text_response("ok");
  switch (results) {
    case 0:
      return calls({tool_call("spawn", {{"subagent", "explore"}, {"task", "map the src folder"}, {"background", true}}),
                    tool_call("spawn", {{"subagent", "explore"}, {"task", "map the tests folder"}, {"background", true}}),
                    tool_call("spawn", {{"subagent", "worker"}, {"task", "write NOTES.md"}})});
    case 3:
      return calls({tool_call("agent", {{"action", "wait"}})});
    case 4:
      return calls({tool_call("agent", {{"action", "list"}})});
    default:
      return fl::text_response("The project has main.c, run.sh and new notes.");
  }
}

TEST(SubagentsHeadless, TwoBackgroundExplorersAndAWorkerReportToTheParent) {
  testsupport::TempDir tmp;
  const auto project = tmp.path() / "project";
  std::filesystem::create_directories(project / "src");
  std::filesystem::create_directories(project / "tests");
  std::ofstream(project / "src" / "main.c") << "int main(void) { return 0; }\n";
  std::ofstream(project / "tests" / "run.sh") << "true\n";

  fl::Script script;
  fl::FakeLlm llm{script};
  llm.set_responder([](const fl::RequestRecord& r) -> std::optional<fl::Response> {
    if (r.endpoint != fl::Endpoint::chat_completions || r.role_probe) return std::nullopt;
    return answer(r);
  });
  ASSERT_TRUE(llm.start());
  const std::vector<std::string> env = testsupport::program_env(tmp.path(), llm.base_url());
  const auto o = testsupport::run_program({"--port", "0", "--headless", "--yes", kPrompt}, env, project);
  llm.stop();
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;

  // The worker's file is there, and the parent answered.
  EXPECT_EQ(platform::read_file(project / "NOTES.md").value_or(""), "worker notes\n");
  EXPECT_NE(o.out.find("The project has main.c, run.sh and new notes."), std::string::npos) << o.out;

  std::vector<fl::RequestRecord> parent;
  std::size_t explorer_calls = 0, worker_calls = 0;
  for (auto& r : llm.requests_to(fl::Endpoint::chat_completions)) {
    if (r.role_probe) continue;
    const auto system = r.system();
    if (system.find(kExplore) != std::string::npos) {
      ++explorer_calls;
    } else if (system.find(kWorker) != std::string::npos) {
      ++worker_calls;
    } else if (r.body.find(kPrompt) != std::string::npos) {
      parent.push_back(r);
    }
  }
  EXPECT_EQ(explorer_calls, 2u);
  EXPECT_EQ(worker_calls, 2u);
  ASSERT_FALSE(parent.empty());
  // The parent's first turn offered both tools; its last request holds every
  // report, each handed over once, and the list of its agents, all done.
  const auto& first = parent.front().body;
  EXPECT_NE(first.find("\"spawn\""), std::string::npos);
  EXPECT_NE(first.find("\"agent\""), std::string::npos);
  const auto& last = parent.back().body;
  for (const char* report : {"REPORT-SRC", "REPORT-TESTS", "REPORT-WORKER"})
    EXPECT_EQ(count_of(last, report), 1u) << report << "\n" << last;
  EXPECT_EQ(count_of(last, " · explore · done · "), 2u) << last;
  EXPECT_EQ(count_of(last, " · worker · done · "), 1u) << last;
  for (const char* line : {"\n⏺ spawn(", "\n⏺ agent(", "  ✓ spawn\n", "  ✓ agent\n"})
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
}

}  // namespace
}  // namespace tarnwick
