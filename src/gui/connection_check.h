// The settings panel's two background tasks: the connection check after a
// save, and the model list of "Load models".
//
// The check installs the new provider handle in the running core, then asks
// the address for its model list and turns the answer into one plain
// sentence (wrong address, unknown host, rejected key, no credit, rate
// limit, server trouble, model not offered). The model list goes through the
// provider client and reaches the window as a `model_info` event on the
// core's bus; only its failure text comes back to the caller.
//
// Thread-safety: the tasks run on threads of their own and never touch the
// window's state: results go to the poster the caller gives, which must be
// safe to call from any thread. The provider slot's lock is held only to
// swap or copy the handle; the status record under its own lock.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core_state.h"
#include "provider/provider.h"
#include "util/task.h"

namespace tarnwick::gui::settings {

// The check's sentence; `ok` shows it as a note, otherwise as an error line.
struct CheckResult {
  std::string text;
  bool ok = false;
  bool operator==(const CheckResult&) const = default;
};

// Called once on the check's thread with its sentence.
using CheckPoster = std::function<void(CheckResult)>;

// The check's HTTP limits. The sentences name the real ones (12 s).
struct CheckOptions {
  std::chrono::milliseconds connect_timeout{6000};
  std::chrono::milliseconds request_timeout{12000};
};

// Installs `fresh` as the core's provider (the context window and the
// system-role finding forgotten, the status detail cleared, the watcher
// woken, the probes started again), then checks `address` (no trailing '/')
// for `model`, logs "[gui] settings check: {}" and returns the sentence.
CheckResult check_connection(const std::shared_ptr<CoreState>& core, provider::Provider fresh,
                             std::string_view address, std::string_view model, const CheckOptions& options = {});

// The same on a task of its own; `post` gets the sentence.
util::TaskHandle spawn_check_connection(std::shared_ptr<CoreState> core, provider::Provider fresh, std::string address,
                                        std::string model, CheckPoster post, CheckOptions options = {});

// The sentence for a request that failed before any answer: `description`
// is `provider::describe_send_error`'s text, `host` what the sentence names.
std::string send_failure_sentence(std::string_view host, std::string_view description);

// Up to three ids of `ids` that look like `model`: scored by the tokens
// they share (split at "/", "-", "_", ".", ":" after lower-casing) plus 100
// for the same last segment; highest first, then by id.
std::vector<std::string> suggest_models(std::string_view model, const std::vector<std::string>& ids);

// --- "Load models" ------------------------------------------------------------------

// The address and key the model list asks with.
struct ModelsTarget {
  std::string address;  // no trailing '/'
  std::string key;
  bool operator==(const ModelsTarget&) const = default;
};

// The message's address (normalised) or else the panel's; the message's key
// as it is, or else the saved key for that address (the running key for its
// own endpoint, then the key file's; an entry without a provider matches no
// address here).
ModelsTarget models_target(const CoreState& core, std::optional<std::string_view> message_address,
                           std::optional<std::string_view> message_key, std::string_view panel_address);

// Lists the models of `target` (with the running handle when it is the
// running address and key, else with a new handle with a 30 s limit), sends
// `model_info` with the list (empty after an error) and returns the text for
// the panel's `models_error`: "Could not load models: {}" or "{}/models
// listed no models. …"; none for a list with models.
std::optional<std::string> fetch_models(CoreState& core, const ModelsTarget& target);

// The same on a task of its own; `post_error` gets the text when there is one.
util::TaskHandle spawn_fetch_models(std::shared_ptr<CoreState> core, ModelsTarget target,
                                    std::function<void(std::string)> post_error);

}  // namespace tarnwick::gui::settings
