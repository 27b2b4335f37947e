// The desktop's main window: a GTK window whose content is an overlay with
// the page's web view under it and, once opened, the preview panel on top.
#include <gdk/gdkx.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "gui/gtk/web_view.h"
#include "gui/gtk/windows.h"

namespace tarnwick::gui::gtk {

namespace {

// One object plays three roles for the core: the window, the page's view and the window
// operations. build must succeed first, then open_page creates the web view, and only then can
// open_panel lay the panel over it. GTK and WebKit call back through static functions, several of
// which get `this` as their data, so the object must stay at one address while the signals are
// connected.
class MainWindow final : public DesktopWindow, public MainView, public WindowOps {
 public:
  explicit MainWindow(WindowSpec spec) : spec_(std::move(spec)) {}
  ~MainWindow() override {
    // The panel goes first, while the overlay it sits on still exists. Handlers that use this
    // object are disconnected before the window is destroyed, so its teardown does not call back
    // into them; the message handler has &on_message_ as its data and needs its own call. The
    // context is released last, after the view that uses it.
    panel_.reset();
    if (view_ != nullptr) {
      g_signal_handlers_disconnect_by_data(view_, this);
      g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(view_), &on_message_);
    }
    if (window_ != nullptr) {
      g_signal_handlers_disconnect_by_data(window_, this);
      gtk_widget_destroy(window_);
    }
    if (context_ != nullptr) g_object_unref(context_);
  }

  bool build(std::string* error);

  // DesktopWindow
  WindowOps& ops() override { return *this; }
  MainView* open_page(PageSpec spec, std::string* error) override;
  PanelView* open_panel(PanelSpec spec, std::string* error) override {
    // A second call returns the panel already there and ignores its spec. The page must be open
    // first, since the panel's data goes into a "panel" folder under the page's own.
    if (panel_) return panel_.get();
    if (view_ == nullptr) {
      *error = "the page is not open";
      return nullptr;
    }
    panel_ = gtk::open_panel(GTK_OVERLAY(overlay_), std::move(spec), (page_.website_data / "panel").string(), error);
    return panel_.get();
  }
  void evaluate_json(const std::string& script,
                     std::function<void(std::optional<std::string>, std::string)> done) override {
    // Without a page `done` is called at once, inside this call, with no result and the error
    // text.
    if (view_ == nullptr) return done(std::nullopt, "the page is not open");
    gtk::evaluate_json(view_, script, std::move(done));
  }
  std::uint64_t native_id() override {
    GdkWindow* w = gtk_widget_get_window(window_);
    // The id exists only on X11. Under Wayland, or before the widget has its GDK window, the
    // answer is 0.
    if (w == nullptr || !GDK_IS_X11_WINDOW(w)) return 0;
    return static_cast<std::uint64_t>(GDK_WINDOW_XID(w));
  }

  // MainView
  // The page exists whenever the core holds this view (`open_page` gave it).
  void evaluate(const std::string& script) override { gtk::evaluate(view_, script); }
  void set_zoom(double factor) override { webkit_web_view_set_zoom_level(view_, factor); }
  double zoom_level() override { return webkit_web_view_get_zoom_level(view_); }

  // WindowOps
  void minimize() override { gtk_window_iconify(GTK_WINDOW(window_)); }
  void toggle_maximize() override {
    if (gtk_window_is_maximized(GTK_WINDOW(window_)))
      gtk_window_unmaximize(GTK_WINDOW(window_));
    else
      gtk_window_maximize(GTK_WINDOW(window_));
  }
  void ask_yes_no(const std::string& caption, const std::string& text, std::function<void(bool)> answer) override;
  void error_box(const std::string& caption, const std::string& text) override;
  void choose_folder(std::function<bool(GuiState&, std::optional<std::filesystem::path>)> answer) override;
  void choose_files(std::function<bool(GuiState&, std::vector<std::filesystem::path>)> answer) override;
  bool user_is_looking() override {
    // Visible, active and not minimized must all hold; `iconified_` comes from state_changed,
    // which follows the window's state events.
    return gtk_widget_get_visible(window_) && gtk_window_is_active(GTK_WINDOW(window_)) && !iconified_;
  }
  void notify(const std::string& title, const std::string& body) override { show_notice(title, body); }
  void flash() override { gtk_window_set_urgency_hint(GTK_WINDOW(window_), TRUE); }

 private:
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer self);
  static void crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean close_requested(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean focused(GtkWidget* widget, GdkEvent*, gpointer);
  static gboolean state_changed(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean no_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;
  }

  void post(GuiTask task) {
    if (spec_.post) spec_.post(std::move(task));
  }
  void log(const std::string& line) {
    if (spec_.log) spec_.log(line);
  }

  WindowSpec spec_;
  PageSpec page_;
  // Messages count only while the view shows the page itself.
  std::function<void(std::string)> on_message_;
  GtkWidget* window_ = nullptr;
  GtkWidget* overlay_ = nullptr;
  // Null until open_page has made the view; open_panel and evaluate_json test it to tell whether
  // the page is open.
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  bool first_navigation_ = true;  // the load of the page itself
  bool iconified_ = false;
  std::unique_ptr<PanelView> panel_;
};

void MainWindow::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const gchar* uri = webkit_uri_scheme_request_get_uri(request);
  // Only the page's exact address is served; anything else under the scheme gets a not-found
  // error.
  if (uri == nullptr || w->page_.uri != uri) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "nothing is served at %s", uri != nullptr ? uri : "?");
    webkit_uri_scheme_request_finish_error(request, e);
    g_error_free(e);
    return;
  }
  // The stream reads the document in place, with no copy and no free function, so `page_` must not
  // change while WebKit reads.
  GInputStream* stream =
      g_memory_input_stream_new_from_data(w->page_.document.data(), static_cast<gssize>(w->page_.document.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(w->page_.document.size()), "text/html");
  g_object_unref(stream);
}

gboolean MainWindow::decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                            gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const std::string uri = navigation_uri(decision);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    // The first navigation is the load that open_page starts, and it uses up the flag. From then
    // on only the page's own address passes, which also covers the reload in crashed. New-window
    // requests skip both tests and are refused even for that address.
    if (std::exchange(w->first_navigation_, false)) return FALSE;
    if (uri == w->page_.uri) return FALSE;  // a reload of the page
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  // True only for a link the user followed; a script that changes the address is reported with
  // false.
  const bool click = action != nullptr &&
                     webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                     webkit_navigation_action_is_user_gesture(action);
  webkit_policy_decision_ignore(decision);
  if (w->page_.on_refused_navigation) w->page_.on_refused_navigation(uri, click);
  return TRUE;
}

void MainWindow::crashed(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "it used too much memory"
                    : reason == WEBKIT_WEB_PROCESS_CRASHED             ? "it crashed"
                                                                       : "it was ended";
  w->log(std::string("[gui] the page's web process ended (") + why + "); loading the page again");
  webkit_web_view_load_uri(w->view_, w->page_.uri.c_str());
}

gboolean MainWindow::close_requested(GtkWidget*, GdkEvent*, gpointer self) {
  auto* w = static_cast<MainWindow*>(self);
  // If this handler returned FALSE, GTK would go on to destroy the window at once, before the user
  // could answer a question about running work.
  if (w->spec_.on_close_request) w->spec_.on_close_request();
  return TRUE;  // the core closes the window by ending the loop
}

gboolean MainWindow::focused(GtkWidget* widget, GdkEvent*, gpointer) {
  gtk_window_set_urgency_hint(GTK_WINDOW(widget), FALSE);
  return FALSE;
}

gboolean MainWindow::state_changed(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  // The mask holds the whole new state, not just the change, so a missing bit means the window is
  // not minimized.
  static_cast<MainWindow*>(self)->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  return FALSE;
}

void set_icon(GtkWindow* window, std::string_view png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return;
  const bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
                  gdk_pixbuf_loader_close(loader, nullptr);
  // The image is complete only once the loader is closed, and it belongs to the loader. The window
  // takes its own reference before the loader is released.
  if (ok)
    if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, icon);
  g_object_unref(loader);
}

bool MainWindow::build(std::string* error) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window_ == nullptr) {
    *error = "GTK made no window";
    return false;
  }
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, spec_.title.c_str());
  gtk_window_set_default_size(win, spec_.width, spec_.height);
  GdkGeometry hints{};
  hints.min_width = spec_.min_width;
  hints.min_height = spec_.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  set_icon(win, spec_.icon_png);
  g_signal_connect(window_, "delete-event", G_CALLBACK(close_requested), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(focused), nullptr);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(state_changed), this);
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window_), overlay_);

  // Shows the window while the overlay is still empty; this also creates the GDK window that
  // native_id reads.
  gtk_widget_show_all(window_);
  return true;
}

MainView* MainWindow::open_page(PageSpec spec, std::string* error) {
  // A second call changes nothing: the new spec is ignored and the page stays as it is.
  if (view_ != nullptr) return this;
  page_ = std::move(spec);
  const std::string data = page_.website_data.string();
  const std::string cache = (page_.website_data / "cache").string();
  // Site data goes into the page's own folder rather than WebKit's default one, with the cache in
  // a folder below it. The context keeps a reference to the manager, so ours is released after it
  // is made.
  WebKitWebsiteDataManager* site_data = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(site_data);
  g_object_unref(site_data);
  webkit_web_context_register_uri_scheme(context_, page_.scheme.c_str(), serve, this, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context_),
                                                        page_.scheme.c_str());

  // Held in a member because its address, not a copy, is handed on below. `view_` is still null
  // here and is read only when a message arrives; text that comes while another address is shown
  // is dropped.
  on_message_ = [this](std::string text) {
    const gchar* shown = webkit_web_view_get_uri(view_);
    if (shown == nullptr || page_.uri != shown || !page_.on_message) return;
    page_.on_message(std::move(text));
  };
  WebKitUserContentManager* content = content_manager(page_.init_scripts, &on_message_);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (view_ == nullptr) {
    *error = "WebKitGTK made no web view";
    return nullptr;
  }
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  const GdkRGBA background = to_gdk(page_.background);
  webkit_web_view_set_background_color(view_, &background);
  // The handlers are connected before the load starts. If decide missed that first navigation, the
  // flag would still be set and the next one, to whatever address, would pass.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide), this);
  g_signal_connect(view_, "context-menu", G_CALLBACK(no_menu), nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(crashed), this);
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  // build showed only the widgets that existed then, so this one has to be shown by itself.
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, page_.uri.c_str());
  return this;
}

// Returns at once. The answer is posted as a task, so it is not run inside GTK's signal.
void MainWindow::ask_yes_no(const std::string& caption, const std::string& text, std::function<void(bool)> answer) {
  // The text goes through "%s", so percent signs in it are not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             GTK_MESSAGE_WARNING, GTK_BUTTONS_YES_NO, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  struct Reply {
    MainWindow* window;
    std::function<void(bool)> answer;
  };
  auto on_response = +[](GtkDialog* d, gint response, gpointer data) {
    // The handler takes over the reply and frees it on return; it must run only once, and
    // destroying the dialog below sees to that.
    std::unique_ptr<Reply> reply(static_cast<Reply*>(data));
    // Closing the dialog without choosing a button counts as no.
    const bool yes = response == GTK_RESPONSE_YES;
    reply->window->post([answer = std::move(reply->answer), yes](GuiState&) {
      answer(yes);
      return false;
    });
    gtk_widget_destroy(GTK_WIDGET(d));
  };
  auto* reply = new Reply{this, std::move(answer)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), reply);
  gtk_widget_show(dialog);
}

void MainWindow::error_box(const std::string& caption, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_ERROR,
                                             GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  // The signal's first argument is the dialog itself, so gtk_widget_destroy can be the handler
  // directly. Nothing waits for the box.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

// Shows the chooser and hands the chosen paths (none when cancelled) to
// `chosen` when it closes; the chooser is freed then.
void show_chooser(GtkFileChooserNative* chooser, std::function<void(std::vector<std::filesystem::path>)> chosen) {
  using Chosen = std::function<void(std::vector<std::filesystem::path>)>;
  auto on_response = +[](GtkNativeDialog* d, gint response, gpointer data) {
    std::unique_ptr<Chosen> reply(static_cast<Chosen*>(data));
    std::vector<std::filesystem::path> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
      GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
      for (GSList* n = names; n != nullptr; n = n->next) paths.emplace_back(static_cast<const char*>(n->data));
      g_slist_free_full(names, g_free);
    }
    (*reply)(std::move(paths));
    // A native chooser is not a widget, so it is freed by dropping the reference from its
    // creation.
    g_object_unref(d);
  };
  g_signal_connect(chooser, "response", G_CALLBACK(on_response), new Chosen(std::move(chosen)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void MainWindow::choose_folder(std::function<bool(GuiState&, std::optional<std::filesystem::path>)> answer) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
      "Add a project folder", GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, "_Add", "_Cancel");
  show_chooser(chooser, [this, answer = std::move(answer)](std::vector<std::filesystem::path> paths) {
    std::optional<std::filesystem::path> folder;
    // A cancel gives no paths and so an empty optional; the task is posted even then.
    if (!paths.empty()) folder = std::move(paths.front());
    post([answer, folder = std::move(folder)](GuiState& s) { return answer(s, folder); });
  });
}

void MainWindow::choose_files(std::function<bool(GuiState&, std::vector<std::filesystem::path>)> answer) {
  GtkFileChooserNative* chooser = gtk_file_chooser_native_new("Attach files", GTK_WINDOW(window_),
                                                              GTK_FILE_CHOOSER_ACTION_OPEN, "_Attach", "_Cancel");
  // Without this at most one file could be picked. A cancel posts an empty list.
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), TRUE);
  show_chooser(chooser, [this, answer = std::move(answer)](std::vector<std::filesystem::path> files) {
    post([answer, files = std::move(files)](GuiState& s) { return answer(s, files); });
  });
}

}  // namespace

std::unique_ptr<DesktopWindow> open_main_window(WindowSpec spec, std::string* error) {
  auto window = std::make_unique<MainWindow>(std::move(spec));
  // On failure the half-built window is destroyed on return and `*error` says why.
  if (!window->build(error)) return nullptr;
  return window;
}

}  // namespace tarnwick::gui::gtk
