// The fallback walk: models on the configured endpoint, then the fallback
// endpoints, with the skip rules, log lines and note texts, proven against
// the requests the fake servers recorded.
#include "provider/fallback.h"

#include <gtest/gtest.h>

#include "quiet_log.h"

#include <mutex>

#include "provider/send.h"
#include "support/fake_llm.h"

namespace tarnwick::provider {
namespace {

using namespace std::chrono_literals;
namespace fl = fake_llm;

// The mutex covers the list both when the sink appends and when a test reads it.
struct Captured {
  std::mutex mu;
  std::vector<std::string> logs;
};

class FallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The sink holds this, so it must not outlive the fixture; TearDown calls quiet_log while cap
    // still exists. The line is copied into a string because a view needn't stay valid after the
    // call.
    set_log_sink([this](std::string_view line, bool) {
      std::lock_guard lk(cap.mu);
      cap.logs.emplace_back(line);
    });
  }
  void TearDown() override {
    testing::quiet_log();
  }
  Captured cap;
};

Config config_for(std::string base) {
  Config cfg;
  cfg.provider = default_provider_cfg();
  cfg.provider.base_url = std::move(base);
  cfg.provider.model = "a";
  cfg.provider.api_key = "main-key";
  // No retries, so each model that fails shows up once in the recorded requests.
  cfg.provider.max_retries = 0;
  // Holds the current model, a blank and a padded name on purpose: the first two must be skipped
  // and the third trimmed.
  cfg.provider.fallback_models = {"a", " ", " b ", "c"};
  cfg.decision = DecisionCfg{};
  return cfg;
}

TEST_F(FallbackTest, ModelsThenEndpointsAgainstRecordedRequests) {
  fl::Script s1, s2;
  fl::FakeLlm main_llm{s1}, second{s2};
  ASSERT_TRUE(main_llm.start());
  ASSERT_TRUE(second.start());
  // The main server fails for good, so that a, b and c are all used up before an endpoint is
  // tried.
  main_llm.add_rule({.response = fl::status_response(503, "busy"), .times = fl::Rule::forever});
  second.add_rule({.response = fl::text_response("rescued")});

  Config cfg = config_for(main_llm.base_url() + "/v1/");
  // Set on the main provider only, to show further down that the fallback request carries it too.
  cfg.provider.temperature = 0.5f;
  cfg.provider.fallback = {
      {"", "x", ""},                                       // no base: passed over
      {main_llm.base_url() + "/v1/", "z", ""},             // the current endpoint
      {"https://openrouter.ai/api/v1", "or-model", ""},     // no OpenRouter key anywhere
      {" " + second.base_url() + "/v1 ", " second-model ", " sk-2 "},
  };
  config::MapEnv env;  // no OPENROUTER_API_KEY

  Provider run = from_config(require_base_url(cfg.provider.base_url).value(), cfg.provider).value();
  const Provider original = clone_provider(run);
  std::string model = cfg.provider.model;
  // Created once outside the loop, since it remembers how far the lists have been used; a new walk
  // per failure would start over.
  FallbackWalk walk;
  std::vector<std::string> tried;
  std::string text;
  // Four attempts are expected: a, b and c fail, then the second server answers. The limit of 10
  // keeps a walk that goes in circles from hanging the test.
  for (int step = 0; step < 10; ++step) {
    auto s = stream_chat(run, model, {ChatMsg::user("hi")}, {});
    if (s) {
      while (auto item = (*s)->next())
        if (*item && std::holds_alternative<TextDelta>(**item)) text += std::get<TextDelta>(**item).text;
      break;
    }
    // The answer is either another model for the same endpoint or a complete new provider. In the
    // second case the model has to be taken from it as well, or the new server would be asked for
    // "c".
    auto choice = walk.next(s.error(), cfg, run, model, env);
    ASSERT_TRUE(choice) << "walk ended after " << step << " failures";
    if (auto* m = std::get_if<FallbackModel>(&*choice)) {
      model = m->model;
    } else {
      run = std::get<Provider>(std::move(*choice));
      model = run.model;
    }
  }
  EXPECT_EQ(text, "rescued");

  std::vector<std::string> main_models;
  for (const auto& r : main_llm.requests_to(fl::Endpoint::chat_completions)) main_models.push_back(r.model());
  // The repeated "a" and the blank caused no request, and neither did the fallback entry that
  // names this same endpoint with the model "z".
  EXPECT_EQ(main_models, (std::vector<std::string>{"a", "b", "c"}));
  auto reqs = second.requests_to(fl::Endpoint::chat_completions);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].model(), "second-model");
  // The entry's own key, trimmed; the main key must not reach the other server.
  EXPECT_EQ(reqs[0].header("authorization"), "Bearer sk-2");
  EXPECT_EQ((*reqs[0].body_json)["temperature"], 0.5);
  // A fresh handle: its own shared parts.
  EXPECT_NE(run.rate_gate, original.rate_gate);
  EXPECT_NE(run.thinking_cache, original.thinking_cache);

  // The walk logs what it passes over; the switches themselves are the
  // engine's to announce (tests/engine/provider_failures_test.cpp).
  std::lock_guard lk(cap.mu);
  // Just one line: the entry without a base and the one for the current endpoint are passed over
  // silently.
  EXPECT_EQ(cap.logs, (std::vector<std::string>{
                          "[fallback] skipped https://openrouter.ai/api/v1: no OpenRouter key ([decision] api_key or "
                          "$OPENROUTER_API_KEY)"}));
}

TEST_F(FallbackTest, KeyErrorsSkipTheModelsButNotTheEndpoints) {
  Config cfg = config_for("https://main.example/v1");
  cfg.provider.fallback = {{"https://other.example/v1", "o", ""}};
  Provider run = from_config("https://main.example/v1", cfg.provider).value();
  // Recognised by status code or by wording, in any case. Other models on the same endpoint would
  // fail with the same key, so they are skipped.
  for (const char* text : {"provider returned 401 Unauthorized: no", "Invalid_API_Key given", "UNAUTHORIZED access",
                           "provider returned 403 Forbidden: x", "Incorrect API key provided"}) {
    SCOPED_TRACE(text);
    FallbackWalk walk;
    auto choice = walk.next(Error(text), cfg, run, "a");
    ASSERT_TRUE(choice);
    ASSERT_TRUE(std::holds_alternative<Provider>(*choice));
    EXPECT_EQ(std::get<Provider>(*choice).base_url, "https://other.example/v1");
    // An entry without a key gets an empty one rather than the main key, which belongs to another
    // host.
    EXPECT_EQ(std::get<Provider>(*choice).api_key, "");
    // Still at the start, which shows that the model list wasn't touched.
    EXPECT_EQ(walk.model_cursor, 0u);
  }
}

TEST_F(FallbackTest, ModelsOnlyOnTheConfiguredEndpoint) {
  // The trailing slash is deliberate: the calls below pass the address without it and must still
  // count as the same endpoint.
  Config cfg = config_for("https://main.example/v1/");
  std::size_t cursor = 0;
  EXPECT_FALSE(next_fallback_model(Error("boom"), cfg, "https://elsewhere.example/v1", "a", cursor));
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(next_fallback_model(Error("boom"), cfg, "https://main.example/v1", "a", cursor), "b");
  // "a" at index 0 is the current model, index 1 is blank and " b " at index 2 is taken, so the
  // next search starts at 3.
  EXPECT_EQ(cursor, 3u);
  EXPECT_EQ(next_fallback_model(Error("boom"), cfg, "https://main.example/v1", "b", cursor), "c");
  EXPECT_FALSE(next_fallback_model(Error("boom"), cfg, "https://main.example/v1", "c", cursor));
  // A blank configured address matches nothing, not even an empty current one.
  cfg.provider.base_url = " ";
  cursor = 0;
  EXPECT_FALSE(next_fallback_model(Error("boom"), cfg, "", "a", cursor));
}

TEST_F(FallbackTest, OpenRouterKeySources) {
  Config cfg = config_for("https://main.example/v1");  // a main key is set
  // The host must be recognised in upper case. The address keeps its spelling and loses just the
  // final slash.
  cfg.provider.fallback = {{"https://OPENROUTER.ai/api/v1/", "or", ""}};
  Provider run = from_config("https://main.example/v1", cfg.provider).value();
  struct KeyCase {
    const char* name;
    const char* decision_key;
    const char* decision_base;
    config::MapEnv env;
    const char* key;  // nullptr: skipped
  };
  // The main key is set throughout but isn't lent to OpenRouter. The decision key counts once
  // trimmed, and the environment key only if the decision address is itself on OpenRouter.
  const std::vector<KeyCase> cases = {
      {"nothing but the main key", "", "https://openrouter.ai/api/alpha", {}, nullptr},
      {"decision key", " dk ", "https://openrouter.ai/api/alpha", {}, "dk"},
      {"environment", "", "https://openrouter.ai/api/alpha", {{"OPENROUTER_API_KEY", "ek"}}, "ek"},
      {"environment ignored when decision is elsewhere", "", "https://d.example", {{"OPENROUTER_API_KEY", "ek"}},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg.decision.api_key = c.decision_key;
    cfg.decision.base_url = c.decision_base;
    std::size_t cursor = 0;
    auto p = next_fallback_provider(cfg, run, cursor, c.env);
    // The entry is used up whether it was taken or skipped, so a later call can't run into it
    // again.
    EXPECT_EQ(cursor, 1u);
    if (!c.key) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p);
    EXPECT_EQ(p->api_key, c.key);
    EXPECT_EQ(p->base_url, "https://OPENROUTER.ai/api/v1");
    EXPECT_EQ(p->model, "or");
  }
}

TEST(ShortError, FirstLineAndLength) {
  // Context is put in front of the root cause.
  EXPECT_EQ(short_error(Error("root").context("outer")), "outer: root");
  // The carriage return goes along with the line break.
  EXPECT_EQ(short_error(Error("first\r\nsecond")), "first");
  const std::string long_line(170, 'x');
  // Cut to 160 characters, with the ellipsis added on top of them.
  EXPECT_EQ(short_error(Error(long_line + "\nmore")), std::string(160, 'x') + "…");
  const std::string wide(160, 'x');
  // 161 characters but 162 bytes: the "é" counts as one, so 159 x remain after it.
  EXPECT_EQ(short_error(Error("é" + wide)), "é" + std::string(159, 'x') + "…");  // characters, not bytes
  // Exactly 160 characters fit and stay without an ellipsis.
  EXPECT_EQ(short_error(Error(wide)), wide);
}

}  // namespace
}  // namespace tarnwick::provider
