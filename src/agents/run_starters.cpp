/*
 * Carries out a review or a deep run for a session and maps what comes back to a `RunOutcome`.
 * Each starter hands `spawn_run` a closure that calls the matching task body with the run's abort
 * flag, and that body blocks until the agents module is done. `deep_outcome` needs only the report
 * and the flag, not the run.
 */
#include "agents/run_starters.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/deep.h"
#include "agents/review.h"

namespace tarnwick::server::run {

// The closure holds copies of `core` and `session_id`, because the starter returns before the task
// ends and references to the caller's arguments could dangle by then.
void start_review_run(const std::shared_ptr<CoreState>& core, const std::string& session_id) {
  spawn_run(core, session_id, "review " + session_id,
            [core, session_id](const util::AbortFlag& flag) -> std::optional<RunOutcome> {
              return review_task(core, session_id, flag);
            });
}

void start_deep_run(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& task,
                    std::optional<unsigned> attempts) {
  // The configured default is capped in `std::size_t`, before the narrowing to `unsigned`;
  // narrowed first, a huge setting could wrap to a small count.
  const unsigned count = attempts ? *attempts : static_cast<unsigned>(std::min<std::size_t>(
                                                    core->config.agent.deep_attempts, deep::kMaxAttempts));
  spawn_run(core, session_id, "deep " + session_id,
            [core, session_id, task, count](const util::AbortFlag& flag) -> std::optional<RunOutcome> {
              return deep_task(core, session_id, task, count, flag);
            });
}

RunOutcome review_task(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                       const util::AbortFlag& flag) {
  // Every change the file tools made under the session's folder; the
  // reviewer's reply is stored and streamed by its own turn.
  auto reviewed = verify::review_changes(*core, session_id, std::nullopt, flag);
  return reviewed ? RunOutcome::success() : RunOutcome::failure(fmt::format("error: {}", reviewed.error().one_line()));
}

RunOutcome deep_outcome(const Result<std::string>& report, const util::AbortFlag& flag) {
  // The flag only picks the wording of a failure: a report that did arrive counts as success even
  // if the run was aborted meanwhile.
  if (!report) {
    const std::string why = report.error().one_line();
    return RunOutcome::failure(flag.aborted() ? fmt::format("deep mode stopped: {}", why)
                                              : fmt::format("deep mode failed: {}", why));
  }
  if (report->empty()) return RunOutcome::success();
  return RunOutcome::success(*report);
}

RunOutcome deep_task(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& task,
                     unsigned attempts, const util::AbortFlag& flag) {
  return deep_outcome(deep::run_deep(*core, session_id, task, attempts, flag), flag);
}

}  // namespace tarnwick::server::run
