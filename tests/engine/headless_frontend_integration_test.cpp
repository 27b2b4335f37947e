// Headless mode's front end in process: what it prints and when it ends,
// with other sessions' events on the same bus.
#include <condition_variable>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "engine/headless.h"
#include "engine/pipeline.h"
#include "engine/run.h"
#include "provider/provider.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "test_core.h"

namespace tarnwick::bin_cli::headless {
namespace {

using namespace std::chrono_literals;

// Drives the headless front end against a real core, with the installed pipeline and a scripted
// model server behind it. A test scripts the model's reply, calls run_front_end, which blocks
// until the run or command is over, and then compares the exit status with the text caught by the
// output callbacks. Those callbacks and stop_jobs write into the fixture, so the options mustn't
// outlive it. Where something has to happen during a run, a second thread does it, timed by the
// model's delay or by a condition variable. The statuses covered are 0, 1, 2, 3 and 124.
class HeadlessFrontEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server starts before the core is made, because the core's configuration takes its base
    // URL.
    ASSERT_TRUE(llm_.start());
    auto cfg = config::default_config();
    cfg.decision.enabled = false;
    auto made = ::testsupport::make_core(cfg, tmp_.path() / "data", tmp_.path(), llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    server::run::install_pipeline(core_);
  }
  void TearDown() override { llm_.stop(); }

  Options options(std::vector<std::string> args = {}) {
    Options o;
    o.args = std::move(args);
    // No environment variable is visible through this lookup, so settings on the machine running
    // the tests can't change a result.
    o.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
    o.tick = 200ms;
    // This is how long one second of the time limit lasts; the time-limit test shortens it to
    // finish sooner.
    o.second = 1000ms;
    o.output.out = [this](std::string_view t) {
      std::lock_guard lk(mu_);
      out_ += t;
    };
    o.output.err = [this](std::string_view t) {
      std::lock_guard lk(mu_);
      err_ += t;
    };
    o.stop_jobs = [this] { ++stopped_jobs_; };
    return o;
  }
  std::string out() {
    std::lock_guard lk(mu_);
    return out_;
  }
  std::string err() {
    std::lock_guard lk(mu_);
    return err_;
  }

  testsupport::TempDir tmp_;
  fake_llm::Script script_;  // named, so the server is built from a complete value
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  std::mutex mu_;
  std::string out_, err_;
  std::atomic<int> stopped_jobs_{0};
};

TEST_F(HeadlessFrontEnd, OtherSessionsEventsNeitherPrintNorEndTheRun) {
  auto reply = fake_llm::text_response("my own answer");
  // The delay keeps our run waiting on the model long enough for the foreign events to arrive in
  // the middle of it.
  reply.head_delay = 800ms;
  llm_.add_rule({.response = reply});
  const auto other = db::create_session(core_->db, "api");
  ASSERT_TRUE(other);
  std::thread intruder([&] {
    ASSERT_TRUE(llm_.wait_for_requests(1, 20s));
    // Another client's run talks and ends while ours waits for the model.
    server::emit_assistant_delta(*core_, other->id, "FOREIGN TEXT");
    // This is a failed end for another session. If the front end took it for its own, it would
    // stop early with a failure status instead of 0.
    server::emit(*core_, ev::RunFinished{other->id, false, std::string("foreign failure")});
  });
  auto status = run_front_end(core_, "127.0.0.1:1", 12, std::string("answer me"), options());
  intruder.join();
  ASSERT_TRUE(status) << status.error().one_line();
  EXPECT_EQ(*status, 0) << err();
  // Searching backwards from position 0 can match only at the start, so this checks that the
  // output begins with these lines. The 12 passed to run_front_end is the boot time shown.
  EXPECT_EQ(out().rfind("[boot] core ready in 12ms at http://127.0.0.1:1\n[session] ses", 0), 0u) << out();
  EXPECT_NE(out().find("my own answer\n"), std::string::npos) << out();
  EXPECT_EQ(out().find("FOREIGN"), std::string::npos);
  EXPECT_EQ(err().find("foreign failure"), std::string::npos);
}

TEST_F(HeadlessFrontEnd, AfterALagItWarnsAndAnswersOnlyItsOwnPendingApprovals) {
  // The swap comes before run_front_end, so the front end subscribes to the small bus and not to
  // the one made with the core.
  core_->events = util::broadcast<ServerEvent>(8).first;  // a small bus, so a slow reader falls behind
  auto reply = fake_llm::text_response("finally");
  reply.head_delay = 1500ms;
  llm_.add_rule({.response = reply});
  auto foreign = db::create_session(core_->db, "api");
  ASSERT_TRUE(foreign);
  std::mutex m;
  std::condition_variable cv;
  std::string own_id;
  bool flooded = false, inside = false;
  auto o = options({"--yes"});
  // Replaces the fixture's output callback so the test can hold the front end still inside it.
  // Here m guards out_, own_id and both flags.
  o.output.out = [&](std::string_view t) {
    std::unique_lock lk(m);
    out_ += t;
    if (t.starts_with("[session] ")) {
      // The prefix "[session] " is 10 characters and the line ends in a newline, so the id is the
      // text without those 11.
      own_id = std::string(t.substr(10, t.size() - 11));
      cv.notify_all();
    }
    if (t.find("[note] first") != std::string::npos) {
      inside = true;
      cv.notify_all();
      // Blocking here stops the front end from reading its events, which is what makes it fall
      // behind. The wait releases m, so the flooding thread can see inside and set flooded; after
      // 10 seconds it goes on regardless.
      cv.wait_for(lk, 10s, [&] { return flooded; });
    }
  };
  auto own_answer = util::oneshot<ApprovalDecision>();
  auto foreign_answer = util::oneshot<ApprovalDecision>();
  std::thread flood([&] {
    {
      std::unique_lock lk(m);
      ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return !own_id.empty(); }));
    }
    {
      // The approvals go straight into the pending list and no event announces them. The front end
      // can find them only by looking through that list, which it does after a lag.
      std::lock_guard lk(core_->approvals_mu);
      core_->pending_approvals.emplace_back(
          "apr_own", PendingApproval{ev::ApprovalNeeded{own_id, "apr_own", "bash", "rm -rf build", ""},
                                     std::move(own_answer.first)});
      core_->pending_approvals.emplace_back(
          "apr_foreign", PendingApproval{ev::ApprovalNeeded{foreign->id, "apr_foreign", "bash", "ls", ""},
                                         std::move(foreign_answer.first)});
    }
    {
      // The run's own events share the small bus, so under load a single note
      // can itself be lost to lag: send it until the reader has it.
      std::unique_lock lk(m);  // the reader is busy with the first note from here on
      for (int tries = 0; !inside && tries < 200; ++tries) {
        // The output callback needs m to set inside, so the lock is let go before the note is
        // sent. 200 tries of 50 ms give the reader about 10 seconds.
        lk.unlock();
        server::emit_note(*core_, own_id, "first");
        lk.lock();
        cv.wait_for(lk, 50ms, [&] { return inside; });
      }
      ASSERT_TRUE(inside);
    }
    // The reader is stuck in its callback and the bus holds 8 events, so at least 32 of these 40
    // are lost and its next read reports a lag.
    for (int i = 0; i < 40; ++i) server::emit_note(*core_, own_id, fmt::format("flood {}", i));
    // The flag is set after the last note, so the reader can't wake early and keep up with the
    // flood.
    std::lock_guard lk(m);
    flooded = true;
    cv.notify_all();
  });
  auto status = run_front_end(core_, "a", 0, std::string("go"), o);
  flood.join();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << err();
  EXPECT_NE(err().find("\n[warn] "), std::string::npos) << err();
  EXPECT_NE(err().find(" event(s) were dropped (output too slow)\n"), std::string::npos) << err();
  // Answered again after the lag: its line follows the warning directly.
  EXPECT_NE(err().find(" (output too slow)\n[approval] bash: rm -rf build → auto-approved (--yes)\n"),
            std::string::npos)
      << err();
  EXPECT_EQ(err().find("[approval] bash: ls"), std::string::npos) << err();
  auto got = own_answer.second.recv_for(1s);
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got.item->allowed);
  // A timeout means neither answered nor closed: the foreign approval is still pending, although
  // --yes was given and both sat in the same list.
  EXPECT_TRUE(foreign_answer.second.try_recv().is_timeout());  // still waiting for its own client
}

TEST_F(HeadlessFrontEnd, FailedRunPrintsItsErrorStopsJobsAndGivesOne) {
  // The rule has no end, so a repeated request would get the same 400.
  llm_.add_rule({.response = fake_llm::status_response(400, R"({"error":{"message":"no such model"}})"),
                 .times = fake_llm::Rule::forever});
  auto status = run_front_end(core_, "a", 0, std::string("hi"), options());
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 1);
  EXPECT_EQ(stopped_jobs_.load(), 1);
  EXPECT_NE(err().find("[error] error: "), std::string::npos) << err();
}

TEST_F(HeadlessFrontEnd, RunThatEndsWithoutAResultGivesThree) {
  // A run body that lets go of its registration and reports back only after
  // the front end has given up on it.
  std::promise<void> let_go;
  // The future is shared because the pipeline slot needs a callable that can be copied.
  // Unregistering first makes the run look finished while its body still waits, so the front end
  // finds no run and no result.
  core_->run_pipeline = [held = let_go.get_future().share()](CoreState& core, const std::string& id,
                                                             const std::string&, const util::AbortFlag& flag) {
    core.runs.unregister_run(id, flag);
    (void)held.wait_for(20s);
    return RunOutcome::success();
  };
  // Subscribed before the run starts, so the late RunFinished can't be missed.
  auto rx = core_->events.subscribe();
  auto status = run_front_end(core_, "a", 0, std::string("hi"), options());
  // Released once the front end has returned with its verdict, so the body's result comes too late
  // to change the status.
  let_go.set_value();
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 3);
  EXPECT_NE(err().find("\n[error] the run ended but its result was lost; see session ses"), std::string::npos) << err();
  // The body's late end is the run's last word: the state may go after it.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  bool ended = false;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    auto r = rx.recv_for(1s);
    // Timeouts and lags are passed over until the deadline; any other failed read means no more
    // events will come, so the loop gives up.
    if (r.ok()) ended = r.item->get<ev::RunFinished>() != nullptr;
    else if (!r.is_timeout() && !r.is_lagged()) break;
  }
  EXPECT_TRUE(ended);
}

TEST_F(HeadlessFrontEnd, SlashCommandsWithoutARunnerAreRefused) {
  auto o = options();
  // The first callable returns a usage text when a line is malformed, and the second says whether
  // a line is a known command. "/deep" stops at the first and "/usage" passes it but finds no
  // runner, so both give 2, and the request count below shows that neither reached the model.
  o.commands = SlashCommands{
      [](std::string_view line) -> std::optional<std::string> {
        if (line == "/deep") return std::string("usage: /deep [n] <task>");
        return std::nullopt;
      },
      [](std::string_view line) { return line.starts_with("/usage"); },
      {}};  // no runner
  auto wrong = run_front_end(core_, "a", 0, std::string("/deep"), o);
  ASSERT_TRUE(wrong);
  EXPECT_EQ(*wrong, 2);
  EXPECT_NE(err().find("usage: /deep [n] <task>\n"), std::string::npos);
  auto known = run_front_end(core_, "a", 0, std::string("/usage"), o);
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, 2);
  EXPECT_NE(err().find("not available yet\n"), std::string::npos);
  EXPECT_EQ(llm_.requests_to(fake_llm::Endpoint::chat_completions).size(), 0u);
  // An unknown slash word is an ordinary prompt.
  llm_.add_rule({.response = fake_llm::text_response("no such command, but hello")});
  auto plain = run_front_end(core_, "a", 0, std::string("/frobnicate"), o);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, 0);
}

TEST_F(HeadlessFrontEnd, ARunnerEndsTheCommandDoneWithItsStatusOrInTheWaitLoop) {
  auto o = options({"--timeout", "7"});
  std::vector<std::string> lines;
  // The runner captures this by reference, so setting it between calls picks how the next command
  // ends.
  SlashEnd next = SlashEnd::done();
  o.commands = SlashCommands{[](std::string_view) -> std::optional<std::string> { return std::nullopt; },
                             [](std::string_view line) { return line.starts_with("/x"); },
                             [&](const SlashRequest& r) {
                               lines.push_back(r.line);
                               EXPECT_EQ(r.limit_secs, 7u);
                               EXPECT_NE(r.deadline, util::kNoDeadline);
                               r.output.out("[x] ran\n");
                               // With wait, the command has to start a run on the session it was
                               // handed, since the front end then follows that session to its end.
                               if (next.kind == SlashEnd::Kind::wait) server::run::start_run(r.core, r.session_id, "go");
                               return next;
                             }};
  auto done = run_front_end(core_, "a", 0, std::string("/x one"), o);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 0);
  next = SlashEnd::exit(2);
  auto refused = run_front_end(core_, "a", 0, std::string("/x two"), o);
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, 2);
  // Wait: the run the command started is followed to its end.
  llm_.add_rule({.response = fake_llm::text_response("the command's run")});
  next = SlashEnd::wait();
  auto waited = run_front_end(core_, "a", 0, std::string("/x three"), o);
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, 0);
  // The command's own line comes first and the model's answer follows directly, so the wait loop
  // printed the run that the runner started.
  EXPECT_NE(out().find("[x] ran\nthe command's run\n"), std::string::npos) << out();
  EXPECT_EQ(lines, (std::vector<std::string>{"/x one", "/x two", "/x three"}));
  EXPECT_EQ(err().find("not available yet"), std::string::npos);
}

TEST_F(HeadlessFrontEnd, TimeLimitAbortsTheRunAndGives124) {
  auto stalled = fake_llm::text_response("never");
  stalled.head_delay = 30s;
  llm_.add_rule({.response = stalled});
  auto o = options({"--timeout", "1"});
  // The limit of one second now lasts 300 ms, while the model stays silent for 30 seconds. Ending
  // in under 10 seconds shows that the run was aborted and not waited out.
  o.second = 300ms;
  const auto began = std::chrono::steady_clock::now();
  auto status = run_front_end(core_, "a", 0, std::string("wait forever"), o);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 124);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  // The message repeats the number given to --timeout, not the time that really passed.
  EXPECT_NE(err().find("\n[error] headless run timed out after 1s (raise it with --timeout N; 0 = no limit)\n"),
            std::string::npos)
      << err();
  EXPECT_EQ(stopped_jobs_.load(), 1);
}

}  // namespace
}  // namespace tarnwick::bin_cli::headless
