#include "engine/provider_failures.h"

#include <memory>
#include <mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/core_log.h"
#include "net/url.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::server::agent_loop {

namespace {

// One writer per process for the cache log: every core whose data folder
// is the same writes the same file, so they share its rotation state.
struct CacheLogWriter {
  std::mutex mu;
  std::unique_ptr<corelog::WriterState> state;  // guarded by mu
  std::filesystem::path path;  // guarded by mu; the file `state` has open
};
CacheLogWriter& cache_writer() {
  static auto* w = new CacheLogWriter();
  return *w;
}

constexpr std::uint64_t kCacheLogLimit = 2'000'000;

// The host of a URL, with ":port" when the URL names one; the text itself
// when it does not parse.
std::string host_and_port(std::string_view url) {
  auto parsed = net::parse_url(url);
  if (!parsed) return std::string(url);
  if (parsed->port) return fmt::format("{}:{}", parsed->host, *parsed->port);
  return parsed->host;
}

}  // namespace

std::uint64_t tools_fingerprint(const std::vector<provider::ToolSpec>& tools) {
  ordered_json arr = ordered_json::array();
  for (const auto& t : tools) arr.push_back(provider::to_json(t));
  return util::hash::siphash13(0, 0, util::json::dump(arr));
}

std::uint64_t message_fingerprint(const provider::ChatMsg& msg) {
  return util::hash::siphash13(0, 0, util::json::dump(provider::to_json(msg)));
}

PromptPrints prompt_prints(const std::vector<provider::ToolSpec>& tools, const std::vector<provider::ChatMsg>& msgs) {
  PromptPrints p;
  p.tools = tools_fingerprint(tools);
  p.messages.reserve(msgs.size());
  for (const auto& m : msgs) p.messages.push_back(message_fingerprint(m));
  return p;
}

std::string compare_prints(const std::optional<PromptPrints>& previous, const PromptPrints& current,
                           const std::vector<provider::ChatMsg>& msgs) {
  if (!previous) return "first request";
  if (previous->tools != current.tools) return "tool list changed";
  const std::size_t n = std::min(previous->messages.size(), current.messages.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (previous->messages[i] == current.messages[i]) continue;
    if (i == 0) return "system prompt changed";
    return fmt::format("message {} ({}) changed", i, i < msgs.size() ? msgs[i].role : std::string());
  }
  if (current.messages.size() >= previous->messages.size()) return "same start";
  return "history got shorter (compacted or undone)";
}

std::string cache_reason(CoreState& core, const std::string& session_id, const std::vector<provider::ToolSpec>& tools,
                         const std::vector<provider::ChatMsg>& msgs) {
  PromptPrints current = prompt_prints(tools, msgs);
  return core.prompt_prints.with([&](auto& map) {
    std::optional<PromptPrints> previous;
    if (auto it = map.find(session_id); it != map.end()) previous = std::move(it->second);
    std::string reason = compare_prints(previous, current, msgs);
    map.insert_or_assign(session_id, std::move(current));
    return reason;
  });
}

std::string short_session_id(std::string_view session_id) {
  if (session_id.size() <= 8) return std::string(session_id);
  const std::size_t at = session_id.size() - 8;
  if (!util::utf8::is_boundary(session_id, at)) return std::string(session_id);
  return std::string(session_id.substr(at));
}

std::string cache_log_line(std::int64_t unix_secs, std::string_view session_id,
                           const std::optional<usage::Usage>& u, std::string_view reason) {
  const std::string id = short_session_id(session_id);
  if (!u) return fmt::format("{} {} no usage reported {}", unix_secs, id, reason);
  const std::uint64_t pct = u->input == 0 ? 0 : static_cast<std::uint64_t>(
                                                    static_cast<unsigned __int128>(u->cached) * 100 / u->input);
  return fmt::format("{} {} in={} cached={} ({}%) out={} {}", unix_secs, id, u->input, u->cached, pct, u->output,
                     reason);
}

void log_cache_line(const std::filesystem::path& data_dir, const std::string& session_id,
                    const std::optional<usage::Usage>& u, std::string_view reason) {
  if (session_id.empty()) return;
  const std::string line =
      cache_log_line(corelog::unix_seconds(std::chrono::system_clock::now()), session_id, u, reason);
  auto& w = cache_writer();
  std::lock_guard lk(w.mu);
  const std::filesystem::path path = data_dir / "cache.log";
  if (!w.state || path != w.path) {  // the data folder changed: reopen there
    w.state = std::make_unique<corelog::WriterState>();
    w.path = path;
  }
  corelog::write_rotating(*w.state, path, kCacheLogLimit, line);
}

bool try_fallback(CoreState& core, const std::string& session_id, FallbackState& state, const Error& failure,
                  const provider::Provider& in_use, const std::string& model_in_use) {
  auto choice = state.walk.next(failure, core.config, in_use, model_in_use);
  if (!choice) return false;
  announce_switch(core, session_id, model_in_use, failure, *choice);
  state.pending = std::move(*choice);
  return true;
}

void apply_pending_switch(FallbackState& state) {
  if (!state.pending) return;
  if (auto* m = std::get_if<provider::FallbackModel>(&*state.pending)) {
    state.model_override = m->model;
  } else {
    auto& p = std::get<provider::Provider>(*state.pending);
    state.model_override = p.model;
    state.provider = std::move(p);
  }
  state.pending.reset();
}

void announce_switch(CoreState& core, const std::string& session_id, std::string_view model_in_use,
                     const Error& failure, const provider::FallbackChoice& choice) {
  std::string target, key;
  if (const auto* m = std::get_if<provider::FallbackModel>(&choice)) {
    target = m->model;
    key = "provider.fallback_models";
  } else {
    const auto& h = std::get<provider::Provider>(choice);
    target = fmt::format("{} at {}", h.model, host_and_port(h.base_url));
    key = "provider.fallback";
  }
  const std::string reason = provider::short_error(failure);
  emit_note(core, session_id,
            fmt::format("{} failed ({}). Switching to {} for the rest of this run ({}).", model_in_use, reason, target,
                        key));
  corelog::append(fmt::format("[fallback] {} -> {}: {}", model_in_use, target, reason));
}

}  // namespace tarnwick::server::agent_loop
