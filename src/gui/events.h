// Run events in the window's view: how each event of the core's bus changes
// `GuiState` (the transcript, the busy mark, approvals, the connection
// status, the file last written, the buttons offered when a run ends), and
// the event loop's routing in front of it (desktop notices, the agent list,
// questions, step labels, and events of chats that are not on screen).
//
// Window thread only; pure with respect to everything but the view, the
// clock and the window's notice calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/events.h"
#include "gui/state.h"

namespace tarnwick::gui {

namespace events {

// Folds one event into the view shown (chat events of another chat are the
// caller's to route: `route_run_event` swaps a kept view in first).
// `question`, `agent_status` and `trace` are the loop's and change nothing
// here.
void apply_run_event(GuiState& state, const ServerEvent& event);

// The event loop's handling of one run event: the desktop notice, the step
// labels, the agent list, questions, then `apply_run_event` for the view it
// belongs to. Events of a chat that is neither on screen nor kept are
// dropped, but their chat still counts as working.
void route_run_event(GuiState& state, const ServerEvent& event);

// The buttons offered when a run of the chat on screen ends.
std::vector<std::pair<std::string, std::string>> follow_ups(const GuiState& state, bool ok,
                                                            const std::optional<std::string>& message);

// The label a started trace span shows under the chat's title.
std::string step_label(std::string_view kind, std::string_view name);

// The most agents the list keeps while some of them have ended, and the
// deepest a chat's step stack goes.
inline constexpr std::size_t kAgentRows = 60;
inline constexpr std::size_t kStepDepth = 8;

}  // namespace events

}  // namespace tarnwick::gui
