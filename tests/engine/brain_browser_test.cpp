// The Brain page in headless Chromium against the real API: a real store,
// real sockets on 127.0.0.1 and the fake model server.
//
// Chromium is driven over its DevTools pipe (support/devtools_browser.h).
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "engine/http_api.h"
#include "provider/provider.h"
#include "support/curl_test_client.h"
#include "support/devtools_browser.h"
#include "support/fake_llm.h"
#include "test_core.h"

namespace tarnwick {
namespace {

namespace ct = fake_llm::curl_test;
using namespace std::chrono_literals;
using testsupport::Browser;

// One token serves both sides: the server gets it through `opts.env_token`, and `post()` sends it
// as a bearer header. The connecting tests hand it to the page in the address or the login box.
constexpr const char* kToken = "brain-test-token-5f1c";

// Gives each browser test its own directory, core, fake model server and HTTP API. `TearDown` also
// runs when `SetUp` skips or fails halfway, so it has to cope with members that were never filled
// in.
class BrainPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pagecheck::find_browser()) GTEST_SKIP() << "no Chromium, Chrome or Edge (TARNWICK_BROWSER or PATH)";
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // tests within one process apart.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tarnwick-brain-{}-{}", ::getpid(), counter_++);
    // An earlier process with the same id may have left a directory here; its stored sessions
    // would show up in the chat picker.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "profile");
    ASSERT_TRUE(llm_.start());
    auto made = ::testsupport::make_core(config::default_config(), dir_ / "data", dir_, llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    server::http::ApiOptions opts;
    opts.env_token = kToken;
    // Port 0 lets the system choose a free port. `url()` therefore builds addresses from
    // `api_.port` instead of a fixed number.
    auto api = server::http::start_api(core_, 0, opts);
    ASSERT_TRUE(api) << api.error().one_line();
    api_ = std::move(*api);
  }
  void TearDown() override {
    // `api_.server` is still null if `SetUp` ended before the API started. Both servers stop
    // before the directory is removed, because the core's data lies inside it.
    if (api_.server) api_.server->stop();
    llm_.stop();
    std::error_code ec;
    // `dir_` is empty after a skip. The `error_code` overload keeps a failed removal from throwing
    // out of `TearDown`.
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", api_.port, path); }
  ct::Fetched post(std::string_view path, std::string body) {
    ct::CurlClient c;
    ct::FetchOptions o;
    o.method = "POST";
    o.body = std::move(body);
    o.headers = {fmt::format("Authorization: Bearer {}", kToken), "Content-Type: application/json"};
    return c.request(url(path), o);
  }
  // Returns the id from the JSON answer, or an empty string if the answer has no `id`. The status
  // check does not stop the test, so a body that is not JSON throws in the parse.
  std::string new_session(const std::string& title) {
    auto r = post("/api/sessions", json{{"title", title}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("id", "");
  }
  // A JavaScript test of the page: the timeline (or the chat picker) shows `text`.
  static std::string shows(std::string_view where, const std::string& text) {
    // Dumping both arguments as JSON yields quoted, escaped JavaScript strings. For example
    // `shows("#rows", "Done")` becomes
    // `document.querySelector("#rows").textContent.includes("Done")`.
    return fmt::format("document.querySelector({}).textContent.includes({})", json(std::string(where)).dump(),
                       json(text).dump());
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  // Must stay declared before `llm_`, which is constructed from it; members are initialized in
  // declaration order.
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  server::http::Api api_;
};

// A plain `TEST` without the fixture, so it also runs on machines that have no browser. The search
// covers the raw page text, so even a needle inside a script comment fails it.
TEST(BrainPageAsset, LoadsNothingFromOutside) {
  const std::string page(server::http::brain_page());
  ASSERT_FALSE(page.empty());
  for (const char* needle : {"http:", "https:", "//fonts", "url(", "@import", "<link", "src=", "localStorage"}) {
    EXPECT_EQ(page.find(needle), std::string::npos) << needle;
  }
  EXPECT_NE(page.find("sessionStorage"), std::string::npos);
}

TEST_F(BrainPageTest, OpenedFromAFileItPlaysTheDemo) {
  const auto file = dir_ / "brain.html";
  {
    // The inner scope closes the stream, which writes the whole page to disk before the browser
    // opens it.
    std::ofstream out(file, std::ios::binary);
    out << server::http::brain_page();
  }
  Browser browser(dir_ / "profile");
  ASSERT_TRUE(browser.open("file://" + file.string()));
  EXPECT_TRUE(browser.wait_true(R"(document.getElementById("conn").textContent === "Demo")"));
  // The scripted run goes through the same event handling, to its end.
  for (const std::string text : {"new chat: demo chat", "approval needed: bash make test", "wrote src/lib.cpp", "Done"}) {
    EXPECT_TRUE(browser.wait_true(shows("#rows", text))) << text;
  }
  // `textContent` joins neighbouring elements without a space, so the label "Tokens in" and the
  // value 1200 read as "Tokens in1200".
  EXPECT_TRUE(browser.wait_true(shows("#counters", "Tokens in1200")));
  EXPECT_TRUE(browser.wait_true(shows("#decider", "Skillcpp-tests")));
  EXPECT_EQ(browser.eval(R"(document.getElementById("endpoint").textContent)"), json("Model endpoint 42 ms"));
}

TEST_F(BrainPageTest, FragmentTokenConnectsListsSessionsAndShowsLiveEvents) {
  // These two chats exist before the page opens, so the picker has to get them from the stored
  // list. "gamma chat" is created later and has to arrive as an event.
  const std::string alpha = new_session("alpha chat");
  const std::string beta = new_session("beta chat");
  fake_llm::Rule rule;
  rule.response.reply.text = "All good";
  llm_.add_rule(rule);

  Browser browser(dir_ / "profile");
  // The token travels in the fragment, which browsers do not send to the server as part of a
  // request.
  ASSERT_TRUE(browser.open(url("/brain#token=") + kToken));
  // Live: the stream is answered, so the server has subscribed it to the bus.
  ASSERT_TRUE(browser.wait_true(R"(document.getElementById("conn").textContent === "Live")"))
      << browser.eval(R"(document.getElementById("conn").textContent)");
  // The token left the address at once and is kept for this tab only.
  EXPECT_EQ(browser.eval("location.href"), json(url("/brain")));
  EXPECT_EQ(browser.eval(R"(sessionStorage.getItem("veskToken"))"), json(kToken));
  // `getItem` gives null for a missing key, which matches the null value `json()`.
  EXPECT_EQ(browser.eval(R"(localStorage.getItem("veskToken"))"), json());
  // Tests for "not flex" rather than "none", since the inline style may be empty if the box was
  // never shown.
  EXPECT_NE(browser.eval(R"(document.getElementById("login").style.display)"), json("flex"));
  // The chat picker lists the stored sessions.
  EXPECT_TRUE(browser.wait_true(shows("#chat", "alpha chat") + " && " + shows("#chat", "beta chat")))
      << browser.eval(R"(document.getElementById("chat").textContent)");
  // `querySelector` returns the first match, so this also fixes the position of the entry for all
  // chats.
  EXPECT_EQ(browser.eval(R"(document.querySelector("#chat option").textContent)"), json("Work of all chats"));

  // Live events: a new chat, a note, a trace span, a tool call and a whole run.
  new_session("gamma chat");
  server::emit_note(*core_, alpha, "Pinned for this task (checked before every write): only src/.");
  server::emit(*core_, ServerEvent(ev::Trace{alpha, "span_1", "memory", "compact chat", "summarizing older messages",
                                             "start", true, 0}));
  server::emit(*core_, ServerEvent(ev::ToolStarted{alpha, "call_1", "bash", "make check"}));
  // The finish event carries no command, yet the expected row is "bash done (make check)". The
  // page has to find the command through `call_1`, the id of the start event.
  server::emit(*core_, ServerEvent(ev::ToolFinished{alpha, "call_1", "bash", true}));
  // Status 202 means the prompt was accepted, not that the run is over; the "Done" row below marks
  // its end.
  ASSERT_EQ(post("/api/sessions/" + alpha + "/prompt", R"({"content":"hello"})").status, 202);
  for (const std::string text : {"new chat: gamma chat", "Pinned for this task (checked before every write): only src/.",
                                 "memory: compact chat · summarizing older messages", "bash make check",
                                 "bash done (make check)", "Done"}) {
    EXPECT_TRUE(browser.wait_true(shows("#rows", text))) << text << "\n" << browser.eval(R"(document.getElementById("rows").textContent)");
  }
  EXPECT_TRUE(browser.wait_true(shows("#chat", "gamma chat")));
  // The reply text is the front ends' to show, not the Brain view's.
  EXPECT_EQ(browser.eval(shows("body", "All good")), json(false));

  // Picking a chat clears the view and shows only that chat's work.
  browser.eval(fmt::format(R"(var c = document.getElementById("chat"); c.value = "{}"; c.dispatchEvent(new Event("change")); true)",
                           alpha));
  // The beta note goes out first. Once the alpha note is visible, a wrongly shown beta note would
  // have arrived already, so its absence can be checked without a delay.
  server::emit_note(*core_, beta, "a note of the beta chat");
  server::emit_note(*core_, alpha, "a note of the alpha chat");
  EXPECT_TRUE(browser.wait_true(shows("#rows", "a note of the alpha chat")));
  EXPECT_EQ(browser.eval(shows("#rows", "a note of the beta chat")), json(false));
  EXPECT_EQ(browser.eval(shows("#rows", "new chat: gamma chat")), json(false));
}

TEST_F(BrainPageTest, WrongTokenShowsTheLoginBox) {
  Browser browser(dir_ / "profile");
  ASSERT_TRUE(browser.open(url("/brain#token=not-the-token")));
  EXPECT_TRUE(browser.wait_true(R"(document.getElementById("login").style.display === "flex")"));
  EXPECT_TRUE(browser.wait_true(
      R"(document.getElementById("loginErr").textContent === "That token was refused. Is it from this run?")"));
  EXPECT_EQ(browser.eval(R"(document.getElementById("conn").textContent)"), json("Wrong token"));
  EXPECT_EQ(browser.eval("location.href"), json(url("/brain")));
  // A refused token must not leave an event stream open on the server.
  EXPECT_EQ(api_.server->open_streams(), 0u);
}

TEST_F(BrainPageTest, WithoutATokenTheLoginBoxConnects) {
  Browser browser(dir_ / "profile");
  ASSERT_TRUE(browser.open(url("/brain")));
  ASSERT_TRUE(browser.wait_true(R"(document.getElementById("login").style.display === "flex")"));
  EXPECT_EQ(browser.eval(R"(document.getElementById("loginErr").textContent)"), json(""));
  // A typed token is trimmed, kept for the tab, and connects.
  browser.eval(fmt::format(R"(document.getElementById("tokenInput").value = "  {}  "; document.getElementById("connectBtn").click(); true)",
                           kToken));
  EXPECT_TRUE(browser.wait_true(R"(document.getElementById("conn").textContent === "Live")"));
  // Here the box was visible before, so the page must have hidden it explicitly.
  EXPECT_EQ(browser.eval(R"(document.getElementById("login").style.display)"), json("none"));
  EXPECT_EQ(browser.eval(R"(sessionStorage.getItem("veskToken"))"), json(kToken));
}

}  // namespace
}  // namespace tarnwick
