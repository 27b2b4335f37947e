// Wall time of one `check_page` of a small page (two widths, one browser
// run) with a cold browser profile (a new profile folder each time) and a
// warm one (the shared profile kept between runs). Needs Chromium; without
// it the benchmarks report an error.
#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include "tools/pagecheck.h"
#include "tools/pagecheck_browser.h"
#include "test_access.h"

namespace {
namespace fs = std::filesystem;
using namespace tarnwick;

// Writes a one-page site to a temp folder and times a check of it in two ways that differ in where
// the browser profile goes. Both benchmarks share the site, which is made on first use, and both
// leave the timed part to check_once. Each sets a profile parent through a test hook before its
// checks and clears it at the end, so that the folder is not left set for what runs next.
struct Site {
  fs::path dir;
  Site() {
    dir = fs::temp_directory_path() / fmt::format("tarnwick-page-bench-{}", ::getpid());
    fs::create_directories(dir / "profiles");
    std::ofstream(dir / "index.html")
        << "<!doctype html><html><head><meta name=\"viewport\" content=\"width=device-width\">"
           "<style>body{margin:0;font-family:sans-serif}nav a{margin-right:8px}</style></head><body>"
           "<header><nav><a href=\"#a\">One</a><a href=\"#b\">Two</a><a href=\"#c\">Three</a></nav></header>"
           "<main><h1>Small page</h1><p>Some text.</p></main></body></html>";
  }
  ~Site() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// The local static is built on the first call and destroyed at program exit, so the folder
// outlives the benchmark loops.
Site& site() {
  static Site s;
  return s;
}

// Only the check_page call lies between the two clock reads. The benchmarks use manual time, so
// the figure comes from SetIterationTime; a failed check returns before it and reports the error
// text instead.
void check_once(benchmark::State& state) {
  const auto t0 = std::chrono::steady_clock::now();
  auto r = pagecheck::check_page(site().dir, "index.html", {}, {});
  const auto t1 = std::chrono::steady_clock::now();
  if (!r) {
    state.SkipWithError(r.error().one_line().c_str());
    return;
  }
  if (pagecheck::count_problems(*r) != 0) state.SkipWithError(pagecheck::format_report(*r).c_str());
  state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
}

void BM_CheckPageColdProfile(benchmark::State& state) {
  if (!pagecheck::find_browser()) return state.SkipWithError("no Chromium found");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A new name per iteration keeps each profile cold: the five iterations use cold-0 to cold-4.
    const fs::path parent = site().dir / "profiles" / fmt::format("cold-{}", n++);
    fs::create_directories(parent);
    pagecheck::set_profile_parent_for_tests({}, parent);
    state.ResumeTiming();
    check_once(state);
  }
  pagecheck::set_profile_parent_for_tests({}, std::nullopt);
}
BENCHMARK(BM_CheckPageColdProfile)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CheckPageWarmProfile(benchmark::State& state) {
  if (!pagecheck::find_browser()) return state.SkipWithError("no Chromium found");
  const fs::path parent = site().dir / "profiles" / "warm";
  fs::create_directories(parent);
  // The parent is set once, so the untimed check below and the measured ones share it.
  pagecheck::set_profile_parent_for_tests({}, parent);
  (void)pagecheck::check_page(site().dir, "index.html", {}, {});  // warms the profile
  for (auto _ : state) check_once(state);
  pagecheck::set_profile_parent_for_tests({}, std::nullopt);
}
BENCHMARK(BM_CheckPageWarmProfile)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
