#include "agents/run_starters.h"

#include <algorithm>

#include <fmt/format.h>

#include "agents/deep.h"
#include "agents/review.h"
#include "util/task.h"

namespace tarnwick::server::run {

void start_review_run(const std::shared_ptr<CoreState>& core, const std::string& session_id) {
  util::AbortFlag flag = register_run(*core, session_id);
  auto guard = std::make_shared<RunGuard>(core, session_id, flag);
  util::spawn_task("review " + session_id, [core, session_id, flag, guard] { review_task(core, session_id, flag, *guard); });
}

void start_deep_run(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& task,
                    std::optional<unsigned> attempts) {
  const unsigned count = attempts ? *attempts : static_cast<unsigned>(std::min<std::size_t>(
                                                    core->config.agent.deep_attempts, deep::kMaxAttempts));
  util::AbortFlag flag = register_run(*core, session_id);
  auto guard = std::make_shared<RunGuard>(core, session_id, flag);
  util::spawn_task("deep " + session_id, [core, session_id, task, count, flag, guard] {
    deep_task(core, session_id, task, count, flag, *guard);
  });
}

void review_task(const std::shared_ptr<CoreState>& core, const std::string& session_id, const util::AbortFlag& flag,
                 RunGuard& guard) {
  // Every change the file tools made under the session's folder; the
  // reviewer's reply is stored and streamed by its own turn.
  auto reviewed = verify::review_changes(*core, session_id, std::nullopt, flag);
  publish_run_outcome(*core, session_id, flag,
                      reviewed ? RunOutcome::success()
                               : RunOutcome::failure(fmt::format("error: {}", reviewed.error().one_line())));
  release_run(guard);
}

RunOutcome deep_outcome(const Result<std::string>& report, const util::AbortFlag& flag) {
  if (!report) {
    const std::string why = report.error().one_line();
    return RunOutcome::failure(flag.aborted() ? fmt::format("deep mode stopped: {}", why)
                                              : fmt::format("deep mode failed: {}", why));
  }
  if (report->empty()) return RunOutcome::success();
  return RunOutcome::success(*report);
}

void deep_task(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& task,
               unsigned attempts, const util::AbortFlag& flag, RunGuard& guard) {
  auto report = deep::run_deep(*core, session_id, task, attempts, flag);
  publish_run_outcome(*core, session_id, flag, deep_outcome(report, flag));
  release_run(guard);
}

}  // namespace tarnwick::server::run
