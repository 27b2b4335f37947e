// The preview panel: the address rules, its placement and visibility, the
// page's panel messages and the panel's own events.
//
// The panel is a second web view over a rectangle the page reserves for it.
// The page asks for addresses (`browse`, the dev-server button) and reports
// the rectangle; the panel reports what its page does (address, title,
// loading, a refused or failed navigation). The browser tools' requests are
// in panel_requests.h.
//
// Window thread only, except the pure functions (the address rules, the
// zoom arithmetic), which any thread may call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "gui/protocol.h"
#include "gui/state.h"

namespace tarnwick::gui::bridge {

// What the user typed as a panel address: trimmed; the blocked schemes
// (file, javascript, data, vbscript) refused; "about:blank", http and https
// kept as typed; ":3000" is the local host on that port; "localhost…" and
// "127.0.0.1…" get "http://"; a host of four dotted numbers gets "http://",
// another dotted host "https://"; anything else is refused. The refusal is
// the text the panel shows.
tl::expected<std::string, std::string> normalize_panel_url(std::string_view typed);

// Whether the panel may load `address`: "about:blank" or http(s) (and the
// bare "127.0.0.1…" form); with `allow_remote` false only the local hosts
// (localhost, 127.0.0.0/8, 0.0.0.0, ::1, ::). The refusal is the text the
// panel shows.
tl::expected<void, std::string> check_panel_navigation(std::string_view address, bool allow_remote);

// All four numbers finite, the width and height at least 1.
bool rect_is_valid(const PanelRect& rect);

// Whether the panel shows: the page wants it, no approval is shown (its
// card would be covered), no panel error is set and the rectangle is valid.
bool panel_shown(const GuiState& state);

// Puts the panel at the view's rectangle, shown or hidden by
// `panel_shown`; nothing without a panel.
void place_panel(GuiState& state);

// The page's zoom from its device pixel ratio over the window's scale
// factor, rounded to two decimals; 1 unless both are positive and finite.
double panel_zoom(double dpr, double scale);
// A zoom factor rounded to two decimals (half away from zero).
double round_zoom(double zoom);

// The address the dev-server button opens: the message's, else the one a
// run announced last, else the panel's home address when set, else the
// local host on port 3000.
std::string dev_server_address(const GuiState& state, const std::optional<std::string>& url);

// Opens what the user typed in the panel; a refusal, a missing panel or a
// navigation that cannot start becomes the panel error.
void open_in_panel(GuiState& state, std::string_view typed);

// `browse`, `nav_back`, `nav_fwd`, `nav_reload`, `panel_rect`,
// `panel_visible` and `open_dev_server`; true when the state must be pushed.
bool handle_panel_msg(GuiState& state, const PageMsg& message);

// An event of the preview panel; true when the state must be pushed (every
// event but an automation reply).
bool handle_panel_event(GuiState& state, const PanelEvent& event);

// An event as the smoke log writes it: `Url("…")`, `Loading(true)`, …
std::string event_debug_form(const PanelEvent& event);

}  // namespace tarnwick::gui::bridge
