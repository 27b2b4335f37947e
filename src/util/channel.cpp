#include "util/channel.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>

namespace tarnwick::util {

namespace detail {

static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t) &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit integer");

namespace {
std::uint32_t* futex_word(std::atomic<std::uint32_t>& word) {
  return reinterpret_cast<std::uint32_t*>(&word);
}
}  // namespace

void futex_wait_until(std::atomic<std::uint32_t>& word, std::uint32_t expected,
                      Clock::time_point deadline) {
  if (deadline == kNoDeadline) {
    syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
    return;
  }
  // steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures an
  // absolute deadline against.
  const auto since = deadline.time_since_epoch();
  if (since.count() < 0) return;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(secs.count());
  ts.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  syscall(SYS_futex, futex_word(word), FUTEX_WAIT_BITSET_PRIVATE, expected, &ts, nullptr,
          FUTEX_BITSET_MATCH_ANY);
}

void futex_wake_all(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace detail

void Notify::notify_one() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    permit_ = true;
  }
  // Whichever waiter takes the permit first returns; the others sleep on.
  cv_.notify_one();
}

void Notify::notify_all() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    if (waiters_ == 0) {
      permit_ = true;
      return;
    }
    ++generation_;
  }
  cv_.notify_all();
}

bool Notify::wait_until(std::chrono::steady_clock::time_point deadline, const AbortFlag* abort) {
  WakeRegistration wake;  // declared before the lock: dropped after it is released
  bool registered = false;
  std::unique_lock<std::mutex> lk(mu_);
  const std::uint64_t start = generation_;
  for (;;) {
    if (permit_) {
      permit_ = false;
      return true;
    }
    if (generation_ != start) return true;
    if (abort && abort->aborted()) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (abort && !registered) {
      // Count as a waiter while registering so a notify_all in between
      // bumps the generation instead of leaving a permit for someone else.
      ++waiters_;
      lk.unlock();
      wake = abort->on_abort([this] {
        { std::lock_guard<std::mutex> g(mu_); }
        cv_.notify_all();
      });
      registered = true;
      lk.lock();
      --waiters_;
      continue;
    }
    ++waiters_;
    detail::cv_wait_until(cv_, lk, deadline);
    --waiters_;
  }
}

}  // namespace tarnwick::util
