// Desktop notices through libnotify. Showing one is a synchronous call to
// the notification service (D-Bus), which may take long or never answer
// when no service runs, so notices are shown on a pool thread of their own,
// one at a time; the loop never waits for them.
#include <libnotify/notify.h>

#include <memory>
#include <string>

#include "gui/gtk/windows.h"

namespace tarnwick::gui::gtk {

namespace {

struct Notice {
  std::string title, body;
};

void show_one(gpointer data, gpointer) {
  std::unique_ptr<Notice> notice(static_cast<Notice*>(data));
  static const bool ready = notify_init("Vesk Code");
  if (!ready) return;
  NotifyNotification* n = notify_notification_new(notice->title.c_str(), notice->body.c_str(), "dialog-information");
  (void)notify_notification_show(n, nullptr);
  g_object_unref(n);
}

}  // namespace

void show_notice(const std::string& title, const std::string& body) {
  static GThreadPool* pool = g_thread_pool_new(show_one, nullptr, 1, FALSE, nullptr);
  if (pool == nullptr) return;
  g_thread_pool_push(pool, new Notice{title, body}, nullptr);
}

}  // namespace tarnwick::gui::gtk
