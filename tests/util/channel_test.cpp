/*
 * Tests the three channel kinds, broadcast, oneshot and mpsc, and the Notify signal. Receives
 * report their outcome as a kind: an item, a timeout, a closed channel, an abort or, for
 * broadcast, a count of lost items. Tests usually block a receiver on another thread with a far
 * deadline, trigger one event such as a send, an abort or the loss of the last sender, and require
 * the receiver to wake within a minute. Ends are dropped by moving them into a short inner scope,
 * because the structured bindings themselves live until the test returns.
 */
#include "util/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::util {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Much longer than the 60 s that tests allow a waiter, so a waiter that is ready in time was woken
// by the event and not by its deadline.
constexpr auto kFar = std::chrono::minutes(10);

// --- broadcast ----------------------------------------------------------------

TEST(Broadcast, EveryReceiverSeesEverySendInOrder) {
  auto [tx, rx1] = broadcast<int>(16);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  // send returns how many receivers were subscribed at that moment.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i), 2u);
  for (auto* rx : {&rx1, &rx2}) {
    for (int i = 0; i < 5; ++i) {
      auto r = rx->recv_for(1s);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r.item, i);
    }
    // An empty channel whose sender still lives reports a timeout, even from try_recv; closed is
    // kept for when the senders are gone.
    EXPECT_TRUE(rx->try_recv().is_timeout());
  }
}

TEST(Broadcast, SubscribeSeesOnlyLaterSends) {
  auto [tx, rx] = broadcast<std::string>(8);
  tx.send("before");
  auto late = tx.subscribe();
  // resubscribe starts at the current end and does not inherit rx's position: rx still has
  // "before" unread, yet the new receiver skips it.
  auto again = rx.resubscribe();
  tx.send("after");
  EXPECT_EQ(*late.try_recv().item, "after");
  EXPECT_EQ(*again.try_recv().item, "after");
  EXPECT_EQ(*rx.try_recv().item, "before");
}

TEST(Broadcast, ReceiverCountFollowsDroppedReceiversAndNobodyListeningDropsTheSend) {
  auto [tx, rx] = broadcast<int>(4);
  {
    auto extra = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  { auto gone = std::move(rx); }
  // Moving the receiver out and destroying the new owner brings the count to 0, although the
  // variable rx still exists.
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send(1), 0u);
  auto fresh = tx.subscribe();
  // The send made while nobody listened is not kept for a later subscriber.
  EXPECT_TRUE(fresh.try_recv().is_timeout());
}

// A receiver 5000 sends behind a 4096 ring is told 904 were lost and reads
// on from sequence 904.
TEST(Broadcast, LaggedReceiverIsToldHowManyItLostThenContinuesFromTheOldestHeld) {
  auto [tx, rx] = broadcast<int>(4096);
  for (int i = 0; i < 5000; ++i) tx.send(i);
  auto lag = rx.try_recv();
  ASSERT_TRUE(lag.is_lagged());
  EXPECT_EQ(lag.lost, 904u);
  // The lag report itself moved the position to the oldest held item, so the next read continues
  // there and yields the 4096 values 904 to 4999.
  EXPECT_EQ(rx.position(), 904u);
  for (int i = 904; i < 5000; ++i) {
    auto r = rx.try_recv();
    ASSERT_TRUE(r.ok()) << i;
    ASSERT_EQ(*r.item, i);
  }
  EXPECT_TRUE(rx.try_recv().is_timeout());
}

TEST(Broadcast, LagAccountingAtTheRingEdges) {
  struct Case {
    size_t capacity;
    int sends;
    uint64_t lost;  // 0: no lag
    int first;      // first value read afterwards
  };
  const std::vector<Case> cases = {
      {4, 4, 0, 0},   // exactly full: nothing lost
      {4, 5, 1, 1},   // one over
      {4, 9, 5, 5},
      {1, 3, 2, 2},   // a ring of one holds only the newest
      {0, 2, 1, 1},   // capacity 0 is taken as 1
      // Rings larger than a block of slots, with a partial last block: the
      // lag is counted the same once the sends wrap over blocks made late.
      {130, 130, 0, 0},
      {130, 131, 1, 1},
      {130, 64, 0, 0},
      {130, 400, 270, 270},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = broadcast<int>(c.capacity);
    for (int i = 0; i < c.sends; ++i) tx.send(i);
    auto r = rx.try_recv();
    // With capacity 4 and 9 sends, the ring holds 5 to 8. The first read reports 5 lost and
    // carries no item, the second returns 5, and the loop below reads 6, 7 and 8.
    if (c.lost > 0) {
      ASSERT_TRUE(r.is_lagged()) << c.capacity << "/" << c.sends;
      EXPECT_EQ(r.lost, c.lost);
      r = rx.try_recv();
    }
    ASSERT_TRUE(r.ok()) << c.capacity << "/" << c.sends;
    EXPECT_EQ(*r.item, c.first);
    for (int i = c.first + 1; i < c.sends; ++i) {
      r = rx.try_recv();
      ASSERT_TRUE(r.ok()) << c.capacity << "/" << c.sends << " at " << i;
      ASSERT_EQ(*r.item, i);
    }
    EXPECT_TRUE(rx.try_recv().is_timeout());
  }
}

TEST(Broadcast, SendsNeverBlockOnAReceiverThatNeverReads) {
  auto [tx, idle] = broadcast<std::string>(8);
  for (int i = 0; i < 200000; ++i) EXPECT_EQ(tx.send("event"), 1u);
  auto r = idle.try_recv();
  ASSERT_TRUE(r.is_lagged());
  // Only the newest 8 of the 200,000 events are held, so 199,992 are reported lost in one result.
  EXPECT_EQ(r.lost, 200000u - 8u);
}

TEST(Broadcast, ClosedAfterTheLastSenderIsGoneAndEverythingIsRead) {
  auto [tx, rx] = broadcast<int>(8);
  auto tx2 = tx;
  tx.send(1);
  { auto drop = std::move(tx); }
  EXPECT_TRUE(rx.recv_for(0ms).ok());
  EXPECT_TRUE(rx.recv_for(1ms).is_timeout());  // a copy still lives
  tx2.send(2);
  { auto drop = std::move(tx2); }
  auto r = rx.recv_for(1s);
  ASSERT_TRUE(r.ok());  // what was sent is still delivered
  EXPECT_EQ(*r.item, 2);
  EXPECT_TRUE(rx.recv_for(1s).is_closed());
  EXPECT_TRUE(rx.try_recv().is_closed());
}

TEST(Broadcast, DroppingTheLastSenderWakesAWaitingReceiver) {
  auto [tx, rx] = broadcast<int>(8);
  // The init-capture binds a reference to the structured binding; before C++20 a lambda could not
  // capture such a name directly.
  auto waiter = std::async(std::launch::async, [&rx = rx] { return rx.recv_for(kFar).kind; });
  std::this_thread::sleep_for(10ms);
  { auto drop = std::move(tx); }
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), RecvResult<int>::closed);
}

TEST(Broadcast, AbortEndsAFarDeadlineReceive) {
  auto [tx, rx] = broadcast<int>(8);
  AbortFlag abort;
  auto waiter = std::async(std::launch::async, [&rx = rx, &abort] { return rx.recv(kNoDeadline, &abort).kind; });
  std::this_thread::sleep_for(10ms);
  abort.abort();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), RecvResult<int>::aborted);

  // Already aborted: a ready event is still delivered, an empty channel says aborted.
  tx.send(5);
  // The item is checked before the abort, so this receive returns 5 and only the next one, finding
  // nothing, reports the abort.
  EXPECT_TRUE(rx.recv_for(kFar, &abort).ok());
  EXPECT_TRUE(rx.recv_for(kFar, &abort).is_aborted());
}

TEST(Broadcast, WaitingReceiverWakesOnSend) {
  auto [tx, rx] = broadcast<int>(8);
  AbortFlag abort;  // registered, never fired: must not disturb the wait
  auto waiter = std::async(std::launch::async, [&rx = rx, &abort] { return rx.recv_for(kFar, &abort); });
  std::this_thread::sleep_for(10ms);
  tx.send(77);
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  auto r = waiter.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.item, 77);
}

// Under real concurrency every receiver's values are increasing and values
// seen plus events reported lost add up to exactly what was sent.
TEST(Broadcast, ConcurrentReceiversAccountForEverySend) {
  constexpr int kSends = 20000;
  auto [tx, first] = broadcast<int>(64);
  std::vector<BroadcastReceiver<int>> rxs;
  rxs.push_back(std::move(first));
  // The receivers all subscribe before the first send, so each must account for the full 20,000.
  // The vector is also complete before the readers start to index into it.
  for (int i = 0; i < 3; ++i) rxs.push_back(tx.subscribe());

  struct Tally {
    uint64_t seen = 0, lost = 0;
    bool ordered = true;
  };
  std::vector<Tally> tallies(rxs.size());
  std::vector<std::thread> readers;
  for (size_t k = 0; k < rxs.size(); ++k)
    readers.emplace_back([&, k] {
      // Starting at -1 lets the first value, 0, count as increasing.
      int last = -1;
      for (;;) {
        auto r = rxs[k].recv_for(60s);
        // A timeout also ends the loop, so a missed wake-up shows up as a shortfall in the totals
        // instead of a hang.
        if (r.is_closed() || r.is_timeout()) break;
        // A lag result has no item, so it must be handled before r.item is read.
        if (r.is_lagged()) {
          tallies[k].lost += r.lost;
          continue;
        }
        // Values may jump after a lag, so the test asks only that they increase, not that they are
        // consecutive. Each reader writes only its own tally, which the main thread reads after
        // the joins.
        if (*r.item <= last) tallies[k].ordered = false;
        last = *r.item;
        ++tallies[k].seen;
        if (k == 0 && last % 128 == 0) std::this_thread::yield();  // one slower reader
      }
    });
  for (int i = 0; i < kSends; ++i) tx.send(i);
  { auto drop = std::move(tx); }
  for (auto& t : readers) t.join();
  for (const auto& t : tallies) {
    EXPECT_TRUE(t.ordered);
    EXPECT_EQ(t.seen + t.lost, static_cast<uint64_t>(kSends));
  }
}

// Receivers keep their abort wake-up registered between waits; a wait with
// another flag must still be woken by that flag.
TEST(Broadcast, AbortWakesAReceiverThatWaitedWithOtherFlagsBefore) {
  auto [tx, rx] = broadcast<int>(8);
  AbortFlag first, second;
  EXPECT_TRUE(rx.recv_for(1ms, &first).is_timeout());
  EXPECT_TRUE(rx.recv_for(1ms, &first).is_timeout());
  AbortFlag already;
  already.abort();
  // A flag that is already aborted ends the wait at once despite the far deadline, even though the
  // earlier waits used a different flag.
  EXPECT_TRUE(rx.recv_for(kFar, &already).is_aborted());
  auto waiter = std::async(std::launch::async, [&rx = rx, &second] { return rx.recv_for(kFar, &second).kind; });
  std::this_thread::sleep_for(10ms);
  first.abort();  // the old flag: must not end the wait
  // The timeout here shows that the waiter is still blocked, so the flag from the earlier waits no
  // longer ends this one.
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  second.abort();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), RecvResult<int>::aborted);
}

TEST(Broadcast, ConcurrentSendersKeepTheirOwnOrder) {
  constexpr int kSenders = 4, kEach = 1000;
  // The ring has room for all 4000 items, so the receiver cannot lag however slowly it reads, and
  // a result without an item can only mean closed.
  auto [tx, rx] = broadcast<std::pair<int, int>>(kSenders * kEach);
  std::vector<std::thread> senders;
  for (int p = 0; p < kSenders; ++p)
    senders.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) tx.send({p, i});
    });
  { auto drop = std::move(tx); }
  std::vector<int> next(kSenders, 0);
  int total = 0;
  // The original sender is gone, so the channel closes once the threads have finished and
  // destroyed their copies. That is what ends this loop.
  for (;;) {
    auto r = rx.recv_for(60s);
    if (!r.ok()) {
      EXPECT_TRUE(r.is_closed());
      break;
    }
    auto [p, i] = *r.item;
    // Items from different senders may interleave in any way, but each sender's own index must go
    // up by exactly one.
    EXPECT_EQ(i, next[p]);
    next[p] = i + 1;
    ++total;
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

TEST(Broadcast, EmptyEndsAreHarmless) {
  // A default-constructed sender has no channel: sends reach nobody, and a receiver subscribed
  // from it is closed from the start.
  BroadcastSender<int> tx;
  EXPECT_EQ(tx.send(1), 0u);
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_TRUE(tx.subscribe().try_recv().is_closed());
  BroadcastReceiver<int> rx;
  // Returns closed immediately; waiting out the far deadline would be pointless, since no sender
  // can ever appear.
  EXPECT_TRUE(rx.recv_for(kFar).is_closed());
}

// --- oneshot ------------------------------------------------------------------

TEST(OneShot, DeliversOneValueThenReportsClosed) {
  auto [tx, rx] = oneshot<std::unique_ptr<int>>();
  // While the sender lives and has sent nothing, the result is a timeout, not closed.
  EXPECT_TRUE(rx.try_recv().is_timeout());
  EXPECT_TRUE(tx.send(std::make_unique<int>(3)));
  EXPECT_FALSE(tx.send(std::make_unique<int>(4)));  // only one
  auto r = rx.recv_for(1s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r.item, 3);
  // The sender still exists, but its one value has been taken, so nothing more can come and the
  // receiver reports closed without waiting.
  EXPECT_TRUE(rx.recv_for(1s).is_closed());
}

TEST(OneShot, SenderDestroyedWithoutSendingMeansClosedWithoutAnAnswer) {
  auto [tx, rx] = oneshot<int>();
  auto waiter = std::async(std::launch::async, [&rx = rx] { return rx.recv_for(kFar).kind; });
  std::this_thread::sleep_for(10ms);
  { auto drop = std::move(tx); }
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), RecvResult<int>::closed);
}

TEST(OneShot, ValueSentBeforeTheSenderDiesIsStillDelivered) {
  auto [tx, rx] = oneshot<int>();
  tx.send(8);
  { auto drop = std::move(tx); }
  // Closing does not discard a stored value: the receiver gets it first, although the sender is
  // already destroyed.
  auto r = rx.recv_for(1s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.item, 8);
}

TEST(OneShot, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = oneshot<int>();
  EXPECT_FALSE(tx.receiver_gone());
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(1));
}

TEST(OneShot, TimesOutAndAborts) {
  auto [tx, rx] = oneshot<int>();
  const auto before = Clock::now();
  EXPECT_TRUE(rx.recv_for(5ms).is_timeout());
  // The timeout must not fire early; only the lower bound is checked, as a busy machine may return
  // late.
  EXPECT_GE(Clock::now() - before, 5ms);

  AbortFlag abort;
  auto waiter = std::async(std::launch::async, [&rx = rx, &abort] { return rx.recv_for(kFar, &abort).kind; });
  std::this_thread::sleep_for(10ms);
  abort.abort();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), RecvResult<int>::aborted);
  EXPECT_TRUE(tx.send(1));  // the receiver still exists: an abort is not a close
}

// --- mpsc ---------------------------------------------------------------------

TEST(Mpsc, KeepsEachProducersOrderAndLosesNothing) {
  constexpr int kProducers = 4, kEach = 2000;
  auto [tx, rx] = mpsc<std::pair<int, int>>();
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([p, tx = tx] {
      // The receiver lives for the whole test, so each send must succeed. No capacity is given
      // here and no lag is expected, unlike with broadcast.
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(tx.send({p, i}));
    });
  { auto drop = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int total = 0;
  for (;;) {
    auto r = rx.recv_for(60s);
    if (!r.ok()) {
      // The only accepted reason to stop is closed. A timeout would mean a lost item or a missed
      // wake-up.
      EXPECT_TRUE(r.is_closed());
      break;
    }
    auto [p, i] = *r.item;
    EXPECT_EQ(i, next[p]);
    next[p] = i + 1;
    ++total;
  }
  for (auto& t : producers) t.join();
  // 4 producers with 2000 items each make 8000; together with the per-producer check this rules
  // out losses and duplicates.
  EXPECT_EQ(total, kProducers * kEach);
}

TEST(Mpsc, TimedReceiveWaitsForALateValue) {
  auto [tx, rx] = mpsc<std::string>();
  EXPECT_TRUE(rx.recv_for(5ms).is_timeout());
  // The sender moves into the thread's closure, so it is destroyed when the thread ends and no
  // copy stays behind.
  std::thread late([tx = std::move(tx)] {
    std::this_thread::sleep_for(10ms);
    tx.send("late");
  });
  auto r = rx.recv_for(kFar);
  // The join comes before the first ASSERT, because an early return with a joinable std::thread
  // would terminate the program.
  late.join();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r.item, "late");
  EXPECT_TRUE(rx.recv_for(kFar).is_closed());  // the only sender went with the thread
}

TEST(Mpsc, ClosedOnlyAfterTheQueueIsDrained) {
  auto [tx, rx] = mpsc<int>();
  tx.send(1);
  tx.send(2);
  { auto drop = std::move(tx); }
  // Queued items remain countable and readable after the last sender has gone; closed appears only
  // on the third read.
  EXPECT_EQ(rx.size(), 2u);
  EXPECT_EQ(*rx.try_recv().item, 1);
  EXPECT_EQ(*rx.try_recv().item, 2);
  EXPECT_TRUE(rx.try_recv().is_closed());
}

TEST(Mpsc, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = mpsc<int>();
  { auto drop = std::move(rx); }
  EXPECT_TRUE(tx.receiver_gone());
  EXPECT_FALSE(tx.send(1));
  // A sender that was never connected to a channel behaves like one whose receiver is gone: send
  // returns false.
  MpscSender<int> empty;
  EXPECT_FALSE(empty.send(1));
}

TEST(Mpsc, AbortEndsAFarDeadlineReceive) {
  auto [tx, rx] = mpsc<int>();
  AbortFlag abort;
  auto waiter = std::async(std::launch::async, [&rx = rx, &abort] { return rx.recv(kNoDeadline, &abort).kind; });
  std::this_thread::sleep_for(10ms);
  abort.abort();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), RecvResult<int>::aborted);
}

TEST(Mpsc, AbortWakesAReceiverThatWaitedWithOtherFlagsBefore) {
  auto [tx, rx] = mpsc<int>();
  AbortFlag first, second;
  // This wait ties the receiver to the first flag, which sets up the check that a later abort of
  // that flag does not end a wait on the second.
  EXPECT_TRUE(rx.recv_for(1ms, &first).is_timeout());
  auto waiter = std::async(std::launch::async, [&rx = rx, &second] { return rx.recv_for(kFar, &second).kind; });
  std::this_thread::sleep_for(10ms);
  first.abort();
  EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
  second.abort();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(waiter.get(), RecvResult<int>::aborted);
}

// --- notify -------------------------------------------------------------------

TEST(Notify, ANotifyBeforeTheWaitIsKeptAsOnePermit) {
  struct Case {
    const char* name;
    void (*notify)(Notify&);
  };
  const Case cases[] = {
      {"notify_one", [](Notify& n) { n.notify_one(); }},
      {"notify_all", [](Notify& n) { n.notify_all(); }},
      {"twice", [](Notify& n) {
         n.notify_one();
         n.notify_one();
       }},
  };
  for (const auto& c : cases) {
    Notify n;
    // The notification comes while nobody waits, so it is stored. The first wait takes the permit
    // without blocking and the second finds none, even after two calls to notify_one.
    c.notify(n);
    EXPECT_TRUE(n.wait_for(0ms)) << c.name;
    EXPECT_FALSE(n.wait_for(1ms)) << c.name;  // permits do not add up
  }
}

TEST(Notify, NotifyOneWakesAWaiter) {
  Notify n;
  auto waiter = std::async(std::launch::async, [&] { return n.wait_for(kFar); });
  // If the waiter has not blocked yet, the notification is kept as a permit and the wait still
  // returns true, so the test passes in either order.
  std::this_thread::sleep_for(10ms);
  n.notify_one();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

TEST(Notify, NotifyAllWakesEveryWaiter) {
  Notify n;
  constexpr int kWaiters = 3;
  std::atomic<int> waiting{0};
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < kWaiters; ++i)
    waiters.push_back(std::async(std::launch::async, [&] {
      ++waiting;
      return n.wait_for(kFar);
    }));
  // Every waiter must be inside the wait before notify_all, or it would get
  // the stored permit instead; retry until all have woken.
  while (waiting.load() < kWaiters) std::this_thread::sleep_for(1ms);
  // waiting is raised just before the call to wait_for, so reaching three does not prove that the
  // threads are blocked. The pause makes it likely, and the loop below covers the rest.
  std::this_thread::sleep_for(20ms);
  int woken = 0;
  const auto end = Clock::now() + 60s;
  while (woken < kWaiters && Clock::now() < end) {
    n.notify_all();
    // Counted afresh on each pass, because futures that are ready stay ready and would otherwise
    // be added twice.
    woken = 0;
    for (auto& w : waiters) woken += w.wait_for(20ms) == std::future_status::ready;
  }
  ASSERT_EQ(woken, kWaiters);
  for (auto& w : waiters) EXPECT_TRUE(w.get());
}

TEST(Notify, TimesOutAndAborts) {
  Notify n;
  EXPECT_FALSE(n.wait_for(5ms));
  AbortFlag abort;
  auto waiter = std::async(std::launch::async, [&] { return n.wait_until(kNoDeadline, &abort); });
  std::this_thread::sleep_for(10ms);
  abort.abort();
  ASSERT_EQ(waiter.wait_for(60s), std::future_status::ready);
  // The wait returns a bool, so an abort looks the same as a timeout: false means that no
  // notification was received.
  EXPECT_FALSE(waiter.get());
  EXPECT_FALSE(n.wait_for(0ms, &abort));
  n.notify_one();
  EXPECT_TRUE(n.wait_for(0ms, &abort));  // a permit wins over the abort
}

}  // namespace
}  // namespace tarnwick::util
