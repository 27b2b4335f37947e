// The preview panel: a second web view laid over the main window's page at
// the rectangle the page reserves for it.
#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "gui/gtk/web_view.h"
#include "gui/gtk/windows.h"

namespace tarnwick::gui::gtk {

namespace {

class Panel final : public PanelView {
 public:
  explicit Panel(PanelSpec spec) : spec_(std::move(spec)) {}
  ~Panel() override {
    // Calls still running end with a cancellation; their completions find
    // the panel gone and hand the failure on.
    for (auto& [id, cancellable] : calls_) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    g_cancellable_cancel(captures_);
    g_object_unref(captures_);
    // The view may outlive the panel by a moment (the window destroys it).
    if (view_ != nullptr) g_signal_handlers_disconnect_by_data(view_, this);
    if (context_ != nullptr) g_object_unref(context_);
  }

  bool build(GtkOverlay* overlay, const std::string& data_dir, std::string* error);

  bool navigate(const std::string& url, std::string* error) override {
    if (url.empty()) {
      *error = "no address";
      return false;
    }
    webkit_web_view_load_uri(view_, url.c_str());
    return true;
  }
  void go_back() override { webkit_web_view_go_back(view_); }
  void go_forward() override { webkit_web_view_go_forward(view_); }
  void reload() override { webkit_web_view_reload(view_); }
  bool can_go_back() override { return webkit_web_view_can_go_back(view_); }
  bool can_go_forward() override { return webkit_web_view_can_go_forward(view_); }
  void place(const PanelRect& rect, bool visible) override {
    GtkWidget* w = GTK_WIDGET(view_);
    gtk_widget_set_margin_start(w, static_cast<gint>(rect.x));
    gtk_widget_set_margin_top(w, static_cast<gint>(rect.y));
    gtk_widget_set_size_request(w, std::max(1, static_cast<gint>(rect.w)), std::max(1, static_cast<gint>(rect.h)));
    gtk_widget_set_visible(w, visible);
  }
  void evaluate(const std::string& script) override { gtk::evaluate(view_, script); }
  double scale_factor() override { return gtk_widget_get_scale_factor(GTK_WIDGET(view_)); }
  void call_function(std::uint64_t id, const std::string& body, PanelCallDone done) override;
  void cancel_call(std::uint64_t id) override {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    g_cancellable_cancel(it->second);
    g_object_unref(it->second);
    calls_.erase(it);
  }
  void capture_png(PanelCallDone done) override;

 private:
  static gboolean decide(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                         gpointer self);
  static void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self);
  static void title_changed(GObject*, GParamSpec*, gpointer self);
  static void call_finished(GObject* source, GAsyncResult* result, gpointer data);
  static void load_ended(GObject* source, GAsyncResult* result, gpointer data);
  void report_title(std::string title);  // when it differs from the one reported last

  PanelSpec spec_;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::string reported_title_;
  std::uint64_t loads_ = 0;  // loads started, so the end of an older one is not reported
  std::map<std::uint64_t, GCancellable*> calls_;  // running calls by id, each with its own reference
  GCancellable* captures_ = g_cancellable_new();  // captures and load ends, cancelled with the panel
};

// What a running call carries to its completion; `cancellable` holds a
// reference of its own, so a call given up or outliving the panel still
// ends cleanly.
struct CallData {
  Panel* panel;
  std::uint64_t id;
  GCancellable* cancellable;
  PanelCallDone done;
};

gboolean Panel::decide(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                       gpointer self) {
  auto* p = static_cast<Panel*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const std::string uri = navigation_uri(decision);
  std::optional<std::string> refused;
  if (p->spec_.check_navigation) refused = p->spec_.check_navigation(uri);
  if (refused) {
    webkit_policy_decision_ignore(decision);
    if (p->spec_.on_blocked) p->spec_.on_blocked(*refused);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // No second window: the page opens in the panel itself.
    webkit_policy_decision_ignore(decision);
    webkit_web_view_load_uri(view, uri.c_str());
    return TRUE;
  }
  if (p->spec_.on_navigation) p->spec_.on_navigation(uri);
  webkit_policy_decision_use(decision);
  return TRUE;
}

// What a finished load waits for: the page's own title.
struct LoadEnd {
  Panel* panel;
  std::uint64_t load;
  GCancellable* cancellable;  // a reference of its own
};

void Panel::load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  auto* p = static_cast<Panel*>(self);
  if (event == WEBKIT_LOAD_STARTED) {
    ++p->loads_;
    if (p->spec_.on_loading) p->spec_.on_loading(true);
  }
  if (event != WEBKIT_LOAD_FINISHED) return;
  // WebKit tells the end of a load before the page's title reaches the
  // view, so the end waits for the page's document.title: what the end
  // reports (a navigation's answer) then carries the page's title.
  const char* script = "document.title";
  auto* data = new LoadEnd{p, p->loads_, G_CANCELLABLE(g_object_ref(p->captures_))};
  webkit_web_view_evaluate_javascript(p->view_, script, -1, nullptr, nullptr, p->captures_, load_ended, data);
}

void Panel::load_ended(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<LoadEnd> end(static_cast<LoadEnd*>(data));
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  const bool gone = g_cancellable_is_cancelled(end->cancellable);
  g_object_unref(end->cancellable);
  std::optional<std::string> title;
  if (value != nullptr) {
    if (jsc_value_is_string(value)) {
      gchar* text = jsc_value_to_string(value);
      title = text != nullptr ? text : "";
      g_free(text);
    }
    g_object_unref(value);
  }
  // A panel that is gone, or a newer load under way, reports nothing.
  if (gone || end->load != end->panel->loads_) return;
  Panel* p = end->panel;
  if (title) p->report_title(std::move(*title));
  if (p->spec_.on_loading) p->spec_.on_loading(false);
}

gboolean Panel::load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer self) {
  auto* p = static_cast<Panel*>(self);
  // A navigation that a newer one replaced, or that the filter refused, is
  // no failure of the page.
  const bool cancelled = g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                         g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE);
  if (!cancelled && p->spec_.on_blocked)
    p->spec_.on_blocked(std::string(uri != nullptr ? uri : "") + ": " + error_text(error, "the page did not load"));
  return FALSE;  // the view goes on to its own error page handling
}

void Panel::title_changed(GObject*, GParamSpec*, gpointer self) {
  auto* p = static_cast<Panel*>(self);
  const gchar* shown = webkit_web_view_get_title(p->view_);
  p->report_title(shown != nullptr ? shown : "");
}

void Panel::report_title(std::string title) {
  if (title == reported_title_) return;
  reported_title_ = title;
  if (spec_.on_title) spec_.on_title(std::move(title));
}

bool Panel::build(GtkOverlay* overlay, const std::string& data_dir, std::string* error) {
  const std::string cache = data_dir + "/cache";
  WebKitWebsiteDataManager* site_data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(site_data);
  g_object_unref(site_data);
  // The panel's pages get the automation script and no way to post: their
  // answers are the return values of the panel's own calls.
  WebKitUserContentManager* content = content_manager({spec_.init_script}, nullptr);
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (view_ == nullptr) {
    *error = "WebKitGTK made no web view";
    return false;
  }
  webkit_settings_set_javascript_can_open_windows_automatically(webkit_web_view_get_settings(view_), FALSE);
  const GdkRGBA background = to_gdk(spec_.background);
  webkit_web_view_set_background_color(view_, &background);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(decide), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(load_failed), this);
  g_signal_connect(view_, "notify::title", G_CALLBACK(title_changed), this);
  GtkWidget* w = GTK_WIDGET(view_);
  gtk_widget_set_halign(w, GTK_ALIGN_START);
  gtk_widget_set_valign(w, GTK_ALIGN_START);
  gtk_widget_set_no_show_all(w, TRUE);
  gtk_overlay_add_overlay(overlay, w);
  place(PanelRect{0, 0, 200, 200}, false);
  return true;
}

void Panel::call_function(std::uint64_t id, const std::string& body, PanelCallDone done) {
  cancel_call(id);
  GCancellable* cancellable = g_cancellable_new();
  calls_.emplace(id, cancellable);
  auto* data = new CallData{this, id, G_CANCELLABLE(g_object_ref(cancellable)), std::move(done)};
  // No world name: the page's own world, where its globals and the
  // automation object live.
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                 nullptr, nullptr, cancellable, call_finished, data);
}

void Panel::call_finished(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<CallData> call(static_cast<CallData*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  const bool cancelled = g_cancellable_is_cancelled(call->cancellable);
  if (!cancelled) {
    // Still the panel's call: the panel is alive and the id is this one's.
    auto it = call->panel->calls_.find(call->id);
    if (it != call->panel->calls_.end() && it->second == call->cancellable) {
      g_object_unref(it->second);
      call->panel->calls_.erase(it);
    }
  }
  g_object_unref(call->cancellable);
  if (value == nullptr) {
    call->done(tl::unexpected(cancelled ? std::string("the call was given up") : error_text(error, "the script failed")));
    if (error != nullptr) g_error_free(error);
    return;
  }
  std::string json = value_json(value);
  g_object_unref(value);
  call->done(std::move(json));
}

cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

void capture_taken(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PanelCallDone> done(static_cast<PanelCallDone*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (surface == nullptr) {
    (*done)(tl::unexpected(error_text(error, "no picture was taken")));
    if (error != nullptr) g_error_free(error);
    return;
  }
  std::string png;
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, append_png, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) return (*done)(tl::unexpected(std::string(cairo_status_to_string(status))));
  (*done)(std::move(png));
}

void Panel::capture_png(PanelCallDone done) {
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, captures_,
                               capture_taken, new PanelCallDone(std::move(done)));
}

}  // namespace

std::unique_ptr<PanelView> open_panel(GtkOverlay* overlay, PanelSpec spec, const std::string& data_dir,
                                      std::string* error) {
  auto panel = std::make_unique<Panel>(std::move(spec));
  if (!panel->build(overlay, data_dir, error)) return nullptr;
  return panel;
}

}  // namespace tarnwick::gui::gtk
