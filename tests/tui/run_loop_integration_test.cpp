// The terminal's run loop and line forwarder against a real core (a fresh
// store, a real workspace, the fake model server): each request's answer
// arrives on the core's event bus.
#include "tui/run_loop.h"

#include <fstream>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/sessions.h"
#include "engine/test_core.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "util/task.h"

namespace tarnwick::tui_run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
namespace req = tui::req;

// Runs single requests through run_loop and reads the answers from the core's event bus. Each test
// has its own temporary directory, store and session, so no state carries over from one to the
// next.
class RunLoopTest : public ::testing::Test {
 protected:
  // The order matters: the model server must be up before its address goes into the core, and the
  // core must exist before a session can be made in it. Subscribing comes last but before any
  // request, so no answer is missed.
  void SetUp() override {
    ASSERT_TRUE(llm_.start());
    workspace_ = tmp_.path() / "ws";
    auto made = ::testsupport::make_core(config::default_config(), tmp_.path() / "data", workspace_, llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    auto s = db::create_session(core_->db, "tui");
    ASSERT_TRUE(s) << s.error().one_line();
    loop_ = RunLoop{core_, s->id};
    events_.emplace(core_->events.subscribe());
  }
  // The members are destroyed after this, in reverse order of declaration: the receiver and this
  // fixture's hold on the core go first, the temporary directory last.
  void TearDown() override { llm_.stop(); }

  // The next bus event of type T that `pred` accepts, skipping others.
  template <class T>
  std::optional<T> next(std::function<bool(const T&)> pred = {}, std::chrono::milliseconds limit = 10s) {
    // One fixed deadline for the whole search; a limit per receive would start anew with each
    // skipped event and might never run out.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = events_->recv(deadline);
      if (!got.ok()) {
        // Falling behind loses events but the receiver still works, so the search goes on. Other
        // failures, such as the deadline passing, end it.
        if (got.is_lagged()) continue;
        return std::nullopt;
      }
      // Events that do not match are used up, so a test must ask for its events in the order in
      // which they arrive.
      if (auto* v = got.item->template get<T>())
        if (!pred || pred(*v)) return *v;
    }
  }
  // Returns the first piece of assistant text, which is how commands without an event type of
  // their own, such as /diff or /init, give their answer.
  std::optional<std::string> next_text(std::chrono::milliseconds limit = 10s) {
    auto d = next<ev::AssistantDelta>({}, limit);
    return d ? std::optional(d->text) : std::nullopt;
  }
  // Notes that start with "[api]" are passed over, because they can turn up between a request and
  // the note a test is waiting for.
  std::optional<std::string> next_note() {
    auto n = next<ev::Note>([](const ev::Note& n) { return !n.text.starts_with("[api]"); });
    return n ? std::optional(n->text) : std::nullopt;
  }

  testsupport::TempDir tmp_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  fs::path workspace_;
  std::shared_ptr<CoreState> core_;
  RunLoop loop_;
  std::optional<util::BroadcastReceiver<ServerEvent>> events_;
};

TEST_F(RunLoopTest, StopWithNothingRunningAndMissionStop) {
  run_loop(loop_, commands::Stop{});
  EXPECT_EQ(next_note(), "nothing is running");
  run_loop(loop_, commands::MissionCtl{"stop"});
  EXPECT_EQ(next_note(), "no mission is running");
}

TEST_F(RunLoopTest, TurboTwiceFlipsAndNotes) {
  run_loop(loop_, commands::Turbo{std::nullopt});
  EXPECT_EQ(next_note(), "turbo ON — full access granted; I'll keep working on my own");
  // The same request gives the opposite answer, so the state must have been kept between the two
  // calls.
  run_loop(loop_, commands::Turbo{std::nullopt});
  EXPECT_EQ(next_note(), "turbo off — back to asking before anything risky");
}

TEST_F(RunLoopTest, PromptStartsARunThatFinishes) {
  llm_.add_rule({.response = fake_llm::text_response("hello there")});
  run_loop(loop_, req::Prompt{"hi"});
  const std::string s = loop_.session;
  // Picks out the end of this session's own run; the bus carries the events of all sessions in the
  // core.
  auto done = next<ev::RunFinished>([&](const ev::RunFinished& f) { return f.session_id == s; });
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok) << done->message.value_or("");
}

TEST_F(RunLoopTest, NewAndForkSwitchSessions) {
  const std::string first = loop_.session;
  // False puts the first session in plan mode, so the "build" below shows that a new session does
  // not inherit the mode.
  server::set_session_mode(*core_, first, false);
  run_loop(loop_, commands::New{});
  auto loaded = next<ev::SessionLoaded>();
  ASSERT_TRUE(loaded);
  EXPECT_NE(loaded->session_id, first);
  EXPECT_EQ(loaded->mode, "build");
  EXPECT_TRUE(loaded->transcript.empty());
  // run_loop changes loop_.session itself, and later requests act on the new session. If the two
  // ids differed, the screen would show one chat while prompts went to another.
  EXPECT_EQ(loop_.session, loaded->session_id);

  const std::string second = loop_.session;
  run_loop(loop_, commands::Fork{});
  auto forked = next<ev::SessionLoaded>();
  ASSERT_TRUE(forked);
  EXPECT_NE(forked->session_id, second);
  EXPECT_EQ(loop_.session, forked->session_id);
  auto row = db::get_session(core_->db, forked->session_id);
  // The lookup can fail, or succeed without finding a row, hence the two checks.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->title, "new session (fork)");

  // A session whose row is gone cannot be forked.
  loop_.session = "ses_0000000000000000";
  run_loop(loop_, commands::Fork{});
  EXPECT_EQ(next_text(), "[error] fork failed\n");
  // After a failed fork the loop stays on its old session instead of ending up with none.
  EXPECT_EQ(loop_.session, "ses_0000000000000000");
}

TEST_F(RunLoopTest, ResumeByReferenceAndUnknownReference) {
  const std::string first = loop_.session;
  run_loop(loop_, commands::New{});
  ASSERT_TRUE(next<ev::SessionLoaded>());
  run_loop(loop_, commands::Resume{first});
  auto back = next<ev::SessionLoaded>();
  ASSERT_TRUE(back);
  EXPECT_EQ(back->session_id, first);
  EXPECT_EQ(loop_.session, first);

  run_loop(loop_, commands::Resume{"ses_nothing_like_this"});
  auto text = next_text();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("[error] resume: ")) << *text;
  // The failed lookup must not move the loop away from the session it was on.
  EXPECT_EQ(loop_.session, first);
}

TEST_F(RunLoopTest, DiffGivesText) {
  run_loop(loop_, commands::Diff{std::nullopt});
  auto text = next_text();
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->ends_with("\n"));
}

TEST_F(RunLoopTest, InitTwice) {
  run_loop(loop_, commands::Init{});
  auto first = next_text();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, fmt::format("[init] wrote a starter {} — fill in this project's layout, commands and conventions\n",
                                (workspace_ / "AGENTS.md").string()));
  EXPECT_TRUE(fs::exists(workspace_ / "AGENTS.md"));
  // The second call finds the file and must not overwrite it, as the user may have filled it in by
  // then.
  run_loop(loop_, commands::Init{});
  EXPECT_EQ(next_text(), "[init] AGENTS.md already exists — left untouched\n");
}

TEST_F(RunLoopTest, EditInPlanModeIsRefused) {
  server::set_session_mode(*core_, loop_.session, false);
  run_loop(loop_, commands::Edit{"a.txt", "make it b"});
  // The refusal arrives as a finished run that failed, not as mere text; that event is what ends
  // the busy state on the screen.
  auto done = next<ev::RunFinished>();
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->ok);
  EXPECT_EQ(done->message, "inline /edit is blocked in plan mode (switch with /build)");
}

TEST_F(RunLoopTest, EditPreviewThenApplyWritesTheFileAfterASnapshot) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the edit reads it.
  std::ofstream(workspace_ / "a.txt") << "alpha\n";
  llm_.add_rule({.response = fake_llm::text_response("beta\n")});
  run_loop(loop_, commands::Edit{"a.txt", "say beta"});
  auto preview = next<ev::EditPreview>();
  ASSERT_TRUE(preview);
  EXPECT_EQ(preview->new_text, "beta\n");
  // Hands the proposal back field by field, as the screen does after y. The old text travels along
  // with the new one.
  run_loop(loop_, req::ApplyEdit{tui::state::EditPreviewView{preview->path, preview->diff, preview->old_text,
                                                            preview->new_text, preview->line}});
  auto applied = next<ev::EditApplied>();
  ASSERT_TRUE(applied);
  // The filter skips any other finished run, such as one from the proposal step, and waits for the
  // one that reports the write.
  auto done = next<ev::RunFinished>([](const ev::RunFinished& f) { return f.message && f.message->starts_with("applied"); });
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->ok);
  std::ifstream in(workspace_ / "a.txt");
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "beta\n");
}

TEST_F(RunLoopTest, StaleEditResultIsDropped) {
  std::ofstream(workspace_ / "a.txt") << "alpha\n";
  fake_llm::Response slow = fake_llm::text_response("beta\n");
  // Holds the model's answer back for 300 ms, long enough for the newer run to be registered while
  // the edit is still waiting.
  slow.head_delay = fake_llm::Millis(300);
  llm_.add_rule({.response = slow});
  run_loop(loop_, commands::Edit{"a.txt", "say beta"});
  // A newer run of the session replaces the edit's run before the proposal comes back.
  util::AbortFlag newer = server::run::register_run(*core_, loop_.session);
  // The edit job releases its run once it has decided; the newer run stays registered.
  auto finished = next<ev::RunFinished>({}, 2s);
  // Expects silence: 2 s is well beyond the 300 ms delay, so a stale result would have shown up by
  // now. Were it reported, the screen would take the newer run for finished.
  EXPECT_FALSE(finished) << finished->message.value_or("");
  server::run::unregister_run(*core_, loop_.session, newer);
}

TEST_F(RunLoopTest, UndoOutsideGitHasNothingToUndo) {
  run_loop(loop_, commands::Undo{});
  EXPECT_EQ(next_text(), "[undo] nothing to undo - no snapshot recorded (not a git repository?)\n");
}

TEST_F(RunLoopTest, BrivaneShowsAndSets) {
  // Setting and asking give the same note, so the second call proves that the level was stored.
  run_loop(loop_, commands::Brivane{BrivaneLevel::ultra});
  EXPECT_EQ(next_note(), "brivane level: ultra — choose with /brivane lite | full | ultra | off");
  run_loop(loop_, commands::Brivane{std::nullopt});
  EXPECT_EQ(next_note(), "brivane level: ultra — choose with /brivane lite | full | ultra | off");
}

TEST_F(RunLoopTest, SessionsListsAndLoadSessionSwitches) {
  run_loop(loop_, commands::Sessions{});
  auto list = next<ev::SessionList>();
  ASSERT_TRUE(list);
  // SetUp created a session in this store, so the list has at least one entry.
  ASSERT_FALSE(list->sessions.empty());
  run_loop(loop_, req::LoadSession{list->sessions[0].id});
  auto loaded = next<ev::SessionLoaded>();
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->session_id, list->sessions[0].id);
}

TEST_F(RunLoopTest, LoopEndsWhenTheChannelCloses) {
  auto [tx, rx] = util::mpsc<TuiRequest>();
  // The lambda is not mutable, so a receiver captured by value would be const and could not be
  // moved out; through the shared pointer it can.
  auto held = std::make_shared<util::MpscReceiver<TuiRequest>>(std::move(rx));
  auto task = util::spawn_task("tui run loop", [core = core_, s = loop_.session, held] { run_loop_task(core, s, std::move(*held)); });
  ASSERT_TRUE(tx.send(commands::Stop{}));
  // Waiting for this answer shows that the loop is running and reading before the channel is
  // closed.
  EXPECT_EQ(next_note(), "nothing is running");
  { auto drop = std::move(tx); }
  // The inner scope above destroyed the last sender. The loop has to see that as the end of its
  // work, or the task would never finish.
  EXPECT_TRUE(task.wait_for(5s));
}

TEST(LineForwarder, LagSendsTheSkippedNoteAndResendsPendingApprovals) {
  testsupport::TempDir tmp;
  auto made = ::testsupport::make_core(config::default_config(), tmp.path() / "data", tmp.path() / "ws", "http://127.0.0.1:9");
  ASSERT_TRUE(made) << made.error().one_line();
  auto core = *made;
  // A bus with room for four events makes the lag predictable. It has to be replaced before the
  // subscription below, which would otherwise listen to the old one.
  core->events = util::broadcast<ServerEvent>(4).first;
  auto sub = core->events.subscribe();
  ServerEvent approval(ev::ApprovalNeeded{"s1", "ap1", "bash", "ls", ""});
  {
    std::lock_guard lk(core->approvals_mu);
    // Registered by hand and never sent on the bus, so the forwarder can know of this approval
    // only from the pending list.
    core->pending_approvals.push_back({"ap1", PendingApproval{approval, {}}});
  }
  core->parents.set("s1", std::optional<std::string>("parent-session"));
  // Ten notes go into four places before the forwarder starts reading: n0 to n5 are lost, which is
  // the 6 in the message, and n6 to n9 remain.
  for (int i = 0; i < 10; ++i) server::emit_note(*core, "s1", fmt::format("n{}", i));
  auto [tx, rx] = util::mpsc<tui::TuiEvent>();
  auto held_sub = std::make_shared<util::BroadcastReceiver<ServerEvent>>(std::move(sub));
  auto held_tx = std::make_shared<util::MpscSender<tui::TuiEvent>>(std::move(tx));
  auto task = util::spawn_task("tui forward", [held_sub, held_tx, core] {
    tui::forward_lines(std::move(*held_sub), std::move(*held_tx), core);
  });
  std::vector<ServerEvent> got;
  std::optional<std::string> approval_parent;
  // Six events are due: the note about the gap, one pending approval and the four notes that were
  // kept.
  while (got.size() < 6) {
    auto e = rx.recv_for(5s);
    ASSERT_TRUE(e.ok());
    // The forwarder looks up the parent of "s1" and wraps the approval with it; the notes come
    // through as plain server events.
    if (auto* a = std::get_if<tui::ApprovalWithParent>(&*e.item)) {
      approval_parent = a->parent_id;
      got.push_back(a->event);
    } else {
      got.push_back(std::get<ServerEvent>(*e.item));
    }
  }
  EXPECT_EQ(approval_parent, "parent-session");
  EXPECT_EQ(got[0], ServerEvent(ev::Note{"", "[6 events skipped — /resume to reload this chat]"}));
  // The approval comes right after the gap note and before the kept notes. If its own event had
  // been among the lost ones, the user could otherwise never answer it.
  EXPECT_EQ(got[1], approval);
  EXPECT_EQ(got[2], ServerEvent(ev::Note{"s1", "n6"}));
  EXPECT_EQ(got[5], ServerEvent(ev::Note{"s1", "n9"}));
  // The screen side gone: the forwarder ends on its next send.
  { auto drop = std::move(rx); }
  // The forwarder is waiting on the bus and does not notice by itself that its reader is gone;
  // this note makes it try to send.
  server::emit_note(*core, "s1", "after");
  EXPECT_TRUE(task.wait_for(5s));
}

}  // namespace
}  // namespace tarnwick::tui_run
