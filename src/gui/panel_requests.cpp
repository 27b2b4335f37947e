/*
 * Carries out browser requests on the preview panel and sends the answers back. A request is
 * answered at once when it cannot start; otherwise its reply sender is parked in panel_waiters, a
 * navigation in a single slot and the rest in a map by id. Completions from the panel do not touch
 * the state themselves but post a task that looks the id up again. Whoever removes an entry from
 * the map answers it, so a completion arriving after the deadline finds nothing and is ignored.
 * expire_panel_requests has to be called with the current time for deadlines to take effect.
 */
#include "gui/panel_requests.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "gui/bridge.h"
#include "platform/fs.h"
#include "provider/attachments.h"
#include "util/ids.h"

namespace tarnwick::web {
extern const char kVeskAutomationJs[];
extern const std::size_t kVeskAutomationJsSize;
}  // namespace tarnwick::web

namespace tarnwick::gui::bridge {

namespace {

namespace fs = std::filesystem;
using browser::PanelAnswer;

constexpr std::string_view kNoPanel = "the preview panel is not available";
constexpr std::string_view kNoAnswer = "the page did not answer in time";
constexpr std::string_view kNavigationTimedOut = "navigation timed out";
constexpr std::string_view kReplaced = "replaced by a newer navigation";
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// What send returns is dropped, so callers cannot tell whether the answer was received.
void answer(const util::OneShotSender<PanelAnswer>& reply, PanelAnswer value) { (void)reply.send(std::move(value)); }
tl::unexpected<std::string> failure(std::string_view text) { return tl::unexpected(std::string(text)); }

// Passes over 0 and ids still waiting, which matters once the counter wraps: with last_id 7 and
// request 8 still open, the result is 9.
std::uint64_t next_id(PanelWaiters& w) {
  do ++w.last_id;
  while (w.last_id == 0 || w.requests.count(w.last_id) != 0);
  return w.last_id;
}

std::optional<std::string> text_param(const json& params, const char* key) { return util::json::str_opt(params, key); }

// A JavaScript literal: a JSON string, or null.
std::string literal(const std::optional<std::string>& text) {
  // JSON escaping keeps quotes and line breaks inside the literal, so an argument stays one string
  // in the generated script.
  return text ? util::json::dump(json(*text)) : std::string("null");
}

// The `ms` of a wait kept between `low` and `high`; `fallback` when absent.
std::uint64_t wait_ms(const json& params, std::uint64_t fallback, std::uint64_t low, std::uint64_t high) {
  const json* ms = util::json::member(params, "ms");
  if (ms == nullptr || !ms->is_number()) return fallback;
  const double v = ms->get<double>();
  // Written as a negation so that NaN, which fails every comparison, also lands on `low`. Both
  // bounds are checked before the cast because converting an out-of-range double to an integer is
  // undefined. With bounds 250 and 20000, 100 gives 250 and 1234.9 gives 1234.
  if (!(v >= static_cast<double>(low))) return low;
  if (v >= static_cast<double>(high)) return high;
  return static_cast<std::uint64_t>(v);
}

// With neither selector nor text this is a plain sleep, whose promise resolves to a reply naming
// the clamped time: an `ms` of 50000 sleeps, and reports, 20000. Otherwise the page's waitFor does
// the waiting and gets the limit as timeout_ms. Doubled braces are literal braces to fmt.
std::string wait_body(std::uint64_t id, const json& params) {
  const auto selector = text_param(params, "selector");
  const auto text = text_param(params, "text");
  if (!selector && !text) {
    const auto ms = wait_ms(params, 500, 1, 20'000);
    return fmt::format(
        "return new Promise(function(r){{setTimeout(function(){{r(window.__vesk.reply({},true,{{\"slept_ms\":{}}}));}}"
        ",{});}});",
        id, ms, ms);
  }
  return fmt::format("return window.__vesk.waitFor({}, {{selector: {}, text: {}, timeout_ms: {}}});", id,
                     literal(selector), literal(text), wait_ms(params, 8'000, 250, 20'000));
}

// The automation object's call for an action; none for an unknown action or
// a missing required argument.
std::optional<std::string> action_expression(std::string_view action, const json& params) {
  if (action == "snapshot") return "__vesk.snapshot()";
  if (action == "logs") return "__vesk.logs()";
  if (action == "click") {
    const auto ref = text_param(params, "ref");
    if (!ref) return std::nullopt;
    return fmt::format("__vesk.click({})", literal(ref));
  }
  if (action == "type") {
    const auto ref = text_param(params, "ref");
    const auto text = text_param(params, "text");
    if (!ref || !text) return std::nullopt;
    return fmt::format("__vesk.type({}, {}, {})", literal(ref), literal(text), util::json::bool_or(params, "submit"));
  }
  if (action == "press") {
    const auto key = text_param(params, "key");
    if (!key) return std::nullopt;
    // The key is required but `ref` is not; an absent one reaches the page as null.
    return fmt::format("__vesk.press({}, {})", literal(key), literal(text_param(params, "ref")));
  }
  if (action == "scroll") {
    return fmt::format("__vesk.scroll({}, {})", literal(text_param(params, "direction").value_or("down")),
                       literal(text_param(params, "ref")));
  }
  if (action == "evaluate") {
    const auto code = text_param(params, "code");
    if (!code) return std::nullopt;
    // The code travels as a string argument, so a syntax error in it does not break the wrapper
    // script around the call.
    return fmt::format("__vesk.evaluate({})", literal(code));
  }
  return std::nullopt;
}

// The address is normalized and checked before any state changes, so a refused request leaves the
// panel and an older waiting navigation as they were. Success sends no answer here; the reply is
// parked until the navigation ends, is replaced or times out.
void navigate(GuiState& state, PanelView& panel, browser::PanelRequest& request, MonoTime deadline) {
  const auto url = text_param(request.params, "url");
  if (!url) return answer(request.reply, tl::unexpected(fmt::format("unknown browser command `{}`", request.action)));
  auto address = normalize_panel_url(*url);
  if (!address) return answer(request.reply, tl::unexpected(std::move(address.error())));
  const bool allow_remote = state.core == nullptr || state.core->config.browser.allow_remote;
  if (auto allowed = check_panel_navigation(*address, allow_remote); !allowed)
    return answer(request.reply, tl::unexpected(std::move(allowed.error())));
  // The state records the navigation and the panel is placed before the load starts; a load that
  // fails to start then overwrites this with the error and places the panel again.
  state::begin_panel_navigation(state, *address);
  place_panel(state);
  if (std::string error; !panel.navigate(*address, &error)) {
    std::string text = fmt::format("navigate failed: {}", error);
    state::set_panel_error(state, text);
    place_panel(state);
    return answer(request.reply, tl::unexpected(std::move(text)));
  }
  auto& waiting = state.panel_waiters.navigation;
  // Only one navigation can wait, so the older requester is answered before its slot is
  // overwritten.
  if (waiting) answer(waiting->reply, failure(kReplaced));
  waiting = PendingNavigation{std::move(request.reply), deadline, false};
}

// Needs four bytes from `at` on. The bytes 00 00 03 20 give 800. Without the unsigned cast, a byte
// of 0x80 or more could be sign-extended and set the upper bits.
std::uint32_t big_endian_u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

// A new file in `folder` named after the time, with a suffix when the name
// is taken.
Result<std::pair<fs::path, platform::UniqueFd>> new_shot_file(const fs::path& folder) {
  // The time is read once, so retries differ only in the suffix: shot-5.png, then shot-5-2.png.
  const std::int64_t ms = db::now_ms();
  for (int n = 1;; ++n) {
    const fs::path file = folder / (n == 1 ? fmt::format("shot-{}.png", ms) : fmt::format("shot-{}-{}.png", ms, n));
    auto fd = platform::create_exclusive(file, 0600);
    if (fd) return std::pair{file, platform::UniqueFd(*fd)};
    std::error_code ec;
    // Another name is tried only if this one exists; a different failure, such as a missing
    // permission, would repeat for each name. symlink_status does not follow links, so a dangling
    // link counts as taken. The thousandth attempt is the last.
    if (n >= 1000 || !fs::exists(fs::symlink_status(file, ec)))
      return tl::unexpected(std::move(fd.error()).context(file.string()));
  }
}

PanelAnswer write_screenshot(const GuiState& state, const PanelCallResult& png) {
  if (!png) return tl::unexpected(fmt::format("capture failed: {}", png.error()));
  const std::string& bytes = *png;
  // The 24 bytes cover the signature (8), the first chunk's length and type (4 each), and the
  // width and height (4 each), which are read below at offsets 16 and 20.
  if (bytes.size() < 24 || std::memcmp(bytes.data(), kPngSignature, sizeof kPngSignature) != 0)
    return failure("the capture is not a PNG image");
  const auto folder = state.screenshot_dir ? state.screenshot_dir : attachments::screenshot_dir();
  if (!folder) return failure("the private temporary folder for screenshots is not available");
  if (auto made = platform::ensure_private_dir(*folder); !made)
    return tl::unexpected(fmt::format("{}: {}", folder->string(), made.error().one_line()));
  auto file = new_shot_file(*folder);
  if (!file) return tl::unexpected(file.error().one_line());
  if (auto written = platform::write_all(file->second.get(), bytes); !written) {
    std::error_code ec;
    // A partly written picture is not left behind; an error from the removal is ignored in favour
    // of the write error.
    fs::remove(file->first, ec);
    return tl::unexpected(fmt::format("{}: {}", file->first.string(), written.error().one_line()));
  }
  ordered_json shot = {{"ok", true},
                       {"path", file->first.string()},
                       {"width", big_endian_u32(bytes, 16)},
                       {"height", big_endian_u32(bytes, 20)},
                       {"bytes", bytes.size()}};
  return util::json::dump(shot);
}

}  // namespace

std::string_view automation_script() { return {web::kVeskAutomationJs, web::kVeskAutomationJsSize}; }

// Each path either answers the request or parks its sender. The reply is moved out when parked, so
// `request.reply` must not be used after that.
void take_panel_request(GuiState& state, browser::PanelRequest request) {
  PanelView* panel = state.ports.panel;
  if (panel == nullptr) return answer(request.reply, failure(kNoPanel));
  PanelWaiters& waiters = state.panel_waiters;
  const std::uint64_t id = next_id(waiters);
  const MonoTime deadline = std::chrono::steady_clock::now() + state.timings.panel_deadline;
  if (request.action == "navigate") return navigate(state, *panel, request, deadline);
  if (request.action == "screenshot") {
    waiters.requests.emplace(id, PendingPanelRequest{std::move(request.reply), deadline});
    // The callback holds the task queue and the id but no reference to the state, which it reaches
    // only through the posted task.
    panel->capture_png([tasks = state.ports.tasks, id](PanelCallResult png) {
      tasks.post([id, png = std::move(png)](GuiState& s) {
        capture_screenshot(s, id, png);
        return false;
      });
    });
    return;
  }
  // Built before the request is parked, so an unknown action or missing argument leaves no entry
  // to time out.
  auto body = action_body(id, request.action, request.params);
  if (!body) return answer(request.reply, tl::unexpected(fmt::format("unknown browser command `{}`", request.action)));
  waiters.requests.emplace(id, PendingPanelRequest{std::move(request.reply), deadline});
  panel->call_function(id, *body, [tasks = state.ports.tasks, id](PanelCallResult result) {
    auto text = call_reply_text(id, result);
    // A reply that is too large or does not carry this id is dropped, and the request stays parked
    // until its deadline.
    if (!text) return;
    tasks.post([text = std::move(*text)](GuiState& s) { return handle_panel_event(s, panel_event::Reply{text}); });
  });
}

void take_panel_requests(GuiState& state, util::MpscReceiver<browser::PanelRequest>& channel) {
  for (;;) {
    auto got = channel.try_recv();
    if (!got.ok()) return;
    take_panel_request(state, std::move(*got.item));
  }
}

// A deadline equal to `now` has passed. The requester is answered first and the page call
// cancelled after; the failure which that cancellation may still deliver finds no entry under the
// id.
void expire_panel_requests(GuiState& state, MonoTime now) {
  PanelWaiters& waiters = state.panel_waiters;
  for (auto it = waiters.requests.begin(); it != waiters.requests.end();) {
    if (it->second.deadline > now) {
      ++it;
      continue;
    }
    answer(it->second.reply, failure(kNoAnswer));
    if (state.ports.panel != nullptr) state.ports.panel->cancel_call(it->first);
    it = waiters.requests.erase(it);
  }
  if (waiters.navigation && waiters.navigation->deadline <= now) {
    answer(waiters.navigation->reply, failure(kNavigationTimedOut));
    waiters.navigation.reset();
  }
}

bool panel_requests_pending(const GuiState& state) {
  return !state.panel_waiters.requests.empty() || state.panel_waiters.navigation.has_value();
}

// Wraps the expression so that a thrown error becomes a reply with false rather than a failed
// call. For id 7 and a click on "a1", the script runs __vesk.click("a1") and returns
// __vesk.reply(7,true,__r). A thrown value without a message is turned into a string whole.
std::optional<std::string> action_body(std::uint64_t id, std::string_view action, const json& params) {
  if (action == "wait") return wait_body(id, params);
  auto expression = action_expression(action, params);
  if (!expression) return std::nullopt;
  return fmt::format(
      "try{{var __r=(function(){{return {};}})();return window.__vesk.reply({},true,__r);}}"
      "catch(e){{return window.__vesk.reply({},false,String((e&&e.message)||e));}}",
      *expression, id, id);
}

std::optional<std::string> call_reply_text(std::uint64_t id, const PanelCallResult& result) {
  // A failed call gets the same shape as a page's reply, so both take the same way through
  // handle_panel_event.
  if (!result) return util::json::dump(ordered_json{{"wvk", id}, {"ok", false}, {"error", result.error()}});
  // The size is checked before parsing, so an oversized reply costs no parse.
  if (result->size() > kMaxReplyBytes) return std::nullopt;
  auto reply = dispatch::parse_action_reply(*result);
  if (!reply || reply->id != id) return std::nullopt;
  return *result;
}

// Returns false when the id no longer waits, having expired or been answered already. The entry is
// taken out before the answer is sent, so a second reply with the same id changes nothing.
bool answer_automation_reply(GuiState& state, const dispatch::ActionReply& reply) {
  auto& requests = state.panel_waiters.requests;
  auto it = requests.find(reply.id);
  if (it == requests.end()) return false;
  PendingPanelRequest pending = std::move(it->second);
  requests.erase(it);
  answer(pending.reply, reply.ok ? PanelAnswer(reply.text) : PanelAnswer(tl::unexpected(reply.text)));
  return true;
}

void capture_screenshot(GuiState& state, std::uint64_t id, const PanelCallResult& png) {
  auto& requests = state.panel_waiters.requests;
  auto it = requests.find(id);
  // A picture that comes after its request expired is dropped here, before a file is written.
  if (it == requests.end()) return;
  PendingPanelRequest pending = std::move(it->second);
  requests.erase(it);
  answer(pending.reply, write_screenshot(state, png));
}

}  // namespace tarnwick::gui::bridge
