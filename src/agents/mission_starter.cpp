/*
 * Turns a "/mission" request into a background run. The goal text is split from its "--deep" flag,
 * the values are copied into a task, and the task translates the mission's result into the run's
 * outcome. A missing goal passes through as missing and means a resume.
 */
#include "agents/mission_starter.h"

#include "agents/mission_runner.h"
#include "util/utf8.h"

namespace tarnwick::server::run {

MissionGoal parse_mission_goal(std::string_view text) {
  constexpr std::string_view kFlag = "--deep";
  const std::string_view rest = util::utf8::trim_left(text);
  if (rest.starts_with(kFlag)) {
    const std::string_view after = rest.substr(kFlag.size());
    // Trimming shortens the rest only when white space follows, so "--deep fix it" sets the flag
    // and "--deeper fix" stays a plain goal.
    if (after.empty() || util::utf8::trim_left(after).size() != after.size()) {
      return {std::string(util::utf8::trim(after)), true};
    }
  }
  return {std::string(text), false};
}

void start_mission_run(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                       const std::optional<std::string>& goal) {
  std::optional<std::string> text;
  bool deep = false;
  if (goal) {
    MissionGoal parsed = parse_mission_goal(*goal);
    text = std::move(parsed.goal);
    deep = parsed.deep;
  }
  // The task outlives this call, so it holds copies and its own share of the core.
  spawn_run(core, session_id, "mission " + session_id,
            [core, session_id, text, deep](const util::AbortFlag& flag) -> std::optional<RunOutcome> {
              return mission_task(core, session_id, text, deep, flag);
            });
}

RunOutcome mission_task(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                        const std::optional<std::string>& goal, bool deep, const util::AbortFlag& flag) {
  auto ended = mission_run::run_mission(*core, session_id, goal, deep, flag);
  return ended ? RunOutcome::success(std::move(*ended)) : RunOutcome::failure("mission: " + ended.error().one_line());
}

}  // namespace tarnwick::server::run
