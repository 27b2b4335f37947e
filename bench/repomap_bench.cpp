// The project map on a generated tree of about 20,000 entries: a scan
// without a cache file (every source file read and outlined), a scan with
// a fresh cache (one walk and one metadata read per file), outline
// throughput, and the rendering of a 5,000-file map.
//
// The tree: 40 source folders of 124 source files (five languages) and 125
// files that are not mapped, plus node_modules (5,000 files) and build
// (2,000 files), which are skipped, and a git-ignored folder of 3,000
// files. Generated once per run into a temp folder and removed after.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "workspace/repomap.h"

namespace {
namespace fs = std::filesystem;
using namespace tarnwick;

// Generates a source tree once and times scanning, outlining and rendering on it. The first call
// of project() makes the tree and sets this base folder, which the exit handler later removes. The
// scanning benchmarks each keep their state in a separate folder beside the project, so one cannot
// warm another's cache, the scanned tree stays unchanged, and the state goes away with the base.
// Outlining needs no tree and works on texts held in memory.
fs::path g_base;

void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Returns eight blocks of text for one language, the same for the same arguments. The case numbers
// must keep the order of kExt and kNames, with Markdown as the default. Type names carry both n
// and i, while method names carry only i: lang 0 with n = 7 and i = 3 gives Item7_3 with
// compute_3, and every other Rust file has a compute_3 as well.
std::string source_text(int lang, int n) {
  std::string s;
  for (int i = 0; i < 8; ++i) {
    switch (lang) {
      case 0:
        s += fmt::format("pub struct Item{}_{} {{\n    value: u32,\n}}\n\nimpl Item{}_{} {{\n", n, i, n, i);
        s += fmt::format("    pub fn compute_{}(&self) -> u32 {{\n        self.value * 2\n    }}\n}}\n\n", i);
        break;
      case 1:
        s += fmt::format("class Model{}_{}:\n    def load_{}(self, path):\n        return open(path).read()\n\n", n,
                         i, i);
        break;
      case 2:
        s += fmt::format("export function render{}_{}(props) {{\n  return props.items.map((x) => x * 2);\n}}\n", n, i);
        s += fmt::format("export interface Props{}_{} {{\n  items: number[];\n}}\n\n", n, i);
        break;
      case 3:
        s += fmt::format("func Handle{}_{}(w http.ResponseWriter, r *http.Request) {{\n\tw.WriteHeader(200)\n}}\n\n",
                         n, i);
        break;
      default:
        s += fmt::format("## Section {} {}\n\nSome prose about the part of the system it covers.\n\n", n, i);
        break;
    }
  }
  return s;
}

void generate(const fs::path& root) {
  static const char* kExt[] = {"rs", "py", "ts", "go", "md"};
  fs::create_directories(root);
  spit(root / ".gitignore", "generated/\n");
  for (int d = 0; d < 40; ++d) {
    fs::path dir = root / "src" / fmt::format("m{:02}", d);
    fs::create_directories(dir);
    // The same remainder picks the extension and the text, so they agree. Over 40 folders this
    // makes 4,960 source files; in each folder rs, py, ts and go get 25 files and md gets 24.
    for (int f = 0; f < 124; ++f) spit(dir / fmt::format("f{:03}.{}", f, kExt[f % 5]), source_text(f % 5, f));
    for (int f = 0; f < 125; ++f) spit(dir / fmt::format("asset{:03}.{}", f, f % 2 ? "png" : "txt"), "x");
  }
  for (int d = 0; d < 50; ++d) {
    fs::path dir = root / "node_modules" / fmt::format("pkg{:02}", d);
    fs::create_directories(dir);
    for (int f = 0; f < 100; ++f) spit(dir / fmt::format("i{:03}.js", f), "function f() {}\n");
  }
  fs::create_directories(root / "build");
  for (int f = 0; f < 2000; ++f) spit(root / "build" / fmt::format("o{:04}.js", f), "function f() {}\n");
  fs::create_directories(root / "generated");
  // The mapped files use the .ts extension too, so it is the .gitignore entry written above that
  // sets these apart.
  for (int f = 0; f < 3000; ++f) spit(root / "generated" / fmt::format("g{:04}.ts", f), "export const x = 1;\n");
}

const fs::path& project() {
  static const fs::path p = [] {
    std::string tmpl = (fs::temp_directory_path() / "repomap-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
    g_base = ::mkdtemp(tmpl.data());
    generate(g_base / "project");
    // atexit takes a plain function pointer, so the lambda cannot capture and reads the path from
    // the global. Exit handlers run in reverse order of registration, so this one, registered
    // during the run, comes before the global path is destroyed.
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(g_base, ec);
    });
    return g_base / "project";
  }();
  return p;
}

void BM_ScanCold(benchmark::State& state) {
  fs::path state_dir = project().parent_path() / "state-cold";
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    // Removing the state before every scan, with the timer paused, keeps each iteration cold. A
    // folder that does not exist yet is not an error here.
    fs::remove_all(state_dir, ec);
    state.ResumeTiming();
    n = repomap::scan(project(), state_dir).size();
  }
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_ScanCold)->Unit(benchmark::kMillisecond);

void BM_ScanWarm(benchmark::State& state) {
  fs::path state_dir = project().parent_path() / "state-warm";
  // This untimed scan leaves the cache that the measured ones read.
  repomap::scan(project(), state_dir);
  std::size_t n = 0;
  for (auto _ : state) n = repomap::scan(project(), state_dir).size();
  state.counters["files"] = static_cast<double>(n);
}
BENCHMARK(BM_ScanWarm)->Unit(benchmark::kMillisecond);

void BM_Outline(benchmark::State& state) {
  static const char* kNames[] = {"a.rs", "a.py", "a.ts", "a.go", "a.md"};
  std::vector<std::string> texts;
  // The texts are built before the loop, so only outline is timed. Index l must mean the same
  // language here as in kNames.
  for (int l = 0; l < 5; ++l) texts.push_back(source_text(l, 7));
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (int l = 0; l < 5; ++l) {
      benchmark::DoNotOptimize(repomap::outline(kNames[l], texts[static_cast<std::size_t>(l)]));
      bytes += texts[static_cast<std::size_t>(l)].size();
    }
  }
  // The library expects the total over all iterations, which is why bytes is never reset in the
  // loop.
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Outline);

void BM_Render5000(benchmark::State& state) {
  // The scan and the filling happen before the loop, so only render is timed. With all 4,960
  // source files found, 40 made-up entries are added. The request text matches the tree: 10 % 5 =
  // 0 makes f010 a .rs file, compute_3 is in every Rust file, and Props begins the interface names
  // in the .ts files.
  std::vector<repomap::FileEntry> files = repomap::scan(project(), project().parent_path() / "state-render");
  // Fill up to 5,000 entries (the map's own limit).
  for (std::size_t i = files.size(); i < 5000; ++i) files.push_back({fmt::format("extra/e{:04}.rs", i), 1, 1, {}});
  for (auto _ : state)
    benchmark::DoNotOptimize(repomap::render(files, "fix compute_3 in src/m07/f010.rs and the Props", {}, 2000));
  state.counters["files"] = static_cast<double>(files.size());
}
BENCHMARK(BM_Render5000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
