// The desktop window in this process, on a display: the real start-up, the
// GTK layer's window and page, the event loop and a real core against the
// fake model server. A script thread drives the window through tasks and
// reads the page back through evaluation; screenshots of what it checked
// are kept in build/screenshots/ (window-*.png).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <mutex>
#include <future>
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

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(TARNWICK_TEST_GTK) && defined(TARNWICK_GTK_MODULE_PATH)

const fs::path kShots = TARNWICK_BINARY_DIR "/screenshots";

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
};

TEST_F(DesktopWindow_, APrefilledPromptStreamsIntoThePageAndTheWindowStaysOnIt) {
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("Hello from the fake model, streamed in pieces.", 6)));
  auto ran = run_window("say hello", [](Driver& d) {
    EXPECT_TRUE(d.page_shows("Hello from the fake model, streamed in pieces.")) << "the reply reached the page";
    EXPECT_TRUE(d.page_shows("say hello")) << "the prompt is the first user line";
    d.screenshot("window-streamed-reply.png");

    // The page tries to leave: refused, the page stays.
    EXPECT_TRUE(d.eval("location.href = 'https://example.com/'; 1"));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.eval("location.href"), json("vesk://app/"));
    EXPECT_EQ(d.eval("location.href = 'about:blank'; location.href"), json("vesk://app/"));
    // Local storage works: the page has a real origin.
    EXPECT_EQ(d.eval("localStorage.setItem('k', 'v'); localStorage.getItem('k')"), json("v"));
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
  const std::string log = log_text();
  EXPECT_NE(log.find("[gui] run start (prefill): say hello"), std::string::npos) << log;
  EXPECT_NE(log.find("[gui] blocked a navigation of the main window to https://example.com/"), std::string::npos)
      << log;
  EXPECT_NE(log.find("[gui] blocked a navigation of the main window to about:blank"), std::string::npos) << log;
  EXPECT_NE(log.find("[gui] entering the event loop"), std::string::npos);
}

TEST_F(DesktopWindow_, AMessageFromThePageAsksForApprovalAndTheAnswerRunsTheTool) {
  llm_.add_rule(fake_llm::chat_once(fake_llm::tool_response("bash", R"({"command":"touch made-by-the-window.txt"})")));
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("The file is made.")));
  auto ran = run_window(std::nullopt, [this](Driver& d) {
    EXPECT_TRUE(d.wait_for("typeof window.render", [](const json& v) { return v == "function"; }));
    d.screenshot("window-empty-chat.png");
    d.resize(900, 600);
    d.screenshot("window-narrow.png");
    d.resize(1280, 800);

    // Typed and sent the way the page sends it.
    EXPECT_TRUE(d.eval("window.ipc.postMessage(JSON.stringify({type: 'send', text: 'make the file'})); 1"));
    EXPECT_TRUE(d.wait_for("!document.getElementById('approval').hidden", [](const json& v) { return v == true; }))
        << "the approval card is shown";
    EXPECT_TRUE(d.page_shows("touch made-by-the-window.txt"));
    d.screenshot("window-approval.png");
    EXPECT_TRUE(d.eval("document.getElementById('apAllow').click(); 1"));
    EXPECT_TRUE(d.page_shows("The file is made."));
    EXPECT_TRUE(d.wait_for("document.getElementById('approval').hidden", [](const json& v) { return v == true; }));
    EXPECT_TRUE(fs::exists(tmp_.path() / "ws" / "made-by-the-window.txt"));
    d.screenshot("window-wide.png");
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
}

// What the panel reported, from the window's thread to the script's.
struct PanelLog {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lk(mu);
    lines.push_back(std::move(line));
  }
  bool has(const std::string& line) {
    std::lock_guard lk(mu);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::string all() {
    std::lock_guard lk(mu);
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
};

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

TEST_F(DesktopWindow_, ThePanelViewNavigatesKeepsItsHistoryAndTakesPictures) {
  const fs::path a = tmp_.path() / "a.html", b = tmp_.path() / "b.html";
  std::ofstream(a) << "<title>Page A</title><body style='background:#c33'>A";
  std::ofstream(b) << "<title>Page B</title><body style='background:#36c'>B";
  const std::string url_a = "file://" + a.string(), url_b = "file://" + b.string();
  PanelLog log;
  PanelView* panel = nullptr;
  auto ran = run_window(std::nullopt, [&](Driver& d) {
    d.on_loop([&](GuiState&) {});  // the panel below is open once a task has run
    ASSERT_NE(panel, nullptr);
    d.on_loop([&](GuiState&) {
      panel->place(PanelRect{700, 100, 400, 300}, true);
      std::string why;
      EXPECT_TRUE(panel->navigate(url_a, &why)) << why;
    });
    EXPECT_TRUE(eventually([&] { return log.has("title Page A") && log.has("loading off"); })) << log.all();
    d.on_loop([&](GuiState&) {
      std::string why;
      panel->navigate(url_b, &why);
    });
    EXPECT_TRUE(eventually([&] { return log.has("title Page B"); })) << log.all();
    bool back = false;
    d.on_loop([&](GuiState&) { back = panel->can_go_back(); });
    EXPECT_TRUE(back);
    d.on_loop([&](GuiState&) { panel->go_back(); });
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lk(log.mu);
      return std::count(log.lines.begin(), log.lines.end(), "title Page A") == 2;
    })) << log.all();
    d.screenshot("window-panel.png");

    // A refused address never loads.
    d.on_loop([&](GuiState&) {
      std::string why;
      panel->navigate("https://refused.test/", &why);
    });
    EXPECT_TRUE(eventually([&] { return log.has("blocked https://refused.test/ is not for the panel"); }))
        << log.all();
    EXPECT_FALSE(log.has("navigation https://refused.test/"));

    // What the page posts, and its picture.
    d.on_loop([&](GuiState&) { panel->evaluate("window.ipc.postMessage('from the panel')"); });
    EXPECT_TRUE(eventually([&] { return log.has("message from the panel"); })) << log.all();
    auto shot = std::make_shared<std::promise<std::optional<std::string>>>();
    d.on_loop([&](GuiState&) {
      panel->snapshot([shot](std::optional<std::string> png, std::string) { shot->set_value(std::move(png)); });
    });
    auto got = shot->get_future();
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
    const auto png = got.get();
    ASSERT_TRUE(png);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  }, [&](DesktopWindow& window) {
    PanelSpec spec;
    spec.init_script = "window.__panelScript = 1;";
    spec.check_navigation = [](const std::string& url) -> std::optional<std::string> {
      if (url.starts_with("https://refused.test")) return url + " is not for the panel";
      return std::nullopt;
    };
    spec.on_navigation = [&](const std::string& url) { log.add("navigation " + url); };
    spec.on_blocked = [&](const std::string& reason) { log.add("blocked " + reason); };
    spec.on_title = [&](const std::string& title) { log.add("title " + title); };
    spec.on_loading = [&](bool on) { log.add(on ? "loading on" : "loading off"); };
    spec.on_message = [&](std::string text) { log.add("message " + text); };
    std::string why;
    panel = window.open_panel(std::move(spec), &why);
    EXPECT_NE(panel, nullptr) << why;
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
  EXPECT_TRUE(log.has("navigation " + url_a)) << log.all();
  EXPECT_TRUE(log.has("loading on"));
}

#else
TEST(DesktopWindow_, NeedsTheGtkLayer) { GTEST_SKIP() << "built without the GTK layer or GTK3 for the tests"; }
#endif

}  // namespace
}  // namespace tarnwick::gui
