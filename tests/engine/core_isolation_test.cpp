// Two cores in one process, as deep mode runs its attempts: per-session
// state kept by one core never shows in the other, and forgetting a session
// in one leaves the other's entry alone.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/core_state.h"
#include "engine/extensions.h"
#include "engine/frontend_calls.h"
#include "engine/provider_failures.h"
#include "engine/system_prompt.h"
#include "provider/chat.h"
#include "tools/file_tools.h"
#include "temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using provider::ChatMsg;

// Creates two cores in one process and gives them the same session id, so state keyed by session
// alone would show up in both. The tests cover the prompt fingerprints behind cache_reason, the
// cached project maps, and what the start-up seams install. Where a session is forgotten in one
// core, the other core's entry must survive.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(CoreIsolation, PromptFingerprintsArePerCore) {
  auto a = new_core_state(config::default_config());
  auto b = new_core_state(config::default_config());
  // Tools and messages stay the same throughout, so only what a core remembers can change the
  // answer.
  const std::vector<provider::ToolSpec> tools = {{"function", {"read", "d", json::object()}}};
  const std::vector<ChatMsg> msgs = {ChatMsg::system("sys"), ChatMsg::user("hi")};
  // The first call records the request and the second is compared with it.
  EXPECT_EQ(server::agent_loop::cache_reason(*a, "ses_same", tools, msgs), "first request");
  EXPECT_EQ(server::agent_loop::cache_reason(*a, "ses_same", tools, msgs), "same start");
  // The same session id in the other core has no previous request.
  EXPECT_EQ(server::agent_loop::cache_reason(*b, "ses_same", tools, msgs), "first request");
  server::frontend::forget_session(*b, "ses_same");
  EXPECT_EQ(server::agent_loop::cache_reason(*a, "ses_same", tools, msgs), "same start");
  // Forgetting in the owning core does reset it, which shows that the check above passed because
  // the cores are separate and not because forgetting does nothing.
  server::frontend::forget_session(*a, "ses_same");
  EXPECT_EQ(server::agent_loop::cache_reason(*a, "ses_same", tools, msgs), "first request");
}

TEST(CoreIsolation, ProjectMapsArePerCore) {
  testsupport::TempDir one, two;
  // Each tree holds one uniquely named file, so a map served from the wrong core is visible by
  // name.
  write(one.path() / "alpha.py", "def alpha_only():\n    pass\n");
  write(two.path() / "beta.py", "def beta_only():\n    pass\n");
  auto a = new_core_state(config::default_config());
  auto b = new_core_state(config::default_config());
  const std::string map_a = system_prompt::project_map_section(*a, "ses_same", one.path(), one.path() / "data", "", 1000);
  const std::string map_b = system_prompt::project_map_section(*b, "ses_same", two.path(), two.path() / "data", "", 1000);
  EXPECT_NE(map_a.find("alpha.py"), std::string::npos) << map_a;
  EXPECT_EQ(map_b.find("alpha.py"), std::string::npos) << map_b;
  EXPECT_NE(map_b.find("beta.py"), std::string::npos) << map_b;
  // Forgetting the session in one core leaves the other's cached map.
  server::frontend::forget_session(*b, "ses_same");
  // The cache holds exactly the text that was returned earlier.
  EXPECT_EQ(a->project_maps.get("ses_same"), map_a);
  EXPECT_FALSE(b->project_maps.get("ses_same"));
}

TEST(CoreIsolation, TheStartUpSeamsFillOnlyTheirOwnCore) {
  testsupport::TempDir dir;
  write(dir.path() / "a.py", "def one():\n    pass\n");
  auto seamed = new_core_state(config::default_config());
  auto bare = new_core_state(config::default_config());
  int seen = 0;
  server::Extensions ext;
  ext.startup_seams.push_back([&](const std::shared_ptr<CoreState>& core, server::run::PipelineHooks& hooks) {
    ++seen;
    // Compares addresses: the seam must be handed this very core, not a copy.
    EXPECT_EQ(core.get(), seamed.get());
    // The stub yields no hint; the test only needs to see that the hook was set.
    hooks.co_change_hint = [](const fs::path&, std::chrono::system_clock::time_point) {
      return std::optional<std::string>();
    };
  });
  server::run::PipelineHooks hooks;
  server::run_startup_seams(seamed, hooks, ext);
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(hooks.co_change_hint);
  const json args = {{"path", "a.py"}, {"outline", true}};
  // The seam above touches only the hooks, so the outline support in the seamed core comes from
  // run_startup_seams itself. The bare core never went through it and falls back to the plain
  // message.
  auto outlined = tools::read_tool(dir.path(), args, seamed->tool_runner.files);
  auto plain = tools::read_tool(dir.path(), args, bare->tool_runner.files);
  ASSERT_TRUE(outlined && plain);
  // The one function in a.py makes one part.
  EXPECT_NE(outlined->find("1 parts"), std::string::npos) << *outlined;
  EXPECT_NE(plain->find("no outline for this kind of file"), std::string::npos) << *plain;
}

}  // namespace
}  // namespace tarnwick
