// Scratch repositories for the benchmarks that drive git: a fresh folder
// under /tmp for the program, a repository committed with a bench identity,
// a generated repository the size of a real project (kept between runs),
// and the program's main, which removes that folder once the benchmarks
// have run.
//
// Thread-safety: the benchmarks' own thread only.
#pragma once
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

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

// A repository shaped like a real project, about 5,000 tracked files and
// about 500 MB on disk: nested source folders (a few thousand C files and
// headers), documentation, a few large binaries, and ignored build output
// beside the sources and in a build folder. It is made once in `cache` and
// kept (making it takes a while): a folder with the marker file is used as
// it stands, after a check that its tree is clean. Gives false when git
// fails.
inline bool project_repo(const std::filesystem::path& cache) {
  namespace fs = std::filesystem;
  const fs::path marker = cache / ".git" / "bench-project-v1";
  const std::string q = fmt::format("'{}'", cache.string());
  if (fs::exists(marker)) {
    // A run left nothing behind: put back what differs (the ignored build
    // output stays).
    const std::string reset = "git -C " + q + " checkout -q -- . && git -C " + q + " clean -fdq";
    return std::system(reset.c_str()) == 0;
  }
  std::error_code ec;
  fs::remove_all(cache, ec);
  std::mt19937_64 random(20240611);
  const auto spit = [](const fs::path& p, const std::string& s) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << s;
  };
  const auto noise = [&random](std::size_t bytes) {
    std::string out(bytes, '\0');
    for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
      const std::uint64_t v = random();
      std::memcpy(out.data() + i, &v, 8);
    }
    return out;
  };
  spit(cache / ".gitignore", "*.o\n/build/\n");
  spit(cache / "README.md", "# A project\n\nShaped like a real one, for the benchmarks.\n");
  for (int m = 0; m < 20; ++m) {
    for (int p = 0; p < 10; ++p) {
      const fs::path dir = cache / "src" / fmt::format("mod{:02}", m) / fmt::format("part{}", p);
      for (int f = 0; f < 20; ++f) {
        std::string text = fmt::format("#include \"mod{:02}/part{}.h\"\n\n", m, p);
        for (int l = 0; l < 150; ++l)
          text += fmt::format("int f{}_{}_{}_{}(int x) {{ return compute(x, {}); }}\n", m, p, f, l, l);
        spit(dir / fmt::format("file{:02}.c", f), text);
        if (f % 2 == 0) spit(dir / fmt::format("file{:02}.o", f), noise(60'000));
      }
      spit(cache / "include" / fmt::format("mod{:02}", m) / fmt::format("part{}.h", p),
           fmt::format("#pragma once\nint part_{}_{}(int);\n", m, p));
    }
  }
  for (int i = 0; i < 700; ++i)
    spit(cache / "docs" / fmt::format("topic{:02}", i / 50) / fmt::format("page{:03}.md", i),
         fmt::format("# Page {}\n\n", i) + std::string(4000, 'x') + "\n");
  for (int i = 0; i < 100; ++i)
    spit(cache / "tests" / fmt::format("t{:03}.c", i), fmt::format("int test_{}(void) {{ return 0; }}\n", i));
  for (int i = 0; i < 8; ++i) spit(cache / "assets" / fmt::format("blob{}.bin", i), noise(20'000'000));
  for (int i = 0; i < 400; ++i) spit(cache / "build" / "out" / fmt::format("obj{:03}.o", i), noise(100'000));
  if (!commit_all(cache)) return false;
  // A real project's index is older than its files: not racily clean, so
  // git trusts the stat data instead of reading every file.
  ::sleep(2);
  const std::string refresh = "git -C " + q + " update-index -q --really-refresh && git -C " + q + " status -s >/dev/null";
  if (std::system(refresh.c_str()) != 0) return false;
  std::ofstream(marker) << "v1\n";
  return true;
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
