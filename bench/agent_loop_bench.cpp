// The agent loop's per-step work outside the model call: building the
// request from a stored session of 1,000 and 10,000 messages, its token
// estimate and the prompt fingerprints (time per step); and the reply hot
// path, 100,000 small text deltas through the hold-back and the event bus.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include "core/config.h"
#include "bench_history.h"
#include "core/messages.h"
#include "engine/core_state.h"
#include "engine/message_build.h"
#include "engine/provider_failures.h"
#include "engine/reply_stream.h"
#include "provider/send.h"
#include "tools/catalogue.h"

namespace {
using namespace tarnwick;

using benchsupport::history;

// build_messages (after the load) + token estimate + fingerprints and the
// cache-reason comparison: what every step does before the model call.
void BM_StepPreparation(benchmark::State& state) {
  const auto stored = history(static_cast<std::size_t>(state.range(0)));
  const auto tools = tools::builtin_tool_specs();
  const server::prompt::BuildContext ctx{0, provider::SystemRole::reaches};
  const std::string sid = fmt::format("ses_bench_{}", state.range(0));
  auto core = new_core_state(Config{});
  for (auto _ : state) {
    auto list = server::prompt::build_from_stored(stored, "You are a coding agent.", ctx);
    benchmark::DoNotOptimize(server::prompt::estimate_tokens(*list, tools));
    benchmark::DoNotOptimize(server::agent_loop::cache_reason(*core, sid, tools, *list));
  }
  state.SetLabel("time per step");
}
BENCHMARK(BM_StepPreparation)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// One model call's request: the chat-completions body for the step's
// messages and tool list, with the output-token room measured, and the POST
// carrying its text (what every attempt of the call sends).
void BM_RequestBody(benchmark::State& state) {
  const auto stored = history(static_cast<std::size_t>(state.range(0)));
  const auto tools = tools::builtin_tool_specs();
  auto list = server::prompt::build_from_stored(stored, "You are a coding agent.", {});
  auto p = provider::new_provider("http://127.0.0.1:9/v1", "sk-bench", "m", 60).value();
  p.context_window->store(100'000'000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto req = provider::build_chat_body(p, "m", *list, tools);
    auto post = provider::build_post(p, std::move(req.url), std::move(req.text));
    bytes = post.body.size();
    benchmark::DoNotOptimize(post);
  }
  state.SetLabel(fmt::format("{} bytes", bytes));
}
BENCHMARK(BM_RequestBody)->Arg(20)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// The fingerprints alone (tool list plus every message).
void BM_Fingerprints(benchmark::State& state) {
  const auto stored = history(static_cast<std::size_t>(state.range(0)));
  const auto tools = tools::builtin_tool_specs();
  auto list = server::prompt::build_from_stored(stored, "You are a coding agent.", {});
  for (auto _ : state) benchmark::DoNotOptimize(server::agent_loop::prompt_prints(tools, *list));
}
BENCHMARK(BM_Fingerprints)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// 100,000 deltas of a few bytes each: append, hold-back limit, one
// assistant_delta on the bus per delta (one subscriber listening).
void BM_DeltaHotPath(benchmark::State& state) {
  auto core = new_core_state(config::default_config());
  auto rx = core->events.subscribe();
  server::agent_loop::TurnOptions opts;
  const std::string pieces[] = {"tok ", "en ", "a<b ", "x ", "word "};
  for (auto _ : state) {
    server::agent_loop::ReplyReader reader(*core, "ses_bench", opts, "m");
    for (int i = 0; i < 100000; ++i) reader.on_text(pieces[i % 5]);
    benchmark::DoNotOptimize(reader.reply().sent);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_DeltaHotPath)->Unit(benchmark::kMillisecond);

// The same for prose without any '<' (most replies): the hold-back check
// must not walk the whole reply again for every delta.
void BM_DeltaHotPathPlainText(benchmark::State& state) {
  auto core = new_core_state(config::default_config());
  auto rx = core->events.subscribe();
  server::agent_loop::TurnOptions opts;
  for (auto _ : state) {
    server::agent_loop::ReplyReader reader(*core, "ses_bench", opts, "m");
    for (int i = 0; i < 100000; ++i) reader.on_text("word ");
    benchmark::DoNotOptimize(reader.reply().sent);
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_DeltaHotPathPlainText)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
