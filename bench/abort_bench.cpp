// Abort-to-wake latency: from the call to abort() until the waiting thread
// runs again, for the three ways a thread waits on an abort: the flag's own
// wait, a channel receive (woken through a registered callback) and a
// Notify wait. Each iteration times one wake-up (manual time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "util/abort.h"
#include "util/channel.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tarnwick::util::AbortFlag;
using tarnwick::util::kNoDeadline;

enum class WaitKind { flag, channel, notify };

template <WaitKind kind>
void BM_AbortToWake(benchmark::State& state) {
  std::vector<double> latencies_us;
  latencies_us.reserve(static_cast<size_t>(state.max_iterations));
  for (auto _ : state) {
    AbortFlag flag;
    auto [tx, rx] = tarnwick::util::mpsc<int>();
    tarnwick::util::Notify notify;
    std::atomic<bool> about_to_wait{false};
    Clock::time_point woke;
    std::thread waiter([&, &rx = rx] {
      about_to_wait = true;
      if constexpr (kind == WaitKind::flag) benchmark::DoNotOptimize(flag.wait_until(kNoDeadline));
      if constexpr (kind == WaitKind::channel) benchmark::DoNotOptimize(rx.recv(kNoDeadline, &flag));
      if constexpr (kind == WaitKind::notify) benchmark::DoNotOptimize(notify.wait_until(kNoDeadline, &flag));
      woke = Clock::now();
    });
    while (!about_to_wait) std::this_thread::yield();
    std::this_thread::sleep_for(200us);  // let it get into the wait itself
    const auto start = Clock::now();
    flag.abort();
    waiter.join();
    const double secs = std::chrono::duration<double>(woke - start).count();
    state.SetIterationTime(secs);
    latencies_us.push_back(secs * 1e6);
  }
  std::sort(latencies_us.begin(), latencies_us.end());
  auto pct = [&](double p) { return latencies_us[static_cast<size_t>(p * (latencies_us.size() - 1))]; };
  if (!latencies_us.empty()) {
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    state.counters["max_us"] = latencies_us.back();
  }
}
BENCHMARK_TEMPLATE(BM_AbortToWake, WaitKind::flag)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_AbortToWake, WaitKind::channel)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);
BENCHMARK_TEMPLATE(BM_AbortToWake, WaitKind::notify)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
