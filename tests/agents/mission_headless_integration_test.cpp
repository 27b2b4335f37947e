// A mission end to end through the built program: `tarnwick --headless
// "/mission …"` plans two steps against the fake model, runs them in their
// own chats (writing the files, proving each step's check) and ends with the
// closing text. The stored mission then reads back as the "/mission status"
// text of that chat; a later headless run is a chat of its own, without a
// mission to show or resume.
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/mission_checklist.h"
#include "core/db.h"
#include "mission_support.h"
#include "platform/fs.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick::server::mission_run {
namespace {

namespace fs = std::filesystem;

std::string session_of(const std::string& out) {
  const auto at = out.find("[session] ");
  if (at == std::string::npos) return {};
  const auto end = out.find('\n', at);
  return out.substr(at + 10, end - at - 10);
}

TEST(MissionHeadless, PlansRunsAndCloses) {
  testsupport::TempDir tmp;
  const fs::path project = tmp.path() / "project";
  fs::create_directories(project);
  World world;
  world.plan = "1. Write a.txt — check: a.txt exists\n2. Write b.txt — check: b.txt exists\n";
  world.verdicts[1] = {"REDO: again"};
  fl::Script script;
  fl::FakeLlm llm{script};
  llm.set_responder([&world](const fl::RequestRecord& rec) { return answer(world, rec); });
  ASSERT_TRUE(llm.start());
  const auto env = testsupport::program_env(tmp.path(), llm.base_url());

  const auto o = testsupport::run_program({"--port", "0", "--headless", "/mission write two files"}, env, project);
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  EXPECT_NE(o.out.find("**Mission plan** — I keep working until it is done:\n[ ] 1. Write a.txt\n[ ] 2. Write b.txt"),
            std::string::npos)
      << o.out;
  EXPECT_NE(o.out.find("↻ Step 1 again — again"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("**Mission complete** — 2 step(s) done.\n[x] 1. Write a.txt\n[x] 2. Write b.txt"),
            std::string::npos)
      << o.out;
  EXPECT_EQ(platform::read_file(project / "a.txt").value_or(""), "step 1\n");
  EXPECT_EQ(platform::read_file(project / "b.txt").value_or(""), "step 2\n");

  // The chat's mission as "/mission status" shows it.
  const std::string chat = session_of(o.out);
  ASSERT_FALSE(chat.empty()) << o.out;
  fs::path store;
  for (const auto& e : fs::recursive_directory_iterator(tmp.path() / "data"))
    if (e.path().filename() == db::kDbFileName) store = e.path();
  ASSERT_FALSE(store.empty());
  {
    auto db = db::open_store_file(store);
    ASSERT_TRUE(db) << db.error().one_line();
    auto mission = load_mission(*db, chat);
    ASSERT_TRUE(mission && *mission);
    EXPECT_EQ(status_text(*mission),
              "Mission (done): write two files\n[x] 1. Write a.txt\n[x] 2. Write b.txt\n\nReceipts:\n"
              "- step 1 (done): Step 1 report: wrote the file\n- step 2 (done): Step 2 report: wrote the file");
    EXPECT_EQ((*mission)->steps[0].attempts, 2);
    EXPECT_NE((*mission)->steps[0].result.find("\nStep check: proven with tools"), std::string::npos)
        << (*mission)->steps[0].result;
  }

  // A new headless run is a new chat: it has no mission to show.
  const auto status = testsupport::run_program({"--port", "0", "--headless", "/mission status"}, env, project);
  // Nor one to resume: the run fails with the mission's reason.
  const auto resume = testsupport::run_program({"--port", "0", "--headless", "/mission resume"}, env, project);
  llm.stop();
  EXPECT_EQ(resume.status, 1) << resume.out << "\n--- stderr ---\n" << resume.err;
  EXPECT_NE((resume.out + resume.err).find("mission: this chat has no mission to resume; start one with /mission <goal>"),
            std::string::npos)
      << resume.out << "\n--- stderr ---\n" << resume.err;
  ASSERT_EQ(status.status, 0) << status.out << "\n--- stderr ---\n" << status.err;
  EXPECT_NE(status.out.find("This chat has no mission. Start one with /mission <goal>.\n"), std::string::npos)
      << status.out;
}

}  // namespace
}  // namespace tarnwick::server::mission_run
