// Every control of the desktop page and the message it posts, one row each,
// on one page: the row draws its state, works the control as a person
// would, and names the message the program must receive.
#include <functional>

#include "desktop_page.h"

namespace tarnwick::guitest {
namespace {

using namespace std::chrono_literals;

// Adds to the page fixture what the rows share: a state in which most controls are present, a way
// to close what a row opened, and shortcuts for the box and for menus. The rows reach these
// through the reference handed to act.
class DesktopControls : public DesktopPage {
 public:
  // A window with a chat on screen in project alpha, another chat there, a
  // running chat, a chat without a project, an archived one and a second
  // project without chats.
  GuiState rich_state() {
    // Built afresh on each call, so what one row changes in its copy cannot reach the next. The
    // ids and names here return in the expected messages; changing one means changing the rows
    // that use it.
    GuiState s;
    s.current_chat = "c1";
    s.chats = {chat("c1", "Fix the parser", "p1"), chat("c2", "Second chat", "p1"), chat("c3", "Loose chat"),
               chat("c4", "Old chat", "p1")};
    s.chats[1].updated = 1700000100000;
    // Archived, so the two rows that bring a chat back use c4 in History; both expect an archive
    // message with on set to false.
    s.chats[3].archived = true;
    // c2 is the running chat, and the rail mark row looks for the mark with its id.
    s.running = {"c2"};
    s.projects = {project("p1", "alpha"), project("p2", "beta")};
    // The order matters: the plain editor button opens the first one, VS Code, while Zed is
    // reached through the menu beside it.
    s.editors = {"VS Code", "Zed"};
    s.git = gui::GitInfo{"main", 2};
    s.agents = {agent(s, "a1", "c1", "worker-1", "working"), agent(s, "deep-1", "c1", "attempt 1", "working")};
    s.places = 4;
    s.usage["c1"] = {1, 60, 0, 0, 40};
    // The single user line is the one the Rewind row goes back to. The message carries its text
    // without the leading "›", and a skip of 0.
    s.lines = {line("u", "› fix the parser"), line("a", "Done.")};
    s.followups = {{"Review the work", "/review"}};
    // The Settings rows save without editing, so these two values have to come back unchanged in
    // their messages.
    s.settings.base_url = "https://api.example.com/v1";
    s.settings.model = "m-1";
    // With an address and both directions possible, the preview's back, forward and reload buttons
    // can be worked without first visiting a page.
    s.browser.url = "http://localhost:3000/";
    s.browser.title = "App";
    s.browser.can_back = true;
    s.browser.can_forward = true;
    return s;
  }

  // Closes what the row before left open.
  void settle() {
    // Each open overlay is closed by its own button, as a user would do it. The mousedown on the
    // body then dismisses an open menu.
    js("document.querySelectorAll('.overlay').forEach(function (o) { if (!o.hidden) { var x = o.querySelector('.ovClose');"
       " if (x) x.click(); } });"
       "document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); true");
    // Closing the console or the preview posts a message itself. That is why the loop calls
    // forget() after this and before the row acts.
    if (shown("#console")) click("#termClose");
    if (shown("#right")) click("#rightClose");
  }
  // Replaces the whole content of the box, where type_in_box adds to what is there. Setting value
  // fires no input event, so one is sent for the page to notice; q() turns the text into a script
  // literal.
  void set_box(const std::string& text) {
    js("var b = document.getElementById('box'); b.value = " + q(text) + "; b.dispatchEvent(new Event('input')); true");
  }
  // entry may be just a part of the item's text, as in "without chats". A failed ASSERT leaves
  // only this function and not the row, so the row goes on and its missing message is reported as
  // well.
  void menu(const std::string& opener, const std::string& entry) {
    ASSERT_TRUE(click(opener)) << opener;
    ASSERT_TRUE(click_text("#menu .mi", entry)) << entry;
  }
};

// One line of the table. want serves twice: its type is what the test waits for, and the whole
// object is what the message must equal, so an unexpected field fails too.
struct Row {
  const char* control;
  std::function<void(GuiState&)> change;  // what this row changes in the rich state; none: nothing
  std::function<void(DesktopControls&)> act;
  json want;
};

// All rows run on one page, one after the other, so a row can be affected by what earlier ones
// left there. Before each, the open parts are closed, the shared state is drawn and the messages
// so far are dropped; then the row acts and its message is awaited.
TEST_F(DesktopControls, EachControlPostsItsMessage) {
  const auto busy = [](GuiState& s) { s.busy = true; };
  // Each answered approval stays hidden, so each row has its own.
  const auto ap = [](const char* id) {
    // id is captured by value because the function returned here runs long after ap() has ended.
    return [id](GuiState& s) {
      s.busy = true;
      show_approval(s, approval(id, "c1", "bash", "make"));
    };
  };
  // Takes away the address and both directions together, as a preview that has opened nothing has
  // nowhere to go back to.
  const auto no_url = [](GuiState& s) {
    s.browser.url.clear();
    s.browser.can_back = s.browser.can_forward = false;
  };
  // Starters belong to a chat without lines, so the lines go first. The button shows the first
  // text, but the last one is what it sends.
  const auto empty_chat = [](GuiState& s) {
    s.lines.clear();
    s.starters = {{"Add tests", "d", "Add tests for the parser"}};
  };
  // The label "W" does not appear in the reply: a lone question with a single choice sends just
  // the option, "Left".
  const auto question = [](GuiState& s) { s.question = std::vector<AskItem>{{"Which?", "W", {{"Left", ""}}, false}}; };
  const auto login = [](GuiState& s) { s.login_needed = true; };
  const auto signed_in = [](GuiState& s) { s.account = "ann"; };
  // The answer to the load before, so the button is there again.
  const auto models_failed = [](GuiState& s) {
    // The load before was left without an answer. The number going up to 1 tells the page that one
    // has come, and here it is a failure.
    s.settings.models_error_seq = 1;
    s.settings.models_error = "Could not load models: 401";
  };
  // Starts from the empty preview and adds a known server. The button then browses to that address
  // itself, where without one it asks the program with open_dev_server.
  const auto known_dev_server = [no_url](GuiState& s) {
    no_url(s);
    s.browser.dev_server = "http://127.0.0.1:8080";
  };

  // Keep the order in mind when adding rows: the second "Load models" row depends on the one
  // before it, and an approval id must not be used twice.
  const Row rows[] = {
      {"title bar minimise", {}, [](auto& t) { t.click("#btnMin"); }, {{"type", "min"}}},
      {"title bar maximise", {}, [](auto& t) { t.click("#btnMax"); }, {{"type", "max"}}},
      {"title bar close", {}, [](auto& t) { t.click("#btnClose"); }, {{"type", "close"}}},
      {"Enter", {}, [](auto& t) { t.type_in_box("hello"); t.press("Enter"); }, {{"type", "send"}, {"text", "hello"}}},
      {"Send button", {}, [](auto& t) { t.set_box("by button"); t.click("#sendBtn"); }, {{"type", "send"}, {"text", "by button"}}},
      {"next-step button", {}, [](auto& t) { t.click_text("#followups button", "Review"); }, {{"type", "send"}, {"text", "/review"}}},
      {"starter", empty_chat, [](auto& t) { t.click(".starter"); }, {{"type", "send"}, {"text", "Add tests for the parser"}}},
      {"ask answer", question, [](auto& t) { t.click(".askOpt"); }, {{"type", "send"}, {"text", "Left"}}},
      {"Stop button", busy, [](auto& t) { t.click("#sendBtn"); }, {{"type", "stop"}}},
      {"Escape while busy", busy, [](auto& t) { t.focus("#box"); t.press("Escape"); }, {{"type", "stop"}}},
      {"New chat button", {}, [](auto& t) { t.click("#newChat"); }, {{"type", "new"}}},
      {"palette New chat", {}, [](auto& t) { t.click("#railSearch"); t.click_text(".palItem", "New chat"); }, {{"type", "new"}}},
      {"chat row", {}, [](auto& t) { t.click(".chatRow[data-id=c3]"); }, {{"type", "load"}, {"id", "c3"}}},
      {"rail mark", {}, [](auto& t) { t.click(".mark[data-id=c2]"); }, {{"type", "load"}, {"id", "c2"}}},
      {"palette chat", {}, [](auto& t) { t.click("#railSearch"); t.click_text(".palItem", "Loose chat"); }, {{"type", "load"}, {"id", "c3"}}},
      {"History row", {}, [](auto& t) { t.click("#railHistory"); t.click(".hRow[data-id=c3]"); }, {{"type", "load"}, {"id", "c3"}}},
      {"agent card Open", {}, [](auto& t) { t.click(".agent[data-id=a1] .open"); }, {{"type", "load"}, {"id", "a1"}}},
      {"pin button", {}, [](auto& t) { t.click(".chatRow[data-id=c3] .pin"); }, {{"type", "pin"}, {"id", "c3"}, {"on", true}}},
      {"menu Pin to top", {}, [](auto& t) { t.menu(".chatRow[data-id=c3] .more-btn", "Pin to top"); }, {{"type", "pin"}, {"id", "c3"}, {"on", true}}},
      {"inline rename", {}, [](auto& t) {
         // F2 works on the focused row and turns its title into an input. Enter there saves, and
         // the spaces around the name are cut off: "  Renamed  " is posted as "Renamed".
         t.focus(".chatRow[data-id=c3]");
         t.press("F2");
         t.js("var i = document.querySelector('.chatRow[data-id=c3] input'); i.value = '  Renamed  '; true");
         t.press("Enter");
       }, {{"type", "rename"}, {"id", "c3"}, {"title", "Renamed"}}},
      {"menu Move to project", {}, [](auto& t) { t.menu(".chatRow[data-id=c3] .more-btn", "beta"); }, {{"type", "move"}, {"id", "c3"}, {"project", "p2"}}},
      {"menu No project", {}, [](auto& t) { t.menu(".chatRow[data-id=c1] .more-btn", "No project"); }, {{"type", "move"}, {"id", "c1"}, {"project", nullptr}}},
      {"menu Archive", {}, [](auto& t) { t.menu(".chatRow[data-id=c3] .more-btn", "Archive"); }, {{"type", "archive"}, {"id", "c3"}, {"on", true}}},
      {"History Restore", {}, [](auto& t) { t.click("#railHistory"); t.click(".hRow[data-id=c4] .restore"); }, {{"type", "archive"}, {"id", "c4"}, {"on", false}}},
      {"History opens an archived chat", {}, [](auto& t) { t.click("#railHistory"); t.click(".hRow[data-id=c4]"); }, {{"type", "archive"}, {"id", "c4"}, {"on", false}}},
      {"History delete, second click", {}, [](auto& t) {
         // The first click only arms the button and posts nothing. Both have to hit the same row,
         // c3, for the delete to go out.
         t.click("#railHistory");
         t.click(".hRow[data-id=c3] .del");
         t.click(".hRow[data-id=c3] .del");
       }, {{"type", "delete"}, {"id", "c3"}}},
      {"project +", {}, [](auto& t) { t.click(".projHead[data-project=p2] .plus"); }, {{"type", "new_in_project"}, {"project", "p2"}}},
      {"project menu New chat here", {}, [](auto& t) { t.menu(".projHead[data-project=p1] .pmore", "New chat here"); }, {{"type", "new_in_project"}, {"project", "p1"}}},
      {"project menu files the loose chats", {}, [](auto& t) { t.menu(".projHead[data-project=p2] .pmore", "without a project here"); }, {{"type", "adopt_unfiled"}, {"project", "p2"}}},
      {"project menu Remove from list", {}, [](auto& t) { t.menu(".projHead[data-project=p2] .pmore", "Remove from list"); }, {{"type", "remove_project"}, {"id", "p2"}}},
      {"clean-up: projects without chats", {}, [](auto& t) { t.menu("#cleanBtn", "without chats"); }, {{"type", "remove_projects"}, {"ids", {"p2"}}}},
      {"pick bar Remove", {}, [](auto& t) {
         // The menu entry switches the list to picking, which gives the project heads their
         // checkboxes. Both ids then go out in one message and not in one each.
         t.menu("#cleanBtn", "Pick projects to remove");
         t.click(".projHead[data-project=p1] input");
         t.click(".projHead[data-project=p2] input");
         t.click("#pickRemove");
       }, {{"type", "remove_projects"}, {"ids", {"p1", "p2"}}}},
      {"Add project", {}, [](auto& t) { t.click("#addProject"); }, {{"type", "add_project"}}},
      {"permission mode", {}, [](auto& t) { t.click("#modeSwitch [data-mode=turbo]"); }, {{"type", "mode"}, {"mode", "turbo"}}},
      {"attach button", {}, [](auto& t) { t.click("#attachBtn"); }, {{"type", "pick_files"}}},
      {"approval Allow", ap("ap7"), [](auto& t) { t.click("#apAllow"); }, {{"type", "approve"}, {"id", "ap7"}, {"always", false}}},
      {"approval Always allow", ap("ap8"), [](auto& t) { t.js("document.getElementById('apAlways').click(); document.getElementById('apAlways').click(); true"); },
       {{"type", "approve"}, {"id", "ap8"}, {"always", true}}},
      {"approval Deny", ap("ap9"), [](auto& t) { t.click("#apDeny"); }, {{"type", "deny"}, {"id", "ap9"}}},
      {"agent card Stop", {}, [](auto& t) { t.click(".agent[data-id=a1] .stop"); }, {{"type", "agent_stop"}, {"id", "a1"}}},
      {"user message Rewind", {}, [](auto& t) { t.click(".row.user .rewind"); t.click(".row.user .rewind"); },
       {{"type", "rewind"}, {"text", "fix the parser"}, {"skip", 0}}},
      {"Changes button", {}, [](auto& t) { t.click("#btnChanges"); }, {{"type", "load_changes"}}},
      {"Changes refresh", {}, [](auto& t) {
         // Opening the view already posts a load_changes, the same message that Refresh sends. The
         // empty answer ends that load, and forget() drops the first message, so the one found
         // must come from Refresh.
         t.click("#btnChanges");
         t.js("window.__sent.length = 0; window.showChanges({files: [], root: '/r'}), true");
         t.forget();
         t.click("#chRefresh");
       }, {{"type", "load_changes"}}},
      {"Token usage open", {}, [](auto& t) { t.click("#railSettings"); t.click(".setTabs [data-tab=usage]"); t.click("#setUsageOpen"); },
       {{"type", "load_usage"}, {"days", 30}}},
      {"Token usage range", {}, [](auto& t) {
         // Opening posts a load for 30 days, which is dropped first. The choice with an empty
         // data-days then has to post null, not 0 or an empty string.
         t.click("#railSettings"); t.click("#setUsageOpen"); t.forget(); t.click("#uRange [data-days='']");
       }, {{"type", "load_usage"}, {"days", nullptr}}},
      {"Token usage refresh", {}, [](auto& t) {
         // 7 is chosen before refreshing because it differs from the 30 the view opens with. The
         // message thus shows that Refresh keeps the chosen range.
         t.click("#railSettings"); t.click("#setUsageOpen"); t.click("#uRange [data-days='7']"); t.forget(); t.click("#uRefresh");
       }, {{"type", "load_usage"}, {"days", 7}}},
      {"git menu new branch", {}, [](auto& t) {
         // The name is typed into a field inside the menu itself, so the menu has to stay open
         // until Create is clicked.
         t.click("#gitChip");
         t.js("document.querySelector('#menu input').value = 'feature/x'; true");
         t.click_text("#menu button", "Create");
       }, {{"type", "new_branch"}, {"name", "feature/x"}}},
      {"Export button", {}, [](auto& t) { t.click("#btnExport"); }, {{"type", "export"}}},
      {"palette Export this chat", {}, [](auto& t) { t.click("#railSearch"); t.click_text(".palItem", "Export this chat"); }, {{"type", "export"}}},
      {"Open in editor", {}, [](auto& t) { t.click("#btnEditor"); }, {{"type", "open_in_editor"}, {"editor", "VS Code"}}},
      {"Open in editor, chosen", {}, [](auto& t) { t.menu("#btnEditorMore", "Zed"); }, {{"type", "open_in_editor"}, {"editor", "Zed"}}},
      {"preview address bar", {}, [](auto& t) {
         t.click("#btnPreview");
         t.focus("#pvAddr");
         t.js("document.getElementById('pvAddr').value = 'localhost:5173/app'; true");
         t.press("Enter");
       }, {{"type", "browse"}, {"url", "http://localhost:5173/app"}}},
      {"dev-server button, none known", no_url, [](auto& t) { t.click("#btnPreview"); t.click("#pvDev"); }, {{"type", "open_dev_server"}}},
      {"dev-server button, one known", known_dev_server, [](auto& t) { t.click("#btnPreview"); t.click("#pvDev"); },
       {{"type", "browse"}, {"url", "http://127.0.0.1:8080"}}},
      {"preview back", {}, [](auto& t) { t.click("#btnPreview"); t.click("#pvBack"); }, {{"type", "nav_back"}}},
      {"preview forward", {}, [](auto& t) { t.click("#btnPreview"); t.click("#pvFwd"); }, {{"type", "nav_fwd"}}},
      {"preview reload", {}, [](auto& t) { t.click("#btnPreview"); t.click("#pvReload"); }, {{"type", "nav_reload"}}},
      {"preview opened", {}, [](auto& t) { t.click("#btnPreview"); }, {{"type", "panel_visible"}, {"visible", true}}},
      {"preview closed", {}, [](auto& t) { t.click("#btnPreview"); t.forget(); t.click("#rightClose"); }, {{"type", "panel_visible"}, {"visible", false}}},
      {"console opened", {}, [](auto& t) { t.click("#btnConsole"); }, {{"type", "term_open"}, {"open", true}}},
      {"console command", {}, [](auto& t) {
         // The line is trimmed before it is posted: " make test " becomes "make test". The focus
         // has to be on the line, as Enter goes to whatever has it.
         t.click("#btnConsole");
         t.js("document.getElementById('termLine').value = ' make test '; true");
         t.focus("#termLine");
         t.press("Enter");
       }, {{"type", "term_run"}, {"command", "make test"}}},
      {"console clear", {}, [](auto& t) {
         // "cls" is handled by the page: it becomes a term_clear and is not posted as a command to
         // run.
         t.click("#btnConsole");
         t.js("document.getElementById('termLine').value = 'cls'; true");
         t.focus("#termLine");
         t.press("Enter");
       }, {{"type", "term_clear"}}},
      {"console closed", {}, [](auto& t) { t.click("#btnConsole"); t.forget(); t.focus("#termLine"); t.press("Escape"); }, {{"type", "term_open"}, {"open", false}}},
      {"Settings Save", {}, [](auto& t) { t.click("#railSettings"); t.click("#setSave"); },
       {{"type", "save_settings"}, {"base_url", "https://api.example.com/v1"}, {"model", "m-1"}, {"reasoning_effort", ""}}},
      {"Settings Load models", {}, [](auto& t) {
         // The key is posted without the spaces around it. In the next row the field is left
         // empty, and the message then has no api_key at all, not an empty one.
         t.click("#railSettings");
         t.js("document.getElementById('setKey').value = ' sk-1 '; true");
         t.click("#setLoad");
       }, {{"type", "list_models"}, {"base_url", "https://api.example.com/v1"}, {"api_key", "sk-1"}}},
      {"Settings Load models, no key typed", models_failed, [](auto& t) { t.click("#railSettings"); t.click("#setLoad"); },
       {{"type", "list_models"}, {"base_url", "https://api.example.com/v1"}}},
      {"Settings Sign out", signed_in, [](auto& t) { t.click("#railSettings"); t.click("#setSignOut"); }, {{"type", "account_logout"}}},
      {"login form", login, [](auto& t) {
         // The login screen is there only because the row's change sets login_needed; the shared
         // state does not ask for it.
         t.js("document.getElementById('loginKey').value = 'ABCDEF0123456789'; true");
         t.click("#loginBtn");
       }, {{"type", "account_login"}, {"code", "ABCDEF0123456789"}}},
      {"login own provider", login, [](auto& t) { t.click("#loginOwn"); }, {{"type", "account_own_api"}}},
      {"login sign-up link", login, [](auto& t) { t.click("#loginSignup"); }, {{"type", "open_signup"}}},
      {"model picker", {}, [](auto& t) {
         // The model list does not come with the state and is handed over separately. The menu is
         // searched by the name "Two", while the message carries the id m-2.
         t.show_models({{"m-1", "One", 1, 1}, {"m-2", "Two", 1, 2}});
         t.menu("#modelBtn", "Two");
       }, {{"type", "pick_model"}, {"id", "m-2"}}},
      {"ad click", {}, [](auto& t) {
         // Ads too are handed over apart from the state. The message names the ad by its number,
         // 41, and leaves its link out.
         t.show_ads({{41, "Ad", "b", "https://ad.example/x", "middle", std::nullopt}});
         t.click("#adBanner");
       }, {{"type", "ad_click"}, {"id", 41}}},
  };
  for (const auto& r : rows) {
    // Names the row in each failure below, including those raised inside menu().
    SCOPED_TRACE(r.control);
    settle();
    // The plain state is drawn first even for a row that changes it, so the page sees the change
    // as a step from a known state and not from whatever the last row showed.
    render(rich_state());
    if (r.change) {
      GuiState changed = rich_state();
      r.change(changed);
      render(changed);
    }
    // Comes after settling and drawing, since both can post messages, and directly before the act.
    // Without it a close from settle() could pass for the message of the "console closed" row.
    forget();
    r.act(*this);
    // Waits by type and then compares the whole message. Each row therefore needs a type in want,
    // as looking up a missing key in a const object is not allowed.
    EXPECT_EQ(wait_for(r.want["type"], 5s), r.want);
    // Leave nothing busy or pending for the next row.
    if (r.change) render(rich_state());
  }
}

}  // namespace
}  // namespace tarnwick::guitest
