// The GTK toolkit: the module's entry point, the loop with its wake-up and
// timer, and the start-up error box.
#include <gtk/gtk.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>

#include "gui/gtk/windows.h"

namespace tarnwick::gui::gtk {

namespace {

class GtkToolkit final : public Toolkit {
 public:
  bool init(std::string* error) override {
    if (initialised_) return true;
    g_set_prgname("vesk");
    g_set_application_name("Vesk Code");
    if (!gtk_init_check(nullptr, nullptr)) {
      const char* display = std::getenv("DISPLAY");
      *error = display != nullptr && *display != '\0' ? std::string("cannot open the display ") + display
                                                      : "no display (DISPLAY is not set)";
      return false;
    }
    initialised_ = true;
    return true;
  }

  void error_box(const std::string& title, const std::string& text) override {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }

  std::unique_ptr<DesktopWindow> open_main_window(WindowSpec spec, std::string* error) override {
    return gtk::open_main_window(std::move(spec), error);
  }
  bool open_preview_window(PreviewSpec spec, std::string* error) override {
    return gtk::open_preview_window(std::move(spec), error);
  }

  std::function<void()> waker() override {
    return [this] { wake(); };
  }

  void run(std::function<std::optional<std::chrono::milliseconds>()> on_wake) override {
    on_wake_ = std::move(on_wake);
    loop_ = g_main_loop_new(nullptr, FALSE);
    // Wake-ups that came before the loop ran are covered by this first pass.
    wake();
    if (!quit_asked_) g_main_loop_run(loop_);
    quit_asked_ = false;
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
    g_main_loop_unref(loop_);
    loop_ = nullptr;
    on_wake_ = nullptr;
  }

  void quit() override {
    quit_asked_ = true;
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  }

 private:
  // Any thread. The flag keeps one pass queued however many wake-ups come;
  // it is cleared before the pass drains, so a wake-up during the pass
  // queues the next one. The pass always goes through an idle source, also
  // from the loop's own thread: g_main_context_invoke would run it at once
  // there, inside whatever callback asked for it.
  void wake() {
    if (pending_.exchange(true)) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, on_idle, this, nullptr);
  }
  static gboolean on_idle(gpointer self) {
    auto* t = static_cast<GtkToolkit*>(self);
    t->pending_.store(false);
    t->pass();
    return G_SOURCE_REMOVE;
  }
  static gboolean on_timer(gpointer self) {
    auto* t = static_cast<GtkToolkit*>(self);
    t->timer_ = 0;
    t->pass();
    return G_SOURCE_REMOVE;
  }
  // Loop thread.
  void pass() {
    if (!on_wake_ || quit_asked_) return;
    const auto again = on_wake_();
    if (!again) {
      if (timer_ != 0) g_source_remove(timer_);
      timer_ = 0;
    } else if (timer_ == 0 && !quit_asked_) {
      timer_ = g_timeout_add(static_cast<guint>(again->count()), on_timer, this);
    }
  }

  bool initialised_ = false;
  std::atomic<bool> pending_{false};
  // Loop thread only.
  std::function<std::optional<std::chrono::milliseconds>()> on_wake_;
  GMainLoop* loop_ = nullptr;
  guint timer_ = 0;
  bool quit_asked_ = false;
};

}  // namespace

}  // namespace tarnwick::gui::gtk

// The one toolkit of the process, made on first use and never destroyed
// (its waker may be held by threads until the process ends).
extern "C" __attribute__((visibility("default"))) tarnwick::gui::Toolkit* tarnwick_gui_toolkit() {
  static auto* toolkit = new tarnwick::gui::gtk::GtkToolkit();
  return toolkit;
}
