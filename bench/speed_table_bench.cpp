// The speed table: every everyday path measured on this build and, with
// --base, on another build of the program (the one the work started from),
// run in interleaved pairs so that both see the same machine.
//
// Rows: the headless run with ten `bash` `echo` steps and with none (one
// plain answer): wall time, CPU of the whole process tree (the program and
// every child it reaped: git, bash), peak resident memory, and the time from
// the final answer's last byte on standard output to the process's end; the
// git processes such a run starts (through a `git` on PATH that logs its
// calls), in a repository and outside one, and its `git status` calls; one
// tool step over the start of `bash -c` and one round trip to the fake
// model (both measured here alone); a 3-step run and an `/undo` of a run
// that changed 117 tracked files in a generated repository the size of a
// real project (about 5,000 files and 500 MB, kept under the temporary
// folder between runs); then, for this build only, `tarnwick --version`,
// `grep` over a generated 100,000-file tree against `rg --hidden
// --no-config`, and the usage panel over 200,000 log rows. Each figure is a
// median; a loaded machine shows larger figures than the targets assume,
// which is why the ratios between the builds are the figures to read.
//
// The program is found beside the benchmark's folder (../tarnwick).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench_fixtures.h"

#include "core/db.h"
#include "core/usage.h"
#include "support/fake_llm.h"
#include "support/raw_http_client.h"
#include "tools/file_tools.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace fl = tarnwick::fake_llm;

std::string program_path() {
  std::error_code ec;
  const auto self = fs::read_symlink("/proc/self/exe", ec);
  return (self.parent_path().parent_path() / "tarnwick").string();
}

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double time_ms(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// ---- headless runs -------------------------------------------------------

// What one run of a program gave.
struct Run {
  bool ok = false;
  double wall_ms = 0;     // spawn to reaping
  double cpu_ms = 0;      // user + system of the whole process tree (every reaped descendant)
  double rss_mb = 0;      // peak resident memory of the program itself, up to its answer
  double tail_ms = -1;    // from the final answer's last byte on standard output to the reaping
  double core_ready_ms = -1;
  std::vector<std::string> git_calls;  // what the logging git saw, one call a line
  std::string out;
};

// The peak resident memory of a live process (VmHWM), -1 when unknown.
long peak_resident_kb(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::atol(line.c_str() + 6);
  return -1;
}

// A `git` first on PATH that logs every call to a file, then runs git.
struct LoggingGit {
  fs::path bin, log;
  explicit LoggingGit(const fs::path& dir) : bin(dir / "bin"), log(dir / "git.log") {
    fs::create_directories(bin);
    std::ofstream(bin / "git") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log.string()
                               << "'\nexec /usr/bin/git \"$@\"\n";
    fs::permissions(bin / "git", fs::perms::owner_all);
  }
  std::vector<std::string> take() const {
    std::vector<std::string> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    std::ofstream(log, std::ios::trunc);
    return calls;
  }
};

// The fake model (its steps set per run: that many `bash` steps, then the
// answer), the environment of the programs, and the logging git.
struct Headless {
  fs::path tmp, project;
  fl::Script script;
  std::unique_ptr<fl::FakeLlm> llm;
  std::vector<std::string> env;
  std::unique_ptr<LoggingGit> git;
  std::atomic<std::size_t> steps{10};
  std::string step_command = "echo step {}";  // {} is the step's number
  std::string answer = "All steps ran.";
  bool ok = false;

  Headless() {
    char pattern[] = "/tmp/tarnwick-speed-table-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    tmp = pattern;
    project = tmp / "project";
    if (!benchsupport::make_small_project(project)) return;
    git = std::make_unique<LoggingGit>(tmp / "git");
    llm = std::make_unique<fl::FakeLlm>(script);
    llm->set_responder([this](const fl::RequestRecord& r) -> std::optional<fl::Response> {
      if (r.role_probe || r.endpoint != fl::Endpoint::chat_completions) return std::nullopt;
      const std::size_t done = r.tool_results();
      if (done >= steps) return fl::text_response(answer);
      const std::string command = fmt::format(fmt::runtime(step_command), done + 1);
      return fl::tool_response("bash", nlohmann::json{{"command", command}}.dump());
    });
    if (!llm->start()) return;
    env = benchsupport::program_env(tmp, llm->base_url());
    for (auto& e : env)
      if (e.starts_with("PATH=")) e = "PATH=" + git->bin.string() + ":/usr/bin:/bin";
    ok = true;
  }
  ~Headless() {
    if (llm) llm->stop();
    std::error_code ec;
    if (!tmp.empty()) fs::remove_all(tmp, ec);
  }

  Run run_once(const std::string& program, const fs::path& folder, const std::string& prompt) {
    Run r;
    (void)git->take();
    std::vector<std::string> args = {program, "--port", "0", "--headless", "--yes", prompt};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    rusage before{};
    ::getrusage(RUSAGE_CHILDREN, &before);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDWR);
      if (in < 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
      ::dup2(in, 0);
      ::dup2(out_pipe[1], 1);
      ::dup2(in, 2);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out_pipe[1]);
    if (pid < 0) {
      ::close(out_pipe[0]);
      return r;
    }
    std::optional<std::chrono::steady_clock::time_point> answered;
    long peak_kb = -1;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      r.out.append(buf, static_cast<std::size_t>(n));
      if (!answered && r.out.find(answer) != std::string::npos) {
        answered = std::chrono::steady_clock::now();
        peak_kb = peak_resident_kb(pid);
      }
    }
    ::close(out_pipe[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return r;
    const auto t1 = std::chrono::steady_clock::now();
    rusage after{};
    ::getrusage(RUSAGE_CHILDREN, &after);
    const auto tv_ms = [](const timeval& tv) { return tv.tv_sec * 1e3 + tv.tv_usec / 1e3; };
    r.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    r.cpu_ms = tv_ms(after.ru_utime) + tv_ms(after.ru_stime) - tv_ms(before.ru_utime) - tv_ms(before.ru_stime);
    // wait4's figure counts the pages a child shares with this process
    // before its exec, so the program's own high-water mark is read while
    // it is still there, once it has answered.
    r.rss_mb = static_cast<double>(peak_kb >= 0 ? peak_kb : usage.ru_maxrss) / 1024.0;
    if (answered) r.tail_ms = std::chrono::duration<double, std::milli>(t1 - *answered).count();
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const std::string boot = "[boot] core ready in ";
    if (auto at = r.out.find(boot); at != std::string::npos) r.core_ready_ms = std::atof(r.out.c_str() + at + boot.size());
    r.git_calls = git->take();
    return r;
  }

  Run run(const std::string& program, std::size_t n, const fs::path& folder) {
    steps = n;
    auto r = run_once(program, folder, "run the steps");
    r.ok = r.ok && r.out.find(answer) != std::string::npos;
    return r;
  }
};

std::size_t count_calls(const std::vector<std::string>& calls, std::string_view command) {
  return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const std::string& c) {
    std::istringstream words(c);
    for (std::string w; words >> w;)
      if (!w.starts_with("-")) return w == command;
    return false;
  }));
}

// Medians of interleaved pairs: the two programs take turns (which goes
// first alternates), so a machine whose speed drifts treats both alike.
struct Paired {
  std::vector<double> base, now;
  void add(bool have_base, const std::function<double(bool base)>& one, int i) {
    const bool base_first = i % 2 == 0;
    for (int k = 0; k < 2; ++k) {
      const bool is_base = (k == 0) == base_first;
      if (is_base && !have_base) continue;
      const double v = one(is_base);
      (is_base ? base : now).push_back(v);
    }
  }
};

struct Figure {
  double base = -1, now = -1;
};

// ---- the rows the issue names -------------------------------------------

struct PairedFigures {
  Figure ten_wall, ten_cpu, none_wall, none_cpu, tail, rss, repo_wall, repo_cpu, undo_wall, undo_cpu;
  Figure git_calls, git_status, git_calls_outside;
  double bash_ms = -1, round_trip_ms = -1;
};

double median_of(const std::vector<double>& v) { return median(v); }

// One `bash -c` as the program starts it for a step: spawn, run, reap.
double measure_bash(int runs) {
  std::vector<double> times;
  char* argv[] = {const_cast<char*>("bash"), const_cast<char*>("-c"), const_cast<char*>("echo step 1"), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (int i = 0; i < runs; ++i) {
    times.push_back(time_ms([&] {
      pid_t pid = 0;
      if (posix_spawnp(&pid, "bash", &actions, nullptr, argv, environ) != 0) return;
      int status = 0;
      ::waitpid(pid, &status, 0);
    }));
  }
  posix_spawn_file_actions_destroy(&actions);
  return median(times);
}

// One streamed chat request to the fake model and its whole answer, on a
// new connection, with a body the size of a step's request.
double measure_round_trip(Headless& h, int runs) {
  const std::string body = nlohmann::json{{"model", "fake-model"},
                                          {"stream", true},
                                          {"messages", {{{"role", "user"}, {"content", std::string(6000, 'x')}}}}}
                               .dump();
  const std::string request = fmt::format(
      "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\n\r\n{}",
      body.size(), body);
  std::vector<double> times;
  h.steps = 1;
  for (int i = 0; i < runs; ++i) {
    times.push_back(time_ms([&] {
      tarnwick::testsupport::RawClient c(static_cast<std::uint16_t>(h.llm->port()));
      c.send_all(request);
      c.read_until("[DONE]");
    }));
  }
  return median(times);
}

PairedFigures measure_paired(Headless& h, const std::string& now, const std::optional<std::string>& base, int pairs,
                             const fs::path& big_repo) {
  PairedFigures f;
  const bool have_base = base.has_value();
  const auto program = [&](bool is_base) { return is_base ? *base : now; };
  Paired ten_wall, ten_cpu, none_wall, none_cpu, tail;
  double rss_base = 0, rss_now = 0;
  // Warm: the store and the caches exist, as on a used install.
  for (bool b : {false, true})
    if (!b || have_base) (void)h.run(program(b), 10, h.project);
  for (int i = 0; i < pairs; ++i) {
    ten_wall.add(have_base, [&](bool b) {
      const auto r = h.run(program(b), 10, h.project);
      if (!r.ok) std::fprintf(stderr, "a 10-step run failed: %s\n", r.out.c_str());
      (b ? ten_cpu.base : ten_cpu.now).push_back(r.cpu_ms);
      (b ? tail.base : tail.now).push_back(r.tail_ms);
      (b ? rss_base : rss_now) = std::max(b ? rss_base : rss_now, r.rss_mb);
      return r.wall_ms;
    }, i);
    none_wall.add(have_base, [&](bool b) {
      const auto r = h.run(program(b), 0, h.project);
      (b ? none_cpu.base : none_cpu.now).push_back(r.cpu_ms);
      return r.wall_ms;
    }, i);
  }
  f.ten_wall = {median_of(ten_wall.base), median_of(ten_wall.now)};
  f.ten_cpu = {median_of(ten_cpu.base), median_of(ten_cpu.now)};
  f.none_wall = {median_of(none_wall.base), median_of(none_wall.now)};
  f.none_cpu = {median_of(none_cpu.base), median_of(none_cpu.now)};
  f.tail = {median_of(tail.base), median_of(tail.now)};
  f.rss = {have_base ? rss_base : -1, rss_now};

  // Git processes of one 10-step run, in the repository and outside one.
  const fs::path outside = h.tmp / "outside";
  fs::create_directories(outside);
  for (bool b : {true, false}) {
    if (b && !have_base) continue;
    const auto r = h.run(program(b), 10, h.project);
    const auto o = h.run(program(b), 10, outside);
    (b ? f.git_calls.base : f.git_calls.now) = static_cast<double>(r.git_calls.size());
    (b ? f.git_status.base : f.git_status.now) = static_cast<double>(count_calls(r.git_calls, "status"));
    (b ? f.git_calls_outside.base : f.git_calls_outside.now) = static_cast<double>(o.git_calls.size());
  }

  f.bash_ms = measure_bash(41);
  f.round_trip_ms = measure_round_trip(h, 41);

  if (!big_repo.empty()) {
    // A 3-step run in a repository of a real project's size.
    Paired repo_wall, repo_cpu;
    for (bool b : {false, true})
      if (!b || have_base) (void)h.run(program(b), 3, big_repo);
    for (int i = 0; i < pairs; ++i) {
      repo_wall.add(have_base, [&](bool b) {
        const auto r = h.run(program(b), 3, big_repo);
        if (!r.ok) std::fprintf(stderr, "a 3-step run failed: %s\n", r.out.c_str());
        (b ? repo_cpu.base : repo_cpu.now).push_back(r.cpu_ms);
        return r.wall_ms;
      }, i);
    }
    f.repo_wall = {median_of(repo_wall.base), median_of(repo_wall.now)};
    f.repo_cpu = {median_of(repo_cpu.base), median_of(repo_cpu.now)};

    // /undo of a run that changed 117 tracked files there.
    const fs::path list = h.tmp / "changed.txt";
    {
      std::ofstream out(list);
      for (int i = 0; i < 117; ++i) out << fmt::format("src/mod{:02}/part{}/file{:02}.c\n", i % 20, (i / 20) % 10, i % 7);
    }
    Paired undo_wall, undo_cpu;
    const std::string saved_command = h.step_command;
    for (int i = 0; i < std::max(5, pairs / 2); ++i) {
      undo_wall.add(have_base, [&](bool b) {
        h.step_command = "while read f; do echo changed >> \"$f\"; done < '" + list.string() + "' # {}";
        const auto changed = h.run(program(b), 1, big_repo);
        h.step_command = saved_command;
        const auto u = h.run_once(program(b), big_repo, "/undo");
        if (!changed.ok || !u.ok || u.out.find("undo") == std::string::npos)
          std::fprintf(stderr, "the undo run failed: %s\n%s\n", changed.out.c_str(), u.out.c_str());
        (b ? undo_cpu.base : undo_cpu.now).push_back(u.cpu_ms);
        if (!benchsupport::project_repo(big_repo)) std::fprintf(stderr, "could not reset the project\n");
        return u.wall_ms;
      }, i);
    }
    f.undo_wall = {median_of(undo_wall.base), median_of(undo_wall.now)};
    f.undo_cpu = {median_of(undo_cpu.base), median_of(undo_cpu.now)};
  }
  return f;
}

// ---- --version -----------------------------------------------------------

double measure_version(int runs) {
  const std::string program = program_path();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("--version"), nullptr};
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    bool ok = true;
    times.push_back(time_ms([&] {
      pid_t pid = 0;
      if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ) != 0) {
        ok = false;
        return;
      }
      int status = 0;
      ::waitpid(pid, &status, 0);
      ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }));
    if (!ok) return -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  return median(times);
}

// ---- grep ----------------------------------------------------------------

struct GrepFigures {
  double ours_ms = -1, rg_ms = -1;
};

GrepFigures measure_grep(const fs::path& root, const std::string& pattern, int runs) {
  std::vector<double> ours, theirs;
  const bool have_rg = sh("command -v rg >/dev/null 2>&1");
  const std::string cmd = fmt::format("cd '{}' && rg --hidden --no-config -n -e '{}' . >/dev/null", root.string(), pattern);
  for (int i = 0; i < runs; ++i) {
    ours.push_back(time_ms([&] {
      (void)tarnwick::tools::run_file_tool("grep", {{"pattern", pattern}}, root, tarnwick::tools::PathRules{});
    }));
    if (have_rg) theirs.push_back(time_ms([&] { (void)sh(cmd); }));
  }
  return {median(ours), have_rg ? median(theirs) : -1};
}

// ---- usage panel ---------------------------------------------------------

double measure_panel(int runs) {
  using namespace tarnwick;
  std::string tmpl = (fs::temp_directory_path() / "tarnwick-speed-table-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return -1;
  const fs::path dir = tmpl;
  double result = -1;
  {
    auto store = db::open_store(dir);
    if (store) {
      const std::int64_t now = db::now_ms();
      benchsupport::fill_usage_log(*store, now);
      std::vector<double> times;
      for (int i = 0; i < runs; ++i) {
        times.push_back(time_ms([&] { (void)usage::usage_panel_json(*store, 30, now); }));
      }
      result = median(times);
    }
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return result;
}

// ---- the table -----------------------------------------------------------

std::string ms(double v) { return v < 0 ? std::string("n/a") : fmt::format("{:.1f} ms", v); }

void row(const std::string& what, const std::string& before, const std::string& now, const std::string& ratio,
         const std::string& target) {
  std::printf("| %-58s | %-12s | %-12s | %-7s | %-14s |\n", what.c_str(), before.c_str(), now.c_str(), ratio.c_str(),
              target.c_str());
}

std::string ratio_of(const Figure& f) { return f.base > 0 && f.now >= 0 ? fmt::format("{:.2f}x", f.now / f.base) : "n/a"; }

void paired_row(const std::string& what, const Figure& f, const std::string& target) {
  row(what, ms(f.base), ms(f.now), ratio_of(f), target);
}

void count_row(const std::string& what, const Figure& f, const std::string& target) {
  const auto n = [](double v) { return v < 0 ? std::string("n/a") : fmt::format("{:.0f}", v); };
  row(what, n(f.base), n(f.now), ratio_of(f), target);
}

double load_average() {
  double one = -1;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &one) != 1) one = -1;
    std::fclose(f);
  }
  return one;
}

}  // namespace

// speed_table_bench [--base PROGRAM] [--pairs N] [--no-project] [--no-other-rows]
//   --base PROGRAM   the program to compare with (e.g. a build of the
//                    commit the work started from); without it only this
//                    build's figures are printed
//   --pairs N        interleaved pairs per row (default 15)
//   --no-project     skip the rows of the generated 5,000-file project
//   --no-other-rows  skip --version, grep and the usage panel
int main(int argc, char** argv) {
  const std::string program = program_path();
  std::optional<std::string> base;
  int pairs = 15;
  bool project_rows = true, other_rows = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--base" && i + 1 < argc) {
      base = argv[++i];
    } else if (a == "--pairs" && i + 1 < argc) {
      pairs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--no-project") {
      project_rows = false;
    } else if (a == "--no-other-rows") {
      other_rows = false;
    } else {
      std::fprintf(stderr, "usage: speed_table_bench [--base PROGRAM] [--pairs N] [--no-project] [--no-other-rows]\n");
      return 2;
    }
  }
  for (const auto& p : {std::optional(program), base}) {
    if (p && ::access(p->c_str(), X_OK) != 0) {
      std::fprintf(stderr, "no program at %s\n", p->c_str());
      return 1;
    }
  }
  const fs::path cache = fs::temp_directory_path() / "tarnwick-bench-cache" / "project";
  fs::path big_repo;
  if (project_rows) {
    std::fprintf(stderr, "making (or checking) the generated project in %s...\n", cache.string().c_str());
    if (benchsupport::project_repo(cache)) {
      big_repo = cache;
    } else {
      std::fprintf(stderr, "could not make the generated project; its rows are left out\n");
    }
  }
  const double load_before = load_average();
  PairedFigures f;
  {
    Headless h;
    if (!h.ok) {
      std::fprintf(stderr, "the fixture could not be set up\n");
      return 1;
    }
    f = measure_paired(h, program, base, pairs, big_repo);
  }
  const double load_after = load_average();

  std::printf("Medians of %d interleaved pairs; load average %.1f before, %.1f after (CPU figures swing less)\n",
              pairs, load_before, load_after);
  std::printf("before: %s\nnow:    %s\n", base ? base->c_str() : "(no --base given)", program.c_str());
  row("what", "before", "now", "ratio", "target");
  paired_row("headless, 10 bash echo steps: wall", f.ten_wall, "<= 0.70x");
  paired_row("the same: CPU of the whole process tree", f.ten_cpu, "<= 0.70x");
  paired_row("headless, 0 steps (one plain answer): wall", f.none_wall, "<= 0.60x");
  paired_row("the same: CPU of the whole process tree", f.none_cpu, "");
  count_row("git processes per 10-step run in a repository", f.git_calls, "<= 8");
  count_row("git processes per 10-step run outside one", f.git_calls_outside, "");
  count_row("git status per run", f.git_status, "1");
  paired_row("3-step run, generated 5,000-file project: wall", f.repo_wall, "<= 0.60x");
  paired_row("the same: CPU of the whole process tree", f.repo_cpu, "<= 0.40x");
  const auto step_over = [&](double ten, double none) {
    return ten >= 0 && none >= 0 ? (ten - none) / 10 - f.bash_ms - f.round_trip_ms : -1;
  };
  const Figure step{step_over(f.ten_wall.base, f.none_wall.base), step_over(f.ten_wall.now, f.none_wall.now)};
  paired_row("one tool step over bash's start and the model's round trip", step, "<= 1.5 ms");
  row("  (bash -c echo alone; one round trip to the fake model)", ms(f.bash_ms), ms(f.round_trip_ms), "", "");
  paired_row("final answer's last byte to the process's exit", f.tail, "<= 5 ms");
  row("peak RSS of the 10-step run", f.rss.base < 0 ? "n/a" : fmt::format("{:.1f} MB", f.rss.base),
      fmt::format("{:.1f} MB", f.rss.now), ratio_of(f.rss), "<= 20 MB");
  paired_row("/undo of a run that changed 117 tracked files: wall", f.undo_wall, "<= 400 ms");
  paired_row("the same: CPU of the whole process tree", f.undo_cpu, "");

  if (!other_rows) return 0;
  const double version = measure_version(31);
  const double panel = measure_panel(9);
  GrepFigures literal, regex;
  {
    char tmpl[] = "/tmp/tarnwick-speed-grep-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) {
      const fs::path root = tmpl;
      benchsupport::generate_grep_tree(root);
      literal = measure_grep(root, "MARKER_LITERAL_TEXT", 5);
      regex = measure_grep(root, "fn\\s+needle_[0-9]+\\(", 5);
      std::error_code ec;
      fs::remove_all(root, ec);
    }
  }
  const auto vs_rg = [](const GrepFigures& g) {
    return g.rg_ms > 0 ? fmt::format("{:.2f}x ({} vs {})", g.ours_ms / g.rg_ms, ms(g.ours_ms), ms(g.rg_ms))
                       : ms(g.ours_ms) + " (no rg)";
  };
  std::printf("\nOther rows, this build only\n");
  std::printf("| %-44s | %-30s | %-18s |\n", "what", "now", "target");
  std::printf("| %-44s | %-30s | %-18s |\n", "tarnwick --version", ms(version).c_str(), "<= 3 ms");
  std::printf("| %-44s | %-30s | %-18s |\n", "grep literal, 100,000 files, vs rg", vs_rg(literal).c_str(), "<= 1.2x");
  std::printf("| %-44s | %-30s | %-18s |\n", "grep regex, 100,000 files, vs rg", vs_rg(regex).c_str(), "<= 1.2x");
  std::printf("| %-44s | %-30s | %-18s |\n", "usage panel, 200,000 rows, days = 30", ms(panel).c_str(), "<= 40 ms");
  return 0;
}
