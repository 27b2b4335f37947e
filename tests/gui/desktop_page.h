// The built-in desktop page in headless Chromium, the way the desktop
// window runs it: the embedded document from a file, a `window.ipc` whose
// `postMessage` the test reads (installed as a document-start script, as the
// window installs its bridge), and `window.render` fed with the program's
// state payloads of a `GuiState` the test fills.
//
// Every message the page posts goes through the program's own parser the
// moment the test reads it; one it rejects fails the test.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/core_log.h"
#include "gui/protocol.h"
#include "state_payloads.h"
#include "support/devtools_browser.h"
#include "support/temp_dir.h"
#include "tools/pagecheck_browser.h"

namespace tarnwick::web {
extern const char kDesktopHtml[];
extern const std::size_t kDesktopHtmlSize;
}  // namespace tarnwick::web

namespace tarnwick::guitest {

inline std::string desktop_page() { return std::string(web::kDesktopHtml, web::kDesktopHtmlSize); }

// Short timers for tests that wait for one to run out; the others run with
// the page's own.
inline json short_timings() {
  return {{"confirm", 300}, {"deleteReset", 300}, {"queueHold", 300}, {"fileAsk", 20}, {"adTurn", 300},
          {"tick", 100}};
}

class DesktopPage : public ::testing::Test {
 public:
  using ms = std::chrono::milliseconds;

  void SetUp() override {
    if (!pagecheck::find_browser()) GTEST_SKIP() << "no Chromium, Chrome or Edge (TARNWICK_BROWSER or PATH)";
    dir_ = std::make_unique<testsupport::TempDir>("tarnwick-desktop-page");
    corelog::set_path_source([log = dir_->path() / "core.log"] { return log; });
    page_ = dir_->path() / "desktop.html";
    {
      std::ofstream out(page_, std::ios::binary);
      out << desktop_page();
    }
    std::filesystem::create_directories(dir_->path() / "profile");
    browser_ = std::make_unique<testsupport::Browser>(dir_->path() / "profile");
    ASSERT_TRUE(browser_->started());
    std::string stub = "window.__sent = [];"
                       "window.ipc = { postMessage: function (s) { window.__sent.push(String(s)); } };";
    if (!timings_.is_null()) stub += "window.veskTimings = " + timings_.dump() + ";";
    ASSERT_TRUE(browser_->open_with_script(url(), stub));
    ASSERT_TRUE(browser_->set_size(width_, height_));
    ASSERT_TRUE(wait_for("ready").is_object()) << "the page sent no ready";
  }
  void TearDown() override {
    if (browser_ && browser_->started()) {
      take();
      for (const auto& e : browser_->events("Runtime.exceptionThrown")) {
        ADD_FAILURE() << "the page threw: " << e["params"]["exceptionDetails"].dump().substr(0, 600);
      }
    }
    browser_.reset();
    corelog::set_path_source({});
  }

  std::string url() const { return "file://" + page_.string(); }
  testsupport::Browser& b() { return *browser_; }

  // Evaluates `js`; the test fails when it threw.
  json js(const std::string& code) {
    auto [value, err] = browser_->evaluate(code);
    EXPECT_EQ(err, "") << code.substr(0, 300);
    return value;
  }
  // Renders the state with the transcript lines from `from` on.
  void render(const GuiState& s, std::size_t from = 0) { render(payload(s, from)); }
  void render(const json& p) { EXPECT_EQ(js("window.render(" + p.dump() + "), true"), json(true)); }
  // Renders and reads `expression` in the same turn of the page, for values
  // the page's one-second timer would move.
  json render_then(const GuiState& s, const std::string& expression) {
    return js("window.render(" + payload(s).dump() + "), (" + expression + ")");
  }
  // Hands the page the website's lists as the state push does.
  void show_ads(const std::vector<gui::Ad>& ads) {
    js(gui::page_call(gui::PageCall::show_ads, gui::payload::ads_json(ads)) + ", true");
  }
  void show_models(const std::vector<gui::SiteModel>& models) {
    js(gui::page_call(gui::PageCall::show_models, gui::payload::site_models_json(models)) + ", true");
  }
  // A project whose folder exists, or is gone when `missing`.
  db::Project project(const std::string& id, const std::string& name, bool missing = false) {
    const auto root = dir_->path() / "code" / name;
    if (!missing) std::filesystem::create_directories(root);
    return {id, name, root.string(), 0};
  }

  // Messages posted since the last call, each read by the program's parser.
  std::vector<json> take() {
    const json raw = browser_->eval("JSON.stringify(window.__sent.splice(0))");
    std::vector<json> out;
    if (!raw.is_string()) return out;
    for (const auto& text : json::parse(raw.get<std::string>())) {
      const std::string posted = text.get<std::string>();
      if (auto m = gui::webview::parse_page_msg(posted); !m) {
        ADD_FAILURE() << "the page posted a message the program rejects: " << posted;
      } else if (std::holds_alternative<gui::msg::PageError>(*m)) {
        ADD_FAILURE() << "the page itself never posts page_error: " << posted;
      }
      out.push_back(json::parse(posted, nullptr, false));
    }
    seen_.insert(seen_.end(), out.begin(), out.end());
    return out;
  }
  // Forgets what was posted so far.
  void forget() {
    take();
    seen_.clear();
  }
  std::vector<json> seen(const std::string& type) {
    take();
    std::vector<json> out;
    for (const auto& m : seen_) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  // The first message of this type posted since `forget`; null when none
  // came within the limit.
  json wait_for(const std::string& type, ms limit = ms(15000)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = seen(type);
      if (!got.empty()) return got.front();
      if (std::chrono::steady_clock::now() > deadline) return nullptr;
      std::this_thread::sleep_for(ms(20));
    }
  }
  // Types of everything posted since `forget`, in order.
  std::vector<std::string> types() {
    take();
    std::vector<std::string> out;
    for (const auto& m : seen_) out.push_back(m.value("type", "?"));
    return out;
  }

  // DOM helpers; selectors and texts are JSON-quoted into the script.
  static std::string q(const std::string& s) { return json(s).dump(); }
  bool click(const std::string& selector) {
    return js("(function(){var e=document.querySelector(" + q(selector) + ");if(!e)return false;e.click();return true;})()") ==
           json(true);
  }
  // Clicks the first element matching `selector` whose text contains `text`.
  bool click_text(const std::string& selector, const std::string& text) {
    return js("(function(){var l=document.querySelectorAll(" + q(selector) + ");for(var i=0;i<l.length;i++){if(l[i].textContent.indexOf(" +
              q(text) + ")>=0){l[i].click();return true;}}return false;})()") == json(true);
  }
  std::string text_of(const std::string& selector) {
    const json v = js("(function(){var e=document.querySelector(" + q(selector) + ");return e?e.textContent:null;})()");
    return v.is_string() ? v.get<std::string>() : std::string("<missing " + selector + ">");
  }
  bool shown(const std::string& selector) {
    return js("(function(){var e=document.querySelector(" + q(selector) +
              ");return !!e && e.getClientRects().length>0 && e.getBoundingClientRect().width>0 &&"
              "getComputedStyle(e).visibility!=='hidden';})()") == json(true);
  }
  void focus(const std::string& selector) { js("document.querySelector(" + q(selector) + ").focus(), true"); }
  // Types into the message box as the keyboard would.
  void type_in_box(const std::string& text) {
    focus("#box");
    ASSERT_TRUE(browser_->insert_text(text));
  }
  void press(const std::string& key, int modifiers = 0) {
    struct Key {
      const char* key;
      const char* code;
      int vk;
    };
    static const Key keys[] = {{"Enter", "Enter", 13}, {"Escape", "Escape", 27}, {"ArrowUp", "ArrowUp", 38},
                               {"ArrowDown", "ArrowDown", 40}, {"Tab", "Tab", 9}, {"F2", "F2", 113}};
    for (const auto& k : keys) {
      if (key == k.key) {
        ASSERT_TRUE(browser_->press(k.key, k.code, k.vk, modifiers));
        return;
      }
    }
    ASSERT_EQ(key.size(), 1u) << key;
    const char c = key[0];
    const char upper = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_TRUE(browser_->press(key, std::string("Key") + upper, upper, modifiers));
  }
  std::string box_value() { return js("document.getElementById('box').value").get<std::string>(); }

  static constexpr int kShift = 8;
  static constexpr int kCtrl = 2;

  // Set by fixtures derived for one purpose, before SetUp runs.
  json timings_;  // null: the page's own timers
  int width_ = 1280, height_ = 800;

  std::unique_ptr<testsupport::TempDir> dir_;
  std::filesystem::path page_;
  std::unique_ptr<testsupport::Browser> browser_;
  std::vector<json> seen_;
};

class DesktopPageShortTimers : public DesktopPage {
 protected:
  DesktopPageShortTimers() { timings_ = short_timings(); }
};

}  // namespace tarnwick::guitest
