/*
 * Connects pages and program in both directions. content_manager prepares what a view is created
 * with, the scripts going in and the "ipc" messages coming out, while the evaluate functions run
 * scripts in an existing view. A JSON result arrives later in a GLib callback that owns its
 * heap-allocated handler, whereas the message handler stays the caller's.
 */
#include "gui/gtk/web_view.h"

#include <memory>
#include <vector>

namespace tarnwick::gui::gtk {

namespace {

void add_script(WebKitUserContentManager* manager, const std::string& source) {
  if (source.empty()) return;
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  // The manager takes a reference of its own, so the local one is dropped right after.
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// `data` is the caller's function object itself, not a copy, so it is looked up anew for each
// message and may be empty. Values other than strings are dropped; the shim converts with String()
// before it posts.
void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* handler = static_cast<std::function<void(std::string)>*>(data);
  if (handler == nullptr || !*handler) return;
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  gchar* text = jsc_value_to_string(value);
  std::string copy = text != nullptr ? text : "";
  g_free(text);
  (*handler)(std::move(copy));
}

}  // namespace

std::string value_json(JSCValue* value) {
  // Undefined has no JSON form, so it is answered before the conversion; a conversion that yields
  // no text ends as "null" too.
  if (jsc_value_is_undefined(value)) return "null";
  gchar* text = jsc_value_to_json(value, 0);
  std::string json = text != nullptr ? text : "null";
  g_free(text);
  return json;
}

namespace {

using JsonDone = std::function<void(std::optional<std::string>, std::string)>;

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the handler allocated in evaluate_json, so it is freed on both the failure and the
  // success path.
  std::unique_ptr<JsonDone> done(static_cast<JsonDone*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    (*done)(std::nullopt, error_text(error, "the script failed"));
    if (error != nullptr) g_error_free(error);
    return;
  }
  std::string json = value_json(value);
  g_object_unref(value);
  (*done)(std::move(json), "");
}

}  // namespace

WebKitUserContentManager* content_manager(const std::vector<std::string>& scripts,
                                          std::function<void(std::string)>* on_message) {
  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  if (on_message != nullptr) add_script(manager, std::string(kIpcShim));
  for (const auto& s : scripts) add_script(manager, s);
  if (on_message == nullptr) return manager;
  // Connected before the name is registered, so no message comes unheard.
  g_signal_connect(manager, "script-message-received::ipc", G_CALLBACK(on_script_message), on_message);
  webkit_user_content_manager_register_script_message_handler(manager, "ipc");
  return manager;
}

// Maps 0..255 to 0..1, so 51 becomes 0.2; the floating divisor avoids an integer division.
GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

void evaluate(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void evaluate_json(WebKitWebView* view, const std::string& script, JsonDone done) {
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, on_evaluated, new JsonDone(std::move(done)));
}

// The cast fits navigation and new-window decisions only, so callers must turn response decisions
// away first.
std::string navigation_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const gchar* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

std::string error_text(const GError* error, std::string_view fallback) {
  // An empty message counts as none. The error is only read; freeing it stays with the caller.
  if (error != nullptr && error->message != nullptr && *error->message != '\0') return error->message;
  return std::string(fallback);
}

}  // namespace tarnwick::gui::gtk
