#include "engine/run.h"

#include "core/core_log.h"
#include "core/markers.h"
#include "core/messages.h"
#include "engine/agent_loop.h"
#include "engine/system_prompt.h"
#include "provider/send.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::server::run {

std::string guard_prompt_markers(std::string_view prompt) {
  static constexpr std::string_view kMarkers[] = {markers::kApp, markers::kVerify, markers::kTurboContinue,
                                                  "Review the current uncommitted changes"};
  const std::string_view rest = util::utf8::trim_left(prompt);
  for (auto m : kMarkers) {
    if (rest.substr(0, m.size()) == m) return std::string("\u2060") + std::string(prompt);
  }
  return std::string(prompt);
}

util::AbortFlag register_run(CoreState& core, const std::string& session_id) {
  return core.runs.register_run(session_id);
}

void unregister_run(CoreState& core, const std::string& session_id, const util::AbortFlag& flag) {
  core.runs.unregister_run(session_id, flag);
}

void signal_abort(const util::AbortFlag& flag) {
  util::AbortFlag shared = flag;  // copies share the state
  shared.abort();
}

bool abort_run(CoreState& core, const std::string& session_id) {
  // The run's flag first: a run that waits on its children (team, company)
  // must see itself aborted by the time a stopped child hands back, or it
  // would start its next phase. Then the children, also when the session has
  // no run of its own: they are never tied to the parent's run.
  const bool aborted = core.runs.abort(session_id);
  if (const auto link = core.subagents; link && link->abort_session_agents) link->abort_session_agents(session_id);
  return aborted;
}

bool is_superseded(const CoreState& core, const std::string& session_id, const util::AbortFlag& flag) {
  if (core.runs.superseded(flag)) return true;
  auto current = core.runs.lookup(session_id);
  return current && *current != flag;
}

void RunGuard::release() {
  if (!flag_) return;
  auto flag = std::move(*flag_);
  flag_.reset();
  unregister_run(*core_, session_id_, flag);
}

RunGuard::~RunGuard() {
  if (!flag_ || !core_) return;
  auto flag = std::move(*flag_);
  flag_.reset();
  if (core_->runs.try_unregister_run(session_id_, flag)) return;  // done, or a newer run owns the entry
  // The lock is busy: remove the entry (if it is still ours) once it is free.
  try {
    util::spawn_task("run release", [core = core_, id = session_id_, flag] { unregister_run(*core, id, flag); });
  } catch (...) {
    // No thread to be had: the stale entry stays until the session's next run replaces it.
  }
}

void release_run(RunGuard& guard) { guard.release(); }

RunOutcome run_message(CoreState& core, const std::string& session_id, const std::string& text,
                       const util::AbortFlag& abort) {
  if (core.run_pipeline) return core.run_pipeline(core, session_id, text, abort);
  return agent_loop::single_turn_body(core, session_id, text, abort);
}

void spawn_run(const std::shared_ptr<CoreState>& core, const std::string& session_id, std::string task_name,
               RunBody body) {
  util::AbortFlag flag = register_run(*core, session_id);
  auto guard = std::make_shared<RunGuard>(core, session_id, flag);
  util::spawn_task(std::move(task_name), [core, session_id, flag, guard, body = std::move(body)] {
    std::optional<RunOutcome> end;
    try {
      if (core->run_body_probe) core->run_body_probe(session_id);
      end = body(flag);
    } catch (...) {
      end = RunOutcome::failure(fmt::format("error: {}", util::from_current_exception().message()));
    }
    if (end) publish_run_outcome(*core, session_id, flag, *end);
    release_run(*guard);
  });
}

void start_run(const std::shared_ptr<CoreState>& core, const std::string& session_id, std::string_view prompt) {
  spawn_run(core, session_id, "run " + session_id, [core, session_id, text = guard_prompt_markers(prompt)](
                                                       const util::AbortFlag& flag) -> std::optional<RunOutcome> {
    return run_message(*core, session_id, text, flag);
  });
}

void publish_run_outcome(CoreState& core, const std::string& session_id, const util::AbortFlag& abort,
                         const RunOutcome& outcome) {
  if (is_superseded(core, session_id, abort)) return;  // the newer run owns the transcript's end
  if (!outcome.ok) {
    emit(core, ev::RunFinished{session_id, false, outcome.message});
    return;
  }
  if (outcome.text) {
    (void)db::with_db(core.db, [session_id, t = *outcome.text](const db::Db& d) {
      return db::append_message(d, session_id, "assistant", {db::Part::text(t)});
    });
    emit_assistant_delta(core, session_id, *outcome.text);
  }
  emit(core, ev::RunFinished{session_id, true, outcome.message});
}

}  // namespace tarnwick::server::run
