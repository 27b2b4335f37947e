// Worker worktrees end to end: the built `tarnwick --headless` on a real
// repository against the fake model server, ended while isolated workers,
// team workers and deep-mode attempts still hold their worktrees (cut by
// --timeout, or a run that ends beside a background worker), and a deep run
// that keeps nothing. Afterwards the user's `git worktree list` and
// `git branch` are as they were, the data folder's "workers" is empty, no
// process the program started is left, and no project-map cache of a gone
// worktree stays in the data folder.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../workspace/test_repo.h"
#include "deep_support.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
namespace fl = fake_llm;
using namespace std::chrono_literals;
using testing::HasSubstr;

constexpr const char* kSubWorker = "focused worker subagent";               // the worker role's prompt
constexpr const char* kTeamWorker = "You are a focused worker agent in team mode.";
constexpr const char* kPlanner = "You are a planning agent.";
constexpr const char* kAttempt = "(Deep mode: this is one of several attempts";  // every attempt's prompt

fl::Response calls(const std::string& name, const json& args) {
  fl::Response r;
  r.reply.tool_calls.push_back(fl::ToolCall{.name = name, .arguments = args.dump()});
  return r;
}

// An answer that never comes: the headers go out, the body waits until the
// program hangs up (or the server stops).
fl::Response never() {
  fl::Response r = fl::text_response("too late");
  r.stall_after_bytes = 0;
  return r;
}

// Counts the requests of each kind; a waiter can wait for a count.
class Seen {
 public:
  void add(const std::string& kind) {
    {
      std::lock_guard lk(mu_);
      ++counts_[kind];
    }
    cv_.notify_all();
  }
  bool wait_for(const std::string& kind, std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return counts_[kind] >= n; });
  }
  std::size_t count(const std::string& kind) {
    std::lock_guard lk(mu_);
    return counts_[kind];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::size_t> counts_;
};

// The processes (not zombies) whose working folder lies under `root`, as
// "pid: command line".
std::vector<std::string> processes_under(const fs::path& root) {
  std::vector<std::string> out;
  const std::string prefix = fs::canonical(root).string() + "/";
  for (const auto& st : platform::proc::snapshot()) {
    if (platform::proc::state_is_gone(st.state)) continue;
    std::error_code ec;
    const fs::path cwd = fs::read_symlink(fmt::format("/proc/{}/cwd", st.pid), ec);
    if (ec || !(cwd.string() + "/").starts_with(prefix)) continue;
    std::string cmdline = platform::read_file(fmt::format("/proc/{}/cmdline", st.pid)).value_or("");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    out.push_back(fmt::format("{}: {}", st.pid, cmdline));
  }
  return out;
}

// The parent of an isolated worker, and the worker, who never gets an answer.
std::optional<fl::Response> parent_spawns(const fl::RequestRecord& r, Seen& seen, bool background) {
  if (r.system().find(kSubWorker) != std::string::npos) {
    seen.add("worker");
    return never();
  }
  if (r.body.find("\"tools\"") == std::string::npos) return fl::text_response("ok");
  if (r.tool_results() == 0) {
    json args = {{"subagent", "worker"}, {"task", "change the parts"}};
    if (background) args["background"] = true;
    return calls("spawn", args);
  }
  // The run ends only once the background worker works in its tree.
  if (!seen.wait_for("worker", 1)) return fl::text_response("the worker never asked");
  return fl::text_response("left it working");
}

// A committed project of a few hundred files (removing its worktrees takes
// git a moment), its configuration, and the program's data folder.
class WorktreeExits : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_.init();
    for (int i = 0; i < 300; ++i) repo_.write(fmt::format("src/part_{:03}.c", i), fmt::format("int f{}(void);\n", i));
    repo_.commit("start");
    ASSERT_FALSE(HasFailure());
    fs::create_directories(tmp_.path() / "cfg" / "tarnwick");
  }
  void TearDown() override { llm_.stop(); }

  void configure(const std::string& toml) { std::ofstream(tmp_.path() / "cfg" / "tarnwick" / "config.toml") << toml; }
  // What the user's git shows of worktrees and branches.
  std::string git_view() const {
    return repo_.git({"worktree", "list", "--porcelain"}) + "--\n" + repo_.git({"branch", "--list"});
  }
  fs::path data() const { return tmp_.path() / "data" / "tarnwick"; }
  testsupport::Outcome run(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"--port", "0", "--headless", "--yes"};
    all.insert(all.end(), args.begin(), args.end());
    return testsupport::run_program(all, testsupport::program_env(tmp_.path(), llm_.base_url()), project_);
  }
  // What every way out must leave: git as it was, no worktree folder or
  // owner record, and no process of the program's.
  void expect_nothing_left(const std::string& before) {
    EXPECT_EQ(git_view(), before);
    EXPECT_EQ(testsupport::entry_names(data() / "workers"), std::vector<std::string>{});
    EXPECT_EQ(processes_under(tmp_.path()), std::vector<std::string>{});
  }

  // Runs a parent that starts an isolated worker, and ends the program with
  // `signo` once the worker asks the model from its tree.
  testsupport::Outcome signal_while_a_worker_works(int signo) {
    configure("[agent]\nisolate_workers = true\n");
    llm_.set_responder([this](const fl::RequestRecord& r) -> std::optional<fl::Response> {
      if (r.endpoint != fl::Endpoint::chat_completions || r.role_probe) return std::nullopt;
      if (r.last_user() == "say hello") return fl::text_response("hello");
      return parent_spawns(r, seen_, false);
    });
    EXPECT_TRUE(llm_.start());
    testsupport::RunningProgram program({"--port", "0", "--headless", "--yes", "change the parts with a worker"},
                                        testsupport::program_env(tmp_.path(), llm_.base_url()), project_);
    EXPECT_TRUE(seen_.wait_for("worker", 1));
    EXPECT_EQ(::kill(program.pid(), signo), 0);
    const testsupport::Outcome o = program.finish();
    llm_.release_stalls();
    return o;
  }

  testsupport::TempDir tmp_;
  fs::path project_ = tmp_.path() / "project";
  testsupport::TestRepo repo_{project_};
  fl::Script script_;
  fl::FakeLlm llm_{script_};
  Seen seen_;
};

// The model's side of the cases: who asks is told by the system prompt,
// where the parent's turn stands by its tool results.
struct Case {
  const char* name;
  std::string config;
  std::vector<std::string> args;
  int status;
  // The kind of request that shows the worktrees existed before the end,
  // and how many of them.
  std::string stage;
  std::size_t stage_count;
  std::function<std::optional<fl::Response>(const fl::RequestRecord&, Seen&)> answer;
};

std::optional<fl::Response> team_answer(const fl::RequestRecord& r, Seen& seen) {
  if (r.system().find(kPlanner) != std::string::npos)
    return fl::text_response(R"([{"title":"a","instructions":"do a"},{"title":"b","instructions":"do b"}])");
  if (r.system().find(kTeamWorker) != std::string::npos) {
    seen.add("worker");
    return never();
  }
  return std::nullopt;
}

std::optional<fl::Response> attempt_answer(const fl::RequestRecord& r, Seen& seen, bool stall) {
  if (r.last_user().find(kAttempt) == std::string::npos) return std::nullopt;
  seen.add("attempt");
  return stall ? never() : fl::text_response("nothing needs changing");
}

TEST_F(WorktreeExits, GitShowsNoWorktreeOrBranchOfTheProgramAfterAnyWayOut) {
  const std::string isolated = "[agent]\nisolate_workers = true\n";
  const Case cases[] = {
      {"an isolated worker cut by --timeout", isolated, {"--timeout", "4", "change the parts with a worker"}, 124,
       "worker", 1, [](const fl::RequestRecord& r, Seen& s) { return parent_spawns(r, s, false); }},
      {"a run that ends while a background isolated worker works", isolated,
       {"change the parts in the background"}, 0, "worker", 1,
       [](const fl::RequestRecord& r, Seen& s) { return parent_spawns(r, s, true); }},
      {"a team of isolated workers cut by --timeout", isolated, {"--timeout", "4", "/team change the parts"}, 124,
       "worker", 2, team_answer},
      {"/deep 3 cut during its attempts", "", {"--timeout", "4", "/deep 3 change the parts"}, 124, "attempt", 3,
       [](const fl::RequestRecord& r, Seen& s) { return attempt_answer(r, s, true); }},
      {"/deep 3 that keeps nothing", "", {"/deep 3 change the parts"}, 0, "attempt", 3,
       [](const fl::RequestRecord& r, Seen& s) { return attempt_answer(r, s, false); }},
  };
  ASSERT_TRUE(llm_.start());
  const std::string before = git_view();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    configure(c.config);
    Seen seen;
    llm_.set_responder([&](const fl::RequestRecord& r) -> std::optional<fl::Response> {
      if (r.endpoint != fl::Endpoint::chat_completions || r.role_probe) return std::nullopt;
      if (auto a = c.answer(r, seen)) return a;
      return fl::text_response("ok");
    });
    const auto o = run(c.args);
    llm_.release_stalls();
    EXPECT_EQ(o.status, c.status) << o.out << "\n--- stderr ---\n" << o.err;
    // The worktrees were there when the program ended.
    EXPECT_EQ(seen.count(c.stage), c.stage_count) << o.out << "\n--- stderr ---\n" << o.err;
    expect_nothing_left(before);
  }
}

// SIGTERM while an isolated worker works in its tree: the program still
// ends by the signal, and the tree goes first.
TEST_F(WorktreeExits, ASigtermWhileAnIsolatedWorkerWorksLeavesNothing) {
  const std::string before = git_view();
  const auto o = signal_while_a_worker_works(SIGTERM);
  EXPECT_EQ(o.status, -SIGTERM) << o.out << "\n--- stderr ---\n" << o.err;
  expect_nothing_left(before);
}

// A program killed with SIGKILL leaves its worker's tree; the next start
// removes it (its owner is gone), and that run's end waits for the removal.
TEST_F(WorktreeExits, TheNextStartRemovesTheTreeOfAKilledProgram) {
  const std::string before = git_view();
  (void)signal_while_a_worker_works(SIGKILL);
  ASSERT_THAT(git_view(), HasSubstr("tnwk/worker-"));
  const auto o = run({"say hello"});
  EXPECT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
  expect_nothing_left(before);
}

// A deep run cut while it checks its first attempt: no other attempt's check
// starts after the stop, and the check that ran does not outlive the program.
TEST_F(WorktreeExits, ADeepRunCutDuringASlowCheckStartsNoOtherCheckAndLeavesNoProcess) {
  const fs::path starts = tmp_.path() / "starts.txt";
  configure(fmt::format("[agent]\nverify_command = \"echo started >> '{}'; sleep 60\"\n", starts.string()));
  llm_.set_responder([this](const fl::RequestRecord& r) -> std::optional<fl::Response> {
    if (r.endpoint != fl::Endpoint::chat_completions || r.role_probe) return std::nullopt;
    if (r.last_user().find(kAttempt) == std::string::npos) return std::nullopt;
    seen_.add("attempt");
    if (r.tool_results() == 0) return deep_test::write("result.txt", "changed\n");
    return fl::text_response("wrote result.txt");
  });
  ASSERT_TRUE(llm_.start());
  const std::string before = git_view();
  const auto o = run({"--timeout", "5", "/deep 3 change result.txt"});
  EXPECT_EQ(o.status, 124) << o.out << "\n--- stderr ---\n" << o.err;
  // The first check had started; none after it.
  EXPECT_EQ(platform::read_file(starts).value_or(""), "started\n") << o.out;
  expect_nothing_left(before);
}

// Two deep runs, one that applies its kept attempt and one that keeps
// nothing: no project-map cache of an attempt's worktree stays behind.
TEST_F(WorktreeExits, TwoDeepRunsLeaveNoMapCacheOfTheirWorktrees) {
  std::atomic<bool> change{true};
  llm_.set_responder([&](const fl::RequestRecord& r) -> std::optional<fl::Response> {
    if (r.endpoint != fl::Endpoint::chat_completions || r.role_probe) return std::nullopt;
    if (r.last_user().find(kAttempt) == std::string::npos) return std::nullopt;
    if (change && r.tool_results() == 0) return deep_test::write("result.txt", "changed\n");
    return fl::text_response("done");
  });
  ASSERT_TRUE(llm_.start());
  const std::string before = git_view();
  for (const bool changes : {true, false}) {
    change = changes;
    const auto o = run({"/deep 3 change result.txt"});
    ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;
    EXPECT_THAT(o.out, HasSubstr(changes ? "Applied attempt 1 to the project" : "No attempt changed any files"));
  }
  EXPECT_EQ(platform::read_file(project_ / "result.txt").value_or(""), "changed\n");
  expect_nothing_left(before);

  // Every cache left names a folder that exists; the attempts' six went.
  std::size_t caches = 0;
  for (const auto& name : testsupport::entry_names(data() / "repomap")) {
    const fs::path file = data() / "repomap" / name;
    if (file.extension() != ".json") continue;
    ++caches;
    fs::path record = file;
    record.replace_extension(".folder");
    const auto folder = platform::read_file(record);
    ASSERT_TRUE(folder) << name;
    EXPECT_TRUE(fs::exists(*folder)) << *folder;
  }
  EXPECT_LE(caches, 1u) << testing::PrintToString(testsupport::entry_names(data() / "repomap"));
}

}  // namespace
}  // namespace tarnwick
