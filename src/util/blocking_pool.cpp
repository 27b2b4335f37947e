#include "util/blocking_pool.h"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace tarnwick::util {

namespace detail {

// Shared by the pool object and its threads, so a thread that is on its way
// out never touches freed memory.
struct PoolState {
  PoolState(size_t max, std::chrono::milliseconds idle) : max_threads(max), idle_timeout(idle) {}

  const size_t max_threads;
  const std::chrono::milliseconds idle_timeout;

  std::mutex mu;
  std::condition_variable work_cv;  // a job was queued, or stopping
  std::condition_variable exit_cv;  // a thread exited
  // Guarded by mu. Invariant: a new thread is started whenever more jobs are
  // queued than threads are idle (and the limit allows), so a queued job
  // never waits while a thread could be started for it.
  std::deque<std::function<void()>> queue;
  size_t threads = 0;  // alive, or being started
  size_t idle = 0;     // waiting in work_cv
  bool stopping = false;
};

}  // namespace detail

namespace {

thread_local bool t_on_pool = false;

void run_job(std::function<void()>& job) {
  try {
    job();
  } catch (const std::exception& e) {
    report_panic(e.what());
  } catch (...) {
    report_panic("unknown exception in a blocking job");
  }
}

void worker_main(const std::shared_ptr<detail::PoolState>& sp) {
  auto& s = *sp;
  t_on_pool = true;
  pthread_setname_np(pthread_self(), "blocking");
  std::unique_lock<std::mutex> lk(s.mu);
  for (;;) {
    if (!s.queue.empty()) {
      std::function<void()> job = std::move(s.queue.front());
      s.queue.pop_front();
      lk.unlock();
      run_job(job);
      job = nullptr;  // its captures die outside the lock
      lk.lock();
      continue;
    }
    if (s.stopping) break;
    ++s.idle;
    const bool woken =
        s.work_cv.wait_for(lk, s.idle_timeout, [&] { return !s.queue.empty() || s.stopping; });
    --s.idle;
    if (!woken) break;  // idle long enough: retire
  }
  --s.threads;
  s.exit_cv.notify_all();
}

}  // namespace

BlockingPool& BlockingPool::shared() {
  // Never destroyed: its threads may outlive static destruction.
  static BlockingPool* pool = new BlockingPool(512, std::chrono::seconds(10));
  return *pool;
}

BlockingPool::BlockingPool(size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<detail::PoolState>(max_threads == 0 ? 1 : max_threads,
                                                 idle_timeout)) {}

BlockingPool::~BlockingPool() {
  auto& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  s.stopping = true;
  s.work_cv.notify_all();
  s.exit_cv.wait(lk, [&] { return s.threads == 0; });
  // A thread that could never be started may have left jobs behind.
  std::deque<std::function<void()>> left;
  left.swap(s.queue);
  lk.unlock();
  for (auto& job : left) run_job(job);
}

void BlockingPool::submit(std::function<void()> job) {
  if (!job) return;
  auto& s = *state_;
  std::unique_lock<std::mutex> lk(s.mu);
  if (s.stopping) {
    lk.unlock();
    run_job(job);
    return;
  }
  s.queue.push_back(std::move(job));
  if (s.queue.size() <= s.idle || s.threads >= s.max_threads) {
    lk.unlock();
    s.work_cv.notify_one();
    return;
  }
  ++s.threads;  // reserved before the thread exists, so racing submits count it
  lk.unlock();
  try {
    std::thread([sp = state_] { worker_main(sp); }).detach();
    return;
  } catch (const std::exception&) {
    // Out of threads. Others still alive will get to the job; with none left,
    // run what is queued here rather than lose it.
  }
  std::deque<std::function<void()>> orphans;
  lk.lock();
  --s.threads;
  if (s.threads == 0) orphans.swap(s.queue);
  s.exit_cv.notify_all();
  lk.unlock();
  for (auto& j : orphans) run_job(j);
}

size_t BlockingPool::thread_count() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->threads;
}

size_t BlockingPool::idle_count() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->idle;
}

size_t BlockingPool::queued() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  return state_->queue.size();
}

size_t BlockingPool::max_threads() const { return state_->max_threads; }

bool on_blocking_pool() { return t_on_pool; }

}  // namespace tarnwick::util
