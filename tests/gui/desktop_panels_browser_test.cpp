// The desktop page's panels and overlays in headless Chromium: the preview
// area, the code panel, agents and office, ads, the model picker, settings,
// login, changes, token usage, the console, the sidebar and the status line.
#include "desktop_page.h"

namespace tarnwick::guitest {
namespace {

using namespace std::chrono_literals;

// The chat "c1" on screen, titled "Chat".
GuiState with_chat() { return chat_on_screen("c1", "Chat"); }
// Takes the lines by value, so a test can keep its own growing vector and pass a copy for each
// later moment of the same chat. The state is busy, as during a run, so the lines read as work in
// progress.
GuiState with_lines(std::vector<ChatLine> lines) {
  GuiState s = with_chat();
  s.lines = std::move(lines);
  s.busy = true;
  return s;
}

// The order of messages matters here as much as their content. Opening announces visibility first
// and the rectangle after it, and closing ends with the visibility message, so no rectangle is
// reported for a panel that has just gone.
TEST_F(DesktopPage, PreviewAreaReportsItsRectangleOnlyWhenItChanges) {
  render(with_chat());
  // Drops what the first render made the page send, so that sent[0] below is the first message
  // caused by the click.
  forget();
  ASSERT_TRUE(click("#btnPreview"));
  ASSERT_TRUE(wait_for("panel_rect").is_object());
  auto sent = types();
  // At least two rather than exactly two: the layout may settle in more than one report. The
  // assertion also guards the indexing that follows.
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent[0], "panel_visible");
  EXPECT_EQ(seen("panel_visible")[0], json({{"type", "panel_visible"}, {"visible", true}}));
  const json rect = seen("panel_rect")[0];
  // Measured by the page itself, in CSS pixels and relative to the viewport. The numbers can be
  // compared without scaling because the reported dpr is 1.
  const json area = js("(function(){var r=document.getElementById('pvArea').getBoundingClientRect();return [r.left,r.top,r.width,r.height];})()");
  EXPECT_EQ(json::array({rect["x"], rect["y"], rect["w"], rect["h"]}), area);
  EXPECT_EQ(rect["dpr"], 1);
  // Paints and frames that move nothing send nothing.
  forget();
  render(with_chat());
  // The inner callback runs one frame after the outer one, so a report put off to the next frame
  // has had its turn before the list is checked for being empty.
  js("new Promise(function (r) { requestAnimationFrame(function () { requestAnimationFrame(r); }); })");
  EXPECT_TRUE(seen("panel_rect").empty());
  // A window resize moves it: one report for the new place.
  ASSERT_TRUE(b().set_size(1100, 700));
  ASSERT_TRUE(wait_for("panel_rect").is_object());
  // wait_for is satisfied by the first report. The extra 200 ms let later ones arrive, so the
  // count of one below means a single report and not merely the first of several.
  js("new Promise(function (r) { setTimeout(r, 200); })");
  auto after = seen("panel_rect");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0]["w"], rect["w"]);
  // Every overlay hides the native view while it is open.
  forget();
  ASSERT_TRUE(click("#railHistory"));
  // The whole list is compared, so a second hide message, or a show message in between, would fail
  // as well.
  EXPECT_EQ(seen("panel_visible"), std::vector<json>{json({{"type", "panel_visible"}, {"visible", false}})});
  press("Escape");
  ASSERT_TRUE(wait_for("panel_rect").is_object());
  // The list now holds the hide from opening History and then the show from closing it, so the
  // last entry is the one to check.
  EXPECT_EQ(seen("panel_visible").back(), json({{"type", "panel_visible"}, {"visible", true}}));
  // Collapsing says so before anything else.
  forget();
  ASSERT_TRUE(click("#rightClose"));
  // An absence can't be waited for, so the page gets 100 ms to send something more. The next check
  // compares all message types, and a rectangle sent while the panel closes would fail it.
  js("new Promise(function (r) { setTimeout(r, 100); })");
  EXPECT_EQ(types(), std::vector<std::string>{"panel_visible"});
  EXPECT_EQ(seen("panel_visible")[0]["visible"], false);
}

TEST_F(DesktopPage, AddressBarTurnsTypedTextIntoAnAddress) {
  render(with_chat());
  ASSERT_TRUE(click("#btnPreview"));
  struct Case {
    const char* typed;
    const char* url;
  };
  const Case cases[] = {
      {":3000", "http://localhost:3000"},
      {"localhost:8080/app", "http://localhost:8080/app"},
      {"localhost", "http://localhost"},
      {"127.0.0.1:5000", "http://127.0.0.1:5000"},
      {"192.168.1.20:8000/path", "http://192.168.1.20:8000/path"},
      {"example.com", "https://example.com"},
      {"docs.example.com/guide?x=1", "https://docs.example.com/guide?x=1"},
      {"myhost:8080", "https://myhost:8080"},
      {"http://already.example/", "http://already.example/"},
      {"about:blank", "about:blank"},
      {"ftp://files.example/", "ftp://files.example/"},
      {"  example.org  ", "https://example.org"},
  };
  for (const auto& c : cases) {
    forget();
    // Focus is set again in each round, because the key press goes to the focused element and the
    // previous Enter may have moved the focus away.
    focus("#pvAddr");
    js("document.getElementById('pvAddr').value = " + q(c.typed) + "; true");
    press("Enter");
    EXPECT_EQ(wait_for("browse", 5s), json({{"type", "browse"}, {"url", c.url}})) << c.typed;
  }
  // Pasted text that holds a link navigates to the link.
  forget();
  // A paste event made by script inserts no text of its own, so the browse message can come only
  // from the page's paste handler, which has to pick the link out of the sentence around it.
  js("(function(){var dt=new DataTransfer();dt.setData('text/plain','see https://paste.example/x for it');"
     "document.getElementById('pvAddr').dispatchEvent(new ClipboardEvent('paste',{clipboardData:dt,bubbles:true,cancelable:true}));"
     "return true;})()");
  EXPECT_EQ(wait_for("browse", 5s), json({{"type", "browse"}, {"url", "https://paste.example/x"}}));
}

TEST_F(DesktopPage, PreviewChromeFollowsTheProgram) {
  render(with_chat());
  EXPECT_FALSE(shown("#right"));
  // Ctrl+L opens the panel and focuses the address bar.
  press("l", kCtrl);
  EXPECT_TRUE(shown("#previewPane"));
  EXPECT_EQ(js("document.activeElement.id"), json("pvAddr"));
  ASSERT_TRUE(click("#rightClose"));
  // The program showing a page opens the collapsed panel.
  GuiState showing = with_chat();
  showing.browser.url = "http://localhost:3000/";
  // Going forward is left at its default, so the check on the two buttons below shows that each
  // follows its own flag: Back is enabled while Forward stays disabled.
  showing.browser.visible = showing.browser.loading = showing.browser.can_back = true;
  render(showing);
  EXPECT_TRUE(shown("#previewPane"));
  EXPECT_EQ(js("document.getElementById('pvAddr').value"), json("http://localhost:3000/"));
  EXPECT_TRUE(shown("#pvLoad"));
  EXPECT_EQ(js("[document.getElementById('pvBack').disabled, document.getElementById('pvFwd').disabled]"), json({false, true}));
  // Closed by the user, the same page does not open it again.
  ASSERT_TRUE(click("#rightClose"));
  // Only the loading flag changes while the URL stays the same. This is a new state from the
  // program but not a new page, so it must not undo the user's choice to close the panel.
  showing.browser.loading = false;
  render(showing);
  EXPECT_FALSE(shown("#right"));
  // An error is shown in the area.
  ASSERT_TRUE(click("#btnPreview"));
  // The message is set through the program's own state function. Its backticks and dash must reach
  // the page unchanged, as plain text and not as formatted markup.
  gui::state::set_panel_error(showing, "Blocked: `file:///etc` — the panel only loads http(s) pages.");
  render(showing);
  EXPECT_TRUE(shown("#pvError"));
  EXPECT_EQ(text_of("#pvErrText"), "Blocked: `file:///etc` — the panel only loads http(s) pages.");
  // Without a page, the empty state offers the dev server.
  render(with_chat());
  EXPECT_TRUE(shown("#pvEmpty"));
  EXPECT_EQ(text_of("#pvDev"), "Start the dev server");
  forget();
  ASSERT_TRUE(click("#pvReload"));  // reload only with a URL
  EXPECT_TRUE(seen("nav_reload").empty());
}

// Each render passes the whole transcript again with a line or two more. The first holds just the
// user's line and sets the baseline, so the write that follows counts as new work and opens the
// panel.
TEST_F(DesktopPage, WritesAndChecksShowInTheCodePanel) {
  std::vector<ChatLine> lines = {line("u", "› write it")};
  render(with_lines(lines));
  EXPECT_FALSE(shown("#right"));
  lines.push_back(line("w", "⏺ write(src/app.py)"));
  render(with_lines(lines));
  EXPECT_TRUE(shown("#codePane"));
  EXPECT_EQ(text_of("#codeActText"), "Writing file...");
  EXPECT_EQ(text_of("#codePath"), "Vesk is modifying src/app.py...");
  lines.push_back(line("w", "  ✓ write"));
  // The write has ended with its ✓ line, so the newest unfinished call is the check, and the label
  // moves from writing to reviewing.
  lines.push_back(line("w", "⏺ check_page(http://localhost:3000)"));
  render(with_lines(lines));
  EXPECT_EQ(text_of("#codeActText"), "Reviewing code...");
  // A failed check changes the badge while the chat is still busy; the [verify] line added later
  // replaces that with the verified badge.
  lines.push_back(line("w", "  ✗ check_page"));
  render(with_lines(lines));
  EXPECT_EQ(text_of("#codeBadge"), "⚠ Fixing mistakes...");
  lines.push_back(line("s", "[verify] all checks passed"));
  render(with_lines(lines));
  EXPECT_EQ(text_of("#codeBadge"), "✓ Clean & Verified");

  // A chat loaded with old writes does not open the panel.
  ASSERT_TRUE(click("#rightClose"));
  // A different chat id makes this the first sight of its transcript. The chat is busy and its
  // edit has no result line yet, but neither is a reason to open the panel, since the edit was
  // there on arrival.
  GuiState loaded = chat_on_screen("c9", "Loaded");
  loaded.lines = {line("w", "⏺ edit({\"path\":\"b.py\"})")};
  loaded.busy = true;
  render(loaded);
  EXPECT_FALSE(shown("#right"));
  // A new active file opens it once.
  GuiState writing = chat_on_screen("c9", "Loaded");
  writing.active_file = gui::ActiveFile{"src/app.py", "/w/src/app.py", "print('hi')\n", "✓ Saved"};
  render(writing);
  EXPECT_TRUE(shown("#codePane"));
  EXPECT_EQ(text_of("#codeText"), "print('hi')\n");
  ASSERT_TRUE(click("#rightClose"));
  // The identical state again: the file is no longer new, so the panel stays as the user left it.
  render(writing);
  EXPECT_FALSE(shown("#right"));
}

TEST_F(DesktopPage, AgentsBoxAndOffice) {
  GuiState s = with_chat();
  // The set covers the states a row can show: working, queued, done and stopped. It also has
  // deep-1, which gets a row but no buttons, and o1, which belongs to chat c2 and must not appear.
  // Five of the six therefore count for c1.
  s.agents = {agent(s, "a1", "c1", "engineering-director", "working", 5), agent(s, "a2", "c1", "qa-worker", "queued"),
              agent(s, "a3", "c1", "worker-3", "done"), agent(s, "a4", "c1", "worker-4", "stopped"),
              agent(s, "deep-1", "c1", "attempt 1", "working"), agent(s, "o1", "c2", "worker-9", "working")};
  s.agents[1].task = "test it\nmore";  // no work order: no label
  s.agents[2].detail = "merged";
  s.places = 4;
  s.running = {"c1"};
  // The chat's own 600 input and 400 output tokens make 1.0K. The office bar below shows 7.0K, so
  // the tokens of its agents are added on top.
  s.usage["c1"] = {1, 600, 0, 0, 400};
  render(s);
  // A done agent shows its detail when it has one, here "merged", in place of a plain status word.
  // Five texts for six agents also show that o1 is left out.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('.agent .as .grow'), function (s) { return s.textContent; })"),
            json::array({"Working", "Waiting for a free place", "merged", "Stopped", "Working"}));
  EXPECT_EQ(js("document.querySelectorAll('.agent[data-id=\"deep-1\"] button').length"), json(0));
  EXPECT_EQ(js("document.querySelectorAll('.agent[data-id=a1] button').length"), json(2));
  EXPECT_EQ(js("document.querySelectorAll('.agent[data-id=a3] button').length"), json(1));
  // The task has two lines and the row shows just the first.
  EXPECT_EQ(text_of(".agent[data-id=a2] .at"), "test it");
  EXPECT_EQ(js("document.querySelector('.agent[data-id=o1]')"), json(nullptr)) << "another chat's agent";
  // The time of a running agent keeps counting; a finished one's does not.
  EXPECT_EQ(text_of(".agent[data-id=a3] .atime"), "12s");
  // No render happens during this wait, so the page's own timer has to move the number. parseInt
  // reads the digits before the "s", and "at least 6" tolerates a slow machine where an exact
  // value might be missed.
  ASSERT_TRUE(b().wait_true("parseInt(document.querySelector('.agent[data-id=a1] .atime').textContent, 10) >= 6", 10s));
  EXPECT_EQ(text_of(".agent[data-id=a3] .atime"), "12s");
  // Collapsing is remembered.
  ASSERT_TRUE(click("#agentsToggle"));
  EXPECT_EQ(js("localStorage.getItem('vesk.agents.collapsed')"), json("1"));
  EXPECT_EQ(js("document.querySelectorAll('.agent').length"), json(0));
  ASSERT_TRUE(click("#agentsToggle"));

  ASSERT_TRUE(click("#officeBtn"));
  EXPECT_TRUE(shown("#ovOffice"));
  EXPECT_NE(text_of("#offBody").find("1 of 5 staffed"), std::string::npos);
  // textContent joins a desk's department, role and task without spaces, hence
  // "Engineeringengineering-directortidy the parser". The qa-worker does not staff the QA desk,
  // which is why the count above is 1 of 5.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#offBody .floor')[1].querySelectorAll('.desk'),"
               "function (d) { return d.textContent; })"),
            json::array({"Productnot staffed", "Researchnot staffed", "Engineeringengineering-directortidy the parser",
                         "Designnot staffed", "QAnot staffed"}));
  EXPECT_EQ(text_of("#offBar"), "Places busy 2 of 4Tokens 7.0KTime 12sAgents 5");
  // The desk exists but can't be clicked, in line with deep-1 having no buttons in the agents box.
  // If the desk were missing, the script would fail instead of giving a value.
  EXPECT_EQ(js("document.querySelector('#offBody .desk[data-id=\"deep-1\"]').disabled"), json(true));
  forget();
  // A click on a desk does two things: it asks the program to load the chat with the agent's id,
  // and it closes the office.
  ASSERT_TRUE(click("#offBody .desk[data-id=a4]"));
  EXPECT_EQ(wait_for("load"), json({{"type", "load"}, {"id", "a4"}}));
  EXPECT_FALSE(shown("#ovOffice"));
  // More than 8 desk agents: the newest 8, and the subtitle says so.
  GuiState many = with_chat();
  // Ten agents, w0 to w9, where the later ones count as newer. With room for 8, w0 and w1 drop out
  // and w9 stays, which the checks on the two ends of the range confirm.
  for (int i = 0; i < 10; ++i) many.agents.push_back(agent(many, fmt::format("w{}", i), "c1", fmt::format("worker-{}", i), "working"));
  many.places = 0;
  render(many);
  ASSERT_TRUE(click("#officeBtn"));
  EXPECT_EQ(text_of("#offSub"), "the newest 8 of 10 agents");
  EXPECT_EQ(js("document.querySelector('#offBody .desk[data-id=w0]')"), json(nullptr));
  EXPECT_NE(js("document.querySelector('#offBody .desk[data-id=w9]')"), json(nullptr));
  EXPECT_EQ(text_of("#offBar").substr(0, 13), "Places busy 1");
}

// The short timers matter: the square ads have to change places within the 10 second waits below.
TEST_F(DesktopPageShortTimers, AdsFillTheirPlacesTakeTurnsAndCountViewsOnce) {
  render(with_chat());
  show_ads({{1, "Square one", "b", "https://one.example/x", "right", "data:image/png;base64,iVBORw0KGgo="},
            {2, "Square two", "b", "https://two.example/", "right", std::nullopt},
            {3, "Banner", "b", "https://three.example/", "middle", std::nullopt}});
  EXPECT_TRUE(shown("#adSquare"));
  EXPECT_TRUE(shown("#adBanner"));
  // The banner shows the host of the ad's address as well as its text.
  EXPECT_NE(text_of("#adBanner").find("three.example"), std::string::npos);
  EXPECT_NE(text_of("#adSquare").find("Square"), std::string::npos);
  // The square ads take turns (which one is first depends on the turns
  // since the page loaded); each counts as viewed once.
  ASSERT_TRUE(b().wait_true("document.getElementById('adSquare').textContent.indexOf('Square two') >= 0", 10s));
  ASSERT_TRUE(b().wait_true("document.getElementById('adSquare').textContent.indexOf('Square one') >= 0", 10s));
  std::vector<int> viewed;
  for (const auto& m : seen("ad_view")) viewed.push_back(m["id"]);
  // The order of views depends on which square ad came first, so the ids are sorted. The whole
  // list is compared, and an ad counted twice would show up as an extra entry.
  std::sort(viewed.begin(), viewed.end());
  EXPECT_EQ(viewed, (std::vector<int>{1, 2, 3}));
  // A narrow window hides the margin: without a banner ad, square ads take the banner place.
  forget();
  show_ads({{1, "Square one", "b", "https://one.example/x", "right", std::nullopt}});
  ASSERT_TRUE(b().set_size(900, 640));
  ASSERT_TRUE(b().wait_true("document.getElementById('adBanner').textContent.indexOf('Square one') >= 0", 10s));
  EXPECT_FALSE(shown("#adSquare"));
  // Ad 1 was already counted in the square place. Neither being sent again in a new list nor
  // moving to the banner place makes it a new view.
  EXPECT_TRUE(seen("ad_view").empty());
}

TEST_F(DesktopPage, ModelPickerShowsPricesAndTicksTheCurrentModel) {
  GuiState s = with_chat();
  s.settings.model = "b";
  render(s);
  // Alpha costs the same both ways and gets a single price. Beta's two prices differ and are shown
  // apart, with 0.126 rounded to 0.13.
  show_models({{"a", "Alpha", 0.5, 0.5}, {"b", "Beta", 0.126, 2.5}});
  EXPECT_EQ(text_of("#modelText"), "Beta");
  ASSERT_TRUE(click("#modelBtn"));
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#menu .mi.model'), function (m) { return m.textContent; })"),
            json::array({"AlphaRs 0.5 / 1M", "✓ BetaRs 0.13 in · Rs 2.5 out / 1M"}));
  // Picking the current one sends nothing.
  ASSERT_TRUE(click_text("#menu .mi", "Beta"));
  EXPECT_TRUE(seen("pick_model").empty());
}

TEST_F(DesktopPage, SettingsSendWhatChanged) {
  GuiState s = with_chat();
  s.settings.base_url = "https://api.example.com/v1";
  s.settings.model = "m";
  s.settings.reasoning_effort = "high";
  s.settings.system_prompt = "Be brief.";
  s.settings.prompt_replaces = false;
  // A float 0.7 becomes about 0.69999999 when widened to a double. The page must not take that
  // difference for an edit: the first save below sends no temperature.
  s.settings.temperature = 0.7f;
  s.settings.models = {"m", "n"};
  render(s);
  ASSERT_TRUE(click("#footSettings"));
  EXPECT_EQ(text_of("#setKeyBadge"), "No key saved");
  EXPECT_EQ(text_of("#setAccText"), "Not signed in. Vesk uses the provider below.");
  EXPECT_EQ(js("document.getElementById('setEffort').value"), json("high"));
  // Nothing changed: only the provider settings, without a key.
  forget();
  // All message types are compared, so an untouched prompt or temperature that was sent anyway
  // would fail. The settings message has no api_key member at all, rather than an empty one.
  ASSERT_TRUE(click("#setSave"));
  EXPECT_EQ(types(), std::vector<std::string>{"save_settings"});
  EXPECT_EQ(seen("save_settings")[0], json({{"type", "save_settings"}, {"base_url", "https://api.example.com/v1"}, {"model", "m"},
                                            {"reasoning_effort", "high"}}));
  // A typed key, a picked model, a new prompt and the model's own temperature.
  forget();
  // The key is set without an input event, so it has to be read from the field at the time of
  // saving. The prompt below does get an event, because its character count is updated from it.
  js("document.getElementById('setKey').value = 'sk-typed'; true");
  ASSERT_TRUE(click_text("#setModelList button", "n"));
  ASSERT_TRUE(click(".setTabs [data-tab=prompt]"));
  js("var p = document.getElementById('setPrompt'); p.value = 'Be very brief.'; p.dispatchEvent(new Event('input')); true");
  EXPECT_EQ(text_of("#setPromptSize"), "14 characters");
  ASSERT_TRUE(click("#setReplace [data-replace='1']"));
  // The model's own temperature is sent as null, which keeps it apart from any number, zero
  // included.
  ASSERT_TRUE(click("#setTempDefault"));
  ASSERT_TRUE(click("#setSave"));
  EXPECT_EQ(seen("save_settings")[0], json({{"type", "save_settings"}, {"base_url", "https://api.example.com/v1"}, {"model", "n"},
                                            {"reasoning_effort", "high"}, {"api_key", "sk-typed"}}));
  EXPECT_EQ(seen("save_prompt")[0], json({{"type", "save_prompt"}, {"text", "Be very brief."}, {"replace", true}}));
  EXPECT_EQ(seen("save_temperature")[0], json({{"type", "save_temperature"}, {"value", nullptr}}));
  // The key field is emptied after saving, so the typed key does not stay in the page and a later
  // save does not send it again.
  EXPECT_EQ(js("document.getElementById('setKey').value"), json(""));
  // A preset temperature.
  forget();
  // The dialog stays open after a save, so the next change can be made at once. The value must
  // arrive as the number 0.2 and not as the attribute's text.
  ASSERT_TRUE(click("[data-preset='0.2']"));
  ASSERT_TRUE(click("#setSave"));
  EXPECT_EQ(seen("save_temperature")[0], json({{"type", "save_temperature"}, {"value", 0.2}}));
  // A saved key, and a failed model list whose sequence is new.
  s.settings.has_key = true;
  s.settings.models_error_seq = 2;
  s.settings.models_error = "401 Unauthorized";
  render(s);
  EXPECT_EQ(text_of("#setKeyBadge"), "Key saved");
  EXPECT_EQ(text_of("#setStatus"), "401 Unauthorized");
  ASSERT_TRUE(click("#setLoad"));
  EXPECT_EQ(text_of("#setLoad"), "Loading…");
  s.settings.has_key = false;
  // The sequence goes from 2 to 3, which marks this error as news since the click on the button.
  // It replaces the old text and also ends the "Loading…" label.
  s.settings.models_error_seq = 3;
  s.settings.models_error = "no such host";
  render(s);
  EXPECT_EQ(text_of("#setStatus"), "no such host");
  EXPECT_EQ(text_of("#setLoad"), "Load models");
  // Appearance: stored, and "system" follows the desktop.
  ASSERT_TRUE(click(".setTabs [data-tab=appearance]"));
  ASSERT_TRUE(click("#setThemes [data-theme=black]"));
  EXPECT_EQ(js("[localStorage.getItem('vesk.theme'), document.documentElement.getAttribute('data-theme')]"), json({"black", "black"}));
  ASSERT_TRUE(click("#setThemes [data-theme=system]"));
  // The DevTools command changes what the browser reports for prefers-color-scheme. Nothing is
  // reloaded or rendered, so the page has to listen for the change. The extra pair of braces makes
  // "features" a JSON array with one object in it.
  ASSERT_TRUE(b().command("Emulation.setEmulatedMedia", {{"features", {{{"name", "prefers-color-scheme"}, {"value", "dark"}}}}}));
  ASSERT_TRUE(b().wait_true("document.documentElement.getAttribute('data-theme') === 'dark'", 5s));
  ASSERT_TRUE(b().command("Emulation.setEmulatedMedia", {{"features", {{{"name", "prefers-color-scheme"}, {"value", "light"}}}}}));
  ASSERT_TRUE(b().wait_true("document.documentElement.getAttribute('data-theme') === 'light'", 5s));
}

TEST_F(DesktopPage, SettingsOpenByThemselvesOnceWhenSetupIsNeeded) {
  GuiState s = with_chat();
  s.settings.needs_setup = true;
  // Login and setup are both needed at first. Login goes first and holds the settings back; they
  // open once login is no longer needed.
  s.login_needed = true;
  render(s);
  EXPECT_TRUE(shown("#ovLogin"));
  EXPECT_FALSE(shown("#ovSettings"));
  s.login_needed = false;
  render(s);
  EXPECT_TRUE(shown("#ovSettings"));
  press("Escape");
  EXPECT_FALSE(shown("#ovSettings"));
  // Setup is still needed and the state has changed, but the dialog was already offered and
  // closed, so it must not come back.
  s.settings.base_url = "x";
  render(s);
  EXPECT_FALSE(shown("#ovSettings"));
}

TEST_F(DesktopPage, TheThemeDefaultsToLight) {
  EXPECT_EQ(js("document.documentElement.getAttribute('data-theme')"), json("light"));
  // The theme is stored before the reload, so it is there when the new document starts.
  js("localStorage.setItem('vesk.theme', 'dark'); location.reload(); true");
  // The old document may still answer and is complete too, but it has the light theme. The check
  // for dark is what tells the reloaded page from it.
  ASSERT_TRUE(b().wait_true("document.readyState === 'complete' && document.documentElement.getAttribute('data-theme') === 'dark'", 10s));
}

TEST_F(DesktopPage, LoginOverlay) {
  GuiState s = with_chat();
  s.login_needed = true;
  render(s);
  EXPECT_TRUE(shown("#ovLogin"));
  EXPECT_EQ(js("document.getElementById('loginKey').type"), json("password"));
  ASSERT_TRUE(click("#loginShow"));
  EXPECT_EQ(js("document.getElementById('loginKey').type"), json("text"));
  EXPECT_EQ(text_of("#loginShow"), "Hide");
  // With an empty field the page answers by itself: it shows a hint and sends no login message to
  // the program.
  ASSERT_TRUE(click("#loginBtn"));
  EXPECT_EQ(text_of("#loginErr"), "Paste your private key first.");
  EXPECT_TRUE(seen("account_login").empty());
  s.login_busy = true;
  render(s);
  EXPECT_EQ(text_of("#loginBtn"), "Signing in…");
  EXPECT_EQ(js("document.getElementById('loginBtn').disabled"), json(true));
  // A failed attempt arrives as busy going off together with an error text. The button must get
  // its label back so that the user can try again.
  s.login_busy = false;
  s.login_error = "Sign-in failed (HTTP 500).";
  render(s);
  EXPECT_EQ(text_of("#loginErr"), "Sign-in failed (HTTP 500).");
  EXPECT_EQ(text_of("#loginBtn"), "Sign in");
  s.login_error.reset();
  s.login_needed = false;
  s.account = "ann";
  render(s);
  EXPECT_FALSE(shown("#ovLogin"));
  ASSERT_TRUE(click("#railSettings"));
  EXPECT_EQ(text_of("#setAccText"), "Signed in as ann.");
}

TEST_F(DesktopPage, ChangesOverlayCollectsLineCommentsAndSendsThem) {
  render(with_chat());
  ASSERT_TRUE(click("#btnChanges"));
  // Opening the overlay requests the changes by itself. Refresh stays disabled until showChanges
  // delivers an answer, so no second request can be started from it meanwhile.
  EXPECT_EQ(text_of("#chFiles"), "Loading changes…");
  EXPECT_EQ(js("document.getElementById('chRefresh').disabled"), json(true));
  EXPECT_EQ(seen("load_changes").size(), 1u);
  const json files = json::array(
      {{{"path", "src/app.js"}, {"status", "modified"}, {"diff", "@@ -10,3 +10,4 @@\n a\n-b\n+c\n+d\n e\n"}},
       {{"path", "new.txt"}, {"status", "new"}, {"diff", "@@ -0,0 +1 @@\n+x\n"}},
       {{"path", "gone.txt"}, {"status", "deleted"}, {"diff", ""}},
       {{"path", "moved.txt"}, {"status", "renamed"}, {"diff", ""}},
       {{"path", "added.txt"}, {"status", "added"}, {"diff", ""}}});
  js("window.showChanges(" + json{{"files", files}, {"root", "/w"}}.dump() + "), true");
  EXPECT_EQ(js("document.getElementById('chRefresh').disabled"), json(false));
  // The letters follow the order of the files above. "new" and "added" are different states, shown
  // as N and A.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('.chHead .st'), function (s) { return s.textContent; })"),
            json::array({"M", "N", "D", "R", "A"}));
  // Line numbers of the new file for kept and added lines.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('.chFile')[0].querySelectorAll('.dl .ln'), function (s) { return s.textContent; })"),
            json::array({"", "10", "11", "11", "12", "13"}));
  js("document.querySelectorAll('.chFile')[0].querySelectorAll('.dl')[4].click(); true");
  // The spaces around the text are there on purpose: the message below must carry it trimmed.
  js("document.querySelector('.cmt.edit textarea').value = ' rename d '; true");
  ASSERT_TRUE(click_text(".cmt.edit button", "Add comment"));
  js("document.querySelectorAll('.chFile')[1].querySelectorAll('.dl')[1].click(); true");
  js("document.querySelector('.cmt.edit textarea').value = 'why?'; true");
  ASSERT_TRUE(click_text(".cmt.edit button", "Add comment"));
  EXPECT_EQ(text_of("#chSend"), "Send 2 comments to Vesk");
  ASSERT_TRUE(click("#chSend"));
  EXPECT_EQ(wait_for("review_comments"),
            json({{"type", "review_comments"},
                  {"comments", json::array({{{"path", "src/app.js"}, {"line", 12}, {"text", "rename d"}},
                                            {{"path", "new.txt"}, {"line", 1}, {"text", "why?"}}})}}));
  EXPECT_FALSE(shown("#ovChanges"));
  // No changes, and an error.
  js("window.showChanges({files: [], root: '/w'}), true");
  EXPECT_EQ(text_of("#chFiles"), "No changes.");
  js("window.showChanges({files: [], error: 'not a git repository: /w'}), true");
  EXPECT_EQ(text_of("#chFiles"), "not a git repository: /w");
}

TEST_F(DesktopPage, UsageDashboardDrawsTheReportAndEditsPrices) {
  render(with_chat());
  const json report = {
      {"days", 7},
      {"total", {{"requests", 12}, {"input", 34000}, {"cached", 1000}, {"cache_write", 0}, {"output", 2100}, {"cost", 0.42}, {"unpriced", 2}}},
      {"daily", json::array({{{"day", "2024-01-01"}, {"sum", {{"requests", 2}, {"input", 100}, {"cached", 0}, {"output", 10}, {"cost", 0}}}},
                             {{"day", "2024-01-02"}, {"sum", {{"requests", 10}, {"input", 33900}, {"cached", 1000}, {"output", 2090}, {"cost", 0.42}}}}})},
      {"models", json::array({{{"name", "m-1"}, {"sum", {{"requests", 12}, {"input", 34000}, {"cached", 1000}, {"output", 2100}, {"cost", 0.42}}}}})},
      {"purposes", json::array()},
      {"chats", json::array({{{"id", "c1"}, {"title", "Chat"}, {"sum", {{"requests", 12}, {"input", 34000}, {"cached", 1000}, {"output", 2100}, {"cost", 0.42}}}}})},
      {"recent", json::array({{{"ts", 1700000000000}, {"chat", "Chat"}, {"model", "m-1"}, {"purpose", "run"}, {"input", 10}, {"cached", 0}, {"output", 5}, {"cost", nullptr}}})},
      {"prices", json::array({{{"model", "m-1"}, {"price", {{"input", 1}, {"cached", 0.1}, {"output", 2}}}}, {{"model", "m-2"}, {"price", nullptr}}})},
      {"older_requests", 3}};
  js("window.showUsage(" + report.dump() + "), true");
  EXPECT_TRUE(shown("#ovUsage"));
  // Totals from a thousand up are shortened, so 34000 becomes 34.0K and 2100 becomes 2.1K. The
  // cost has four decimals, and requests without a known price are counted beside it instead of
  // being taken as free.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('.uCard b'), function (b) { return b.textContent; })"),
            json::array({"12", "34.0K", "1.0K", "2.1K", "0.4200 + 2 unpriced"}));
  // One bar for each of the two days in the report.
  EXPECT_EQ(js("document.querySelectorAll('#uChart rect').length"), json(2));
  EXPECT_NE(text_of("#uBody").find("3 earlier requests"), std::string::npos);
  EXPECT_EQ(js("document.querySelector('#uRange .on').textContent"), json("7 days"));
  // A price row: numbers not below zero are sent; a bad one is not.
  js("var r = document.querySelectorAll('.uTable')[3].querySelectorAll('tr')[2]; var i = r.querySelectorAll('input');"
     "i[0].value = '0.5'; i[1].value = '0.05'; i[2].value = '-1'; r.querySelector('button').click(); true");
  EXPECT_TRUE(seen("set_price").empty());
  // Only the bad field is corrected. The other two must still hold 0.5 and 0.05, so a refused row
  // may not be redrawn or cleared.
  js("var r = document.querySelectorAll('.uTable')[3].querySelectorAll('tr')[2]; var i = r.querySelectorAll('input');"
     "i[2].value = '1.5'; r.querySelector('button').click(); true");
  EXPECT_EQ(wait_for("set_price"), json({{"type", "set_price"}, {"model", "m-2"}, {"input", 0.5}, {"cached", 0.05}, {"output", 1.5}}));
}

TEST_F(DesktopPage, ConsoleShowsTheShellAndJobsAndStopsThem) {
  render(with_chat());
  ASSERT_TRUE(click("#btnConsole"));
  js("window.showTerm({shell: 'bash', cwd: '/w', running: true, text: '$ make\\nbuilding\\n',"
     " jobs: [{id: 'job2', title: 'npm run dev', running: true, text: 'ready on :3000', exit: null},"
     "        {id: 'job10', title: 'ls', running: false, text: 'a b', exit: 0}]}), true");
  // The shell comes first and the jobs follow in the order given. Sorting them by id as text would
  // put job10 before job2.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#termTabs button'), function (b) { return b.textContent; })"),
            json::array({"bash", "npm run dev", "ls"}));
  EXPECT_EQ(text_of("#termOut"), "$ make\nbuilding\n");
  EXPECT_EQ(text_of("#termCwd"), "/w");
  forget();
  focus("#termLine");
  press("c", kCtrl);
  // The shell has no id, so its stop message carries none. A stop from a job's tab, below, names
  // the job.
  EXPECT_EQ(wait_for("term_stop"), json({{"type", "term_stop"}}));
  forget();
  ASSERT_TRUE(click_text("#termTabs button", "npm run dev"));
  EXPECT_EQ(text_of("#termOut"), "ready on :3000");
  ASSERT_TRUE(click("#termStop"));
  EXPECT_EQ(wait_for("term_stop"), json({{"type", "term_stop"}, {"id", "job2"}}));
  ASSERT_TRUE(click_text("#termTabs button", "ls"));
  // The job's text has no line break at its end, so one is added before the exit code. A finished
  // job has nothing to stop, and the button goes away.
  EXPECT_EQ(text_of("#termOut"), "a b\n[exit 0]");
  EXPECT_FALSE(shown("#termStop"));
  // History of commands with Up.
  forget();
  focus("#termLine");
  js("document.getElementById('termLine').value = 'make test'; true");
  press("Enter");
  press("ArrowUp");
  EXPECT_EQ(js("document.getElementById('termLine').value"), json("make test"));
  // Ctrl+` toggles the drawer.
  press("`", kCtrl);
  EXPECT_FALSE(shown("#console"));
  EXPECT_EQ(seen("term_open").back(), json({{"type", "term_open"}, {"open", false}}));
}

TEST_F(DesktopPage, SidebarGroupsAndLeavesOutWhatIsNotUsed) {
  GuiState s;
  s.current_chat = "on";
  // Each chat stands for one rule of the list, and its title says which. "lost" names a project
  // that does not exist, so it belongs with the chats that have none.
  s.chats = {chat("on", "On screen, new", "p1"), chat("unused", "Never used", "p1"), chat("arch", "Archived one", "p1"),
             chat("pin", "Pinned one", "p1"),    chat("run", "Running one", "p2"),   chat("wait", "Waiting one"),
             chat("lost", "Of a gone project", "nope")};
  // Both chats are empty, but "on" is the one on screen. That alone keeps it in the list while
  // "unused" is left out.
  s.chats[0].empty = s.chats[1].empty = true;
  s.chats[2].archived = true;
  s.chats[3].pinned = true;
  s.running = {"run"};
  // "wait" waits for the user: its approval is queued behind none shown here.
  s.approval_queue = {approval("ap-wait", "wait", "bash", "make")};
  for (int i = 0; i < 7; ++i) {
    s.chats.push_back(chat(fmt::format("p1c{}", i), fmt::format("Alpha chat {}", i), "p1"));
    // Each chat gets a later time than the one before, so "Alpha chat 6" is the newest and must
    // come first.
    s.chats.back().updated += i;
  }
  s.projects = {project("p1", "alpha"), project("p2", "beta", true), project("p3", "gamma")};
  render(s);
  const std::string list = text_of("#chatList");
  EXPECT_EQ(list.find("Never used"), std::string::npos);
  EXPECT_EQ(list.find("Archived one"), std::string::npos);
  EXPECT_NE(list.find("On screen, new"), std::string::npos);
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#chatList .grpHead'), function (h) { return h.textContent; })"),
            json::array({"Pinned", "Active", "Projects", "Chats without a project"}));
  // Five chats of a project, newest first, and the one on screen (the oldest here).
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#chatList .projHead[data-project=p1] ~ .chatRow'), function (r) {"
               "return r.textContent; }).slice(0, 6)"),
            json::array({"Alpha chat 6", "Alpha chat 5", "Alpha chat 4", "Alpha chat 3", "Alpha chat 2", "On screen, new"}));
  // Seven Alpha chats less the five shown leave two. The chat on screen is shown in addition to
  // the five and is not counted here.
  EXPECT_EQ(text_of("#chatList .more"), "Show 2 more");
  ASSERT_TRUE(click("#chatList .more"));
  EXPECT_EQ(text_of("#chatList .more"), "Show less");
  EXPECT_EQ(js("JSON.parse(localStorage.getItem('vesk.sidebar')).all"), json({{"p1", true}}));
  EXPECT_NE(text_of(".projHead[data-project=p2]").find("folder gone"), std::string::npos);
  EXPECT_EQ(text_of(".projHead[data-project=p3] + .none"), "No chats yet");
  // A collapsed project shows its count.
  js("document.querySelector('.projHead[data-project=p1] .name').click(); true");
  // Seven Alpha chats and the one on screen make 8. The unused, archived and pinned chats also
  // name p1 but are not counted.
  EXPECT_EQ(text_of(".projHead[data-project=p1] .count"), "8");
  EXPECT_EQ(js("JSON.parse(localStorage.getItem('vesk.sidebar')).collapsed"), json({{"p1", true}}));
  // Search: used chats only, archived left out, at most 50.
  js("var s = document.getElementById('chatSearch'); s.value = 'ONE'; s.dispatchEvent(new Event('input')); true");
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#chatList .chatRow'), function (r) { return r.textContent; })"),
            json::array({"Pinned one", "Running one", "Waiting one", "Of a gone project"}));
  EXPECT_EQ(text_of("#chatList .grpHead"), "Results");
  js("var s = document.getElementById('chatSearch'); s.value = 'zzz'; s.dispatchEvent(new Event('input')); true");
  EXPECT_EQ(text_of("#chatList .grpHead"), "No chats match");
  // History and the palette leave out the unused chat too; History keeps the archived one.
  ASSERT_TRUE(click("#railHistory"));
  EXPECT_EQ(text_of("#histList").find("Never used"), std::string::npos);
  EXPECT_NE(text_of("#histList").find("Archived one"), std::string::npos);
  press("Escape");
  EXPECT_FALSE(shown("#ovHistory"));
  press("k", kCtrl);
  EXPECT_TRUE(shown("#palette"));
  EXPECT_EQ(text_of("#palList").find("Never used"), std::string::npos);
  EXPECT_EQ(text_of("#palList").find("Archived one"), std::string::npos);
  EXPECT_NE(text_of("#palList").find("Terminal (Console)"), std::string::npos);
  press("Escape");
  // Rail marks: the chat on screen first, then those that run or wait.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#railMarks .mark'), function (m) { return m.getAttribute('data-id'); })"),
            json::array({"on", "run", "wait"}));
}

TEST_F(DesktopPage, ChatMenuWhileTheChatRuns) {
  GuiState s = chat_on_screen("c1", "Busy chat");
  s.chats[0].project = "p1";
  s.running = {"c1"};
  s.projects = {project("p1", "alpha"), project("p2", "beta")};
  render(s);
  ASSERT_TRUE(click(".chatRow[data-id=c1] .more-btn"));
  // During a run, pinning and renaming stay possible, while moving to another project and
  // archiving are disabled. The current project has the tick, and the archive entry says when it
  // will be available again.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#menu .mi'), function (m) { return [m.textContent, m.disabled]; })"),
            json::parse(R"js([["Pin to top",false],["Rename",false],["✓ alpha",true],["beta",true],["No project",true],
                              ["Archive (after the run ends)",true]])js"));
}

TEST_F(DesktopPageShortTimers, HistoryDeleteAsksAgainAfterItsTime) {
  GuiState s = chat_on_screen("c1", "One");
  s.chats.push_back(chat("c2", "Two"));
  render(s);
  ASSERT_TRUE(click("#railHistory"));
  ASSERT_TRUE(click(".hRow[data-id=c2] .del"));
  EXPECT_EQ(text_of(".hRow[data-id=c2] .del"), "Delete?");
  // The first click only arms the button. No second click comes, so the page's own timer has to
  // turn the label back.
  ASSERT_TRUE(b().wait_true("document.querySelector('.hRow[data-id=c2] .del').textContent === 'Delete'", 10s));
  ASSERT_TRUE(click(".hRow[data-id=c2] .del"));
  // After the reset this click counts as a first one again: it asks once more and deletes nothing.
  EXPECT_TRUE(seen("delete").empty());
}

TEST_F(DesktopPage, StatusLinePillAndUsageLine) {
  using Api = std::optional<std::pair<bool, std::uint64_t>>;
  struct Row {
    Api api;
    std::string detail, want;
  };
  // The pair holds whether the API answered and the time in milliseconds; no pair means not known
  // yet. For a failure the detail decides the label, and the more exact reason wins: the row with
  // "could not connect: Could not resolve host" reads "Host not found" and not "Disconnected".
  // Without any detail the label is the general one.
  const Row rows[] = {
      {std::nullopt, "", "Connecting…"},
      {std::pair{true, 42}, "", "API Connected · 42ms"},
      {std::pair{false, 0}, "POST /chat → 402 Payment Required", "Out of credit"},
      {std::pair{false, 0}, "POST /chat → 429 Too Many Requests", "Rate-limited"},
      {std::pair{false, 0}, "could not connect to host", "Disconnected"},
      {std::pair{false, 0}, "GET http://nowhere.invalid/models → could not connect: Could not resolve host: nowhere.invalid",
       "Host not found"},
      {std::pair{false, 0}, "GET http://h/models → timed out", "Not answering"},
      {std::pair{false, 0}, "", "API Offline"},
  };
  for (const auto& r : rows) {
    GuiState s = with_chat();
    s.api = r.api;
    s.api_detail = r.detail;
    render(s);
    EXPECT_EQ(text_of("#apiPill"), r.want) << r.detail;
    // The short label hides the cause, so the full detail must stay readable as the tooltip.
    EXPECT_EQ(js("document.getElementById('apiPill').title"), json(r.detail));
    // Without the program's label the page works out the same one from the
    // detail. (The program always sends one beside a known status, so this
    // payload is the program's with the label taken out.)
    if (r.api && !r.api->first) {
      json p = payload(s);
      p["api_label"] = nullptr;
      render(p);
      EXPECT_EQ(text_of("#apiPill"), r.want) << "the page's own label for " << r.detail;
    }
  }
  render(with_chat());
  EXPECT_EQ(text_of("#statusLine"), "Ready");
  GuiState busy = with_chat();
  busy.busy = true;
  render(busy);
  EXPECT_EQ(text_of("#statusLine"), "Thinking…");
  struct Step {
    std::int64_t age_ms;
    std::string want;
    bool slow;
  };
  // At 1 s no time is shown, and at 45 s it is. 95 s still counts in seconds, while 200 s reads as
  // 3 × 60 + 20, so "3min 20s". The label and the time join without a space in textContent. The
  // last column is whether the line has a tooltip, which 45 s lacks and 95 s has.
  const Step steps[] = {{1000, "Reading files", false}, {45000, "Reading files45s", false},
                        {95000, "Reading files95s", true}, {200000, "Reading files3min 20s", true}};
  // The start time is left empty because the script below overwrites it in the payload.
  busy.steps["c1"] = {{"Reading files", gui::WallTime{}, ""}};
  for (const auto& s : steps) {
    // The step's start is taken from the page's clock in the same turn.
    const json p = payload(busy);
    // Taking the start from Date.now() just before rendering keeps the test program's clock and
    // the transfer delay out of the age. The doubled braces are literal ones for fmt; the payload
    // is passed as an argument, so its own braces are not read as placeholders.
    EXPECT_EQ(js(fmt::format("(function () {{ var p = {}; p.step.since_ms = Date.now() - {}; window.render(p);"
                             "return document.getElementById('statusLine').textContent; }})()",
                             p.dump(), s.age_ms)),
              json(s.want));
    EXPECT_EQ(js("document.getElementById('statusLine').title !== ''"), json(s.slow)) << s.want;
  }
  struct Use {
    usage::UsageTotals usage;  // requests, input, cached, cache_write, output
    std::string tokens, cache;
  };
  // The cache share is cached input over input: 617 of 1234 is 50%. With nothing cached, the
  // number of requests decides: two read "Cache not reported", a single one gets a dash. Counts
  // below a thousand, such as 999, are written out.
  const Use uses[] = {
      {{3, 1234, 617, 0, 3400000}, "1.2K in · 3.4M out", "50%"},
      {{2, 999, 0, 0, 1}, "999 in · 1 out", "Cache not reported"},
      {{1, 10, 0, 0, 1}, "10 in · 1 out", "—"},
  };
  for (const auto& u : uses) {
    GuiState s = with_chat();
    s.usage["c1"] = u.usage;
    render(s);
    EXPECT_EQ(text_of("#fTokens"), u.tokens);
    EXPECT_EQ(text_of("#fCache"), u.cache);
  }
}

}  // namespace
}  // namespace tarnwick::guitest
