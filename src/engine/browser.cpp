/*
 * Carries browser tool calls to the preview panel and brings its answers back. run_browser_tool
 * checks the arguments and builds a request, claim_preview_panel waits for the panel to be free
 * and takes it for the session, the request goes into the panel's queue with a one-shot reply
 * channel, and the answer is shaped for the model. Sessions share the panel through a timed lease
 * guarded by its own mutex. That mutex is held for checks and updates of the lease, not while
 * waiting for a turn or an answer.
 */
#include "engine/browser.h"

#include <algorithm>
#include <initializer_list>
#include <thread>

#include "engine/core_state.h"
#include "tools/catalogue.h"
#include "tools/tool_helpers.h"
#include "util/utf8.h"

namespace tarnwick::browser {
namespace {

using Clock = std::chrono::steady_clock;
using tools::object_schema;
using tools::schema_type;
namespace utf8 = util::utf8;

// Compared with utf8::count rather than the byte size, and applied before the untrusted line is
// added, so that line does not use up the limit.
constexpr std::size_t kSnapshotChars = 8000;
constexpr std::string_view kInUseText =
    "the preview panel is in use by another agent ({}); try again later, or work without the browser";

// A non-negative JSON integer.
std::optional<std::uint64_t> ms_arg(const json& args) {
  // A negative, fractional or non-numeric value counts as absent: 250 gives 250, while -1, 2.5 and
  // "250" give nothing.
  if (!args.is_object()) return std::nullopt;
  const auto it = args.find("ms");
  if (it == args.end()) return std::nullopt;
  // Tested before the signed case because a value above the signed 64-bit maximum can only be read
  // correctly as unsigned.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  return std::nullopt;
}

// An absent argument is sent as an explicit null, so a wait request carries the same three keys
// each time.
json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

std::string ref_failure(std::string_view ref) {
  return fmt::format("`{}` is not a ref like `e12` — take a fresh snapshot", ref);
}
constexpr std::string_view kOptionalRefFailure = "`ref` must be like `e12` — take a fresh snapshot";

// What one call sends: the action and its params, or the argument failure.
struct Request {
  // The panel's own action name, which can differ from the tool's: browser_console sends "logs"
  // and browser_eval sends "evaluate". shape_answer goes by this name.
  std::string action;
  json params = json::object();
};
using Prepared = tl::expected<Request, std::string>;

// The optional `ref` of press and scroll: null when absent, the text when valid.
tl::expected<json, std::string> optional_ref(const json& args) {
  const auto ref = util::json::str_opt(args, "ref");
  if (!ref) return json(nullptr);
  // A malformed ref is refused rather than turned into null, since null means no particular
  // element and the key or scroll would land somewhere else.
  if (!is_element_ref(*ref)) return tl::unexpected(std::string(kOptionalRefFailure));
  return json(*ref);
}

// The result has two layers: an empty optional means the name is not a browser tool, while an
// error inside it means the tool is known but its arguments are wrong. run_browser_tool reports
// the two differently.
std::optional<Prepared> prepare(std::string_view name, const json& args) {
  if (name == "browser_navigate") {
    auto url = server::tool_exec::arg_trimmed_string(args, "url");
    if (url.empty()) return tl::unexpected(std::string("browser_navigate needs a `url`"));
    return Request{"navigate", {{"url", std::move(url)}}};
  }
  if (name == "browser_snapshot") return Request{"snapshot"};
  if (name == "browser_click" || name == "browser_type") {
    // A missing ref becomes an empty string, which fails the check below and gets the same advice
    // as a malformed one.
    const std::string ref = util::json::str_opt(args, "ref").value_or("");
    if (!is_element_ref(ref)) return tl::unexpected(ref_failure(ref));
    if (name == "browser_click") return Request{"click", {{"ref", ref}}};
    const auto it = args.is_object() ? args.find("submit") : args.end();
    // Only a JSON true submits the form; the string "true" or a number counts as false.
    const bool submit = it != args.end() && it->is_boolean() && it->get<bool>();
    return Request{"type", {{"ref", ref}, {"text", util::json::str_or(args, "text")}, {"submit", submit}}};
  }
  if (name == "browser_wait") {
    const auto selector = util::json::str_opt(args, "selector");
    const auto text = util::json::str_opt(args, "text");
    const auto ms = ms_arg(args);
    // Tests presence, not value, so an `ms` of 0 is enough on its own.
    if (!selector && !text && !ms)
      return tl::unexpected(std::string("browser_wait needs one of `selector`, `text`, `ms`"));
    return Request{
        "wait",
        {{"selector", text_or_null(selector)}, {"text", text_or_null(text)}, {"ms", ms ? json(*ms) : json(nullptr)}}};
  }
  if (name == "browser_screenshot") return Request{"screenshot"};
  if (name == "browser_press") {
    auto key = server::tool_exec::arg_trimmed_string(args, "key");
    if (key.empty())
      return tl::unexpected(std::string("browser_press needs a `key` (Enter, Escape, Tab, ArrowDown, a …)"));
    auto ref = optional_ref(args);
    if (!ref) return tl::unexpected(ref.error());
    return Request{"press", {{"key", std::move(key)}, {"ref", std::move(*ref)}}};
  }
  if (name == "browser_scroll") {
    auto ref = optional_ref(args);
    if (!ref) return tl::unexpected(ref.error());
    // The direction is passed on as given, without a check against the four words in the tool's
    // description.
    return Request{"scroll", {{"direction", util::json::str_or(args, "direction", "down")}, {"ref", std::move(*ref)}}};
  }
  if (name == "browser_console") return Request{"logs"};
  if (name == "browser_eval") {
    const auto code = util::json::str_opt(args, "code");
    // Trimming serves the emptiness check only; the code itself is sent unchanged.
    if (!code || utf8::trim(*code).empty()) return tl::unexpected(std::string("browser_eval needs `code`"));
    return Request{"evaluate", {{"code", *code}}};
  }
  return std::nullopt;
}

// Text that comes from the page (snapshot, logs, evaluate) gets the untrusted line in front.
// Answers to the remaining actions are returned as they are, apart from the image line for a
// screenshot.
std::string shape_answer(std::string_view action, std::string answer) {
  if (action == "snapshot") {
    if (utf8::count(answer) > kSnapshotChars)
      answer = fmt::format("{}\n[snapshot truncated: page exceeded {} chars]", utf8::prefix(answer, kSnapshotChars),
                           kSnapshotChars);
    return untrusted_page_text(answer);
  }
  if (action == "logs" || action == "evaluate") return untrusted_page_text(answer);
  if (action == "screenshot") {
    // An answer such as {"path":"a.png"} gains a second line "[image: a.png]". One that is not an
    // object with a text `path` is returned unchanged.
    auto parsed = util::json::parse(answer);
    if (parsed && parsed->is_object())
      if (const auto it = parsed->find("path"); it != parsed->end() && it->is_string())
        return fmt::format("{}\n[image: {}]", answer, it->get_ref<const std::string&>());
  }
  return answer;
}

// The answer, and whether the window gave it (a failure text of the window
// is an answer; a gone channel, a dropped request or an abort are not).
struct Sent {
  PanelAnswer answer;
  bool answered = false;
};

// Queues one request and blocks until it is answered, its reply channel is dropped or the run is
// aborted. It does not look at the lease; that is left to the callers.
Sent send(const PanelLink& link, std::string action, json params, const util::AbortFlag* abort) {
  auto [tx, rx] = util::oneshot<PanelAnswer>();
  PanelRequest req{std::move(action), std::move(params), std::move(tx)};
  if (!link.requests.send(std::move(req))) return {tl::unexpected(std::string("the preview panel is not open"))};
  // Woken after the request is queued, so the receiver finds it when it looks.
  if (link.wake) link.wake();
  // There is no time limit here, so a slow page can outlast the session's hold. An abort ends the
  // wait but does not take the request back out of the queue.
  auto got = rx.recv(util::kNoDeadline, abort);
  if (got.ok()) return {std::move(*got.item), true};
  if (got.is_aborted()) return {tl::unexpected(std::string(kAbortedAnswer))};
  return {tl::unexpected(std::string("the preview panel closed before answering"))};
}

}  // namespace

// Makes the two ends of the queue. The receiver belongs to whoever serves the panel; once it is
// gone, sending fails with "the preview panel is not open".
std::pair<PanelLink, util::MpscReceiver<PanelRequest>> make_panel_link(std::function<void()> wake) {
  auto [tx, rx] = util::mpsc<PanelRequest>();
  PanelLink link;
  link.wake = std::move(wake);
  link.requests = std::move(tx);
  return {std::move(link), std::move(rx)};
}

// The names must match the ones prepare() tests. A tool listed here without a branch there would
// be answered as not_a_browser_tool.
std::vector<provider::ToolSpec> browser_tool_specs() {
  using tools::tool_spec;
  std::vector<provider::ToolSpec> out;
  out.reserve(10);
  out.push_back(tool_spec(
      "browser_navigate",
      fmt::format("Open a web page in your built-in browser (the panel the user watches) and wait for it to load. Use "
                  "it for pages that need JavaScript or a login, to search the web when webfetch finds nothing (open "
                  "{}?q=…), and to check the user's running app. Then browser_snapshot to read it.",
                  kSearchStartUrl),
      object_schema({{"url", schema_type("string")}}, {"url"})));
  out.push_back(tool_spec(
      "browser_snapshot",
      "Read the current page as a compact list of interactive elements (ref, role, name, value, href) plus headings "
      "and a short text extract. Elements carry `ref` ids used by browser_click / browser_type. Prefer this over "
      "fetching raw HTML.",
      object_schema({})));
  out.push_back(tool_spec("browser_click",
                          "Click the element with the given ref from the most recent browser_snapshot.",
                          object_schema({{"ref", schema_type("string")}}, {"ref"})));
  out.push_back(tool_spec(
      "browser_type", "Type text into the element with the given ref, then optionally submit the form.",
      object_schema(
          {{"ref", schema_type("string")}, {"text", schema_type("string")}, {"submit", schema_type("boolean")}},
          {"ref", "text"})));
  // No argument is listed as required because any one of the three will do; prepare() refuses a
  // call that has none.
  out.push_back(tool_spec(
      "browser_wait", "Wait until a CSS selector exists, some text appears, or a number of milliseconds pass.",
      object_schema(
          {{"selector", schema_type("string")}, {"text", schema_type("string")}, {"ms", schema_type("integer")}})));
  out.push_back(tool_spec(
      "browser_press", "Press a key (Enter, Escape, Tab, ArrowDown, a …) on the element with ref, or the focused one.",
      object_schema({{"key", schema_type("string")}, {"ref", schema_type("string")}}, {"key"})));
  out.push_back(tool_spec("browser_scroll",
                          "Scroll the page: direction down/up/top/bottom, or bring the element with ref into view.",
                          object_schema({{"direction", schema_type("string")}, {"ref", schema_type("string")}})));
  out.push_back(tool_spec("browser_console", "The page's recent console messages, uncaught errors and failed loads.",
                          object_schema({})));
  out.push_back(tool_spec("browser_eval", "Run a JavaScript expression in the page and return its value (JSON).",
                          object_schema({{"code", schema_type("string")}}, {"code"})));
  out.push_back(tool_spec("browser_screenshot",
                          "Take a PNG of what the preview panel shows right now (Windows desktop app). You see the "
                          "image if your model takes images: look at it to judge the design.",
                          object_schema({})));
  return out;
}

std::string untrusted_page_text(std::string_view text) {
  std::string out(kUntrustedLine);
  out += '\n';
  out += text;
  return out;
}

bool is_element_ref(std::string_view text) {
  // Accepts "e" with one to four digits, so "e0" and "e9999" pass while "e", "E12" and "e12345" do
  // not. The size test comes first so that text[0] exists.
  if (text.size() < 2 || text.size() > 5 || text[0] != 'e') return false;
  return std::all_of(text.begin() + 1, text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Names the session that keeps `session_id` from using the panel, or nothing when the way is free.
// The caller must hold the lease's mutex.
std::optional<std::string> panel_claimed_by(const PanelLease& lease, std::string_view session_id) {
  // A hold ends by time alone: from `until` on the panel counts as free, although `holder` is
  // still set.
  if (!lease.holder || Clock::now() >= lease.until) return std::nullopt;
  // An empty session id is not matched with the holder, so a caller without a session has to wait
  // for any current hold.
  if (!session_id.empty() && *lease.holder == session_id) return std::nullopt;
  return lease.holder;
}

PanelAnswer send_panel_request(const PanelLink& link, std::string action, json params, const util::AbortFlag* abort) {
  return send(link, std::move(action), std::move(params), abort).answer;
}

PanelAnswer claim_preview_panel(const PanelLink& link, const std::string& session_id, std::string action, json params,
                                const util::AbortFlag* abort) {
  // Fixed once before the loop, so repeated polls do not stretch the wait.
  const auto deadline = util::deadline_after(link.wait_limit);
  for (;;) {
    // An aborted run neither takes the panel nor sends anything.
    if (abort && abort->aborted()) return tl::unexpected(std::string(kAbortedWait));
    std::optional<std::string> holder;
    {
      std::lock_guard lk(link.lease->mu);
      auto& lease = link.lease->lease;
      holder = panel_claimed_by(lease, session_id);
      if (!holder) {
        // Checked and taken under one hold of the lock: two sessions cannot
        // both take a free panel.
        lease.holder = session_id;
        // Set before the request goes out, so the hold already keeps other sessions off while this
        // one waits for its answer.
        lease.until = util::deadline_after(link.hold_time);
        break;
      }
    }
    const auto now = Clock::now();
    // Comes after the lease check, so even a zero wait limit gets one try. With a limit of 10 s
    // and a poll of 4 s, the tries fall at about 0, 4, 8 and 10 s.
    if (now >= deadline) return tl::unexpected(fmt::format(kInUseText, *holder));
    const auto wake = std::min(deadline, util::deadline_after(link.poll));
    if (abort) {
      // Waiting on the flag lets an abort end the pause early; without a flag the thread sleeps
      // through to the next try.
      if (abort->wait_until(wake)) return tl::unexpected(std::string(kAbortedWait));
    } else {
      std::this_thread::sleep_until(wake);
    }
  }
  Sent sent = send(link, std::move(action), std::move(params), abort);
  // Without an answer the hold is not extended and runs out at the time set when the panel was
  // taken, unless release_hold ends it sooner.
  if (sent.answered) {
    // Renewed only while this session still holds the panel: it may have
    // handed the panel to its sub-agents, or lost it to a waiting session,
    // while the request was out.
    std::lock_guard lk(link.lease->mu);
    auto& lease = link.lease->lease;
    // A hold that ran out during the request but was not taken by another session still names this
    // one, and is renewed too.
    if (lease.holder == session_id) lease.until = util::deadline_after(link.hold_time);
  }
  return std::move(sent.answer);
}

void release_hold(const PanelLink& link, std::string_view session_id) {
  std::lock_guard lk(link.lease->mu);
  auto& lease = link.lease->lease;
  // Compares the holder first, because a session whose hold ran out may find another one there,
  // and that hold must stay.
  if (lease.holder && *lease.holder == session_id) lease.holder.reset();
}

BrowserOutcome run_browser_tool(const PanelLink& link, const std::string& session_id, std::string_view name,
                                const json& args, const util::AbortFlag* abort) {
  auto prepared = prepare(name, args);
  if (!prepared) return {BrowserOutcome::Kind::not_a_browser_tool, {}};
  // Wrong arguments are reported before the panel is claimed, so such a call neither waits for the
  // panel nor takes it from others.
  if (!*prepared) return {BrowserOutcome::Kind::failure, std::move(prepared->error())};
  Request req = std::move(**prepared);
  // The action is copied, not moved, because shape_answer needs it after the call.
  auto answer = claim_preview_panel(link, session_id, req.action, std::move(req.params), abort);
  if (!answer) return {BrowserOutcome::Kind::failure, std::move(answer.error())};
  return {BrowserOutcome::Kind::success, shape_answer(req.action, std::move(*answer))};
}

void mirror_in_preview(const PanelLink& link, const std::string& session_id, const std::string& url) {
  {
    // The lock covers the check alone. Sending waits for an answer, and keeping the mutex that
    // long would stall the sessions polling the lease. No hold is taken, and the answer is
    // dropped.
    std::lock_guard lk(link.lease->mu);
    if (panel_claimed_by(link.lease->lease, session_id)) return;
  }
  (void)send_panel_request(link, "navigate", json{{"url", url}});
}

std::optional<PanelLink> panel_link(CoreState& core) {
  std::lock_guard lk(core.panel_mu);
  // Returns a copy made under the lock, so the caller can wait on the panel without keeping
  // panel_mu.
  return core.panel;
}

bool panel_attached(CoreState& core) {
  // The result can be out of date as soon as it is returned; code that goes on to use the panel
  // should test what panel_link gives it.
  return tools::flag_or_false(core.panel_mu, [&core] { return core.panel.has_value(); });
}

}  // namespace tarnwick::browser
