/*
 * Drives one pass of the window's loop: `drain` empties the queues in a fixed order, lets each
 * item change the shared `GuiState`, and collects in `changed` whether the state has to be pushed
 * at the end. `next_wake` then reads that same state to decide whether the loop needs a timed
 * wake-up. `forward_run_events` runs apart from the loop and touches no view state; it moves
 * events from the core's bus into the queue that `drain` empties.
 */
#include "gui/app.h"

#include <algorithm>

#include "core/core_log.h"
#include "engine/frontend_calls.h"
#include "gui/account_page.h"
#include "gui/bridge.h"
#include "gui/chats.h"
#include "gui/events.h"
#include "gui/panel_requests.h"
#include "gui/project_scan.h"
#include "gui/terminal.h"
#include "gui/window.h"

namespace tarnwick::gui::app {

EventLoop::EventLoop(GuiState state, LoopInputs inputs) : state_(std::move(state)), in_(std::move(inputs)) {
  approval_was_shown_ = state_.approval.has_value();
}

bool EventLoop::drain_run_events() {
  bool any = false;
  // Both an empty and a closed queue end the loop, since either makes `try_recv` give a result
  // that is not ok.
  for (auto got = in_.run_events.try_recv(); got.ok(); got = in_.run_events.try_recv()) {
    events::route_run_event(state_, *got.item);
    project::start_scan_if_due(state_);
    any = true;
  }
  return any;
}

bool EventLoop::drain_page() {
  bool changed = false;
  for (auto got = in_.page.try_recv(); got.ok(); got = in_.page.try_recv()) {
    // The handler stands left of `||` so that it runs for every message; with `changed` first, the
    // messages after the first change would be taken from the queue and dropped.
    changed = dispatch::handle_page_msg(state_, *got.item, control_) || changed;
    project::start_scan_if_due(state_);
  }
  return changed;
}

bool EventLoop::drain_tasks() {
  bool changed = false;
  for (auto got = in_.tasks.try_recv(); got.ok(); got = in_.tasks.try_recv()) {
    changed = (*got.item)(state_) || changed;
    project::start_scan_if_due(state_);
  }
  return changed;
}

// The core denies an approval at its own time limit; the view lets it go a
// little later, so a late answer from the core still lands first.
bool EventLoop::expire_approvals() {
  const auto limit = std::chrono::seconds(state_.approval_secs) + state_.timings.approval_grace;
  const auto now = std::chrono::steady_clock::now();
  // The ids are gathered first and removed afterwards, because `remove_approval` works on the
  // state being walked here. With 60 seconds and a grace of 5, an approval exactly 65 seconds old
  // still stays.
  std::vector<std::string> expired;
  auto late = [&](const ApprovalView& a) { return now - a.raised > limit; };
  if (state_.approval && late(*state_.approval)) expired.push_back(state_.approval->id);
  for (const auto& a : state_.approval_queue)
    if (late(a)) expired.push_back(a.id);
  for (const auto& id : expired) state::remove_approval(state_, id);
  if (expired.empty()) return false;
  state::append_line(state_, LineKind::note, "An approval got no answer in time and was denied.");
  return true;
}

void EventLoop::drain() {
  if (control_.exit) return;
  bool changed = drain_run_events();
  if (state_.chats_dirty) {
    chats::reload_chat_list(state_);
    state_.chats_dirty = false;
    changed = true;
  }
  if (state_.terminal.open) terminal::push_terminal(state_);
  project::start_scan_if_due(state_);
  changed = drain_page() || changed;
  changed = drain_tasks() || changed;
  changed = account_page::complete_sign_in(state_) || changed;
  // A request can move the panel (a navigation shows it), so the view is
  // pushed after one.
  const bool waiting = bridge::panel_requests_pending(state_);
  // `waiting` is read before this call, so the comparison after it notices when taking requests
  // starts or ends the pending state.
  bridge::take_panel_requests(state_, in_.panel_requests);
  changed = (bridge::panel_requests_pending(state_) != waiting) || changed;
  bridge::expire_panel_requests(state_);
  changed = expire_approvals() || changed;
  const bool shown = state_.approval.has_value();
  // The panel is placed again only when an approval appears or goes away, not on every wake-up
  // while one is shown.
  if (shown != approval_was_shown_) {
    approval_was_shown_ = shown;
    bridge::place_panel(state_);
  }
  if (changed || shown) window::push_state(state_);
}

std::optional<std::chrono::milliseconds> EventLoop::next_wake() const {
  const bool timed =
      state_.approval.has_value() || bridge::panel_requests_pending(state_) || terminal::wants_wakeups(state_);
  if (!timed) return std::nullopt;
  return state_.timings.tick;
}

void EventLoop::close_requested() {
  corelog::log("[gui] close requested");
  confirm_close(state_, control_);
}

void forward_run_events(util::BroadcastReceiver<ServerEvent> events, util::MpscSender<ServerEvent> queue,
                        std::function<void()> wake, std::shared_ptr<CoreState> core) {
  auto put = [&](ServerEvent e) {
    // The event is queued before the wake-up, so the woken loop finds it. A false result means the
    // receiver is gone and ends the forwarding.
    if (!queue.send(std::move(e))) return false;
    if (wake) wake();
    return true;
  };
  for (;;) {
    auto next = events.recv(util::kNoDeadline);
    if (next.is_closed()) return;
    if (next.ok()) {
      if (!put(std::move(*next.item))) return;
      continue;
    }
    // Lost events are skipped without a note; an approval among them would
    // never show, so the pending ones are sent again.
    if (next.is_lagged())
      for (auto& approval : server::frontend::pending_approval_events(*core))
        if (!put(std::move(approval))) return;
  }
}

}  // namespace tarnwick::gui::app
