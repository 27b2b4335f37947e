/*
 * Resolves the decision model's address, models and key by trying the key sources in order, where
 * the first match wins. The rules before the gateway one return the section's settings unchanged
 * and differ only in the key; the gateway rule also replaces the address and the models.
 */
#include "provider/decision.h"

#include "core/endpoint.h"
#include "util/utf8.h"

namespace tarnwick::provider {

namespace {

bool is_openrouter(std::string_view url) { return endpoint_label(url) == endpoint_label(kOpenRouterApiUrl); }

}  // namespace

std::optional<DecisionEndpoint> decision_endpoint(const DecisionCfg& decision, const ProviderCfg& provider,
                                                  const config::Env& env) {
  if (auto key = util::utf8::trim(decision.api_key); !key.empty())
    return DecisionEndpoint{decision, std::string(key)};
  if (is_openrouter(decision.base_url)) {
    if (auto key = config::env_nonempty("OPENROUTER_API_KEY", env)) return DecisionEndpoint{decision, *key};
  }
  const std::string main_key(util::utf8::trim(provider.api_key));
  // Both remaining rules lend out the main key, so without one they cannot apply.
  if (main_key.empty()) return std::nullopt;
  if (is_openrouter(provider.base_url) && is_openrouter(decision.base_url)) return DecisionEndpoint{decision, main_key};
  std::string_view site = util::utf8::trim(decision.vesk_url);
  if (is_vesk_gateway(provider.base_url, env) && !site.empty()) {
    while (!site.empty() && site.back() == '/') site.remove_suffix(1);
    // Changes a copy; clearing the fallbacks leaves the gateway's model as the only one.
    DecisionCfg cfg = decision;
    cfg.model = std::string(kGatewayDecisionModel);
    cfg.fallback_models.clear();
    cfg.base_url = std::string(site);
    return DecisionEndpoint{std::move(cfg), main_key};
  }
  return std::nullopt;
}

DecisionCfg clone_decision_cfg(const DecisionCfg& cfg) { return cfg; }

}  // namespace tarnwick::provider
