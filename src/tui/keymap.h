// The terminal's key map: what a key press, a paste or a resize does to the
// view state, and which requests it sends to the run loop.
//
// A pure function of (state, input, now): it changes only `state`, calls
// nothing outside the view, and returns the requests in the order to send.
// Called by the terminal task between frames.
#pragma once

#include <chrono>
#include <vector>

#include "frontend/commands.h"
#include "platform/terminal.h"
#include "tui/request.h"
#include "tui/state.h"

namespace tarnwick::tui::keys {

// Answer keys of an approval count only after it has been on screen this
// long, and a letter only when no other key or paste came this long before it.
inline constexpr std::chrono::milliseconds kApprovalGuard{400};

struct KeyOutcome {
  std::vector<TuiRequest> requests;
  // False when the input changed nothing on screen (focus changes).
  bool redraw = true;
};

KeyOutcome handle_input(state::TuiState& state, const platform::terminal::InputEvent& input, state::Clock::time_point now);
KeyOutcome handle_key(state::TuiState& state, const platform::terminal::Key& key, state::Clock::time_point now);
void handle_paste(state::TuiState& state, std::string_view text);

// Submits the input line as Enter does (the palette's and the input line's).
// A message typed while busy is queued, not sent.
void submit_line(state::TuiState& state, std::vector<TuiRequest>& out);

// When the view is idle and a message waits, sends the oldest one as Enter
// would have. The terminal loop calls it after every batch of input and
// events, so queued messages go one per finished run, in order.
void send_queued(state::TuiState& state, std::vector<TuiRequest>& out);

// Closes the palette and completes the input from its selection: "/" + the
// row's name + one blank, the cursor at the end.
void accept_completion(state::TuiState& state);

// Removes the character that starts at byte `pos` of the input.
void remove_char_at(state::TuiState& state, std::size_t pos);

// Whether the line is a command refused while a run is going.
bool refused_while_busy(const commands::Command& command);

}  // namespace tarnwick::tui::keys
