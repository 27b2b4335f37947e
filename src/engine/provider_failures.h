// Provider failures, fallback and the prompt-cache log of the agent loop.
//
// A turn survives a provider that fails: an overflowing chat is compacted
// once and asked again, error texts delivered as replies are asked again a
// bounded number of times, and a failing model or endpoint is swapped for a
// fallback model or endpoint for the rest of the turn.
//
// The prompt-cache diagnostics fingerprint every request (tool list and each
// message) and compare it with the session's previous one, so the cache log
// tells why a provider's prompt cache missed. The fingerprints are the core
// state's, per session; the log writer is one per process (every core with
// the same data folder writes the same file), behind a lock held for one
// write.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/usage.h"
#include "engine/core_state.h"
#include "provider/chat.h"
#include "provider/fallback.h"
#include "provider/provider.h"
#include "util/error.h"

namespace tarnwick::server::agent_loop {

// --- prompt-cache diagnostics ----------------------------------------------

// SipHash-1-3 with zero keys over the JSON text.
std::uint64_t tools_fingerprint(const std::vector<provider::ToolSpec>& tools);
std::uint64_t message_fingerprint(const provider::ChatMsg& msg);

PromptPrints prompt_prints(const std::vector<provider::ToolSpec>& tools, const std::vector<provider::ChatMsg>& msgs);

// The cache reason of `current` against the session's previous request.
std::string compare_prints(const std::optional<PromptPrints>& previous, const PromptPrints& current,
                           const std::vector<provider::ChatMsg>& msgs);

// Compares with the session's stored prints (`core.prompt_prints`), stores
// the current ones and gives the reason.
std::string cache_reason(CoreState& core, const std::string& session_id, const std::vector<provider::ToolSpec>& tools,
                         const std::vector<provider::ChatMsg>& msgs);

// The last 8 bytes of the id, or the whole id when shorter or when those
// bytes do not start at a character boundary.
std::string short_session_id(std::string_view session_id);

// "{secs} {id} in={} cached={} ({}%) out={} {reason}" or
// "{secs} {id} no usage reported {reason}".
std::string cache_log_line(std::int64_t unix_secs, std::string_view session_id,
                           const std::optional<usage::Usage>& u, std::string_view reason);

// Appends one line to "cache.log" in `data_dir` (rotating at 2,000,000
// bytes). Failures are ignored; nothing for an empty session id.
void log_cache_line(const std::filesystem::path& data_dir, const std::string& session_id,
                    const std::optional<usage::Usage>& u, std::string_view reason);

// --- fallback --------------------------------------------------------------

// The turn's fallback state: the walk's two cursors, what is in use, and a
// switch waiting for the next step.
struct FallbackState {
  provider::FallbackWalk walk;
  std::optional<std::string> model_override;    // from provider.fallback_models, or a fallback endpoint's model
  std::optional<provider::Provider> provider;   // a fallback endpoint in use
  std::optional<provider::FallbackChoice> pending;
};

// Looks for the next fallback after `failure`; when one is found it is
// announced (note and core log) and kept as pending. True when a switch was
// found.
bool try_fallback(CoreState& core, const std::string& session_id, FallbackState& state, const Error& failure,
                  const provider::Provider& in_use, const std::string& model_in_use);

// At the start of a step: a pending switch takes effect for the rest of the turn.
void apply_pending_switch(FallbackState& state);

// "{} failed ({}). Switching to {} for the rest of this run ({})." as a
// note and "[fallback] {} -> {}: {}" in the core log.
void announce_switch(CoreState& core, const std::string& session_id, std::string_view model_in_use,
                     const Error& failure, const provider::FallbackChoice& choice);

inline constexpr std::string_view kOverflowNote =
    "the chat got too long for the model — summarizing the older part and trying again";

}  // namespace tarnwick::server::agent_loop
