// Scripted views for the frame-drawing tests: each builds a `TuiState` from
// events the way the terminal receives them, with a fixed clock.
#pragma once

#include <chrono>
#include <string>

#include "tui/state.h"

namespace tarnwick::tui::scenes {

using state::Clock;
using state::TuiState;

inline const Clock::time_point kT0{};

// A conversation: user line, reasoning, streamed reply, tools, notes, an
// error, the model and the provider's heartbeat, change stats.
inline TuiState conversation() {
  using namespace std::chrono_literals;
  TuiState s;
  s.session = "0123456789abcdefghijklmnopqrstuv";
  auto apply = [&](ServerEvent e) { state::apply_event(s, std::move(e), kT0); };
  apply(ev::Heartbeat{true, 42, ""});
  apply(ev::ModelInfo{"qwen-coder", {"qwen-coder"}});
  state::clear_lines(s);
  state::push_line(s, state::LineKind::User, "add a greeting to main.py");
  apply(ev::ReasoningDelta{s.session.value(), "The user wants a greeting."});
  apply(ev::AssistantDelta{s.session.value(), "I will read the file first, "});
  apply(ev::AssistantDelta{s.session.value(), "then add the line."});
  apply(ev::ToolStarted{s.session.value(), "c1", "read", "main.py"});
  apply(ev::ToolFinished{s.session.value(), "c1", "read", true});
  apply(ev::ToolStarted{s.session.value(), "c2", "edit", "main.py"});
  apply(ev::ToolFinished{s.session.value(), "c2", "edit", false});
  apply(ev::AssistantDelta{s.session.value(), "Done:\n\tprint('hi')\nTell me if you want more."});
  apply(ev::Note{"", "[usage] 1.2k tokens"});
  apply(ev::RunFinished{s.session.value(), false, "the model stopped answering"});
  apply(ev::Stats{s.session.value(), 12, 3, 1});
  s.input = "thanks";
  s.cursor = 6;
  return s;
}

// Sub-agents at work with a team panel, and an approval raised by a child
// session with another one waiting.
inline TuiState agents_and_approval() {
  using namespace std::chrono_literals;
  TuiState s;
  s.session = "main";
  auto at = [&](ServerEvent e, Clock::duration d) { state::apply_event(s, std::move(e), kT0 + d); };
  at(ev::AssistantDelta{"main", "[team] decomposing goal: ship it\n[team] plan:\n1. api — write the server\n"}, 0s);
  at(ev::AgentStatus{"kid-1", "main", "scout", "map the repository and list every module", "working", "grep"}, 1s);
  at(ev::AgentStatus{"kid-2", "main", "tester", "run tests", "done", "ok"}, 2s);
  at(ev::AgentStatus{"kid-3", "main", "fixer", "fix it", "working", "edit"}, 3s);
  at(ev::ApprovalNeeded{"kid-1", "ap1", "bash", "rm -rf build\n\tcd src\x1b[2J", ""}, 4s);
  at(ev::ApprovalNeeded{"main", "ap2", "write", "x", ""}, 5s);
  s.busy = true;
  s.tick = 1;
  return s;
}

// A small terminal with the command palette open.
inline TuiState palette() {
  TuiState s;
  state::push_line(s, state::LineKind::Note, "tarnwick — type a prompt and press Enter.");
  s.input = "/m";
  s.cursor = 2;
  state::update_palette(s);
  s.palette_selection = 1;
  return s;
}

}  // namespace tarnwick::tui::scenes
