/*
 * Chooses what to try after a failed model request. FallbackWalk::next asks first for another
 * model on the main endpoint and, when there is none to give, for another provider. Its two
 * cursors live across calls and step past an entry before it is judged, so skipped and returned
 * entries do not come up again and the walk comes to an end.
 */
#include "provider/fallback.h"


#include <fmt/format.h>

#include "core/endpoint.h"
#include "provider/decision.h"
#include "provider/provider_log.h"
#include "util/utf8.h"

namespace tarnwick::provider {

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

bool is_key_error(const Error& failure) {
  // The needles are lower case, so the text is lowered to make the match ignore ASCII case.
  const std::string text = ascii_lower(failure.one_line());
  for (std::string_view needle : {"401", "403", "invalid api key", "invalid_api_key", "incorrect api key", "unauthorized"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

std::optional<std::string> next_fallback_model(const Error& failure, const Config& cfg,
                                               std::string_view current_base_url, std::string_view current_model,
                                               std::size_t& cursor) {
  // Another model on the same endpoint would meet the same refused key, so the walk goes straight
  // on to the providers.
  if (is_key_error(failure)) return std::nullopt;
  auto configured = require_base_url(cfg.provider.base_url);
  // The model list belongs to the configured endpoint. Once the walk has moved to a provider with
  // another address, no further models are taken from it.
  if (!configured || *configured != current_base_url) return std::nullopt;
  const auto& list = cfg.provider.fallback_models;
  while (cursor < list.size()) {
    const std::string_view entry = util::utf8::trim(list[cursor]);
    ++cursor;
    if (entry.empty() || entry == current_model) continue;
    return std::string(entry);
  }
  return std::nullopt;
}

std::optional<Provider> next_fallback_provider(const Config& cfg, const Provider& current, std::size_t& cursor,
                                               const config::Env& env) {
  const auto& list = cfg.provider.fallback;
  while (cursor < list.size()) {
    const FallbackProvider& entry = list[cursor];
    ++cursor;
    const std::string base(util::utf8::trim(entry.base_url));
    const std::string model(util::utf8::trim(entry.model));
    if (base.empty() || model.empty()) continue;
    std::string_view bare = base;
    while (!bare.empty() && bare.back() == '/') bare.remove_suffix(1);
    if (bare == current.base_url) continue;

    std::string key(util::utf8::trim(entry.api_key));
    if (key.empty() && endpoint_label(base) == endpoint_label(kOpenRouterApiUrl)) {
      // Only the decision section and the environment can supply an
      // OpenRouter key here; the main key belongs to the main endpoint.
      auto resolved = decision_endpoint(cfg.decision, default_provider_cfg(), env);
      if (!resolved) {
        log_line(fmt::format("[fallback] skipped {}: no OpenRouter key ([decision] api_key or $OPENROUTER_API_KEY)", base));
        continue;
      }
      key = resolved->key;
    }

    // Starts from a copy of the main settings, so whatever an entry does not name is inherited;
    // the main key is always overwritten, with an empty one if the entry has none and the
    // OpenRouter rule did not apply.
    ProviderCfg settings = clone_provider_cfg(cfg.provider);
    settings.base_url = base;
    settings.model = model;
    settings.api_key = key;
    settings.saved_key_owner.reset();
    auto built = from_config(base, settings);
    if (!built) {
      log_line(fmt::format("[fallback] skipped {}: {}", base, built.error().one_line()));
      continue;
    }
    // The running provider's temperature wins over the one from_config took from the settings, so
    // it stays the same across the switch.
    built->temperature = current.temperature;
    return std::move(*built);
  }
  return std::nullopt;
}

std::optional<FallbackChoice> FallbackWalk::next(const Error& failure, const Config& cfg, const Provider& current,
                                                 std::string_view current_model, const config::Env& env) {
  if (auto m = next_fallback_model(failure, cfg, current.base_url, current_model, model_cursor))
    return FallbackChoice{FallbackModel{std::move(*m)}};
  if (auto p = next_fallback_provider(cfg, current, endpoint_cursor, env)) return FallbackChoice{std::move(*p)};
  return std::nullopt;
}

std::string short_error(const Error& e) {
  const std::string text = e.one_line();
  std::string_view line = text;
  if (auto nl = line.find('\n'); nl != std::string_view::npos) {
    line = line.substr(0, nl);
    // With "\r\n" line ends the cut leaves a carriage return, which goes too: "a\r\nb" gives "a".
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  // A line of exactly 160 stays whole; a longer one keeps its first 160 and gains the ellipsis.
  if (util::utf8::count(line) <= 160) return std::string(line);
  return std::string(util::utf8::prefix(line, 160)) + "…";
}

}  // namespace tarnwick::provider
