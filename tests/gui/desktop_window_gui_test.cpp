// The desktop window in this process, on a display (desktop_window.h): a
// streamed reply, approvals, the preview and terminal panels, the settings,
// attachments and the rewind. Screenshots are kept in build/screenshots/
// (window-*.png).
#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/cli.h"
#include "core/config.h"
#include "core/core_log.h"
#include "engine/startup_core.h"
#include "engine/test_core.h"
#include "gui/bridge.h"
#include "gui/desktop.h"
#include "gui/fake_site.h"
#include "gui/gui_fixture.h"
#include "run_program.h"
#include "workspace/test_repo.h"
#include "support/fake_llm.h"
#include "tools/jobs.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "xvfb_display.h"
#ifdef TARNWICK_TEST_GTK
#include "x11_screen.h"
#endif
// Last: the X headers it brings define names (Success, Status) others use.
#include "gui/desktop_window.h"

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

#if defined(TARNWICK_TEST_GTK) && defined(TARNWICK_GTK_MODULE_PATH)

using namespace window_test;

// The prompt given at the start begins a run without input from the page. The lambda runs on the
// script thread while the window's loop holds the test's thread; when it returns, the window
// closes, run_window comes back, and the complete log can be checked.
TEST_F(DesktopWindow_, APrefilledPromptStreamsIntoThePageAndTheWindowStaysOnIt) {
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("Hello from the fake model, streamed in pieces.", 6)));
  auto ran = run_window("say hello", [this](Driver& d) {
    EXPECT_TRUE(d.page_shows("Hello from the fake model, streamed in pieces.")) << "the reply reached the page";
    EXPECT_TRUE(d.page_shows("say hello")) << "the prompt is the first user line";
    d.screenshot("window-streamed-reply.png");

    // The page tries to leave: refused, the page stays.
    EXPECT_TRUE(d.eval("location.href = 'https://example.com/'; 1"));
    // A refused navigation changes nothing in the page that could be waited for, so the test
    // allows time for a wrong one to happen before it reads the address.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(d.eval("location.href"), json("vesk://app/"));
    // Address and assignment share one script, so this shows the page just after the attempt. The
    // refusal itself is confirmed from the log below.
    EXPECT_EQ(d.eval("location.href = 'about:blank'; location.href"), json("vesk://app/"));
    // The view asks about a navigation after the script has returned.
    EXPECT_TRUE(eventually([&] {
      return log_text().find("[gui] blocked a navigation of the main window to about:blank") != std::string::npos;
    }));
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

// The two replies are used in turn: the first asks for the tool, the second answers once the
// tool's result has been sent back. The message, the approval and the answer all pass through the
// page, so the test covers the way from page to program and back.
TEST_F(DesktopWindow_, AMessageFromThePageAsksForApprovalAndTheAnswerRunsTheTool) {
  llm_.add_rule(fake_llm::chat_once(fake_llm::tool_response("bash", R"({"command":"touch made-by-the-window.txt"})")));
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("The file is made.")));
  auto ran = run_window(std::nullopt, [this](Driver& d) {
    // window.render exists once the page's script has run; a message posted earlier could find no
    // page ready to show the result.
    EXPECT_TRUE(d.wait_for("typeof window.render", [](const json& v) { return v == "function"; }));
    d.screenshot("window-empty-chat.png");
    // resize returns after the page has taken the new width, so the next picture already shows the
    // narrow layout. The later call to 1280 by 800 brings the wide layout back for the remaining
    // steps.
    d.resize(900, 600);
    d.screenshot("window-narrow.png");
    d.resize(1280, 800);

    // Typed and sent the way the page sends it.
    EXPECT_TRUE(d.eval("window.ipc.postMessage(JSON.stringify({type: 'send', text: 'make the file'})); 1"));
    EXPECT_TRUE(d.wait_for("!document.getElementById('approval').hidden", [](const json& v) { return v == true; }))
        << "the approval card is shown";
    EXPECT_TRUE(d.page_shows("touch made-by-the-window.txt"));
    d.screenshot("window-approval.png");
    // Clicking the page's own button sends the answer through the page's handler. The trailing 1
    // gives the script a plain value to hand back as JSON.
    EXPECT_TRUE(d.eval("document.getElementById('apAllow').click(); 1"));
    EXPECT_TRUE(d.page_shows("The file is made."));
    EXPECT_TRUE(d.wait_for("document.getElementById('approval').hidden", [](const json& v) { return v == true; }));
    // The model's second reply is requested after the tool has ended, so with that reply on the
    // page the file must already exist.
    EXPECT_TRUE(fs::exists(tmp_.path() / "ws" / "made-by-the-window.txt"));
    d.screenshot("window-wide.png");
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
}

// Pages of a local dev server on 127.0.0.1, by path.
class DevPages {
 public:
  // The handler keeps `this` and looks pages up in pages_ while the server runs, so the object has
  // to stay where it was built.
  explicit DevPages(std::map<std::string, std::string> pages) : pages_(std::move(pages)) {
    site_.answer([this](const httplib::Request& req, httplib::Response& res) {
      // The path must match exactly; a request for something else, such as an icon the browser
      // asks for by itself, gets a 404.
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/html");
    });
  }
  std::string url(const std::string& path) const { return site_.url() + path; }

 private:
  std::map<std::string, std::string> pages_;
  // Declared after pages_, so it is destroyed first and its handler does not outlive the pages it
  // reads.
  vesk_site::testing::FakeSite site_;
};

// The panel's asynchronous answer, from the window's thread to the script's.
struct CallOutcome {
  // The callback holds its own share of the promise, so an answer that arrives after the waiting
  // side has given up and gone still has somewhere to go.
  std::shared_ptr<std::promise<PanelCallResult>> promise = std::make_shared<std::promise<PanelCallResult>>();
  // This is taken from the promise above when the object is built, so the order of the two members
  // matters.
  std::future<PanelCallResult> future = promise->get_future();
  PanelCallDone done() {
    return [p = promise](PanelCallResult r) { p->set_value(std::move(r)); };
  }
  // No value means that no answer came within 20 seconds; a call that failed is a value holding an
  // error. The future is used up by reading it, so one object serves one call.
  std::optional<PanelCallResult> get() {
    if (future.wait_for(20s) != std::future_status::ready) return std::nullopt;
    return future.get();
  }
};

// The panel belongs to the window's thread. The script thread therefore touches it and the state
// inside on_loop only, and waits for slow answers through a CallOutcome. The steps build on each
// other: the history check needs both pages, and the later calls expect to find Page A again.
TEST_F(DesktopWindow_, ThePreviewPanelLoadsLocalPagesRunsCallsInThePageAndTakesPictures) {
  DevPages pages({{"/a", "<title>Page A</title><body style='background:#c33'>A"},
                  {"/b", "<title>Page B</title><body style='background:#36c'>B"}});
  auto ran = run_window(std::nullopt, [&](Driver& d) {
    PanelView* panel = nullptr;
    d.on_loop([&](GuiState& s) { panel = s.ports.panel; });
    ASSERT_NE(panel, nullptr) << "the window opens its preview panel";
    // The title is copied out on the window's thread, and on_loop returns after the copy is made,
    // so the reference to the local string stays valid.
    auto title = [&] {
      std::string t;
      d.on_loop([&](GuiState& s) { t = s.browser.title; });
      return t;
    };
    d.on_loop([&](GuiState& s) {
      // The panel gets its place before the first page is opened, so it has an area to draw in.
      s.browser.rect = PanelRect{700, 100, 400, 300};
      bridge::open_in_panel(s, pages.url("/a"));
    });
    EXPECT_TRUE(eventually([&] { return title() == "Page A"; }));
    // The second page is what creates the history entry that going back needs.
    d.on_loop([&](GuiState& s) { bridge::open_in_panel(s, pages.url("/b")); });
    EXPECT_TRUE(eventually([&] { return title() == "Page B"; }));
    bool back = false;
    d.on_loop([&](GuiState&) { back = panel->can_go_back(); });
    EXPECT_TRUE(back);
    d.on_loop([&](GuiState&) { panel->go_back(); });
    EXPECT_TRUE(eventually([&] { return title() == "Page A"; }));
    d.screenshot("window-panel.png");

    // The calls run in the page's own world, where the automation script
    // is installed and no way to post to the program exists.
    CallOutcome kinds;
    d.on_loop([&](GuiState&) {
      panel->call_function(1, "return [typeof window.__vesk, typeof window.ipc, document.title];", kinds.done());
    });
    auto got = kinds.get();
    // Two things are checked: that an answer came at all, and that the call succeeded.
    ASSERT_TRUE(got && *got) << (got ? got->error() : "no answer");
    // Comparing parsed values leaves spacing out of it. Text that does not parse becomes null and
    // fails the comparison.
    EXPECT_EQ(util::json::parse(**got).value_or(json()), json::parse(R"(["object","undefined","Page A"])"));
    CallOutcome awaited;
    d.on_loop([&](GuiState&) {
      // The function's promise is awaited, so the answer is the resolved object and not the
      // promise.
      panel->call_function(2, "return await new Promise(r => setTimeout(() => r({n: 7}), 20));", awaited.done());
    });
    got = awaited.get();
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, R"({"n":7})");
    CallOutcome thrown;
    d.on_loop([&](GuiState&) { panel->call_function(3, "throw new Error('no such ref');", thrown.done()); });
    got = thrown.get();
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got) << "a throw is the call's failure";
    CallOutcome given_up;
    d.on_loop([&](GuiState&) {
      // This promise never settles, so the cancellation is what ends the call. Both lines run in
      // one task, and the number 4 ties them together.
      panel->call_function(4, "return await new Promise(() => {});", given_up.done());
      panel->cancel_call(4);
    });
    got = given_up.get();
    ASSERT_TRUE(got) << "a call given up still ends";
    EXPECT_FALSE(*got);

    CallOutcome picture;
    d.on_loop([&](GuiState&) { panel->capture_png(picture.done()); });
    got = picture.get();
    ASSERT_TRUE(got && *got) << (got ? got->error() : "no answer");
    // The first eight bytes are the fixed PNG signature, which shows that a real image came back
    // and not an error text.
    EXPECT_EQ((*got)->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // A remote address is refused by the panel's rules and never loads.
    d.on_loop([&](GuiState& s) {
      std::string why;
      s.ports.panel->navigate("https://refused.test/", &why);
    });
    std::optional<std::string> error;
    EXPECT_TRUE(eventually([&] {
      // The refusal shows up in the browser state, possibly after navigate has returned, so it is
      // polled on the window's thread.
      d.on_loop([&](GuiState& s) { error = s.browser.error; });
      return error.has_value();
    }));
    EXPECT_NE(error.value_or("").find("dev-server-only"), std::string::npos) << error.value_or("");
    std::string url;
    d.on_loop([&](GuiState& s) { url = s.browser.url; });
    // The address still names the page shown before, so the refused one did not replace it.
    EXPECT_EQ(url, pages.url("/a"));
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
  // The panel pointer in the core is guarded by this mutex, so it is held for the check even
  // though the window is gone.
  std::lock_guard lk(core_->panel_mu);
  EXPECT_FALSE(core_->panel) << "the browser tools go with the window";
}

// Five scripted replies drive one run: open the page, take a snapshot, click, take a picture, then
// answer in words. The tools' results are checked afterwards in the requests the fake server
// recorded. The terminal part that follows is typed by the user and needs no model.
TEST_F(DesktopWindow_, TheModelWorksThePreviewPanelAndTheUserRunsACommandInTheTerminalPanel) {
  DevPages pages(std::map<std::string, std::string>{{"/", "<title>Counter</title><h1>Dev page</h1>"
                        "<button onclick=\"document.title='Clicked'; this.textContent='Clicked it'\">Press me</button>"}});
  const std::string home = pages.url("/");
  llm_.add_rule(fake_llm::chat_once(fake_llm::tool_response("browser_navigate", json{{"url", home}}.dump())));
  llm_.add_rule(fake_llm::chat_once(fake_llm::tool_response("browser_snapshot", "{}")));
  // The page has a single button, and the click addresses it by the reference e1.
  llm_.add_rule(fake_llm::chat_once(fake_llm::tool_response("browser_click", R"({"ref":"e1"})")));
  llm_.add_rule(fake_llm::chat_once(fake_llm::tool_response("browser_screenshot", "{}")));
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("The button works.")));
  // The file's name is what `ls` has to print, which proves that the terminal works in the project
  // folder.
  std::ofstream(tmp_.path() / "ws" / "marker-in-project.txt") << "x\n";
  auto ran = run_window(std::nullopt, [&](Driver& d) {
    EXPECT_TRUE(d.wait_for("typeof window.render", [](const json& v) { return v == "function"; }));
    // The preview tab open, as the user opens it, so the panel has its place.
    EXPECT_TRUE(d.eval(key_script("l", true)));
    EXPECT_TRUE(d.eval("window.ipc.postMessage(JSON.stringify({type: 'send', text: 'check the dev page'})); 1"));
    // The click asks first, as the page's changes do: the user allows it.
    EXPECT_TRUE(d.wait_for("!document.getElementById('approval').hidden", [](const json& v) { return v == true; }))
        << "the click asks for approval";
    EXPECT_TRUE(d.page_shows("browser_click"));
    bool panel_hidden = false;
    d.on_loop([&](GuiState& s) { panel_hidden = !bridge::panel_shown(s); });
    EXPECT_TRUE(panel_hidden) << "the panel does not cover the approval card";
    d.screenshot("window-browser-approval.png");
    EXPECT_TRUE(d.eval("document.getElementById('apAllow').click(); 1"));
    // The click, the picture and the last reply all lie between the approval and this text, hence
    // the longer limit.
    EXPECT_TRUE(d.page_shows("The button works.", 60s));
    std::string title;
    d.on_loop([&](GuiState& s) { title = s.browser.title; });
    // The button's own handler sets this title, so it proves a click inside the page and not
    // merely a tool call that returned.
    EXPECT_EQ(title, "Clicked") << "the model's click reached the page";

    // The user's terminal panel runs a command in the project folder.
    EXPECT_TRUE(d.eval(key_script("`", true)));
    // Setting the value by script types nothing, so the Enter key is sent as an event of its own
    // to run the line.
    EXPECT_TRUE(d.eval("var i = document.getElementById('termLine'); i.value = 'ls'; "
                       "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); 1"));
    EXPECT_TRUE(d.wait_for("document.getElementById('console').innerText", [](const json& v) {
      return v.is_string() && v.get<std::string>().find("marker-in-project.txt") != std::string::npos;
    })) << d.eval("document.getElementById('console').innerText").value_or(json()).dump();
    d.screenshot("window-preview-and-terminal.png");
    // A command still running when the window closes.
    EXPECT_TRUE(d.eval("var i = document.getElementById('termLine'); i.value = 'sleep 60'; "
                       "i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); 1"));
    // The job must be seen running before the window closes; otherwise the check after run_window
    // could pass without a job ever having started.
    EXPECT_TRUE(eventually([] { return tools::jobs::any_running(); }));
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
  EXPECT_FALSE(tools::jobs::any_running()) << "the window's end stops the jobs still running";

  // The first request that carries `text`, by its order among the model's
  // requests; none when no request does.
  const auto requests = llm_.requests_to(fake_llm::Endpoint::chat_completions);
  // Chat requests repeat the conversation so far, so a text stays in the later ones too. The first
  // request that carries it is the one made right after the tool returned it.
  auto first_with = [&](const std::string& text) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < requests.size(); ++i)
      if (requests[i].body.find(text) != std::string::npos) return i;
    return std::nullopt;
  };
  // With one request per reply, request 0 carries the user's message, 1 the navigation's result, 2
  // the snapshot, 3 the click's result and 4 the picture.
  const auto navigated = first_with("Counter"), snapshot = first_with("Press me"),
             picture = first_with("data:image/png;base64,");
  ASSERT_TRUE(navigated && snapshot && picture) << "the navigation names the page, the snapshot its button, "
                                                   "and the screenshot reaches the model";
  EXPECT_LT(*navigated, *snapshot);
  EXPECT_LT(*snapshot, *picture);
  // The picture must arrive in the last request: in that count of five, index 4 plus 1 equals 5.
  EXPECT_EQ(*picture + 1, requests.size()) << "the picture goes with the request after the screenshot";
}

// The provider is a second fake server, apart from the one the window starts with. The window
// enters its address, model and key in the settings; a separate headless process then has to find
// them on disk. Both sides must use the same config and data folders, or the second start would
// see none of it.
TEST_F(DesktopWindow_, TheSettingsSetAProviderWithItsModelsAndTheNextStartUsesTheSavedKey) {
  fake_llm::Script provider_script;
  fake_llm::FakeLlm provider(provider_script);
  ASSERT_TRUE(provider.start());
  provider.set_models({fake_llm::ModelEntry{"model-a"}, fake_llm::ModelEntry{"model-b"}});
  provider.add_rule(fake_llm::chat_once(fake_llm::text_response("Answered with the saved key.")));
  const std::string address = provider.base_url() + "/v1";
  const fs::path home = tmp_.path() / "home", config_home = tmp_.path() / "cfg", data_home = tmp_.path() / "share";
  config::MapEnv env{{"HOME", home.string()}, {"XDG_CONFIG_HOME", config_home.string()},
                     {"XDG_DATA_HOME", data_home.string()}};
  // The window reads this local object through a pointer, so it has to outlive run_window; the
  // pointer is cleared once the window has ended.
  env_ = &env;
  // The window's core keeps its data where the next start looks for it.
  Config cfg = config::default_config();
  cfg.provider.base_url = llm_.base_url() + "/v1";
  cfg.provider.model = "fake-model";
  // This core replaces the one from SetUp. Its data lies in the `tarnwick` folder under the same
  // data home that the next start is given.
  auto core = ::testsupport::make_core(cfg, data_home / "tarnwick", tmp_.path() / "ws", cfg.provider.base_url);
  ASSERT_TRUE(core) << core.error().one_line();
  core_ = *core;

  auto ran = run_window(std::nullopt, [&](Driver& d) {
    EXPECT_TRUE(d.wait_for("typeof window.render", [](const json& v) { return v == "function"; }));
    EXPECT_TRUE(d.eval(key_script(",", true)));
    EXPECT_TRUE(d.wait_for("!document.getElementById('ovSettings').hidden", [](const json& v) { return v == true; }));
    // json(...).dump() turns the address into a quoted and escaped literal, so it can stand in the
    // script as it is.
    EXPECT_TRUE(d.eval("document.getElementById('setBase').value = " + json(address).dump() +
                       "; document.getElementById('setKey').value = 'sk-saved-1234'; "
                       "document.getElementById('setLoad').click(); 1"));
    EXPECT_TRUE(d.wait_for("document.getElementById('setModelList').innerText", [](const json& v) {
      return v.is_string() && v.get<std::string>().find("model-b") != std::string::npos;
    })) << "the provider's models are listed";
    d.screenshot("window-settings-models.png");
    // Typed as a person types: each field hears its input.
    EXPECT_TRUE(d.eval("[['setBase', " + json(address).dump() +
                       "], ['setModel', 'model-b'], ['setKey', 'sk-saved-1234']].forEach(([id, v]) => { "
                       "const f = document.getElementById(id); f.value = v; "
                       "f.dispatchEvent(new Event('input', {bubbles: true})); }); "
                       "document.getElementById('setSave').click(); 1"));
    EXPECT_TRUE(d.page_shows("`model-b` is available")) << "the check's diagnosis is shown";
    d.screenshot("window-settings-saved.png");
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
  env_ = nullptr;
  // The file is read after the window has ended, from the config home given in env.
  const std::string saved = ::tarnwick::gui::testing::read_file(config_home / "tarnwick" / "config.toml");
  EXPECT_NE(saved.find(address), std::string::npos) << saved;
  EXPECT_EQ(saved.find("sk-saved-1234"), std::string::npos) << "the key is kept apart from the configuration";
  bool keyed = false;
  // The check covers the requests made so far, so it has to come before they are cleared for the
  // next start.
  for (const auto& r : provider.requests())
    if (r.header("Authorization") == "Bearer sk-saved-1234") keyed = true;
  EXPECT_TRUE(keyed) << "the check and the model list used the typed key";

  // The next start: no key in the environment or the configuration.
  provider.clear_requests();
  // This environment names the folders but neither an address nor a key, so the address can come
  // from the saved configuration and the key from where the settings stored it.
  const testsupport::Outcome next = testsupport::run_program(
      {"--headless", "hello"},
      {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + config_home.string(), "XDG_DATA_HOME=" + data_home.string(),
       "PATH=/usr/bin:/bin"},
      tmp_.path() / "ws");
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_NE(next.out.find("Answered with the saved key."), std::string::npos) << next.out << next.err;
  std::vector<std::string> sent;
  for (const auto& r : provider.requests_to(fake_llm::Endpoint::chat_completions)) sent.push_back(r.header("Authorization"));
  ASSERT_FALSE(sent.empty()) << next.err;
  // The last chat request is compared, the one nearest to the answer that was printed.
  EXPECT_EQ(sent.back(), "Bearer sk-saved-1234");
}

// The run needs a committed file, a core with the snapshot hooks and an approved command that
// changes the file. Rewinding then has to undo two things, the file on disk and the messages in
// the page, while the request already recorded still shows the image that was sent.
TEST_F(DesktopWindow_, ADroppedImageReachesTheModelAndARewindPutsTheFileBack) {
  // A project under git: the run's snapshot is what a rewind puts back.
  testsupport::TestRepo repo(tmp_.path() / "ws");
  repo.init();
  repo.write("tracked.txt", "original\n");
  // The commit gives git a known state of the file, with "original" as the content the rewind has
  // to restore.
  repo.commit();
  const fs::path tracked = repo.dir() / "tracked.txt";
  // The core as the program opens it, with the run's snapshot hooks.
  auto opened = ::testsupport::open_core_in(tmp_.path() / "share", core_->config, repo.dir());
  ASSERT_TRUE(opened) << opened.error().one_line();
  core_ = *opened;
  llm_.add_rule(fake_llm::chat_once(fake_llm::tool_response("bash", R"({"command":"echo changed > tracked.txt"})")));
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("Changed it.")));
  auto ran = run_window(std::nullopt, [&](Driver& d) {
    EXPECT_TRUE(d.wait_for("typeof window.render", [](const json& v) { return v == "function"; }));
    // A 1x1 PNG dropped on the message box, as a file from the desktop.
    EXPECT_TRUE(d.eval(
        "const b = Uint8Array.from(atob('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='), "
        "c => c.charCodeAt(0)); const t = new DataTransfer(); t.items.add(new File([b], 'dot.png', {type: 'image/png'})); "
        "document.getElementById('boxWrap').dispatchEvent(new DragEvent('drop', {dataTransfer: t, bubbles: true, "
        "cancelable: true})); 1"));
    // The attachment is handled outside the drop event, so the test waits for its marker before
    // editing the message.
    EXPECT_TRUE(d.wait_for("document.getElementById('box').value", [](const json& v) {
      return v.is_string() && v.get<std::string>().find("[image: ") != std::string::npos;
    })) << "the attachment's marker lands in the message box";
    // The words go in front of the marker and do not replace it, because the marker ties the image
    // to the message. The input event tells the page about a value set by script.
    EXPECT_TRUE(d.eval("const x = document.getElementById('box'); x.value = 'change the file\\n' + x.value; "
                       "x.dispatchEvent(new Event('input', {bubbles: true})); "
                       "document.getElementById('sendBtn').click(); 1"));
    EXPECT_TRUE(d.wait_for("!document.getElementById('approval').hidden", [](const json& v) { return v == true; }));
    EXPECT_TRUE(d.eval("document.getElementById('apAllow').click(); 1"));
    EXPECT_TRUE(d.page_shows("Changed it."));
    // The change must be on disk before the rewind; otherwise the file would read "original"
    // without anything having been restored.
    EXPECT_TRUE(eventually([&] { return ::tarnwick::gui::testing::read_file(tracked) == "changed\n"; }));
    d.screenshot("window-before-rewind.png");

    // Rewind to the message: two clicks, as the button asks.
    EXPECT_TRUE(d.eval("const r = document.querySelector('.row.user .rewind'); r.click(); r.click(); 1"));
    EXPECT_TRUE(eventually([&] { return ::tarnwick::gui::testing::read_file(tracked) == "original\n"; }))
        << "the file is back";
    // The wait is for a text to disappear, so an answer that is not a string does not count as
    // gone.
    EXPECT_TRUE(d.wait_for("document.body.innerText", [](const json& v) {
      return v.is_string() && v.get<std::string>().find("Changed it.") == std::string::npos;
    })) << "the messages after it are gone";
    d.screenshot("window-after-rewind.png");
  });
  ASSERT_TRUE(ran) << ran.error().one_line();
  const auto requests = llm_.requests_to(fake_llm::Endpoint::chat_completions);
  ASSERT_FALSE(requests.empty());
  // The image belongs to the user's message, so it must already be in the first request, encoded
  // as a data URL.
  EXPECT_NE(requests.front().body.find("data:image/png;base64,"), std::string::npos)
      << "the dropped image goes with the message";
  EXPECT_TRUE(fs::exists(tmp_.path() / "ws" / ".tarnwick" / "attachments"));
}

#else
// The fixture of this name is not defined in this build, so a plain TEST can take over the suite
// name. A filter for the suite then finds a skipped test with its reason instead of nothing.
TEST(DesktopWindow_, NeedsTheGtkLayer) { GTEST_SKIP() << "built without the GTK layer or GTK3 for the tests"; }
#endif

}  // namespace
}  // namespace tarnwick::gui
