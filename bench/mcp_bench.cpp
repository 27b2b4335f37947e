// The MCP client's hot paths: one `tools/call` round trip over stdio
// against the echo fixture (p50/p99), start-up with three servers (which
// should cost about the slowest one, not the sum), and assembling the
// model's tool list with 500 MCP tools.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "mcp/mcp.h"
#include "mcp/mcp_tools.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

// Two of the benchmarks talk to real Python child processes started from one shared configuration,
// and the other two use a registry filled in memory, so that list building is timed without any
// server. All of them go through an McpRegistry, which must hold its clients before tools are
// called or listed. The round trip times itself and gathers a sample per call, which is turned
// into percentiles after the loop.
McpServerCfg fixture(std::string name) {
  McpServerCfg c;
  c.name = std::move(name);
  c.command = "python3";
  c.args = {std::string(TARNWICK_SOURCE_DIR) + "/tests/fixtures/mcp/stdio_server.py"};
  return c;
}

// Sorts the caller's samples in place. The empty case returns early because size() - 1 would wrap
// around.
void percentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  // The index is cut down to a whole number: with 2,000 samples p50 reads index 999 (from 999.5)
  // and p99 index 1979 (from 1979.01).
  auto pct = [&](double p) { return us[static_cast<size_t>(p * (us.size() - 1))]; };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
}

void BM_StdioCallRoundTrip(benchmark::State& state) {
  mcp::McpOptions options;
  mcp::McpRegistry registry;
  auto c = mcp::connect("echo", fixture("echo"), options);
  if (!c) {
    state.SkipWithError(c.error().one_line().c_str());
    return;
  }
  // The connection is made before the loop, so process start-up stays out of the call times.
  registry.insert(std::move(*c));
  const util::AbortFlag abort;
  const json args = {{"text", "benchmark"}};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto r = mcp::run_mcp_tool(registry, "mcp__echo__echo", args, abort);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!r) {
      state.SkipWithError(r.error().one_line().c_str());
      return;
    }
    // Manual time is given in seconds, while the samples are kept in microseconds: 0.00025 s is
    // stored as 250.
    state.SetIterationTime(secs);
    us.push_back(secs * 1e6);
  }
  percentiles(state, us);
}
BENCHMARK(BM_StdioCallRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

void BM_StartupServers(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<McpServerCfg> entries;
  for (std::size_t i = 0; i < n; ++i) entries.push_back(fixture(fmt::format("s{}", i)));
  for (auto _ : state) {
    // Fresh options and a fresh registry in each iteration make every round connect all servers
    // anew.
    mcp::McpOptions options;
    mcp::McpRegistry registry;
    auto lines = mcp::connect_all(entries, registry, options);
    benchmark::DoNotOptimize(lines);
    // Success is judged by the registry's size, which works because the names s0, s1 and so on are
    // distinct.
    if (registry.names().size() != n) {
      state.SkipWithError("a server failed to start");
      return;
    }
  }
}
BENCHMARK(BM_StartupServers)->Arg(1)->Arg(3)->Iterations(10)->Unit(benchmark::kMillisecond);

void fill_500(mcp::McpRegistry& registry) {
  for (int s = 0; s < 5; ++s) {
    mcp::McpClient c;
    c.name = fmt::format("server{}", s);
    for (int t = 0; t < 100; ++t) {
      // Numbers run down from 99 to 0, so the tools are not handed over in ascending order.
      mcp::McpTool tool{fmt::format("tool.{}_{}", 99 - t, s), "Does one thing with a file and reports back.",
                        json{{"properties", {{"path", {{"type", "string"}}}}}, {"required", {"path"}}}};
      // The spec is made before the tool is moved into the list, as the move may empty it.
      c.specs.push_back(mcp::to_tool_spec(c.name, tool));
      c.tools.push_back(std::move(tool));
    }
    c.cfg = std::make_shared<const McpServerCfg>();
    // The slot gets a null transport, so these clients serve for listing and not for calls.
    c.transport = std::make_shared<mcp::TransportSlot>(nullptr, c.cfg, mcp::McpOptions{});
    registry.insert(std::move(c));
  }
}

void BM_ToolListAssembly500(benchmark::State& state) {
  mcp::McpRegistry registry;
  fill_500(registry);
  for (auto _ : state) {
    auto offered = mcp::model_tools(registry);
    benchmark::DoNotOptimize(offered);
  }
}
BENCHMARK(BM_ToolListAssembly500)->Unit(benchmark::kMicrosecond);

// What `mcp_search` reads: every spec, sorted.
void BM_ToolSpecs500(benchmark::State& state) {
  mcp::McpRegistry registry;
  fill_500(registry);
  for (auto _ : state) {
    auto specs = mcp::tool_specs(registry);
    benchmark::DoNotOptimize(specs);
  }
}
BENCHMARK(BM_ToolSpecs500)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
