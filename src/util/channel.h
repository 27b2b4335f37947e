// Channels between threads: broadcast, one-shot, multi-producer queue, notify.
//
// Every receiving wait takes a deadline and, optionally, an `AbortFlag`; an
// abort ends the wait within milliseconds (the first wait with a flag
// registers a wake callback on it; a receiver keeps that registration while
// it goes on waiting with the same flag). Results come back as `RecvResult`.
// A value that is ready is delivered even when the flag is already aborted;
// an abort only ends waiting.
//
//  - broadcast<T>(capacity): a ring of `capacity` slots with absolute sequence
//    numbers. `send` never waits for receivers and overwrites the oldest
//    slot; a receiver that fell behind gets `lagged` with `lost` = the number
//    of events it missed, and then continues from the oldest event still
//    held. `closed` once every sender is gone and the receiver has read
//    everything. T is copied out to each receiver, so keep it cheap to copy
//    (share big payloads behind a shared_ptr<const X>).
//  - oneshot<T>(): one value from one sender to one receiver; the receiver
//    learns "closed without an answer" when the sender is destroyed without
//    sending.
//  - mpsc<T>(): unbounded multi-producer single-consumer queue.
//  - Notify: a wake-up with a stored permit, so a notify that comes before the
//    wait is not lost.
//
// Thread-safety: senders may be used from any number of threads (a sender
// object itself is like any value: one thread at a time, copies are
// independent). A receiver is used by one thread at a time. No lock of a
// channel is held while calling into an `AbortFlag` (registering or dropping
// a wake callback) or while waiting for anything but the channel itself.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "util/abort.h"

namespace tarnwick::util {

// The outcome of a receive. `item` is set for `value`; `lost` for `lagged`.
// `timeout` also stands for "nothing ready" from a try_recv.
template <class T>
struct RecvResult {
  enum Kind { value, lagged, closed, timeout, aborted };
  Kind kind = timeout;
  std::optional<T> item;
  std::uint64_t lost = 0;  // events skipped over (lagged only)

  bool ok() const { return kind == value; }
  bool is_lagged() const { return kind == lagged; }
  bool is_closed() const { return kind == closed; }
  bool is_timeout() const { return kind == timeout; }
  bool is_aborted() const { return kind == aborted; }

  static RecvResult of(T v) {
    RecvResult r;
    r.kind = value;
    r.item.emplace(std::move(v));
    return r;
  }
  static RecvResult of_kind(Kind k, std::uint64_t n = 0) {
    RecvResult r;
    r.kind = k;
    r.lost = n;
    return r;
  }
};

namespace detail {

using Clock = std::chrono::steady_clock;

inline void cv_wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lk,
                          Clock::time_point deadline) {
  if (deadline == kNoDeadline)
    cv.wait(lk);
  else
    cv.wait_until(lk, deadline);
}

// Keeps one wake callback registered on an abort flag for as long as a
// receiver keeps waiting with the same flag, so a receiver that sleeps again
// and again does not register anew each time. Whatever the callback pokes
// must outlive the cache. Used by one thread at a time.
class WakeCache {
 public:
  WakeCache() = default;
  WakeCache(WakeCache&& o) noexcept : id_(std::exchange(o.id_, nullptr)), reg_(std::move(o.reg_)) {}
  WakeCache& operator=(WakeCache&& o) noexcept {
    if (this != &o) {
      reg_ = std::move(o.reg_);
      id_ = std::exchange(o.id_, nullptr);
    }
    return *this;
  }

  bool covers(const AbortFlag& abort) const { return id_ != nullptr && id_ == abort.id(); }
  // Call without holding any lock the callback takes (it may run at once).
  template <class Poke>
  void ensure(const AbortFlag& abort, Poke&& poke) {
    if (covers(abort)) return;
    reg_ = abort.on_abort(std::forward<Poke>(poke));
    // The registration keeps the flag's state alive, so its address cannot
    // be reused by another flag while cached. An empty one (the flag was
    // already aborted) is not cached.
    id_ = reg_.empty() ? nullptr : abort.id();
  }
  // Pokes `cv` through `mu`, so a waiter between its check and its wait
  // cannot miss the wake-up.
  void ensure(const AbortFlag& abort, std::mutex& mu, std::condition_variable& cv) {
    if (covers(abort)) return;
    ensure(abort, [&mu, &cv] {
      { std::lock_guard<std::mutex> g(mu); }
      cv.notify_all();
    });
  }
  void reset() {
    reg_.reset();
    id_ = nullptr;
  }

 private:
  const void* id_ = nullptr;  // the flag reg_ is registered on; null: none
  WakeRegistration reg_;
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Futex on a 32-bit word (Linux): sleep while `word` still holds `expected`,
// until the deadline; may return early for no reason. Wake every sleeper.
void futex_wait_until(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      Clock::time_point deadline);
void futex_wake_all(std::atomic<std::uint32_t>& word);

// The receive loop of the mutex-and-queue channels. `try_take` runs under
// `lk` and returns a result when one is ready (value, lagged, closed).
// Registers the abort wake-up (with the lock released) only when it has to
// sleep.
template <class T, class TryTake>
RecvResult<T> wait_for_result(std::mutex& mu, std::condition_variable& cv, size_t& waiters,
                              Clock::time_point deadline, const AbortFlag* abort,
                              WakeCache& wake, TryTake&& try_take) {
  std::unique_lock<std::mutex> lk(mu);
  for (;;) {
    if (std::optional<RecvResult<T>> r = try_take()) return std::move(*r);
    if (abort && abort->aborted()) return RecvResult<T>::of_kind(RecvResult<T>::aborted);
    if (Clock::now() >= deadline) return RecvResult<T>::of_kind(RecvResult<T>::timeout);
    if (abort && !wake.covers(*abort)) {
      lk.unlock();
      wake.ensure(*abort, mu, cv);
      lk.lock();
      continue;  // re-check: things may have changed while unlocked
    }
    ++waiters;
    cv_wait_until(cv, lk, deadline);
    --waiters;
  }
}

inline constexpr std::uint64_t kEmptySlot = ~std::uint64_t{0};

template <class T>
struct BroadcastSlot {
  std::mutex mu;
  std::uint64_t seq = kEmptySlot;  // guarded by mu: the sequence number held
  std::optional<T> value;          // guarded by mu
};

// Receivers read slots under the slot's own lock and check the atomic tail,
// so readers do not queue behind each other or behind the sender on one
// lock. Sleeping receivers wait on a futex word (`epoch`), which a send
// wakes only when some receiver announced it is going to sleep.
//
// Lock order: send_mu, then a slot's mu.
//
// The ring's slots are made in blocks of `kBroadcastBlock` when a send first
// reaches them, so a channel that carries few events holds few slots (the
// engine's event bus has thousands; a run sends a few hundred events). A
// receiver only reads slots of sequences below `tail`, whose blocks the send
// made before it stored the tail.
inline constexpr size_t kBroadcastBlock = 64;

template <class T>
struct BroadcastState {
  explicit BroadcastState(size_t cap)
      : capacity(cap),
        blocks(std::make_unique<std::atomic<BroadcastSlot<T>*>[]>((cap + kBroadcastBlock - 1) / kBroadcastBlock)) {
    for (size_t i = 0; i < block_count(); ++i) blocks[i].store(nullptr, std::memory_order_relaxed);
  }
  ~BroadcastState() {
    for (size_t i = 0; i < block_count(); ++i) delete[] blocks[i].load(std::memory_order_relaxed);
  }
  BroadcastState(const BroadcastState&) = delete;
  BroadcastState& operator=(const BroadcastState&) = delete;

  const size_t capacity;
  // Made under send_mu (release); receivers read the blocks of sequences below tail.
  const std::unique_ptr<std::atomic<BroadcastSlot<T>*>[]> blocks;

  size_t block_count() const { return (capacity + kBroadcastBlock - 1) / kBroadcastBlock; }

  // The slot of sequence s, for a sequence below `tail` (its block exists).
  BroadcastSlot<T>& slot(std::uint64_t s) {
    const size_t i = static_cast<size_t>(s % capacity);
    return blocks[i / kBroadcastBlock].load(std::memory_order_acquire)[i % kBroadcastBlock];
  }
  // The slot the send of sequence s writes, made on first use. Under send_mu.
  BroadcastSlot<T>& slot_for_send(std::uint64_t s) {
    const size_t i = static_cast<size_t>(s % capacity);
    auto& block = blocks[i / kBroadcastBlock];
    BroadcastSlot<T>* b = block.load(std::memory_order_relaxed);
    if (b == nullptr) {
      b = new BroadcastSlot<T>[kBroadcastBlock];
      block.store(b, std::memory_order_release);
    }
    return b[i % kBroadcastBlock];
  }

  std::mutex send_mu;  // one sender at a time: sequences are written in order
  // Sequence number of the next send. Stored only after its slot is written,
  // so a reader that sees tail > s finds sequence s (or a later one) in its slot.
  std::atomic<std::uint64_t> tail{0};
  std::atomic<size_t> senders{0};
  std::atomic<size_t> receivers{0};

  // Bumped after every change a sleeping receiver waits for (a send, the last
  // sender gone, an abort); receivers sleep on it.
  std::atomic<std::uint32_t> epoch{0};
  // Set by a receiver before it sleeps, cleared by the send that wakes it.
  // All accesses are seq_cst: either the sender sees the flag, or the
  // receiver's re-check after setting it sees the new tail.
  std::atomic<bool> sleepers{false};

  void wake_waiters() {
    epoch.fetch_add(1);
    futex_wake_all(epoch);
  }
};

template <class T>
struct OneShotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> slot;  // guarded by mu
  bool sent = false;
  bool taken = false;
  bool sender_alive = true;
  bool receiver_alive = true;
  size_t waiters = 0;
};

template <class T>
struct MpscState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<T> queue;  // guarded by mu
  size_t senders = 0;
  bool receiver_alive = true;
  size_t waiters = 0;
};

}  // namespace detail

// ---------------------------------------------------------------------------
// Broadcast

template <class T>
class BroadcastReceiver;

template <class T>
class BroadcastSender {
 public:
  BroadcastSender() = default;  // an empty sender: send() delivers to nobody
  BroadcastSender(const BroadcastSender& o) : st_(o.st_) { attach(); }
  BroadcastSender(BroadcastSender&& o) noexcept = default;
  BroadcastSender& operator=(const BroadcastSender& o) {
    if (this != &o) {
      BroadcastSender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  BroadcastSender& operator=(BroadcastSender&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~BroadcastSender() { detach(); }

  // Never blocks on receivers. Returns the number of receivers that will see
  // the event (0: nobody listens, and the event is dropped).
  size_t send(T v) const {
    if (!st_) return 0;
    auto& s = *st_;
    const size_t n = s.receivers.load();
    if (n == 0) return 0;
    std::optional<T> old;  // the overwritten event dies after the locks are released
    {
      std::lock_guard<std::mutex> send_lock(s.send_mu);
      const std::uint64_t seq = s.tail.load(std::memory_order_relaxed);
      auto& slot = s.slot_for_send(seq);
      {
        std::lock_guard<std::mutex> slot_lock(slot.mu);
        old = std::move(slot.value);
        slot.value.emplace(std::move(v));
        slot.seq = seq;
      }
      s.tail.store(seq + 1);
    }
    s.epoch.fetch_add(1);
    if (s.sleepers.load() && s.sleepers.exchange(false)) detail::futex_wake_all(s.epoch);
    return n;
  }

  // A new receiver that sees events sent from now on.
  BroadcastReceiver<T> subscribe() const;
  size_t receiver_count() const { return st_ ? st_->receivers.load() : 0; }
  // Sequence number the next send gets.
  std::uint64_t next_sequence() const { return st_ ? st_->tail.load() : 0; }
  size_t capacity() const { return st_ ? st_->capacity : 0; }

 private:
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(size_t capacity);
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    attach();
  }
  void attach() {
    if (st_) st_->senders.fetch_add(1);
  }
  void detach() {
    if (!st_) return;
    // The decrement comes after every send of this sender (program order,
    // seq_cst), so a receiver that sees no senders sees every event too.
    if (st_->senders.fetch_sub(1) == 1) st_->wake_waiters();
    st_.reset();
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
};

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;  // an empty receiver: always closed
  BroadcastReceiver(BroadcastReceiver&& o) noexcept
      : st_(std::move(o.st_)), next_(o.next_), wake_(std::move(o.wake_)) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
      next_ = o.next_;
      wake_ = std::move(o.wake_);
    }
    return *this;
  }
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() { detach(); }

  // Waits for the next event until `deadline` or an abort.
  RecvResult<T> recv(std::chrono::steady_clock::time_point deadline,
                     const AbortFlag* abort = nullptr) {
    if (!st_) return RecvResult<T>::of_kind(RecvResult<T>::closed);
    auto& s = *st_;
    for (;;) {
      // Read before checking: any change after this makes the futex wait
      // return at once.
      const std::uint32_t seen = s.epoch.load();
      if (auto r = try_take()) return std::move(*r);
      if (abort && abort->aborted()) return RecvResult<T>::of_kind(RecvResult<T>::aborted);
      if (detail::Clock::now() >= deadline) return RecvResult<T>::of_kind(RecvResult<T>::timeout);
      if (abort && !wake_.covers(*abort)) {
        detail::BroadcastState<T>* sp = st_.get();
        wake_.ensure(*abort, [sp] { sp->wake_waiters(); });
        continue;
      }
      // Events often come in bursts: look again for a moment before paying
      // for a sleep and, worse, making the sender pay for a wake-up.
      if (spin_until_change(s, seen)) continue;
      s.sleepers.store(true);
      if (s.tail.load() > next_ || s.senders.load() == 0) continue;
      detail::futex_wait_until(s.epoch, seen, deadline);
    }
  }
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> d, const AbortFlag* abort = nullptr) {
    return recv(deadline_after(d), abort);
  }
  // Never waits; `timeout` when nothing is ready.
  RecvResult<T> try_recv() {
    if (!st_) return RecvResult<T>::of_kind(RecvResult<T>::closed);
    if (auto r = try_take()) return std::move(*r);
    return RecvResult<T>::of_kind(RecvResult<T>::timeout);
  }

  // A new receiver on the same channel, seeing events sent from now on.
  BroadcastReceiver resubscribe() const {
    if (!st_) return {};
    return BroadcastReceiver(st_);
  }
  // Sequence number of the next event this receiver reads (when not lagged).
  std::uint64_t position() const { return next_; }

 private:
  friend class BroadcastSender<T>;
  template <class U>
  friend std::pair<BroadcastSender<U>, BroadcastReceiver<U>> broadcast(size_t capacity);

  // Attaches to `st`, starting at the next send.
  explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st) : st_(std::move(st)) {
    st_->receivers.fetch_add(1);
    next_ = st_->tail.load();
  }
  void detach() {
    if (!st_) return;
    wake_.reset();  // its callback points into the state
    st_->receivers.fetch_sub(1);
    st_.reset();
  }
  // True when the epoch moved within a short spin (about a microsecond).
  static bool spin_until_change(detail::BroadcastState<T>& s, std::uint32_t seen) {
    for (int i = 0; i < 64; ++i) {
      if (s.epoch.load(std::memory_order_relaxed) != seen) return true;
      detail::cpu_relax();
    }
    return false;
  }
  // Takes no lock but a slot's.
  std::optional<RecvResult<T>> try_take() {
    auto& s = *st_;
    const size_t senders = s.senders.load();  // before the tail: see detach()
    const std::uint64_t tail = s.tail.load();
    if (next_ >= tail) {
      if (senders == 0) return RecvResult<T>::of_kind(RecvResult<T>::closed);
      return std::nullopt;
    }
    auto& slot = s.slot(next_);
    std::uint64_t held;
    {
      std::lock_guard<std::mutex> lk(slot.mu);
      held = slot.seq;
      if (held == next_) {
        auto r = RecvResult<T>::of(*slot.value);
        ++next_;
        return r;
      }
    }
    // Overwritten by sequence `held` (>= next_ + capacity): everything up to
    // held - capacity is gone, and maybe more by now.
    std::uint64_t oldest = held + 1 - s.capacity;
    const std::uint64_t now_tail = s.tail.load();
    if (now_tail > s.capacity && now_tail - s.capacity > oldest) oldest = now_tail - s.capacity;
    const std::uint64_t lost = oldest - next_;
    next_ = oldest;
    return RecvResult<T>::of_kind(RecvResult<T>::lagged, lost);
  }

  std::shared_ptr<detail::BroadcastState<T>> st_;
  std::uint64_t next_ = 0;
  detail::WakeCache wake_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  if (!st_) return {};
  return BroadcastReceiver<T>(st_);
}

// A capacity of 0 is taken as 1.
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(size_t capacity) {
  auto st = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastReceiver<T> rx(st);
  BroadcastSender<T> tx(std::move(st));
  return {std::move(tx), std::move(rx)};
}

// ---------------------------------------------------------------------------
// OneShot

template <class T>
class OneShotReceiver;

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  OneShotSender(OneShotSender&& o) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneShotSender(const OneShotSender&) = delete;
  OneShotSender& operator=(const OneShotSender&) = delete;
  ~OneShotSender() { drop(); }

  // Delivers the value. False when the receiver is gone or a value was sent
  // already (the value is then dropped).
  bool send(T v) const {
    if (!st_) return false;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      if (st_->sent || !st_->receiver_alive) return false;
      st_->slot.emplace(std::move(v));
      st_->sent = true;
    }
    st_->cv.notify_all();
    return true;
  }
  // True when nobody will read a value any more (receiver gone).
  bool receiver_gone() const {
    if (!st_) return true;
    std::lock_guard<std::mutex> lk(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->sender_alive = false;
    }
    st_->cv.notify_all();
    st_.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;  // an empty receiver: always closed
  OneShotReceiver(OneShotReceiver&& o) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  OneShotReceiver(const OneShotReceiver&) = delete;
  OneShotReceiver& operator=(const OneShotReceiver&) = delete;
  ~OneShotReceiver() { drop(); }

  // value once; closed when the sender is gone without sending, or the value
  // was already taken.
  RecvResult<T> recv(std::chrono::steady_clock::time_point deadline,
                     const AbortFlag* abort = nullptr) {
    if (!st_) return RecvResult<T>::of_kind(RecvResult<T>::closed);
    detail::WakeCache wake;  // one wait: no point keeping it
    return detail::wait_for_result<T>(st_->mu, st_->cv, st_->waiters, deadline, abort, wake,
                                      [this] { return take_locked(); });
  }
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> d, const AbortFlag* abort = nullptr) {
    return recv(deadline_after(d), abort);
  }
  RecvResult<T> try_recv() {
    if (!st_) return RecvResult<T>::of_kind(RecvResult<T>::closed);
    std::lock_guard<std::mutex> lk(st_->mu);
    if (auto r = take_locked()) return std::move(*r);
    return RecvResult<T>::of_kind(RecvResult<T>::timeout);
  }

 private:
  template <class U>
  friend std::pair<OneShotSender<U>, OneShotReceiver<U>> oneshot();
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    std::optional<T> unread;  // destroyed after the lock is released
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->receiver_alive = false;
      unread = std::move(st_->slot);
      st_->slot.reset();
    }
    st_.reset();
  }
  std::optional<RecvResult<T>> take_locked() {
    auto& s = *st_;
    if (s.slot) {
      auto r = RecvResult<T>::of(std::move(*s.slot));
      s.slot.reset();
      s.taken = true;
      return r;
    }
    if (s.taken || !s.sender_alive) return RecvResult<T>::of_kind(RecvResult<T>::closed);
    return std::nullopt;
  }
  std::shared_ptr<detail::OneShotState<T>> st_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto st = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(st), OneShotReceiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Mpsc

template <class T>
class MpscReceiver;

template <class T>
class MpscSender {
 public:
  MpscSender() = default;  // an empty sender: send() fails
  MpscSender(const MpscSender& o) : st_(o.st_) { attach(); }
  MpscSender(MpscSender&& o) noexcept = default;
  MpscSender& operator=(const MpscSender& o) {
    if (this != &o) {
      MpscSender copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  MpscSender& operator=(MpscSender&& o) noexcept {
    if (this != &o) {
      detach();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~MpscSender() { detach(); }

  // Never blocks. False when the receiver is gone (the value is dropped).
  bool send(T v) const {
    if (!st_) return false;
    bool wake;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      if (!st_->receiver_alive) return false;
      st_->queue.push_back(std::move(v));
      wake = st_->waiters > 0;
    }
    if (wake) st_->cv.notify_one();
    return true;
  }
  bool receiver_gone() const {
    if (!st_) return true;
    std::lock_guard<std::mutex> lk(st_->mu);
    return !st_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc();
  explicit MpscSender(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) { attach(); }
  void attach() {
    if (!st_) return;
    std::lock_guard<std::mutex> lk(st_->mu);
    ++st_->senders;
  }
  void detach() {
    if (!st_) return;
    bool last;
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      last = --st_->senders == 0;
    }
    if (last) st_->cv.notify_all();
    st_.reset();
  }
  std::shared_ptr<detail::MpscState<T>> st_;
};

template <class T>
class MpscReceiver {
 public:
  MpscReceiver() = default;  // an empty receiver: always closed
  MpscReceiver(MpscReceiver&& o) noexcept = default;
  MpscReceiver& operator=(MpscReceiver&& o) noexcept {
    if (this != &o) {
      drop();
      st_ = std::move(o.st_);
      wake_ = std::move(o.wake_);
    }
    return *this;
  }
  MpscReceiver(const MpscReceiver&) = delete;
  MpscReceiver& operator=(const MpscReceiver&) = delete;
  ~MpscReceiver() { drop(); }

  // The oldest queued value; closed once every sender is gone and the queue
  // is empty.
  RecvResult<T> recv(std::chrono::steady_clock::time_point deadline,
                     const AbortFlag* abort = nullptr) {
    if (!st_) return RecvResult<T>::of_kind(RecvResult<T>::closed);
    return detail::wait_for_result<T>(st_->mu, st_->cv, st_->waiters, deadline, abort, wake_,
                                      [this] { return take_locked(); });
  }
  template <class Rep, class Period>
  RecvResult<T> recv_for(std::chrono::duration<Rep, Period> d, const AbortFlag* abort = nullptr) {
    return recv(deadline_after(d), abort);
  }
  RecvResult<T> try_recv() {
    if (!st_) return RecvResult<T>::of_kind(RecvResult<T>::closed);
    std::lock_guard<std::mutex> lk(st_->mu);
    if (auto r = take_locked()) return std::move(*r);
    return RecvResult<T>::of_kind(RecvResult<T>::timeout);
  }
  // Values queued now.
  size_t size() const {
    if (!st_) return 0;
    std::lock_guard<std::mutex> lk(st_->mu);
    return st_->queue.size();
  }

 private:
  template <class U>
  friend std::pair<MpscSender<U>, MpscReceiver<U>> mpsc();
  explicit MpscReceiver(std::shared_ptr<detail::MpscState<T>> st) : st_(std::move(st)) {}
  void drop() {
    if (!st_) return;
    wake_.reset();  // its callback points into the state
    std::deque<T> unread;  // destroyed after the lock is released
    {
      std::lock_guard<std::mutex> lk(st_->mu);
      st_->receiver_alive = false;
      unread.swap(st_->queue);
    }
    st_.reset();
  }
  std::optional<RecvResult<T>> take_locked() {
    auto& s = *st_;
    if (!s.queue.empty()) {
      auto r = RecvResult<T>::of(std::move(s.queue.front()));
      s.queue.pop_front();
      return r;
    }
    if (s.senders == 0) return RecvResult<T>::of_kind(RecvResult<T>::closed);
    return std::nullopt;
  }
  std::shared_ptr<detail::MpscState<T>> st_;
  detail::WakeCache wake_;
};

template <class T>
std::pair<MpscSender<T>, MpscReceiver<T>> mpsc() {
  auto st = std::make_shared<detail::MpscState<T>>();
  MpscSender<T> tx(st);
  return {std::move(tx), MpscReceiver<T>(st)};
}

// ---------------------------------------------------------------------------
// Notify

// A wake-up signal with one stored permit. `notify_one` wakes one waiter, or,
// when nobody waits, stores a permit that the next wait consumes at once.
// `notify_all` wakes every current waiter, or stores the permit when nobody
// waits (so a notify is never lost). Permits do not add up: two notifies
// before a wait release one wait. Not copyable; share it by reference or
// shared_ptr. Thread-safe.
class Notify {
 public:
  Notify() = default;
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  void notify_all();

  // True when notified; false at the deadline or on an abort.
  bool wait_until(std::chrono::steady_clock::time_point deadline,
                  const AbortFlag* abort = nullptr);
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> d, const AbortFlag* abort = nullptr) {
    return wait_until(deadline_after(d), abort);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_.
  bool permit_ = false;
  std::uint64_t generation_ = 0;  // bumped by notify_all with waiters
  size_t waiters_ = 0;
};

}  // namespace tarnwick::util
