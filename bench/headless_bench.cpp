// Whole-process headless run: `tarnwick --headless --yes "…"` against the
// fake model server with zero model latency, ten `bash` steps (`echo`) and a
// final answer, in a small git repository with the default configuration
// (the decision model and the spec writer off, `agent.auto_review` on).
//
// Each iteration spawns the program and reaps it with wait4, so the figures
// are the tarnwick process's alone: wall time from spawn to reaping, CPU time
// (user + system, children excluded) and peak resident memory. Run with
// repetitions (the registered default) and read the medians: "Time" is the
// wall time, the counters cpu_ms and peak_rss_mb are the tarnwick process's
// (the "CPU" column is the benchmark's own and means nothing here).
//
// The second row is the same run with a random API token, so the instance
// writes its own token file (`api-token-{port}`) as a user's start does; its
// counter api_up_ms (also in the first row) is the time from spawn to the
// API's start line, which must not grow by reading the kernel's socket
// tables for that file.
//
// After the runs one more run prints a timeline: when the boot line came,
// when the front end was done (stage-time builds only), and when the process
// ended. A build configured with -DTARNWICK_STAGE_TIMES=ON makes the program
// write its stage times to standard error; that run's such lines follow.
// Among them: "pre_run_reads", the pre-run snapshot on the pool beside the
// first request, with the stamp of the tree it takes before its round of
// git; "changes", the change detection after the turn, with the stamp's
// look at the tree that stands in for a second round where nothing changed;
// and "turn", which holds the copies of the store's log beside each step.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_fixtures.h"
#include "support/fake_llm.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string program_path() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "tarnwick").string();
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The temp folder, the project repository and the fake model server, shared
// by every iteration (a warm install: the store exists after the first run).
struct Fixture {
  fs::path tmp;
  fs::path project;
  tarnwick::fake_llm::Script script;
  std::unique_ptr<tarnwick::fake_llm::FakeLlm> llm;
  std::vector<std::string> env;
  std::vector<std::string> env_token_file;  // without TARNWICK_API_TOKEN: a random token and its file
  std::string error;

  Fixture() {
    char pattern[] = "/tmp/tarnwick-headless-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      error = "mkdtemp failed";
      return;
    }
    tmp = pattern;
    project = tmp / "project";
    if (!benchsupport::make_small_project(project)) {
      error = "git set-up failed";
      return;
    }
    llm = std::make_unique<tarnwick::fake_llm::FakeLlm>(script);
    // Each step its own command: the loop guard stops a call repeated word
    // for word.
    llm->set_responder([](const tarnwick::fake_llm::RequestRecord& r) -> std::optional<tarnwick::fake_llm::Response> {
      if (r.role_probe || r.endpoint != tarnwick::fake_llm::Endpoint::chat_completions) return std::nullopt;
      const std::size_t done = r.tool_results();
      if (done >= 10) return tarnwick::fake_llm::text_response("All ten steps ran.");
      return tarnwick::fake_llm::tool_response("bash", "{\"command\":\"echo step " + std::to_string(done + 1) + "\"}");
    });
    if (!llm->start()) {
      error = "fake model server did not start";
      return;
    }
    env = benchsupport::program_env(tmp, llm->base_url());
    for (const auto& e : env)
      if (!e.starts_with("TARNWICK_API_TOKEN=")) env_token_file.push_back(e);
  }
  ~Fixture() {
    if (llm) llm->stop();
    std::error_code ec;
    if (!tmp.empty()) fs::remove_all(tmp, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct RunResult {
  int status = -1;
  double wall_ms = 0, cpu_ms = 0, rss_mb = 0;
};

// Reads the child's output as it comes, noting when the boot line, the
// front end's closing "[startup]" line (stage-time builds) and the end of
// output arrived, so that start-up, the run and exit can be told apart.
struct Timeline {
  double boot_ms = -1, api_up_ms = -1, front_end_done_ms = -1, output_closed_ms = -1;
};

RunResult run_once(const std::string& program, Fixture& fx, const std::vector<std::string>& env_list,
                   Timeline* timeline = nullptr) {
  const fs::path out = fx.tmp / "out.txt", err = fx.tmp / "err.txt";
  std::vector<std::string> args = {program, "--port", "0", "--headless", "--yes", "run the ten echo steps"};
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = env_list;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  RunResult r;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return r;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::chdir(fx.project.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (pid < 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return r;
  }
  const auto since = [&t0] {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  std::string text[2];
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  for (int open_fds = 2; open_fds > 0;) {
    if (::poll(fds, 2, 60'000) <= 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
        continue;
      }
      text[i].append(buf, static_cast<std::size_t>(n));
      if (timeline && i == 0 && timeline->boot_ms < 0 && text[0].find("[boot]") != std::string::npos)
        timeline->boot_ms = since();
      if (timeline && i == 1 && timeline->api_up_ms < 0 && text[1].find("/brain\n") != std::string::npos)
        timeline->api_up_ms = since();
      if (timeline && i == 1 && timeline->front_end_done_ms < 0 && text[1].find("[startup]") != std::string::npos)
        timeline->front_end_done_ms = since();
    }
  }
  if (timeline) timeline->output_closed_ms = since();
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return r;
  const auto t1 = std::chrono::steady_clock::now();
  std::ofstream(out, std::ios::binary) << text[0];
  std::ofstream(err, std::ios::binary) << text[1];
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  r.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  const auto tv_ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
  r.cpu_ms = tv_ms(usage.ru_utime) + tv_ms(usage.ru_stime);
  r.rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
  return r;
}

void run_rows(benchmark::State& state, const std::vector<std::string> Fixture::*env) {
  const std::string program = program_path();
  if (::access(program.c_str(), X_OK) != 0) {
    state.SkipWithError(("no program at " + program).c_str());
    return;
  }
  Fixture& fx = fixture();
  if (!fx.error.empty()) {
    state.SkipWithError(fx.error.c_str());
    return;
  }
  double cpu = 0, rss = 0, api_up = 0;
  std::size_t runs = 0;
  for (auto _ : state) {
    Timeline tl;
    const RunResult r = run_once(program, fx, fx.*env, &tl);
    if (r.status != 0) {
      const std::string msg = "tarnwick exited " + std::to_string(r.status) + ": " + read_file(fx.tmp / "err.txt");
      state.SkipWithError(msg.c_str());
      break;
    }
    const std::string out = read_file(fx.tmp / "out.txt");
    std::size_t steps = 0;
    for (std::size_t at = out.find("✓ bash"); at != std::string::npos; at = out.find("✓ bash", at + 1)) ++steps;
    if (steps != 10 || out.find("All ten steps ran.") == std::string::npos) {
      state.SkipWithError(("unexpected output: " + out).c_str());
      break;
    }
    state.SetIterationTime(r.wall_ms / 1e3);
    cpu += r.cpu_ms;
    rss = std::max(rss, r.rss_mb);
    api_up += tl.api_up_ms;
    ++runs;
  }
  if (runs > 0) {
    state.counters["cpu_ms"] = cpu / static_cast<double>(runs);
    state.counters["peak_rss_mb"] = rss;
    state.counters["api_up_ms"] = api_up / static_cast<double>(runs);
  }
}

void BM_HeadlessTenBashSteps(benchmark::State& state) { run_rows(state, &Fixture::env); }
void BM_HeadlessTenBashStepsOwnTokenFile(benchmark::State& state) { run_rows(state, &Fixture::env_token_file); }

BENCHMARK(BM_HeadlessTenBashSteps)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_HeadlessTenBashStepsOwnTokenFile)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Fixture& fx = fixture();
  if (fx.error.empty()) {
    Timeline tl;
    const RunResult r = run_once(program_path(), fx, fx.env, &tl);
    std::fprintf(stderr,
                 "[timeline] boot line %.1f ms, API line %.1f ms, front end done %.1f ms, output closed %.1f ms, "
                 "reaped %.1f ms\n",
                 tl.boot_ms, tl.api_up_ms, tl.front_end_done_ms, tl.output_closed_ms, r.wall_ms);
    const std::string err = read_file(fx.tmp / "err.txt");
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("[stages]") || line.starts_with("[startup]")) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return 0;
}
