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
#include "platform/terminal.h"
#include "util/error.h"
#include "tui/state.h"

namespace tarnwick::tui {

namespace req {
struct Prompt { std::string text; bool operator==(const Prompt&) const = default; };
struct Stop { bool operator==(const Stop&) const = default; };
struct Permissions { std::string args; bool operator==(const Permissions&) const = default; };
struct Team { std::string goal; bool operator==(const Team&) const = default; };
struct Company { std::string goal; bool operator==(const Company&) const = default; };
// kind 0 explore, 1 commit, 2 merge PR, 3 custom; effort 0..4.
struct Mission { std::string goal; int kind = 3; int effort = 2; bool operator==(const Mission&) const = default; };
struct MissionCtl { std::string word; bool operator==(const MissionCtl&) const = default; };  // "status", "stop", "resume"
struct Turbo { std::optional<std::string> prompt; bool operator==(const Turbo&) const = default; };
struct SkillInstall { std::string source; bool operator==(const SkillInstall&) const = default; };
struct Review { bool operator==(const Review&) const = default; };
struct Debt { bool operator==(const Debt&) const = default; };
struct Deep { std::optional<unsigned> attempts; std::string task; bool operator==(const Deep&) const = default; };
struct SetMode { bool build = true; bool operator==(const SetMode&) const = default; };
struct Compact { bool operator==(const Compact&) const = default; };
struct Undo { bool operator==(const Undo&) const = default; };
struct UndoForce { bool operator==(const UndoForce&) const = default; };
struct Redo { bool operator==(const Redo&) const = default; };
struct Fork { bool operator==(const Fork&) const = default; };
struct Resume { std::string reference; bool operator==(const Resume&) const = default; };
struct Diff { std::optional<std::string> reference; bool operator==(const Diff&) const = default; };
struct Skills { bool operator==(const Skills&) const = default; };
struct Approve { std::string approval_id; bool always = false; bool operator==(const Approve&) const = default; };
struct Deny { std::string approval_id; bool operator==(const Deny&) const = default; };
struct Edit { std::string file; std::string what; bool operator==(const Edit&) const = default; };
// The preview the person accepted, moved out of the view state.
struct ApplyEdit { state::EditPreviewView preview; bool operator==(const ApplyEdit&) const = default; };
struct Sessions { bool operator==(const Sessions&) const = default; };
struct LoadSession { std::string session_id; bool operator==(const LoadSession&) const = default; };
struct ChooseModel { std::optional<std::string> id; bool operator==(const ChooseModel&) const = default; };
struct Export { std::optional<std::string> path; bool operator==(const Export&) const = default; };
struct Todos { bool operator==(const Todos&) const = default; };
struct UsageReport { bool operator==(const UsageReport&) const = default; };
struct Gaps { bool operator==(const Gaps&) const = default; };
struct New { bool operator==(const New&) const = default; };
struct Init { bool operator==(const Init&) const = default; };
// None: show the current level.
struct Brivane { std::optional<BrivaneLevel> level; bool operator==(const Brivane&) const = default; };
}  // namespace req

// The variants' order is the requests' numbering.
using TuiRequest =
    std::variant<req::Prompt, req::Stop, req::Permissions, req::Team, req::Company, req::Mission, req::MissionCtl,
                 req::Turbo, req::SkillInstall, req::Review, req::Debt, req::Deep, req::SetMode, req::Compact,
                 req::Undo, req::UndoForce, req::Redo, req::Fork, req::Resume, req::Diff, req::Skills, req::Approve,
                 req::Deny, req::Edit, req::ApplyEdit, req::Sessions, req::LoadSession, req::ChooseModel, req::Export,
                 req::Todos, req::UsageReport, req::Gaps, req::New, req::Init, req::Brivane>;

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
