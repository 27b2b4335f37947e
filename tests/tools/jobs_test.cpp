// Background jobs against real processes.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/proc.h"
#include "tools/jobs.h"
#include "tools/process.h"
#include "util/task.h"
#include "test_access.h"

namespace tarnwick::tools::jobs {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::HasSubstr;

// Runs while globals are initialised, so before any test starts a job. The variable gives
// JobsSeeNoSecrets something that must be missing, and the short grace keeps jobs that ignore TERM
// from slowing the tests.
const bool g_env_ready = [] {
  ::setenv("TARNWICK_API_KEY", "sk-job-secret", 1);
  process::set_kill_grace(100ms);
  return true;
}();

// Polls every 10 ms, since the tests wait for real processes whose timing they cannot control. A
// condition that holds ends the wait at once, so the long default limit costs time only in a
// failing test.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One last look, for a condition that became true during the final sleep.
  return pred();
}

class Jobs : public testing::Test {
 protected:
  // Also restarts the id counter, which is why tests can expect `job1` by name.
  void SetUp() override { detail::reset_for_tests({}); }
  void TearDown() override {
    detail::reset_for_tests({});
    // The limits outlive a test, and one test lowers them, so they are set back here for the next.
    detail::set_buffer_limits(1'250'000, 1'000'000);
  }

  std::string start(const std::string& command, bool terminal = false) {
    auto id = start_job(command, fs::temp_directory_path(), terminal);
    EXPECT_TRUE(id) << id.error().one_line();
    return id ? *id : std::string();
  }
  // Waits until the job has ended and both pumps have taken `bytes`.
  bool finished(const std::string& id, std::uint64_t bytes = 0) {
    return eventually([&] {
      // Asks for zero bytes of output: just the status and the count matter. `total` counts
      // everything the job has printed, even what the buffer has since dropped, so it can be
      // compared with the full size of the output.
      auto d = describe_job(id, 0);
      return d && d->status && d->total >= bytes;
    });
  }
};

TEST_F(Jobs, IdsShareOneCounterAcrossKinds) {
  EXPECT_EQ(start("true"), "job1");
  EXPECT_EQ(start("true"), "job2");
  // The prefix tells the kind, but the number goes on from the two jobs before it.
  EXPECT_EQ(start("true", true), "term3");
  EXPECT_THAT(job_ids(), testing::ElementsAre("job1", "job2", "term3"));
}

TEST_F(Jobs, ReadTwiceStopTwice) {
  const std::string id = start("echo hello; sleep 300");
  // `hello` and its line feed are 6 bytes. Without this wait the first read could come before the
  // output.
  ASSERT_TRUE(eventually([&] { return describe_job(id, 100)->total >= 6; }));
  EXPECT_EQ(*read_new_output(id), "job1 `echo hello; sleep 300` — still running\nhello\n");
  // A read moves the job's read position forward, so the same text is not given twice.
  EXPECT_EQ(*read_new_output(id), "job1 `echo hello; sleep 300` — still running\n(no new output)");

  auto pid = describe_job(id, 0)->pid;
  ASSERT_TRUE(pid);
  EXPECT_EQ(*stop_job(id), "stopped job1");
  // `stop_job` returns after the process is gone, so no waiting is needed here.
  EXPECT_FALSE(platform::proc::is_alive(*pid));
  EXPECT_EQ(*stop_job(id), "job1 had already ended");
  // The shell died of the TERM: 128 + 15.
  EXPECT_EQ(*read_new_output(id), "job1 `echo hello; sleep 300` — exited with code 143\n(no new output)");
}

TEST_F(Jobs, ExitStatusAndMergedOutput) {
  const std::string id = start("echo out; echo err >&2; exit 7");
  // 4 bytes on each stream. They are collected separately, so their order can vary, and the checks
  // below look for each line without assuming one.
  ASSERT_TRUE(finished(id, 8));
  auto text = read_new_output(id);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::StartsWith("job1 `echo out; echo err >&2; exit 7` — exited with code 7\n"));
  EXPECT_THAT(*text, HasSubstr("out\n"));
  EXPECT_THAT(*text, HasSubstr("err\n"));
  EXPECT_EQ(*stop_job(id), "job1 had already ended");
}

TEST_F(Jobs, UnknownIds) {
  start("true");
  // Number 1 exists, but as `job1`: neither the wrong prefix nor the bare number may find it.
  for (const char* id : {"job7", "term1", "job", "1", "job01x", ""}) {
    auto r = read_new_output(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().one_line(), fmt::format("no background job `{}` (ids look like job1)", id));
    auto s = stop_job(id);
    ASSERT_FALSE(s) << id;
    EXPECT_EQ(s.error().one_line(), r.error().one_line());
  }
  EXPECT_FALSE(describe_job("job7", 10));
}

TEST_F(Jobs, PruningKeepsTheTwentyNewestFinishedModelJobs) {
  // The jobs wait for a go file, so none has finished (and nothing is
  // pruned) before all of them are started.
  const fs::path go = fs::temp_directory_path() / fmt::format("jobs-test-go-{}", ::getpid());
  // A file left over from an earlier run with the same process id would release the jobs too
  // early.
  fs::remove(go);
  const std::string wait_for_go = fmt::format("while [ ! -e '{}' ]; do sleep 0.01; done", go.string());
  const std::string running = start("sleep 300");
  const std::string panel = start(wait_for_go, true);
  for (int i = 0; i < 25; ++i) start(wait_for_go);  // job3 .. job27
  EXPECT_EQ(job_ids().size(), 27u);
  // Creates the empty file that ends all 26 waiting loops.
  std::ofstream{go};
  for (int n = 2; n <= 27; ++n) {
    std::string id = n == 2 ? panel : fmt::format("job{}", n);
    ASSERT_TRUE(finished(id)) << id;
  }
  // Of the 25 finished model jobs, job3 to job27, the newest 20 stay: job8 to job27. job28 comes
  // on top because it is added after the pruning. The running job1 and the terminal job term2 are
  // not subject to it.
  const std::string last = start("true");  // prunes before it is listed
  EXPECT_EQ(last, "job28");
  std::vector<std::string> want = {"job1", "term2"};
  for (int n = 8; n <= 28; ++n) want.push_back(fmt::format("job{}", n));
  EXPECT_EQ(job_ids(), want);
  auto r = read_new_output("job3");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "no background job `job3` (ids look like job1)");
  EXPECT_TRUE(read_new_output(running));
  fs::remove(go);
}

TEST_F(Jobs, ThreeMillionBytesBeforeTheFirstRead) {
  const std::string id = start("head -c 3000000 /dev/zero | tr '\\0' a; printf END");
  ASSERT_TRUE(finished(id, 3000003));
  // SIZE_MAX asks for everything still in the buffer, and its size is needed to work out the
  // expected text below.
  auto d = describe_job(id, SIZE_MAX);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->total, 3000003u);
  const std::size_t kept = d->recent_output.size();
  // The buffer may grow to 1,250,000 bytes and is then cut back to the latest 1,000,000. Where it
  // ends up between the two depends on how the output was split into chunks, so the test checks a
  // range.
  EXPECT_GE(kept, 1'000'000u);
  EXPECT_LE(kept, 1'250'000u);
  EXPECT_THAT(d->recent_output, testing::EndsWith("aaaEND"));

  auto text = read_new_output(id);
  ASSERT_TRUE(text);
  const std::string header = "job1 `head -c 3000000 /dev/zero | tr '\\0' a; printf END` — exited with code 0\n";
  // A read shows the first 3000 and the last 9000 bytes of what was kept, and the note gives the
  // rest. If 1,100,000 bytes were kept, it would say 1088000. The final 9000 are 8997 letters and
  // `END`.
  const std::string want = header + std::string(3000, 'a') +
                           fmt::format("\n… [{} bytes cut from the middle] …\n", kept - 12000) +
                           std::string(8997, 'a') + "END";
  EXPECT_EQ(*text, want);
  EXPECT_THAT(*read_new_output(id), testing::EndsWith("(no new output)"));
}

TEST_F(Jobs, TrimKeepsTheLatestBytesAndReadsSkipWhatWasDropped) {
  detail::set_buffer_limits(100, 60);
  const std::string id = start("for i in $(seq 1 100); do echo line$i; done");
  // line1 to line9 take 9 * 6 = 54 bytes, line10 to line99 take 90 * 7 = 630, and line100 takes 8,
  // together 692.
  ASSERT_TRUE(finished(id, 692));
  auto d = describe_job(id, SIZE_MAX);
  ASSERT_TRUE(d);
  EXPECT_LE(d->recent_output.size(), 100u);
  EXPECT_THAT(d->recent_output, testing::EndsWith("line100\n"));
  auto text = read_new_output(id);
  ASSERT_TRUE(text);
  // The start of the output was dropped before anyone read it, so the read continues with the
  // oldest bytes still kept.
  EXPECT_THAT(*text, testing::EndsWith(d->recent_output));
}

TEST_F(Jobs, DescriptionStartsAtALineStart) {
  const std::string id = start("printf 'line1\\nline2\\nline3\\n'");
  ASSERT_TRUE(finished(id, 18));
  // The last 8 bytes are `2`, a line feed and `line3` with its own. The broken piece up to the
  // first line feed is left out, so the text starts at a whole line.
  auto d = describe_job(id, 8);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->recent_output, "line3\n");
  EXPECT_EQ(d->total, 18u);
  EXPECT_EQ(d->command, "printf 'line1\\nline2\\nline3\\n'");
  EXPECT_EQ(d->status, "exited with code 0");
  EXPECT_FALSE(d->terminal);
  // Asking for more than there is gives the whole output, with no first line removed.
  EXPECT_EQ(describe_job(id, 100)->recent_output, "line1\nline2\nline3\n");
  // The only line feed after the cut ends the output: nothing is left.
  EXPECT_EQ(describe_job(id, 3)->recent_output, "");

  // No line feed after the cut: the cut stays where it is.
  const std::string open_line = start("printf 'line1\nabc'");
  ASSERT_TRUE(finished(open_line, 9));
  EXPECT_EQ(describe_job(open_line, 2)->recent_output, "bc");
}

TEST_F(Jobs, JobsSeeNoSecrets) {
  const std::string id = start("env");
  ASSERT_TRUE(finished(id, 1));
  auto text = read_new_output(id);
  ASSERT_TRUE(text);
  EXPECT_THAT(*text, testing::Not(HasSubstr("TARNWICK_API_KEY")));
  // Shows that the environment really was printed, so the missing key above is not just an empty
  // output.
  EXPECT_THAT(*text, HasSubstr("PATH="));
}

TEST_F(Jobs, StartFailureConsumesNoId) {
  auto r = start_job("true", "/no/such/folder/for/tarnwick", false);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().one_line(), testing::StartsWith("starting `true`: "));
  // The number is taken only when a process has started, so the failed attempt leaves no gap.
  EXPECT_EQ(start("true"), "job1");
}

TEST_F(Jobs, StopAllEndsEveryRunningTreeAndLeavesEndedJobs) {
  const std::string a = start("sleep 300 & sleep 300");
  // This shell ignores TERM, so it ends only by the kill that follows the grace period.
  const std::string b = start("trap '' TERM; sleep 300");
  const std::string done = start("true");
  ASSERT_TRUE(finished(done));
  // Both are read while the jobs still run, to check the processes themselves afterwards and not
  // just the recorded status.
  auto pa = *describe_job(a, 0)->pid, pb = *describe_job(b, 0)->pid;
  auto t0 = std::chrono::steady_clock::now();
  stop_all_jobs();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  EXPECT_FALSE(platform::proc::is_alive(pa));
  EXPECT_FALSE(platform::proc::is_alive(pb));
  EXPECT_TRUE(finished(a));
  EXPECT_TRUE(finished(b));
  // A job that ended by itself keeps its own exit status.
  EXPECT_EQ(describe_job(done, 0)->status, "exited with code 0");
}

TEST_F(Jobs, JobsCarryTheStartingTasksOwnerAndTheirExitCode) {
  std::string mine, theirs;
  {
    // The owner is taken from the context at the moment of the start. The job started after this
    // block closes has none, so its owner is empty.
    util::ContextScope scope(util::TaskContext{.job_owner = "chat-a"});
    mine = start("exit 3", true);
  }
  // The shell sends TERM to itself. Death by a signal is reported as 128 plus its number, here
  // 143.
  theirs = start("kill -TERM $$");
  ASSERT_TRUE(finished(mine));
  ASSERT_TRUE(finished(theirs));
  auto a = describe_job(mine, 0);
  EXPECT_EQ(a->owner, "chat-a");
  EXPECT_EQ(a->status, "exited with code 3");
  EXPECT_EQ(a->exit_code, 3);
  auto b = describe_job(theirs, 0);
  EXPECT_EQ(b->owner, "");
  EXPECT_EQ(b->exit_code, 128 + SIGTERM);
}

TEST_F(Jobs, ClearingRemovesOnlyTheOwnersEndedTerminalJobs) {
  auto owned = [&](const std::string& owner, const std::string& command, bool terminal) {
    util::ContextScope scope(util::TaskContext{.job_owner = owner});
    return start(command, terminal);
  };
  // The other three each differ from this job in one point: still running, another owner, or not a
  // terminal job. So each condition for removal is tested by itself.
  const std::string ended = owned("a", "true", true);
  const std::string running = owned("a", "sleep 300", true);
  const std::string other_chat = owned("b", "true", true);
  const std::string model_job = owned("a", "true", false);
  for (const auto& id : {ended, other_chat, model_job}) ASSERT_TRUE(finished(id));
  EXPECT_TRUE(any_running());
  EXPECT_EQ(remove_ended_terminal_jobs("a"), 1u);
  EXPECT_THAT(job_ids(), testing::ElementsAre(running, other_chat, model_job));
  // Once stopped, this job meets every condition, and the second clearing takes it.
  ASSERT_TRUE(stop_job(running));
  EXPECT_FALSE(any_running());
  EXPECT_EQ(remove_ended_terminal_jobs("a"), 1u);
  EXPECT_THAT(job_ids(), testing::ElementsAre(other_chat, model_job));
}

}  // namespace
}  // namespace tarnwick::tools::jobs
