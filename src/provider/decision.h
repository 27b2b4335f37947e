// The decision model's endpoint: which address, models and key the small
// model that classifies each message uses.
//
// The `[decision]` section may name its own key; otherwise an OpenRouter key
// from the environment, the main provider's key when both sections point at
// OpenRouter, or the maker's site when the main provider is its gateway.
// Addresses are compared by `endpoint_label`. The fallback walk uses the
// resolved key for OpenRouter entries that carry none.
//
// Pure apart from reading OPENROUTER_API_KEY and VESK_GATEWAY through the
// given environment; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "core/config_env.h"

namespace tarnwick::provider {

// The OpenRouter API; only its origin takes part in comparisons.
inline constexpr std::string_view kOpenRouterApiUrl = "https://openrouter.ai/api/v1";
// The model the maker's gateway answers decisions with.
inline constexpr std::string_view kGatewayDecisionModel = "dorle";

struct DecisionEndpoint {
  DecisionCfg cfg;  // base_url, model and fallback_models to use
  std::string key;
};

// Nothing when no rule gives a key.
std::optional<DecisionEndpoint> decision_endpoint(const DecisionCfg& decision, const ProviderCfg& provider,
                                                  const config::Env& env = config::process_env());

DecisionCfg clone_decision_cfg(const DecisionCfg& cfg);

}  // namespace tarnwick::provider
