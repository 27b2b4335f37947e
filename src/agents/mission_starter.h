// The mission run's starter: every front end starts "/mission" and
// "/mission resume" through it. The run is registered for the chat
// (replacing the run it had) and spawned on a task of its own; the starter
// returns at once and cannot fail for its caller.
//
// Thread-safety: free functions, callable from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core_state.h"
#include "engine/run.h"
#include "util/abort.h"

namespace tarnwick::server::run {

struct MissionGoal {
  std::string goal;
  bool deep = false;
  bool operator==(const MissionGoal&) const = default;
};

// A leading "--deep" word (followed by white space or the end) sets the
// deep flag and is taken off, the rest trimmed; any other text is the goal
// unchanged.
MissionGoal parse_mission_goal(std::string_view text);

// Starts the chat's mission run: a new mission for a goal, a resume without.
void start_mission_run(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                       const std::optional<std::string>& goal);

// The task body: the mission, its closing text as the run's final text, or
// "mission: {error}" as its failure.
RunOutcome mission_task(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                        const std::optional<std::string>& goal, bool deep, const util::AbortFlag& flag);

}  // namespace tarnwick::server::run
