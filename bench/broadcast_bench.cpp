// Broadcast fan-out: the sender's rate with eight receivers that keep up,
// without and with one more, slow receiver. A send never waits for
// receivers, so the slow one must not slow the sender down: the ratio printed
// at the end should stay near 1.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "util/abort.h"
#include "util/channel.h"

namespace {

using namespace std::chrono_literals;
using tarnwick::util::AbortFlag;
using tarnwick::util::BroadcastReceiver;

// Shaped like the event bus's items: a small header and a shared payload.
struct Event {
  std::uint64_t seq = 0;
  std::shared_ptr<const std::string> payload;
};

constexpr int kFastReceivers = 8;

// Eight receivers that keep up, and, with one_slow:1, a ninth that reads one
// event per millisecond (it lags all the time). With poll:1 the eight poll
// with try_recv instead of sleeping in recv, which takes the cost of waking
// sleepers out of the sender's rate and leaves only the slow receiver's
// effect on it.
void BM_BroadcastFanout(benchmark::State& state) {
  const bool one_slow = state.range(0) != 0;
  const bool poll = state.range(1) != 0;
  auto [tx, first] = tarnwick::util::broadcast<Event>(4096);
  std::vector<BroadcastReceiver<Event>> rxs;
  rxs.push_back(std::move(first));
  const int receivers = kFastReceivers + (one_slow ? 1 : 0);
  for (int i = 1; i < receivers; ++i) rxs.push_back(tx.subscribe());

  AbortFlag stop;
  std::atomic<std::uint64_t> fast_lost{0}, slow_lost{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < receivers; ++i)
    readers.emplace_back([&, i, rx = std::move(rxs[i])]() mutable {
      const bool slow = i == kFastReceivers;
      for (;;) {
        auto r = poll && !slow ? rx.try_recv() : rx.recv_for(10s, &stop);
        if (r.is_timeout()) {
          if (stop.aborted()) break;
          std::this_thread::yield();
          continue;
        }
        if (r.is_aborted() || r.is_closed()) break;
        if (r.is_lagged()) {
          (slow ? slow_lost : fast_lost) += r.lost;
          continue;
        }
        benchmark::DoNotOptimize(r.item->payload->size());
        if (slow) std::this_thread::sleep_for(1ms);
      }
    });

  std::uint64_t seq = 0;
  for (auto _ : state)
    benchmark::DoNotOptimize(tx.send(Event{seq++, std::make_shared<const std::string>(256, 'x')}));

  stop.abort();
  for (auto& t : readers) t.join();
  state.SetItemsProcessed(state.iterations());
  const double sends = static_cast<double>(seq);
  state.counters["fast_lost_per_send"] = benchmark::Counter(static_cast<double>(fast_lost.load()) / sends);
  state.counters["slow_lost_per_send"] = benchmark::Counter(static_cast<double>(slow_lost.load()) / sends);
}
// The sender's rate swings with how often fast receivers fall asleep (a
// wake-up costs the sender a system call), so each variant runs several
// times and the ratio uses the medians.
BENCHMARK(BM_BroadcastFanout)
    ->ArgNames({"one_slow", "poll"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->UseRealTime()
    ->MinTime(0.5)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

// Remembers each variant's median rate so main can print the ratio.
class RateReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        rates[run.run_name.args] = it->second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> rates;  // by argument text ("one_slow:0/poll:0")
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RateReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* mode : {"poll:0", "poll:1"}) {
    const auto without = reporter.rates.find(std::string("one_slow:0/") + mode);
    const auto with = reporter.rates.find(std::string("one_slow:1/") + mode);
    if (without != reporter.rates.end() && with != reporter.rates.end() && without->second > 0)
      std::printf("sender rate ratio, medians, %s (with the slow receiver / without): %.3f\n", mode,
                  with->second / without->second);
  }
  benchmark::Shutdown();
  return 0;
}
