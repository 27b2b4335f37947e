// Headless commands in process, where the session's state can be set up and
// looked at: plan mode, the registered run of an inline install, the time
// limit over an inline command.
#include <gtest/gtest.h>

#include <fstream>

#include "core/config.h"
#include "engine/run.h"
#include "engine/test_core.h"
#include "frontend/headless_commands.h"
#include "frontend/starters.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick::bin_cli::headless {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class HeadlessInline : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion in SetUp keeps the test body from running. The server starts first
    // because its address goes into the core below.
    ASSERT_TRUE(llm_.start());
    auto cfg = config::default_config();
    cfg.decision.enabled = false;
    auto made = ::testsupport::make_core(cfg, tmp_.path() / "data", tmp_.path() / "ws", llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    // Points the configuration directory into the temporary one, like the data directory and the
    // workspace.
    core_->config_dir = tmp_.path() / "cfg";
    std::ofstream(core_->workspace / "a.txt") << "one\n";
    auto s = db::create_session(core_->db, "cli");
    ASSERT_TRUE(s);
    sid_ = s->id;
  }
  void TearDown() override { llm_.stop(); }
  // Builds a request whose output is appended to out_ and err_, so the texts of several requests
  // in one test add up. The callbacks hold the fixture's this pointer, so a request must not
  // outlive the test; allow is captured by value because the parameter is gone once this function
  // returns.
  SlashRequest request(const std::string& line, bool allow = true, std::uint64_t limit = 0) {
    SlashRequest r;
    r.core = core_;
    r.session_id = sid_;
    r.line = line;
    r.output.out = [this](std::string_view t) { out_ += t; };
    r.output.err = [this](std::string_view t) { err_ += t; };
    r.approve = [allow] { return allow; };
    r.limit_secs = limit;
    // The deadline runs faster than the stated limit, to keep the test short: a limit of 1 ends
    // after 300 ms, while messages still speak of 1s. A limit of 0 means no deadline.
    r.deadline = limit == 0 ? util::kNoDeadline : std::chrono::steady_clock::now() + std::chrono::milliseconds(300 * limit);
    return r;
  }

  // The terminal's help text plays no part here.
  static SlashEnd run_line(const SlashRequest& r) { return run(r, {}); }

  testsupport::TempDir tmp_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  std::string sid_, out_, err_;
};

TEST_F(HeadlessInline, EditInPlanModeEndsWithOneWithoutAskingTheModel) {
  // The false switches the session to plan mode, in which the edit has to be refused.
  server::set_session_mode(*core_, sid_, false);
  const SlashEnd end = run_line(request("/edit a.txt make it two"));
  EXPECT_EQ(end.kind, SlashEnd::Kind::exit);
  EXPECT_EQ(end.status, 1);
  EXPECT_EQ(err_, "[edit] blocked in plan mode (switch with /build)\n");
  // No chat request was made, so the refusal comes before the model is asked.
  EXPECT_TRUE(llm_.requests_to(fake_llm::Endpoint::chat_completions).empty());
}

TEST_F(HeadlessInline, AnInlineInstallIsTheSessionsRunUntilItEnds) {
  std::ofstream(core_->workspace / "s.md")
      << "---\nname: careful\ndescription: d\n---\n\n" << std::string(130, 'w') << "\n";
  auto reply = fake_llm::text_response("WORTHY: fine");
  // The delay holds the install open long enough for the watcher to look at the session's run
  // while it is still going.
  reply.head_delay = 300ms;
  llm_.add_rule({.response = reply});
  std::optional<bool> registered_meanwhile;
  // run_line blocks this thread until the install ends, so a second thread has to look in the
  // meantime. If no request arrives, the assertion leaves only the lambda, the optional stays
  // empty and the comparison with true below fails.
  std::thread watcher([&] {
    ASSERT_TRUE(llm_.wait_for_requests(1, 20s));
    registered_meanwhile = core_->runs.lookup(sid_).has_value();
  });
  const SlashEnd end = run_line(request("/skill install s.md"));
  // The join must come before registered_meanwhile is read: it makes the watcher's write visible
  // without a lock.
  watcher.join();
  EXPECT_EQ(end.kind, SlashEnd::Kind::done) << err_;
  EXPECT_EQ(registered_meanwhile, true);
  EXPECT_FALSE(core_->runs.lookup(sid_));
  EXPECT_TRUE(out_.starts_with("[skill] skill `careful` vetted (fine), installed to ")) << out_;
  // A failure unregisters too.
  const SlashEnd refused = run_line(request("/skill install ../s.md"));
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(core_->runs.lookup(sid_));
}

TEST_F(HeadlessInline, TheTimeLimitAbortsAnInlineCommandWith124) {
  auto stalled = fake_llm::text_response("two\n");
  // The reply would take 30 s against a deadline of 300 ms, so the command can end in time only by
  // being aborted.
  stalled.head_delay = 30s;
  llm_.add_rule({.response = stalled});
  const SlashEnd end = run_line(request("/edit a.txt make it two", true, 1));
  EXPECT_EQ(end.kind, SlashEnd::Kind::exit);
  // The same status that the timeout utility gives for a command that ran out of time.
  EXPECT_EQ(end.status, 124);
  EXPECT_EQ(err_, "\n[error] headless run timed out after 1s (raise it with --timeout N; 0 = no limit)\n");
  std::ifstream in(core_->workspace / "a.txt");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // An aborted edit must leave the file as it was, even though approval was granted.
  EXPECT_EQ(text, "one\n");
}

TEST_F(HeadlessInline, TheStartedInstallReportsThroughTheSessionsEventsAndReleasesItsRun) {
  std::ofstream(core_->workspace / "s.md")
      << "---\nname: careful\ndescription: d\n---\n\n" << std::string(130, 'w') << "\n";
  llm_.add_rule({.response = fake_llm::text_response("WORTHY: fine")});
  // Subscribed before the install starts, so that an early event is not missed.
  auto rx = core_->events.subscribe();
  // Passes over other sessions and other kinds of event. The 20 s apply to each receive and start
  // again with every event; nothing is returned once a receive fails.
  const auto next_of_session = [&]() -> std::optional<ServerEvent> {
    for (;;) {
      auto r = rx.recv_for(20s);
      if (!r.ok()) return std::nullopt;
      if (r.item->session_id() == sid_ && (r.item->get<ev::AssistantDelta>() || r.item->get<ev::RunFinished>()))
        return *r.item;
    }
  };
  frontend::start_skill_install(core_, sid_, "s.md");
  auto ok = next_of_session();
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->get<ev::AssistantDelta>());
  EXPECT_TRUE(ok->get<ev::AssistantDelta>()->text.starts_with("skill `careful` vetted (fine), installed to "));
  // The first install must have released the session's run before the second one starts on the
  // same session.
  EXPECT_TRUE(core_->runs.wait_gone(sid_, std::chrono::steady_clock::now() + 20s));
  frontend::start_skill_install(core_, sid_, "../s.md");
  auto failed = next_of_session();
  ASSERT_TRUE(failed);
  // A failure arrives as a finished run with ok set to false, whereas the success above was
  // reported as assistant text.
  const auto* f = failed->get<ev::RunFinished>();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->ok);
  EXPECT_EQ(f->message, std::string("skill install failed: a skill file must be inside the workspace: ../s.md"));
  EXPECT_TRUE(core_->runs.wait_gone(sid_, std::chrono::steady_clock::now() + 20s));
}

}  // namespace
}  // namespace tarnwick::bin_cli::headless
