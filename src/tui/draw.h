// The terminal front end's frame: header, transcript with the team and
// agents panels, the messages queued behind a run, input box with the
// command palette, footer, and at most one overlay, painted from `TuiState`
// into a cell grid.
//
// Every text drawn is sanitised first (controls become a visible
// placeholder, tabs blanks), so no text from the model, a tool, a file or the
// web can send escape sequences to the terminal, and widths and scroll
// limits are measured on what is shown.
//
// Thread contract: called by the terminal task only, between events. Drawing
// changes the state only by writing back the scroll limits and the lines'
// cached layouts.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/terminal.h"
#include "tui/state.h"

namespace tarnwick::tui::draw {

using platform::terminal::CellBuffer;
using platform::terminal::Style;

// One frame: the grid (sized by the caller to the terminal) and where the
// terminal's cursor goes (none: hidden).
struct Frame {
  CellBuffer cells;
  std::optional<std::pair<int, int>> cursor;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

// The shown placeholder for a control character.
inline constexpr std::string_view kPlaceholder = "\xEF\xBF\xBD";  // U+FFFD

void draw_frame(Frame& frame, state::TuiState& state, state::Clock::time_point now);
inline void draw_frame(Frame& frame, state::TuiState& state) { draw_frame(frame, state, state::Clock::now()); }

// The part of `area` that is `width_percent` wide and `height_percent`
// high, centred.
Rect centered_rect(int width_percent, int height_percent, Rect area);

// One bordered card of the team and agents panels.
void card(CellBuffer& buf, Rect area, platform::terminal::Colour card_colour, platform::terminal::Colour status_colour,
          std::string_view title, std::string_view status_line, std::string_view body);

// `text` when it fits in `columns`, else its longest start of at most
// `columns` columns followed by "…".
std::string cut_to_width(std::string_view text, std::size_t columns);

// Indices of `cards` in display order: working first, then latest start first.
std::vector<std::size_t> agent_order(const std::vector<state::AgentCard>& cards);

// --- text shaping, shared by drawing and the scroll limits -----------------------------

// A one-line label: line breaks and tabs become blanks, other controls
// (C0, DEL, C1) the placeholder, invalid UTF-8 U+FFFD.
std::string clean_label(std::string_view text);

// Brings `line.layout` up to date for `width` columns (the inner width of
// the transcript): incremental when the text only grew since the last call
// at this width. Returns the number of rows.
std::size_t layout_line(state::ViewLine& line, int width);

// Word wrap of one sanitised row text (no line breaks) into `width` columns:
// breaks at blanks, cuts words wider than the line; blanks at a break are
// dropped, other blanks kept. Appends byte ranges of `text` to `rows`,
// starting at byte `from`.
void wrap_row(std::string_view text, std::size_t from, int width, std::vector<std::pair<std::uint32_t, std::uint32_t>>& rows);

}  // namespace tarnwick::tui::draw
