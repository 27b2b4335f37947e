// Capture throughput of a command that prints 1 GB, and the memory it takes:
// the capture keeps 16 KiB + 64 KiB per stream however much is printed, so
// the peak resident size must stay within a few MB of the program's own.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "tools/shell.h"

namespace {

using namespace tarnwick;

// VmHWM (peak resident set) of this process, in KiB.
double peak_rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

void BM_Capture1GB(benchmark::State& state) {
  const std::int64_t bytes = 1'000'000'000;
  const double rss_before = peak_rss_kib();
  for (auto _ : state) {
    auto run = tools::shell::run_command("head -c 1000000000 /dev/zero", std::filesystem::temp_directory_path(),
                                         std::chrono::minutes(10), nullptr);
    if (!run || run->out.total() != static_cast<std::uint64_t>(bytes)) {
      state.SkipWithError("the command did not print 1 GB");
      return;
    }
    benchmark::DoNotOptimize(tools::shell::render_capture(run->out, 3000, 9000));
  }
  state.SetBytesProcessed(state.iterations() * bytes);
  state.counters["peak_rss_kib"] = peak_rss_kib();
  state.counters["peak_rss_growth_kib"] = peak_rss_kib() - rss_before;
}
BENCHMARK(BM_Capture1GB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_CutMiddle(benchmark::State& state) {
  std::string text;
  while (text.size() < 81920) text += "line of output with a € sign\n";
  for (auto _ : state) benchmark::DoNotOptimize(tools::cut_middle(text, 3000, 9000, 1234));
}
BENCHMARK(BM_CutMiddle);

}  // namespace

BENCHMARK_MAIN();
