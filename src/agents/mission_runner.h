// The mission runner: the body of a mission run. A coordinator model splits
// the goal into a short plan of stored steps; the steps run one at a time
// (mission_step.h), each in a child chat of the mission chat; at the end the
// final check and the design review look at the whole goal. A paused or
// stopped mission carries on from its stored steps with "/mission resume".
//
// `run_mission` blocks its caller (the mission run's task) until the mission
// ends; every store operation runs on the blocking pool. The plan reader and
// `goal_spec` are pure and safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core_state.h"
#include "engine/work_spec.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick::server::mission_run {

inline constexpr std::size_t kMaxPlanSteps = 12;
inline constexpr std::size_t kPlanMapTokens = 600;
inline constexpr std::size_t kFailedRunsToPause = 3;
inline constexpr std::string_view kStepLimitReason = "step limit reached (agent.mission_max_steps)";
inline constexpr std::string_view kNothingToResume =
    "this chat has no mission to resume; start one with /mission <goal>";
inline constexpr std::string_view kAlreadyComplete = "This mission is already complete.";

// The whole mission run of the chat: a new mission for a goal, else the
// stored one resumed. The closing text (complete, paused, stopped), or the
// error that kept the mission from being stored or from closing.
Result<std::string> run_mission(CoreState& core, const std::string& chat_id, const std::optional<std::string>& goal,
                                bool deep, const util::AbortFlag& abort);

// The planner's user text for a plan input and a rendered project map.
std::string plan_request(std::string_view plan_input, std::string_view project_map);
// The step titles of a planner reply: numbered ("1.", "2)", "3:") and
// bulleted ("- ", "* ") lines, stars and blanks taken off both ends, titles
// under 4 bytes dropped, at most 12; the plan input alone when none is left.
std::vector<std::string> read_plan(std::string_view reply, std::string_view plan_input);
// The spec of the whole goal for the final check: only a stored goal with an
// "\nOutput:" part that parses as a task spec gives one.
std::optional<Spec> goal_spec(std::string_view goal);

}  // namespace tarnwick::server::mission_run
