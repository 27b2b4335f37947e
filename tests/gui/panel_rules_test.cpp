// The pure rules of the preview panel: addresses it takes, the zoom
// arithmetic, the scripts it runs for the browser tools and the replies it
// accepts.
#include <gtest/gtest.h>

#include "gui/bridge.h"
#include "gui/panel_requests.h"

namespace tarnwick::gui {
namespace {


// Feeds tables of inputs to the bridge functions and compares the exact text or number that comes
// back, so a changed wording fails here as well as a changed rule. No panel, core or event loop is
// involved, and the tests share no state, so their order does not matter. The tables follow a
// request through its stages: a typed address is completed, a navigation is checked, an action
// becomes script text, and the reply to that script is accepted or dropped.
TEST(PanelRules, TypedAddressesBecomePanelAddressesOrRefusals) {
  struct Case {
    const char* typed;
    const char* address;  // null: refused
    const char* refusal;
  };
  const Case cases[] = {
      {"example.com", "https://example.com", nullptr},
      {"docs.example.com/a?q=1#x", "https://docs.example.com/a?q=1#x", nullptr},
      {"localhost:3000", "http://localhost:3000", nullptr},
      {"127.0.0.1:8000/x", "http://127.0.0.1:8000/x", nullptr},
      {":5173", "http://localhost:5173", nullptr},
      {"192.168.1.20:8080/app", "http://192.168.1.20:8080/app", nullptr},
      {"  HTTP://Example.com/X  ", "HTTP://Example.com/X", nullptr},
      {"https://example.com", "https://example.com", nullptr},
      {"about:blank", "about:blank", nullptr},
      {"intranet", nullptr, "`intranet` is not a URL — try `example.com` or `localhost:3000`."},
      {":abc", nullptr, "`:abc` is not a URL — try `example.com` or `localhost:3000`."},
      {"JavaScript:alert(1)", nullptr, "`javascript:` URLs are blocked in the preview panel."},
      {"file:///etc/passwd", nullptr, "`file:` URLs are blocked in the preview panel."},
      {"data:text/html,hi", nullptr, "`data:` URLs are blocked in the preview panel."},
      {"vbscript:x", nullptr, "`vbscript:` URLs are blocked in the preview panel."},
      {" \t", nullptr, "Enter a URL to open."},
  };
  for (const auto& c : cases) {
    auto got = bridge::normalize_panel_url(c.typed);
    // The null address picks the refusal branch. The ASSERT forms leave the test before the value
    // or the error of the wrong alternative is read below.
    if (c.address) {
      ASSERT_TRUE(got) << c.typed << ": " << got.error();
      EXPECT_EQ(*got, c.address) << c.typed;
    } else {
      ASSERT_FALSE(got) << c.typed << " gave " << *got;
      EXPECT_EQ(got.error(), c.refusal) << c.typed;
    }
  }
}

TEST(PanelRules, NavigationsAreHttpAndLocalOnlyWithoutRemotePages) {
  const std::string dev_only = "is blocked: this panel is dev-server-only ([browser] allow_remote = false).";
  struct Case {
    const char* address;
    bool allow_remote;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {"http://127.0.0.5:3000/", false, ""},
      {"http://[::1]:8080/", false, ""},
      {"http://[::]/", false, ""},
      {"http://0.0.0.0:3000", false, ""},
      {"http://LOCALHOST:5173/x", false, ""},
      {"about:blank", false, ""},
      {"https://example.com/", false, "`https://example.com/` " + dev_only},
      {"http://localhost.example.com/", false, "`http://localhost.example.com/` " + dev_only},
      {"http://127.0.0.1.nip.io/", false, "`http://127.0.0.1.nip.io/` " + dev_only},
      {"http://10.0.0.1/", false, "`http://10.0.0.1/` " + dev_only},
      {"https://example.com/", true, ""},
      {"ftp://example.com/", true, "Blocked: `ftp://example.com/` — the panel only loads http(s) pages."},
      {"javascript:alert(1)", true, "Blocked: `javascript:alert(1)` — the panel only loads http(s) pages."},
  };
  for (const auto& c : cases) {
    auto got = bridge::check_panel_navigation(c.address, c.allow_remote);
    // An address let through by mistake is compared as the word "allowed", because a successful
    // result has no error to read.
    if (c.refusal.empty())
      EXPECT_TRUE(got) << c.address << ": " << got.error();
    else
      EXPECT_EQ(got ? std::string("allowed") : got.error(), c.refusal) << c.address;
  }
}

TEST(PanelRules, ZoomIsTheRatioRoundedToTwoDecimals) {
  struct Case {
    double dpr, scale, zoom;
  };
  // 1.5 / 1.25 gives 1.2 and 1.333 / 1 is rounded to 1.33. A zero, negative or infinite ratio and
  // a zero scale fall back to zoom 1, and 0.5 shows that values below 1 are kept.
  const Case cases[] = {
      {0, 1.25, 1},   {1.5, 1.25, 1.2}, {2, 1, 2},   {1.333, 1, 1.33}, {2, 0, 1},
      {-1, 1, 1},     {1.0 / 0.0, 1, 1}, {0.5, 1, 0.5},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(bridge::panel_zoom(c.dpr, c.scale), c.zoom) << c.dpr << "/" << c.scale;
  // One by one pixel is still a rectangle. Half a pixel of width is too little, and an infinite
  // coordinate is refused even when the size is fine.
  EXPECT_TRUE(bridge::rect_is_valid({0, 0, 1, 1}));
  EXPECT_FALSE(bridge::rect_is_valid({0, 0, 0.5, 10}));
  EXPECT_FALSE(bridge::rect_is_valid({1.0 / 0.0, 0, 10, 10}));
}

TEST(PanelRules, ScriptActionsBecomeOneGuardedCallOfTheAutomationObject) {
  // Builds the expected script around an expression. Its value goes out through reply with `true`,
  // and a thrown error goes out with `false` and its message. `(e&&e.message)||e` also copes with
  // a script that throws null or a plain string.
  const auto wrapped = [](const std::string& expression, int id) {
    return "try{var __r=(function(){return " + expression + ";})();return window.__vesk.reply(" +
           std::to_string(id) + ",true,__r);}catch(e){return window.__vesk.reply(" + std::to_string(id) +
           ",false,String((e&&e.message)||e));}";
  };
  struct Case {
    const char* action;
    json params;
    std::optional<std::string> expression;  // none: unknown
  };
  // Text parameters are written as JSON strings, so `a "b"` reaches the script with its quotes
  // escaped and stays one argument. Optional ones get a value when absent: submit is false and
  // direction is "down", while a null ref is passed on as null. A missing ref, text or code gives
  // no script, the same result as the unknown action `hover`.
  const Case cases[] = {
      {"snapshot", json::object(), "__vesk.snapshot()"},
      {"click", {{"ref", "e3"}}, R"(__vesk.click("e3"))"},
      {"type", {{"ref", "e1"}, {"text", "a \"b\""}, {"submit", true}}, R"(__vesk.type("e1", "a \"b\"", true))"},
      {"type", {{"ref", "e1"}, {"text", "x"}}, R"(__vesk.type("e1", "x", false))"},
      {"press", {{"key", "Enter"}, {"ref", nullptr}}, R"(__vesk.press("Enter", null))"},
      {"scroll", {{"ref", nullptr}}, R"(__vesk.scroll("down", null))"},
      {"scroll", {{"direction", "top"}, {"ref", "e9"}}, R"(__vesk.scroll("top", "e9"))"},
      {"logs", json::object(), "__vesk.logs()"},
      {"evaluate", {{"code", "1+1"}}, R"(__vesk.evaluate("1+1"))"},
      {"click", json::object(), std::nullopt},
      {"type", {{"ref", "e1"}}, std::nullopt},
      {"evaluate", json::object(), std::nullopt},
      {"hover", {{"ref", "e1"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto body = bridge::action_body(7, c.action, c.params);
    // The id 7 goes to both sides, so the number inside the script is checked along with the
    // expression.
    if (c.expression)
      EXPECT_EQ(body.value_or("(none)"), wrapped(*c.expression, 7)) << c.action;
    else
      EXPECT_FALSE(body) << c.action;
  }
}

TEST(PanelRules, WaitsKeepTheirLimits) {
  // The duration appears twice, in the timer and in the reported `slept_ms`, so the page reports
  // the limited time and not the requested one.
  const auto sleep = [](int ms) {
    return "return new Promise(function(r){setTimeout(function(){r(window.__vesk.reply(4,true,{\"slept_ms\":" +
           std::to_string(ms) + "}));}," + std::to_string(ms) + ");});";
  };
  // Selector and text are inserted as script source: callers pass a quoted string or the bare word
  // null.
  const auto wait_for = [](const std::string& selector, const std::string& text, int ms) {
    return "return window.__vesk.waitFor(4, {selector: " + selector + ", text: " + text +
           ", timeout_ms: " + std::to_string(ms) + "});";
  };
  struct Case {
    json params;
    std::string body;
  };
  // Without a selector or text the wait is a plain sleep: 500 ms by default, held between 1 and
  // 20000, so 0 becomes 1 and 60000 becomes 20000. With either one it polls for the page through
  // waitFor: 8000 ms by default, at least 250 (100 is raised) and at most 20000 (99999 is
  // lowered).
  const Case cases[] = {
      {{{"selector", nullptr}, {"text", nullptr}, {"ms", nullptr}}, sleep(500)},
      {{{"selector", nullptr}, {"text", nullptr}, {"ms", 0}}, sleep(1)},
      {{{"selector", nullptr}, {"text", nullptr}, {"ms", 60000}}, sleep(20000)},
      {{{"selector", "#go"}, {"text", nullptr}, {"ms", 100}}, wait_for(R"("#go")", "null", 250)},
      {{{"selector", nullptr}, {"text", "Done"}, {"ms", nullptr}}, wait_for("null", R"("Done")", 8000)},
      {{{"selector", "a"}, {"text", "b"}, {"ms", 99999}}, wait_for(R"("a")", R"("b")", 20000)},
  };
  for (const auto& c : cases) EXPECT_EQ(bridge::action_body(4, "wait", c.params), c.body) << c.params.dump();
}

TEST(PanelRules, OnlyRepliesForTheCallItselfWithinTheCapAreTaken) {
  // A well-formed reply for request 5. It comes back unchanged for id 5 and is dropped for id 6;
  // JSON without `wvk` and text that is not JSON are dropped too.
  const std::string ok = R"({"wvk":5,"ok":true,"result":{"a":1}})";
  EXPECT_EQ(bridge::call_reply_text(5, ok), ok);
  EXPECT_FALSE(bridge::call_reply_text(6, ok)) << "a reply naming another request";
  EXPECT_FALSE(bridge::call_reply_text(5, std::string("{\"a\":1}")));
  EXPECT_FALSE(bridge::call_reply_text(5, std::string("not json")));
  // The id is right and the JSON is valid, so size is the reason for the refusal: the filling
  // alone equals the cap and the frame around it goes over.
  std::string big = R"({"wvk":5,"ok":true,"result":")" + std::string(bridge::kMaxReplyBytes, 'x') + "\"}";
  EXPECT_FALSE(bridge::call_reply_text(5, big));
  std::string fits = R"({"wvk":5,"ok":true,"result":")";
  // Subtracts the opening part and the two closing characters `"}` from the cap, so the whole text
  // is exactly kMaxReplyBytes long. The cap itself is still accepted.
  fits += std::string(bridge::kMaxReplyBytes - fits.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), bridge::kMaxReplyBytes);
  EXPECT_TRUE(bridge::call_reply_text(5, fits));
  // A call that failed without a page reply is turned into a reply with `ok` false under the same
  // id, so later steps can treat both kinds of failure alike.
  EXPECT_EQ(bridge::call_reply_text(5, PanelCallResult(tl::unexpected(std::string("the page went away")))),
            R"({"wvk":5,"ok":false,"error":"the page went away"})");
}

TEST(PanelRules, EventsHaveAReadableLogForm) {
  // Text is quoted and its inner quotes are escaped, while the loading flag is printed bare.
  EXPECT_EQ(bridge::event_debug_form(panel_event::Url{"http://localhost:3000/"}), R"(Url("http://localhost:3000/"))");
  EXPECT_EQ(bridge::event_debug_form(panel_event::Title{"A \"b\""}), R"(Title("A \"b\""))");
  EXPECT_EQ(bridge::event_debug_form(panel_event::Loading{true}), "Loading(true)");
  EXPECT_EQ(bridge::event_debug_form(panel_event::Blocked{"no"}), R"(Blocked("no"))");
}

}  // namespace
}  // namespace tarnwick::gui
