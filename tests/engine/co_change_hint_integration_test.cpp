// The co-change hint as start-up wires it: a run over the API edits a file
// of a real repository whose history pairs it with another, and the run
// sends the hint as a note.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/sessions.h"
#include "engine/http_api.h"
#include "engine/startup.h"
#include "engine/startup_core.h"
#include "support/curl_test_client.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "workspace/gitsnap.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;

void git(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto r = gitsnap::git(dir, args);
  ASSERT_TRUE(r) << r.error().one_line();
}

TEST(CoChangeHook, ARunThatEditsAFileNamesItsUsualPartner) {
  testsupport::TempDir tmp("co-change");
  const auto ws = tmp.path() / "ws";
  std::filesystem::create_directories(ws);
  git(ws, {"init", "-q", "-b", "main"});
  git(ws, {"config", "user.name", "Test User"});
  git(ws, {"config", "user.email", "test@example.com"});
  // A machine whose global git config signs commits would otherwise need a key here.
  git(ws, {"config", "commit.gpgsign", "false"});
  // Writing i into both files makes them differ every round, so each of the four commits contains
  // the pair, giving "4 of its last 4".
  for (int i = 1; i <= 4; ++i) {
    std::ofstream(ws / "main.c") << "int main(void) { return " << i << "; }\n";
    std::ofstream(ws / "main.h") << "// " << i << "\n";
    git(ws, {"add", "-A"});
    git(ws, {"commit", "-q", "-m", "step"});
  }

  fake_llm::Script script;
  fake_llm::FakeLlm llm{script};
  ASSERT_TRUE(llm.start());
  // The first reply makes the tool call that touches main.c but not main.h; the second is plain
  // text, which ends the run.
  llm.add_rule({.response = fake_llm::tool_response(
                    "write", R"({"path":"main.c","content":"int main(void) { return 0; }\n"})")});
  llm.add_rule({.response = fake_llm::text_response("Changed main.c.")});

  auto cfg = config::default_config();
  cfg.provider.base_url = llm.base_url() + "/v1";
  cfg.provider.model = "fake-model";
  // Nobody is there to approve the write, so it must be allowed up front.
  cfg.permissions.defaults["write"] = "allow";
  cfg.decision.enabled = false;
  auto core = ::testsupport::open_core_in(tmp.path() / "data", cfg, ws);
  ASSERT_TRUE(core) << core.error().one_line();
  auto rx = (*core)->events.subscribe();
  http::ApiOptions opts;
  opts.env_token = "tok";
  auto api = http::start_api(*core, 0, opts);
  ASSERT_TRUE(api) << api.error().one_line();
  auto session = db::create_session((*core)->db, "t", std::nullopt);
  ASSERT_TRUE(session);

  namespace ct = fake_llm::curl_test;
  ct::CurlClient client;
  ct::FetchOptions o;
  o.method = "POST";
  o.body = R"({"content":"make main return 0"})";
  o.headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
  const auto r = client.request(fmt::format("http://127.0.0.1:{}/api/sessions/{}/prompt", api->port, session->id), o);
  EXPECT_EQ(r.status, 202) << r.body;

  std::vector<std::string> notes;
  bool finished = false;
  // One absolute deadline bounds the whole loop, so a stream of unrelated events cannot extend the
  // wait.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!finished) {
    auto e = rx.recv(deadline);
    if (!e.ok()) break;
    if (auto n = e.item->get<ev::Note>(); n && n->session_id == session->id) notes.push_back(n->text);
    if (auto f = e.item->get<ev::RunFinished>(); f && f->session_id == session->id) finished = true;
  }
  api->server->stop();
  (void)(*core)->runs.wait_gone(session->id, std::chrono::steady_clock::now() + 20s);
  llm.stop();
  // Checked only after shutdown, so a timed-out run still stops both servers first.
  ASSERT_TRUE(finished);

  const std::string hint =
      "Usually changed together (git history), not touched this time:\n"
      "- `main.c` changed with `main.h` in 4 of its last 4 commits\n"
      "Worth a look if the change is not complete without them.";
  // An exact count catches a repeated hint as well as a missing one.
  EXPECT_EQ(std::count(notes.begin(), notes.end(), hint), 1) << testing::PrintToString(notes);
}

}  // namespace
}  // namespace tarnwick::server
