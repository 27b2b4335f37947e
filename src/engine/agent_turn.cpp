/*
 * Runs a turn in two stages: a preparation that gives either an Opened or an error, then the agent
 * loop, which starts only when the preparation succeeded. scoped_run_turn calls run_turn, which
 * calls run_agent_turn, so the three share one path. Failures come back as a TurnOutcome carrying
 * context text.
 */
#include "engine/agent_turn.h"

#include <exception>

#include "core/sessions.h"
#include "core/usage.h"
#include "engine/system_prompt.h"
#include "util/blocking_pool.h"
#include "workspace/skills.h"

namespace tarnwick::server {
namespace run {
namespace {

const std::string kOpenContext = "saving the request and composing the system prompt";

// What the preparation hands to the loop. `folder` stays empty when the session works in
// core.workspace.
struct Opened {
  std::string system_prompt;
  std::optional<std::filesystem::path> folder;
};

}  // namespace

agent_loop::TurnOutcome run_agent_turn(CoreState& core, const std::string& session_id, const std::string& request,
                                       const std::optional<std::string>& extra, const util::AbortFlag& abort) {
  Result<Opened> opened = [&]() -> Result<Opened> {
    try {
      auto open = [&core, &session_id, &request, &extra]() -> Result<Opened> {
        const auto root = db::session_workspace(core.db, core.workspace_roots, core.workspace, session_id);
        // An error here returns at once, so no prompt is composed for a request that could not be
        // stored.
        TRY_VOID(skills::expand_command_task(core.db, session_id, request, extra, root));
        Opened o;
        o.system_prompt = system_prompt::compose_for_run(core, session_id);
        if (root != core.workspace) o.folder = root;
        return o;
      };
      // Already on the pool (a caller's blocking task): run inline rather than wait on the pool.
      if (util::on_blocking_pool()) return open();
      // get() waits for the task, which keeps the locals captured by reference alive while the
      // pool uses them.
      return util::run_blocking(open).get();
    } catch (const std::exception& e) {
      return tl::unexpected(Error(e.what()).context("database task failed"));
    }
  }();
  if (!opened) return agent_loop::TurnOutcome::failure(std::move(opened.error()).context(kOpenContext));

  agent_loop::TurnOptions opts;
  opts.system_prompt = std::move(opened->system_prompt);
  opts.folder = std::move(opened->folder);
  opts.progress_events = true;
  opts.subagent_tools = true;
  return agent_loop::agent_loop(core, session_id, opts, abort);
}

agent_loop::TurnOutcome run_turn(CoreState& core, const std::string& session_id, const std::string& request,
                                 const util::AbortFlag& abort) {
  return run_agent_turn(core, session_id, request, std::nullopt, abort);
}

}  // namespace run

agent_loop::TurnOutcome scoped_run_turn(const std::string& purpose, CoreState& core, const std::string& session_id,
                                        const std::string& request, const util::AbortFlag& abort) {
  // The scope lives until the turn has returned. An empty session id is passed as no session, not
  // as an empty name.
  usage::UsageScope scope(purpose, session_id.empty() ? std::nullopt : std::optional<std::string>(session_id));
  return run::run_turn(core, session_id, request, abort);
}

}  // namespace tarnwick::server
