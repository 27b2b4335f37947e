// Deep mode: "/deep [n] <task>" gives one task to up to five attempts at
// once, each in its own git worktree with its own isolated core state. The
// attempts' changes are counted and checked one attempt after the other, the
// best one is kept, and its patch is applied to the project after a
// "pre-deep" snapshot.
//
// `run_deep` blocks the calling thread (the deep run's task) until the
// attempts, the checks and the apply are done; the attempts run on their own
// threads. `refuse_in_plan_mode` is a pure read of the session's mode.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "engine/core_state.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick::server::deep {

inline constexpr unsigned kMaxAttempts = 5;

// None in build mode (or without a mode); else "{word} is not available in
// plan mode: it edits files. Switch with /build first."
std::optional<Error> refuse_in_plan_mode(const CoreState& core, const std::string& session_id,
                                         std::string_view command_word);

// The whole deep run for the session's task: the report text (may be empty,
// when the report was stored and a fix round followed) or the error that
// ended the run ("aborted" after an abort).
Result<std::string> run_deep(CoreState& core, const std::string& session_id, const std::string& task,
                             unsigned attempts, const util::AbortFlag& abort);

}  // namespace tarnwick::server::deep
