/*
 * Builds provider handles from plain arguments or a config record and implements the shared state
 * that copies of a handle use together. `from_config` starts from `new_provider` and then
 * overwrites the defaults with the record's settings, so the time limits are derived once and only
 * narrowed later. Copying a handle copies its shared pointers, which is how a rate-limit wait
 * armed by one call reaches the others. The gate and the cache each lock their own mutex inside
 * their methods.
 */
#include "provider/provider.h"

#include <algorithm>

#include "util/utf8.h"

namespace tarnwick::provider {

// Returns a copy, so the caller can sleep towards the deadline without holding the lock.
std::optional<Clock::time_point> RateGate::deadline() const {
  std::lock_guard lk(mu_);
  return deadline_;
}

void RateGate::arm(Duration wait) {
  const auto until = Clock::now() + std::max(wait, Duration::zero());
  std::lock_guard lk(mu_);
  if (!deadline_ || *deadline_ < until) deadline_ = until;
}

void ThinkingCache::store(ThinkingEntry entry) {
  std::lock_guard lk(mu);
  // Erasing before appending keeps keys unique and moves a refreshed entry to the newest end, so
  // it is dropped last.
  std::erase_if(entries, [&](const ThinkingEntry& e) { return e.key == entry.key; });
  entries.push_back(std::move(entry));
  while (entries.size() > kMaxEntries) entries.pop_front();
}

Result<std::string> require_base_url(std::string_view url) {
  std::string_view s = util::utf8::trim(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  // A text of nothing but blanks and slashes names no provider either.
  if (s.find_first_not_of("/ \t\r\n") == std::string_view::npos) return fail("{}", kNoProviderText);
  return std::string(s);
}

Result<Provider> new_provider(std::string_view base_url, std::string api_key, std::string model,
                              std::uint64_t request_timeout_secs) {
  using std::chrono::seconds;
  Provider p;
  auto client = std::make_shared<HttpClient>();
  try {
    // An exception from the engine becomes an error result, so callers have one failure path.
    client->engine = &net::HttpEngine::shared();
  } catch (const std::exception& e) {
    return fail(util::from_exception(e));
  }
  client->connect_timeout = std::chrono::milliseconds(6000);
  p.client = std::move(client);

  std::string_view url = base_url;
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  p.base_url = std::string(url);
  p.api_key = std::move(api_key);
  p.model = std::move(model);

  // Seconds beyond what a duration can hold are clamped (a limit of ~290
  // years is "no limit" for every purpose here).
  const std::uint64_t t = std::min<std::uint64_t>(request_timeout_secs, 9'000'000'000ULL);
  // A timeout of 600 gives an idle limit of 120 s and a request limit of 600 s; 0 gives 5 s and 1
  // s.
  p.stream_idle_limit = seconds(std::clamp<std::uint64_t>(t, 5, 120));
  p.request_limit = seconds(std::max<std::uint64_t>(t, 1));
  p.first_byte_limit = p.request_limit;
  p.keepalive_only_limit = seconds(300);
  p.backoff_base = seconds(1);
  p.rate_limit_wait = Duration::zero();

  p.rate_gate = std::make_shared<RateGate>();
  p.key_rejected = std::make_shared<std::atomic<bool>>(false);
  p.temperature_rejected = std::make_shared<std::atomic<bool>>(false);
  p.context_window = std::make_shared<std::atomic<std::uint64_t>>(0);
  p.thinking_cache = std::make_shared<ThinkingCache>();

  p.max_tokens = 8192;
  p.max_retries = 0;
  p.api = ApiKind::openai;
  p.stream_usage = true;
  p.prompt_cache = PromptCache::auto_;
  return p;
}

Result<Provider> from_config(std::string_view base_url, const ProviderCfg& cfg) {
  using std::chrono::seconds;
  Provider p = TRY(new_provider(base_url, cfg.api_key, cfg.model, cfg.request_timeout_secs));
  p.max_retries = cfg.max_retries;
  if (cfg.first_byte_timeout_secs != 0) {
    const auto fb = seconds(std::min<std::uint64_t>(cfg.first_byte_timeout_secs, 9'000'000'000ULL));
    // The first-byte limit never exceeds the request limit: 900 against 600 becomes 600. A setting
    // of 0 keeps the request limit.
    p.first_byte_limit = std::min<Duration>(fb, p.request_limit);
  }
  p.rate_limit_wait = seconds(std::min<std::uint64_t>(cfg.rate_limit_wait_secs, 9'000'000'000ULL));
  p.api = cfg.api;
  p.max_tokens = cfg.max_tokens;
  p.stream_usage = cfg.stream_usage;
  p.prompt_cache = cfg.prompt_cache;
  p.temperature = cfg.temperature;
  if (cfg.reasoning_effort && !util::utf8::is_blank(*cfg.reasoning_effort)) {
    p.reasoning_effort = cfg.reasoning_effort;
  }
  p.images = cfg.images;
  p.saved_key_owner = cfg.saved_key_owner;
  return p;
}

Provider clone_provider(const Provider& p) { return p; }

ProviderCfg clone_provider_cfg(const ProviderCfg& cfg) { return cfg; }

std::uint64_t whole_secs(Duration d) {
  // Negative durations would wrap to huge numbers in the unsigned cast, so they count as 0.
  if (d <= Duration::zero()) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace tarnwick::provider
