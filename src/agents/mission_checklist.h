// The texts a mission's stored steps turn into: the checklist with its
// progress markers, the receipts of finished steps, the split of a step line
// into what it must produce and how a tool call proves it, and the reply of
// "/mission status".
//
// Pure functions on any thread, except the `status_text` that reads the
// store (it blocks on the blocking pool).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/mission_store.h"
#include "engine/core_state.h"

namespace tarnwick::server::mission_run {

inline constexpr std::string_view kNoMission = "This chat has no mission. Start one with /mission <goal>.";
inline constexpr std::size_t kReceiptChars = 300;

struct StepLine {
  std::string head;                  // what the step must produce
  std::optional<std::string> check;  // how a tool call proves it
  bool operator==(const StepLine&) const = default;
};

// Splits "… — check: …" at the first "check:" in any letter case.
StepLine check_of_step(std::string_view title);

// "[x]" done, "[>]" working, "[!]" failed, "[ ]" anything else.
std::string_view step_marker(std::string_view status);

// One "{marker} {n}. {head}" line per step, joined by "\n".
std::string plan_checklist(const std::vector<MissionStep>& steps);

// "- step {n} ({status}): {first line of the result, at most 300 characters}".
std::string receipt_line(std::size_t n, const MissionStep& step);
// The receipt lines of the done and failed steps, or "nothing yet".
std::string receipts_text(const std::vector<MissionStep>& steps);

// The "/mission status" reply for a mission, or the no-mission text.
std::string status_text(const std::optional<Mission>& mission);
// The same for the chat's stored mission; an unreadable store counts as no
// mission.
std::string status_text(CoreState& core, const std::string& session_id);

}  // namespace tarnwick::server::mission_run
