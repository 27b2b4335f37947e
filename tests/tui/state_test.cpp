/*
 * Tests that feed server events to a plain TuiState through apply_event and compare the fields and
 * transcript lines left behind, with no terminal or server involved. Events run in order against
 * one state, so later expectations in a test often rest on what earlier steps left there. Time is
 * passed in as a value, which lets the tests check stored moments exactly. The last test goes
 * through update_palette instead, which works from the input line and the command table.
 */
#include "tui/state.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "frontend/commands.h"

namespace tarnwick::tui::state {
namespace {

using namespace std::chrono_literals;

// A transcript line cut down to kind and text, so that expected lists can be written as literals
// and compared with ==.
struct Line {
  LineKind kind;
  std::string text;
  bool operator==(const Line&) const = default;
};

// GoogleTest prints mismatches through this; PrintToString quotes and escapes the text, so line
// breaks and trailing blanks stay visible.
std::ostream& operator<<(std::ostream& os, const Line& l) { return os << int(l.kind) << ":" << testing::PrintToString(l.text); }

std::vector<Line> lines_of(const TuiState& s) {
  std::vector<Line> out;
  for (const auto& l : s.lines) out.push_back({l.kind, l.text});
  return out;
}

// The default matches the "s1" that most events carry, so they pass the session filter; nullopt
// gives a state with no session at all.
TuiState fresh(std::optional<std::string> session = "s1") {
  TuiState s;
  s.session = std::move(session);
  return s;
}

// A fixed point in place of the real clock, so offsets such as t0 + 3s can be compared exactly.
const Clock::time_point t0{};

// Takes the events by value because each one is moved into apply_event; they all get the same
// time.
void apply_all(TuiState& s, std::vector<ServerEvent> events, Clock::time_point now = t0) {
  for (auto& e : events) apply_event(s, std::move(e), now);
}

using L = LineKind;

TEST(ApplyEvent, TranscriptSequences) {
  struct Case {
    const char* name;
    std::vector<ServerEvent> events;
    std::vector<Line> want;
  };
  // In the seven-character retraction, "wörld" uses up five and its line goes away, the reasoning
  // line is passed over, and the last two come off "héllo", leaving "hél". Counting bytes would
  // leave "héll", since ö takes two. With ten characters to retract only "ab" goes, because the
  // note ends the walk back before "keep". A failed run's text becomes an error line, except
  // "Stopped.", which becomes a note.
  const Case cases[] = {
      {"deltas extend one assistant line",
       {ev::AssistantDelta{"s1", "Hel"}, ev::AssistantDelta{"s1", "lo"}},
       {{L::Assistant, "Hello"}}},
      {"a tool line between deltas starts a new line",
       {ev::AssistantDelta{"s1", "a"}, ev::ToolStarted{"s1", "c1", "read", "x.txt"}, ev::ToolFinished{"s1", "c1", "read", true},
        ev::ToolFinished{"s1", "c2", "bash", false}, ev::AssistantDelta{"s1", "b"}},
       {{L::Assistant, "a"}, {L::Tool, "⏺ read(x.txt)"}, {L::Tool, "  ✓ read"}, {L::Tool, "  ✗ bash"}, {L::Assistant, "b"}}},
      {"reasoning gets its mark once",
       {ev::ReasoningDelta{"s1", "think"}, ev::ReasoningDelta{"s1", "ing"}, ev::AssistantDelta{"s1", "x"}},
       {{L::Reasoning, "✻ thinking"}, {L::Assistant, "x"}}},
      {"other sessions are dropped; session-less notes pass",
       {ev::AssistantDelta{"s2", "no"}, ev::Note{"", "global"}, ev::Note{"s2", "other"}, ev::ToolStarted{"s2", "c", "t", "d"},
        ev::DevServer{"s1", "http://127.0.0.1:5173"}},
       {{L::Note, "global"}, {L::Note, "🌐 dev server: http://127.0.0.1:5173"}}},
      {"retraction passes reasoning and cuts earlier assistant lines by characters",
       {ev::AssistantDelta{"s1", "héllo"}, ev::ReasoningDelta{"s1", "r"}, ev::AssistantDelta{"s1", "wörld"},
        ev::ReplyRetracted{"s1", 7}},
       {{L::Assistant, "hél"}, {L::Reasoning, "✻ r"}}},
      {"retraction stops at another kind",
       {ev::AssistantDelta{"s1", "keep"}, ev::Note{"", "n"}, ev::AssistantDelta{"s1", "ab"}, ev::ReplyRetracted{"s1", 10}},
       {{L::Assistant, "keep"}, {L::Note, "n"}}},
      {"run_finished texts",
       {ev::RunFinished{"s1", true, "done it"}, ev::RunFinished{"s1", true, ""}, ev::RunFinished{"s1", true, std::nullopt},
        ev::RunFinished{"s1", false, "Stopped."}, ev::RunFinished{"s1", false, "boom"}},
       {{L::Note, "✔ done it"}, {L::Note, "Stopped."}, {L::Error, "boom"}}},
      {"question with options",
       {ev::Question{"s1", "Which?", {"red", "blue"}, {}}},
       {{L::Note, "? Which?\n   1. red\n   2. blue\n   (type an answer, or its number)"}}},
      {"question without options",
       {ev::Question{"s1", "Why?", {}, {}}},
       {{L::Note, "? Why?"}}},
      {"usage, file_written, session_created and trace show nothing",
       {ev::Usage{"s1", {}, {}}, ev::FileWritten{"s1", "a", "/a"}, ev::SessionCreated{"s1", "t"},
        ev::Trace{"s1", "sp", "k", "n", "d", "p", true, 1}},
       {}},
  };
  for (const auto& c : cases) {
    TuiState s = fresh();
    apply_all(s, c.events);
    EXPECT_EQ(lines_of(s), c.want) << c.name;
  }
}

// Without a session, deltas from two different sessions are both accepted and even extend the same
// line.
TEST(ApplyEvent, NoSessionFiltersNothing) {
  TuiState s = fresh(std::nullopt);
  apply_all(s, {ev::AssistantDelta{"a", "x"}, ev::AssistantDelta{"b", "y"}});
  EXPECT_EQ(lines_of(s), (std::vector<Line>{{L::Assistant, "xy"}}));
}

// One approval is on show while others wait behind it. Unlike transcript text, an approval from
// another session, here "kid", is not filtered out.
TEST(ApplyEvent, ApprovalQueue) {
  TuiState s = fresh();
  apply_event(s, ev::ApprovalNeeded{"s1", "a1", "bash", "ls", "pv"}, t0);
  apply_event(s, ev::ApprovalNeeded{"kid", "a2", "write", "f", ""}, t0 + 1s);
  // A lagged receiver sees both again: nothing doubles.
  apply_event(s, ev::ApprovalNeeded{"s1", "a1", "bash", "ls", "pv"}, t0 + 2s);
  // a1 is already on show and a2 is already waiting, so a repeat has to be looked for in both
  // places.
  apply_event(s, ev::ApprovalNeeded{"kid", "a2", "write", "f", ""}, t0 + 2s);
  ASSERT_TRUE(s.approval);
  EXPECT_EQ(s.approval->approval_id, "a1");
  // The repeat at t0 + 2s must not restart the time the approval has been on show.
  EXPECT_EQ(s.approval_shown_at, t0);
  ASSERT_EQ(s.approvals_waiting.size(), 1u);
  EXPECT_TRUE(lines_of(s).empty());

  // A scroll position left over from a1 that must not carry over to a2.
  s.approval_scroll = 5;
  // The event names no tool, so "bash" in the note comes from the stored approval. Resolving the
  // one on show moves a2 up, and its shown time is the moment of that move, t0 + 3s, not its
  // arrival at t0 + 1s.
  apply_event(s, ev::ApprovalResolved{"s1", "a1", false, "user"}, t0 + 3s);
  EXPECT_EQ(lines_of(s), (std::vector<Line>{{L::Note, "[approval] bash: denied (user)"}}));
  ASSERT_TRUE(s.approval);
  EXPECT_EQ(s.approval->approval_id, "a2");
  EXPECT_EQ(s.approval->session_id, "kid");
  EXPECT_EQ(s.approval_scroll, 0);
  EXPECT_EQ(s.approval_scroll_limit, kNoLimit);
  EXPECT_EQ(s.approval_shown_at, t0 + 3s);
  EXPECT_TRUE(s.approvals_waiting.empty());

  // Resolving an approval that is waiting, or unknown, adds no line.
  apply_event(s, ev::ApprovalNeeded{"s1", "a3", "edit", "", ""}, t0);
  // a3 waits behind a2, so it leaves the queue silently and the only line is still the one from
  // a1.
  apply_event(s, ev::ApprovalResolved{"s1", "a3", true, "rule"}, t0);
  apply_event(s, ev::ApprovalResolved{"s1", "zz", true, "rule"}, t0);
  EXPECT_EQ(s.lines.size(), 1u);
  EXPECT_TRUE(s.approvals_waiting.empty());
  // Nothing is waiting now, so both the approval and its shown time end up empty.
  apply_event(s, ev::ApprovalResolved{"kid", "a2", true, "always"}, t0);
  EXPECT_EQ(s.lines.back().text, "[approval] write: allowed (always)");
  EXPECT_FALSE(s.approval);
  EXPECT_FALSE(s.approval_shown_at);
}

TEST(ApplyEvent, ApprovalOfASubAgentKnowsItsParent) {
  TuiState s = fresh();
  apply_event(s, ev::AgentStatus{"child-1", "s1", "scout", "look", "working", ""}, t0);
  // The approval as sent here names only the child; its parent "s1" is known from the agent status
  // applied before it.
  apply_event(s, ev::ApprovalNeeded{"child-1", "a1", "bash", "ls", ""}, t0);
  ASSERT_TRUE(s.approval);
  EXPECT_EQ(s.approval->parent_id, "s1");
}

TEST(ApplyEvent, SessionLoadedReplacesTheView) {
  TuiState s = fresh();
  s.busy = true;
  s.transcript_scroll = 9;
  // Fills the transcript, the team and the agent cards, so the load below has something of each to
  // clear.
  apply_all(s, {ev::AssistantDelta{"s1", "[team] decomposing goal: g\n"}, ev::AgentStatus{"a", "s1", "n", "t", "working", ""}});
  ASSERT_TRUE(s.team);
  // The loaded roles map to line kinds, with "system" turning into a note, and the switch note
  // goes after the history.
  apply_event(s, ev::SessionLoaded{"s9", "plan", {{"user", "hi"}, {"assistant", "yo"}, {"tool", "t"}, {"system", "x"}}});
  EXPECT_EQ(lines_of(s), (std::vector<Line>{{L::User, "hi"},
                                            {L::Assistant, "yo"},
                                            {L::Tool, "t"},
                                            {L::Note, "x"},
                                            {L::Note, "[switched to session s9 · mode plan]"}}));
  EXPECT_EQ(s.session, "s9");
  EXPECT_EQ(s.mode, ModeMark::Plan);
  EXPECT_FALSE(s.busy);
  EXPECT_EQ(s.transcript_scroll, 0);
  EXPECT_FALSE(s.team);
  EXPECT_TRUE(s.agents.empty());
  // An unknown mode name leaves the mode alone, so Plan from the earlier load stays.
  apply_event(s, ev::SessionLoaded{"s9", "weird", {}});
  EXPECT_EQ(s.mode, ModeMark::Plan);
  apply_event(s, ev::SessionLoaded{"s9", "build", {}});
  EXPECT_EQ(s.mode, ModeMark::Build);
}

TEST(ApplyEvent, ASwitchPutsQueuedMessagesBackIntoTheInputLine) {
  // Queued for one session, never sent to another: they come back, oldest
  // first, before what is being typed.
  TuiState s = fresh();
  s.busy = true;
  s.queued = {"first", "second"};
  s.input = "typing";
  apply_event(s, ev::SessionLoaded{"s1", "build", {}});
  EXPECT_EQ(s.queued.size(), 2u);  // the same session: they wait on
  apply_event(s, ev::SessionLoaded{"s2", "build", {}});
  EXPECT_TRUE(s.queued.empty());
  EXPECT_EQ(s.input, "first\nsecond\ntyping");
  // The cursor goes to the end of the joined text: 5 + 1 + 6 + 1 + 6 = 19, counting the two line
  // breaks.
  EXPECT_EQ(s.cursor, 19u);
  EXPECT_EQ(s.lines.back().text,
            "[queued] 2 message(s) not sent: the session changed — they are back in the input line");
}

TEST(ApplyEvent, Heartbeats) {
  struct Step {
    bool ok;
    std::uint64_t latency_ms;
    const char* detail;
    std::optional<std::string> line;  // the note added, if any
    ApiState api;
    std::string label;
  };
  // The steps share one state, so their order matters. The third goes down and adds a line; the
  // fourth is still down, so only the label changes, from "API key rejected" to "API Offline"; the
  // fifth comes back up and reports its 40ms. A first heartbeat that is up stays silent.
  const Step steps[] = {
      {true, 12, "", std::nullopt, ApiState::Up, "API Connected"},
      {true, 15, "", std::nullopt, ApiState::Up, "API Connected"},
      {false, 0, "GET /models → 401", "[api] provider unreachable — GET /models → 401", ApiState::Down, "API key rejected"},
      {false, 0, "", std::nullopt, ApiState::Down, "API Offline"},
      {true, 40, "", "[api] back online (40ms)", ApiState::Up, "API Connected"},
  };
  TuiState s = fresh();
  for (const auto& st : steps) {
    // Counted before each event, because a silent step can only be told by the number of lines
    // staying the same.
    std::size_t before = s.lines.size();
    apply_event(s, ev::Heartbeat{st.ok, st.latency_ms, st.detail});
    if (st.line) {
      ASSERT_EQ(s.lines.size(), before + 1) << *st.line;
      EXPECT_EQ(s.lines.back().text, *st.line);
      EXPECT_EQ(s.lines.back().kind, L::Note);
    } else {
      EXPECT_EQ(s.lines.size(), before) << st.detail;
    }
    EXPECT_EQ(s.api, st.api);
    EXPECT_EQ(s.api_label, st.label);
    EXPECT_EQ(s.latency_ms, st.latency_ms);
  }
  // The first heartbeat that is down makes a line (with the detail).
  TuiState d = fresh();
  apply_event(d, ev::Heartbeat{false, 0, "timed out"});
  EXPECT_EQ(lines_of(d), (std::vector<Line>{{L::Note, "[api] provider unreachable — timed out"}}));
}

TEST(ApplyEvent, ModelInfoListsFortyAndMarksTheCurrent) {
  TuiState s = fresh();
  std::vector<std::string> models;
  // Fifty names against a limit of forty: m0 to m39 are listed, m40 to m49 are left out.
  for (int i = 0; i < 50; ++i) models.push_back(fmt::format("m{}", i));
  apply_event(s, ev::ModelInfo{"m1", models});
  EXPECT_EQ(s.model, "m1");
  const std::string& t = s.lines.back().text;
  EXPECT_TRUE(t.starts_with("[model] active: m1\n  available:\n     m0\n   ● m1\n     m2\n")) << t;
  EXPECT_NE(t.find("m39\n"), std::string::npos);
  EXPECT_EQ(t.find("m40"), std::string::npos);
  apply_event(s, ev::ModelInfo{"x", {}});
  EXPECT_EQ(s.lines.back().text, "[model] active: x\n  (endpoint listed no models — set one with /model <id>)\n");
}

TEST(ApplyEvent, TeamStream) {
  TuiState s = fresh();
  // The plan line for ui is split over two deltas, so an unfinished line has to be held until its
  // line break arrives.
  apply_all(s, {
                   ev::AssistantDelta{"s1", "[team] decomposing goal: build a site\n[team] plan:\n"},
                   ev::AssistantDelta{"s1", "1. api — the backend\n2. ui "},
                   ev::AssistantDelta{"s1", "— the pages\n3. no dash here\n"},
                   ev::AssistantDelta{"s1", "[team] worker 2 (ui) done\n[team] worker x (api) done\n[team] worker 0 (api) done\n"},
               });
  ASSERT_TRUE(s.team);
  EXPECT_EQ(s.team->goal, "build a site");
  EXPECT_EQ(s.team->phase, 1);
  EXPECT_TRUE(s.team->plan_closed);
  // The third plan line has no dash between name and task, so it makes no entry.
  ASSERT_EQ(s.team->entries.size(), 2u);
  // Workers count from one, so "worker 2" is entries[1]. "x" is no number and 0 is below the
  // range, so both reports are ignored and api stays Working, although the name in parentheses
  // matches.
  EXPECT_EQ(s.team->entries[0], (TeamEntry{"api", "the backend", WorkStatus::Working}));
  EXPECT_EQ(s.team->entries[1], (TeamEntry{"ui", "the pages", WorkStatus::Done}));
  // The team text is shown in the transcript too.
  EXPECT_EQ(s.lines.size(), 1u);

  // The doubled mark is stripped and the blanks around the name are trimmed.
  apply_event(s, ev::AssistantDelta{"s1", "[team] [team] reviewer:  Rita \n"});
  EXPECT_EQ(s.team->phase, 2);
  EXPECT_EQ(s.team->reviewer, "Rita");
  // A worker report still counts once the reviewer is named.
  apply_event(s, ev::AssistantDelta{"s1", "[team] worker 1 (api) failed: tests\n"});
  EXPECT_EQ(s.team->entries[0].status, WorkStatus::Failed);
  // A run that fails closes the team and fails the working entries.
  TuiState f = fresh();
  apply_all(f, {ev::AssistantDelta{"s1", "[team] decomposing goal: g\n[team] plan:\n1. a — b\n"}, ev::RunFinished{"s1", false, "x"}});
  EXPECT_EQ(f.team->phase, 3);
  EXPECT_EQ(f.team->entries[0].status, WorkStatus::Failed);
}

TEST(ApplyEvent, AgentCards) {
  TuiState s = fresh();
  apply_event(s, ev::AgentStatus{"a1", "s1", "scout", "find it", "working", "reading"}, t0);
  // The id finds the existing card. Name and task stay as first given while detail and status
  // follow the latest event; "stopped" counts as Failed and sets the end time.
  apply_event(s, ev::AgentStatus{"a1", "s1", "renamed", "other", "stopped", "halted"}, t0 + 3s);
  ASSERT_EQ(s.agents.size(), 1u);
  EXPECT_EQ(s.agents[0].name, "scout");
  EXPECT_EQ(s.agents[0].task, "find it");
  EXPECT_EQ(s.agents[0].detail, "halted");
  EXPECT_EQ(s.agents[0].status, WorkStatus::Failed);
  EXPECT_EQ(s.agents[0].finished, t0 + 3s);
  apply_event(s, ev::AgentStatus{"a1", "s1", "", "", "done", ""}, t0 + 5s);
  EXPECT_EQ(s.agents[0].finished, t0 + 3s);  // kept once set
  // Going back to work clears the end time.
  apply_event(s, ev::AgentStatus{"a1", "s1", "", "", "working", ""}, t0 + 6s);
  EXPECT_FALSE(s.agents[0].finished);
  // Another session's agents are dropped; a card without a parent is kept.
  apply_event(s, ev::AgentStatus{"a2", "other", "x", "", "working", ""}, t0);
  // The first status is already "done", so the new card gets its end time at once.
  apply_event(s, ev::AgentStatus{"a3", "", "y", "", "done", ""}, t0);
  ASSERT_EQ(s.agents.size(), 2u);
  EXPECT_EQ(s.agents[1].finished, t0);
}

TEST(ApplyEvent, AcceptedEditsStaySortedAndTheCursorFollows) {
  TuiState s = fresh();
  s.busy = true;
  // Sorted by path and then line, these give a.rs:9, b.rs:2, b.rs:5, which puts b.rs:2 at index 1.
  apply_all(s, {ev::EditApplied{"s1", "b.rs", 5}, ev::EditApplied{"s1", "a.rs", 9}, ev::EditApplied{"s1", "b.rs", 2}});
  EXPECT_FALSE(s.busy);
  s.accepted_edits.cursor_active = true;
  s.accepted_edits.cursor = 1;  // b.rs:2
  // This edit goes in at the front, so the cursor has to move from 1 to 2 to stay on b.rs:2.
  apply_event(s, ev::EditApplied{"s1", "a.rs", 1});
  apply_event(s, ev::EditApplied{"s1", "b.rs", 2});  // already there
  std::vector<std::pair<std::string, std::size_t>> got;
  for (const auto& e : s.accepted_edits.edits) got.emplace_back(e.path, e.line);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::size_t>>{{"a.rs", 1}, {"a.rs", 9}, {"b.rs", 2}, {"b.rs", 5}}));
  EXPECT_EQ(s.accepted_edits.cursor, 2u);
  EXPECT_TRUE(lines_of(s).empty());
}

TEST(ApplyEvent, PickersPreviewAndStats) {
  TuiState s = fresh();
  s.busy = true;
  apply_event(s, ev::EditPreview{"s1", "f.txt", {"-a", "+b"}, "a", "b", 3});
  ASSERT_TRUE(s.edit_preview);
  EXPECT_EQ(s.edit_preview->line, 3u);
  EXPECT_FALSE(s.busy);
  // A selection left from an earlier list would lie outside the new list of one entry, so it must
  // return to 0.
  s.sessions_selection = 4;
  apply_event(s, ev::SessionList{{SessionInfo{"x", "t", std::nullopt, 0}}});
  ASSERT_TRUE(s.sessions_picker);
  EXPECT_EQ(s.sessions_selection, 0u);
  apply_event(s, ev::Stats{"s1", 3, 1, 2});
  ASSERT_TRUE(s.stats);
  EXPECT_EQ(s.stats->hints, 2u);
}

TEST(UpdatePalette, MatchesPrefixesCaseBlind) {
  auto table = commands::command_table();
  TuiState s = fresh();
  // A bare slash is an empty prefix, which every command matches.
  s.input = "/";
  update_palette(s);
  ASSERT_TRUE(s.palette);
  EXPECT_EQ(s.palette->size(), table.size());
  s.input = "/CO";
  // A stale selection; changing the matches has to put it back on the first one.
  s.palette_selection = 3;
  update_palette(s);
  ASSERT_TRUE(s.palette);
  EXPECT_EQ(s.palette_selection, 0u);
  // The palette holds indexes into the command table, not names.
  for (auto i : *s.palette) EXPECT_TRUE(table[i].name.starts_with("co")) << table[i].name;
  // "/ x" and "/co x" contain a blank, "/zzz" matches no command, and "co" lacks the slash.
  for (const char* closes : {"/ x", "/co x", "/zzz", "co"}) {
    s.input = closes;
    update_palette(s);
    EXPECT_FALSE(s.palette) << closes;
  }
  s.input = "/";
  // The same "/" listed every command above; open help alone keeps the palette closed.
  s.help_open = true;
  update_palette(s);
  EXPECT_FALSE(s.palette);
}

}  // namespace
}  // namespace tarnwick::tui::state
