// What a `gui` test reads off the screen: whether a window with a given
// title is shown, and a PNG of the whole screen for a person to look at.
// Needs GTK3 (GDK takes the picture) and Xlib; call test_display() first.
//
// Thread-safety: call from the test's main thread.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace tarnwick::testsupport {

namespace x11_detail {
// The window's title: _NET_WM_NAME (UTF-8) when set, else WM_NAME.
inline std::string window_title(Display* display, Window window) {
  std::string title;
  const Atom net_name = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(display, window, net_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr) {
    title.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
  }
  if (title.empty()) {
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name != nullptr) {
      title = name;
      XFree(name);
    }
  }
  return title;
}

inline bool has_mapped_window_titled(Display* display, Window window, const std::string& title, int depth) {
  XWindowAttributes attrs;
  if (XGetWindowAttributes(display, window, &attrs) && attrs.map_state == IsViewable &&
      window_title(display, window) == title)
    return true;
  if (depth == 0) return false;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(display, window, &root, &parent, &children, &n)) return false;
  bool found = false;
  for (unsigned int i = 0; i < n && !found; ++i)
    found = has_mapped_window_titled(display, children[i], title, depth - 1);
  if (children != nullptr) XFree(children);
  return found;
}
}  // namespace x11_detail

// Waits until a mapped window titled `title` is on the screen (true), or
// `timeout` passes (false).
inline bool wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  bool found = false;
  while (!found && std::chrono::steady_clock::now() < until) {
    found = x11_detail::has_mapped_window_titled(display, DefaultRootWindow(display), title, 3);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  XCloseDisplay(display);
  return found;
}

// Saves the whole screen as a PNG at `path` (its folder is made); false when
// the picture could not be taken or written.
inline bool save_screenshot(const std::filesystem::path& path) {
  static const bool ready = gdk_init_check(nullptr, nullptr);
  if (!ready) return false;
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture =
      gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (picture == nullptr) return false;
  const bool saved = gdk_pixbuf_save(picture, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(picture);
  return saved;
}

}  // namespace tarnwick::testsupport
