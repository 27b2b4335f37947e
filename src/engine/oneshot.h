// One-shot completions: one question to the model without tools, the whole
// reply back, raced against the caller's abort flag. Used by the inline
// edit, headless commands, the work spec and checks, company mode, skill
// vetting and the compaction summary.
//
// Each call copies the core's provider handle under the slot's lock and
// holds no lock while it talks to the model, so several may run at once.
// Usage is booked as the call goes, under the current usage scope (the
// scoped forms install one for the call).
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "provider/chat.h"
#include "provider/stream.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::server {

inline constexpr std::string_view kOneShotCutOff =
    "the model's reply was cut off by its output token limit (finish_reason = length); the incomplete result was not "
    "used";

// System and user text in, the reply as received (not trimmed) out. Errors:
// "aborted", the cut-off text above, provider errors unchanged.
Result<std::string> complete_once(CoreState& core, const std::string& system, const std::string& user,
                                  bool small_model, const util::AbortFlag& abort);

// `complete_once` with its usage booked under `purpose` and `session_id`
// (empty: no session, even inside an outer scope that had one).
Result<std::string> scoped_complete_once(const std::string& purpose, const std::string& session_id, CoreState& core,
                                         const std::string& system, const std::string& user, bool small_model,
                                         const util::AbortFlag& abort);
// The same operation for its second group of callers.
Result<std::string> scoped_complete_once_2(const std::string& purpose, const std::string& session_id,
                                           CoreState& core, const std::string& system, const std::string& user,
                                           bool small_model, const util::AbortFlag& abort);

// `provider.small_model` while the endpoint is the configured base URL.
std::optional<std::string> small_model_for_endpoint(const Config& config, std::string_view endpoint);

// Collapses every run of whitespace to one blank (none at the ends) and
// keeps at most `n` characters.
std::string normalize_and_cut(std::string_view text, std::size_t n);

// The next entry of the listing whose name does not start with "."; none
// at the end. Entries that cannot be read are skipped.
std::optional<std::string> first_visible_entry(std::filesystem::directory_iterator& listing);

// Reads a stream to its end: text appended, usage booked at once (through
// `book`), reasoning and tool-call pieces ignored, a finish "length" failing
// with `cut_off_text`, the abort flag tested after every item.
Result<std::string> collect_text(provider::ChatStream& stream, const util::AbortFlag& abort,
                                 std::string_view cut_off_text,
                                 const std::function<void(const provider::Usage&)>& book);

namespace session_view {
// Books one report under the current usage scope; a failure is logged and
// ignored.
void record_call_usage(CoreState& core, const std::string& session_id, const std::string& model,
                       const provider::Usage& usage);
}  // namespace session_view

}  // namespace tarnwick::server
