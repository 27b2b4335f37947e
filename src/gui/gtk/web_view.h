// What the GTK layer's three web views share: the `window.ipc` shim, the
// scripts at document start, colours, evaluation and texts from GLib.
//
// Loop thread only. This module links no library of the program: only
// GTK, WebKitGTK, libnotify and the C++ runtime.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "gui/toolkit.h"

namespace tarnwick::gui::gtk {

// The page's one way out: `window.ipc.postMessage(text)`, read-only, onto
// the script message handler "ipc". Added before every other script.
inline constexpr std::string_view kIpcShim =
    "(function(){if(window.ipc)return;var h=window.webkit&&window.webkit.messageHandlers&&"
    "window.webkit.messageHandlers.ipc;if(!h)return;var post=h.postMessage.bind(h);"
    "Object.defineProperty(window,'ipc',{value:Object.freeze({postMessage:function(m){post(String(m));}}),"
    "writable:false,configurable:false});})();";

// A content manager with the shim and `scripts` (main frame, document
// start) and the "ipc" handler calling `on_message` with each text.
// `on_message` must outlive the manager; null: only the scripts, and the
// page has no way to post.
WebKitUserContentManager* content_manager(const std::vector<std::string>& scripts,
                                          std::function<void(std::string)>* on_message);

GdkRGBA to_gdk(Rgba c);

// Evaluates `script`, ignoring its outcome.
void evaluate(WebKitWebView* view, const std::string& script);
// Evaluates `script` and hands its value as JSON (or the failure) to `done`.
void evaluate_json(WebKitWebView* view, const std::string& script,
                   std::function<void(std::optional<std::string> json, std::string error)> done);

// A script value as JSON text ("null" for undefined).
std::string value_json(JSCValue* value);

// The request's address of a navigation decision; empty when it has none.
std::string navigation_uri(WebKitPolicyDecision* decision);

// The text of a GError, or `fallback` without one.
std::string error_text(const GError* error, std::string_view fallback = "unknown error");

}  // namespace tarnwick::gui::gtk
