// The state payloads the desktop page tests draw: the program's own state
// JSON (`gui::payload::build_state`) of a window state the test fills, and
// small builders for the rows of that state. No payload is written by hand,
// so the page and the program cannot drift apart.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui/payload.h"
#include "gui/state.h"

namespace tarnwick::guitest {

using json = nlohmann::json;
using gui::ChatLine;
using gui::GuiState;
using gui::LineKind;

// The state JSON of `s` with the transcript lines from `from` on, as the
// state push hands it to `window.render`.
inline json payload(const GuiState& s, std::size_t from = 0) {
  return json::parse(gui::payload::build_state(s, from));
}

// A transcript line by the letter the page gets for its kind ("u", "a",
// "t", "w", "s", "x").
inline ChatLine line(std::string_view letter, std::string text) {
  for (LineKind k : {LineKind::user, LineKind::assistant, LineKind::reasoning, LineKind::tool, LineKind::note,
                     LineKind::error})
    if (gui::line_letter(k) == letter) return {k, std::move(text)};
  ADD_FAILURE() << "no line kind has the letter " << letter;
  return {LineKind::note, std::move(text)};
}

// Notes of the program, one per line, numbered from `first`.
inline std::vector<ChatLine> notes(int n, int first = 0) {
  std::vector<ChatLine> lines;
  for (int i = first; i < first + n; ++i) lines.push_back({LineKind::note, fmt::format("note {}", i)});
  return lines;
}

// A sidebar row of a used chat in no project, updated at a fixed time.
inline gui::ChatRow chat(std::string id, std::string title, std::optional<std::string> project = std::nullopt) {
  gui::ChatRow row;
  row.id = std::move(id);
  row.title = std::move(title);
  row.project = std::move(project);
  row.updated = 1700000000000;
  return row;
}

// A window with chat `id` on screen, listed as `title`.
inline GuiState chat_on_screen(const std::string& id, const std::string& title) {
  GuiState s;
  s.current_chat = id;
  s.chats = {chat(id, title)};
  return s;
}

// A permission request of `chat` that arrived just now.
inline gui::ApprovalView approval(std::string id, std::string chat, std::string tool, std::string detail) {
  return {std::move(id), std::move(chat), std::move(tool), std::move(detail), "", std::chrono::steady_clock::now()};
}
// Shows `a` with `secs` seconds left and `queued` more requests behind it.
inline void show_approval(GuiState& s, gui::ApprovalView a, std::uint64_t secs = 120, std::size_t queued = 0) {
  s.approval_secs = secs;
  s.approval_queue.assign(queued, a);
  for (std::size_t i = 0; i < queued; ++i) s.approval_queue[i].id += fmt::format("-q{}", i);
  s.approval = std::move(a);
  s.approval_open = true;
}

// A child agent of `parent` that started `secs` seconds ago (and, unless it
// is queued or working, ended now), with 3 rounds and 1200 tokens.
inline gui::AgentRow agent(GuiState& s, std::string id, std::string parent, std::string name, std::string state,
                           std::int64_t secs = 12) {
  gui::AgentRow a;
  a.id = std::move(id);
  a.parent = std::move(parent);
  a.name = std::move(name);
  a.task = "Your work order: tidy the parser";
  a.state = std::move(state);
  const auto now = std::chrono::steady_clock::now();
  a.started = now - std::chrono::seconds(secs);
  if (a.state != "queued" && a.state != "working") a.ended = now;
  a.rounds = 3;
  s.usage[a.id] = {1, 1000, 0, 0, 200};
  return a;
}

}  // namespace tarnwick::guitest
