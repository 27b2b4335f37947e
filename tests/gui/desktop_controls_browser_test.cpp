// Every control of the desktop page and the message it posts, one row each,
// on one page: the row draws its state, works the control as a person
// would, and names the message the program must receive.
#include <functional>

#include "desktop_page.h"

namespace tarnwick::guitest {
namespace {

using namespace std::chrono_literals;

// A window with a chat on screen in project alpha, another chat there, a
// running chat, a chat without a project, an archived one and a second
// project without chats.
json rich_state() {
  return state(
      {{"session", "c1"},
       {"title", "Fix the parser"},
       {"sessions", json::array({chat("c1", "Fix the parser", {{"active", true}, {"project", "p1"}}),
                                 chat("c2", "Second chat", {{"project", "p1"}, {"running", true}, {"updated", 1700000100000}}),
                                 chat("c3", "Loose chat"),
                                 chat("c4", "Old chat", {{"project", "p1"}, {"archived", true}})})},
       {"projects", json::array({project("p1", "alpha"), project("p2", "beta")})},
       {"current_project", "p1"},
       {"editors", json::array({"VS Code", "Zed"})},
       {"git", {{"branch", "main"}, {"changed", 2}}},
       {"agents", json::array({agent("a1", "worker-1", "working"), agent("deep-1", "attempt 1", "working")})},
       {"office", {{"places", 4}, {"ceo_tokens", 100}, {"ceo_running", true}}},
       {"entries", json::array({line("u", "› fix the parser"), line("a", "Done.")})},
       {"entries_len", 2},
       {"followups", json::array({{{"label", "Review the work"}, {"text", "/review"}}})},
       {"settings", with(fresh_state()["settings"], {{"base_url", "https://api.example.com/v1"}, {"model", "m-1"}})},
       {"browser", {{"url", "http://localhost:3000/"}, {"title", "App"}, {"can_back", true}, {"can_forward", true},
                    {"loading", false}, {"error", nullptr}, {"visible", false}, {"home", ""}}}});
}

class DesktopControls : public DesktopPage {
 public:
  // Closes what the row before left open.
  void settle() {
    js("document.querySelectorAll('.overlay').forEach(function (o) { if (!o.hidden) { var x = o.querySelector('.ovClose');"
       " if (x) x.click(); } });"
       "document.body.dispatchEvent(new MouseEvent('mousedown', {bubbles: true})); true");
    if (shown("#console")) click("#termClose");
    if (shown("#right")) click("#rightClose");
  }
  void set_box(const std::string& text) {
    js("var b = document.getElementById('box'); b.value = " + q(text) + "; b.dispatchEvent(new Event('input')); true");
  }
  void menu(const std::string& opener, const std::string& entry) {
    ASSERT_TRUE(click(opener)) << opener;
    ASSERT_TRUE(click_text("#menu .mi", entry)) << entry;
  }
};

struct Row {
  const char* control;
  json changes;  // keys of the rich state replaced for this row
  std::function<void(DesktopControls&)> act;
  json want;
};

TEST_F(DesktopControls, EachControlPostsItsMessage) {
  const json busy = {{"busy", true}};
  // Each answered approval stays hidden, so each row has its own.
  const auto ap = [](const char* id) { return json{{"busy", true}, {"approval", approval(id, "bash", "make")}}; };
  const json no_url = {{"browser", with(rich_state()["browser"], {{"url", ""}, {"can_back", false}, {"can_forward", false}})}};
  const json empty_chat = {{"entries", json::array()}, {"entries_len", 0},
                           {"starters", json::array({{{"title", "Add tests"}, {"desc", "d"}, {"text", "Add tests for the parser"}}})}};
  const json question = {{"question", {{"items", json::array({{{"question", "Which?"}, {"header", "W"}, {"multi", false},
                                                               {"options", json::array({{{"label", "Left"}, {"description", ""}}})}}})}}}};
  const json login = {{"login", with(fresh_state()["login"], {{"needed", true}})}};
  const json signed_in = {{"login", with(fresh_state()["login"], {{"account", "ann"}})}};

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
         t.click("#btnChanges");
         t.js("window.__sent.length = 0; window.showChanges({files: [], root: '/r'}), true");
         t.forget();
         t.click("#chRefresh");
       }, {{"type", "load_changes"}}},
      {"Token usage open", {}, [](auto& t) { t.click("#railSettings"); t.click(".setTabs [data-tab=usage]"); t.click("#setUsageOpen"); },
       {{"type", "load_usage"}, {"days", 30}}},
      {"Token usage range", {}, [](auto& t) {
         t.click("#railSettings"); t.click("#setUsageOpen"); t.forget(); t.click("#uRange [data-days='']");
       }, {{"type", "load_usage"}, {"days", nullptr}}},
      {"Token usage refresh", {}, [](auto& t) {
         t.click("#railSettings"); t.click("#setUsageOpen"); t.click("#uRange [data-days='7']"); t.forget(); t.click("#uRefresh");
       }, {{"type", "load_usage"}, {"days", 7}}},
      {"git menu new branch", {}, [](auto& t) {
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
      {"dev-server button, one known", with(no_url, {{"dev_server", "http://127.0.0.1:8080"}}), [](auto& t) { t.click("#btnPreview"); t.click("#pvDev"); },
       {{"type", "browse"}, {"url", "http://127.0.0.1:8080"}}},
      {"preview back", {}, [](auto& t) { t.click("#btnPreview"); t.click("#pvBack"); }, {{"type", "nav_back"}}},
      {"preview forward", {}, [](auto& t) { t.click("#btnPreview"); t.click("#pvFwd"); }, {{"type", "nav_fwd"}}},
      {"preview reload", {}, [](auto& t) { t.click("#btnPreview"); t.click("#pvReload"); }, {{"type", "nav_reload"}}},
      {"preview opened", {}, [](auto& t) { t.click("#btnPreview"); }, {{"type", "panel_visible"}, {"visible", true}}},
      {"preview closed", {}, [](auto& t) { t.click("#btnPreview"); t.forget(); t.click("#rightClose"); }, {{"type", "panel_visible"}, {"visible", false}}},
      {"console opened", {}, [](auto& t) { t.click("#btnConsole"); }, {{"type", "term_open"}, {"open", true}}},
      {"console command", {}, [](auto& t) {
         t.click("#btnConsole");
         t.js("document.getElementById('termLine').value = ' make test '; true");
         t.focus("#termLine");
         t.press("Enter");
       }, {{"type", "term_run"}, {"command", "make test"}}},
      {"console clear", {}, [](auto& t) {
         t.click("#btnConsole");
         t.js("document.getElementById('termLine').value = 'cls'; true");
         t.focus("#termLine");
         t.press("Enter");
       }, {{"type", "term_clear"}}},
      {"console closed", {}, [](auto& t) { t.click("#btnConsole"); t.forget(); t.focus("#termLine"); t.press("Escape"); }, {{"type", "term_open"}, {"open", false}}},
      {"Settings Save", {}, [](auto& t) { t.click("#railSettings"); t.click("#setSave"); },
       {{"type", "save_settings"}, {"base_url", "https://api.example.com/v1"}, {"model", "m-1"}, {"reasoning_effort", ""}}},
      {"Settings Load models", {}, [](auto& t) {
         t.click("#railSettings");
         t.js("document.getElementById('setKey').value = ' sk-1 '; true");
         t.click("#setLoad");
       }, {{"type", "list_models"}, {"base_url", "https://api.example.com/v1"}, {"api_key", "sk-1"}}},
      {"Settings Sign out", signed_in, [](auto& t) { t.click("#railSettings"); t.click("#setSignOut"); }, {{"type", "account_logout"}}},
      {"login form", login, [](auto& t) {
         t.js("document.getElementById('loginKey').value = 'ABCDEF0123456789'; true");
         t.click("#loginBtn");
       }, {{"type", "account_login"}, {"code", "ABCDEF0123456789"}}},
      {"login own provider", login, [](auto& t) { t.click("#loginOwn"); }, {{"type", "account_own_api"}}},
      {"login sign-up link", login, [](auto& t) { t.click("#loginSignup"); }, {{"type", "open_signup"}}},
      {"model picker", {}, [](auto& t) {
         t.js("window.showModels([{id: 'm-1', name: 'One', in: 1, out: 1}, {id: 'm-2', name: 'Two', in: 1, out: 2}]), true");
         t.menu("#modelBtn", "Two");
       }, {{"type", "pick_model"}, {"id", "m-2"}}},
      {"ad click", {}, [](auto& t) {
         t.js("window.showAds([{id: 41, title: 'Ad', body: 'b', image: null, link: 'https://ad.example/x', slot: 'middle'}]), true");
         t.click("#adBanner");
       }, {{"type", "ad_click"}, {"id", 41}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.control);
    settle();
    render(rich_state());
    if (!r.changes.is_null() && !r.changes.empty()) render(with(rich_state(), r.changes));
    forget();
    r.act(*this);
    EXPECT_EQ(wait_for(r.want["type"], 5s), r.want);
    // Leave nothing busy or pending for the next row.
    if (!r.changes.is_null() && !r.changes.empty()) render(rich_state());
  }
}

}  // namespace
}  // namespace tarnwick::guitest
