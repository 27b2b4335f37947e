// compose_for_run on a project of a few hundred source files: the first
// composition of a session (project scan, map render, lessons read) against
// a later one that reuses the session's cached map and lessons.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/config.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/core_state.h"
#include "engine/system_prompt.h"

namespace {
using namespace tarnwick;
namespace fs = std::filesystem;

// Times compose_for_run on a generated workspace with its own store. One fixture, made on first
// use, serves both benchmarks and holds the core state they pass in. The first-composition case
// makes a new session for every iteration, while the cached case composes once untimed and then
// repeats with the same session id.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct Fixture {
  fs::path dir;
  std::shared_ptr<CoreState> core;

  // Builds 400 Python files, five skills and an AGENTS.md. XDG_CONFIG_HOME is pointed into the
  // temp folder before the core is made, so that lookups through it do not reach the user's own
  // configuration.
  Fixture() {
    dir = fs::temp_directory_path() / fmt::format("tarnwick-prompt-bench-{}", ::getpid());
    fs::create_directories(dir);
    ::setenv("XDG_CONFIG_HOME", (dir / "xdg").c_str(), 1);
    const fs::path ws = dir / "project";
    write(ws / "AGENTS.md", "Run the tests before you finish.\n");
    for (int i = 0; i < 5; ++i)
      write(ws / fmt::format(".tarnwick/skills/s{}/SKILL.md", i), "---\ndescription: A skill.\n---\nBody.\n");
    for (int d = 0; d < 20; ++d)
      for (int f = 0; f < 20; ++f)
        write(ws / fmt::format("pkg{}/mod{}.py", d, f),
              fmt::format("class Thing{0}:\n    def run(self):\n        pass\n\ndef helper_{0}():\n    pass\n", f));
    core = new_core_state(config::default_config());
    core->data_dir = dir / "data";
    core->config_dir = dir / "config";
    core->workspace = ws;
    core->db = *db::open_store(core->data_dir);
    // Comes last, on a core whose folders, workspace and store are already set.
    system_prompt::install(*core);
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The message names things the tree has: f = 3 writes class Thing3 to mod3.py in each of the 20
  // packages, pkg2 among them.
  std::string session() {
    auto s = db::create_session(core->db, "bench");
    (void)db::append_message(core->db, s->id, "user", {db::Part::text("fix Thing3 in pkg2")});
    return s->id;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ComposeFirst(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    state.PauseTiming();
    // Made with the timer paused; reusing one id here would measure the cached path.
    const std::string id = f.session();
    state.ResumeTiming();
    benchmark::DoNotOptimize(system_prompt::compose_for_run(*f.core, id));
  }
}
BENCHMARK(BM_ComposeFirst)->Unit(benchmark::kMillisecond);

void BM_ComposeCached(benchmark::State& state) {
  auto& f = fixture();
  const std::string id = f.session();
  (void)system_prompt::compose_for_run(*f.core, id);
  for (auto _ : state) benchmark::DoNotOptimize(system_prompt::compose_for_run(*f.core, id));
}
BENCHMARK(BM_ComposeCached)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
