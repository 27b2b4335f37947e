// The seams between the display-free window core and the window system: the
// main page's web view, the preview panel's web view, the window itself, and
// the task channel through which background work reports back.
//
// The window layer implements the three views over its toolkit; tests
// implement them with recorders. Every member is called on the window's
// event-loop thread only, except `TaskSender::post`, which any thread may
// call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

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
};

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
  // Places the panel at the rectangle, shown or hidden.
  virtual void place(const PanelRect& rect, bool visible) = 0;
  // Evaluates one script in the panel's page.
  virtual void evaluate(const std::string& script) = 0;
  // The window's scale factor (device pixels per logical pixel).
  virtual double scale_factor() = 0;
  // Takes a PNG picture of the part of the page that is shown and hands it
  // to `done` later, on the window thread: the PNG's bytes, or none with
  // the view's reason.
  virtual void snapshot(std::function<void(std::optional<std::string> png, std::string error)> done) = 0;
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
