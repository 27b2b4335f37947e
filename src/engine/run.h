// Runs: one per message of a session, registered under the session.
//
// Registering a new run aborts the session's previous one; every later step
// of the older run asks `is_superseded` before it publishes anything. A run
// task ends by releasing its entry, which never removes a newer run's entry.
//
// Thread-safe; `start_run` returns once the run's task is spawned.
#pragma once
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core_state.h"

namespace tarnwick::server::run {

// U+2060 in front of a prompt whose first non-blank text imitates one of
// the program's own markers; otherwise the prompt unchanged.
std::string guard_prompt_markers(std::string_view prompt);

util::AbortFlag register_run(CoreState& core, const std::string& session_id);
void unregister_run(CoreState& core, const std::string& session_id, const util::AbortFlag& flag);
bool abort_run(CoreState& core, const std::string& session_id);
void signal_abort(const util::AbortFlag& flag);
bool is_superseded(const CoreState& core, const std::string& session_id, const util::AbortFlag& flag);

// Held by every run task; releases the registry entry on every way out.
class RunGuard {
 public:
  RunGuard(std::shared_ptr<CoreState> core, std::string session_id, util::AbortFlag flag)
      : core_(std::move(core)), session_id_(std::move(session_id)), flag_(std::move(flag)) {}
  // The moved-from guard holds no flag, so its drop does nothing.
  RunGuard(RunGuard&& o) noexcept
      : core_(std::move(o.core_)), session_id_(std::move(o.session_id_)), flag_(std::exchange(o.flag_, std::nullopt)) {}
  RunGuard& operator=(RunGuard&&) = delete;
  RunGuard(const RunGuard&) = delete;
  // A guard never released: takes the registry's lock only when it is free
  // and otherwise leaves the removal to a small task, so a drop never waits.
  ~RunGuard();
  void release();

 private:
  std::shared_ptr<CoreState> core_;
  std::string session_id_;
  std::optional<util::AbortFlag> flag_;
};
void release_run(RunGuard& guard);

// What a background run's body does with the run's abort flag: the outcome to
// publish at its end, or nothing when the body has sent its own last event
// (a skill install ends on its message alone).
using RunBody = std::function<std::optional<RunOutcome>(const util::AbortFlag& abort)>;

// The one way to start a background run: registers it under the session
// (aborting the run the session had), spawns `body` on a task named
// `task_name`, and ends the run on every way out of the body: publishes what
// it gives (`publish_run_outcome`), or the failure "error: {}" when it
// throws, then releases the run. Returns once the task is spawned.
void spawn_run(const std::shared_ptr<CoreState>& core, const std::string& session_id, std::string task_name,
               RunBody body);

void start_run(const std::shared_ptr<CoreState>& core, const std::string& session_id, std::string_view prompt);

// Runs the pipeline for one message and waits for it.
RunOutcome run_message(CoreState& core, const std::string& session_id, const std::string& text,
                       const util::AbortFlag& abort);

// Nothing when superseded; else run_finished (and a final text first). The
// outcome's message goes with run_finished on success too, when it has one.
void publish_run_outcome(CoreState& core, const std::string& session_id, const util::AbortFlag& abort,
                         const RunOutcome& outcome);

}  // namespace tarnwick::server::run
