// One step's message building on sessions of 1,000 and 10,000 stored
// messages: the pure build plus the token estimate, and the whole step with
// the store load (an in-memory store).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "core/config.h"
#include "core/db.h"
#include "bench_history.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/core_state.h"
#include "engine/message_build.h"

namespace {
using namespace tarnwick;

using benchsupport::history;

void BM_BuildAndEstimate(benchmark::State& state) {
  const auto stored = history(static_cast<std::size_t>(state.range(0)));
  // A limit that makes the fitting step run both rounds.
  const server::prompt::BuildContext ctx{32000, provider::SystemRole::reaches};
  for (auto _ : state) {
    auto list = server::prompt::build_from_stored(stored, "You are a coding agent.", ctx);
    benchmark::DoNotOptimize(server::prompt::estimate_tokens(*list, {}));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildAndEstimate)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_BuildMessagesFromStore(benchmark::State& state) {
  auto store = db::open_memory_store();
  if (!store) {
    state.SkipWithError("no store");
    return;
  }
  auto core = new_core_state(config::default_config());
  core->db = store->db;
  auto session = db::create_session(core->db, "bench");
  for (const auto& m : history(static_cast<std::size_t>(state.range(0))))
    (void)db::append_message(core->db, session->id, m.role, m.parts);
  for (auto _ : state) {
    auto list = server::prompt::build_messages(*core, session->id, "You are a coding agent.");
    benchmark::DoNotOptimize(server::prompt::estimate_tokens(*list, {}));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BuildMessagesFromStore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
