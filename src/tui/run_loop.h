// The terminal's run loop, its apply-edit job, and the line forwarder.
//
// The run loop is one task that takes the screen side's requests one at a
// time, in the order sent, and carries each out against the shared core: a
// slash command through the command runner every front end uses (the
// terminal's surface: it switches sessions, keeps per-session settings and
// hands slow work to tasks of its own that the loop does not wait for), the
// screen's own requests (prompts, approval answers, the mission picker's
// choice, an accepted edit, a picked session) here. It answers only through
// the core's event bus, in the terminal's words; the forwarder copies every
// bus event into the screen side's event channel.
//
// Thread contract: `run_loop_task` runs on its own task and owns its
// `RunLoop`; `run_loop` is called only by it (tests call it directly). Slow
// work and the forwarder share only the core with the loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/core_state.h"
#include "engine/events.h"
#include "engine/run.h"
#include "frontend/command_runner.h"
#include "tui/request.h"
#include "util/channel.h"

namespace tarnwick::tui_run {

using tui::TuiRequest;

// The loop's own state: every request acts on `session`.
struct RunLoop {
  std::shared_ptr<CoreState> core;
  std::string session;
};

// Receives until the channel is closed and empty.
void run_loop_task(std::shared_ptr<CoreState> core, std::string session_id, util::MpscReceiver<TuiRequest> requests);

// Carries out one request; returns once it is done (jobs it spawns go on).
void run_loop(RunLoop& loop, TuiRequest request);

void send_note(const CoreState& core, const std::string& session_id, std::string text);
void send_text(const CoreState& core, const std::string& session_id, std::string text);

// Makes `session_id` current and sends `session_loaded` with its mode.
void switch_session(RunLoop& loop, const std::string& session_id, std::vector<TranscriptLine> lines);

// The terminal as the command runner sees it, for the loop's session: what
// is answered at once is shown (and switches the loop's session) on the
// loop's thread; what slow work answers later is only sent.
frontend::CommandContext command_context(RunLoop& loop);

// Writes an accepted edit (after the loop's "pre-edit" snapshot) on the
// blocking pool and reports it.
void apply_edit_job(std::shared_ptr<CoreState> core, std::string session_id, std::filesystem::path workspace,
                    tui::state::EditPreviewView preview);

}  // namespace tarnwick::tui_run

namespace tarnwick::tui {

// The text of the note that follows a lag of `lost` events.
std::string skipped_events_text(std::uint64_t lost);

// Copies every bus event into `out` until `out`'s receiver is gone or the
// bus closes. After a lag it sends the skipped-events note and a fresh copy
// of every pending approval.
void forward_lines(util::BroadcastReceiver<ServerEvent> events, util::MpscSender<TuiEvent> out,
                   std::shared_ptr<CoreState> core);

}  // namespace tarnwick::tui
