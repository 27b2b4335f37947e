// What the terminal's screen side asks its run loop to do (`TuiRequest`), and
// what comes back to the screen (`TuiEvent`).
//
// Plain values; moved across threads over the front end's two channels.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/events.h"
#include "frontend/commands.h"
#include "frontend/starters.h"
#include "platform/terminal.h"
#include "util/error.h"
#include "tui/state.h"

namespace tarnwick::tui {

namespace req {
// A line that is no command: a message for the agent.
struct Prompt { std::string text; bool operator==(const Prompt&) const = default; };
// The mission picker's choice.
struct Mission {
  std::string goal;
  commands::MissionKind kind = commands::MissionKind::Custom;
  std::uint8_t effort = frontend::kDefaultMissionEffort;
  bool operator==(const Mission&) const = default;
};
struct Approve { std::string approval_id; bool always = false; bool operator==(const Approve&) const = default; };
struct Deny { std::string approval_id; bool operator==(const Deny&) const = default; };
// The preview the person accepted, moved out of the view state.
struct ApplyEdit { state::EditPreviewView preview; bool operator==(const ApplyEdit&) const = default; };
// Enter in the sessions picker.
struct LoadSession { std::string session_id; bool operator==(const LoadSession&) const = default; };
}  // namespace req

// A slash command goes as the parser gave it (the run loop hands it to the
// command runner); the other requests are the screen's own.
using TuiRequest =
    std::variant<req::Prompt, commands::Command, req::Mission, req::Approve, req::Deny, req::ApplyEdit, req::LoadSession>;

// A transcript line from the run loop (a command's answer or error).
struct TuiLine {
  state::LineKind kind = state::LineKind::Note;
  std::string text;
  bool operator==(const TuiLine&) const = default;
};

// What the console's input thread read: events, or the end of the input,
// or a read error.
struct ConsoleInput {
  std::vector<platform::terminal::InputEvent> events;
  bool ended = false;
  std::optional<Error> error;
};

// An approval with the parent of the session that asked (when the core
// knows one), so the overlay can name a sub-agent's session.
struct ApprovalWithParent {
  ServerEvent event;  // approval_needed
  std::optional<std::string> parent_id;
};

// One item of the screen's event channel: a core event, a line for the
// transcript, or console input (which the view state does not apply).
using TuiEvent = std::variant<ServerEvent, TuiLine, ConsoleInput, ApprovalWithParent>;

// Applies one item to the view state.
void apply_tui_event(state::TuiState& state, TuiEvent event, state::Clock::time_point now);

}  // namespace tarnwick::tui
