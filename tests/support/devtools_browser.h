// One headless Chromium with one page, driven over its DevTools pipe (file
// descriptors 3 and 4, no listening port): JSON messages, each ended by a
// NUL byte. Tests open a page, then ask it questions with Runtime.evaluate
// until the answer is there or a generous deadline passes; a printed DOM
// would come at a moment Chromium picks, so it cannot show live changes.
//
// The browser is the page checker's choice (`pagecheck::find_browser`, so
// TARNWICK_BROWSER counts); `started()` is false when there is none.
// Events the browser sends while a command waits are kept (the last 20000)
// for `events`. One thread drives a Browser at a time.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/pagecheck_browser.h"

namespace tarnwick::testsupport {

class Browser {
 public:
  using json = nlohmann::json;

  explicit Browser(const std::filesystem::path& profile,
                   std::optional<std::filesystem::path> exe = pagecheck::find_browser()) {
    if (!exe) return;
    int to_child[2], from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0) return;
    if (::pipe2(from_child, O_CLOEXEC) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return;
    }
    std::vector<std::string> args = {exe->string(), "--headless", "--disable-gpu", "--no-first-run",
                                     "--no-default-browser-check", "--disable-extensions",
                                     "--disable-background-networking", "--disable-component-update",
                                     "--disable-sync", "--disable-default-apps", "--mute-audio",
                                     "--hide-scrollbars", "--font-render-hinting=none",
                                     "--remote-debugging-pipe", "--user-data-dir=" + profile.string(),
                                     "about:blank"};
    // Chromium's sandbox refuses to run as root; elsewhere it stays on.
    if (::geteuid() == 0) args.insert(args.begin() + 1, "--no-sandbox");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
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
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  ~Browser() {
    using namespace std::chrono_literals;
    if (pid_ > 0) {
      (void)call("Browser.close", json::object(), "", std::chrono::seconds(5));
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
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  bool started() const { return pid_ > 0; }

  // Opens `url` in a new page and attaches to it.
  bool open(const std::string& url) {
    auto target = call("Target.createTarget", {{"url", url}});
    if (!target || !(*target)["result"].contains("targetId")) return false;
    return attach((*target)["result"]["targetId"]);
  }
  // Opens `url` in a new page whose every document runs `start_script`
  // first, with the network domain recording requests and the runtime
  // reporting exceptions; returns once the page's load event fired.
  bool open_with_script(const std::string& url, const std::string& start_script,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto target = call("Target.createTarget", {{"url", "about:blank"}});
    if (!target || !(*target)["result"].contains("targetId")) return false;
    if (!attach((*target)["result"]["targetId"])) return false;
    if (!command("Page.enable") || !command("Network.enable") || !command("Runtime.enable")) return false;
    if (!command("Page.addScriptToEvaluateOnNewDocument", {{"source", start_script}})) return false;
    events_.clear();
    if (!command("Page.navigate", {{"url", url}})) return false;
    return wait_event("Page.loadEventFired", limit);
  }

  // A DevTools command on the attached page; its answer, or nothing when it
  // failed or did not come.
  std::optional<json> command(const std::string& method, json params = json::object()) {
    auto r = call(method, std::move(params), session_);
    if (!r || r->contains("error")) return std::nullopt;
    return (*r)["result"];
  }

  // The value of a JavaScript expression in the page (a promise is
  // awaited); null when it threw or the page is not there.
  json eval(const std::string& expression) { return evaluate(expression).first; }
  // The value and, when the expression threw, the exception's text (empty
  // otherwise).
  std::pair<json, std::string> evaluate(const std::string& expression) {
    auto r = call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}},
                  session_);
    if (!r || !(*r).contains("result")) return {nullptr, "no answer"};
    const json& res = (*r)["result"];
    if (res.contains("exceptionDetails")) return {nullptr, res["exceptionDetails"].dump()};
    return {res["result"].value("value", json()), ""};
  }
  // Waits until the expression is true.
  bool wait_true(const std::string& expression, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (eval(expression) == json(true)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  // Events received so far with this method, oldest first.
  std::vector<json> events(std::string_view method) const {
    std::vector<json> out;
    for (const auto& e : events_) {
      if (e.value("method", "") == method) out.push_back(e);
    }
    return out;
  }
  bool wait_event(std::string_view method, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (!events(method).empty()) return true;
      if (!read_some(deadline)) return false;
    }
  }

  // A key pressed and released, as the keyboard would: `key` is the DOM key
  // value, `code` the physical key, `vk` its Windows key code; modifiers
  // are Alt 1, Ctrl 2, Meta 4, Shift 8.
  bool press(const std::string& key, const std::string& code, int vk, int modifiers = 0) {
    json down = {{"type", "keyDown"}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk},
                 {"nativeVirtualKeyCode", vk}, {"modifiers", modifiers}};
    if (key.size() == 1 && (modifiers & 6) == 0) down["text"] = key;
    if (key == "Enter" && (modifiers & 6) == 0) down["text"] = "\r";
    json up = down;
    up["type"] = "keyUp";
    up.erase("text");
    return command("Input.dispatchKeyEvent", down) && command("Input.dispatchKeyEvent", up);
  }
  // Text typed into the focused element (one input event).
  bool insert_text(const std::string& text) { return command("Input.insertText", {{"text", text}}).has_value(); }

  // The page laid out at this size (CSS pixels, device scale 1).
  bool set_size(int width, int height) {
    return command("Emulation.setDeviceMetricsOverride",
                   {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}})
        .has_value();
  }
  // A PNG of the page as it is now.
  bool screenshot(const std::filesystem::path& file) {
    auto r = command("Page.captureScreenshot", {{"format", "png"}});
    if (!r || !r->contains("data")) return false;
    const std::string png = base64_decode((*r)["data"].get<std::string>());
    if (png.size() < 8) return false;
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::binary);
    out << png;
    return static_cast<bool>(out);
  }

  static std::string base64_decode(std::string_view in) {
    auto value = [](char c) -> int {
      if (c >= 'A' && c <= 'Z') return c - 'A';
      if (c >= 'a' && c <= 'z') return c - 'a' + 26;
      if (c >= '0' && c <= '9') return c - '0' + 52;
      if (c == '+') return 62;
      if (c == '/') return 63;
      return -1;
    };
    std::string out;
    int bits = 0, acc = 0;
    for (char c : in) {
      const int v = value(c);
      if (v < 0) continue;
      acc = (acc << 6) | v;
      bits += 6;
      if (bits >= 8) {
        bits -= 8;
        out.push_back(static_cast<char>((acc >> bits) & 0xff));
      }
    }
    return out;
  }

 private:
  bool attach(const json& target_id) {
    auto attached = call("Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}});
    if (!attached || !(*attached)["result"].contains("sessionId")) return false;
    session_ = (*attached)["result"]["sessionId"].get<std::string>();
    return true;
  }

  // Reads what the browser sent until the deadline; events are kept,
  // answers go to `answers_`. False when nothing came in time or the pipe
  // closed.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || from_ < 0) return false;
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t n = ::read(from_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    for (auto nul = buf_.find('\0'); nul != std::string::npos; nul = buf_.find('\0')) {
      json msg = json::parse(buf_.substr(0, nul), nullptr, false);
      buf_.erase(0, nul + 1);
      if (!msg.is_object()) continue;
      if (msg.contains("id")) answers_.push_back(std::move(msg));
      else if (msg.contains("method")) {
        events_.push_back(std::move(msg));
        if (events_.size() > 20000) events_.pop_front();
      }
    }
    return true;
  }

  std::optional<json> call(const std::string& method, json params, const std::string& session = "",
                           std::chrono::milliseconds limit = std::chrono::seconds(60)) {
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
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if (it->value("id", -1) == id) {
          json reply = std::move(*it);
          answers_.erase(it);
          return reply;
        }
      }
      answers_.clear();  // answers to commands nobody waits for any more
      if (!read_some(deadline)) return std::nullopt;
    }
  }

  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_id_ = 1;
  std::string buf_;
  std::string session_;
  std::deque<json> answers_;
  std::deque<json> events_;
};

}  // namespace tarnwick::testsupport
