// The speed table: every everyday path measured on this build, printed beside
// the figure recorded before the work on them and the target.
//
// Rows: the headless run with ten `bash` `echo` steps (wall time and peak
// resident memory of the tarnwick process, reaped with wait4) and with none
// (one plain answer); the "[boot] core ready in N ms" figure of those runs;
// one tool step (the difference of the two runs over ten steps); `tarnwick
// --version`; `grep` over a generated 100,000-file tree against `rg --hidden
// --no-config` on the same tree; the usage panel over 200,000 log rows with
// `days` = 30. Each figure is the median of several runs; a loaded machine
// shows larger figures than the targets assume (they are for a quiet one).
//
// The program is found beside the benchmark's folder (../tarnwick).
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench_fixtures.h"

#include "core/db.h"
#include "core/usage.h"
#include "support/fake_llm.h"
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

struct Headless {
  fs::path tmp, project;
  fl::Script script;
  std::unique_ptr<fl::FakeLlm> llm;
  std::vector<std::string> env;
  std::size_t steps = 10;  // bash steps the model asks for before its answer
  bool ok = false;

  Headless() {
    char pattern[] = "/tmp/tarnwick-speed-table-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    tmp = pattern;
    project = tmp / "project";
    if (!benchsupport::make_small_project(project)) {
      return;
    }
    llm = std::make_unique<fl::FakeLlm>(script);
    llm->set_responder([this](const fl::RequestRecord& r) -> std::optional<fl::Response> {
      if (r.role_probe || r.endpoint != fl::Endpoint::chat_completions) return std::nullopt;
      const std::size_t done = r.tool_results();
      if (done >= steps) return fl::text_response("All steps ran.");
      return fl::tool_response("bash", "{\"command\":\"echo step " + std::to_string(done + 1) + "\"}");
    });
    if (!llm->start()) return;
    env = benchsupport::program_env(tmp, llm->base_url());
    ok = true;
  }
  ~Headless() {
    if (llm) llm->stop();
    std::error_code ec;
    if (!tmp.empty()) fs::remove_all(tmp, ec);
  }

  struct Run {
    bool ok = false;
    double wall_ms = 0, rss_mb = 0, core_ready_ms = -1;
  };

  Run run_once(const std::string& program) {
    Run r;
    std::vector<std::string> args = {program, "--port", "0", "--headless", "--yes", "run the echo steps"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return r;
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      const int in = ::open("/dev/null", O_RDWR);
      if (in < 0 || ::chdir(project.c_str()) != 0) ::_exit(126);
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
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) break;
      text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid) return r;
    r.wall_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.rss_mb = static_cast<double>(usage.ru_maxrss) / 1024.0;
    r.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && text.find("All steps ran.") != std::string::npos;
    const std::string boot = "[boot] core ready in ";
    if (auto at = text.find(boot); at != std::string::npos) r.core_ready_ms = std::atof(text.c_str() + at + boot.size());
    return r;
  }
};

struct HeadlessFigures {
  double wall_ms = -1, rss_mb = -1, core_ready_ms = -1;
};

HeadlessFigures measure_headless(Headless& h, std::size_t steps, int runs) {
  h.steps = steps;
  std::vector<double> wall, ready;
  double rss = 0;
  (void)h.run_once(program_path());  // a warm install: the store exists
  for (int i = 0; i < runs; ++i) {
    const auto r = h.run_once(program_path());
    if (!r.ok) return {};
    wall.push_back(r.wall_ms);
    ready.push_back(r.core_ready_ms);
    rss = std::max(rss, r.rss_mb);
  }
  return {median(wall), rss, median(ready)};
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

void row(const char* what, const char* before, const std::string& now, const char* target) {
  std::printf("| %-44s | %-30s | %-22s | %-18s |\n", what, before, now.c_str(), target);
}

}  // namespace

int main() {
  const std::string program = program_path();
  if (::access(program.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "no program at %s\n", program.c_str());
    return 1;
  }
  HeadlessFigures ten, none;
  {
    Headless h;
    if (h.ok) {
      ten = measure_headless(h, 10, 9);
      none = measure_headless(h, 0, 9);
    }
  }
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
  const double step = ten.wall_ms >= 0 && none.wall_ms >= 0 ? (ten.wall_ms - none.wall_ms) / 10 : -1;
  const auto ratio = [](const GrepFigures& g) {
    return g.rg_ms > 0 ? fmt::format("{:.2f}x ({} vs {})", g.ours_ms / g.rg_ms, ms(g.ours_ms), ms(g.rg_ms))
                       : ms(g.ours_ms) + " (no rg)";
  };

  std::printf("Medians on this machine now (load average matters; targets are for a quiet machine)\n");
  row("what", "before", "now", "target");
  row("headless, 10 bash echo steps: wall", "94 ms (120-150 under load)", ms(ten.wall_ms), "<= 60 ms");
  row("headless, 10 bash echo steps: peak RSS", "19.5 MB", ten.rss_mb < 0 ? "n/a" : fmt::format("{:.1f} MB", ten.rss_mb),
      "<= 20 MB");
  row("headless, 0 steps (one plain answer)", "~45 ms", ms(none.wall_ms), "<= 25 ms");
  row("core ready ([boot] figure)", "16-20 ms", ms(ten.core_ready_ms), "<= 8 ms");
  row("one tool step", "~6.4 ms", ms(step), "<= 4 ms");
  row("tarnwick --version", "5-7 ms", ms(version), "<= 3 ms");
  row("grep literal, 100,000 files, vs rg", "2.1-2.5x", ratio(literal), "<= 1.2x");
  row("grep regex, 100,000 files, vs rg", "2.1-2.5x", ratio(regex), "<= 1.2x");
  row("usage panel, 200,000 rows, days = 30", "175 ms (153-251 under load)", ms(panel), "<= 40 ms");
  return 0;
}
