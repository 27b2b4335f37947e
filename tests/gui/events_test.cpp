// Run events folded into the window's view: one table of events and the
// transcript, busy mark, approvals and buttons they leave; the agent list,
// step labels, questions, notices and events of chats off screen.
#include "gui/events.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "gui/fake_views.h"

namespace tarnwick::gui {
namespace {

using testing::FakeWindowOps;
using L = LineKind;

// The chat on screen in the tests below; `kOther` stands for one that is off screen.
const std::string kChat = "ses_current";
const std::string kOther = "ses_other";

// A state with a core and a chat on screen but no ports set. Tests that look at window calls have
// to add a window themselves.
GuiState chat_state() {
  GuiState s;
  s.core = new_core_state(config::default_config());
  s.current_chat = kChat;
  return s;
}

ev::ApprovalNeeded approval(std::string id, std::string chat = kChat, std::string tool = "bash") {
  return ev::ApprovalNeeded{std::move(chat), std::move(id), std::move(tool), "touch x", ""};
}

// The approval on show comes first, then the waiting ones in queue order, so one comparison checks
// both who is shown and who is next.
std::vector<std::string> ids(const GuiState& s) {
  std::vector<std::string> out;
  if (s.approval) out.push_back(s.approval->id);
  for (const auto& a : s.approval_queue) out.push_back(a.id);
  return out;
}

TEST(RunEvents, EachEventChangesTheTranscriptAsItsRowSays) {
  struct Case {
    std::string name;
    std::vector<ChatLine> before;
    std::vector<ServerEvent> events;
    std::vector<ChatLine> after;
  };
  // The long retraction removes 4 characters: "xy" gives 2 and its line goes, the reasoning line
  // is stepped over and kept, and "abcdé" loses "dé". Characters are counted, not bytes: two bytes
  // would have taken only the "é". In the last row the run that ends without a message adds no
  // line, so three events leave two.
  const Case cases[] = {
      {"two deltas make one line",
       {},
       {ev::AssistantDelta{kChat, "Hel"}, ev::AssistantDelta{kChat, "lo"}},
       {{L::assistant, "Hello"}}},
      {"a delta after a tool line starts a new line",
       {{L::assistant, "a"}, {L::tool, "⏺ bash(ls)"}},
       {ev::AssistantDelta{kChat, "b"}},
       {{L::assistant, "a"}, {L::tool, "⏺ bash(ls)"}, {L::assistant, "b"}}},
      {"reasoning after text gets the mark, the next delta extends it",
       {{L::assistant, "a"}},
       {ev::ReasoningDelta{kChat, "think"}, ev::ReasoningDelta{kChat, "ing"}},
       {{L::assistant, "a"}, {L::reasoning, "✻ thinking"}}},
      {"a retraction longer than the last line cuts the one before, past reasoning",
       {{L::assistant, "abcdé"}, {L::reasoning, "✻ hm"}, {L::assistant, "xy"}},
       {ev::ReplyRetracted{kChat, 4}},
       {{L::assistant, "abc"}, {L::reasoning, "✻ hm"}}},
      {"a retraction stops at a tool line",
       {{L::assistant, "abc"}, {L::tool, "⏺ bash(ls)"}},
       {ev::ReplyRetracted{kChat, 2}},
       {{L::assistant, "abc"}, {L::tool, "⏺ bash(ls)"}}},
      {"tools",
       {},
       {ev::ToolStarted{kChat, "c1", "read", "src/a.cpp"}, ev::ToolFinished{kChat, "c1", "read", true},
        ev::ToolFinished{kChat, "c2", "bash", false}},
       {{L::tool, "⏺ read(src/a.cpp)"}, {L::tool, "  ✓ read"}, {L::tool, "  ✗ bash"}}},
      {"edits and notes",
       {},
       {ev::EditPreview{kChat, "a.txt", {}, "", "", 1}, ev::EditApplied{kChat, "b.txt", 2},
        ev::FileWritten{kChat, "c.txt", "/w/c.txt"}, ev::Note{kChat, "hello"}},
       {{L::note, "[edit] a.txt"}, {L::note, "[edit] b.txt"}, {L::note, "[edit] c.txt"}, {L::note, "hello"}}},
      {"events that show nothing",
       {},
       {ev::Usage{kChat, {}, {}}, ev::SessionCreated{kChat, "t"}, ev::Stats{kChat, 1, 2, 3}, ev::SessionList{},
        ev::ModelInfo{"m", {"m", "n"}}, ev::Heartbeat{true, 12, "ok"}, ev::DevServer{kChat, "http://localhost:5173"}},
       {}},
      {"a successful run's message is a note",
       {{L::user, "› go"}},
       {ev::RunFinished{kChat, true, std::string("Done.")}},
       {{L::user, "› go"}, {L::note, "Done."}}},
      {"a stop is a note, a failure an error line",
       {},
       {ev::RunFinished{kChat, false, std::string("Stopped.")}, ev::RunFinished{kChat, false, std::string("timeout")},
        ev::RunFinished{kChat, false, std::nullopt}},
       {{L::note, "Stopped."}, {L::error, "timeout"}}},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh state, so the busy mark or open lines of one row cannot leak
    // into the next.
    GuiState s = chat_state();
    s.lines = c.before;
    for (const auto& e : c.events) events::route_run_event(s, e);
    EXPECT_EQ(s.lines, c.after) << c.name;
  }
}

TEST(RunEvents, ViewValuesOtherThanTheTranscript) {
  GuiState s = chat_state();
  events::route_run_event(s, ev::Heartbeat{true, 42, "fast"});
  EXPECT_EQ(s.api, std::make_pair(true, std::uint64_t{42}));
  EXPECT_EQ(s.api_detail, "fast");
  events::route_run_event(s, ev::DevServer{kChat, "http://localhost:5173"});
  EXPECT_EQ(s.browser.dev_server, "http://localhost:5173");
  events::route_run_event(s, ev::ModelInfo{"a", {"a", "b"}});
  EXPECT_EQ(s.settings.models, (std::vector<std::string>{"a", "b"}));
  usage::UsageTotals totals{};
  totals.input = 7;
  // The totals are stored as they come under the chat's id; the empty second field has no part in
  // what is checked.
  events::route_run_event(s, ev::Usage{kChat, {}, totals});
  EXPECT_EQ(s.usage[kChat].input, 7u);
  // A written file also becomes the active file, with the absolute path from the event's third
  // field rather than the relative one shown in the transcript.
  events::route_run_event(s, ev::FileWritten{kChat, "c.txt", "/w/c.txt"});
  ASSERT_TRUE(s.active_file);
  EXPECT_EQ(s.active_file->abs, "/w/c.txt");
  EXPECT_EQ(s.active_file->status, "✓ Saved");
  // There is no separate start event here: the first delta is enough to mark the chat as running
  // and, since it is on screen, the window as busy.
  events::route_run_event(s, ev::AssistantDelta{kChat, "x"});
  EXPECT_TRUE(s.busy);
  EXPECT_TRUE(s.running.count(kChat));
  events::route_run_event(s, ev::RunFinished{kChat, true, std::nullopt});
  EXPECT_FALSE(s.busy);
  EXPECT_FALSE(s.running.count(kChat));
  // The end of a run asks for a new scan, since the run may have changed files.
  EXPECT_TRUE(s.scan_due);
}

TEST(RunEvents, ApprovalsQueueShowOnceAndLeaveWithTheirNote) {
  GuiState s = chat_state();
  events::route_run_event(s, approval("a1"));
  events::route_run_event(s, approval("a2"));
  events::route_run_event(s, approval("a1"));  // sent again after a lag
  EXPECT_EQ(ids(s), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_TRUE(s.approval_open);
  EXPECT_TRUE(s.busy);

  // "a2" is still waiting behind "a1", so the user never saw it and no line is written. Resolving
  // the approval on show, as with "a1" below, does write one.
  events::route_run_event(s, ev::ApprovalResolved{kChat, "a2", false, "timeout"});
  EXPECT_EQ(ids(s), std::vector<std::string>{"a1"}) << "a queued one goes without a note";
  EXPECT_TRUE(s.lines.empty());
  events::route_run_event(s, approval("a3", kChat, "write"));
  events::route_run_event(s, ev::ApprovalResolved{kChat, "a1", false, "timeout"});
  EXPECT_EQ(ids(s), std::vector<std::string>{"a3"}) << "the next one is shown";
  // The reason picks the wording: "timeout" says that no answer came, "abort" that the run was
  // stopped. The tool's name is taken from the approval itself. With the queue empty, the card
  // closes.
  events::route_run_event(s, ev::ApprovalResolved{kChat, "a3", false, "abort"});
  EXPECT_FALSE(s.approval_open);
  EXPECT_EQ(s.lines, (std::vector<ChatLine>{{L::note, "No answer in time — `bash` was denied."},
                                            {L::note, "Run stopped — `write` was not run."}}));

  // The end of another chat's run takes only that chat's approvals.
  events::route_run_event(s, approval("b1", kOther));
  events::route_run_event(s, approval("c1"));
  s.followups = {{"Keep", "me"}};
  events::route_run_event(s, ev::RunFinished{kOther, false, std::string("boom")});
  EXPECT_EQ(ids(s), std::vector<std::string>{"c1"});
  EXPECT_EQ(s.followups, (std::vector<std::pair<std::string, std::string>>{{"Keep", "me"}}));
  EXPECT_TRUE(s.approval_open);
}

TEST(RunEvents, TheButtonsOfARunsEnd) {
  using Buttons = std::vector<std::pair<std::string, std::string>>;
  // Each button is a pair of its label and the text it stands for; these are the longer texts.
  const std::string commit = "Commit all the changes with a short, clear commit message. Do not push.";
  const std::string explain_work = "Explain briefly what you changed and why, and what I should check.";
  const std::string explain_error = "Explain the error above in plain words and how to fix it.";
  struct Case {
    std::string name;
    std::optional<GitInfo> git;
    bool ok;
    std::optional<std::string> message;
    std::vector<ChatLine> lines;
    Buttons want;
  };
  // A good end offers a commit only when git reports changed files. "Try again" takes the last
  // user line without its "›" mark and outer spaces, so "› fix it " gives "fix it", and of two
  // prompts the second wins. A prompt that is blank after trimming gives no such button. A stop is
  // not an error, so it offers no explanation.
  const Case cases[] = {
      {"no changed files: no commit", GitInfo{"main", 0}, true, std::nullopt, {},
       {{"Show the changes", "@changes"}, {"Review the work", "/review"}, {"Explain what you did", explain_work}}},
      {"changed files", GitInfo{"main", 2}, true, std::nullopt, {},
       {{"Show the changes", "@changes"}, {"Review the work", "/review"}, {"Commit it", commit},
        {"Explain what you did", explain_work}}},
      {"a failure", std::nullopt, false, std::string("timeout"), {{L::user, "› fix it "}, {L::assistant, "no"}},
       {{"Try again", "fix it"}, {"Explain the error", explain_error}}},
      {"a stop", std::nullopt, false, std::string("Stopped."), {{L::user, "› first"}, {L::user, "› second"}},
       {{"Try again", "second"}}},
      {"a stop without a prompt", std::nullopt, false, std::string("Stopped."), {}, {}},
      {"a failure without a prompt", std::nullopt, false, std::string("x"), {{L::user, "›  "}},
       {{"Explain the error", explain_error}}},
  };
  for (const auto& c : cases) {
    GuiState s = chat_state();
    s.git = c.git;
    // The transcript has to be in place before the run ends, because the text of "Try again" is
    // read from it at that moment.
    s.lines = c.lines;
    events::route_run_event(s, ev::RunFinished{kChat, c.ok, c.message});
    EXPECT_EQ(s.followups, c.want) << c.name;
  }
}

TEST(RunEvents, TheAgentListKeepsSixtyWhileSomeHaveEnded) {
  GuiState s = chat_state();
  // An agent's id also serves as a chat id: the tests below look it up in `running` and even put
  // it on screen.
  auto status = [&](std::string id, std::string state) {
    events::route_run_event(s, ev::AgentStatus{std::move(id), kChat, "worker", "task", std::move(state), "d"});
  };
  status("ag0", "done");
  // One ended agent and 59 working ones fill the list to exactly 60, so the next arrival has to
  // make room or grow the list.
  for (int i = 1; i < 60; ++i) status("ag" + std::to_string(i), "working");
  ASSERT_EQ(s.agents.size(), 60u);
  status("ag60", "working");
  EXPECT_EQ(s.agents.size(), 60u) << "the ended agent made room";
  EXPECT_EQ(s.agents.front().id, "ag1");
  // After "ag0" went, none of the 60 has ended. A working agent is not dropped, so sixty is a
  // limit only as long as there is an ended one to remove.
  status("ag61", "queued");
  EXPECT_EQ(s.agents.size(), 61u) << "all are working: the list grows";

  // Ending, then working again: one more round, the end time cleared.
  status("ag1", "done");
  ASSERT_TRUE(s.agents.front().ended);
  EXPECT_FALSE(s.running.count("ag1"));
  // A copy, not a reference, so that the comparison after the second ending can show whether the
  // stored time moved.
  const auto ended = *s.agents.front().ended;
  status("ag1", "failed");
  EXPECT_EQ(s.agents.front().ended, ended) << "the end time is set once";
  // Only the step from ended to working counts as a new round. The two endings in a row before it
  // leave the count at 1, not 2.
  status("ag1", "working");
  EXPECT_EQ(s.agents.front().rounds, 1u);
  EXPECT_FALSE(s.agents.front().ended);
  EXPECT_EQ(s.agents.front().state, "working");
  EXPECT_TRUE(s.running.count("ag1"));

  // The chat on screen is an agent: its busy mark follows.
  s.current_chat = "ag2";
  status("ag2", "done");
  EXPECT_FALSE(s.busy);
  status("ag2", "working");
  EXPECT_TRUE(s.busy);
}

TEST(RunEvents, StepLabelsStackUpToEightAndLeaveWithTheirSpan) {
  GuiState s = chat_state();
  auto span = [&](std::string id, std::string kind, std::string name, std::string phase) {
    events::route_run_event(s, ev::Trace{kChat, std::move(id), std::move(kind), std::move(name), "", std::move(phase),
                                         true, 0});
  };
  span("g", "ghost", "read-ahead", "start");
  // Uses `count` because `operator[]` would itself create the entry whose absence is being
  // checked.
  EXPECT_FALSE(s.steps.count(kChat)) << "read-ahead spans are not steps";
  span("s1", "model", "fake-model", "start");
  span("s2", "stage", "plan (spec)", "start");
  // A stage name is turned into a label, here without the part in brackets, while a model span
  // uses the model's name.
  EXPECT_EQ(s.steps[kChat].back().label, "Planning");
  EXPECT_EQ(s.steps[kChat].front().label, "fake-model is working");
  // With "s1" and "s2" already there, "s3" to "s9" make nine spans for eight places, so "s1" is
  // pushed out.
  for (int i = 3; i <= 9; ++i) span("s" + std::to_string(i), "stage", "step " + std::to_string(i), "start");
  ASSERT_EQ(s.steps[kChat].size(), 8u);
  EXPECT_EQ(s.steps[kChat].front().span, "s2") << "the ninth dropped the oldest";
  // The end events carry an empty name, so a label is found by its span id alone. Eight ends clear
  // "s2" to "s9", and the chat's entry goes with the last.
  for (int i = 2; i <= 9; ++i) span("s" + std::to_string(i), "stage", "", "end");
  EXPECT_FALSE(s.steps.count(kChat)) << "an empty stack goes";

  // The last row shows the fallback: a stage name that is not recognised is shown as it is.
  const std::pair<std::string, std::string> labels[] = {
      {"decide", "Deciding what kind of task this is"}, {"code review", "Reviewing the code"},
      {"final check", "Final check"},                   {"design review", "Design review"},
      {"compact chat", "Summarizing older messages"},   {"project map + skills", "Reading the project"},
      {"anything else", "anything else"}};
  for (const auto& [name, label] : labels) EXPECT_EQ(events::step_label("stage", name), label) << name;

  span("s10", "stage", "decide", "start");
  events::route_run_event(s, ev::RunFinished{kChat, true, std::nullopt});
  EXPECT_FALSE(s.steps.count(kChat)) << "the run's end drops its labels";
}

TEST(RunEvents, QuestionsOfTheChatOnScreenBecomeANoteAndThePicker) {
  GuiState s = chat_state();
  // A question without items is turned into a single item, and its plain options become options
  // with an empty description.
  events::route_run_event(s, ev::Question{kChat, "Which one?", {"A", "B"}, {}});
  ASSERT_TRUE(s.question);
  ASSERT_EQ(s.question->size(), 1u);
  EXPECT_EQ((*s.question)[0].question, "Which one?");
  EXPECT_EQ((*s.question)[0].options, (std::vector<AskOption>{{"A", ""}, {"B", ""}}));
  AskItem one{"First?", "h", {}, false}, two{"Second?", "h", {}, true};
  // When items are given they replace the plain text, so "ignored" appears nowhere. The note joins
  // the items' questions with a dot.
  events::route_run_event(s, ev::Question{kChat, "ignored", {}, {one, two}});
  EXPECT_EQ(s.question, (std::vector<AskItem>{one, two}));
  // The question of an off-screen chat adds no line to the transcript on screen.
  events::route_run_event(s, ev::Question{kOther, "Not here?", {}, {}});
  EXPECT_EQ(s.lines, (std::vector<ChatLine>{{L::note, "? Which one?"}, {L::note, "? First? · Second?"}}));
}

TEST(RunEvents, EventsOfAChatOffScreenLandInItsKeptViewOrAreDropped) {
  GuiState s = chat_state();
  s.lines = {{L::note, "on screen"}};
  // Only this chat has a kept view. "ses_third" has none, so its tool line has nowhere to go.
  s.stash[kOther] = {{L::user, "› other"}};
  events::route_run_event(s, ev::AssistantDelta{kOther, "kept"});
  events::route_run_event(s, ev::ToolStarted{"ses_third", "c", "bash", "ls"});
  EXPECT_EQ(s.lines, (std::vector<ChatLine>{{L::note, "on screen"}}));
  EXPECT_EQ(s.stash[kOther], (std::vector<ChatLine>{{L::user, "› other"}, {L::assistant, "kept"}}));
  EXPECT_TRUE(s.running.count("ses_third")) << "a dropped event still marks its chat working";
  // Two chats are running by now, but `busy` describes only the one on screen.
  EXPECT_FALSE(s.busy);
  // An empty chat id belongs to no chat in particular and is shown in the one on screen.
  events::route_run_event(s, ev::Note{"", "for everyone"});
  EXPECT_EQ(s.lines.back(), (ChatLine{L::note, "for everyone"}));
  events::route_run_event(s, ev::RunFinished{kOther, true, std::string("done")});
  EXPECT_FALSE(s.stash.count(kOther)) << "read again from the store when opened";
  EXPECT_FALSE(s.running.count(kOther));
  events::route_run_event(s, ev::SessionCreated{kOther, "t"});
  EXPECT_TRUE(s.chats_dirty);
}

TEST(RunEvents, NoticesOnlyWhileTheUserIsNotLooking) {
  struct Case {
    ServerEvent event;
    std::vector<std::string> calls;
  };
  // Approvals and questions also flash the window, because the run waits for the user; the end of
  // a run only notifies. A message of 250 characters is cut to 200 plus an ellipsis. The question
  // comes from an off-screen chat and is announced all the same.
  const Case cases[] = {
      {approval("a1"), {"notify Vesk needs your OK: Approve or deny: bash", "flash"}},
      {ev::RunFinished{kChat, true, std::nullopt}, {"notify Vesk finished: The run is done."}},
      {ev::RunFinished{kChat, false, std::string("Stopped.")}, {"notify Vesk was stopped: Stopped."}},
      {ev::RunFinished{kChat, false, std::string(250, 'x')},
       {"notify Vesk stopped: " + std::string(200, 'x') + "…"}},
      {ev::Question{kOther, "Go on?", {}, {}}, {"notify Vesk has a question: Go on?", "flash"}},
      {ev::AssistantDelta{kChat, "x"}, {}},
  };
  for (const auto& c : cases) {
    for (bool looking : {false, true}) {
      // A new window for each pass keeps the recorded calls apart. It is declared before the state
      // that points at it, so it outlives that state.
      FakeWindowOps window;
      window.looking = looking;
      GuiState s = chat_state();
      s.ports.window = &window;
      events::route_run_event(s, c.event);
      EXPECT_EQ(window.calls, looking ? std::vector<std::string>{} : c.calls) << c.event.type() << " " << looking;
    }
  }
}

}  // namespace
}  // namespace tarnwick::gui
