// The two snapshot-store calls every run makes: `take_snapshot` before the
// turn and `record_after_run` after it, against the number of changed
// files (10, 1,000 and 10,000 untracked files) and their total size (1 MB
// and 60 MB, every file under the 8 MiB cap).
//
// Each case is a small committed repository with that many untracked files
// spread over 100-file folders, generated once into a temp folder. The
// snapshot figure is the steady state of a long session: the undo stack is
// full, so each snapshot also drops the oldest one. The after-run figure
// hashes every changed file once.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_repo.h"
#include "workspace/gitsnap.h"
#include "workspace/snapshot.h"

namespace {
namespace fs = std::filesystem;
using namespace tarnwick;

fs::path g_base;

// A repository with `files` untracked files of `total` bytes in all.
const fs::path& project(int files, std::int64_t total) {
  static std::map<std::pair<int, std::int64_t>, fs::path> made;
  auto& p = made[{files, total}];
  if (!p.empty()) return p;
  if (g_base.empty()) {
    g_base = benchsupport::scratch_folder("tarnwick-snapshot-bench");
  }
  p = g_base / fmt::format("p{}_{}", files, total);
  fs::create_directories(p);
  std::ofstream(p / "README.md") << "# bench\n";
  benchsupport::commit_all(p);
  const std::string body(static_cast<std::size_t>(total / files), 'x');
  for (int i = 0; i < files; ++i) {
    const fs::path dir = p / fmt::format("d{:03}", i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("f{:05}.txt", i), std::ios::binary) << body;
  }
  return p;
}

fs::path data_dir(const fs::path& ws) { return ws.parent_path() / (ws.filename().string() + "-data"); }

void BM_TakeSnapshot(benchmark::State& state) {
  const fs::path& ws = project(static_cast<int>(state.range(0)), state.range(1));
  const fs::path data = data_dir(ws);
  for (auto _ : state) {
    auto m = gitsnap::take_snapshot(ws, data, "pre-run");
    if (!m || !*m) {
      state.SkipWithError(m ? "not a git work tree" : m.error().one_line().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  state.counters["files"] = static_cast<double>(state.range(0));
  state.counters["MB"] = static_cast<double>(state.range(1)) / 1e6;
}

void BM_RecordAfterRun(benchmark::State& state) {
  const fs::path& ws = project(static_cast<int>(state.range(0)), state.range(1));
  const fs::path data = data_dir(ws);
  if (auto m = gitsnap::take_snapshot(ws, data, "pre-run"); !m || !*m) {
    state.SkipWithError("snapshot failed");
    return;
  }
  for (auto _ : state) {
    auto r = gitsnap::record_after_run(ws, data);
    if (!r) {
      state.SkipWithError(r.error().one_line().c_str());
      break;
    }
  }
  state.counters["files"] = static_cast<double>(state.range(0));
  state.counters["MB"] = static_cast<double>(state.range(1)) / 1e6;
}

void sizes(benchmark::internal::Benchmark* b) {
  for (int files : {10, 1000, 10000})
    for (std::int64_t total : {1'000'000LL, 60'000'000LL}) b->Args({files, total});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_TakeSnapshot)->Apply(sizes);
BENCHMARK(BM_RecordAfterRun)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) { return benchsupport::run_benchmarks(argc, argv, g_base); }
