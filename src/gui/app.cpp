#include "gui/app.h"

#include <algorithm>

#include "core/core_log.h"
#include "engine/http_api.h"
#include "gui/chats.h"
#include "gui/events.h"
#include "gui/payload.h"
#include "gui/project.h"
#include "gui/terminal.h"
#include "gui/window.h"
#include "tools/jobs.h"

namespace tarnwick::gui::app {

namespace {

bool jobs_running() {
  for (const auto& id : tools::jobs::job_ids()) {
    auto job = tools::jobs::describe_job(id, 0);
    if (job && !job->status) return true;
  }
  return false;
}

}  // namespace

EventLoop::EventLoop(GuiState state, LoopInputs inputs, PanelSteps panel)
    : state_(std::move(state)), in_(std::move(inputs)), panel_(std::move(panel)) {
  approval_was_shown_ = state_.approval.has_value();
}

bool EventLoop::drain_run_events() {
  bool any = false;
  for (auto got = in_.run_events.try_recv(); got.ok(); got = in_.run_events.try_recv()) {
    events::route_run_event(state_, *got.item);
    any = true;
  }
  return any;
}

bool EventLoop::drain_page() {
  bool changed = false;
  for (auto got = in_.page.try_recv(); got.ok(); got = in_.page.try_recv())
    changed = dispatch::handle_page_msg(state_, *got.item, control_) || changed;
  return changed;
}

bool EventLoop::drain_tasks() {
  bool changed = false;
  for (auto got = in_.tasks.try_recv(); got.ok(); got = in_.tasks.try_recv()) changed = (*got.item)(state_) || changed;
  return changed;
}

bool EventLoop::drain_panel_requests() {
  bool changed = false;
  for (auto got = in_.panel_requests.try_recv(); got.ok(); got = in_.panel_requests.try_recv()) {
    if (panel_.take_request)
      changed = panel_.take_request(state_, std::move(*got.item)) || changed;
    else
      got.item->reply.send(tl::unexpected(std::string("the preview panel is not available")));
  }
  return changed;
}

// The core denies an approval at its own time limit; the view lets it go a
// little later, so a late answer from the core still lands first.
bool EventLoop::expire_approvals() {
  const auto limit = std::chrono::seconds(state_.approval_secs) + state_.timings.approval_grace;
  const auto now = std::chrono::steady_clock::now();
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
  // A scan is due after a run and whenever the folder on screen changes.
  const auto folder = payload::current_folder(state_);
  if (state_.scan_due || folder != state_.scanned_folder) {
    state_.scan_due = false;
    state_.scanned_folder = folder;
    project::start_scan(state_);
  }
  changed = drain_page() || changed;
  changed = drain_tasks() || changed;
  changed = drain_panel_requests() || changed;
  if (panel_.expire) changed = panel_.expire(state_) || changed;
  changed = expire_approvals() || changed;
  const bool shown = state_.approval.has_value();
  if (shown != approval_was_shown_) {
    approval_was_shown_ = shown;
    if (panel_.place) panel_.place(state_);
  }
  if (changed || shown) window::push_state(state_);
}

std::optional<std::chrono::milliseconds> EventLoop::next_wake() const {
  const bool timed = state_.approval.has_value() || (panel_.waiting && panel_.waiting(state_)) ||
                     (state_.terminal.open && jobs_running());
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
      for (auto& approval : server::http::pending_approval_events(*core))
        if (!put(std::move(approval))) return;
  }
}

}  // namespace tarnwick::gui::app
