// The desktop window in the test's process, for the window tests: the real
// start-up, the GTK layer's window and page, the event loop and a real core
// against the fake model server. A script thread drives the window through
// tasks and reads the page back through evaluation; screenshots of what it
// checked are kept in build/screenshots/.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/cli.h"
#include "core/config.h"
#include "core/core_log.h"
#include "engine/test_core.h"
#include "gui/desktop.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "xvfb_display.h"
#ifdef TARNWICK_TEST_GTK
#include "x11_screen.h"
#endif

#if defined(TARNWICK_TEST_GTK) && defined(TARNWICK_GTK_MODULE_PATH)

namespace tarnwick::gui::window_test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline const fs::path kShots = TARNWICK_BINARY_DIR "/screenshots";

// What the script thread does with the running window: everything goes
// through the task channel, so it happens on the window's thread.
class Driver {
 public:
  Driver(app::EventLoop& loop, DesktopWindow& window, TaskSender tasks)
      : loop_(loop), window_(window), tasks_(std::move(tasks)) {}

  // Runs `fn` on the window's thread and waits for it.
  void on_loop(std::function<void(GuiState&)> fn) {
    auto done = std::make_shared<std::promise<void>>();
    auto got = done->get_future();
    tasks_.post([fn = std::move(fn), done](GuiState& s) {
      fn(s);
      done->set_value();
      return false;
    });
    EXPECT_EQ(got.wait_for(20s), std::future_status::ready) << "the window did not run the task";
  }

  // The page's value of `script` as JSON; none when it failed.
  std::optional<json> eval(const std::string& script) {
    auto answer = std::make_shared<std::promise<std::optional<json>>>();
    auto got = answer->get_future();
    // The window and the loop outlive the driver; the driver may not.
    tasks_.post([&window = window_, script, answer](GuiState&) {
      window.evaluate_json(script, [answer](std::optional<std::string> text, std::string) {
        answer->set_value(text ? util::json::parse(*text).value_or(json(nullptr)) : std::optional<json>());
      });
      return false;
    });
    if (got.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return got.get();
  }

  // Evaluates until `pred` accepts the value or `limit` passes.
  bool wait_for(const std::string& script, const std::function<bool(const json&)>& pred,
                std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (auto v = eval(script); v && pred(*v)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  bool page_shows(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return wait_for("document.body.innerText", [&](const json& v) {
      return v.is_string() && v.get<std::string>().find(text) != std::string::npos;
    }, limit);
  }

  // After two animation frames the page has painted what it shows; the
  // compositor then needs a moment to put it on the screen.
  void screenshot(const std::string& name) {
    EXPECT_TRUE(eval("window.__framed = 0; requestAnimationFrame(() => requestAnimationFrame(() => "
                     "window.__framed = 1)); 1"));
    EXPECT_TRUE(wait_for("window.__framed", [](const json& v) { return v == 1; }, 10s));
    std::this_thread::sleep_for(300ms);
    on_loop([name](GuiState&) { EXPECT_TRUE(testsupport::save_screenshot(kShots / name)); });
  }
  // Resizes the window and waits for the page to have that width.
  void resize(unsigned width, unsigned height) {
    unsigned long id = 0;
    on_loop([&](GuiState&) { id = window_.native_id(); });
    ASSERT_NE(id, 0u);
    testsupport::resize_window(id, width, height);
    EXPECT_TRUE(wait_for("window.innerWidth", [&](const json& v) { return v == width; }, 10s));
  }

  void close() {
    tasks_.post([&loop = loop_](GuiState&) {
      loop.control().exit = true;
      return false;
    });
  }

 private:
  app::EventLoop& loop_;
  DesktopWindow& window_;
  TaskSender tasks_;
};

class DesktopWindow_ : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::test_display().empty()) GTEST_SKIP() << "no display and no Xvfb";
    ASSERT_TRUE(llm_.start());
    Config cfg = config::default_config();
    cfg.provider.base_url = llm_.base_url() + "/v1";
    cfg.provider.model = "fake-model";
    cfg.provider.api_key = "test-key";
    cfg.browser.allow_remote = false;
    cfg.provider.images = "on";  // the panel's pictures go to the model
    auto core = ::testsupport::make_core(cfg, tmp_.path() / "data", tmp_.path() / "ws", cfg.provider.base_url);
    ASSERT_TRUE(core) << core.error().one_line();
    core_ = *core;
    corelog::set_path_source([log = log_path()] { return log; });
  }
  void TearDown() override {
    corelog::set_path_source({});
    llm_.stop();
  }
  fs::path log_path() const { return tmp_.path() / "core.log"; }
  std::string log_text() const {
    std::ifstream in(log_path());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs the window on this thread until `script`, on a thread of its own,
  // has finished; the window then closes.
  // `setup` runs on the window's thread before the loop does.
  Result<void> run_window(const std::optional<std::string>& prompt, const std::function<void(Driver&)>& script,
                          const std::function<void(DesktopWindow&)>& setup = {}) {
    main::CommandLine cl;
    cl.workspace = tmp_.path() / "ws";
    cl.prompt = prompt;
    cl.started = std::chrono::steady_clock::now();
    server::FrontEndContext context{core_, "127.0.0.1:1", &cl};
    DesktopOptions options;
    options.module_paths = {TARNWICK_GTK_MODULE_PATH};
    options.env = env_;
    std::thread driver;
    options.on_ready = [&](app::EventLoop& loop, DesktopWindow& window, const TaskSender& tasks) {
      if (setup) setup(window);
      driver = std::thread([&loop, &window, tasks, &script] {
        Driver d(loop, window, tasks);
        script(d);
        d.close();
      });
    };
    auto result = run_desktop(context, options);
    if (driver.joinable()) driver.join();
    return result;
  }

  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  ::tarnwick::testsupport::TempDir tmp_;
  std::shared_ptr<CoreState> core_;
  const config::Env* env_ = nullptr;  // null: the process's
};

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// A key the page's own handlers get, as if typed.
inline std::string key_script(const std::string& key, bool ctrl) {
  return "document.dispatchEvent(new KeyboardEvent('keydown', {key: '" + key + "', code: '" +
         (key == "`" ? std::string("Backquote") : std::string()) + "', ctrlKey: " + (ctrl ? "true" : "false") +
         ", bubbles: true})); 1";
}

}  // namespace tarnwick::gui::window_test

#endif
