// Frame cost of the terminal front end: building a frame from the view state
// and flushing it (the diff against the last frame) into a discarding sink.
//
// - Warm: the transcript's layouts are cached; each frame follows one
//   streamed delta on the newest line. 1,000 to 100,000 transcript lines at
//   120x40 and 300x80; the target is under 5 ms a frame.
// - Delta on a 5 MB line: the newest line is one 5 MB reply that grows by a
//   delta each frame (only its last row is wrapped again).
// - Cold after a resize: the width changes every frame, so every line is
//   wrapped again and every cell written.
// - First frame: nothing cached yet (every line sanitised and wrapped).
#include <benchmark/benchmark.h>

#include <string>

#include <fmt/format.h>

#include "platform/terminal.h"
#include "tui/draw.h"
#include "tui/state.h"

namespace {

using namespace tarnwick;
using tui::state::LineKind;

tui::state::TuiState transcript(std::size_t lines) {
  tui::state::TuiState s;
  s.session = "bench-session";
  const LineKind kinds[] = {LineKind::User, LineKind::Assistant, LineKind::Tool, LineKind::Tool, LineKind::Note, LineKind::Reasoning};
  for (std::size_t i = 0; i < lines; ++i) {
    LineKind k = kinds[i % std::size(kinds)];
    std::string text = k == LineKind::Tool
                           ? fmt::format("⏺ read(src/module_{}/file_{}.rs)", i % 97, i)
                           : fmt::format("line {}: the agent explains what it changed and why, with enough words to wrap "
                                         "on a narrow terminal\tand a tab, then 日本語 text.",
                                         i);
    tui::state::push_line(s, k, std::move(text));
  }
  tui::state::push_line(s, LineKind::Assistant, "streaming: ");
  return s;
}

struct Sink {
  tui::draw::Frame frame;
  platform::terminal::Screen screen;
  std::string bytes;
  void draw(tui::state::TuiState& s) {
    tui::draw::draw_frame(frame, s);
    bytes.clear();
    screen.render(frame.cells, frame.cursor, bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
};

void BM_WarmFrame(benchmark::State& st) {
  auto s = transcript(std::size_t(st.range(0)));
  Sink sink;
  sink.frame.cells.resize(int(st.range(1)), int(st.range(2)));
  sink.draw(s);
  for (auto _ : st) {
    tui::state::apply_event(s, ev::AssistantDelta{"bench-session", "more words "});
    sink.draw(s);
  }
}
BENCHMARK(BM_WarmFrame)
    ->ArgsProduct({{1'000, 10'000, 100'000}, {120}, {40}})
    ->ArgsProduct({{1'000, 10'000, 100'000}, {300}, {80}})
    ->Unit(benchmark::kMillisecond);

void BM_DeltaOn5MBLine(benchmark::State& st) {
  tui::state::TuiState s;
  s.session = "bench-session";
  std::string big;
  big.reserve(5u << 20);
  while (big.size() < (5u << 20)) big += "token ";
  tui::state::apply_event(s, ev::AssistantDelta{"bench-session", std::move(big)});
  Sink sink;
  sink.frame.cells.resize(int(st.range(0)), int(st.range(1)));
  sink.draw(s);
  for (auto _ : st) {
    tui::state::apply_event(s, ev::AssistantDelta{"bench-session", "delta "});
    sink.draw(s);
  }
}
BENCHMARK(BM_DeltaOn5MBLine)->Args({120, 40})->Args({300, 80})->Unit(benchmark::kMillisecond);

void BM_ColdFrameAfterResize(benchmark::State& st) {
  auto s = transcript(std::size_t(st.range(0)));
  Sink sink;
  const int w = int(st.range(1)), h = int(st.range(2));
  bool wide = false;
  for (auto _ : st) {
    wide = !wide;
    sink.frame.cells.resize(wide ? w + 1 : w, h);
    sink.draw(s);
  }
}
BENCHMARK(BM_ColdFrameAfterResize)
    ->ArgsProduct({{1'000, 10'000, 100'000}, {120}, {40}})
    ->ArgsProduct({{1'000, 10'000, 100'000}, {300}, {80}})
    ->Unit(benchmark::kMillisecond);

// The first frame of a transcript: every line sanitised and wrapped.
void BM_FirstFrame(benchmark::State& st) {
  auto s = transcript(std::size_t(st.range(0)));
  Sink sink;
  sink.frame.cells.resize(int(st.range(1)), int(st.range(2)));
  for (auto _ : st) {
    st.PauseTiming();
    for (auto& line : s.lines) line.layout.reset();
    sink.screen.invalidate();
    st.ResumeTiming();
    sink.draw(s);
  }
}
BENCHMARK(BM_FirstFrame)->ArgsProduct({{1'000, 10'000, 100'000}, {120}, {40}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
