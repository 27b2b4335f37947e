// The terminal front end's view state, `TuiState`, and how the core's events
// change it.
//
// Thread contract: one `TuiState` belongs to the terminal task; nothing else
// touches it, so there are no locks. Events are applied between frames.
// Applying an event only changes the state: it never blocks or calls the core.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/events.h"
#include "tools/inline_edit.h"

namespace tarnwick::tui::state {

using Clock = std::chrono::steady_clock;

// The kind of a transcript line; it decides the prefix and the colour.
enum class LineKind : std::uint8_t { User = 0, Assistant = 1, Reasoning = 2, Tool = 3, Note = 4, Error = 5 };

// A line's wrapped layout, kept by the frame drawing between frames (see
// tui/draw.h). `width` 0 means nothing is cached. Code that changes a line's
// text other than by appending to it resets the layout.
struct LineLayout {
  int width = 0;
  std::string display;  // prefixes, sanitised text; logical rows split by '\n'
  std::vector<std::pair<std::uint32_t, std::uint32_t>> rows;  // byte ranges of `display`
  std::size_t source_done = 0;  // bytes of the line's text turned into `display`
  int column = 0;               // column of `display`'s end within its logical row (tab stops)
  bool at_row_start = true;     // the next character begins a logical row (its prefix not yet written)
  void reset() { *this = LineLayout{}; }
};

struct ViewLine {
  LineKind kind = LineKind::Note;
  std::string text;  // may hold line breaks
  LineLayout layout;
};

// One approval waiting for the user's answer. The session is the one that
// raised it; the parent is known for a sub-agent's session.
struct ApprovalView {
  std::string approval_id;
  std::string tool;
  std::string detail;
  std::string session_id;
  std::optional<std::string> parent_id;
  bool operator==(const ApprovalView&) const = default;
};

struct EditPreviewView {
  std::string path;
  std::vector<std::string> diff;
  std::string old_text;
  std::string new_text;
  std::uint64_t line = 0;
  bool operator==(const EditPreviewView&) const = default;
};

struct MissionPicker {
  std::string goal;
  int kind = 3;    // 0..3: Explore, Commit, Merge PR, Custom
  int effort = 2;  // 0..4: Low, Medium, High, Xhigh, Max
};

enum class WorkStatus : std::uint8_t { Working = 0, Done = 1, Failed = 2 };

struct TeamEntry {
  std::string subtask;
  std::string detail;
  WorkStatus status = WorkStatus::Working;
  bool operator==(const TeamEntry&) const = default;
};

// The team panel, rebuilt from the team mode's text.
struct TeamView {
  std::string goal;
  std::vector<TeamEntry> entries;
  std::string pending;  // text after the last line break, not yet parsed
  std::optional<std::string> reviewer;
  bool plan_closed = false;
  int phase = 0;  // 0 planning, 1 working, 2 reviewing, 3 done
};

struct AgentCard {
  std::string agent_id;
  std::string parent_id;
  std::string name;
  std::string task;
  std::string detail;
  Clock::time_point started;
  std::optional<Clock::time_point> finished;
  WorkStatus status = WorkStatus::Working;
};

struct ChangeStats {
  std::uint64_t added = 0, deleted = 0, hints = 0;
};

enum class ApiState : std::uint8_t { Unknown, Up, Down };
enum class ModeMark : std::uint8_t { Plan, Build };

inline constexpr std::uint16_t kNoLimit = 65535;

struct TuiState {
  std::string input;
  std::size_t cursor = 0;  // in characters, 0..count(input)
  std::optional<std::vector<std::size_t>> palette;  // rows of commands::command_table()
  std::size_t palette_selection = 0;

  std::vector<ViewLine> lines;
  // Wide enough for every row of any answer: a transcript is not limited.
  std::size_t transcript_scroll = 0;        // rows scrolled up from the newest
  std::size_t transcript_scroll_limit = 0;  // written by each frame

  // Messages sent while busy, oldest first. Each waits for the run to end
  // and then goes alone, so it never replaces the run it was typed during.
  std::deque<std::string> queued;
  // When the last key press or paste arrived: an approval's answer key
  // counts only when it was not part of typing.
  std::optional<Clock::time_point> last_input_at;

  std::optional<ApprovalView> approval;
  std::optional<Clock::time_point> approval_shown_at;
  std::deque<ApprovalView> approvals_waiting;
  std::uint16_t approval_scroll = 0, approval_scroll_limit = kNoLimit;

  std::optional<EditPreviewView> edit_preview;
  std::uint16_t preview_scroll = 0, preview_scroll_limit = kNoLimit;

  std::optional<MissionPicker> mission_picker;
  std::optional<std::vector<SessionInfo>> sessions_picker;
  std::size_t sessions_selection = 0;

  bool help_open = false;
  std::uint16_t help_scroll = 0, help_scroll_limit = kNoLimit;

  std::optional<TeamView> team;
  std::vector<AgentCard> agents;  // in order of first appearance
  std::vector<std::string> question_options;
  // The accepted inline edits, sorted by path then line; its cursor is the
  // edit cursor of the jump keys.
  inline_edit::AcceptedEdits accepted_edits;

  std::optional<std::string> session;
  std::optional<std::string> model;
  ApiState api = ApiState::Unknown;
  std::uint64_t latency_ms = 0;
  std::string api_label;
  std::optional<ChangeStats> stats;
  ModeMark mode = ModeMark::Build;
  bool turbo = false;
  bool busy = false;
  bool quit = false;
  std::uint64_t tick = 0;
};

// Applies one core event (`now` stamps agent cards and shown approvals).
void apply_event(TuiState& state, ServerEvent event, Clock::time_point now);
inline void apply_event(TuiState& state, ServerEvent event) { apply_event(state, std::move(event), Clock::now()); }

void push_line(TuiState& state, LineKind kind, std::string text);
void push_line_str(TuiState& state, LineKind kind, std::string_view text);
// Empties the transcript (the agents list and team panel stay).
void clear_lines(TuiState& state);

// Takes the shown approval off the screen and shows the oldest waiting one.
void show_next_approval(TuiState& state, Clock::time_point now);

// Recomputes the command palette after the input changed.
void update_palette(TuiState& state);

}  // namespace tarnwick::tui::state
