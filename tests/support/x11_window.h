// What a `gui` test does with one window of another process: find it by its
// title, read the process id its toolkit put on it (_NET_WM_PID) and ask it
// to close, as a window manager's close button does. Call test_display()
// first.
//
// Thread-safety: call from the test's main thread.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x11_screen.h"

namespace tarnwick::testsupport {

namespace x11_detail {
// The mapped windows titled `title` under `window`, to `depth` levels.
inline void mapped_windows_titled(Display* display, Window window, const std::string& title, int depth,
                                  std::vector<Window>& out) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(display, window, &attrs) && attrs.map_state == IsViewable &&
      window_title(display, window) == title)
    out.push_back(window);
  if (depth == 0) return;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &n)) return;
  for (unsigned int i = 0; i < n; ++i) mapped_windows_titled(display, children[i], title, depth - 1, out);
  if (children != nullptr) XFree(children);
}

// The process the window says owns it (_NET_WM_PID), or 0.
inline long window_pid(Display* display, Window window) {
  long pid = 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), 0, 1, False, XA_CARDINAL,
                         &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    if (format == 32 && count == 1) pid = *reinterpret_cast<long*>(data);
    XFree(data);
  }
  return pid;
}
}  // namespace x11_detail

// A mapped window titled `title` and the process that says it owns it
// (0 when the window does not say).
struct FoundWindow {
  unsigned long id = 0;
  long pid = 0;
};

// Waits until a mapped window titled `title` whose process `accept` takes
// (any, without `accept`) is on the screen, or `timeout` passes (none).
// Another program on the same display may show a window of that title.
// Errors from windows that go while they are looked at are ignored.
inline std::optional<FoundWindow> find_window(const std::string& title, std::chrono::milliseconds timeout,
                                              const std::function<bool(long pid)>& accept = {}) {
  static const auto ignore = [](Display*, XErrorEvent*) { return 0; };
  XSetErrorHandler(ignore);
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return std::nullopt;
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::optional<FoundWindow> found;
  while (!found && std::chrono::steady_clock::now() < until) {
    std::vector<Window> windows;
    x11_detail::mapped_windows_titled(display, DefaultRootWindow(display), title, 3, windows);
    for (const Window w : windows) {
      const long pid = x11_detail::window_pid(display, w);
      if (!accept || accept(pid)) {
        found = FoundWindow{w, pid};
        break;
      }
    }
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(display);
  return found;
}

// Sends the window the WM_DELETE_WINDOW message a window manager sends when
// its close button is pressed; false without a display.
inline bool close_window(unsigned long id) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = static_cast<Window>(id);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(display, static_cast<Window>(id), False, NoEventMask, &event);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

}  // namespace tarnwick::testsupport
