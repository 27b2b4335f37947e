// A run over the local API sends the model the composed system prompt of a
// fixture project: its AGENTS.md, skills and project map, as recorded by the
// fake model server.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "core/sessions.h"
#include "engine/core_state.h"
#include "engine/http_api.h"
#include "engine/system_prompt.h"
#include "provider/provider.h"
#include "support/curl_test_client.h"
#include "support/fake_llm.h"
#include "test_core.h"

namespace tarnwick {
namespace {
namespace fs = std::filesystem;
namespace ct = fake_llm::curl_test;
using namespace std::chrono_literals;

// Builds a small project on disk, starts a fake model server and the API on top of it, posts one
// prompt and reads the system message back from the request the fake server recorded. The core is
// made first, then given its config folder and the prompt composer, and only then served, so the
// run started by the post finds everything in place. The checks look for text from each fixture
// file written through this helper.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SystemPromptOverApi, RunSendsTheComposedPrompt) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarnwick-prompt-api-{}", ::getpid());
  fs::create_directories(dir);
  ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
  const fs::path ws = dir / "project";
  write(ws / "AGENTS.md", "Always run the tests with `pytest -q`.\n");
  write(ws / ".tarnwick/skills/release/SKILL.md", "---\ndescription: Cut a release.\n---\nTag it.\n");
  write(ws / "app/server.py", "def serve():\n    pass\n");

  fake_llm::Script script;
  fake_llm::FakeLlm llm(std::move(script));
  ASSERT_TRUE(llm.start());
  fake_llm::Rule rule;
  // A plain text answer with no tool call lets the run end after one reply.
  rule.response.reply.text = "done";
  llm.add_rule(rule);

  auto made = ::testsupport::make_core(config::default_config(), dir / "data", ws, llm.base_url() + "/v1");
  ASSERT_TRUE(made) << made.error().one_line();
  auto core = *made;
  // Keeps the config folder inside the fixture, away from the user's own.
  core->config_dir = dir / "config";
  system_prompt::install(*core);
  server::http::ApiOptions opts;
  opts.env_token = "tok";
  auto api = server::http::start_api(core, 0, opts);
  ASSERT_TRUE(api) << api.error().one_line();

  auto session = db::create_session(core->db, "t");
  ASSERT_TRUE(session);
  ct::CurlClient client;
  ct::FetchOptions o;
  o.method = "POST";
  o.body = R"({"content":"where is serve() defined?"})";
  o.headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
  auto r = client.request(fmt::format("http://127.0.0.1:{}/api/sessions/{}/prompt", api->port, session->id), o);
  // 202 only says the prompt was accepted; the run goes on in the background, which is why the
  // request is polled for below.
  EXPECT_EQ(r.status, 202);

  std::optional<std::string> system;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!system && std::chrono::steady_clock::now() < deadline) {
    for (const auto& rec : llm.requests_to(fake_llm::Endpoint::chat_completions)) {
      // Requests without a JSON body or a message list are passed over.
      if (!rec.body_json || !rec.body_json->contains("messages")) continue;
      const auto& first = (*rec.body_json)["messages"][0];
      // Only the first message is examined, so a system message placed later would not be found
      // and the test would time out.
      if (first.value("role", "") == "system") system = first.value("content", "");
    }
    if (!system) std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(system) << "no chat request with a system message";
  EXPECT_TRUE(system->starts_with("You are Vesk Code, a coding agent running in " + ws.string() + "."));
  EXPECT_NE(system->find("## Project instructions (AGENTS.md)\n\nAlways run the tests with `pytest -q`."),
            std::string::npos);
  EXPECT_NE(system->find("\n- release: Cut a release"), std::string::npos) << *system;
  EXPECT_NE(system->find("## Project map"), std::string::npos) << *system;
  // The map must name the function defined in the file, not just the file.
  EXPECT_NE(system->find("app/server.py: serve()"), std::string::npos) << *system;

  // Let the run finish before the state goes.
  core->runs.wait_gone(session->id, std::chrono::steady_clock::now() + 30s);
  // The API stops before the fake model server, so no new run can start against a model that is
  // gone.
  if (api->server) api->server->stop();
  llm.stop();
  ::unsetenv("XDG_CONFIG_HOME");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tarnwick
