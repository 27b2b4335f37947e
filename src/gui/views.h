// The seams between the display-free window core and the window system: the
// main page's web view, the preview panel's web view, the window itself, and
// the task channel through which background work reports back.
//
// The window layer implements the three views over its toolkit; tests
// implement them with recorders. Every member is called on the window's
// event-loop thread only, except `TaskSender::post`, which any thread may
// call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "util/channel.h"

namespace tarnwick::gui {

struct GuiState;

// A one-shot closure run against the view on the window thread; it answers
// whether the view changed (then the state is pushed).
using GuiTask = std::function<bool(GuiState& state)>;

// The main web view: the built-in page.
class MainView {
 public:
  virtual ~MainView() = default;
  // Evaluates one script in the page; a failure is the view's to ignore
  // (the next push sends the whole picture again).
  virtual void evaluate(const std::string& script) = 0;
  // The page's zoom factor (1.0: none).
  virtual void set_zoom(double factor) = 0;
  // The page's zoom level (1: unzoomed). The page reports the preview
  // panel's rectangle in its own CSS pixels; this turns them into logical
  // window pixels.
  virtual double zoom_level() = 0;
};

// The result of an asynchronous call into the preview panel: its value, or
// the toolkit's reason.
using PanelCallResult = tl::expected<std::string, std::string>;
using PanelCallDone = std::function<void(PanelCallResult result)>;

// A rectangle in the window, in logical pixels.
struct PanelRect {
  double x = 0, y = 0, w = 0, h = 0;
  bool operator==(const PanelRect&) const = default;
};

// The preview panel's web view, a child of the window; absent when the
// configuration switches it off or it could not be built.
class PanelView {
 public:
  virtual ~PanelView() = default;
  // Starts loading the address; the error is the view's reason.
  virtual bool navigate(const std::string& url, std::string* error) = 0;
  virtual void go_back() = 0;
  virtual void go_forward() = 0;
  virtual void reload() = 0;
  virtual bool can_go_back() = 0;
  virtual bool can_go_forward() = 0;
  // Places the panel at the rectangle, shown or hidden; the rectangle is a
  // valid one (finite, at least 1 by 1) whenever `visible` is true.
  virtual void place(const PanelRect& rect, bool visible) = 0;
  // Evaluates one script in the panel's page.
  virtual void evaluate(const std::string& script) = 0;
  // The window's scale factor (device pixels per logical pixel).
  virtual double scale_factor() = 0;
  // Runs `body` as the body of an async function in the page's own world
  // (its globals, the automation object), with no arguments. `done` gets
  // the JSON text of the value it returned (a Promise settled first) or
  // the reason it failed, on the loop thread, once. The page has no other
  // way to answer: the panel takes no messages from it.
  virtual void call_function(std::uint64_t id, const std::string& body, PanelCallDone done) = 0;
  // Gives up the call `id` (its deadline passed); `done` may still run
  // with a failure, which is ignored.
  virtual void cancel_call(std::uint64_t id) = 0;
  // Captures what the panel shows, at the window's scale, as the bytes of a
  // PNG image; `done` as for `call_function`.
  virtual void capture_png(PanelCallDone done) = 0;
};

// The window and the dialogs that belong to it.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual void minimize() = 0;
  // Maximises the window, or restores it when it is maximised.
  virtual void toggle_maximize() = 0;
  // A warning box with Yes and No; returns at once. The layer calls
  // `answer` from a task (so no dialog nests the event loop): true only for
  // Yes.
  virtual void ask_yes_no(const std::string& caption, const std::string& text, std::function<void(bool yes)> answer) = 0;
  // An error box; returns at once.
  virtual void error_box(const std::string& caption, const std::string& text) = 0;
  // Opens the folder chooser and returns at once. The answer comes back as a
  // task: the layer posts `answer` bound to the chosen folder, or to nothing
  // when the user cancelled.
  virtual void choose_folder(std::function<bool(GuiState& state, std::optional<std::filesystem::path> folder)> answer) = 0;
  // True while the window is shown, not minimised and has the focus: the
  // user is looking at it, and needs no notice.
  virtual bool user_is_looking() = 0;
  // A desktop notice; failures are the layer's to ignore.
  // Opens the file chooser for attachments (several files, existing ones
  // only) and returns at once. The answer comes back as a task: the layer
  // posts `answer` bound to the chosen paths in the chooser's order (none
  // when the user cancelled). A layer without a chooser never answers, which
  // changes as little as a cancelled chooser.
  virtual void choose_files(std::function<bool(GuiState& state, std::vector<std::filesystem::path> files)> answer) {
    (void)answer;
  }
  // A desktop notice while the user is not looking at the window.
  virtual void notify(const std::string& title, const std::string& body) = 0;
  // Asks for the user's attention (the urgency hint) until the window is
  // focused.
  virtual void flash() = 0;
};

// The sending side of the task channel: the queued task, then an empty
// wake-up of the event loop. Copies share the channel.
class TaskSender {
 public:
  TaskSender() = default;
  TaskSender(util::MpscSender<GuiTask> channel, std::function<void()> wake)
      : channel_(std::move(channel)), wake_(std::move(wake)) {}
  // False when the window is gone (the task is dropped).
  bool post(GuiTask task) const {
    if (!channel_.send(std::move(task))) return false;
    if (wake_) wake_();
    return true;
  }

 private:
  util::MpscSender<GuiTask> channel_;
  std::function<void()> wake_;  // the event-loop proxy's empty user event
};

// The views a window core talks to. Not owned: the window layer keeps them
// alive for as long as the state lives.
struct GuiPorts {
  MainView* main = nullptr;
  PanelView* panel = nullptr;  // none: no preview panel
  WindowOps* window = nullptr;
  TaskSender tasks;
};

}  // namespace tarnwick::gui
