// Permission decisions with 500 rules and 1,000 remembered answers: the
// in-memory decision alone, and the gate's check with the remembered rows
// read from a real store for every call (as each tool call does).
#include <stdlib.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "core/approvals_store.h"
#include "core/config.h"
#include "core/db.h"
#include "tools/permission_decision.h"

namespace {

using namespace tarnwick;

// Measures decide_call on four shell commands against a generated rule set, with the remembered
// answers held either in a std::set or in a store. Both benchmarks build the same policy and cycle
// through the same commands; they differ in the callback that looks up a remembered answer. The
// context points to the policy and its callback captures by reference, so the policy and the
// answers must outlive it.
PermissionPolicy policy_500() {
  PermissionsCfg cfg;
  cfg.defaults = config::builtin_permission_defaults();
  for (int i = 0; i < 500; ++i) {
    RuleCfg r;
    // Every fifth rule is for write, which gives 100 of them and 400 for bash. As 3 and 5 share no
    // factor, both tools get all three actions.
    r.tool = i % 5 == 0 ? "write" : "bash";
    r.pattern = i % 5 == 0 ? fmt::format("src/gen{}/*", i) : fmt::format("cmd{} *", i);
    r.action = i % 3 == 0 ? "allow" : (i % 3 == 1 ? "ask" : "deny");
    cfg.rules.push_back(std::move(r));
  }
  return permissions::compile_policy(cfg);
}

// The second command begins like the pattern of the last rule: 499 % 5 = 4 makes that a bash rule,
// and 499 % 3 = 1 makes its action ask.
const char* const kCommands[] = {"git status && npm test", "cmd499 --flag x | tee out.log", "make -j8",
                                 "echo hi > /dev/null; ls -la"};

void BM_DecideInMemory(benchmark::State& state) {
  const auto policy = policy_500();
  std::set<std::pair<std::string, std::string>> remembered;
  for (int i = 0; i < 1000; ++i) remembered.emplace("bash", fmt::format("remembered command {}", i));
  permissions::DecideContext ctx;
  ctx.policy = &policy;
  ctx.workspace = "/work/project";
  ctx.remembered = [&](std::string_view t, std::string_view p) {
    // The set holds strings, so each lookup copies both views first, and that cost is timed too.
    return remembered.count({std::string(t), std::string(p)}) != 0;
  };
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = permissions::decide_call(ctx, "bash", kCommands[i++ % 4]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DecideInMemory);

void BM_DecideWithStore(benchmark::State& state) {
  char tmpl[] = "/tmp/tarnwick-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  auto db = db::open_store(dir);
  if (!db) {
    state.SkipWithError("cannot open the store");
    return;
  }
  for (int i = 0; i < 1000; ++i) (void)db::insert_approval(*db, "/work/project", "bash", fmt::format("remembered {}", i));
  const auto policy = policy_500();
  std::size_t i = 0;
  for (auto _ : state) {
    // Built anew in each iteration, so nothing this object may hold carries over to the next
    // decision.
    permissions::RememberedApprovals rem(*db, "/work/project");
    permissions::DecideContext ctx;
    ctx.policy = &policy;
    ctx.workspace = "/work/project";
    ctx.remembered = [&](std::string_view t, std::string_view p) { return rem.load_remembered(t, p); };
    auto v = permissions::decide_call(ctx, "bash", kCommands[i++ % 4]);
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_DecideWithStore);

}  // namespace

BENCHMARK_MAIN();
