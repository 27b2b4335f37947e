// Scratch repositories for the benchmarks that drive git: a fresh folder
// under /tmp for the program, a repository committed with a bench identity,
// and the program's main, which removes that folder once the benchmarks
// have run.
//
// Thread-safety: the benchmarks' own thread only.
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

namespace benchsupport {

// A new empty folder named `/tmp/<prefix>-XXXXXX`.
inline std::filesystem::path scratch_folder(const std::string& prefix) {
  std::string pattern = "/tmp/" + prefix + "-XXXXXX";
  return ::mkdtemp(pattern.data()) ? std::filesystem::path(pattern) : std::filesystem::path();
}

// Makes `dir` a repository and commits all it holds; false when git fails.
inline bool commit_all(const std::filesystem::path& dir) {
  const std::string q = fmt::format("'{}'", dir.string());
  const std::string command = "git -C " + q + " init -q && git -C " + q + " add -A && git -C " + q +
                              " -c user.name=bench -c user.email=bench@example.invalid commit -q -m init";
  return std::system(command.c_str()) == 0;
}

// The benchmarks named on the command line, with git kept from the
// machine's configuration; then `scratch` (when set) and all in it goes.
inline int run_benchmarks(int argc, char** argv, const std::filesystem::path& scratch) {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  return 0;
}

}  // namespace benchsupport
