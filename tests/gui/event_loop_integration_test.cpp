// The window's event loop without a window: a real core against the fake
// model server, recording views, the real queues and the forwarding task,
// and a wake-up the test waits on where the toolkit would run the drain.
#include "gui/app.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/test_core.h"
#include "gui/chats.h"
#include "gui/fake_views.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "util/task.h"

namespace tarnwick::gui {
namespace {

using namespace std::chrono_literals;
using testing::FakeMainView;
using testing::FakePanelView;
using testing::FakeWindowOps;

// Counts wake-ups; the test waits for the next one as the toolkit would.
class Waker {
 public:
  // The count changes under the same mutex the waiter holds while it checks its predicate, so a
  // wake-up cannot slip in between that check and the sleep.
  void wake() {
    std::lock_guard lk(mu_);
    ++count_;
    cv_.notify_all();
  }
  // Returns true at once if the count has already passed `seen`, and false only when `limit` runs
  // out first. Comparing counts rather than waiting for a bare notify also absorbs spurious
  // wake-ups.
  bool wait_past(std::uint64_t seen, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return count_ > seen; });
  }
  std::uint64_t count() {
    std::lock_guard lk(mu_);
    return count_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t count_ = 0;
};

class EventLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server has to be up before the core is made, because the core is given the server's base
    // URL.
    ASSERT_TRUE(llm_.start());
    auto core = ::testsupport::make_core(config::default_config(), tmp_.path() / "data", tmp_.path() / "ws",
                                         llm_.base_url() + "/v1");
    ASSERT_TRUE(core) << core.error().one_line();
    core_ = *core;
  }
  void TearDown() override {
    loop_.reset();  // the forwarder's queue closes with the loop
    llm_.stop();
  }

  // A loop on a fresh chat; `forward` starts the forwarding task on the bus.
  void open(bool forward, PanelView* panel = nullptr) {
    // The window's state gets its own store on the core's data directory, apart from `core_->db`.
    // A chat made through one handle can therefore be found through the other.
    auto own = db::open_store(core_->data_dir);
    ASSERT_TRUE(own);
    auto [task_tx, task_rx] = util::mpsc<GuiTask>();
    auto [page_tx, page_rx] = util::mpsc<GuiEvent>();
    auto [run_tx, run_rx] = util::mpsc<ServerEvent>();
    auto [req_tx, req_rx] = util::mpsc<browser::PanelRequest>();
    auto wake = [this] { waker_.wake(); };
    // Only the task sender is given the wake-up. The page and run senders below are kept bare, so
    // a test that sends through them drains by hand or relies on the first drain in `drain_until`.
    tasks_ = TaskSender(task_tx, wake);
    page_ = page_tx;
    run_ = run_tx;
    requests_ = req_tx;
    GuiState state = new_gui_state(core_, *own, GuiPorts{&view_, panel, &window_, tasks_});
    // The tests compare `next_wake()` with exactly this value.
    state.timings.tick = 40ms;
    auto chat = db::create_session(state.db, "New chat");
    ASSERT_TRUE(chat);
    chats::load_chat(state, chat->id);
    chat_ = chat->id;
    // The state is moved into the loop, so the chat has to be loaded before this; afterwards the
    // state is reached through `s()`. A second `open` in one test destroys the earlier loop here,
    // along with any reference taken from it.
    loop_.emplace(std::move(state), app::LoopInputs{std::move(page_rx), std::move(task_rx), std::move(run_rx),
                                                    std::move(req_rx)});
    if (forward) {
      // Subscribing here rather than inside the task means that events sent after `open` returns
      // are not missed, even if the task starts late. The shared pointer lets the non-mutable
      // lambda move the receiver out.
      auto bus = std::make_shared<util::BroadcastReceiver<ServerEvent>>(core_->events.subscribe());
      util::spawn_task("test-forward", [bus, run_tx = run_, wake, core = core_] {
        app::forward_run_events(std::move(*bus), run_tx, wake, core);
      });
    }
  }
  // Parses the text as a page message before queueing it. A failed assertion leaves only this
  // helper, so the test goes on without the message.
  void page(std::string_view text) {
    auto m = read_page_msg(text);
    ASSERT_TRUE(m) << text;
    page_.send(GuiEvent{*m});
  }
  GuiState& s() { return loop_->state(); }
  std::vector<std::string> notes() const {
    std::vector<std::string> out;
    for (const auto& l : loop_->state().lines)
      if (l.kind == LineKind::note) out.push_back(l.text);
    return out;
  }
  std::size_t renders() const { return view_.payloads("render").size(); }
  // Drains on every wake-up, and when the loop's tick asks for it, until
  // `done` holds.
  bool drain_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // The count is read before the drain. A wake-up that arrives while the drain runs then makes
      // the wait below return at once; read afterwards, it would be taken as seen and its event
      // left in the queue.
      const auto seen = waker_.count();
      loop_->drain();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      const auto tick = loop_->next_wake();
      // When the loop asked for a tick, running out of time just means the tick is due, so it
      // drains again. With no tick the wait lasts the whole limit, and a timeout means nothing
      // more is coming.
      if (!waker_.wait_past(seen, tick.value_or(limit)) && !tick) return false;
    }
  }

  fake_llm::Script script_;
  // Built from `script_`, which therefore has to stay declared above it.
  fake_llm::FakeLlm llm_{script_};
  ::tarnwick::testsupport::TempDir tmp_;
  std::shared_ptr<CoreState> core_;
  // The loop's state points at this view and at `window_`. Both are declared before `loop_`, so
  // they outlive it.
  FakeMainView view_;
  FakeWindowOps window_;
  Waker waker_;
  TaskSender tasks_;
  util::MpscSender<GuiEvent> page_;
  util::MpscSender<ServerEvent> run_;
  util::MpscSender<browser::PanelRequest> requests_;
  std::optional<app::EventLoop> loop_;
  std::string chat_;
};

TEST_F(EventLoopTest, OneDrainTakesRunEventsThenPageMessagesThenTasksAndPushesOnce) {
  open(false);
  loop_->drain();  // the first scan starts; nothing else is waiting
  const std::size_t before = renders();
  // Queued in the opposite order of the drain's.
  tasks_.post(state::post_line(true, "from a task"));
  page(R"({"type":"mode","mode":"manual"})");
  run_.send(ServerEvent(ev::Note{chat_, "from the run"}));
  loop_->drain();
  // The notes come out as run, page, task, the reverse of how they were queued, so the order is
  // the drain's own and not that of arrival.
  EXPECT_EQ(notes(), (std::vector<std::string>{"from the run", "mode: manual — every tool call waits for your approval",
                                               "from a task"}));
  EXPECT_EQ(renders(), before + 1) << "one push for the whole wake-up";
  loop_->drain();
  EXPECT_EQ(renders(), before + 1) << "nothing changed: no push";
  EXPECT_EQ(loop_->next_wake(), std::nullopt) << "nothing time-bound: the loop sleeps";

  // A new chat made elsewhere reloads the sidebar.
  auto other = db::create_session(core_->db, "Elsewhere");
  ASSERT_TRUE(other);
  // The chat was made through the core's store, so the window learns of it only from this event.
  // The same drain marks the list dirty, reloads it and clears the mark.
  run_.send(ServerEvent(ev::SessionCreated{other->id, "Elsewhere"}));
  loop_->drain();
  EXPECT_FALSE(s().chats_dirty);
  EXPECT_TRUE(std::any_of(s().chats.begin(), s().chats.end(), [&](const ChatRow& r) { return r.id == other->id; }));
}

TEST_F(EventLoopTest, AnApprovalKeepsTheLoopTickingUntilItExpiresFromTheView) {
  open(false);
  // A limit of zero seconds plus 30 ms of grace lets the approval expire within a single 40 ms
  // tick.
  s().approval_secs = 0;
  s().timings.approval_grace = 30ms;
  run_.send(ServerEvent(ev::ApprovalNeeded{chat_, "ap1", "bash", "rm x", ""}));
  loop_->drain();
  ASSERT_TRUE(s().approval);
  EXPECT_EQ(loop_->next_wake(), std::chrono::milliseconds(40));
  const std::size_t shown = renders();
  loop_->drain();
  EXPECT_EQ(renders(), shown + 1) << "the countdown moves: pushed on every wake-up";
  // No `ApprovalResolved` is sent, so the approval can leave only because the loop's own ticks
  // notice that its time is up.
  EXPECT_TRUE(drain_until([&] { return !s().approval; }, 5s)) << "gone after the limit and the grace";
  EXPECT_EQ(notes().back(), "An approval got no answer in time and was denied.");
  EXPECT_EQ(loop_->next_wake(), std::nullopt);
}

TEST_F(EventLoopTest, PanelRequestsWithoutAPanelAreAnsweredAtOnce) {
  open(false);
  auto [reply, answer] = util::oneshot<browser::PanelAnswer>();
  requests_.send(browser::PanelRequest{"snapshot", json::object(), std::move(reply)});
  loop_->drain();
  auto got = answer.recv_for(1s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.item, tl::unexpected(std::string("the preview panel is not available")));
  EXPECT_EQ(loop_->next_wake(), std::nullopt);
}

TEST_F(EventLoopTest, APanelRequestKeepsTheTickUntilItsDeadlineAndThePanelHidesUnderAnApproval) {
  FakePanelView panel;
  open(false, &panel);
  // At 40 ms a tick, the request stays open over several ticks and is past its deadline by about
  // the fourth, at 160 ms.
  s().timings.panel_deadline = 150ms;
  s().browser.rect = PanelRect{10, 10, 300, 200};
  // The panel starts out visible, so the approval alone accounts for it being hidden later.
  s().browser.visible = true;
  auto [reply, answer] = util::oneshot<browser::PanelAnswer>();
  requests_.send(browser::PanelRequest{"snapshot", json::object(), std::move(reply)});
  loop_->drain();
  ASSERT_EQ(panel.functions.size(), 1u) << "the request became a call in the panel";
  EXPECT_EQ(loop_->next_wake(), std::chrono::milliseconds(40)) << "a panel request waits";

  run_.send(ServerEvent(ev::ApprovalNeeded{chat_, "ap1", "bash", "ls", ""}));
  loop_->drain();
  ASSERT_TRUE(panel.last_place());
  EXPECT_FALSE(panel.shown()) << "the panel hides under the approval card";
  run_.send(ServerEvent(ev::ApprovalResolved{chat_, "ap1", true, "user"}));
  loop_->drain();
  EXPECT_TRUE(panel.shown()) << "and comes back after it";

  // The approval is resolved by now, so the open panel request is the one thing left that keeps a
  // tick. An empty `next_wake()` therefore means the request has ended.
  ASSERT_TRUE(drain_until([&] { return !loop_->next_wake(); }, 5s)) << "the deadline ends the wait";
  auto got = answer.recv_for(1s);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got.item, tl::unexpected(std::string("the page did not answer in time")));
  // Besides answering the asker, the timeout cancels the call in the panel, under the id the call
  // was made with.
  EXPECT_EQ(panel.cancelled, std::vector<std::uint64_t>{panel.functions[0].id});
}

TEST_F(EventLoopTest, AMessageRunsAgainstTheModelAndItsEventsComeThroughTheForwarder) {
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("Streamed answer.", 4)));
  open(true);
  page(R"({"type":"send","text":"hello"})");
  // Idle alone is not enough, since the chat is also idle before the run's first event arrives.
  // The last check waits until some line has followed the prompt.
  ASSERT_TRUE(drain_until([&] { return !s().busy && !s().running.count(chat_) && !s().lines.empty() &&
                                       s().lines.back().text != "› hello"; }));
  ASSERT_GE(s().lines.size(), 2u);
  EXPECT_EQ(s().lines[0], (ChatLine{LineKind::user, "› hello"}));
  EXPECT_EQ(s().lines[1], (ChatLine{LineKind::assistant, "Streamed answer."}));
  const json last = view_.last_render();
  EXPECT_EQ(last["busy"], false);
  EXPECT_EQ(last["entries_len"], s().lines.size());
}

TEST_F(EventLoopTest, TheCloseRequestAsksWhileWorkGoesOnAndTheAnswerComesAsATask) {
  open(false);
  loop_->close_requested();
  EXPECT_TRUE(loop_->exiting()) << "nothing works: it closes at once";

  open(false);
  // Marks the chat as working without starting a run, which is enough to make the close request
  // ask first.
  s().running.insert(chat_);
  window_.calls.clear();
  window_.answer_yes = true;
  loop_->close_requested();
  EXPECT_TRUE(loop_->exiting());
  EXPECT_EQ(window_.calls, std::vector<std::string>{"ask Vesk Code: An agent is still working. Close anyway? Its run will stop."});
}

TEST(ForwardRunEvents, AfterALagThePendingApprovalsAreSentAgain) {
  auto core = new_core_state(config::default_config());
  {
    auto [reply, answer] = util::oneshot<ApprovalDecision>();
    // The approval is stored under `approvals_mu`, with the event itself kept beside the reply.
    // That stored event is what the forwarder can send again.
    std::lock_guard lk(core->approvals_mu);
    core->pending_approvals.emplace_back(
        "ap9", PendingApproval{ServerEvent(ev::ApprovalNeeded{"ses_a", "ap9", "bash", "ls", ""}), std::move(reply)});
  }
  // The bus holds two events and five are sent before anyone reads, so only "3" and "4" remain.
  // The receiver sees a lag first, and the forwarder puts the pending approval ahead of those two:
  // three events and three wake-ups.
  auto [bus, receiver] = util::broadcast<ServerEvent>(2);
  for (int i = 0; i < 5; ++i) bus.send(ServerEvent(ev::Note{"ses_a", std::to_string(i)}));
  auto [tx, rx] = util::mpsc<ServerEvent>();
  int wakes = 0;
  std::thread forwarder([&, rx_bus = std::move(receiver), tx = std::move(tx)]() mutable {
    app::forward_run_events(std::move(rx_bus), std::move(tx), [&] { ++wakes; }, core);
  });
  { auto drop = std::move(bus); }  // the bus closes: the task ends after the held events
  // After the join the queue holds all it will ever get, so `try_recv` can empty it without
  // waiting, and the plain `wakes` counter can be read without a lock.
  forwarder.join();
  std::vector<std::string> got;
  for (auto e = rx.try_recv(); e.ok(); e = rx.try_recv()) got.push_back(util::json::dump(event_json(*e.item)));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("approval_needed"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("\"3\""), std::string::npos);
  EXPECT_NE(got[2].find("\"4\""), std::string::npos);
  EXPECT_EQ(wakes, 3);
}

}  // namespace
}  // namespace tarnwick::gui
