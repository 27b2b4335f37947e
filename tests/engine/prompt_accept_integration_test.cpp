// A prompt is accepted (202) before the run sends anything to the model:
// the fake server holds the model request until the test has its 202, so a
// handler that waited for model traffic would never answer.
#include <unistd.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "engine/http_api.h"
#include "provider/provider.h"
#include "support/curl_test_client.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "test_core.h"

namespace tarnwick {
namespace {

namespace ct = fake_llm::curl_test;
using namespace std::chrono_literals;

// Runs the HTTP API and a fake model server in one process, creates a session, posts a prompt and
// follows the run on the core's event stream. A promise ties the two sides together: the model
// side waits on its future, and the test thread fulfils it once the prompt's response is back. The
// order is therefore subscribe, post, sample the call count, release, then wait for the end of the
// run.
TEST(PromptAccept, AnsweredBeforeAnyModelTraffic) {
  testsupport::TempDir tmp;
  std::promise<void> accepted;
  std::shared_future<void> accepted_f = accepted.get_future().share();
  std::atomic<int> model_calls{0};
  std::atomic<int> calls_seen_before_202{-1};

  fake_llm::Script script;
  fake_llm::Rule rule;
  rule.response.reply.text = "done";
  script.rules.push_back(rule);
  fake_llm::FakeLlm llm(std::move(script));
  llm.set_responder([&](const fake_llm::RequestRecord& r) -> std::optional<fake_llm::Response> {
    if (r.endpoint == fake_llm::Endpoint::chat_completions) {
      ++model_calls;
      (void)accepted_f.wait_for(30s);  // held until the 202 is in
    }
    return std::nullopt;
  });
  ASSERT_TRUE(llm.start());

  auto made = ::testsupport::make_core(config::default_config(), tmp.path() / "data", tmp.path(), llm.base_url() + "/v1");
  ASSERT_TRUE(made) << made.error().one_line();
  auto core = *made;
  server::http::ApiOptions opts;
  opts.env_token = "tok";
  // Port 0 lets the system pick a free port; the requests below take the real one from the
  // returned handle.
  auto api = server::http::start_api(core, 0, opts);
  ASSERT_TRUE(api) << api.error().one_line();

  const std::vector<std::string> headers = {"Authorization: Bearer tok", "Content-Type: application/json"};
  auto post = [&](const std::string& path, const std::string& body) {
    ct::CurlClient c;
    ct::FetchOptions o;
    o.method = "POST";
    o.body = body;
    o.headers = headers;
    // Shorter than the 30 seconds the model side may hold a request. A handler that waited for the
    // model would run into this limit first and fail the status check, instead of being let
    // through when the hold ends.
    o.timeout_ms = 10000;
    return c.request(fmt::format("http://127.0.0.1:{}{}", api->port, path), o);
  };
  auto created = post("/api/sessions", R"({"title":"t"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = json::parse(created.body)["id"];

  // Subscribed before the prompt is posted, so the finishing event cannot slip past unseen.
  auto rx = core->events.subscribe();
  const auto r = post("/api/sessions/" + id + "/prompt", R"({"content":"hi"})");
  // Sampled before the release, while a model request that has already arrived is still held.
  calls_seen_before_202 = model_calls.load();
  accepted.set_value();
  EXPECT_EQ(r.status, 202) << r.body;

  // The run then goes on and finishes.
  bool finished = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!finished && std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the loop look at the deadline again even when no event arrives.
    auto e = rx.recv_for(1s);
    if (e.ok() && e.item->get<ev::RunFinished>()) finished = true;
  }
  EXPECT_TRUE(finished);
  EXPECT_GE(model_calls.load(), 1);
  // The run goes on in parallel with the response, so its first request may already have arrived:
  // 0 and 1 are both fine. A second one would mean the first was answered before the release.
  EXPECT_LE(calls_seen_before_202.load(), 1);
  api->server->stop();
  llm.stop();
}

}  // namespace
}  // namespace tarnwick
