/*
 * Turns an address typed for the preview panel into a page load, and turns page messages and panel
 * events into changes of the shared GuiState. An open passes through normalize_panel_url, then
 * check_panel_navigation, then the panel's own navigate call, and a refusal at one of these steps
 * becomes the panel error. Visibility is not stored as a result: place_panel works it out through
 * panel_shown, so code that changes the rectangle, the visible flag or the error has to call it
 * afterwards. A navigation waiting in panel_waiters is answered by a blocked event or by the end
 * of a load that was seen to start.
 */
#include "gui/bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "core/core_log.h"
#include "gui/dispatch.h"
#include "gui/panel_requests.h"
#include "net/url.h"
#include "platform/fs.h"
#include "util/ascii.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::gui::bridge {

namespace {

namespace utf8 = util::utf8;

// The empty test is needed because all_of is true for an empty range; without it "1..2.3" would
// pass as four runs of digits.
bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Four dot-separated runs of digits.
bool is_dotted_quad(std::string_view host) {
  int parts = 0;
  for (;;) {
    const auto dot = host.find('.');
    if (!all_digits(host.substr(0, dot))) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return parts == 4;
}

// localhost, 127.0.0.0/8, 0.0.0.0, ::1 and :: (brackets already removed).
bool is_local_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    const auto bytes = reinterpret_cast<const unsigned char*>(&v4.s_addr);
    return bytes[0] == 127 || v4.s_addr == 0;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1)
    return std::memcmp(&v6, &in6addr_loopback, sizeof v6) == 0 || std::memcmp(&v6, &in6addr_any, sizeof v6) == 0;
  return false;
}

// Sets the panel error and places the panel again.
void refuse(GuiState& state, std::string text) {
  // The error goes in first because place_panel asks panel_shown, which answers false while an
  // error is set; this is what hides the panel behind the message.
  state::set_panel_error(state, std::move(text));
  place_panel(state);
}

// The variable's presence is the switch; its value is not read, so an empty one turns the mode on
// as well.
bool is_smoke_mode() { return std::getenv("TARNWICK_PREVIEW_SMOKE") != nullptr; }

void write_zoom_file(const GuiState& state, double zoom) {
  if (!state.core) return;
  (void)platform::write_file_atomic(state.core->data_dir / "zoom.txt", fmt::format("{}", zoom));
}

// Scales the page's rectangle by the zoom before storing it: at zoom 1.25 an x of 100 becomes 125.
// The answer is false because the page itself reported these numbers.
bool place_rect(GuiState& state, const msg::PanelRect& m) {
  double zoom = 1.0;
  const double host = state.ports.main != nullptr ? state.ports.main->zoom_level() : 0.0;
  // The main view's own zoom is preferred. A missing view counts as 0, which fails this test and
  // leads to the estimate from the pixel ratio.
  if (std::isfinite(host) && host > 0) {
    zoom = round_zoom(host);
  } else {
    const double scale = state.ports.panel != nullptr ? state.ports.panel->scale_factor() : 0.0;
    zoom = panel_zoom(m.dpr, scale);
  }
  // New zooms are rounded to two decimals, so a real step is about 0.01 and the tolerance absorbs
  // just floating-point noise. This keeps repeated rectangle reports from rewriting the zoom file.
  if (std::abs(zoom - state.browser.zoom) > 0.001) {
    state.browser.zoom = zoom;
    write_zoom_file(state, zoom);
  }
  state.browser.rect = PanelRect{m.x * zoom, m.y * zoom, m.w * zoom, m.h * zoom};
  place_panel(state);
  return false;
}

// One arm per panel message.
struct Arms {
  GuiState& s;

  bool operator()(const msg::Browse& m) {
    open_in_panel(s, m.url);
    return true;
  }
  // Without a panel the move is skipped, yet the answer is still true. With one, the history flags
  // are read again after the move.
  bool operator()(const msg::NavBack&) {
    if (s.ports.panel == nullptr) return true;
    s.ports.panel->go_back();
    dispatch::refresh_history_flags(s);
    return true;
  }
  bool operator()(const msg::NavFwd&) {
    if (s.ports.panel == nullptr) return true;
    s.ports.panel->go_forward();
    dispatch::refresh_history_flags(s);
    return true;
  }
  bool operator()(const msg::NavReload&) {
    if (s.ports.panel != nullptr) s.ports.panel->reload();
    return true;
  }
  bool operator()(const msg::PanelRect& m) { return place_rect(s, m); }
  bool operator()(const msg::PanelVisible& m) {
    s.browser.visible = m.visible;
    s.browser.hidden_by_user = !m.visible;
    place_panel(s);
    return false;
  }
  bool operator()(const msg::OpenDevServer& m) {
    open_in_panel(s, dev_server_address(s, m.url));
    return true;
  }
  // Catches the message types without an arm of their own, which std::visit needs in order to
  // compile. Overload resolution prefers the plain overloads above, so a new panel message without
  // an arm ends here silently.
  template <class Other>
  bool operator()(const Other&) {
    return false;
  }
};

// The pending navigation, taken out of the view.
std::optional<PendingNavigation> take_navigation(GuiState& state) {
  // The exchange empties the slot as it hands the value over, so one waiting navigation cannot be
  // answered twice.
  return std::exchange(state.panel_waiters.navigation, std::nullopt);
}

std::string json_text(std::string_view text) { return util::json::dump(json(std::string(text))); }

}  // namespace

tl::expected<std::string, std::string> normalize_panel_url(std::string_view typed) {
  const std::string_view text = utf8::trim(typed);
  if (text.empty()) return tl::unexpected(std::string("Enter a URL to open."));
  // The lower-case copy serves the comparisons; results are built from `text`, so a path such as
  // /ReadMe keeps its case.
  const std::string lower = util::ascii_lower(text);
  // What stands before the first colon need not be a scheme: "localhost:3000" yields "localhost",
  // which is not on the list and goes on to the tests below.
  if (const auto colon = lower.find(':'); colon != std::string::npos) {
    const std::string_view scheme = std::string_view(lower).substr(0, colon);
    if (scheme == "file" || scheme == "javascript" || scheme == "data" || scheme == "vbscript")
      return tl::unexpected(fmt::format("`{}:` URLs are blocked in the preview panel.", scheme));
  }
  if (lower.starts_with("about:blank") || lower.starts_with("http://") || lower.starts_with("https://"))
    return std::string(text);
  if (text.size() > 1 && text[0] == ':' && all_digits(text.substr(1))) return fmt::format("http://localhost{}", text);
  if (lower.starts_with("localhost") || lower.starts_with("127.0.0.1")) return fmt::format("http://{}", text);
  std::string_view host = text.substr(0, text.find_first_of("/?#"));
  host = host.substr(0, host.find(':'));
  if (is_dotted_quad(host)) return fmt::format("http://{}", text);
  if (host.find('.') != std::string_view::npos) return fmt::format("https://{}", text);
  return tl::unexpected(fmt::format("`{}` is not a URL — try `example.com` or `localhost:3000`.", text));
}

tl::expected<void, std::string> check_panel_navigation(std::string_view address, bool allow_remote) {
  const std::string_view trimmed = utf8::trim(address);
  const std::string lower = util::ascii_lower(trimmed);
  // Here the whole text must match, so "about:blank#x", which normalize_panel_url lets through, is
  // refused.
  const bool blank = lower == "about:blank";
  if (!blank && !lower.starts_with("http://") && !lower.starts_with("https://") && !lower.starts_with("127.0.0.1"))
    return tl::unexpected(fmt::format("Blocked: `{}` — the panel only loads http(s) pages.", trimmed));
  if (allow_remote || blank) return {};
  if (auto url = net::parse_url(trimmed); url && (url->scheme == "http" || url->scheme == "https")) {
    std::string host = url->host;
    // inet_pton accepts no brackets, so "[::1]" has to become "::1" first.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (is_local_host(host)) return {};
  }
  return tl::unexpected(
      fmt::format("`{}` is blocked: this panel is dev-server-only ([browser] allow_remote = false).", trimmed));
}

bool rect_is_valid(const PanelRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.w) && std::isfinite(r.h) && r.w >= 1 &&
         r.h >= 1;
}

bool panel_shown(const GuiState& state) {
  return state.browser.visible && !state.approval_open && !state.browser.error && rect_is_valid(state.browser.rect);
}

void place_panel(GuiState& state) {
  if (state.ports.panel != nullptr) state.ports.panel->place(state.browser.rect, panel_shown(state));
}

double round_zoom(double zoom) { return std::round(zoom * 100.0) / 100.0; }

// A ratio of 2.5 on a window scaled by 2 gives 1.25. The guard also keeps a zero scale out of the
// division.
double panel_zoom(double dpr, double scale) {
  if (!std::isfinite(dpr) || dpr <= 0 || !std::isfinite(scale) || scale <= 0) return 1.0;
  return round_zoom(dpr / scale);
}

std::string dev_server_address(const GuiState& state, const std::optional<std::string>& url) {
  // Presence decides, not content: an empty address in the message wins over the fallbacks and is
  // then refused by normalize_panel_url.
  if (url) return *url;
  if (state.browser.dev_server) return *state.browser.dev_server;
  if (!state.browser.home.empty()) return state.browser.home;
  return "http://localhost:3000";
}

void open_in_panel(GuiState& state, std::string_view typed) {
  auto address = normalize_panel_url(typed);
  if (!address) return refuse(state, std::move(address.error()));
  // Without a core there is no configuration to consult, and remote pages count as allowed.
  const bool allow_remote = state.core == nullptr || state.core->config.browser.allow_remote;
  if (auto allowed = check_panel_navigation(*address, allow_remote); !allowed)
    return refuse(state, std::move(allowed.error()));
  PanelView* panel = state.ports.panel;
  if (panel == nullptr) {
    const bool enabled = state.core == nullptr || state.core->config.browser.enabled;
    state::set_panel_error(state, enabled ? "Preview panel unavailable on this system."
                                          : "Preview panel is disabled in config ([browser] enabled = false).");
    return;
  }
  // The state enters the new navigation before the panel is asked to load, so an error from
  // navigate is recorded after it rather than being overwritten by it.
  state::begin_panel_navigation(state, *address);
  place_panel(state);
  if (std::string error; !panel->navigate(*address, &error))
    refuse(state, fmt::format("navigate failed: {}", error));
}

bool handle_panel_msg(GuiState& state, const PageMsg& message) { return std::visit(Arms{state}, message); }

bool handle_panel_event(GuiState& state, const PanelEvent& event) {
  // Automation replies leave before the smoke log and the history refresh; text that does not
  // parse as a reply is dropped.
  if (const auto* reply = std::get_if<panel_event::Reply>(&event)) {
    if (auto parsed = dispatch::parse_action_reply(reply->text)) answer_automation_reply(state, *parsed);
    return false;
  }
  if (is_smoke_mode()) corelog::log(fmt::format("[preview-smoke] {}", event_debug_form(event)));
  if (const auto* failed = std::get_if<panel_event::Blocked>(&event)) {
    if (auto nav = take_navigation(state)) (void)nav->reply.send(tl::unexpected(failed->text));
    state::apply_panel_event(state, event);
  } else if (const auto* loading = std::get_if<panel_event::Loading>(&event)) {
    if (loading->on) {
      // Marks that loading began while the request was waiting. A Loading(false) left over from
      // the previous page finds the mark unset and does not answer the request.
      if (state.panel_waiters.navigation) state.panel_waiters.navigation->started = true;
      state::apply_panel_event(state, event);
    } else {
      // The event is applied before the answer is built, because the answer reads the address and
      // title from the state.
      state::apply_panel_event(state, event);
      if (state.panel_waiters.navigation && state.panel_waiters.navigation->started) {
        auto nav = take_navigation(state);
        ordered_json done = {{"ok", true}, {"url", state.browser.url}, {"title", state.browser.title}};
        (void)nav->reply.send(util::json::dump(done));
      }
    }
  } else {
    state::apply_panel_event(state, event);
  }
  if (state.ports.panel != nullptr) {
    dispatch::refresh_history_flags(state);
    place_panel(state);
  }
  return true;
}

std::string event_debug_form(const PanelEvent& event) {
  // There is no catch-all here, so a new event type without a form fails to compile. Texts are
  // written as JSON strings, which escapes their quotes and line breaks.
  struct Form {
    std::string operator()(const panel_event::Url& e) const { return fmt::format("Url({})", json_text(e.url)); }
    std::string operator()(const panel_event::Title& e) const { return fmt::format("Title({})", json_text(e.title)); }
    std::string operator()(const panel_event::Loading& e) const { return fmt::format("Loading({})", e.on); }
    std::string operator()(const panel_event::Blocked& e) const { return fmt::format("Blocked({})", json_text(e.text)); }
    std::string operator()(const panel_event::Reply& e) const { return fmt::format("Reply({})", json_text(e.text)); }
  };
  return std::visit(Form{}, event);
}

}  // namespace tarnwick::gui::bridge
