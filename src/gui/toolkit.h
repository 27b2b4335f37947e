// The window toolkit as the window core sees it: the event loop, the main
// window with its page, the preview panel, the preview sub-command's window
// and the start-up error box.
//
// The GTK layer (src/gui/gtk/) implements it in a module of its own that
// only `--gui` and `preview` open (`load_toolkit`): linking GTK and WebKitGTK
// into the program would make every start map some 165 libraries. The
// module links no library of the program, so this header holds only
// abstract classes and plain values, and what crosses it is standard C++
// (the program and the module share one C++ runtime).
//
// Thread-safety: everything runs on the thread that called `init` (the
// process's main thread), except the function `waker` returns, which any
// thread may call. Every callback in a spec is called on that thread too.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/views.h"

namespace tarnwick::gui {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

// The main window.
struct WindowSpec {
  std::string title;
  int width = 0, height = 0;          // inner size, logical pixels
  int min_width = 0, min_height = 0;  // smallest inner size
  std::string_view icon_png;          // the window icon as a PNG file's bytes; empty: none
  // The window's close button (the window stays until the core says so).
  std::function<void()> on_close_request;
  // How the window's dialogs hand back their answers: as tasks.
  std::function<void(GuiTask task)> post;
  // Lines for the core log, each whole ("[gui] ...").
  std::function<void(std::string_view line)> log;
};

// The page in the main window.
struct PageSpec {
  Rgba background;  // shown before the page paints
  // The page is served from a custom scheme registered as secure, so it has
  // a real origin (local storage works) and nothing else can be loaded in
  // its place: after the first load only `uri` loads.
  std::string scheme;         // "vesk"
  std::string uri;            // "vesk://app/"
  std::string_view document;  // the HTML served at `uri`; must outlive the window
  // Run at document start in the main frame, after the `window.ipc` shim.
  std::vector<std::string> init_scripts;
  // Local storage and the other website data, kept across starts.
  std::filesystem::path website_data;
  // What the page posted through `window.ipc.postMessage`; only while the
  // view shows `uri`.
  std::function<void(std::string text)> on_message;
  // A main-frame navigation away from `uri` was refused (the first load
  // and reloads of `uri` pass, nothing else); `user_click` when the user
  // clicked a link. The core logs it and may open the link in the browser.
  std::function<void(const std::string& url, bool user_click)> on_refused_navigation;
};

// What the preview panel reports, each on the loop thread.
struct PanelSpec {
  std::string init_script;  // run at document start in the main frame of every page
  Rgba background;
  // Each main-frame navigation: none allows it, a text refuses it with that
  // reason.
  std::function<std::optional<std::string>(const std::string& url)> check_navigation;
  std::function<void(const std::string& url)> on_navigation;      // an allowed navigation started
  std::function<void(const std::string& reason)> on_blocked;      // refused, or failed to load
  std::function<void(const std::string& title)> on_title;
  std::function<void(bool on)> on_loading;
  // The panel's pages cannot post to the program: what they answer comes
  // back as the values of `PanelView::call_function`.
};

// The main window: the window's operations, the page's view once it is
// opened, and the preview panel. Destroying it closes the window.
class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  virtual WindowOps& ops() = 0;
  // Builds the page's web view as the window's content and starts loading
  // the page; null with the reason in `error`. At most once.
  virtual MainView* open_page(PageSpec spec, std::string* error) = 0;
  // Builds the preview panel as a child of the window, hidden; null with
  // the reason in `error`. At most once.
  virtual PanelView* open_panel(PanelSpec spec, std::string* error) = 0;
  // Evaluates a script in the page and hands its value as JSON text (or the
  // reason it failed) to `done`, later, on the loop thread.
  virtual void evaluate_json(const std::string& script,
                             std::function<void(std::optional<std::string> json, std::string error)> done) = 0;
  // The X11 window id, for tests that look at the screen; 0 when unknown.
  virtual std::uint64_t native_id() = 0;
};

// The preview sub-command's window: one page in a window of its own.
struct PreviewSpec {
  std::string title;
  int width = 0, height = 0;
  std::string url;
  std::string init_script;
  // Every main-frame navigation; false refuses it.
  std::function<bool(const std::string& url)> allow_navigation;
  std::function<void(std::string text)> on_message;
  std::function<void()> on_close_request;
};

class Toolkit {
 public:
  virtual ~Toolkit() = default;
  // Connects to the display; false with the toolkit's reason.
  virtual bool init(std::string* error) = 0;
  // A modal error box without an owner window; returns when it is closed.
  virtual void error_box(const std::string& title, const std::string& text) = 0;

  // The main window, shown (empty until its page is opened).
  virtual std::unique_ptr<DesktopWindow> open_main_window(WindowSpec spec, std::string* error) = 0;
  // The window lives until the loop ends.
  virtual bool open_preview_window(PreviewSpec spec, std::string* error) = 0;

  // The loop's wake-up, callable from any thread: `on_wake` of `run` is
  // called once, soon, on the loop thread, however many wake-ups came since
  // it last ran. Valid for the life of the toolkit.
  virtual std::function<void()> waker() = 0;
  // Runs the loop until `quit`. `on_wake` runs for every wake-up and says
  // within how long it wants to run again at the latest (none: only when
  // woken). It may call `quit`.
  virtual void run(std::function<std::optional<std::chrono::milliseconds>()> on_wake) = 0;
  virtual void quit() = 0;
};

// The module's one entry point, looked up by this name.
inline constexpr const char* kToolkitEntry = "tarnwick_gui_toolkit";
using ToolkitEntry = Toolkit* (*)();

}  // namespace tarnwick::gui
