/*
 * Keeps pushes small by comparing the transcript with the record in `state.pushed`, which
 * push_state updates before it builds the script and forget_sent_transcript empties.
 */
#include "gui/window.h"

#include <algorithm>

#include "gui/payload.h"
#include "gui/terminal.h"

namespace tarnwick::gui::window {

std::size_t take_changed_lines(GuiState& state) {
  PushRecord& sent = state.pushed;
  if (sent.chat != state.current_chat) {
    sent.lines.clear();
    sent.chat = state.current_chat;
  }
  const std::size_t common = std::min(sent.lines.size(), state.lines.size());
  // With A B C sent and A B D E now, `first` stops at 2: the record is cut to A B, then D E is
  // appended. Equal transcripts give their full length.
  std::size_t first = 0;
  while (first < common && sent.lines[first] == state.lines[first]) ++first;
  sent.lines.resize(first);
  sent.lines.insert(sent.lines.end(), state.lines.begin() + static_cast<std::ptrdiff_t>(first), state.lines.end());
  return first;
}

void push_state(GuiState& state) {
  const std::size_t from = take_changed_lines(state);
  MainView* view = state.ports.main;
  if (view != nullptr) view->evaluate(page_call(PageCall::render, payload::build_state(state, from)));
  terminal::push_terminal(state);
  const std::pair<std::optional<std::string>*, PageCall> slots[] = {
      {&state.pushed.changes, PageCall::show_changes},
      {&state.pushed.usage, PageCall::show_usage},
      {&state.pushed.ads, PageCall::show_ads},
      {&state.pushed.models, PageCall::show_models},
  };
  for (auto [slot, call] : slots) {
    if (!*slot) continue;
    // Moved out and reset before the call, so a payload goes out once; without a view it is
    // dropped.
    std::string payload = std::move(**slot);
    slot->reset();
    if (view != nullptr) view->evaluate(page_call(call, payload));
  }
}

void forget_sent_transcript(GuiState& state) {
  state.pushed.lines.clear();
  state.pushed.chat.reset();
}

}  // namespace tarnwick::gui::window
