// Start-up probes and the model list against the fake server.
#include <gtest/gtest.h>

#include "quiet_log.h"

#include <mutex>

#include <fmt/format.h>

#include "provider/models.h"
#include "provider/probes.h"
#include "provider/provider_log.h"
#include "support/fake_llm.h"

namespace tarnwick::server {
namespace {

using namespace std::chrono_literals;
namespace fl = fake_llm;
using provider::ProviderSlot;
using provider::SystemRole;

// Gives each test a running fake server and collects the provider's log lines. A line logged with
// the echo flag gets the prefix "echo ", so tests can check the flag together with the text.
class ProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(llm.start());
    provider::set_log_sink([this](std::string_view line, bool echo) {
      // The sink may run on a background probe's thread while the test reads, so lines_ is only
      // touched under mu_; lines() returns a copy for the same reason.
      std::lock_guard lk(mu_);
      lines_.push_back(fmt::format("{}{}", echo ? "echo " : "", line));
    });
  }
  // The sink captures this, so it has to be replaced before the fixture is destroyed.
  void TearDown() override { provider::testing::quiet_log(); }

  // The suffix goes onto the base URL as given, which lets tests try "/v1" and "/v1/". The dialect
  // is set on the provider before the slot takes it over.
  std::unique_ptr<ProviderSlot> slot(std::string suffix = "/v1", ApiKind api = ApiKind::openai) {
    auto p = provider::new_provider(llm.base_url() + suffix, "sk-probe", "m", 60).value();
    p.api = api;
    return std::make_unique<ProviderSlot>(std::move(p));
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  // Methods and paths in the order the server lists its requests; comparing the whole list also
  // proves that no extra request was made.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : llm.requests()) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Must stay above llm, which is built from it: members are constructed in order of declaration
  // and destroyed in reverse.
  fl::Script script_;
  fl::FakeLlm llm{script_};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ProbeTest, ContextWindowFromModelList) {
  // The entry for another model comes first, so taking the first size instead of the one for "m"
  // would give 4096.
  llm.set_models({{"other", {{"context_length", 4096}}}, {"m", {{"context_length", 131072}}}});
  auto s = slot();
  ProbeOptions echoed;
  echoed.echo = true;
  probe_provider(*s, echoed);
  EXPECT_EQ(s->context_window.load(), 131072u);
  EXPECT_EQ(s->copy().context_window->load(), 131072u);
  EXPECT_EQ(s->system_role.load(), SystemRole::reaches);
  EXPECT_EQ(lines(), (std::vector<std::string>{"echo [api] model context window: 131072 tokens",
                                               "echo [api] system messages reach the model"}));
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/models", "POST /v1/chat/completions"}));
  auto probe = llm.requests()[1];
  EXPECT_TRUE(probe.role_probe);
  EXPECT_EQ(probe.body_json->at("temperature"), 0);
  EXPECT_EQ(probe.body_json->at("stream"), false);
  EXPECT_EQ(probe.header("authorization"), "Bearer sk-probe");
}

// The size of 512 is too small to be believed, so the probe goes on to the running models, where
// "m" matches "m:latest" and gives 32768. That list sits at the server root, /api/ps, not under
// /v1, and the trailing slash of the base URL is not doubled in the paths.
TEST_F(ProbeTest, SmallSizeFallsThroughToRunningModels) {
  llm.set_models({{"m", {{"context_length", 512}}}});
  llm.set_running_models({{"m:latest", {{"context_length", 32768}}}});
  llm.set_role_probe(fl::RoleProbe::drop);
  auto s = slot("/v1/");
  probe_provider(*s);
  EXPECT_EQ(s->context_window.load(), 32768u);
  EXPECT_EQ(s->system_role.load(), SystemRole::dropped);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/models", "GET /api/ps", "POST /v1/chat/completions"}));
  EXPECT_EQ(lines(), (std::vector<std::string>{"[api] model context window: 32768 tokens",
                                               "[api] this server drops system messages — the prompt travels as a "
                                               "user note"}));
}

TEST_F(ProbeTest, NothingLearnedChangesNothing) {
  llm.set_models({{"a"}, {"b"}});  // no sizes, and no entry for the model
  llm.set_role_probe(fl::RoleProbe::script);
  // The 404 holds for every chat request, so the role probe gets no answer to judge and the role
  // stays untested.
  llm.add_rule({.match = {.endpoint = fl::Endpoint::chat_completions},
                .response = fl::status_response(404, "no such route"),
                .times = fl::Rule::forever});
  auto s = slot();
  s->context_window.store(7777);  // a window already known stays, and /api/ps is not asked
  probe_provider(*s);
  EXPECT_EQ(s->context_window.load(), 7777u);
  EXPECT_EQ(s->system_role.load(), SystemRole::untested);
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/models", "POST /v1/chat/completions"}));
}

// In this dialect system messages are taken to reach the model without a chat request: only the
// model list is fetched. The key travels in x-api-key.
TEST_F(ProbeTest, AnthropicDialect) {
  llm.set_models({{"m"}});
  auto s = slot("/v1", ApiKind::anthropic);
  probe_provider(*s);
  EXPECT_EQ(s->system_role.load(), SystemRole::reaches);
  EXPECT_EQ(paths(), (std::vector<std::string>{"GET /v1/models"}));
  auto r = llm.requests()[0];
  EXPECT_EQ(r.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.header("x-api-key"), "sk-probe");
}

TEST_F(ProbeTest, BackgroundProbe) {
  // max_model_len is read as a window size just like context_length.
  llm.set_models({{"m", {{"max_model_len", 4096}}}});
  std::shared_ptr<ProviderSlot> s = slot();
  auto task = spawn_system_role_probe(s);
  // The results are stored by the task, so they may be checked only after it has finished; a probe
  // still running after 30 s fails the test.
  ASSERT_TRUE(task.wait_for(std::chrono::milliseconds(30000)));
  EXPECT_EQ(s->context_window.load(), 4096u);
  EXPECT_EQ(s->system_role.load(), SystemRole::reaches);
  // rfind with position 0 looks only at the start of the line, so this checks that no line was
  // logged with the echo flag.
  for (const auto& l : lines()) EXPECT_EQ(l.rfind("echo", 0), std::string::npos) << l;
}

TEST_F(ProbeTest, ListModels) {
  // The duplicate and the order are deliberate: the list comes back sorted, with "b" once.
  llm.set_models({{"b"}, {"a"}, {"b"}});
  auto s = slot();
  EXPECT_EQ(session_view::list_models(*s).value(), (std::vector<std::string>{"a", "b"}));

  // The body is 200 x followed by 300 y, so the expected text shows that the quoted part stops at
  // exactly 200 characters.
  llm.add_rule({.match = {.endpoint = fl::Endpoint::models},
                .response = fl::status_response(404, std::string(200, 'x') + std::string(300, 'y')),
                .times = 1});
  auto err = provider::list_models(s->copy());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().one_line(), fmt::format("listing models at {}/v1/models: the provider returned 404 Not "
                                                "Found: {}",
                                                llm.base_url(), std::string(200, 'x')));

  // A success status with a body that is not JSON counts as an empty list, not as an error.
  llm.add_rule({.match = {.endpoint = fl::Endpoint::models}, .response = fl::status_response(200, "not json"),
                .times = 1});
  EXPECT_TRUE(provider::list_models(s->copy()).value().empty());

  // The port is read while the server still runs; after stop() it refuses connections. Only the
  // start of the message is compared, as the reason after "could not connect" may differ between
  // systems.
  const int port = llm.port();
  llm.stop();
  auto p = provider::new_provider(fmt::format("http://127.0.0.1:{}", port), "", "m", 60).value();
  auto down = provider::list_models(p);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().one_line().rfind(fmt::format("listing models at http://127.0.0.1:{}/models: could not "
                                                      "connect",
                                                      port),
                                          0),
            0u)
      << down.error().one_line();
}

}  // namespace
}  // namespace tarnwick::server
