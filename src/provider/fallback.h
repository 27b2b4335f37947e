// Fallback models and endpoints: where a run goes when a model call has
// failed for good.
//
// The configuration may name other models on the configured endpoint
// (`provider.fallback_models`) and other endpoints with their own model and
// key (`provider.fallback`). A run keeps two cursors (`FallbackWalk`), both
// from 0, that only move forward, so each entry is tried at most once per
// run: first the models (only while the run is on the configured endpoint
// and the failure is not a key error), then the endpoints.
// The engine announces the switch it takes (a transcript note and the core
// log; `server::agent_loop::announce_switch`).
//
// Thread-safety: the functions are pure apart from the log, which is safe to
// call from any thread. A `FallbackWalk` belongs to one run.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config.h"
#include "core/config_env.h"
#include "provider/provider.h"
#include "util/error.h"

namespace tarnwick::provider {

// A fallback model on the current endpoint (same handle, new request model).
struct FallbackModel {
  std::string model;
};
// Either a model name or a complete handle for a fallback endpoint.
using FallbackChoice = std::variant<FallbackModel, Provider>;

// True when the failure text (lower-cased) names a rejected key: "401",
// "403", "invalid api key", "invalid_api_key", "incorrect api key" or
// "unauthorized".
bool is_key_error(const Error& failure);

// The next entry of `provider.fallback_models` after `cursor` that differs
// from `current_model`, when the failure is no key error and the run is on
// the configured endpoint; advances `cursor` past every entry read. Never
// fails.
std::optional<std::string> next_fallback_model(const Error& failure, const Config& cfg,
                                               std::string_view current_base_url, std::string_view current_model,
                                               std::size_t& cursor);

// The next usable `provider.fallback` entry after `cursor` as a new handle
// (fresh shared parts, the current handle's temperature). Entries without a
// base URL or model, or on the current endpoint, are passed over silently;
// an OpenRouter entry without any key, or one whose handle cannot be built,
// with a "[fallback] skipped" log line.
std::optional<Provider> next_fallback_provider(const Config& cfg, const Provider& current, std::size_t& cursor,
                                               const config::Env& env = config::process_env());

// One run's walk through the fallbacks, in the order above.
struct FallbackWalk {
  std::size_t model_cursor = 0;
  std::size_t endpoint_cursor = 0;
  // `current` is the run's handle copy, `current_model` the model its last
  // request named.
  std::optional<FallbackChoice> next(const Error& failure, const Config& cfg, const Provider& current,
                                     std::string_view current_model, const config::Env& env = config::process_env());
};


// The error's one-line form, cut at its first line break, at most 160
// characters plus "…".
std::string short_error(const Error& e);

}  // namespace tarnwick::provider
