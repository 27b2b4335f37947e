// Child processes: spawning, exit statuses, and the process-group table that
// ends whole process trees.
//
// Every child is started with posix_spawn as the leader of a new session (so
// of a new process group, with no gap between spawn and grouping, and with no
// controlling terminal: a child that opens /dev/tty fails at once instead of
// being stopped by SIGTTIN behind the terminal UI). It gets the default
// disposition and an empty mask for every signal (the program ignores
// SIGPIPE; children must not inherit that), only fds 0-2 (close-from-3 in the
// child; every fd this layer opens is O_CLOEXEC), and the caller's
// environment edits.
//
// The group table. A tracked child's group is recorded in one process-wide
// table (and in a fixed array that the fatal-signal handlers read).
// `kill_process_tree` signals the group and every process that, at kill time,
// descends (by its parent chain in /proc) from a live member: TERM, a short
// grace, then KILL. Nothing else is signalled. A group id must never be
// reused under us, so the leader of a tracked group is not reaped when it
// exits: its status is read with waitid(WNOWAIT) and the zombie is kept until
// the group has been swept or has no live member (`cmd &` leaves a server
// that still ends with the program). The program makes itself a child
// subreaper, and a reaper thread reaps the orphans it adopts (zombies whose
// group is not the program's own and that this layer did not spawn), never
// the status of a child somebody waits for.
//
// The first spawn also ignores SIGPIPE (when it still has the default
// disposition), gives SIGCHLD back its default when it was inherited
// ignored (the kernel would reap every child at once), sets
// PR_SET_CHILD_SUBREAPER, starts the reaper thread and arms the exit sweep
// (signals.h).
//
// Thread-safety: free functions may be called from any thread. A `Child` is
// owned by one thread at a time (move it to hand it over); its fds are plain
// descriptors the owner reads and writes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs.h"
#include "util/error.h"

namespace tarnwick::platform {

enum class StdioMode {
  null,     // /dev/null
  pipe,     // a pipe whose other end the Child holds
  inherit,  // the program's own descriptor
};

struct SpawnOptions {
  // A name without "/" is looked up on PATH (the child's PATH when env_set
  // gives one); only executable regular files count.
  std::string program;
  std::vector<std::string> args;  // argv[1...]; argv[0] is `program`
  std::filesystem::path cwd;      // empty: the program's own
  // Environment edits on top of the program's environment: the pairs are set
  // in order (a later pair wins), then the names in env_remove are removed.
  std::vector<std::pair<std::string, std::string>> env_set;
  std::vector<std::string> env_remove;
  StdioMode in = StdioMode::null;
  StdioMode out = StdioMode::pipe;
  StdioMode err = StdioMode::pipe;
  // Record the child's group in the group table: killed with its tree by
  // kill_process_tree and by every exit sweep. Off for short helpers such as
  // git, which are reaped as soon as they end.
  bool track_tree = true;
  // Destroying a Child whose process still runs sends SIGKILL to that
  // process (the leader only; its group stays recorded and is swept at exit).
  bool kill_on_drop = true;
  // The child's session outlives the program: no exit sweep ends it or
  // anything left in that session (the orphans of a launcher that has
  // exited come to this program as their subreaper, and stay alone). For
  // programs started for the user, such as an editor or a browser.
  bool outlive_program = false;
};

// How a child ended. A child killed by a signal has no exit code; it is
// rendered as a shell renders it, 128 + the signal number.
struct ExitStatus {
  int code = 0;    // the exit code, when not signalled
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool signaled() const { return signal != 0; }
  bool success() const { return signal == 0 && code == 0; }
  int shell_code() const { return signal != 0 ? 128 + signal : code; }
};

class Child {
 public:
  Child() = default;
  Child(Child&& o) noexcept;
  Child& operator=(Child&& o) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  bool tracked() const { return tracked_; }

  // The parent's ends of the piped streams (-1 when not piped or taken).
  int stdin_fd() const { return in_.get(); }
  int stdout_fd() const { return out_.get(); }
  int stderr_fd() const { return err_.get(); }
  UniqueFd take_stdin() { return std::move(in_); }
  UniqueFd take_stdout() { return std::move(out_); }
  UniqueFd take_stderr() { return std::move(err_); }
  void close_stdin() { in_.reset(); }

  // A pidfd that becomes readable once the process has ended (for poll());
  // -1 when the kernel offers none (then poll with a short timeout and call
  // try_wait).
  int exit_fd() const { return pidfd_.get(); }

  // Blocks until the process ends. Reads the status without reaping a
  // tracked leader (see the group table above).
  Result<ExitStatus> wait();
  // The status when the process has ended, else nothing. Does not block.
  Result<std::optional<ExitStatus>> try_wait();
  // The status read by wait/try_wait so far.
  const std::optional<ExitStatus>& exit_status() const { return status_; }

  // SIGKILL to the process itself (not its tree), while it has not ended.
  void kill();
  void set_kill_on_drop(bool on) { kill_on_drop_ = on; }

 private:
  friend Result<Child> spawn(const SpawnOptions& opts);
  friend void track(Child& child);
  void release();

  pid_t pid_ = 0;
  bool tracked_ = false;
  bool kill_on_drop_ = true;
  std::optional<ExitStatus> status_;
  UniqueFd in_, out_, err_, pidfd_;
};

// Starts a child. The error is the system's text (strerror), or a text that
// names an unusable working folder; callers add their own context.
Result<Child> spawn(const SpawnOptions& opts);

// Starts a program for the user that outlives this one: `opts` with no
// standard streams (/dev/null), untracked, not killed when dropped, and its
// session left alone by every exit sweep. Not waited for (the reaper takes
// its status). Gives the child's pid.
Result<pid_t> start_detached(SpawnOptions opts);

// Looks a bare program name up on PATH (or on `path_value`): the first
// executable regular file. A name with a "/" is returned as given when it is
// an executable regular file. Fails with the system's "No such file or
// directory" text.
Result<std::filesystem::path> find_program(std::string_view name);
Result<std::filesystem::path> find_program_in(std::string_view name, std::string_view path_value);

// The result of run_to_end.
struct Output {
  ExitStatus status;
  std::string out;
  std::string err;
};
// Spawns, reads standard output and standard error at the same time until
// both end, and waits for the exit. No time limit. Streams that are not
// piped in `opts` stay empty.
Result<Output> run_to_end(const SpawnOptions& opts);
// `run_to_end` that writes `input` to the child's standard input (which
// `opts` must pipe) while it reads the output, then closes it. A child that
// ends without reading it all is not an error.
Result<Output> run_to_end(const SpawnOptions& opts, std::string_view input);
// `run_to_end` for several commands at once, read from the calling thread:
// every command is spawned first, then all their streams are read together,
// so the caller waits for the slowest one rather than the sum. Each command
// gets its own result in the same place; one that cannot be spawned fails
// alone. `inputs[i]`, when given, is written to command i's standard input
// as `run_to_end` with input does.
std::vector<Result<Output>> run_all_to_end(const std::vector<SpawnOptions>& opts,
                                           const std::vector<std::string_view>& inputs = {});

// --- the group table ---------------------------------------------------------

inline constexpr std::chrono::milliseconds kDefaultKillGrace{500};

// Records a spawned child's group if it is not recorded yet (children spawned
// with track_tree are recorded at spawn).
void track(Child& child);
bool is_tracked(pid_t leader);
// Leaders of the groups recorded now.
std::vector<pid_t> tracked_groups();

// Ends the tree of `pid`: its recorded group (when `pid` leads one) and every
// process that descends from a live member of it; for an unrecorded pid,
// that process and its descendants, but only when it descends from this
// program. TERM, then up to `grace` for them to go, then KILL (the tree is
// frozen with SIGSTOP before the KILL so nothing forks past the sweep).
// Returns when every signalled process has gone (zombies count as gone), or
// after a bounded wait for processes that do not die at once.
void kill_process_tree(pid_t pid, std::chrono::milliseconds grace = kDefaultKillGrace);
// The same for several pids at once: one TERM round, one grace, one KILL
// round.
void kill_process_trees(const std::vector<pid_t>& pids,
                        std::chrono::milliseconds grace = kDefaultKillGrace);
// The exit sweep: the same for every recorded group at once, and for every
// child of the program outside the program's own process group with its
// descendants. As a subreaper the program only adopts orphans of its own
// trees, so this also ends a tree member whose parent chain broke (one in a
// session of its own whose parent died); children that other code started
// without a group of their own are left alone.
void kill_tracked_trees(std::chrono::milliseconds grace = kDefaultKillGrace);
// Async-signal-safe form of the exit sweep for the fatal-signal handlers:
// SIGSTOP, then SIGKILL, from the fixed array of groups (no TERM grace),
// then at most half a second for the killed processes to go.
void kill_tracked_trees_now() noexcept;

// For the exit paths, after the sweep: reaps every child that has ended
// (their statuses are lost), so none is left a zombie of a PID 1 that never
// reaps. Async-signal-safe.
void reap_ended_children_for_exit() noexcept;

// The live processes kill_process_tree(pid) would signal now (diagnostics
// and tests).
std::vector<pid_t> tree_members(pid_t pid);

// One pass of the reaper thread: reaps adopted orphans and the leaders whose
// groups have no live member left. The thread runs it every second; tests
// call it to avoid waiting.
void reap_now();

}  // namespace tarnwick::platform
