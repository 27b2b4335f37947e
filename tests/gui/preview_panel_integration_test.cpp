// The preview panel against a real core and a recording panel view: the
// page's panel messages and the panel's events through the dispatcher, and
// the browser tools' requests driven by the engine's own `run_browser_tool`
// on a thread of their own while the test plays the event loop (it takes
// the requests, runs the panel's completions and the posted tasks, and
// moves the clock past deadlines).
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/browser.h"
#include "gui/bridge.h"
#include "gui/gui_fixture.h"
#include "gui/panel_requests.h"
#include "util/ids.h"

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Plays both sides of the preview panel and checks the browser record, the recorded view calls and
// the answers the tools receive. Page messages and panel events change the state behind s()
// directly. A tool call travels further: its thread sends a request through link_, take_request
// hands it to the bridge, the recording panel keeps the resulting script or capture, and the test
// completes that by hand. Posted tasks must run after a completion before the tool's outcome can
// be read.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The head of a PNG image of `w` × `h` pixels: what the screenshot reads.
std::string png_of(std::uint32_t w, std::uint32_t h) {
  // The lengths are given explicitly because later pieces contain zero bytes, at which a plain
  // literal would be cut off.
  std::string out("\x89PNG\r\n\x1a\n", 8);
  out += std::string("\0\0\0\x0dIHDR", 8);
  // Width and height are written highest byte first, as PNG requires: 1600 is 0x640 and becomes
  // the bytes 00 00 06 40.
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
  // The rest of the 13-byte header: eight bits per channel, colour with alpha, and three zero
  // bytes. No image data follows, so the result serves a reader of the header and not a decoder.
  out += std::string("\x08\x06\0\0\0", 5);
  out += std::string(4, '\0');                      // CRC, not read
  out += std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12);
  return out;
}

// Joins the GUI fixture with a panel link, so that one test can play the page, the view and the
// event loop. Tool threads use link_ while they run, so it has to stay in place until they have
// ended.
class PreviewPanelTest : public ::testing::Test, public testing::GuiFixture {
 protected:
  void SetUp() override { start(config::default_config()); }
  // SetUp runs this with the default configuration. A test that needs another one calls it again
  // before starting a tool, which replaces the core, the panel and both ends of the link.
  void start(Config cfg) {
    // No home address by default, so the fallback to localhost:3000 can be tested.
    cfg.browser.home_url.clear();
    open("http://127.0.0.1:9/v1", std::move(cfg));
    attach_panel();
    auto [link, rx] = browser::make_panel_link();
    link_ = std::move(link);
    requests_ = std::move(rx);
    s().screenshot_dir = path("shots");
  }

  // The window ends first, so every tool call still waiting learns that the
  // panel closed and its thread ends.
  void TearDown() override {
    state.reset();
    // Requests that were sent but not taken are dropped here together with their answer senders.
    // Without this a tool thread could keep waiting, and destroying its future would then block.
    while (requests_.try_recv().ok()) {
    }
  }

  // A browser tool call on a thread of its own, as a run makes it.
  std::shared_future<browser::BrowserOutcome> tool(std::string name, json args = json::object()) {
    // Name and arguments are moved into the closure because the thread outlives this function. The
    // link is reached through `this`, so the fixture must outlive the thread as well.
    std::shared_future<browser::BrowserOutcome> call =
        std::async(std::launch::async, [this, name = std::move(name), args = std::move(args)] {
          return browser::run_browser_tool(link_, "chat-1", name, args);
        }).share();
    // The last copy of a std::async future blocks until its thread ends. Keeping one here moves
    // that wait to the end of the fixture, after TearDown has released the waiting calls.
    calls_.push_back(call);
    return call;
  }
  // Event loop step 8 for the next request the tools sent.
  void take_request() {
    // The request comes from another thread, so this waits for it. Tests that make two calls take
    // the first request before starting the second, which fixes their order and the indices used
    // later.
    auto got = requests_.recv_for(20s);
    ASSERT_TRUE(got.ok()) << "no request arrived";
    bridge::take_panel_request(s(), std::move(*got.item));
  }
  // Waits up to 20 seconds and returns a text in either case, so a lost answer shows up as "(no
  // answer)" and not as a hanging test. The future is shared, so it can be read again.
  static std::string outcome_text(const std::shared_future<browser::BrowserOutcome>& f) {
    if (f.wait_for(20s) != std::future_status::ready) return "(no answer)";
    auto o = f.get();
    return (o.kind == browser::BrowserOutcome::Kind::success ? "ok: " : "failed: ") + o.text;
  }
  // Runs the panel's completion of the newest script call with `result`,
  // then the tasks it posted.
  void finish_call(std::size_t index, PanelCallResult result) {
    // The index counts script calls in the order the panel received them. One call may be
    // completed several times, which the tests use for forged and repeated replies.
    ASSERT_LT(index, panel.functions.size());
    panel.functions[index].done(std::move(result));
    run_queued_tasks();
  }
  // Writes a successful page reply for `id`. Passing another request's id here makes a forged one.
  std::string reply(std::uint64_t id, const json& result) {
    return util::json::dump(json{{"wvk", id}, {"ok", true}, {"result", result}});
  }
  // Sends a panel event through the dispatcher that also handles page messages, so the state
  // changes as it would in the event loop.
  void event(PanelEvent e) { dispatch::handle_page_msg(s(), GuiEvent{std::move(e)}, control); }

  browser::PanelLink link_;
  util::MpscReceiver<browser::PanelRequest> requests_;
  std::vector<std::shared_future<browser::BrowserOutcome>> calls_;
};

TEST_F(PreviewPanelTest, BrowsedAddressesArePlacedAndHiddenBehindApprovals) {
  // A rectangle alone is recorded but does not show the panel; that also needs an address, which
  // follows below.
  EXPECT_FALSE(page(R"({"type":"panel_rect","x":10,"y":20,"w":300,"h":200,"dpr":1})"));
  ASSERT_TRUE(panel.last_place());
  EXPECT_EQ(panel.last_place()->first, (PanelRect{10, 20, 300, 200}));
  EXPECT_FALSE(panel.shown()) << "nothing asked for yet";

  EXPECT_TRUE(page(R"({"type":"browse","url":"localhost:5173"})"));
  EXPECT_THAT(panel.calls, ::testing::ElementsAre("navigate http://localhost:5173"));
  EXPECT_EQ(s().browser.url, "http://localhost:5173");
  EXPECT_TRUE(s().browser.loading);
  EXPECT_TRUE(panel.shown());

  show_approval(ev::ApprovalNeeded{"chat-1", "ap1", "bash", "ls", ""});
  // Adding or settling an approval is followed here by an explicit place_panel, which works out
  // the visibility again from the current state.
  bridge::place_panel(s());
  EXPECT_FALSE(panel.shown()) << "the approval card is not covered";
  dispatch::settle_approval_view(s(), "ap1", true);
  bridge::place_panel(s());
  EXPECT_TRUE(panel.shown());

  EXPECT_FALSE(page(R"({"type":"panel_visible","visible":false})"));
  EXPECT_FALSE(panel.shown());
  EXPECT_TRUE(s().browser.hidden_by_user);
  // A navigation inside the panel must not undo the user's choice: hidden_by_user holds until the
  // page asks for the panel again.
  event(panel_event::Url{"http://localhost:5173/home"});
  EXPECT_FALSE(panel.shown()) << "the page hid it";
  EXPECT_FALSE(page(R"({"type":"panel_visible","visible":true})"));
  EXPECT_TRUE(panel.shown());
}

TEST_F(PreviewPanelTest, RefusedAndFailedAddressesBecomeThePanelError) {
  // The raw string needs the delimiter `j` because the script address contains `)"`, which would
  // end a plain one.
  EXPECT_TRUE(page(R"j({"type":"browse","url":"JavaScript:alert(1)"})j"));
  EXPECT_EQ(s().browser.error, "`javascript:` URLs are blocked in the preview panel.");
  EXPECT_TRUE(page(R"({"type":"browse","url":"intranet"})"));
  EXPECT_EQ(s().browser.error, "`intranet` is not a URL — try `example.com` or `localhost:3000`.");
  EXPECT_TRUE(panel.calls.empty());
  EXPECT_TRUE(s().lines.empty()) << "refusals are no transcript lines";

  // Now the address is fine and the view itself fails. The reason gets a prefix, and loading must
  // be off again or the page would wait for a load that did not start.
  panel.navigate_error = "the view is gone";
  EXPECT_TRUE(page(R"({"type":"browse","url":"example.com"})"));
  EXPECT_EQ(s().browser.error, "navigate failed: the view is gone");
  EXPECT_FALSE(s().browser.loading);
  EXPECT_FALSE(panel.shown());
}

TEST_F(PreviewPanelTest, RemotePagesAreRefusedWhenTheConfigurationSaysSo) {
  Config cfg = config::default_config();
  cfg.browser.allow_remote = false;
  start(std::move(cfg));
  EXPECT_TRUE(page(R"({"type":"browse","url":"example.com"})"));
  EXPECT_EQ(s().browser.error,
            "`https://example.com` is blocked: this panel is dev-server-only ([browser] allow_remote = false).");
  EXPECT_TRUE(page(R"({"type":"browse","url":"http://127.0.0.5:8000/"})"));
  // An accepted navigation clears the earlier refusal.
  EXPECT_FALSE(s().browser.error);
  EXPECT_THAT(panel.calls, ::testing::ElementsAre("navigate http://127.0.0.5:8000/"));
}

TEST_F(PreviewPanelTest, WithoutAPanelTheErrorSaysWhy) {
  s().ports.panel = nullptr;
  EXPECT_TRUE(page(R"({"type":"browse","url":"localhost:3000"})"));
  EXPECT_EQ(s().browser.error, "Preview panel unavailable on this system.");

  Config cfg = config::default_config();
  cfg.browser.enabled = false;
  // Starting again attaches a panel, so the port has to be cleared a second time. With the panel
  // disabled in the configuration, that reason replaces the general one.
  start(std::move(cfg));
  s().ports.panel = nullptr;
  EXPECT_TRUE(page(R"({"type":"open_dev_server"})"));
  EXPECT_EQ(s().browser.error, "Preview panel is disabled in config ([browser] enabled = false).");
}

TEST_F(PreviewPanelTest, TheDevServerButtonPicksItsAddress) {
  // The steps build on each other to show the precedence: nothing known gives localhost:3000, a
  // home address replaces that, a detected dev server beats the home address, and an address in
  // the message beats both. The last one is completed like typed text.
  EXPECT_TRUE(page(R"({"type":"open_dev_server"})"));
  s().browser.home = "http://127.0.0.1:4000/";
  EXPECT_TRUE(page(R"({"type":"open_dev_server"})"));
  s().browser.dev_server = "http://127.0.0.1:5173/";
  EXPECT_TRUE(page(R"({"type":"open_dev_server"})"));
  EXPECT_TRUE(page(R"({"type":"open_dev_server","url":"localhost:8080"})"));
  EXPECT_THAT(panel.calls, ::testing::ElementsAre("navigate http://localhost:3000", "navigate http://127.0.0.1:4000/",
                                                "navigate http://127.0.0.1:5173/", "navigate http://localhost:8080"));
}

TEST_F(PreviewPanelTest, ThePageZoomScalesTheRectangleAndGoesToTheZoomFile) {
  const fs::path zoom_file = core().data_dir / "zoom.txt";
  // The view's own zoom wins over the message's `dpr` of 1. The page's numbers are multiplied by
  // it: 10, 20, 300, 200 become 15, 30, 450, 300.
  view.zoom = 1.5;
  EXPECT_FALSE(page(R"({"type":"panel_rect","x":10,"y":20,"w":300,"h":200,"dpr":1})"));
  EXPECT_EQ(panel.last_place()->first, (PanelRect{15, 30, 450, 300}));
  EXPECT_EQ(read_file(zoom_file), "1.5");

  // Unchanged: the file is not written again.
  fs::remove(zoom_file);
  EXPECT_FALSE(page(R"({"type":"panel_rect","x":0,"y":0,"w":10,"h":10,"dpr":1})"));
  EXPECT_FALSE(fs::exists(zoom_file));

  // A host without a zoom level of its own: the device pixel ratio over the
  // window's scale.
  view.zoom = 0;
  panel.scale = 1.25;
  EXPECT_FALSE(page(R"({"type":"panel_rect","x":0,"y":0,"w":100,"h":100,"dpr":1.5})"));
  EXPECT_EQ(read_file(zoom_file), "1.2");
  EXPECT_EQ(panel.last_place()->first, (PanelRect{0, 0, 120, 120}));
  EXPECT_FALSE(page(R"({"type":"panel_rect","x":0,"y":0,"w":100,"h":100})"));
  EXPECT_EQ(read_file(zoom_file), "1") << "no dpr: zoom 1";
}

TEST_F(PreviewPanelTest, PanelEventsUpdateTheRecordAndTheHistoryButtons) {
  EXPECT_TRUE(page(R"({"type":"browse","url":"localhost:3000"})"));
  // The history flags are read from the view when something happens, so setting them here shows in
  // the record after the next event or button.
  panel.back = true;
  event(panel_event::Url{"http://localhost:3000/next"});
  // A blank page is not recorded as the address: the record still shows `/next` afterwards.
  event(panel_event::Url{"about:blank"});
  event(panel_event::Title{"Next"});
  event(panel_event::Loading{false});
  EXPECT_EQ(s().browser.url, "http://localhost:3000/next");
  EXPECT_EQ(s().browser.title, "Next");
  EXPECT_FALSE(s().browser.loading);
  EXPECT_TRUE(s().browser.can_back);
  EXPECT_FALSE(s().browser.can_forward);

  panel.forward = true;
  EXPECT_TRUE(page(R"({"type":"nav_back"})"));
  EXPECT_TRUE(s().browser.can_forward);
  EXPECT_TRUE(page(R"({"type":"nav_reload"})"));
  EXPECT_THAT(panel.calls, ::testing::ElementsAre("navigate http://localhost:3000", "back", "reload"));

  // A block reported by the view ends like a refused address: its text becomes the panel error and
  // the panel is hidden.
  event(panel_event::Blocked{"Blocked: `ftp://x` — the panel only loads http(s) pages."});
  EXPECT_EQ(s().browser.error, "Blocked: `ftp://x` — the panel only loads http(s) pages.");
  EXPECT_FALSE(panel.shown());
}

TEST_F(PreviewPanelTest, NavigateIsAnsweredWhenThePageHasLoaded) {
  auto first = tool("browser_navigate", {{"url", "localhost:3000"}});
  take_request();
  // One navigation waits at a time. The second answers the first with a failure, though both were
  // passed to the view.
  auto second = tool("browser_navigate", {{"url", "http://127.0.0.1:5173/app"}});
  take_request();
  EXPECT_EQ(outcome_text(first), "failed: replaced by a newer navigation");
  EXPECT_THAT(panel.calls, ::testing::ElementsAre("navigate http://localhost:3000", "navigate http://127.0.0.1:5173/app"));

  // A load that ends before it was seen starting does not answer.
  event(panel_event::Loading{false});
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  // From here the load counts as seen. The address and title that arrive before its end are the
  // ones put in the answer.
  event(panel_event::Loading{true});
  event(panel_event::Url{"http://127.0.0.1:5173/app"});
  event(panel_event::Title{"App"});
  event(panel_event::Loading{false});
  EXPECT_EQ(outcome_text(second), R"(ok: {"ok":true,"url":"http://127.0.0.1:5173/app","title":"App"})");
  EXPECT_FALSE(bridge::panel_requests_pending(s()));
}

TEST_F(PreviewPanelTest, NavigationFailuresAndDeadlinesAnswerTheTool) {
  // The address is refused while the request is being taken, so the tool has its answer without an
  // event from the view.
  auto refused = tool("browser_navigate", {{"url", "file:///etc/passwd"}});
  take_request();
  EXPECT_EQ(outcome_text(refused), "failed: `file:` URLs are blocked in the preview panel.");

  auto failing = tool("browser_navigate", {{"url", "localhost:1"}});
  take_request();
  event(panel_event::Loading{true});
  // During a load, a block answers the waiting tool and also sets the panel error the user sees.
  event(panel_event::Blocked{"Could not connect: Connection refused"});
  EXPECT_EQ(outcome_text(failing), "failed: Could not connect: Connection refused");
  EXPECT_EQ(s().browser.error, "Could not connect: Connection refused");

  // A page that never loads.
  s().timings.panel_deadline = 50ms;
  auto stuck = tool("browser_navigate", {{"url", "localhost:2"}});
  take_request();
  event(panel_event::Loading{true});
  // The time is an argument, so the test passes a later one and does not have to sleep.
  bridge::expire_panel_requests(s(), std::chrono::steady_clock::now());
  EXPECT_EQ(stuck.wait_for(0s), std::future_status::timeout) << "not before its deadline";
  bridge::expire_panel_requests(s(), std::chrono::steady_clock::now() + 1s);
  EXPECT_EQ(outcome_text(stuck), "failed: navigation timed out");
}

TEST_F(PreviewPanelTest, ScriptActionsAreAnsweredByTheirOwnCallsOnly) {
  auto snap = tool("browser_snapshot");
  take_request();
  auto logs = tool("browser_console");
  take_request();
  ASSERT_EQ(panel.functions.size(), 2u);
  // Ids count up from 1 in the order the requests were taken, and the page's reply has to carry
  // the id of the call it came from.
  const std::uint64_t snap_id = panel.functions[0].id, logs_id = panel.functions[1].id;
  EXPECT_EQ(snap_id, 1u);
  EXPECT_EQ(logs_id, 2u);
  EXPECT_EQ(panel.functions[0].body, bridge::action_body(snap_id, "snapshot", json::object()));

  // The snapshot's page returns a reply that names the other request, and
  // then a reply over the size cap: both are dropped.
  finish_call(0, reply(logs_id, "forged"));
  finish_call(0, reply(snap_id, std::string(bridge::kMaxReplyBytes, 'x')));
  EXPECT_EQ(snap.wait_for(0s), std::future_status::timeout);
  EXPECT_EQ(logs.wait_for(0s), std::future_status::timeout);
  // Nor does a reply event for a request that does not wait.
  event(panel_event::Reply{reply(99, "stray")});
  EXPECT_EQ(s().panel_waiters.requests.size(), 2u);

  finish_call(1, reply(logs_id, "log: hello"));
  // Text from the page reaches the tool inside the marking for untrusted page text.
  EXPECT_EQ(outcome_text(logs), "ok: " + browser::untrusted_page_text("log: hello"));
  finish_call(1, reply(logs_id, "again")) /* a second completion finds nothing waiting */;

  // Well past the deadline, the snapshot is the one request left. It fails and its script call is
  // cancelled; the console call was answered and is not in the list.
  bridge::expire_panel_requests(s(), std::chrono::steady_clock::now() + 30s);
  EXPECT_EQ(outcome_text(snap), "failed: the page did not answer in time");
  EXPECT_THAT(panel.cancelled, ::testing::ElementsAre(snap_id));
}

TEST_F(PreviewPanelTest, PageFailuresReachTheToolAsTheirReason) {
  auto click = tool("browser_click", {{"ref", "e9"}});
  take_request();
  // Here the page ran the script and reported the error itself. The next case has the call fail
  // without a page reply, and both reasons reach the tool unchanged.
  finish_call(0, util::json::dump(json{{"wvk", panel.functions[0].id},
                                       {"ok", false},
                                       {"error", "no element with ref e9 — take a fresh snapshot"}}));
  EXPECT_EQ(outcome_text(click), "failed: no element with ref e9 — take a fresh snapshot");

  auto typed = tool("browser_type", {{"ref", "e1"}, {"text", "hi"}});
  take_request();
  finish_call(1, PanelCallResult(tl::unexpected(std::string("the page was replaced"))));
  EXPECT_EQ(outcome_text(typed), "failed: the page was replaced");

  auto ok = tool("browser_eval", {{"code", "1+1"}});
  take_request();
  EXPECT_THAT(panel.functions[2].body, HasSubstr(R"(__vesk.evaluate("1+1"))"));
  finish_call(2, reply(panel.functions[2].id, "2"));
  EXPECT_EQ(outcome_text(ok), "ok: " + browser::untrusted_page_text("2"));
}

TEST_F(PreviewPanelTest, WaitsAndUnknownActions) {
  // Zero is raised to 1 ms, as the script and the reported time show. The answer is plain JSON
  // without the marking for page text.
  auto nap = tool("browser_wait", {{"ms", 0}});
  take_request();
  ASSERT_EQ(panel.functions.size(), 1u);
  EXPECT_THAT(panel.functions[0].body, HasSubstr(R"({"slept_ms":1})"));
  finish_call(0, reply(panel.functions[0].id, json{{"slept_ms", 1}}));
  EXPECT_EQ(outcome_text(nap), R"(ok: {"slept_ms":1})");

  // `click` is a known action but lacks its ref, and gets the same answer as the unknown `hover`.
  // Both are answered before take_panel_request returns, so the requests are made directly and no
  // thread is needed.
  for (const char* action : {"hover", "click"}) {
    auto [tx, rx] = util::oneshot<browser::PanelAnswer>();
    bridge::take_panel_request(s(), browser::PanelRequest{action, json::object(), std::move(tx)});
    auto got = rx.try_recv();
    ASSERT_TRUE(got.ok()) << action;
    EXPECT_EQ(got.item->error(), fmt::format("unknown browser command `{}`", action));
  }
}

TEST_F(PreviewPanelTest, ScreenshotsAreWrittenPrivatelyAndDescribed) {
  auto shot = tool("browser_screenshot");
  take_request();
  ASSERT_EQ(panel.captures.size(), 1u);
  // The tail goes beyond the header that is parsed, so comparing the size and the file's content
  // shows that the whole capture was written.
  const std::string png = png_of(1600, 1200) + std::string(100, 'z');
  panel.captures[0](png);
  run_queued_tasks();
  const std::string text = outcome_text(shot);
  ASSERT_THAT(text, StartsWith("ok: {"));
  // Skips the four characters of "ok: " and stops at the line break, after which the image line
  // follows.
  const std::string answer = text.substr(4, text.find('\n') - 4);
  auto j = json::parse(answer);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["width"], 1600);
  EXPECT_EQ(j["height"], 1200);
  EXPECT_EQ(j["bytes"], png.size());
  const fs::path file = j["path"].get<std::string>();
  EXPECT_EQ(file.parent_path(), path("shots"));
  EXPECT_THAT(file.filename().string(), ::testing::MatchesRegex("shot-[0-9]+\\.png"));
  EXPECT_EQ(read_file(file), png);
  // Readable and writable by the owner alone, and the folder likewise closed to others. The mask
  // leaves out bits beyond the ordinary permissions.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(path("shots")).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_THAT(text, ::testing::EndsWith("\n[image: " + file.string() + "]"));

  struct Case {
    PanelCallResult capture;
    std::string answer;
  };
  // The first has the right signature but ends after 15 bytes, before the height at bytes 20 to
  // 23. The second is long enough but has no signature. The third is a failure of the capture
  // itself and keeps its reason after a prefix.
  const Case failures[] = {
      {std::string("\x89PNG\r\n\x1a\n short", 15), "failed: the capture is not a PNG image"},
      {std::string(64, 'x'), "failed: the capture is not a PNG image"},
      {tl::unexpected(std::string("no surface")), "failed: capture failed: no surface"},
  };
  for (const auto& c : failures) {
    auto f = tool("browser_screenshot");
    take_request();
    panel.captures.back()(c.capture);
    run_queued_tasks();
    EXPECT_EQ(outcome_text(f), c.answer);
  }
}

TEST_F(PreviewPanelTest, AScreenshotNeverReplacesAFile) {
  // Every name the next seconds could give is taken.
  fs::create_directories(path("shots"));
  const std::int64_t now = db::now_ms();
  // File names carry the time in milliseconds, so one empty file for each of the next 10,000 makes
  // the first choice fail whenever the capture is saved within ten seconds.
  for (std::int64_t ms = now; ms < now + 10'000; ++ms) std::ofstream(path("shots") / fmt::format("shot-{}.png", ms));
  auto [tx, rx] = util::oneshot<browser::PanelAnswer>();
  bridge::take_panel_request(s(), browser::PanelRequest{"screenshot", json::object(), std::move(tx)});
  panel.captures[0](png_of(2, 2));
  run_queued_tasks();
  auto got = rx.try_recv();
  ASSERT_TRUE(got.ok() && *got.item) << (got.ok() ? got.item->error() : "no answer");
  const std::string name = fs::path(json::parse(**got.item)["path"].get<std::string>()).filename().string();
  // The taken name gets the suffix `-2`, and the file that was there stays empty.
  EXPECT_THAT(name, ::testing::MatchesRegex("shot-[0-9]+-2\\.png"));
  EXPECT_EQ(read_file(path("shots") / fmt::format("shot-{}.png", now)), "");
}

TEST_F(PreviewPanelTest, RequestsWithoutAPanelOrAtTheWindowsEnd) {
  // Without a panel the request is answered as it is taken and does not wait for a deadline.
  s().ports.panel = nullptr;
  auto lonely = tool("browser_snapshot");
  take_request();
  EXPECT_EQ(outcome_text(lonely), "failed: the preview panel is not available");

  attach_panel();
  auto pending = tool("browser_snapshot");
  take_request();
  EXPECT_TRUE(bridge::panel_requests_pending(s()));
  // Destroying the state answers what still waits. TearDown relies on the same behaviour to end
  // the tool threads.
  state.reset();  // the window ends
  EXPECT_EQ(outcome_text(pending), "failed: the preview panel closed before answering");
}

TEST_F(PreviewPanelTest, RequestsWaitTwentyFiveSeconds) {
  // Taken before the first request, so 24 seconds after it is too early for both. The later check
  // counts 25 seconds from a moment after both were taken, so both have expired.
  const auto sent = std::chrono::steady_clock::now();
  auto snap = tool("browser_snapshot");
  take_request();
  auto nav = tool("browser_navigate", {{"url", "localhost:3000"}});
  take_request();
  bridge::expire_panel_requests(s(), sent + 24s);
  EXPECT_TRUE(bridge::panel_requests_pending(s()));
  bridge::expire_panel_requests(s(), std::chrono::steady_clock::now() + 25s);
  EXPECT_FALSE(bridge::panel_requests_pending(s()));
  EXPECT_EQ(outcome_text(snap), "failed: the page did not answer in time");
  EXPECT_EQ(outcome_text(nav), "failed: navigation timed out");
}

}  // namespace
}  // namespace tarnwick::gui
