/*
 * Checks the window's state in three stages: the functions that change a `GuiState`, the JSON
 * built from it, and the push that hands that JSON to the page. The tests fill the state by hand
 * and call one stage directly, without a real page. The push tests go through a fake view that
 * records the scripts it is given, and they depend on call order, since a push sends what changed
 * since the one before. Times are set relative to now or to a fixed origin, so no test has to
 * wait.
 */
#include "gui/state.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "core/config.h"
#include "gui/fake_views.h"
#include "gui/payload.h"
#include "gui/window.h"
#include "support/temp_dir.h"

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeMainView;

// The tests that build a payload start from this state, which has a core with the default
// configuration. The tests of the plain state functions use a `GuiState` without a core.
GuiState bare_state() {
  GuiState s;
  s.core = new_core_state(config::default_config());
  return s;
}

// Leaves the times and the round count at their defaults; a test that checks durations sets
// `started` and `ended` itself.
AgentRow agent(std::string id, std::string parent, std::string name, std::string task = "", std::string st = "",
               std::string detail = "") {
  AgentRow row;
  row.id = std::move(id);
  row.parent = std::move(parent);
  row.name = std::move(name);
  row.task = std::move(task);
  row.state = std::move(st);
  row.detail = std::move(detail);
  return row;
}

// Parsing into `json` sorts the keys, so this suits checks by key but says nothing of the order in
// the text. Checks of order or of exact number text use the unparsed form.
json payload_of(const GuiState& s, std::size_t from = 0) { return json::parse(payload::build_state(s, from)); }

// Streamed text arrives in pieces, so assistant and reasoning text joins the last line when the
// kind is the same: "he" and "llo" become "hello". Notes, user lines, tool lines and errors are
// whole when they arrive and stay separate, and a tool line between two answers keeps those apart.
TEST(GuiState, LinesMergeOnlyForStreamedTextOfTheSameKind) {
  struct Case {
    std::vector<ChatLine> appended;
    std::vector<ChatLine> want;
  };
  using K = LineKind;
  const Case cases[] = {
      {{{K::assistant, "he"}, {K::assistant, "llo"}}, {{K::assistant, "hello"}}},
      {{{K::reasoning, "a"}, {K::reasoning, "b"}}, {{K::reasoning, "ab"}}},
      {{{K::reasoning, "think"}, {K::assistant, "say"}}, {{K::reasoning, "think"}, {K::assistant, "say"}}},
      {{{K::assistant, "a"}, {K::tool, "⏺ x()"}, {K::assistant, "b"}},
       {{K::assistant, "a"}, {K::tool, "⏺ x()"}, {K::assistant, "b"}}},
      {{{K::note, "n"}, {K::note, "m"}}, {{K::note, "n"}, {K::note, "m"}}},
      {{{K::user, "› a"}, {K::user, "› b"}}, {{K::user, "› a"}, {K::user, "› b"}}},
      {{{K::error, "x"}, {K::error, "y"}}, {{K::error, "x"}, {K::error, "y"}}},
  };
  for (const auto& c : cases) {
    // A new state for each row, since a line left by the row before could take in the first piece.
    GuiState s;
    for (const auto& l : c.appended) state::append_line(s, l.kind, l.text);
    EXPECT_EQ(s.lines, c.want) << c.appended.size() << " lines, first " << c.appended[0].text;
  }
}

TEST(GuiState, TruncateCountsCharacters) {
  // "héllo" is 5 characters but 6 bytes in UTF-8, so a limit counted in bytes would cut it. With
  // "!" added it has 6 characters: 5 are kept and the ellipsis comes on top of the limit.
  EXPECT_EQ(state::truncate_chars("héllo", 5), "héllo");
  EXPECT_EQ(state::truncate_chars("héllo!", 5), "héllo…");
  EXPECT_EQ(state::truncate_chars("", 0), "");
}

// Leaving a chat empties the view in both cases. The lines are put aside only while the chat runs,
// when they may hold output that still has to be shown on return.
TEST(GuiState, StashKeepsOnlyARunningChatsTranscript) {
  GuiState s;
  s.current_chat = "a";
  s.lines = {{LineKind::user, "› hi"}};
  state::stash_transcript(s);
  EXPECT_TRUE(s.lines.empty());
  EXPECT_TRUE(s.stash.empty());

  s.lines = {{LineKind::user, "› again"}};
  s.running.insert("a");
  // An older stash is planted to show that the new transcript replaces it and is not appended to
  // it.
  s.stash["a"] = {{LineKind::note, "old"}};
  state::stash_transcript(s);
  EXPECT_TRUE(s.lines.empty());
  EXPECT_EQ(s.stash.at("a"), (std::vector<ChatLine>{{LineKind::user, "› again"}}));
}

// Dropping "a" removes the request on screen (ap1) and the queued ap2. The first one left, ap3,
// moves from the queue to the screen, and ap4 stays queued.
TEST(GuiState, DroppingAChatsApprovalsShowsTheNextOne) {
  GuiState s;
  s.approval = ApprovalView{"ap1", "a", "bash", "ls", "", {}};
  s.approval_queue = {{"ap2", "a", "write", "f", "", {}}, {"ap3", "b", "bash", "pwd", "", {}},
                      {"ap4", "c", "edit", "g", "", {}}};
  s.approval_open = true;
  state::drop_chat_approvals(s, "a");
  ASSERT_TRUE(s.approval);
  EXPECT_EQ(s.approval->id, "ap3");
  ASSERT_EQ(s.approval_queue.size(), 1u);
  EXPECT_EQ(s.approval_queue[0].id, "ap4");
  EXPECT_TRUE(s.approval_open);
  // Dropping "b" brings up ap4, and dropping "c" removes that too. With nothing left to show, the
  // dialog must close as well.
  state::drop_chat_approvals(s, "b");
  state::drop_chat_approvals(s, "c");
  EXPECT_FALSE(s.approval);
  EXPECT_FALSE(s.approval_open);
}

// Page events keep the panel's data current but do not reopen a panel the user closed; a
// navigation begun through `begin_panel_navigation` does, and clears the user's choice.
TEST(GuiState, PanelEventsRespectAPanelTheUserHid) {
  GuiState s;
  s.browser.hidden_by_user = true;
  state::apply_panel_event(s, panel_event::Url{"http://127.0.0.1:3000/"});
  EXPECT_EQ(s.browser.url, "http://127.0.0.1:3000/");
  EXPECT_FALSE(s.browser.visible);
  // The blank page is ignored, so the last real address stays.
  state::apply_panel_event(s, panel_event::Url{"about:blank"});
  EXPECT_EQ(s.browser.url, "http://127.0.0.1:3000/");
  state::apply_panel_event(s, panel_event::Title{"Dev"});
  state::apply_panel_event(s, panel_event::Loading{true});
  EXPECT_EQ(s.browser.title, "Dev");
  EXPECT_TRUE(s.browser.loading);
  state::begin_panel_navigation(s, "http://127.0.0.1:5173/");
  EXPECT_TRUE(s.browser.visible);
  EXPECT_FALSE(s.browser.hidden_by_user);
  // A blocked page hides the panel and ends the loading state that was set above, so that no
  // spinner is left beside the error.
  state::apply_panel_event(s, panel_event::Blocked{"refused"});
  EXPECT_EQ(s.browser.error, "refused");
  EXPECT_FALSE(s.browser.visible);
  EXPECT_FALSE(s.browser.loading);
}

TEST(GuiState, AutomationRepliesNeedAnIdAndAnOkFlag) {
  using R = dispatch::ActionReply;
  struct Case {
    const char* text;
    std::optional<R> want;
  };
  // A reply needs a whole, non-negative id and a boolean `ok`; otherwise it is nullopt, as is text
  // that is not a JSON object. A string result is passed without its quotes, other results as JSON
  // text, and a missing one as "null". An error that is not a string, such as 5, is replaced by a
  // fixed message.
  const Case cases[] = {
      {R"({"wvk":3,"ok":true,"result":"text"})", R{3, true, "text"}},
      {R"({"wvk":3,"ok":true,"result":{"a":1}})", R{3, true, R"({"a":1})"}},
      {R"({"wvk":3,"ok":true,"result":null})", R{3, true, "null"}},
      {R"({"wvk":3,"ok":true})", R{3, true, "null"}},
      {R"({"wvk":4,"ok":false,"error":"no such ref"})", R{4, false, "no such ref"}},
      {R"({"wvk":4,"ok":false,"error":5})", R{4, false, "the page rejected the action"}},
      {R"({"wvk":-1,"ok":true})", std::nullopt},
      {R"({"wvk":1.5,"ok":true})", std::nullopt},
      {R"({"wvk":1,"ok":"yes"})", std::nullopt},
      {R"([1])", std::nullopt},
      {"junk", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch::parse_action_reply(c.text), c.want) << c.text;
}

TEST(StatePayload, AFreshWindowHasEveryKeyWithItsType) {
  const json p = payload_of(bare_state());
  std::vector<std::string> keys;
  for (const auto& [k, v] : p.items()) keys.push_back(k);
  // The complete set of top-level keys, compared for equality: a key added to or removed from the
  // payload fails here until this list follows. It is written by topic, so both sides are sorted
  // before the comparison.
  std::vector<std::string> want = {
      "session", "active_file", "title", "busy", "step", "perm_mode", "api", "api_detail", "api_label",
      "sessions", "agents", "editors", "commands", "file_matches", "followups", "git", "attach", "compose",
      "question", "ghost", "ghost_pause_ms", "starters", "login", "settings", "projects", "current_project",
      "entries", "entries_from", "entries_len", "browser", "dev_server", "usage", "approval", "office"};
  std::sort(keys.begin(), keys.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);

  struct Case {
    const char* key;
    json::value_t type;
  };
  // Lists keys that have a fixed type even in a fresh window. Several of those that start as null,
  // such as "usage" and "approval", are covered by the next test.
  const Case cases[] = {
      {"session", json::value_t::string},      {"title", json::value_t::string},
      {"busy", json::value_t::boolean},        {"perm_mode", json::value_t::string},
      {"api_detail", json::value_t::string},   {"sessions", json::value_t::array},
      {"agents", json::value_t::array},        {"editors", json::value_t::array},
      {"commands", json::value_t::array},      {"file_matches", json::value_t::object},
      {"followups", json::value_t::array},     {"attach", json::value_t::object},
      {"compose", json::value_t::object},      {"starters", json::value_t::array},
      {"login", json::value_t::object},        {"settings", json::value_t::object},
      {"projects", json::value_t::array},      {"entries", json::value_t::array},
      {"browser", json::value_t::object},
  };
  for (const auto& c : cases) EXPECT_EQ(p[c.key].type(), c.type) << c.key;
  for (const char* k : {"needed", "busy", "error", "account", "signup"}) EXPECT_TRUE(p["login"].contains(k)) << k;
  for (const char* k : {"base_url", "model", "reasoning_effort", "has_key", "needs_setup", "models", "models_error",
                        "config_path", "system_prompt", "prompt_replaces", "temperature"}) {
    EXPECT_TRUE(p["settings"].contains(k)) << k;
  }
  for (const char* k : {"url", "title", "can_back", "can_forward", "loading", "error", "visible", "home"}) {
    EXPECT_TRUE(p["browser"].contains(k)) << k;
  }
}

TEST(StatePayload, WithoutACurrentChatTheChatKeysAreEmptyOrNull) {
  GuiState s = bare_state();
  // An agent, a usage row and a step are present on purpose: the keys about a chat must still come
  // out empty or null, because there is no current chat to show them for.
  s.agents.push_back(agent("ag", "", "worker"));
  s.usage[""] = {1, 2, 3, 4, 5};
  s.steps[""] = {{"Planning", {}, ""}};
  const json p = payload_of(s);
  EXPECT_EQ(p["session"], "");
  EXPECT_EQ(p["title"], "New chat");
  EXPECT_EQ(p["agents"], json::array());
  EXPECT_TRUE(p["office"].is_null());
  EXPECT_TRUE(p["usage"].is_null());
  EXPECT_TRUE(p["step"].is_null());
  EXPECT_TRUE(p["api"].is_null());
  EXPECT_TRUE(p["api_label"].is_null());
  EXPECT_TRUE(p["approval"].is_null());
  EXPECT_TRUE(p["question"].is_null());
  EXPECT_TRUE(p["ghost"].is_null());
  EXPECT_TRUE(p["git"].is_null());
  EXPECT_TRUE(p["active_file"].is_null());
  EXPECT_TRUE(p["current_project"].is_null());
  EXPECT_TRUE(p["settings"]["temperature"].is_null());
  EXPECT_EQ(p["perm_mode"], "default");
  EXPECT_EQ(p["login"]["signup"], "");
}

// Two chats are filled side by side, so a key that picked up the other chat's data would show a
// wrong value.
TEST(StatePayload, ChatKeysFollowTheCurrentChat) {
  GuiState s = bare_state();
  s.current_chat = "c1";
  s.chats = {{"c1", "Fix the build", "p1", 10, false, false, false}, {"c2", "Other", std::nullopt, 5, true, false, true}};
  s.running = {"c1"};
  // One map holds the usage of chats and of agents, each under its own id.
  s.usage["c1"] = {3, 100, 40, 0, 20};
  s.usage["ag1"] = {1, 7, 0, 0, 3};
  s.steps["c1"] = {{"Planning", WallTime{} + 1500ms, ""}, {"Reviewing the code", WallTime{} + 2500ms, ""}};
  s.api = std::pair{true, std::uint64_t{120}};
  s.agents = {agent("ag1", "c1", "qa-worker", "", "working"), agent("ag2", "c2", "other")};
  s.perm_mode = PermissionMode::turbo;
  const json p = payload_of(s);
  EXPECT_EQ(p["session"], "c1");
  EXPECT_EQ(p["title"], "Fix the build");
  EXPECT_EQ(p["current_project"], "p1");
  // The last step is the one shown. Its start is 2500 ms after the clock's origin, which gives the
  // same number in the payload.
  EXPECT_EQ(p["step"], (json{{"label", "Reviewing the code"}, {"since_ms", 2500}}));
  EXPECT_EQ(p["usage"], (json{{"requests", 3}, {"input", 100}, {"cached", 40}, {"cache_write", 0}, {"output", 20}}));
  // The 120 is input plus output, 100 + 20. The 40 cached tokens are not added on top. The agent's
  // 10 below is 7 + 3 by the same rule.
  EXPECT_EQ(p["office"], (json{{"places", 8}, {"ceo_tokens", 120}, {"ceo_running", true}}));
  // The agent "ag2" belongs to "c2" and is left out. The assertion is fatal because the first
  // entry is read next.
  ASSERT_EQ(p["agents"].size(), 1u);
  EXPECT_EQ(p["agents"][0]["id"], "ag1");
  EXPECT_EQ(p["agents"][0]["tokens"], 10);
  EXPECT_EQ(p["api"], json::array({true, 120}));
  EXPECT_EQ(p["api_label"], "API Connected");
  EXPECT_EQ(p["perm_mode"], "turbo");
  ASSERT_EQ(p["sessions"].size(), 2u);
  EXPECT_EQ(p["sessions"][0]["active"], true);
  EXPECT_EQ(p["sessions"][0]["running"], true);
  EXPECT_EQ(p["sessions"][1]["active"], false);
  EXPECT_TRUE(p["sessions"][1]["project"].is_null());
  EXPECT_EQ(p["sessions"][1]["pinned"], true);
  EXPECT_EQ(p["sessions"][1]["empty"], true);

  // A chat that is not listed has no title of its own; without a project of
  // its own, the project for the next new chat stands in.
  s.current_chat = "c9";
  s.new_chat_project = "p2";
  const json q = payload_of(s);
  EXPECT_EQ(q["title"], "New chat");
  EXPECT_EQ(q["current_project"], "p2");
}

// As a float, 0.7 is really about 0.69999999, and widening it to double makes that visible.
// Rounding to two decimals after the widening gives 0.7 again, and 1.2345 becomes 1.23.
TEST(StatePayload, TemperatureIsWidenedBeforeItIsRounded) {
  GuiState s = bare_state();
  s.settings.temperature = 0.7f;
  // Searches the raw text, since the digits as written are the point. The closing brace in the
  // pattern makes sure that no more digits follow, and also expects the temperature to be the last
  // key of its object.
  EXPECT_NE(payload::build_state(s, 0).find(R"("temperature":0.7})"), std::string::npos)
      << payload::build_state(s, 0);
  s.settings.temperature = 1.2345f;
  EXPECT_EQ(payload_of(s)["settings"]["temperature"], 1.23);
}

TEST(StatePayload, ApprovalOfAnotherChatNamesItAndCountsDown) {
  GuiState s = bare_state();
  s.current_chat = "c1";
  s.chats = {{"c1", "Mine", {}, 1, false, false, false}, {"c2", "Theirs", {}, 1, false, false, false}};
  s.approval_secs = 300;
  const auto now = std::chrono::steady_clock::now();
  // Raised 310 seconds ago with 300 allowed, which would leave -10: the countdown stops at 0
  // instead of going negative.
  s.approval = ApprovalView{"ap1", "c2", "bash", "rm -rf build", "", now - 310s};
  s.approval_queue = {{"ap2", "c3", "write", "x", "", now}};
  const json p = payload_of(s);
  // `queued` counts the requests waiting behind the one on screen, so a single entry in the queue
  // gives 1.
  EXPECT_EQ(p["approval"], (json{{"id", "ap1"}, {"tool", "bash"}, {"detail", "rm -rf build"}, {"secs_left", 0},
                                 {"other_chat", true}, {"chat", "Theirs"}, {"queued", 1}}));
  EXPECT_EQ(p["sessions"][0]["needs"], false);
  EXPECT_EQ(p["sessions"][1]["needs"], true);

  // 300 - 100 leaves 200. The payload reads the clock later than this line does, so 199 is
  // accepted too.
  s.approval->raised = now - 100s;
  // No listed chat has this id, so the name falls back to the title of an unnamed chat.
  s.approval->chat = "c3";
  const json q = payload_of(s);
  EXPECT_GE(q["approval"]["secs_left"].get<int>(), 199);
  EXPECT_LE(q["approval"]["secs_left"].get<int>(), 200);
  EXPECT_EQ(q["approval"]["chat"], "New chat");
}

// With the connection flag false, the label is chosen from the detail text: a 402 status means no
// credit, a failed connection means disconnected, and an empty detail gives the general label.
TEST(StatePayload, ApiLabelReadsTheDetail) {
  GuiState s = bare_state();
  s.api = std::pair{false, std::uint64_t{0}};
  s.api_detail = "GET /models → 402 payment required";
  EXPECT_EQ(payload_of(s)["api_label"], "Out of credit");
  s.api_detail = "→ could not connect";
  EXPECT_EQ(payload_of(s)["api_label"], "Disconnected");
  s.api_detail = "";
  EXPECT_EQ(payload_of(s)["api_label"], "API Offline");
}

TEST(StatePayload, ProjectsSayWhetherTheirFolderIsGone) {
  testsupport::TempDir tmp;
  GuiState s = bare_state();
  // The second folder is never created, which looks the same to the payload as one that was
  // deleted. The first exists as long as `tmp` does, so `tmp` has to outlive the build.
  s.projects = {{"p1", "here", tmp.path().string(), 1}, {"p2", "gone", (tmp.path() / "deleted").string(), 2}};
  const json p = payload_of(s);
  EXPECT_EQ(p["projects"][0], (json{{"id", "p1"}, {"name", "here"}, {"root", tmp.path().string()}, {"missing", false}}));
  EXPECT_EQ(p["projects"][1]["missing"], true);
}

TEST(StatePayload, EntriesStartWhereTheCallerSays) {
  GuiState s = bare_state();
  s.lines = {{LineKind::user, "› hi"}, {LineKind::assistant, "hello"}, {LineKind::tool, "⏺ read(x)"},
             {LineKind::reasoning, "✻ hm"}, {LineKind::note, "n"}, {LineKind::error, "e"}};
  const json all = payload_of(s, 0);
  // The letters are part of the contract with the page. Two are easy to mix up: "w" is a tool line
  // and "t" is reasoning.
  EXPECT_EQ(all["entries"], (json::array({{{"k", "u"}, {"t", "› hi"}}, {{"k", "a"}, {"t", "hello"}},
                                          {{"k", "w"}, {"t", "⏺ read(x)"}}, {{"k", "t"}, {"t", "✻ hm"}},
                                          {{"k", "s"}, {"t", "n"}}, {{"k", "x"}, {"t", "e"}}})));
  // Starting at 4 of 6 lines sends the lines at index 4 and 5, while `entries_len` still gives the
  // full length of 6.
  const json tail = payload_of(s, 4);
  EXPECT_EQ(tail["entries"].size(), 2u);
  EXPECT_EQ(tail["entries_from"], 4);
  EXPECT_EQ(tail["entries_len"], 6);
  // A start past the end gives an empty list and is reported back as asked, 9, not cut down to 6.
  const json beyond = payload_of(s, 9);
  EXPECT_EQ(beyond["entries"], json::array());
  EXPECT_EQ(beyond["entries_from"], 9);
}

TEST(OfficeView, DepartmentsAndLabelsComeFromNameAndTask) {
  struct Case {
    const char* name;
    const char* task;
    // Held as JSON because a missing department, like a missing label, is null and not an empty
    // string.
    json dept;
    bool director;
    json label;
  };
  // The part before the dash gives the department only when it is a known one: "qa-worker" has
  // one, "sales-worker" has not. The label prefers the list of files, cleaned of blanks and empty
  // items, so "a.py, , b.py" gives "a.py, b.py". When that list is blank, the work order's text is
  // used, and when this is blank too, the label is null.
  const Case cases[] = {
      {"engineering-director", "", "engineering", true, nullptr},
      {"qa-worker", "", "qa", false, nullptr},
      {"worker", "", nullptr, false, nullptr},
      {"sales-worker", "", nullptr, false, nullptr},
      {"design-intern", "", nullptr, false, nullptr},
      {"w", "Build it.\n  Your files (change only these; other workers own the rest): a.py, , b.py  \nmore", nullptr,
       false, "a.py, b.py"},
      {"w", "Your files (change only these; other workers own the rest):  \nSee: Your work order: build the login page ",
       nullptr, false, "build the login page"},
      {"w", "Your work order:   ", nullptr, false, nullptr},
  };
  GuiState s = bare_state();
  for (const auto& c : cases) {
    AgentRow row = agent("a", "c", c.name, c.task, "working");
    row.started = std::chrono::steady_clock::now() - 65s;
    // Ended 5 seconds after a start 65 seconds ago, so the two durations differ: `secs` is how
    // long the agent worked, `since` is the time from its start to now and goes on growing after
    // the end.
    row.ended = row.started + 5s;
    const ordered_json v = payload::office_view(row, s);
    EXPECT_EQ(json(v["dept"]), c.dept) << c.name;
    EXPECT_EQ(v["director"], c.director) << c.name;
    EXPECT_EQ(json(v["label"]), c.label) << c.task;
    EXPECT_EQ(v["secs"], 5);
    EXPECT_GE(v["since"].get<int>(), 65);
  }
  // Keys in the order they are built.
  AgentRow row = agent("a", "c", "n", "t", "done", "d");
  std::vector<std::string> keys;
  // Kept as `ordered_json`, which iterates in insertion order; a plain `json` would sort the keys
  // and hide a change of order.
  const ordered_json view = payload::office_view(row, s);
  for (const auto& [k, v] : view.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "task", "state", "detail", "secs", "dept", "director", "label",
                                            "rounds", "tokens", "since"}));
}

TEST(StatePush, SendsOnlyTheChangedLinesAndEachPayloadOnce) {
  // Declared before the state, so it is destroyed after it: the state holds a bare pointer to this
  // view.
  FakeMainView view;
  GuiState s = bare_state();
  s.ports.main = &view;
  s.current_chat = "c1";
  s.lines = {{LineKind::user, "› hi"}, {LineKind::assistant, "hel"}};
  window::push_state(s);
  auto r = view.last_render();
  EXPECT_EQ(r["entries_from"], 0);
  EXPECT_EQ(r["entries"].size(), 2u);

  // Nothing changed: an empty entry list.
  window::push_state(s);
  r = view.last_render();
  // Both lines were already sent, so the start moves to 2, one past the last. The render itself
  // still goes out, because other keys may have changed.
  EXPECT_EQ(r["entries_from"], 2);
  EXPECT_EQ(r["entries"], json::array());

  // A streamed delta changes the last line only.
  state::append_line(s, LineKind::assistant, "lo");
  state::append_line(s, LineKind::note, "done");
  window::push_state(s);
  r = view.last_render();
  EXPECT_EQ(r["entries_from"], 1);
  EXPECT_EQ(r["entries"], (json::array({{{"k", "a"}, {"t", "hello"}}, {{"k", "s"}, {"t", "done"}}})));
  EXPECT_EQ(r["entries_len"], 3);

  // A chat switch sends the whole transcript.
  s.current_chat = "c2";
  // The new chat's only line equals the first line of the old one. Comparing lines alone would
  // start at 1, so the start of 0 shows that the change of chat counts too.
  s.lines = {{LineKind::user, "› hi"}};
  window::push_state(s);
  EXPECT_EQ(view.last_render()["entries_from"], 0);

  // After the page reloads, the whole transcript again.
  window::forget_sent_transcript(s);
  window::push_state(s);
  EXPECT_EQ(view.last_render()["entries_from"], 0);
  EXPECT_EQ(view.last_render()["entries"].size(), 1u);

  // One-shot payloads follow the render in their fixed order, once.
  view.scripts.clear();
  // Set in a different order from the one expected below, so the test shows that the order is the
  // push's own.
  s.pushed.models = "[1]";
  s.pushed.usage = R"({"days":7})";
  s.pushed.changes = "[]";
  window::push_state(s);
  // One render and three one-shot payloads. The render comes first, so the page has the new state
  // before the extra data arrives.
  ASSERT_EQ(view.scripts.size(), 4u);
  EXPECT_TRUE(view.scripts[0].starts_with("window.render&&"));
  // The `&&` skips the call on a page that has not defined the function, so the script does not
  // throw there.
  EXPECT_EQ(view.scripts[1], "window.showChanges&&window.showChanges([])");
  EXPECT_EQ(view.scripts[2], R"(window.showUsage&&window.showUsage({"days":7}))");
  EXPECT_EQ(view.scripts[3], "window.showModels&&window.showModels([1])");
  view.scripts.clear();
  // The second push sends the render alone: the one-shot payloads were used up by the first.
  window::push_state(s);
  EXPECT_EQ(view.scripts.size(), 1u);
}

}  // namespace
}  // namespace tarnwick::gui
