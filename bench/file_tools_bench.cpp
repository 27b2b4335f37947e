// The file tools over a generated 100,000-file tree: `grep` for a literal
// and for a regular expression that each match fewer than 200 lines, `glob`
// over the same tree, and a tolerant `edit` on a 100,000-line file. When
// `rg` is on PATH the same searches run through it (`rg --hidden
// --no-config`, the same ignore files) and the ratio is printed at the end.
//
// The glob patterns match nothing, so the walk covers the whole tree.
//
// The tree is generated once per run into a temp folder and removed after.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "tools/edit.h"
#include "tools/file_tools.h"
#include "bench_fixtures.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::json;
using tarnwick::tools::PathRules;
using tarnwick::tools::run_file_tool;

fs::path g_root;
bool g_have_rg = false;

double time_ms(const std::function<void()>& fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void run_tool(benchmark::State& state, const char* tool, const json& args) {
  std::size_t lines = 0;
  for (auto _ : state) {
    auto r = run_file_tool(tool, args, g_root, PathRules{});
    if (!r) {
      state.SkipWithError(r.error().one_line().c_str());
      return;
    }
    lines = static_cast<std::size_t>(std::count(r->begin(), r->end(), '\n')) + 1;
    benchmark::DoNotOptimize(r);
  }
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_GrepLiteral(benchmark::State& state) {
  run_tool(state, "grep", {{"pattern", "MARKER_LITERAL_TEXT"}});
}
void BM_GrepRegex(benchmark::State& state) {
  run_tool(state, "grep", {{"pattern", "fn\\s+needle_[0-9]+\\("}});
}
void BM_Glob(benchmark::State& state) { run_tool(state, "glob", {{"pattern", "**/never-*.rs"}}); }
// Thirteen brace groups stand for 8,192 patterns; every file's name runs
// through the merged automaton up to its extension, which never matches.
void BM_GlobThirteenBraceGroups(benchmark::State& state) {
  run_tool(state, "glob", {{"pattern", "**/f{0,1}{0,1}{0,1}{,a}{,b}{,c}{,d}{,e}{,g}{,h}{,i}{,j}{,k}.never"}});
}

void BM_TolerantEdit100kLines(benchmark::State& state) {
  std::string file;
  for (int i = 0; i < 100000; ++i) file += fmt::format("        statement_{}();\n", i);
  const tarnwick::tools::edit::Edit edit{"statement_99990();\nstatement_99991();", "replaced();"};
  for (auto _ : state) {
    auto r = tarnwick::tools::edit::apply_one(file, edit, false);
    if (!r || !r->tolerant) {
      state.SkipWithError("edit did not match tolerantly");
      return;
    }
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_GrepLiteral)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GrepRegex)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Glob)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GlobThirteenBraceGroups)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TolerantEdit100kLines)->Unit(benchmark::kMillisecond);

// Best of three runs of each search, ours and rg's, for the ratio.
void compare_with_rg() {
  g_have_rg = system("command -v rg >/dev/null 2>&1") == 0;
  if (!g_have_rg) {
    printf("rg not found on PATH: no ripgrep comparison (Debian's ripgrep package is not installed)\n");
    return;
  }
  struct Search {
    const char* key;
    std::string pattern;
  } searches[] = {{"grep literal", "MARKER_LITERAL_TEXT"}, {"grep regex", "fn\\s+needle_[0-9]+\\("}};
  for (const auto& s : searches) {
    double ours = 1e300, theirs = 1e300;
    for (int i = 0; i < 3; ++i) {
      ours = std::min(ours, time_ms([&] { (void)run_file_tool("grep", {{"pattern", s.pattern}}, g_root, {}); }));
      const std::string cmd = fmt::format("cd '{}' && rg --hidden --no-config -n -e '{}' . >/dev/null", g_root.string(), s.pattern);
      theirs = std::min(theirs, time_ms([&] { (void)system(cmd.c_str()); }));
    }
    printf("%-14s ours %8.1f ms   rg %8.1f ms   ratio %.2f\n", s.key, ours, theirs, ours / theirs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tnwk-ftbench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  g_root = tmpl;
  benchsupport::generate_grep_tree(g_root);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  compare_with_rg();
  benchmark::Shutdown();
  fs::remove_all(g_root);
  return 0;
}
