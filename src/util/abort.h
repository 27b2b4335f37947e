// Abort flags: the one way long waits are cut short.
//
// An `AbortFlag` is a handle on a shared abort state (an atomic flag, a mutex,
// a condition variable and a list of wake callbacks). Copies share the state
// and compare equal; a default-constructed flag is a new, independent state.
// Aborting is one-way and idempotent.
//
// Every long wait in the system takes a deadline and an abort flag. Waits on
// the flag itself use its condition variable; waits on something else (a
// channel, an HTTP transfer, a child process) register a wake callback with
// `on_abort` that pokes whatever they sleep on.
//
// Waking a condition variable from a wake callback: take (and drop) the
// waiter's mutex before notifying, or a waiter between its `aborted()` check
// and its wait misses the wake-up and sleeps to its deadline:
//
//   WakeRegistration wake;              // before the lock: dropped after it
//   if (abort) wake = abort->on_abort([&] { { std::lock_guard g(mu); } cv.notify_all(); });
//   std::unique_lock lk(mu);
//   cv.wait_until(lk, deadline, [&] { return ready || (abort && abort->aborted()); });
//
// Register before taking your own lock: a flag that is already aborted runs
// the callback at once, on this thread.
//
// Thread-safe: any member may be called from any thread at any time.
// Wake callbacks run on the thread that calls `abort()` (or, when the flag is
// already aborted, at once on the thread that registers them), never under
// any lock of this type; they should be short and must not throw (an
// exception that escapes one is reported as a panic and swallowed).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tarnwick::util {

namespace detail {
struct AbortState;
}

// Keeps a wake callback registered. Destroying (or `reset()`ting) the guard
// unregisters the callback; when the callback is running on another thread
// at that moment, the guard waits for it to return, so once the guard is gone
// the callback neither runs nor is running. (A callback may drop its own
// guard; that does not wait.) Move-only.
class WakeRegistration {
 public:
  WakeRegistration() = default;
  WakeRegistration(WakeRegistration&& o) noexcept;
  WakeRegistration& operator=(WakeRegistration&& o) noexcept;
  WakeRegistration(const WakeRegistration&) = delete;
  WakeRegistration& operator=(const WakeRegistration&) = delete;
  ~WakeRegistration();

  // Unregisters now (same as destruction). Safe to call more than once.
  void reset();
  // True while a callback is registered and has not run yet.
  bool active() const;
  // True when the guard holds nothing (default, moved from, reset, or the
  // flag was already aborted when the callback was given).
  bool empty() const { return !state_; }

 private:
  friend class AbortFlag;
  WakeRegistration(std::shared_ptr<detail::AbortState> state, std::uint64_t id);

  std::shared_ptr<detail::AbortState> state_;
  std::uint64_t id_ = 0;
};

// "No deadline": waits with this deadline end only by their event or an abort.
inline constexpr std::chrono::steady_clock::time_point kNoDeadline =
    std::chrono::steady_clock::time_point::max();

// now + d, saturating at kNoDeadline: a huge `d` (say, hours::max()) never
// wraps into the past. A zero or negative `d` gives now. Takes any duration
// type, because converting a long one to nanoseconds at the call would
// already overflow.
template <class Rep, class Period>
std::chrono::steady_clock::time_point deadline_after(std::chrono::duration<Rep, Period> d) {
  using namespace std::chrono;
  const auto now = steady_clock::now();
  if (d <= duration<Rep, Period>::zero()) return now;
  if (duration<long double>(d) >= duration<long double>(kNoDeadline - now)) return kNoDeadline;
  return now + duration_cast<steady_clock::duration>(d);
}

// A shared abort state compared by identity. Copies share the state.
class AbortFlag {
 public:
  AbortFlag();  // a new, independent flag
  // Copies share the state. There is no separate move: a moved-from flag
  // would have no state, so a "move" copies too.
  AbortFlag(const AbortFlag&) = default;
  AbortFlag& operator=(const AbortFlag&) = default;

  // Idempotent; wakes every waiter and runs the wake callbacks once.
  void abort();
  bool aborted() const;

  // Waits until aborted or the deadline. Returns true when aborted.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  bool wait_for(std::chrono::milliseconds d) const;

  // Runs `cb` once when the flag is aborted (at once, on this thread, if it
  // already is; the returned guard is then empty). The guard unregisters on
  // destruction; after the guard is gone `cb` never runs.
  [[nodiscard]] WakeRegistration on_abort(std::function<void()> cb) const;

  // A new flag that is aborted when this one is (but not the other way
  // round): a run aborts its sub-agents, a sub-agent can be stopped alone.
  // The link lives as long as the child's state.
  AbortFlag child() const;

  bool operator==(const AbortFlag& o) const;  // same shared state
  bool operator!=(const AbortFlag& o) const { return !(*this == o); }
  // Identity for maps/logs.
  const void* id() const;

 private:
  std::shared_ptr<detail::AbortState> state_;  // never null
};

}  // namespace tarnwick::util
