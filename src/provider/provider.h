// The provider handle: everything one model call needs to reach the
// configured chat API.
//
// A `Provider` holds the endpoint, key, model, dialect, time limits and retry
// budget, plus shared parts that every copy of the handle points at: the HTTP
// client, the rate-limit gate, the two learned flags, the learned context
// window and the cache of Anthropic thinking blocks. What one call learns (a
// rate-limit wait, a rejected key, a rejected temperature) is seen by every
// other call on the same handle. A handle built anew (`new_provider`,
// `from_config`) gets fresh shared parts.
//
// Thread-safety: a `Provider` value is used by one thread at a time (each
// model call works on its own copy, made with `clone_provider` under the
// owner's lock). The shared parts are safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "net/http_engine.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::provider {

using Duration = std::chrono::nanoseconds;
using Clock = std::chrono::steady_clock;

// The HTTP client of a handle: the process's transfer engine and the settings
// every request of the handle uses.
struct HttpClient {
  net::HttpEngine* engine = nullptr;  // never null once built
  std::chrono::milliseconds connect_timeout{6000};
};

// A lock-protected optional deadline shared by every call on a handle. Every
// attempt waits until it has passed; it only ever moves later.
class RateGate {
 public:
  std::optional<Clock::time_point> deadline() const;
  // Sets the deadline to now + wait unless it already lies later.
  void arm(Duration wait);

 private:
  mutable std::mutex mu_;
  std::optional<Clock::time_point> deadline_;  // guarded by mu_
};

// One reply's Anthropic content blocks, kept so a tool loop can replay them.
struct ThinkingEntry {
  std::string key;
  std::vector<json> blocks;
};

// Oldest first, at most `kMaxEntries`. Callers hold `mu` while they read or
// change `entries`.
struct ThinkingCache {
  static constexpr std::size_t kMaxEntries = 256;
  std::mutex mu;
  std::deque<ThinkingEntry> entries;  // guarded by mu
  // Under the lock: replaces any entry with the same key by appending this
  // one, then drops the oldest entries beyond the limit.
  void store(ThinkingEntry entry);
};

struct Provider {
  // Endpoint and request content.
  std::string base_url;  // no trailing '/'
  std::string api_key;   // empty: no key header
  std::string model;     // the configured model; requests name theirs separately
  std::string images = "auto";
  std::optional<std::string> reasoning_effort;  // only with non-blank content, untrimmed
  std::optional<std::string> saved_key_owner;   // for the 401/403 hint only
  std::optional<float> temperature;
  ApiKind api = ApiKind::openai;
  std::uint32_t max_tokens = 8192;
  std::uint32_t max_retries = 0;
  bool stream_usage = true;
  PromptCache prompt_cache = PromptCache::auto_;

  // Time limits.
  Duration stream_idle_limit{std::chrono::seconds(120)};
  Duration request_limit{std::chrono::seconds(600)};
  Duration first_byte_limit{std::chrono::seconds(600)};
  Duration keepalive_only_limit{std::chrono::seconds(300)};
  Duration backoff_base{std::chrono::seconds(1)};
  Duration rate_limit_wait{0};
  // How long the reader waits for the usage chunk or "[DONE]" after a finish.
  Duration finish_grace{std::chrono::milliseconds(1500)};
  // Largest retry jitter (exclusive), drawn fresh for every back-off delay.
  Duration retry_jitter{std::chrono::milliseconds(250)};
  // The length of one second of a server's Retry-After. Tests shorten it so
  // a "Retry-After: 5" is waited in milliseconds; texts still name seconds.
  Duration retry_after_unit{std::chrono::seconds(1)};

  // Shared parts: a copy points at the same objects.
  std::shared_ptr<HttpClient> client;
  std::shared_ptr<RateGate> rate_gate;
  std::shared_ptr<std::atomic<bool>> key_rejected;
  std::shared_ptr<std::atomic<bool>> temperature_rejected;
  std::shared_ptr<std::atomic<std::uint64_t>> context_window;
  std::shared_ptr<ThinkingCache> thinking_cache;
};

// The text of the error when no provider is configured.
inline constexpr std::string_view kNoProviderText =
    "no provider configured — set provider.base_url + provider.model in "
    "~/.config/tarnwick/config.toml or TARNWICK_BASE_URL / TARNWICK_MODEL";

// Blanks at both ends removed, then every trailing '/'; an empty result
// fails with `kNoProviderText`.
Result<std::string> require_base_url(std::string_view url);

// A handle with the defaults: limits from `request_timeout_secs`, no retries,
// openai, 8192 tokens, fresh shared parts.
Result<Provider> new_provider(std::string_view base_url, std::string api_key, std::string model,
                              std::uint64_t request_timeout_secs);

// `new_provider` plus every setting of the record.
Result<Provider> from_config(std::string_view base_url, const ProviderCfg& cfg);

// Copies the values and takes a new reference to each shared part.
Provider clone_provider(const Provider& p);

// A field-by-field copy of the record.
ProviderCfg clone_provider_cfg(const ProviderCfg& cfg);

// Whole seconds of a duration, rounded down.
std::uint64_t whole_secs(Duration d);

}  // namespace tarnwick::provider
