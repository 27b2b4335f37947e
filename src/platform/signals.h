// The process's one set of fatal-signal and std::terminate handlers, and its
// one exit path.
//
// On a fatal signal (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) or
// std::terminate the handler runs the registered hooks, sweeps the live child
// process groups, restores the default disposition and re-raises, so the
// process still dies of the original signal (and dumps core when allowed).
//
// Hooks run inside a signal handler: they must be async-signal-safe (write(2),
// no allocation, no locks). Hooks and flushers are registered during start-up;
// registration is thread-safe but meant to happen a handful of times.
#pragma once

#include <string>

namespace tarnwick::platform {

// signo is 0 when the hook runs for std::terminate.
using FatalHook = void (*)(int signo);

// Registers a hook run on a fatal signal or std::terminate, in registration
// order. Fixed array: at most 8 hooks; further ones are ignored.
void add_fatal_hook(FatalHook hook);

// Installs the fatal-signal and terminate handlers. Idempotent.
void install_fatal_handlers();

// The one exit path: runs the registered settlers, stops the child jobs
// (kills the recorded process trees), runs the registered flushers and ends
// the process with _exit(status), so no static destructor runs under live
// threads.
[[noreturn]] void exit_process(int status);

// Registers a step that the program's ways out run before they stop the
// child jobs (exit_process, and the watcher of SIGINT/SIGTERM/SIGHUP): work
// that the job sweep must not cut short, such as git commands that remove a
// worktree. Each step bounds its own time. At most 8, run once, in
// registration order; ordinary code, never from a signal handler. Neither
// the fatal path nor the exit sweep of a return from main runs them (the
// program leaves through exit_process; after main returns, static
// destructors may already have run).
void add_exit_settler(void (*settle)());

// Registers a flusher run by exit_process (and by the exit sweep of a normal
// return or exit()), e.g. the core log's flush. At most 8; ordinary code.
void add_exit_flusher(void (*flush)());

// Files that mean something only while this process runs (a per-instance
// token file): every exit path removes them (exit_process, the exit sweep,
// SIGINT/SIGTERM/SIGHUP, the fatal signals and std::terminate; unlink is
// async-signal-safe). A kill -9 leaves them behind, so their readers must
// still tell a stale file from a live one. Fixed table of 8 paths under 4096
// bytes: `remove_at_exit` gives the slot, or -1 when the table is full or the
// path too long (the file then just stays). `keep_at_exit` drops a slot
// without touching its file, for an owner that removes the file itself.
int remove_at_exit(const char* path);
void keep_at_exit(int slot);

// Owns one such file: it is removed when the owner is destroyed, or by the
// exit path when the process ends first. Move-only; any thread.
class ScopedFileRemoval {
 public:
  ScopedFileRemoval() = default;
  explicit ScopedFileRemoval(std::string path);
  ScopedFileRemoval(ScopedFileRemoval&& o) noexcept;
  ScopedFileRemoval& operator=(ScopedFileRemoval&& o) noexcept;
  ScopedFileRemoval(const ScopedFileRemoval&) = delete;
  ScopedFileRemoval& operator=(const ScopedFileRemoval&) = delete;
  ~ScopedFileRemoval();

 private:
  void reset() noexcept;
  std::string path_;  // empty: owns nothing
  int slot_ = -1;
};

// The same signal handlers also catch SIGINT, SIGTERM and SIGHUP (unless the
// program was started with one of them ignored, as under nohup): a watcher
// thread runs the hooks with that signal number, runs the settlers, sweeps
// the trees (with the TERM grace), runs the flushers, restores the default
// disposition and re-raises, so the program still ends by that signal. A
// second such signal while the first is handled takes the fatal path at once.
//
// The exit sweep is armed by install_fatal_handlers and by the first child
// spawn, whichever comes first: a normal return from main and exit() with any
// status kill the recorded trees and run the flushers (through on_exit), and
// let exit() go on as usual.

namespace detail {
// Arms the exit sweep once; called by the process layer's first spawn.
void arm_exit_sweep();
}  // namespace detail

}  // namespace tarnwick::platform
