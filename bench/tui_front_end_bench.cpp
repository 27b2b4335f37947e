// The terminal front end's responsiveness and idle cost.
//
// - Key to screen: one typed character through the key decoder, the key map,
//   a frame and the diff flush into a discarding sink (what a keystroke costs
//   the screen thread before the bytes reach the terminal).
// - Idle: the built `tarnwick` in a tmux pane, pointed at an unreachable
//   model; after it settles, the wake-ups (context switches of all its
//   threads) and the bytes it writes to the pane over TARNWICK_IDLE_SECS
//   seconds (default 30). Expected: only the provider watcher's heartbeats
//   (about 10 offline), no redraws beyond the heartbeat's note line.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/terminal.h"
#include "shell_run.h"
#include "tui/draw.h"
#include "tui/keymap.h"
#include "tui/state.h"

namespace {

using namespace tarnwick;
namespace term = platform::terminal;
namespace fs = std::filesystem;

void BM_KeyToScreen(benchmark::State& st) {
  tui::state::TuiState s;
  s.session = "bench-session";
  for (int i = 0; i < 2000; ++i)
    tui::state::push_line(s, tui::state::LineKind::Assistant, "a reply line that is long enough to wrap at least once on a terminal of 120 columns wide");
  tui::draw::Frame frame;
  frame.cells.resize(120, 40);
  term::Screen screen;
  std::string out;
  tui::draw::draw_frame(frame, s);
  screen.render(frame.cells, frame.cursor, out);
  term::KeyDecoder decoder;
  std::vector<term::InputEvent> events;
  const char letters[] = "abcdefghij";
  std::size_t i = 0;
  for (auto _ : st) {
    events.clear();
    decoder.feed(std::string_view(&letters[i++ % 10], 1), events);
    for (const auto& e : events) tui::keys::handle_input(s, e, tui::state::Clock::now());
    if (s.input.size() > 60) {
      s.input.clear();
      s.cursor = 0;
    }
    tui::draw::draw_frame(frame, s);
    out.clear();
    screen.render(frame.cells, frame.cursor, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_KeyToScreen)->Unit(benchmark::kMicrosecond);

std::string run(const std::string& cmd) { return tarnwick::testsupport::shell_output(cmd); }

// Voluntary plus involuntary context switches of every thread of `pid`.
long long switches(const std::string& pid) {
  long long total = 0;
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    for (std::string line; std::getline(in, line);)
      if (line.find("ctxt_switches:") != std::string::npos) total += std::atoll(line.substr(line.find(':') + 1).c_str());
  }
  return total;
}

// The program beside the benchmark's folder (../tarnwick).
std::string tarnwick_binary() {
  const fs::path self = fs::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path() / "tarnwick").string();
}

void BM_IdleWakeups(benchmark::State& st) {
  if (run("command -v tmux").empty()) {
    st.SkipWithError("tmux is not installed");
    return;
  }
  const char* secs_env = std::getenv("TARNWICK_IDLE_SECS");
  const int secs = secs_env ? std::atoi(secs_env) : 30;
  char tmpl[] = "/tmp/tarnwick-idle-XXXXXX";
  const fs::path dir = ::mkdtemp(tmpl);
  for (auto d : {"home", "cfg", "data", "proj"}) fs::create_directories(dir / d);
  const std::string tmux = "tmux -u -f /dev/null -S " + (dir / "sock").string();
  const std::string cmd = "cd " + (dir / "proj").string() + " && exec env HOME=" + (dir / "home").string() +
                          " XDG_CONFIG_HOME=" + (dir / "cfg").string() + " XDG_DATA_HOME=" + (dir / "data").string() +
                          " XDG_RUNTIME_DIR=" + dir.string() +
                          " TARNWICK_BASE_URL=http://127.0.0.1:9/v1 TARNWICK_MODEL=fake " + tarnwick_binary();
  run(tmux + " new-session -d -s b -x 120 -y 40 \"" + cmd + "\"");
  run(tmux + " pipe-pane -t b 'cat >> " + (dir / "pane.out").string() + "'");
  std::string pid;
  for (int i = 0; i < 200 && pid.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pid = run(tmux + " display -p -t b '#{pane_pid}'");
    while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));  // start-up settles
  for (auto _ : st) {
    const long long before = switches(pid);
    const auto bytes_before = fs::exists(dir / "pane.out") ? fs::file_size(dir / "pane.out") : 0;
    std::this_thread::sleep_for(std::chrono::seconds(secs));
    st.counters["wakeups"] = double(switches(pid) - before);
    st.counters["bytes_drawn"] = double((fs::exists(dir / "pane.out") ? fs::file_size(dir / "pane.out") : 0) - bytes_before);
    st.counters["seconds"] = secs;
  }
  run(tmux + " kill-server 2>/dev/null");
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
