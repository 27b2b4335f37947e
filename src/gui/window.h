// The state push: hands the page the view state, with only the transcript
// lines that changed since the last push, then the terminal panel and the
// one-shot payloads (changes, usage, ads, models), in that order.
//
// Window thread only.
#pragma once

#include <cstddef>

#include "gui/state.h"

namespace tarnwick::gui::window {

// The first index at which the transcript differs from the one last sent
// (same position, kind and text count as equal; the search stops at the
// shorter length). A chat switch first forgets what was sent, so the whole
// transcript goes out. Afterwards the record equals the transcript.
std::size_t take_changed_lines(GuiState& state);

// Evaluates "window.render&&window.render({})" with the state JSON from the
// first changed line on, pushes the terminal panel, then hands over each
// one-shot payload that is waiting.
void push_state(GuiState& state);

// Makes the next push send the whole transcript (the page has reloaded).
void forget_sent_transcript(GuiState& state);

}  // namespace tarnwick::gui::window
