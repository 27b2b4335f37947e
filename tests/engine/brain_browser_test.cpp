// The Brain page in headless Chromium against the real API: a real store,
// real sockets on 127.0.0.1 and the fake model server.
//
// Chromium is driven over its DevTools pipe (file descriptors 3 and 4, no
// listening port): the test opens the page, then asks it questions with
// Runtime.evaluate until the answer is there or a generous deadline passes.
// A printed DOM (--dump-dom) would come at a moment Chromium picks, before or
// after the live events, so it cannot show them reliably.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "engine/http_api.h"
#include "provider/provider.h"
#include "support/curl_test_client.h"
#include "support/fake_llm.h"
#include "test_core.h"

namespace tarnwick {
namespace {

namespace ct = fake_llm::curl_test;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kToken = "brain-test-token-5f1c";

// One headless Chromium with one page, spoken to over the DevTools pipe:
// JSON messages, each ended by a NUL byte.
class Browser {
 public:
  explicit Browser(const std::filesystem::path& profile) {
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    std::vector<std::string> args = {kChromium, "--headless", "--disable-gpu", "--no-first-run",
                                     "--no-default-browser-check", "--disable-extensions",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--disable-default-apps", "--mute-audio",
                                     "--remote-debugging-pipe", "--user-data-dir=" + profile.string(),
                                     "about:blank"};
    // Chromium's sandbox refuses to run as root; elsewhere it stays on.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string home = "HOME=" + profile.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);  // its own group, so the whole tree can be ended
      // Out of the way of 3 and 4 first, then into place.
      const int in = ::fcntl(to_child[0], F_DUPFD, 10);
      const int out = ::fcntl(from_child[1], F_DUPFD, 10);
      const int null_fd = ::open("/dev/null", O_RDWR);
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
      ::dup2(in, 3);
      ::dup2(out, 4);
      ::setenv("HOME", profile.c_str(), 1);
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        ::unsetenv(v);
      }
      ::execv(kChromium, argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~Browser() {
    if (pid_ > 0) {
      (void)call("Browser.close", json::object(), "", 5s);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      int st = 0;
      while (::waitpid(pid_, &st, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          ::kill(-pid_, SIGKILL);
          ::waitpid(pid_, &st, 0);
          break;
        }
        std::this_thread::sleep_for(20ms);
      }
      ::kill(-pid_, SIGKILL);  // helpers that outlived the browser
    }
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }

  // Opens `url` in a new page and attaches to it.
  bool open(const std::string& url) {
    auto target = call("Target.createTarget", {{"url", url}});
    if (!target || !(*target)["result"].contains("targetId")) return false;
    auto attached = call("Target.attachToTarget", {{"targetId", (*target)["result"]["targetId"]}, {"flatten", true}});
    if (!attached || !(*attached)["result"].contains("sessionId")) return false;
    session_ = (*attached)["result"]["sessionId"].get<std::string>();
    return true;
  }
  // The value of a JavaScript expression in the page; null when it threw or
  // the page is not there.
  json eval(const std::string& expression) {
    auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}}, session_);
    if (!r || !(*r).contains("result") || (*r)["result"].contains("exceptionDetails")) return nullptr;
    return (*r)["result"]["result"].value("value", json());
  }
  // Waits until the expression is true.
  bool wait_true(const std::string& expression, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval(expression) == json(true)) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }

 private:
  std::optional<json> call(const std::string& method, json params, const std::string& session = "",
                           std::chrono::milliseconds limit = 60s) {
    if (to_ < 0 || from_ < 0) return std::nullopt;
    const int id = next_id_++;
    json msg = {{"id", id}, {"method", method}, {"params", std::move(params)}};
    if (!session.empty()) msg["sessionId"] = session;
    std::string text = msg.dump();
    text.push_back('\0');
    for (std::size_t done = 0; done < text.size();) {
      const ssize_t n = ::write(to_, text.data() + done, text.size() - done);
      if (n <= 0) return std::nullopt;
      done += static_cast<std::size_t>(n);
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Answers and events come in order; events are skipped.
      for (auto nul = buf_.find('\0'); nul != std::string::npos; nul = buf_.find('\0')) {
        json reply = json::parse(buf_.substr(0, nul), nullptr, false);
        buf_.erase(0, nul + 1);
        if (reply.is_object() && reply.value("id", -1) == id) return reply;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[65536];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_id_ = 1;
  std::string buf_;
  std::string session_;
};

class BrainPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kChromium, X_OK) != 0) GTEST_SKIP() << "no " << kChromium;
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tarnwick-brain-{}-{}", ::getpid(), counter_++);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "profile");
    ASSERT_TRUE(llm_.start());
    auto made = ::testsupport::make_core(config::default_config(), dir_ / "data", dir_, llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    server::http::ApiOptions opts;
    opts.env_token = kToken;
    auto api = server::http::start_api(core_, 0, opts);
    ASSERT_TRUE(api) << api.error().one_line();
    api_ = std::move(*api);
  }
  void TearDown() override {
    if (api_.server) api_.server->stop();
    llm_.stop();
    std::error_code ec;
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
  std::string new_session(const std::string& title) {
    auto r = post("/api/sessions", json{{"title", title}}.dump());
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value("id", "");
  }
  // A JavaScript test of the page: the timeline (or the chat picker) shows `text`.
  static std::string shows(std::string_view where, const std::string& text) {
    return fmt::format("document.querySelector({}).textContent.includes({})", json(std::string(where)).dump(),
                       json(text).dump());
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  server::http::Api api_;
};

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
  EXPECT_TRUE(browser.wait_true(shows("#counters", "Tokens in1200")));
  EXPECT_TRUE(browser.wait_true(shows("#decider", "Skillcpp-tests")));
  EXPECT_EQ(browser.eval(R"(document.getElementById("endpoint").textContent)"), json("Model endpoint 42 ms"));
}

TEST_F(BrainPageTest, FragmentTokenConnectsListsSessionsAndShowsLiveEvents) {
  const std::string alpha = new_session("alpha chat");
  const std::string beta = new_session("beta chat");
  fake_llm::Rule rule;
  rule.response.reply.text = "All good";
  llm_.add_rule(rule);

  Browser browser(dir_ / "profile");
  ASSERT_TRUE(browser.open(url("/brain#token=") + kToken));
  // Live: the stream is answered, so the server has subscribed it to the bus.
  ASSERT_TRUE(browser.wait_true(R"(document.getElementById("conn").textContent === "Live")"))
      << browser.eval(R"(document.getElementById("conn").textContent)");
  // The token left the address at once and is kept for this tab only.
  EXPECT_EQ(browser.eval("location.href"), json(url("/brain")));
  EXPECT_EQ(browser.eval(R"(sessionStorage.getItem("veskToken"))"), json(kToken));
  EXPECT_EQ(browser.eval(R"(localStorage.getItem("veskToken"))"), json());
  EXPECT_NE(browser.eval(R"(document.getElementById("login").style.display)"), json("flex"));
  // The chat picker lists the stored sessions.
  EXPECT_TRUE(browser.wait_true(shows("#chat", "alpha chat") + " && " + shows("#chat", "beta chat")))
      << browser.eval(R"(document.getElementById("chat").textContent)");
  EXPECT_EQ(browser.eval(R"(document.querySelector("#chat option").textContent)"), json("Work of all chats"));

  // Live events: a new chat, a note, a trace span, a tool call and a whole run.
  new_session("gamma chat");
  server::emit_note(*core_, alpha, "Pinned for this task (checked before every write): only src/.");
  server::emit(*core_, ServerEvent(ev::Trace{alpha, "span_1", "memory", "compact chat", "summarizing older messages",
                                             "start", true, 0}));
  server::emit(*core_, ServerEvent(ev::ToolStarted{alpha, "call_1", "bash", "make check"}));
  server::emit(*core_, ServerEvent(ev::ToolFinished{alpha, "call_1", "bash", true}));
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
  EXPECT_EQ(browser.eval(R"(document.getElementById("login").style.display)"), json("none"));
  EXPECT_EQ(browser.eval(R"(sessionStorage.getItem("veskToken"))"), json(kToken));
}

}  // namespace
}  // namespace tarnwick
