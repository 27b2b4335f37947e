// The decision endpoint's rules, in order.
#include "provider/decision.h"

#include <gtest/gtest.h>

namespace tarnwick::provider {
namespace {

// One row of inputs and the expected outcome. A null key means that no endpoint may be returned;
// base and model are then not looked at.
struct DecisionCase {
  const char* name;
  const char* decision_base;
  const char* decision_key;
  const char* vesk_url;
  const char* main_base;
  const char* main_key;
  config::MapEnv env;
  // Expected: nullptr for nothing, else key, base URL and model.
  const char* key;
  const char* base;
  const char* model;
};

TEST(DecisionEndpoint, Rules) {
  const char* kOr = "https://openrouter.ai/api/alpha";
  // Must equal the model in a default DecisionCfg, as the test doesn't set one.
  const char* kDefModel = "perplexity/pplx-decider-flash-v1.3:free";
  // The decision key is trimmed, but the environment key is used as it stands, so " ork" keeps its
  // blank. The main key is shared when both addresses are on OpenRouter, whatever the case or
  // path. For the gateway, host and port must match VESK_GATEWAY: without a port, https means 443
  // and not 8443. The site URL then loses its blanks and trailing slashes.
  const std::vector<DecisionCase> cases = {
      {"own key trimmed, any endpoint", "https://d.example/v1", "  dk  ", "", "https://x.example", "", {}, "dk",
       "https://d.example/v1", kDefModel},
      {"openrouter env key even without a main key", kOr, "", "", "", "", {{"OPENROUTER_API_KEY", " ork"}}, " ork", kOr,
       kDefModel},
      {"empty env key counts as unset", kOr, "", "", "", "", {{"OPENROUTER_API_KEY", ""}}, nullptr, nullptr, nullptr},
      {"env key ignored off openrouter", "https://d.example", "", "", "https://x.example", "", {{"OPENROUTER_API_KEY", "k"}},
       nullptr, nullptr, nullptr},
      {"both on openrouter share the main key", kOr, "", "", "https://OpenRouter.ai/api/v1/", " mk ", {}, "mk", kOr,
       kDefModel},
      {"main elsewhere, no openrouter key", kOr, "", "", "https://x.example/v1", "mk", {}, nullptr, nullptr, nullptr},
      {"gateway with site url", kOr, "", "https://site.example/api// ", "https://gw.example:8443/v1", "mk",
       {{"VESK_GATEWAY", "https://gw.example:8443"}}, "mk", "https://site.example/api", "dorle"},
      {"gateway with blank site url", kOr, "", "  ", "https://gw.example:8443/v1", "mk",
       {{"VESK_GATEWAY", "https://gw.example:8443"}}, nullptr, nullptr, nullptr},
      {"gateway port must match", kOr, "", "https://site.example", "https://gw.example/v1", "mk",
       {{"VESK_GATEWAY", "https://gw.example:8443"}}, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DecisionCfg d;
    d.base_url = c.decision_base;
    d.api_key = c.decision_key;
    d.vesk_url = c.vesk_url;
    ProviderCfg p = default_provider_cfg();
    p.base_url = c.main_base;
    p.api_key = c.main_key;
    auto got = decision_endpoint(d, p, c.env);
    if (!c.key) {
      // The streamed key is evaluated only if the check fails, so an empty result isn't
      // dereferenced.
      EXPECT_FALSE(got) << got->key;
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->key, c.key);
    EXPECT_EQ(got->cfg.base_url, c.base);
    EXPECT_EQ(got->cfg.model, c.model);
    // The gateway brings its own model, so the configured fallback models must not follow it; in
    // the other cases the settings come back unchanged.
    if (std::string_view(c.model) == "dorle") {
      EXPECT_TRUE(got->cfg.fallback_models.empty());
    } else {
      EXPECT_EQ(got->cfg, d);
    }
  }
}

}  // namespace
}  // namespace tarnwick::provider
