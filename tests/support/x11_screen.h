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
#ifdef TARNWICK_TEST_XTST
#include <X11/extensions/XTest.h>
#endif

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
// `timeout` passes (false). Windows of other programs on the same display
// may go while they are looked at; the errors that gives are ignored
// (Xlib's default handler would end the test).
inline bool wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
  static const auto ignore = [](Display*, XErrorEvent*) { return 0; };
  XSetErrorHandler(ignore);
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

namespace x11_detail {
// The colours of the screen on a grid of samples, in grid order.
inline std::vector<std::uint32_t> screen_samples() {
  std::vector<std::uint32_t> out;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* picture = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (picture == nullptr) return out;
  const int w = gdk_pixbuf_get_width(picture), h = gdk_pixbuf_get_height(picture);
  const int stride = gdk_pixbuf_get_rowstride(picture), step = gdk_pixbuf_get_n_channels(picture);
  const guchar* px = gdk_pixbuf_read_pixels(picture);
  for (int y = 0; y < h; y += 8)
    for (int x = 0; x < w; x += 8) {
      const guchar* p = px + y * stride + x * step;
      out.push_back(static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2]);
    }
  g_object_unref(picture);
  return out;
}
}  // namespace x11_detail

// Waits until the screen shows at least `colours` different colours on a
// grid of samples (a window that has only cleared its background shows one
// or two), or `timeout` passes (false). Web views paint a moment after their
// page is ready, and a picture taken before shows nothing.
inline bool wait_for_drawing(std::chrono::milliseconds timeout, std::size_t colours = 8) {
  static const bool ready = gdk_init_check(nullptr, nullptr);
  if (!ready) return false;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto samples = x11_detail::screen_samples();
    if (std::set<std::uint32_t>(samples.begin(), samples.end()).size() >= colours) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// After wait_for_drawing: waits up to `timeout` for the picture to change
// once more (a page that painted before its state arrived draws again) and
// then to hold still for `still`. For pictures a person looks at, not for
// assertions: true when it changed.
inline bool wait_for_redraw(std::chrono::milliseconds timeout, std::chrono::milliseconds still = std::chrono::milliseconds(300)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  const auto first = x11_detail::screen_samples();
  auto last = first;
  bool changed = false;
  auto stable_since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = x11_detail::screen_samples();
    if (now != last) {
      stable_since = std::chrono::steady_clock::now();
      last = std::move(now);
    }
    changed = changed || last != first;
    if (changed && std::chrono::steady_clock::now() - stable_since >= still) return true;
  }
  return changed;
}

// Asks the X server to give the window `id` this size (without a window
// manager the request is the new size); false without a display.
inline bool resize_window(unsigned long id, unsigned width, unsigned height) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XResizeWindow(display, static_cast<Window>(id), width, height);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}

#ifdef TARNWICK_TEST_XTST
// What a person does with the mouse and keyboard, through the X test
// extension: a left click at a point of the screen (the pointer stays
// there, so the window under it gets the keys), and a key given by its
// keysym name ("y", "Return"). False without a display.
inline bool click_at(int x, int y) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
  XTestFakeButtonEvent(display, 1, True, CurrentTime);
  XTestFakeButtonEvent(display, 1, False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
  return true;
}
inline bool press_key(const char* keysym_name) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysym_name));
  if (code != 0) {
    XTestFakeKeyEvent(display, code, True, CurrentTime);
    XTestFakeKeyEvent(display, code, False, CurrentTime);
  }
  XSync(display, False);
  XCloseDisplay(display);
  return code != 0;
}
#endif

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
