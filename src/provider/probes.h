// Start-up probes of the configured model: its context window and whether
// the server passes system messages on, plus the readers of the model-list
// answers and the note that carries a system prompt to a server without a
// system role.
//
// Probe failures are silent: a probe that learns nothing changes nothing and
// writes nothing. The only traces are the "[api] ..." log lines.
//
// Thread-safe; the probes block the calling thread for their requests only
// and never hold the slot's lock across one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/chat.h"
#include "provider/provider_slot.h"
#include "util/abort.h"
#include "util/json.h"
#include "util/task.h"

namespace tarnwick::server {

// The probes' HTTP limits and where their lines go.
struct ProbeOptions {
  std::chrono::milliseconds connect_timeout{4000};
  std::chrono::milliseconds list_timeout{12000};  // /models and /api/ps
  std::chrono::milliseconds role_timeout{45000};  // the system-role request
  bool echo = false;                              // copy the lines to standard error
  std::optional<util::AbortFlag> abort;  // ends the probes' waits
};

// The id with blanks at both ends and every trailing ":latest" removed.
std::string normalize_model_name(std::string_view model);

// A context size of at least 1024 from an OpenAI-style list ("data") or a
// running-model list ("models"). The entry named like the model is used; a
// list without one lends its only entry's size when it has exactly one.
std::optional<std::uint64_t> parse_ctx_len_data(const json& answer, std::string_view model);
std::optional<std::uint64_t> parse_ctx_len_models(const json& answer, std::string_view model);

// The discovery steps after the model list was asked: the list's size, else
// (unless a window is already known or the dialect is anthropic) the size
// from "/api/ps". A found size is stored in the slot and the handle and
// returned.
std::optional<std::uint64_t> discover_context_window(provider::ProviderSlot& slot, const std::optional<json>& list,
                                                     const ProbeOptions& options = {});

// Context-window discovery: GET /models, then `discover_context_window`;
// logs "[api] model context window: N tokens" when a size was found.
void probe_context_window(provider::ProviderSlot& slot, const ProbeOptions& options = {});

// The system-role probe: sets `system_role` from the model's answer (an
// anthropic endpoint "reaches" without a request).
void probe_system_role(provider::ProviderSlot& slot, const ProbeOptions& options = {});

// Both probes, in order.
void probe_provider(provider::ProviderSlot& slot, const ProbeOptions& options = {});

// Runs `probe_provider` as a background task (lines to the core log only)
// and returns at once.
util::TaskHandle spawn_system_role_probe(std::shared_ptr<provider::ProviderSlot> slot, ProbeOptions options = {});

}  // namespace tarnwick::server

namespace tarnwick::server::prompt {

// With `dropped`, a leading system message leaves the list and, when its text
// is not blank, comes back as the last message: a user note that carries
// the instructions. Otherwise nothing changes.
void system_to_user_note(std::vector<provider::ChatMsg>& messages, provider::SystemRole role);

}  // namespace tarnwick::server::prompt
