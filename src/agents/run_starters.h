// The review and deep runs: each is started as the session's registered run
// (aborting the run it had), runs its work from the agents module on a task
// of its own and publishes its outcome like a normal run.
//
// Thread-safety: the starters may be called from any thread and return once
// the task is spawned; they cannot fail for the caller (a failure of the
// work becomes the run's `run_finished` message). The task bodies block
// their thread for the whole run.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/core_state.h"
#include "engine/run.h"
#include "util/abort.h"

namespace tarnwick::server::run {

// A code review of the session's uncommitted changes.
void start_review_run(const std::shared_ptr<CoreState>& core, const std::string& session_id);
// A deep run of `task`; without a number, `agent.deep_attempts`.
void start_deep_run(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& task,
                    std::optional<unsigned> attempts);

// The review: success without text (the review shows its own report), or
// failure "error: {}".
RunOutcome review_task(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                       const util::AbortFlag& flag);
// The deep run: success with the report (none when empty), or failure
// "deep mode stopped: {}" after an abort and "deep mode failed: {}"
// otherwise.
RunOutcome deep_task(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& task,
                     unsigned attempts, const util::AbortFlag& flag);

// The outcome of a finished deep run.
RunOutcome deep_outcome(const Result<std::string>& report, const util::AbortFlag& flag);

}  // namespace tarnwick::server::run
