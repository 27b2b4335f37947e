#include "util/abort.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/task.h"

namespace tarnwick::util {

namespace detail {

struct AbortState {
  // Written under mu (so a waiter that checked it under mu cannot miss the
  // change); read without the lock by aborted().
  std::atomic<bool> flag{false};

  mutable std::mutex mu;
  // Wakes wait_until() callers on abort, and guards waiting for a callback
  // that is running on another thread.
  mutable std::condition_variable cv;

  // Guarded by mu. Callbacks not yet run, in registration order. Each is
  // removed from here before it runs, so it runs at most once.
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t next_id = 1;
  // The callback abort() is running now (0: none) and on which thread.
  std::uint64_t running_id = 0;
  std::thread::id running_thread;

  // For a child flag: its registration on the parent. Dropped with this
  // state, which ends the link.
  WakeRegistration parent_link;
};

namespace {

void run_callback(std::function<void()>& cb) {
  try {
    cb();
  } catch (const std::exception& e) {
    report_panic(fmt::format("abort callback threw: {}", e.what()));
  } catch (...) {
    report_panic("abort callback threw an unknown exception");
  }
}

void abort_state(AbortState& s) {
  {
    std::lock_guard<std::mutex> lk(s.mu);
    if (s.flag.load(std::memory_order_relaxed)) return;
    s.flag.store(true, std::memory_order_release);
  }
  s.cv.notify_all();

  std::unique_lock<std::mutex> lk(s.mu);
  while (!s.callbacks.empty()) {
    auto [id, cb] = std::move(s.callbacks.front());
    s.callbacks.erase(s.callbacks.begin());
    s.running_id = id;
    s.running_thread = std::this_thread::get_id();
    lk.unlock();
    run_callback(cb);
    cb = nullptr;  // its captures die before a waiting guard is released
    lk.lock();
    s.running_id = 0;
    s.running_thread = {};
    s.cv.notify_all();
  }
}

}  // namespace
}  // namespace detail

// --- WakeRegistration -------------------------------------------------------

WakeRegistration::WakeRegistration(std::shared_ptr<detail::AbortState> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

WakeRegistration::WakeRegistration(WakeRegistration&& o) noexcept
    : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}

WakeRegistration& WakeRegistration::operator=(WakeRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

WakeRegistration::~WakeRegistration() { reset(); }

void WakeRegistration::reset() {
  if (!state_) return;
  auto& s = *state_;
  std::function<void()> removed;  // destroyed after the lock is released
  {
    std::unique_lock<std::mutex> lk(s.mu);
    auto it = std::find_if(s.callbacks.begin(), s.callbacks.end(),
                           [this](const auto& e) { return e.first == id_; });
    if (it != s.callbacks.end()) {
      removed = std::move(it->second);
      s.callbacks.erase(it);
    } else {
      // Running right now on another thread: wait until it has returned.
      // On this thread (the callback drops its own guard) waiting would
      // never end, and the callback is already past its start anyway.
      s.cv.wait(lk, [&] {
        return s.running_id != id_ || s.running_thread == std::this_thread::get_id();
      });
    }
  }
  state_.reset();
  id_ = 0;
}

bool WakeRegistration::active() const {
  if (!state_) return false;
  std::lock_guard<std::mutex> lk(state_->mu);
  return std::any_of(state_->callbacks.begin(), state_->callbacks.end(),
                     [this](const auto& e) { return e.first == id_; });
}

// --- AbortFlag --------------------------------------------------------------

AbortFlag::AbortFlag() : state_(std::make_shared<detail::AbortState>()) {}

void AbortFlag::abort() { detail::abort_state(*state_); }

bool AbortFlag::aborted() const { return state_->flag.load(std::memory_order_acquire); }

bool AbortFlag::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (aborted()) return true;
  auto& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  auto pred = [&] { return s.flag.load(std::memory_order_relaxed); };
  if (deadline == kNoDeadline) {
    s.cv.wait(lk, pred);
    return true;
  }
  return s.cv.wait_until(lk, deadline, pred);
}

bool AbortFlag::wait_for(std::chrono::milliseconds d) const { return wait_until(deadline_after(d)); }

WakeRegistration AbortFlag::on_abort(std::function<void()> cb) const {
  if (!cb) return {};
  {
    std::lock_guard<std::mutex> lk(state_->mu);
    if (!state_->flag.load(std::memory_order_relaxed)) {
      const std::uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(cb));
      return WakeRegistration(state_, id);
    }
  }
  detail::run_callback(cb);
  return {};
}

AbortFlag AbortFlag::child() const {
  AbortFlag c;
  std::weak_ptr<detail::AbortState> weak = c.state_;
  // The child's state owns the link; the parent holds only a weak reference
  // back, so a forgotten child never lives on through its parent.
  WakeRegistration link = on_abort([weak] {
    if (auto s = weak.lock()) detail::abort_state(*s);
  });
  c.state_->parent_link = std::move(link);
  return c;
}

bool AbortFlag::operator==(const AbortFlag& o) const { return state_ == o.state_; }

const void* AbortFlag::id() const { return state_.get(); }

}  // namespace tarnwick::util
