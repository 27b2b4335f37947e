// Loading a configuration with 200 permission rules (and a full set of
// sections), as start-up does: find, read, parse, check, choose the key.
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/config.h"

namespace {

// Builds the text that the benchmark writes once to a file in a fresh folder; each iteration then
// loads that file again through an environment map naming it, and a load without exactly 200 rules
// ends the run with an error.
std::string config_text() {
  std::string t =
      "[provider]\nbase_url = \"https://api.example.com/v1\"\nmodel = \"vendor/model\"\napi_key = \"sk-x\"\n"
      "fallback_models = [\"a\", \"b\"]\ntemperature = 0.7\n"
      "[permissions]\napproval_timeout_secs = 120\n[permissions.defaults]\nbash = \"ask\"\n\"mcp__*\" = \"deny\"\n"
      "[agent]\nmax_steps = 60\nextra_prompt = \"Be brief.\"\n"
      "[[mcp.servers]]\nname = \"fs\"\ncommand = \"npx\"\nargs = [\"-y\", \"server\"]\n";
  // Actions cycle with i % 3: cmd0 is allow, cmd1 ask, cmd2 deny, cmd3 allow again. The count must
  // match the check after loading.
  for (int i = 0; i < 200; ++i)
    t += fmt::format("[[permissions.rules]]\ntool = \"bash\"\npattern = \"cmd{} *\"\naction = \"{}\"\n", i,
                     i % 3 == 0 ? "allow" : (i % 3 == 1 ? "ask" : "deny"));
  return t;
}

void BM_LoadConfig200Rules(benchmark::State& state) {
  // A writable array, because mkdtemp replaces the X's in place.
  char tmpl[] = "/tmp/tarnwick-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto file = dir / "config.toml";
  // The temporary stream closes at the end of this statement, so the text is flushed before the
  // first load.
  std::ofstream(file) << config_text();
  tarnwick::config::MapEnv env{{"TARNWICK_CONFIG", file.string()},
                               {"XDG_DATA_HOME", (dir / "data").string()},
                               {"HOME", dir.string()}};
  tarnwick::config::LoadOptions options;
  // Only the address is stored, so env must outlive the loop.
  options.env = &env;
  options.warn = [](std::string_view) {};
  for (auto _ : state) {
    auto cfg = tarnwick::config::load(options);
    if (!cfg || cfg->permissions.rules.size() != 200) {
      state.SkipWithError("load failed");
      // Leaves the loop rather than the function, so the folder is still removed.
      break;
    }
    benchmark::DoNotOptimize(cfg);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LoadConfig200Rules)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
