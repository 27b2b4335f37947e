// The browser tools' requests to the preview panel, as the window answers
// them.
//
// The tools send each request through the panel link (engine/browser.h);
// the event loop takes them from the link's channel (`take_panel_requests`)
// and turns each into a panel call: a navigation, a screenshot, or a script
// run in the page through its automation object `__vesk`
// (web/vesk_automation.js, installed in every page the panel loads). Every
// request gets an id and a deadline; it is answered by the panel's result,
// by the deadline (`expire_panel_requests`), or dropped with the view (the
// tool then learns that the panel closed).
//
// Results come back only as the return values of the panel's own calls
// (`PanelView::call_function`), never as messages of the page, so a page
// cannot forge a reply. Window thread only; the script builders and
// `call_reply_text` are pure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/browser.h"
#include "gui/state.h"
#include "util/channel.h"
#include "util/json.h"

namespace tarnwick::gui::bridge {

// The automation script the panel installs at document start, main frame
// only.
std::string_view automation_script();

// Replies larger than this are dropped (the request ends by its deadline).
inline constexpr std::size_t kMaxReplyBytes = 0x100000;

// Takes one request: answers it at once (no panel, a refused or failed
// call, an unknown action) or leaves it pending until the panel answers.
void take_panel_request(GuiState& state, browser::PanelRequest request);
// Takes every request waiting in the channel (event loop step 8).
void take_panel_requests(GuiState& state, util::MpscReceiver<browser::PanelRequest>& channel);

// Answers every pending request whose deadline has passed with "the page
// did not answer in time" (cancelling its call), and a pending navigation
// past its deadline with "navigation timed out" (event loop step 9).
void expire_panel_requests(GuiState& state, MonoTime now = std::chrono::steady_clock::now());

// True while a request or a navigation waits: the loop then wakes at least
// every 500 ms so the deadlines are kept.
bool panel_requests_pending(const GuiState& state);

// The function body the panel runs for a script action ("snapshot",
// "click", "type", "press", "scroll", "logs", "evaluate", "wait"); none for
// another action or a missing required argument. Its value is the reply
// object {wvk, ok, result} or {wvk, ok: false, error}.
std::optional<std::string> action_body(std::uint64_t id, std::string_view action, const json& params);

// The automation reply a finished call stands for: the returned JSON text
// when it is a reply for `id` of at most kMaxReplyBytes, the failure as a
// reply when the call failed; none (dropped) for anything else.
std::optional<std::string> call_reply_text(std::uint64_t id, const PanelCallResult& result);

// Answers the pending request the reply names; a reply for an id that is
// not pending is dropped. False when dropped.
bool answer_automation_reply(GuiState& state, const dispatch::ActionReply& reply);

// The screenshot `id` finished: the PNG is written to the screenshot folder
// and the request answered {ok, path, width, height, bytes}, or with the
// reason it failed.
void capture_screenshot(GuiState& state, std::uint64_t id, const PanelCallResult& png);

}  // namespace tarnwick::gui::bridge
