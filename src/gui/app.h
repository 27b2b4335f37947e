// The desktop window's event loop, without the window system: the queues
// into the loop, the handler that drains them in a fixed order on every
// wake-up, the wake-up rule, the close request, and the task that forwards
// the core's run events to the loop.
//
// `EventLoop` lives on the window's thread and is the only code that
// changes its `GuiState`. Everything else reaches it through the queues,
// each followed by an empty wake-up (the toolkit's waker): the page channel
// (page messages and panel events, written on the window thread by the
// views' handlers), the task channel (closures of background work, any
// thread), the run-event queue (`forward_run_events`) and the preview
// panel's request channel (the browser tools). Several wake-ups before a
// drain are harmless: every drain empties every queue.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "engine/browser.h"
#include "engine/core_state.h"
#include "engine/events.h"
#include "gui/dispatch.h"
#include "gui/protocol.h"
#include "gui/state.h"
#include "util/channel.h"

namespace tarnwick::gui::app {

// The receiving ends of the loop's queues.
struct LoopInputs {
  util::MpscReceiver<GuiEvent> page;
  util::MpscReceiver<GuiTask> tasks;
  util::MpscReceiver<ServerEvent> run_events;
  util::MpscReceiver<browser::PanelRequest> panel_requests;  // an empty receiver without a panel
};

class EventLoop {
 public:
  EventLoop(GuiState state, LoopInputs inputs);

  GuiState& state() { return state_; }
  const GuiState& state() const { return state_; }
  LoopControl& control() { return control_; }
  bool exiting() const { return control_.exit; }

  // One wake-up: run events, the chat list, the terminal panel, a due
  // project scan, page messages, tasks, a finished sign-in, panel requests
  // and their time limits, approval expiry and the panel's place, then one
  // push of the state when anything changed or an approval counts down. A
  // scan that an item makes due starts right after that item.
  void drain();

  // The wake-up rule: none while nothing time-bound is pending (the loop
  // sleeps until an event comes), else the tick (`GuiTimings::tick`, the
  // latest time to wake again): while an approval is shown, a panel request
  // or navigation waits, or the open terminal panel has running jobs.
  std::optional<std::chrono::milliseconds> next_wake() const;

  // The window's close button: logged, then the close question when work
  // is going on.
  void close_requested();

 private:
  bool drain_run_events();
  bool drain_page();
  bool drain_tasks();
  bool expire_approvals();

  GuiState state_;
  LoopInputs in_;
  LoopControl control_;
  bool approval_was_shown_ = false;
};

// The forwarding task's body: every event of the core's bus goes into the
// run-event queue, followed by a wake-up. After a lag it sends the pending
// approvals again (the view shows each id once); it ends when the bus
// closes or the queue's receiver is gone. Blocks: run it on a task.
void forward_run_events(util::BroadcastReceiver<ServerEvent> events, util::MpscSender<ServerEvent> queue,
                        std::function<void()> wake, std::shared_ptr<CoreState> core);

}  // namespace tarnwick::gui::app
