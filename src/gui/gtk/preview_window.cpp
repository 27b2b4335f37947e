// The preview sub-command's window: one page, its navigations filtered and
// what it posts handed to the core.
#include <memory>
#include <string>
#include <utility>

#include "gui/gtk/web_view.h"
#include "gui/gtk/windows.h"

namespace tarnwick::gui::gtk {

namespace {

struct PreviewWindow {
  PreviewSpec spec;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

gboolean preview_decide(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  auto* w = static_cast<PreviewWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  const std::string uri = navigation_uri(decision);
  const bool allowed = !w->spec.allow_navigation || w->spec.allow_navigation(uri);
  // A new window is never opened; an allowed one loads here instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    if (allowed) webkit_web_view_load_uri(w->view, uri.c_str());
    return TRUE;
  }
  if (allowed)
    webkit_policy_decision_use(decision);
  else
    webkit_policy_decision_ignore(decision);
  return TRUE;
}

gboolean preview_close(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<PreviewWindow*>(data);
  if (w->spec.on_close_request) w->spec.on_close_request();
  return TRUE;  // the core ends the loop; the window goes with the process
}

}  // namespace

bool open_preview_window(PreviewSpec spec, std::string* error) {
  // Kept for the life of the process, like the window it describes.
  auto* w = new PreviewWindow{std::move(spec)};
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (w->window == nullptr) {
    *error = "GTK made no window";
    return false;
  }
  gtk_window_set_title(GTK_WINDOW(w->window), w->spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(w->window), w->spec.width, w->spec.height);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(preview_close), w);
  WebKitUserContentManager* content = content_manager({w->spec.init_script}, &w->spec.on_message);
  w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, nullptr));
  g_object_unref(content);
  if (w->view == nullptr) {
    *error = "WebKitGTK made no web view";
    return false;
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(preview_decide), w);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show_all(w->window);
  webkit_web_view_load_uri(w->view, w->spec.url.c_str());
  return true;
}

}  // namespace tarnwick::gui::gtk
