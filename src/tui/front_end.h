// The terminal front end: opens its session, takes over the console and
// runs the screen loop (draw when something changed, apply core events,
// turn keys into requests), and gives the console back on every way out.
//
// Thread contract: `run_front_end` runs on the start-up body's thread and
// returns when the person quits or the console input ends. The view state
// lives on that thread alone; the run loop, the forwarder and the console's
// input thread reach it only through the screen's event channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/core_state.h"
#include "engine/extensions.h"
#include "tui/request.h"
#include "tui/state.h"
#include "util/channel.h"
#include "util/error.h"

namespace tarnwick::tui {

// The animation tick, armed only while something moves.
inline constexpr std::chrono::milliseconds kTickPeriod{100};

// The view state a terminal starts with: the session and the two boot lines.
state::TuiState initial_state(const std::string& session_id, std::uint64_t startup_ms, const std::string& api_address);

// Whether the screen needs the tick: busy, or an agent still working.
bool needs_tick(const state::TuiState& state);

// Wraps the panic handler once per process: a panic on the screen's own
// thread restores the console before the previous handler runs; another
// task's panic goes to the crash log only and, while a screen is up, to its
// transcript as an error line (standard error is the live screen).
void wrap_panic_handler();

// Makes `sender` the screen that receives other tasks' panic lines (an empty
// sender: none), and the calling thread the screen's thread.
void set_panic_screen(util::MpscSender<TuiEvent> sender);

Result<void> run_front_end(const std::shared_ptr<CoreState>& core, const std::string& api_address,
                           std::uint64_t startup_ms, const std::optional<std::string>& prompt);

// The front-end slot of the extension record.
Result<void> front_end_slot(const server::FrontEndContext& context);

}  // namespace tarnwick::tui
