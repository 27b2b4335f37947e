// Deep mode's git work around the attempts, on a committed repository of
// 3,000 files (30 folders of 100): setting up five attempt worktrees, then
// the tear-down side: the numstat of every tree, the kept attempt's patch,
// `git apply` in the project, and removing the worktrees. Each attempt
// edits 10 files; the apply is taken back with `git checkout` outside the
// timing, so every iteration applies to the same tree.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench_repo.h"
#include "agents/deep.h"
#include "workspace/gitsnap.h"

namespace {
namespace fs = std::filesystem;
using namespace tarnwick;

constexpr int kFiles = 3000;
constexpr unsigned kAttempts = 5;

fs::path g_base;

const fs::path& project() {
  static fs::path p;
  if (!p.empty()) return p;
  g_base = benchsupport::scratch_folder("tarnwick-deep-bench");
  p = g_base / "ws";
  for (int i = 0; i < kFiles; ++i) {
    const fs::path dir = p / fmt::format("d{:02}", i / 100);
    if (i % 100 == 0) fs::create_directories(dir);
    std::ofstream(dir / fmt::format("f{:04}.txt", i)) << fmt::format("file {}\nline two\nline three\n", i);
  }
  benchsupport::commit_all(p);
  return p;
}

fs::path state_dir() { return g_base / "data"; }

// Each attempt changes ten files of its own folder.
void edit_attempts(const server::deep::AttemptTrees& trees) {
  for (std::size_t n = 0; n < trees.trees().size(); ++n)
    for (int i = 0; i < 10; ++i)
      std::ofstream(worktree::worker_dir(trees.trees()[n]) / fmt::format("d{:02}", n) /
                    fmt::format("f{:04}.txt", n * 100 + i), std::ios::app)
          << "changed by the attempt\n";
}

void BM_DeepSetUp(benchmark::State& state) {
  const fs::path& ws = project();
  for (auto _ : state) {
    auto trees = server::deep::create_attempt_trees(ws, state_dir(), kAttempts);
    if (!trees) {
      state.SkipWithError(trees.error().one_line().c_str());
      break;
    }
    state.PauseTiming();
    trees->remove_all();
    state.ResumeTiming();
  }
  state.counters["files"] = kFiles;
}

void BM_DeepTearDown(benchmark::State& state) {
  const fs::path& ws = project();
  for (auto _ : state) {
    state.PauseTiming();
    auto trees = server::deep::create_attempt_trees(ws, state_dir(), kAttempts);
    if (!trees) {
      state.SkipWithError(trees.error().one_line().c_str());
      break;
    }
    edit_attempts(*trees);
    state.ResumeTiming();

    const auto changes = server::deep::count_changes(*trees);
    benchmark::DoNotOptimize(changes);
    auto patch = server::deep::write_kept_patch(*trees, 1, state_dir() / server::deep::kPatchesFolder);
    if (!patch || !*patch) {
      state.SkipWithError(patch ? "no patch" : patch.error().one_line().c_str());
      break;
    }
    if (auto applied = server::deep::apply_kept_patch(*trees, 1, **patch); !applied) {
      state.SkipWithError(applied.error().one_line().c_str());
      break;
    }
    trees->remove_all();

    state.PauseTiming();
    (void)gitsnap::git(ws, {"checkout", "--", "."});
    state.ResumeTiming();
  }
  state.counters["files"] = kFiles;
  state.counters["attempts"] = kAttempts;
}

BENCHMARK(BM_DeepSetUp)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeepTearDown)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) { return benchsupport::run_benchmarks(argc, argv, g_base); }
