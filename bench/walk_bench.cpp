// Walking a generated 100,000-file repository with a few ignore files,
// against `git ls-files -co --exclude-standard` on the same tree. Prints
// the ratio of each walk variant to git at the end.
//
// The tree is generated once per run into a temp folder and removed after.
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/walk.h"

namespace {
namespace fs = std::filesystem;
using tarnwick::platform::IgnoreEnv;
using tarnwick::platform::walk;
using tarnwick::platform::WalkEntry;
using tarnwick::platform::WalkOptions;

// main sets this before git_env(), which builds its command from it and from its parent folder.
fs::path g_root;
size_t g_expected_files = 0;

// The temporary stream closes at the end of the statement, so the file is written out before the
// next step. The folder must already exist.
void spit(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// 100 folders x 10 sub-folders x 100 files. A tenth of the files are "*.o"
// and one sub-folder in ten is excluded whole; a few nested files add
// patterns and re-includes.
void generate(const fs::path& root) {
  fs::create_directories(root);
  // The leading slash ties the second pattern to the root, so s9 is excluded in each d folder,
  // while "*.o" matches at any depth.
  spit(root / ".gitignore", "*.o\n/d*/s9/\n*.tmp\n");
  for (int d = 0; d < 100; ++d) {
    fs::path dir = root / fmt::format("d{:03}", d);
    fs::create_directory(dir);
    // The re-include must follow the pattern it overrides. Of f000 to f008, only f001.c stays
    // visible in these ten folders. Git should then list 100 x 9 x 90 - 10 x 9 x 8 = 80,280
    // generated .c files, plus the 11 .gitignore files.
    if (d % 10 == 0) spit(dir / ".gitignore", "f00*\n!f001.c\n");
    for (int s = 0; s < 10; ++s) {
      fs::path sub = dir / fmt::format("s{}", s);
      fs::create_directory(sub);
      for (int f = 0; f < 100; ++f) {
        spit(sub / fmt::format("f{:03}.{}", f, f % 10 == 9 ? "o" : "c"), "int x;\n");
      }
    }
  }
}

// Keeps the user's and the system's git settings, including a personal ignore file, from changing
// the result. The string ends at the repository path, so callers append a subcommand with a
// leading space.
std::string git_env() {
  return "env -u GIT_DIR -u GIT_WORK_TREE HOME=" + (g_root.parent_path() / "home").string() +
         " XDG_CONFIG_HOME=" + (g_root.parent_path() / "xdg").string() +
         " GIT_CONFIG_GLOBAL=/dev/null GIT_CONFIG_NOSYSTEM=1 git -C " + g_root.string();
}

// With -z git ends each path with a NUL, so counting zero bytes counts paths, even when a path is
// split across two reads.
size_t run_count_nul(const std::string& cmd) {
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return 0;
  size_t n = 0;
  char buf[65536];
  size_t got;
  while ((got = fread(buf, 1, sizeof buf, f)) > 0)
    for (size_t i = 0; i < got; ++i) n += buf[i] == 0;
  ::pclose(f);
  return n;
}

WalkOptions options(bool metadata) {
  WalkOptions o;
  o.want_metadata = metadata;
  o.ignore_env = IgnoreEnv{};
  return o;
}

// The time covers the shell, the git process and reading its whole output.
void BM_GitLsFiles(benchmark::State& state) {
  std::string cmd = git_env() + " ls-files -co --exclude-standard -z";
  size_t n = 0;
  for (auto _ : state) n = run_count_nul(cmd);
  state.counters["files"] = static_cast<double>(n);
}

void BM_Walk(benchmark::State& state, bool metadata) {
  auto o = options(metadata);
  size_t files = 0;
  for (auto _ : state) {
    // Reset on each pass so that the count compared below is that of one walk, not a sum.
    files = 0;
    auto r = walk(g_root, o, [&](const WalkEntry& e) {
      files += e.is_file();
      return true;
    });
    benchmark::DoNotOptimize(r);
  }
  state.counters["files"] = static_cast<double>(files);
  if (files != g_expected_files) state.SkipWithError("walk and git disagree on the file count");
}

// Not checked against g_expected_files, since git took that count with the ignore rules applied.
void BM_WalkNoIgnoreFiles(benchmark::State& state) {
  auto o = options(false);
  o.honour_ignore_files = false;
  for (auto _ : state) {
    auto r = walk(g_root, o, [](const WalkEntry&) { return true; });
    benchmark::DoNotOptimize(r);
  }
}

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Real time is needed because git works in a child process, whose CPU time is not the
    // benchmark's own.
    for (const auto& r : runs) times_[r.benchmark_name()] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    // The lookup needs the exact registered name; an option that adds a suffix, such as
    // UseRealTime, would stop it matching. No ratios are printed if a filter left git out.
    auto git = times_.find("BM_GitLsFiles");
    if (git == times_.end() || git->second <= 0) return;
    for (const auto& [name, t] : times_) {
      if (name == git->first) continue;
      // Below 1 is faster than git: 25 ms against 50 ms prints 0.50.
      fmt::print("{:<34} {:6.2f} x git ls-files\n", name, t / git->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tarnwick-walk-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  // One level down, so that git's HOME and config folders lie outside the walked tree.
  g_root = fs::path(tmpl) / "tree";
  generate(g_root);
  if (std::system((git_env() + " init -q").c_str()) != 0) return 1;
  // Nothing is ever added to the index, so the whole list comes from -o, the untracked files. The
  // count must be taken before the benchmarks run, as BM_Walk compares with it.
  g_expected_files = run_count_nul(git_env() + " ls-files -co --exclude-standard -z");
  fmt::print("tree: {} ({} files reported by git)\n", g_root.string(), g_expected_files);

  benchmark::RegisterBenchmark("BM_GitLsFiles", BM_GitLsFiles)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Walk/metadata", BM_Walk, true)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Walk/no_metadata", BM_Walk, false)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_WalkNoIgnoreFiles", BM_WalkNoIgnoreFiles)->Unit(benchmark::kMillisecond);

  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
