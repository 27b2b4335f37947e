// The preview panel's automation object on fixture pages in headless
// Chromium: installed at document start as the panel installs it, and
// driven with exactly the function bodies the panel runs for each browser
// request, their values read back the way the panel reads them (the
// awaited return value, through the reply checks).
#include <fstream>
#include <memory>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gui/panel_requests.h"
#include "gui/state.h"
#include "support/devtools_browser.h"
#include "support/temp_dir.h"
#include "tools/pagecheck_browser.h"
#include "util/utf8.h"

namespace tarnwick::gui {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Recorders in place of every way a page could post to the program: a
// page that calls them while a request is pending must change nothing, and
// the automation object itself must never use them.
constexpr std::string_view kPostRecorders =
    "window.__posted = [];"
    "window.ipc = { postMessage: function (m) { window.__posted.push(String(m)); } };"
    "window.webkit = { messageHandlers: { ipc: { postMessage: function (m) { window.__posted.push(String(m)); } } } };";

// One browser serves the whole suite, while each test gets a new fixture object and opens its own
// page. `pages_` and `next_id_` therefore start at 0 in every test, and a later test writes over
// the files of an earlier one.
class VeskAutomation : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With no browser found both pointers stay null, which is what SetUp tests to skip each test.
    if (!pagecheck::find_browser()) return;
    dir_ = new testsupport::TempDir("tarnwick-vesk");
    std::filesystem::create_directories(dir_->path() / "profile");
    browser_ = new testsupport::Browser(dir_->path() / "profile");
  }
  static void TearDownTestSuite() {
    // The browser goes first because its profile lies inside the temporary folder. Deleting a null
    // pointer does nothing, so this also holds when no browser was found.
    delete browser_;
    browser_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (browser_ == nullptr) GTEST_SKIP() << "no Chromium, Chrome or Edge (TARNWICK_BROWSER or PATH)";
    ASSERT_TRUE(browser_->started());
  }

  // Opens a fixture page with the automation object installed.
  void open(const std::string& body, const std::string& name = "page") {
    const auto file = dir_->path() / (name + std::to_string(++pages_) + ".html");
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // on disk before the browser is told to load it.
    std::ofstream(file) << "<!doctype html><html><head><meta charset=utf-8><title>Fixture</title></head><body>"
                        << body << "</body></html>";
    // The recorders and the automation object go in as one script that runs before the page's own,
    // so the page's first script already finds both in place.
    ASSERT_TRUE(b().open_with_script("file://" + file.string(),
                                     std::string(kPostRecorders) + std::string(bridge::automation_script())));
    // A fixed size keeps scroll distances and visibility from depending on the browser's default
    // window.
    ASSERT_TRUE(b().set_size(1000, 800));
  }
  testsupport::Browser& b() { return *browser_; }
  // This evaluates directly in the page, past the request path, so it can set up or inspect a page
  // without using up a request id. A script error fails the test and shows the code.
  json js(const std::string& code) {
    auto [value, error] = b().evaluate(code);
    EXPECT_EQ(error, "") << code;
    return value;
  }

  // One browser request the way the panel runs it: its body as an async
  // function in the page, the settled value checked as a reply for it.
  dispatch::ActionReply call(const std::string& action, const json& params = json::object()) {
    // Each request takes a new id, and the reply is accepted only if it carries the same one.
    const std::uint64_t id = ++next_id_;
    auto body = bridge::action_body(id, action, params);
    EXPECT_TRUE(body) << action;
    if (!body) return {};
    // The body contains `return` and may wait, so it is wrapped in an async function that is
    // called at once; the value read is the settled one.
    auto [value, error] = b().evaluate("(async function(){" + *body + "})()");
    // An exception in the page becomes the error side of the result, and a value is passed on as
    // JSON text, so both take the same path through `call_reply_text`.
    const PanelCallResult returned = error.empty() ? PanelCallResult(value.dump()) : tl::unexpected(error);
    auto text = bridge::call_reply_text(id, returned);
    EXPECT_TRUE(text) << action << " gave " << value.dump();
    if (!text) return {};
    auto reply = dispatch::parse_action_reply(*text);
    EXPECT_TRUE(reply);
    EXPECT_EQ(reply->id, id);
    return reply.value_or(dispatch::ActionReply{});
  }
  // The JSON result of a call that must succeed.
  json ok(const std::string& action, const json& params = json::object()) {
    auto r = call(action, params);
    EXPECT_TRUE(r.ok) << action << ": " << r.text;
    auto parsed = json::parse(r.text, nullptr, false);
    // Some actions, such as `logs`, answer in plain text. Text that does not parse is returned as
    // a JSON string, so a caller can read either kind.
    return parsed.is_discarded() ? json(r.text) : parsed;
  }
  // Like `ok` but for a call that must fail; it returns the error text for comparison.
  std::string failure(const std::string& action, const json& params) {
    auto r = call(action, params);
    EXPECT_FALSE(r.ok) << action << " succeeded: " << r.text;
    return r.text;
  }
  static std::string ref_of(const json& snap, const std::string& name) {
    for (const auto& n : snap["nodes"])
      if (n["name"] == name) return n["ref"];
    // A missing name gives text that is no valid ref, so the request that uses it fails and its
    // message names what was not found.
    return "(no " + name + ")";
  }

  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::Browser* browser_ = nullptr;
  int pages_ = 0;
  std::uint64_t next_id_ = 0;
};

TEST_F(VeskAutomation, ASnapshotListsAHundredVisibleControlsAndHidesSecrets) {
  std::string body =
      "<h1>Main   title</h1><h2 style='display:none'>Hidden heading</h2><h3>Third</h3>"
      "<input id=pw type=password value=hunter2 aria-label='Password'>"
      "<input id=otp autocomplete=one-time-code value=123456 aria-label='Code'>"
      "<input id=q placeholder='Search here' value='  some   query '>"
      "<a href='/docs'>Docs\n link</a><label><input type=checkbox checked aria-label=Agree></label>"
      "<button style='display:none'>Gone</button><button style='visibility:hidden'>Invisible</button>"
      "<button style='width:0;height:0;padding:0;border:0'></button>";
  // With the five visible inputs and links above, 150 buttons make 155 controls, well past the
  // limit of 100.
  for (int i = 1; i <= 150; ++i) body += "<button>Button " + std::to_string(i) + "</button>";
  open(body);
  const json snap = ok("snapshot");
  EXPECT_EQ(snap["title"], "Fixture");
  EXPECT_EQ(snap["ready"], "complete");
  EXPECT_THAT(snap["url"].get<std::string>(), StartsWith("file://"));
  // The heading with `display:none` is left out, and the run of spaces in "Main   title" becomes
  // one.
  EXPECT_EQ(snap["headings"], (json{"Main title", "Third"}));
  ASSERT_EQ(snap["nodes"].size(), 100u);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_EQ(snap["nodes"][i]["ref"], fmt::format("e{}", i + 1));
  EXPECT_EQ(snap["nodes"][0], (json{{"ref", "e1"}, {"role", "textbox"}, {"name", "Password"}, {"value", "[hidden]"}}));
  // This field is an ordinary text input by type; its `autocomplete=one-time-code` is what gets
  // the value hidden.
  EXPECT_EQ(snap["nodes"][1]["value"], "[hidden]");
  EXPECT_EQ(snap["nodes"][2]["value"], "  some   query ");
  // The value is reported exactly, spaces included, while the name has its white space collapsed.
  // The field's value is used for the name here, not its placeholder.
  EXPECT_EQ(snap["nodes"][2]["name"], "some query");
  EXPECT_EQ(snap["nodes"][3]["role"], "link");
  EXPECT_EQ(snap["nodes"][3]["name"], "Docs link");
  EXPECT_THAT(snap["nodes"][3]["href"].get<std::string>(), ::testing::EndsWith("/docs"));
  EXPECT_EQ(snap["nodes"][4], (json{{"ref", "e5"}, {"role", "checkbox"}, {"name", "Agree"}, {"checked", true}}));
  EXPECT_EQ(snap["nodes"][5]["name"], "Button 1") << "hidden, invisible and empty controls are skipped";
  // Five controls come before the buttons, so index 99 holds button 99 - 5 + 1 = 95.
  EXPECT_EQ(snap["nodes"][99]["name"], "Button 95");
  // The whole reply is searched, so a hidden value must not slip out through the page text or a
  // name either.
  EXPECT_THAT(snap.dump(), ::testing::Not(HasSubstr("hunter2")));
  EXPECT_THAT(snap.dump(), ::testing::Not(HasSubstr("123456")));
  EXPECT_LE(snap["text"].get<std::string>().size(), 1000u);
  // Each listed control is marked in the page with its ref, which is how later requests find it
  // again.
  EXPECT_EQ(js("document.querySelectorAll('[data-vesk-ref]').length"), 100);
  // A second snapshot numbers afresh.
  js("document.getElementById('pw').remove()");
  // With the first input gone, "Code" moves up to e1 and Button 96 takes the hundredth place, so
  // the number of marks stays at 100.
  EXPECT_EQ(ok("snapshot")["nodes"][0]["name"], "Code");
  EXPECT_EQ(js("document.querySelectorAll('[data-vesk-ref]').length"), 100);
}

TEST_F(VeskAutomation, ClickTypePressAndScrollActOnTheMarkedElements) {
  // The page counts its own clicks, submits and events on `window`, so the checks can compare what
  // it really received with what each reply claims.
  open("<form id=f><input id=name aria-label=Name><button type=button id=b onclick='window.clicks=(window.clicks||0)+1'>"
       "Add</button></form><textarea id=t aria-label=Notes></textarea><div style='height:5000px'></div>"
       "<button id=low>Far down</button>"
       "<script>window.submits=0;window.events=[];var f=document.getElementById('f');"
       "f.addEventListener('submit',function(e){e.preventDefault();window.submits++;});"
       "var n=document.getElementById('name');['input','change'].forEach(function(t){"
       "n.addEventListener(t,function(){window.events.push(t+':'+n.value);});});</script>");
  const json snap = ok("snapshot");
  const std::string name = ref_of(snap, "Name"), add = ref_of(snap, "Add"), low = ref_of(snap, "Far down");

  EXPECT_EQ(ok("click", {{"ref", add}}), (json{{"clicked", add}, {"name", "Add"}, {"url", snap["url"]}}));
  EXPECT_EQ(js("window.clicks"), 1);

  // The count is in characters: "héllo" is 5, although it takes 6 bytes in UTF-8.
  EXPECT_EQ(ok("type", {{"ref", name}, {"text", "héllo"}, {"submit", false}}),
            (json{{"typed", name}, {"chars", 5}, {"submitted", false}}));
  // Both events carry the new text, so the value is set before either is sent, and `input` comes
  // before `change`, as when a user types.
  EXPECT_EQ(js("window.events"), (json{"input:héllo", "change:héllo"}));
  EXPECT_EQ(js("window.submits"), 0);
  EXPECT_EQ(ok("type", {{"ref", name}, {"text", "x"}, {"submit", true}})["submitted"], true);
  EXPECT_EQ(js("window.submits"), 1);

  // The element type's own setter: an instance that hides `value` behind its
  // own property (as view libraries do) still gets the text.
  js("var n=document.getElementById('name');Object.defineProperty(n,'value',{configurable:true,"
     "get:function(){return 'shadow';},set:function(){window.shadowSet=true;}});");
  ok("type", {{"ref", name}, {"text", "real"}});
  // The prototype's getter is called directly, because reading `n.value` would only return the
  // instance's "shadow".
  EXPECT_EQ(js("Object.getOwnPropertyDescriptor(HTMLInputElement.prototype,'value').get.call("
               "document.getElementById('name'))"),
            "real");
  EXPECT_TRUE(js("window.shadowSet").is_null());
  // The own property is removed so that later steps see the real value again; `configurable:true`
  // above is what allows this.
  js("delete document.getElementById('name').value");

  EXPECT_EQ(ok("press", {{"key", "Enter"}, {"ref", name}}), (json{{"pressed", "Enter"}, {"on", "input#name"}}));
  // The first submit came from typing with `submit` true, and Enter in the form's field adds the
  // second.
  EXPECT_EQ(js("window.submits"), 2);
  js("document.getElementById('name').addEventListener('keydown',function(e){e.preventDefault();})");
  ok("press", {{"key", "Enter"}, {"ref", name}});
  EXPECT_EQ(js("window.submits"), 2) << "a cancelled key-down submits nothing";
  // With a null ref the key goes to whatever has the focus, which the presses before left on the
  // name field.
  EXPECT_EQ(ok("press", {{"key", "Escape"}, {"ref", nullptr}})["on"], "input#name") << "the focused element";

  EXPECT_EQ(ok("scroll", {{"direction", "bottom"}, {"ref", nullptr}})["scrollY"].get<double>() > 4000, true);
  EXPECT_EQ(ok("scroll", {{"direction", "top"}, {"ref", nullptr}})["scrollY"], 0);
  const json down = ok("scroll", {{"ref", nullptr}});
  // No direction means down, by 80 percent of the view height. The step before went to the top, so
  // the position equals the distance moved; one pixel is allowed for rounding.
  EXPECT_NEAR(down["scrollY"].get<double>(), 0.8 * down["viewHeight"].get<double>(), 1.0);
  // A ref takes precedence over the direction: although "up" is given, the view goes to the button
  // below the 5,000 px block.
  EXPECT_GT(ok("scroll", {{"direction", "up"}, {"ref", low}})["scrollY"].get<double>(), 4000);
  EXPECT_GT(down["pageHeight"].get<double>(), 5000);

  EXPECT_EQ(failure("click", {{"ref", "e999"}}), "no element with ref e999 — take a fresh snapshot");
  js("document.getElementById('b').style.display='none'");
  // The mark is still on the button, but visibility is checked again at the time of the click.
  EXPECT_EQ(failure("click", {{"ref", add}}), "element " + add + " is no longer visible — take a fresh snapshot");
}

TEST_F(VeskAutomation, TheConsoleIsKeptWithItsLimits) {
  // The page produces five kinds of entry: two console levels, an uncaught exception, an unhandled
  // rejection and an image that fails to load.
  open("<img src='missing-picture.png'><script>console.log('hello', {a: 1}, 2);console.warn('careful');"
       "setTimeout(function(){throw new Error('boom');},0);Promise.reject(new Error('nope'));</script>");
  // The exception is thrown from a timer and the image fails in its own time, so both are awaited
  // before the log is read.
  EXPECT_TRUE(b().wait_true("(function(){try{return __vesk.logs().indexOf('boom')>=0;}catch(e){return false;}})()"));
  EXPECT_TRUE(b().wait_true("__vesk.logs().indexOf('missing-picture')>=0"));
  const std::string logs = ok("logs").get<std::string>();
  // Arguments are joined with spaces, and an object is written as JSON.
  EXPECT_THAT(logs, HasSubstr("log: hello {\"a\":1} 2"));
  EXPECT_THAT(logs, HasSubstr("warn: careful"));
  EXPECT_THAT(logs, HasSubstr("error: uncaught "));
  EXPECT_THAT(logs, HasSubstr("boom"));
  EXPECT_THAT(logs, HasSubstr("error: unhandled rejection nope"));
  // `(.|\n)*` may run across other entries, while `[^\n]*` keeps the error and the file name on
  // one line.
  EXPECT_THAT(logs, ::testing::MatchesRegex("(.|\n)*error: failed to load [^\n]*missing-picture\\.png(.|\n)*"));

  js("for (var i = 0; i < 250; i++) console.info('line ' + i + ' ' + 'x'.repeat(400));");
  const std::string many = ok("logs").get<std::string>();
  auto lines = util::utf8::lines(many);
  // Of 250 new entries the reply gives the last 50, numbers 200 to 249.
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_THAT(std::string(lines.back()), StartsWith("info: line 249 "));
  // The message alone is cut to 300 characters, here from 9 + 400 = 409; the level prefix is not
  // counted, so the line has 306.
  EXPECT_EQ(lines.back().size(), std::string("info: ").size() + 300);
  EXPECT_THAT(std::string(lines.front()), StartsWith("info: line 200 "));
  EXPECT_EQ(js("console.log.call(console, 'still', 'works') === undefined"), true);

  open("<p>quiet</p>");
  // A new page starts with an empty log, and an empty log is answered with a fixed text instead of
  // an empty string.
  EXPECT_EQ(ok("logs"), "(no console output)");
}

TEST_F(VeskAutomation, EvaluateRunsInTheGlobalScopeAndKeepsItsOwnEncoder) {
  open("<p>x</p>");
  struct Case {
    std::string code;
    std::string result;
  };
  // Results are text: a string keeps its JSON quotes, while `undefined` and functions, which JSON
  // cannot express, come back as plain text. The row for `window.answer` needs the `var` row
  // before it, which shows that the code runs in the global scope.
  const Case cases[] = {
      {"1+2", "3"},
      {"({a:[1,'b']})", R"({"a":[1,"b"]})"},
      {"undefined", "undefined"},
      {"document.title", R"("Fixture")"},
      {"var answer = 42", "undefined"},
      {"window.answer", "42"},
      {"(function f(){})", "function f(){}"},
  };
  for (const auto& c : cases) {
    auto r = call("evaluate", {{"code", c.code}});
    EXPECT_TRUE(r.ok) << c.code << ": " << r.text;
    EXPECT_EQ(r.text, c.result) << c.code;
  }
  // One opening quote and 3,999 letters make 4,000 characters, or 7,999 bytes. The closing quote
  // is lost in the cut, so the result is no longer valid JSON and is compared as plain text.
  std::string cut_json = "\"";
  for (int i = 0; i < 3999; ++i) cut_json += "é";
  EXPECT_EQ(call("evaluate", {{"code", "'é'.repeat(5000)"}}).text, cut_json) << "4,000 characters of the JSON text";
  EXPECT_THAT(failure("evaluate", {{"code", "null.x"}}), HasSubstr("null"));
  // Code that does not parse must fail as a normal reply; the message depends on the browser, so
  // it only has to be there.
  EXPECT_THAT(failure("evaluate", {{"code", "}{"}}), ::testing::Not(::testing::IsEmpty()));

  // A page that replaces the JSON encoder and the evaluator after loading
  // changes no answer.
  js("JSON.stringify = function(){ return '\"forged\"'; }; window.eval = function(){ return 'forged'; };");
  EXPECT_EQ(call("evaluate", {{"code", "({a:1})"}}).text, R"({"a":1})");
  EXPECT_EQ(ok("snapshot")["title"], "Fixture");
}

TEST_F(VeskAutomation, WaitsResolveWithTheirOwnReply) {
  open("<div id=root></div><script>setTimeout(function(){document.getElementById('root').innerHTML="
       "'<p class=late>Arrived</p>';}, 400);</script>");
  // The first look comes after 200 ms, even for an element already there.
  EXPECT_GE(ok("wait", {{"selector", "#root"}, {"text", nullptr}, {"ms", nullptr}})["ms"].get<double>(), 200);
  // With `ms` null the default limit applies, which is long enough for an element that appears 400
  // ms after loading.
  const json found = ok("wait", {{"selector", ".late"}, {"text", nullptr}, {"ms", nullptr}});
  EXPECT_EQ(found["found"], true);
  EXPECT_GE(found["ms"].get<double>(), 200);
  EXPECT_EQ(ok("wait", {{"selector", nullptr}, {"text", "Arrived"}, {"ms", nullptr}})["found"], true);
  // The limit of 100 is raised to 250 ms, so that the first look at 200 ms still takes place.
  EXPECT_EQ(failure("wait", {{"selector", nullptr}, {"text", "Never"}, {"ms", 100}}), "timed out after 250ms");
  // A selector the browser rejects is reported as such and not waited for until the time runs out.
  EXPECT_THAT(failure("wait", {{"selector", "##"}, {"text", nullptr}, {"ms", nullptr}}), StartsWith("invalid selector ##: "));
  // With neither selector nor text the request is a plain sleep, and 0 is raised to 1 ms.
  EXPECT_EQ(ok("wait", {{"selector", nullptr}, {"text", nullptr}, {"ms", 0}}), (json{{"slept_ms", 1}}));
}

TEST_F(VeskAutomation, ThePageCannotReplaceTheObjectOrPostReplies) {
  open("<button>Go</button><iframe srcdoc='<p>inner</p>'></iframe>");
  // The page's own tries while requests are pending.
  js("window.__vesk.reply(1, true, 'forged'); try { window.__vesk = {}; } catch (e) {}"
     "try { delete window.__vesk; } catch (e) {} try { __vesk.snapshot = null; } catch (e) {}"
     "try { Object.defineProperty(window, '__vesk', {value: {}}); } catch (e) {}"
     "window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({wvk: 2, ok: true, result: 'forged'}));");
  // Assigning, deleting and redefining were each tried above, and the method must still be there.
  // The forged `reply` call stood outside the try blocks, so it must also have returned without
  // throwing.
  EXPECT_EQ(js("typeof __vesk.snapshot"), "function");
  EXPECT_EQ(js("Object.isFrozen(__vesk)"), true);
  // This is the test's first request, so it has id 1, the same id the page used for its forged
  // reply, and it still gets the real answer.
  EXPECT_EQ(ok("snapshot")["nodes"][0]["name"], "Go");
  EXPECT_EQ(js("window.__posted.length"), 1) << "only the page's own post, none by the automation object";
  EXPECT_TRUE(js("document.querySelector('iframe').contentWindow.__vesk === undefined").get<bool>())
      << "main frame only";
  // A reply the page builds for another request is not taken for this one.
  EXPECT_FALSE(bridge::call_reply_text(7, std::string(R"({"wvk":8,"ok":true,"result":"forged"})")));
}

}  // namespace
}  // namespace tarnwick::gui
