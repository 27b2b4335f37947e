// Dumping and parsing a 1 MB tool output, the largest JSON the agent moves
// on a hot path (stored parts, events, request bodies).
#include <benchmark/benchmark.h>

#include <string>

#include "util/json.h"
#include "util/utf8.h"

namespace {

using namespace tarnwick;

// About 1 MiB of build-log-like text: mostly ASCII, quotes and backslashes
// to escape, tabs, some accented, CJK and emoji text, and (when `broken`) a
// few invalid bytes such as a binary file's output would have.
std::string tool_output(bool broken) {
  const std::string lines[] = {
      "src/engine/agent_loop.cpp:120:5: warning: unused variable 'x' [-Wunused-variable]\n",
      "\tat C:\\Users\\dev\\project\\main.rs:42 \"quoted\" path\n",
      "Résumé: café naïve façade — 12 tests passed, 0 failed\n",
      "日本語のテキスト、中文文本, 한국어 텍스트\n",
      "build ok 🚀 ✅ in 3.2s\n",
      "plain ascii line with some numbers 0123456789 and symbols {}[]<>\n",
  };
  std::string out;
  out.reserve((1 << 20) + 256);
  std::size_t i = 0;
  while (out.size() < (1u << 20)) {
    out += lines[i % 6];
    if (broken && i % 997 == 500) out += "\xFF\xFE\xC3(\xE2\x82";
    ++i;
  }
  return out;
}

void BM_DumpToolOutput(benchmark::State& state) {
  const bool broken = state.range(0) != 0;
  ordered_json part;
  part["type"] = "tool_result";
  part["call_id"] = "call_00c0ffee12345678";
  part["output"] = tool_output(broken);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = util::json::dump(part);
    bytes += text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.SetLabel(broken ? "with invalid bytes" : "valid UTF-8");
}
BENCHMARK(BM_DumpToolOutput)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_ParseToolOutput(benchmark::State& state) {
  ordered_json part;
  part["type"] = "tool_result";
  part["call_id"] = "call_00c0ffee12345678";
  part["output"] = tool_output(false);
  const std::string text = util::json::dump(part);
  for (auto _ : state) {
    auto v = util::json::parse_ordered(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseToolOutput)->Unit(benchmark::kMillisecond);

void BM_Utf8RepairToolOutput(benchmark::State& state) {
  const std::string text = tool_output(true);
  for (auto _ : state) {
    std::string fixed = util::utf8::repair(text);
    benchmark::DoNotOptimize(fixed.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8RepairToolOutput)->Unit(benchmark::kMillisecond);

void BM_Utf8CountToolOutput(benchmark::State& state) {
  const std::string text = tool_output(false);
  for (auto _ : state) benchmark::DoNotOptimize(util::utf8::count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8CountToolOutput)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
