#include "platform/signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <mutex>
#include <thread>
#include <utility>

#include "platform/process.h"
#include "util/task.h"

namespace tarnwick::platform {

namespace {

constexpr int kMaxHooks = 8;
std::atomic<FatalHook> g_hooks[kMaxHooks];
std::atomic<int> g_hook_count{0};

// Registered steps of the exit path, each table run at most once.
struct ExitSteps {
  std::atomic<void (*)()> steps[kMaxHooks];
  std::atomic<int> count{0};
  std::atomic<bool> ran{false};

  void add(void (*step)()) {
    if (step == nullptr) return;
    const int i = count.fetch_add(1);
    if (i < kMaxHooks) steps[i].store(step);
  }
  void run_once() {
    if (ran.exchange(true)) return;
    int n = count.load();
    if (n > kMaxHooks) n = kMaxHooks;
    for (int i = 0; i < n; ++i) {
      auto step = steps[i].load();
      if (step != nullptr) step();
    }
  }
};
ExitSteps g_flushers;
ExitSteps g_settlers;

// The thread (kernel tid) that runs the fatal path; 0 while none does.
std::atomic<long> g_fatal_owner{0};
// Set once the hooks have run for some signal, so no path runs them twice.
std::atomic<bool> g_hooks_ran{false};
// The thread that runs exit_process; 0 while none does.
std::atomic<long> g_exit_owner{0};

// SIGINT/SIGTERM/SIGHUP go through this pipe to the watcher thread.
int g_term_pipe[2] = {-1, -1};
std::atomic<int> g_term_count{0};
std::atomic<bool> g_watcher_running{false};  // set by the watcher thread itself

// The files removed at exit. A slot's state: 0 free, 1 being written or
// dropped, 2 armed (its path is complete and stays unchanged until the state
// leaves 2).
constexpr int kMaxExitFiles = 8;
constexpr std::size_t kExitPathCap = 4096;
struct ExitFile {
  std::atomic<int> state{0};
  char path[kExitPathCap];
};
ExitFile g_exit_files[kMaxExitFiles];

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kTermSignals[] = {SIGINT, SIGTERM, SIGHUP};

long current_tid() noexcept { return ::syscall(SYS_gettid); }

// Async-signal-safe: unlink only.
void remove_exit_files() noexcept {
  for (auto& f : g_exit_files) {
    int armed = 2;
    if (f.state.compare_exchange_strong(armed, 1)) {
      ::unlink(f.path);
      f.state.store(0);
    }
  }
}

void run_hooks(int signo) noexcept {
  if (g_hooks_ran.exchange(true)) return;
  int n = g_hook_count.load();
  if (n > kMaxHooks) n = kMaxHooks;
  for (int i = 0; i < n; ++i) {
    FatalHook h = g_hooks[i].load();
    if (h != nullptr) h(signo);
  }
}

void run_flushers() { g_flushers.run_once(); }
void run_settlers() { g_settlers.run_once(); }

void flush_stdio() {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
}

void set_default(int signo) noexcept {
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(signo, &sa, nullptr);
}

void sleep_ms(long ms) noexcept {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&ts, &ts) != 0) {
  }
}

// Claims the fatal path for this thread. False when another thread holds it
// (then this one waits a while for that thread to end the process) or this
// thread faulted inside it.
bool claim_fatal_path() noexcept {
  long expected = 0;
  const long tid = current_tid();
  if (g_fatal_owner.compare_exchange_strong(expected, tid)) return true;
  if (expected != tid) {
    for (int i = 0; i < 100; ++i) sleep_ms(50);
  }
  return false;
}

// Async-signal-safe from here on.
void fatal_path(int signo) noexcept {
  if (claim_fatal_path()) {
    run_hooks(signo);
    remove_exit_files();
    kill_tracked_trees_now();
    reap_ended_children_for_exit();
  }
  set_default(signo);
  ::raise(signo);
}

void fatal_handler(int signo, siginfo_t*, void*) {
  fatal_path(signo);
  // Returning re-runs a faulting instruction, which now meets the default
  // disposition; a raised signal is delivered once the handler's mask lifts.
}

void term_handler(int signo) {
  const int saved_errno = errno;
  if (g_term_count.fetch_add(1) == 0 && g_watcher_running.load()) {
    const char c = static_cast<char>(signo);
    if (::write(g_term_pipe[1], &c, 1) == 1) {
      errno = saved_errno;
      return;
    }
  }
  fatal_path(signo);
  errno = saved_errno;
}

void terminate_handler() {
  if (claim_fatal_path()) {
    run_hooks(0);
    remove_exit_files();
    kill_tracked_trees_now();
    reap_ended_children_for_exit();
  }
  set_default(SIGABRT);
  // Prints the exception's type and what() like the default handler, then
  // aborts.
  __gnu_cxx::__verbose_terminate_handler();
}

void watch_term_signals() {
  g_watcher_running.store(true);
  for (;;) {
    char c = 0;
    ssize_t n = ::read(g_term_pipe[0], &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) return;
    const int signo = static_cast<unsigned char>(c);
    run_hooks(signo);
    long expected = 0;
    if (g_exit_owner.compare_exchange_strong(expected, current_tid())) {
      remove_exit_files();
      run_settlers();
      kill_tracked_trees(kDefaultKillGrace);
      reap_ended_children_for_exit();
      run_flushers();
      flush_stdio();
    } else {
      // exit_process is already sweeping and ends the process itself; let
      // it finish rather than cut it short (its settlers may take seconds).
      for (int i = 0; i < 400; ++i) sleep_ms(50);
    }
    set_default(signo);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo);
    ::_exit(128 + signo);  // only if the signal did not end the process
  }
}

void exit_sweep(int /*status*/, void*) {
  // exit_process has done (or is doing) the sweep itself.
  if (g_exit_owner.load() != 0) return;
  remove_exit_files();
  kill_tracked_trees(kDefaultKillGrace);
  reap_ended_children_for_exit();
  run_flushers();
}

}  // namespace

void add_fatal_hook(FatalHook hook) {
  if (hook == nullptr) return;
  int i = g_hook_count.fetch_add(1);
  if (i < kMaxHooks) g_hooks[i].store(hook);
}

void add_exit_settler(void (*settle)()) { g_settlers.add(settle); }

void add_exit_flusher(void (*flush)()) { g_flushers.add(flush); }

int remove_at_exit(const char* path) {
  const std::size_t len = std::strlen(path);
  if (len == 0 || len >= kExitPathCap) return -1;
  detail::arm_exit_sweep();
  for (int i = 0; i < kMaxExitFiles; ++i) {
    int free_state = 0;
    if (!g_exit_files[i].state.compare_exchange_strong(free_state, 1)) continue;
    std::memcpy(g_exit_files[i].path, path, len + 1);
    g_exit_files[i].state.store(2);
    return i;
  }
  return -1;
}

void keep_at_exit(int slot) {
  if (slot < 0 || slot >= kMaxExitFiles) return;
  int armed = 2;
  if (g_exit_files[slot].state.compare_exchange_strong(armed, 1)) g_exit_files[slot].state.store(0);
}

ScopedFileRemoval::ScopedFileRemoval(std::string path) : path_(std::move(path)), slot_(remove_at_exit(path_.c_str())) {}

ScopedFileRemoval::ScopedFileRemoval(ScopedFileRemoval&& o) noexcept
    : path_(std::exchange(o.path_, std::string())), slot_(std::exchange(o.slot_, -1)) {}

ScopedFileRemoval& ScopedFileRemoval::operator=(ScopedFileRemoval&& o) noexcept {
  if (this != &o) {
    reset();
    path_ = std::exchange(o.path_, std::string());
    slot_ = std::exchange(o.slot_, -1);
  }
  return *this;
}

ScopedFileRemoval::~ScopedFileRemoval() { reset(); }

void ScopedFileRemoval::reset() noexcept {
  if (path_.empty()) return;
  keep_at_exit(slot_);
  ::unlink(path_.c_str());
  path_.clear();
  slot_ = -1;
}

namespace detail {
void arm_exit_sweep() {
  static std::once_flag once;
  std::call_once(once, [] { ::on_exit(exit_sweep, nullptr); });
}
}  // namespace detail

void install_fatal_handlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    detail::arm_exit_sweep();

    // A stack of its own for the handlers, so a stack overflow on this
    // thread still reaches them.
    static char alt_stack[64 * 1024];
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE)) {
      stack_t ss{};
      ss.ss_sp = alt_stack;
      ss.ss_size = sizeof alt_stack;
      ::sigaltstack(&ss, nullptr);
    }

    struct sigaction sa{};
    sa.sa_sigaction = fatal_handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kFatalSignals) sigaddset(&sa.sa_mask, s);
    for (int s : kTermSignals) sigaddset(&sa.sa_mask, s);
    for (int s : kFatalSignals) ::sigaction(s, &sa, nullptr);

    if (::pipe2(g_term_pipe, O_CLOEXEC) == 0) {
      // Until the watcher runs, a signal takes the direct path (no
      // flushers); wait briefly so a signal right after start-up gets the
      // full one. The watcher starts within a fraction of a millisecond, so
      // the checks are close together (every start-up waits for it); the
      // wait still ends after a second.
      auto task = util::spawn_task("signal-watch", watch_term_signals);
      for (int i = 0; i < 20'000 && !g_watcher_running.load() && !task.finished(); ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    struct sigaction ta{};
    ta.sa_handler = term_handler;
    ta.sa_flags = SA_RESTART | SA_ONSTACK;
    sigemptyset(&ta.sa_mask);
    for (int s : kTermSignals) sigaddset(&ta.sa_mask, s);
    for (int s : kTermSignals) {
      struct sigaction old{};
      // Keep a signal the program was started with ignored (nohup).
      if (::sigaction(s, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
          old.sa_handler == SIG_IGN)
        continue;
      ::sigaction(s, &ta, nullptr);
    }

    struct sigaction pipe_old{};
    if (::sigaction(SIGPIPE, nullptr, &pipe_old) == 0 && !(pipe_old.sa_flags & SA_SIGINFO) &&
        pipe_old.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);

    std::set_terminate(terminate_handler);
  });
}

void exit_process(int status) {
  long expected = 0;
  const long tid = current_tid();
  if (!g_exit_owner.compare_exchange_strong(expected, tid)) {
    // A flusher that exits again ends at once; any other thread waits for
    // the first caller to end the process.
    if (expected == tid) ::_exit(status);
    for (;;) ::pause();
  }
  remove_exit_files();
  run_settlers();
  kill_tracked_trees(kDefaultKillGrace);
  reap_ended_children_for_exit();
  run_flushers();
  flush_stdio();
  ::_exit(status);
}

}  // namespace tarnwick::platform
