#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "platform/proc.h"
#include "platform/signals.h"
#include "util/task.h"

extern char** environ;

namespace tarnwick::platform {

namespace {

using Clock = std::chrono::steady_clock;

// --- the group table -----------------------------------------------------------

// The fixed array of recorded groups that the fatal-signal handlers read
// without locks. 0 marks a free slot.
constexpr int kMaxSlots = 4096;
std::atomic<pid_t> g_slots[kMaxSlots];

int claim_slot(pid_t group) {
  for (int i = 0; i < kMaxSlots; ++i) {
    pid_t expected = 0;
    if (g_slots[i].load(std::memory_order_relaxed) == 0 &&
        g_slots[i].compare_exchange_strong(expected, group))
      return i;
  }
  return -1;  // full: the group is still swept by the ordinary exit paths
}

void free_slot(int slot) {
  if (slot >= 0) g_slots[slot].store(0);
}

// Sessions of children started to outlive the program, read without locks
// by the sweeps (the fatal-signal one too). 0 marks a free slot; a slot is
// freed once nothing of its session is alive.
constexpr int kMaxKeptSessions = 256;
std::atomic<pid_t> g_kept_sessions[kMaxKeptSessions];

void keep_session(pid_t session) {
  for (auto& slot : g_kept_sessions) {
    pid_t expected = 0;
    if (slot.load(std::memory_order_relaxed) == 0 && slot.compare_exchange_strong(expected, session)) return;
  }
  // Full: the session is swept at exit like any other child's.
}

bool is_kept_session(pid_t session) noexcept {
  if (session <= 0) return false;
  for (const auto& slot : g_kept_sessions)
    if (slot.load(std::memory_order_relaxed) == session) return true;
  return false;
}

// One child spawned here and not reaped yet.
struct Entry {
  bool tracked = false;   // its group is recorded for tree kills and sweeps
  bool detached = false;  // its Child is gone: the reaper takes the status
  std::optional<ExitStatus> status;
  int slot = -1;  // index in g_slots, -1 when none
};

// Lock order: spawn_gate before mu.
struct Table {
  // Shared by spawns in flight, exclusive for the orphan reaper: a child
  // that has just been spawned but not entered yet must not look like an
  // adopted orphan.
  std::shared_mutex spawn_gate;
  std::mutex mu;                             // guards entries
  std::unordered_map<pid_t, Entry> entries;  // keyed by pid (= group id of a tracked child)
};

// Never destroyed: the exit sweep runs after static destructors may have
// started.
Table& table() {
  static Table* t = new Table;
  return *t;
}

ExitStatus status_from(const siginfo_t& info) {
  ExitStatus st;
  if (info.si_code == CLD_EXITED) {
    st.code = info.si_status;
  } else {
    st.signal = info.si_status;
  }
  return st;
}

std::string errno_text(int err) { return std::strerror(err); }

// --- liveness ---------------------------------------------------------------------

struct GroupProbe {
  pid_t group;
  bool live;
};

bool group_has_live_member(pid_t group) {
  GroupProbe probe{group, false};
  proc::for_each_pid(
      [](pid_t pid, void* ctx) {
        auto& p = *static_cast<GroupProbe*>(ctx);
        if (p.live) return;
        proc::Stat st;
        if (proc::read_stat(pid, st) && st.pgrp == p.group && !proc::state_is_gone(st.state))
          p.live = true;
      },
      &probe);
  return probe.live;
}

// Whether this process has a child that has not ended (zombies do not
// count), asked of the kernel in one call: a wait for stopped children that
// takes nothing (WNOHANG, WNOWAIT) finds no child at all (ECHILD) when every
// child of every thread has ended, since an ended child is never reported
// as stopped; any other child, running or stopped, makes it succeed. A child
// whose main thread ended while others run counts as not ended. Nothing
// when the kernel gives another error.
std::optional<bool> any_live_child() {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_ALL, 0, &info, WSTOPPED | WNOHANG | WNOWAIT | __WALL);
  } while (rc < 0 && errno == EINTR);
  if (rc == 0) return true;
  if (errno == ECHILD) return false;
  return std::nullopt;
}

// True when no process this layer spawned, nor any of their descendants, is
// alive. Each child leads a session of its own, so every member of its group
// descends from it, and this process, their subreaper, adopts the orphans: a
// live descendant has a live ancestor among this process's own children.
// With no live child the answer comes from one wait call instead of a look
// at every process on the machine; false when it cannot be told so.
bool nothing_spawned_is_alive() {
  int reaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &reaper, 0, 0, 0) != 0 || reaper == 0) return false;
  const auto live = any_live_child();
  return live && !*live;
}

// Whether a tracked group whose leader has ended may still have a live member.
bool ended_leader_group_may_live(pid_t leader) {
  return !nothing_spawned_is_alive() && group_has_live_member(leader);
}

bool descends_from_self(pid_t pid) {
  const pid_t self = ::getpid();
  for (int depth = 0; depth < 128 && pid > 1; ++depth) {
    proc::Stat st;
    if (!proc::read_stat(pid, st)) return false;
    if (st.ppid == self) return true;
    pid = st.ppid;
  }
  return false;
}

// Reaps `pid` when its status is known; removes its entry. Under the table
// lock so two threads never reap the same pid.
void reap_entry(pid_t pid) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(pid);
  if (it == t.entries.end() || !it->second.status) return;
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (rc < 0 && errno == EINTR);
  free_slot(it->second.slot);
  t.entries.erase(it);
}

// Reaps a child whose status has been read, once that is safe: at once for
// an untracked child, after the group has no live member for a tracked one.
void maybe_reap(pid_t pid) {
  auto& t = table();
  bool tracked;
  {
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(pid);
    if (it == t.entries.end() || !it->second.status) return;
    tracked = it->second.tracked;
  }
  if (tracked && ended_leader_group_may_live(pid)) return;
  reap_entry(pid);
}

void note_status(pid_t pid, const ExitStatus& st) {
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(pid);
    if (it == t.entries.end()) return;
    if (!it->second.status) it->second.status = st;
  }
  maybe_reap(pid);
}

// --- start-up of the layer ---------------------------------------------------------

void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction old{};
    if (::sigaction(SIGPIPE, nullptr, &old) == 0 && !(old.sa_flags & SA_SIGINFO) &&
        old.sa_handler == SIG_DFL)
      ::signal(SIGPIPE, SIG_IGN);
    // An ignored SIGCHLD (inherited across exec from whoever started us)
    // would make the kernel reap children at once and every wait fail.
    struct sigaction chld{};
    if (::sigaction(SIGCHLD, nullptr, &chld) == 0 && !(chld.sa_flags & SA_SIGINFO) &&
        chld.sa_handler == SIG_IGN)
      ::signal(SIGCHLD, SIG_DFL);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
    detail::arm_exit_sweep();
    util::spawn_task("child-reaper", [] {
      for (;;) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        reap_now();
      }
    });
  });
}

// --- spawning ------------------------------------------------------------------------

bool is_executable_file(const char* path) {
  struct stat st{};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) &&
         ::faccessat(AT_FDCWD, path, X_OK, AT_EACCESS) == 0;
}

bool holds_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

struct EnvBuild {
  std::vector<std::string> entries;
  std::optional<std::string> path;  // the child's PATH, when it has one
};

Result<EnvBuild> build_env(const SpawnOptions& o) {
  for (const auto& [name, value] : o.env_set) {
    if (name.empty() || name.find('=') != std::string::npos || holds_nul(name))
      return fail("invalid environment variable name `{}`", name);
    if (holds_nul(value)) return fail("environment variable `{}` holds a NUL byte", name);
  }
  // The final value of each set name (a later pair wins), in first-set order.
  std::vector<std::pair<std::string, std::string>> sets;
  for (const auto& [name, value] : o.env_set) {
    auto it = std::find_if(sets.begin(), sets.end(), [&](const auto& p) { return p.first == name; });
    if (it != sets.end())
      it->second = value;
    else
      sets.emplace_back(name, value);
  }
  auto removed = [&](std::string_view name) {
    return std::find(o.env_remove.begin(), o.env_remove.end(), name) != o.env_remove.end();
  };
  auto overridden = [&](std::string_view name) {
    return std::any_of(sets.begin(), sets.end(), [&](const auto& p) { return p.first == name; });
  };
  EnvBuild out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view kv(*e);
    auto eq = kv.find('=');
    std::string_view name = eq == std::string_view::npos ? kv : kv.substr(0, eq);
    if (removed(name) || overridden(name)) continue;
    if (name == "PATH" && eq != std::string_view::npos) out.path = std::string(kv.substr(eq + 1));
    out.entries.emplace_back(kv);
  }
  for (const auto& [name, value] : sets) {
    if (removed(name)) continue;
    if (name == "PATH") out.path = value;
    out.entries.push_back(name + "=" + value);
  }
  return out;
}

// A pipe with both ends O_CLOEXEC and above the standard descriptors, so the
// child's dup2 onto 0-2 never clobbers another end.
Result<void> make_pipe(UniqueFd& rd, UniqueFd& wr) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("{}", errno_text(errno));
  UniqueFd a(fds[0]), b(fds[1]);
  auto lift = [](UniqueFd& f) {
    if (f.get() >= 3) return true;
    int moved = ::fcntl(f.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return false;
    f.reset(moved);
    return true;
  };
  if (!lift(a) || !lift(b)) return fail("{}", errno_text(errno));
  rd = std::move(a);
  wr = std::move(b);
  return {};
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { posix_spawn_file_actions_init(&fa); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
};

struct SpawnAttr {
  posix_spawnattr_t at;
  SpawnAttr() { posix_spawnattr_init(&at); }
  ~SpawnAttr() { posix_spawnattr_destroy(&at); }
};

// --- tree kills -------------------------------------------------------------------------

bool contains(const pid_t* arr, std::size_t n, pid_t v) noexcept {
  for (std::size_t i = 0; i < n; ++i)
    if (arr[i] == v) return true;
  return false;
}

struct FreezeScan {
  const pid_t* groups;
  std::size_t ngroups;
  pid_t* marked;
  std::size_t nmarked;
  std::size_t cap;
  std::size_t added;
  pid_t self;
  // When set, also every child of ours outside this group: as a subreaper
  // we only ever adopt orphans of our own trees.
  pid_t adopted_outside_group;
};

void freeze_visit(pid_t pid, void* vctx) noexcept {
  auto& c = *static_cast<FreezeScan*>(vctx);
  if (pid == c.self || pid == 1) return;
  proc::Stat st;
  if (!proc::read_stat(pid, st) || proc::state_is_gone(st.state)) return;
  if (contains(c.marked, c.nmarked, pid)) return;
  const bool adopted = c.adopted_outside_group != 0 && st.ppid == c.self &&
                       st.pgrp != c.adopted_outside_group && !is_kept_session(st.session);
  if (!adopted && !contains(c.groups, c.ngroups, st.pgrp) && !contains(c.marked, c.nmarked, st.ppid))
    return;
  if (c.nmarked >= c.cap) return;
  c.marked[c.nmarked++] = pid;
  ++c.added;
  ::kill(pid, SIGSTOP);
}

// Freezes (SIGSTOP) the groups and every live descendant of a member or of
// the `nmarked` processes already in `marked`, rescanning until no new
// process turns up; a frozen process can neither fork nor exit, so no child
// is reparented away from the tree while it is collected. Async-signal-safe.
// Returns the number of processes in `marked`.
std::size_t freeze_tree(const pid_t* groups, std::size_t ngroups, pid_t* marked, std::size_t nmarked,
                        std::size_t cap, bool adopted) noexcept {
  for (std::size_t i = 0; i < ngroups; ++i) ::kill(-groups[i], SIGSTOP);
  for (std::size_t i = 0; i < nmarked; ++i) ::kill(marked[i], SIGSTOP);
  FreezeScan scan{groups, ngroups, marked, nmarked, cap, 0, ::getpid(), adopted ? ::getpgrp() : 0};
  for (int pass = 0; pass < 64; ++pass) {
    scan.added = 0;
    if (!proc::for_each_pid(freeze_visit, &scan)) break;
    if (scan.added == 0) break;
  }
  return scan.nmarked;
}

void signal_frozen(const pid_t* groups, std::size_t ngroups, const pid_t* marked, std::size_t n,
                   int sig) noexcept {
  for (std::size_t i = 0; i < ngroups; ++i) ::kill(-groups[i], sig);
  for (std::size_t i = 0; i < n; ++i) ::kill(marked[i], sig);
}

// The live processes in the groups, the live roots, with `adopted` every
// child of ours outside the program's own group, and every live process that
// descends from one of them.
std::vector<proc::Stat> live_tree(const std::vector<proc::Stat>& snap,
                                  const std::vector<pid_t>& groups,
                                  const std::vector<pid_t>& roots, bool adopted) {
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  std::unordered_multimap<pid_t, const proc::Stat*> children;
  std::vector<const proc::Stat*> queue;
  std::unordered_set<pid_t> seen;
  for (const auto& st : snap) {
    if (proc::state_is_gone(st.state) || st.pid == self || st.pid == 1) continue;
    children.emplace(st.ppid, &st);
    bool member = std::find(groups.begin(), groups.end(), st.pgrp) != groups.end() ||
                  std::find(roots.begin(), roots.end(), st.pid) != roots.end() ||
                  (adopted && st.ppid == self && st.pgrp != own_group && !is_kept_session(st.session));
    if (member && seen.insert(st.pid).second) queue.push_back(&st);
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    auto [b, e] = children.equal_range(queue[i]->pid);
    for (auto it = b; it != e; ++it)
      if (seen.insert(it->second->pid).second) queue.push_back(it->second);
  }
  std::vector<proc::Stat> out;
  out.reserve(queue.size());
  for (const auto* st : queue) out.push_back(*st);
  return out;
}

// Signals `pid` only while it is still the process we saw (same start time).
bool signal_if_same(pid_t pid, std::uint64_t start_time, int sig) {
  proc::Stat st;
  if (!proc::read_stat(pid, st) || st.start_time != start_time || proc::state_is_gone(st.state))
    return false;
  return ::kill(pid, sig) == 0;
}

// Ends the groups, the roots (with `adopted`, also our adopted orphans) and
// everything that descends from them: freeze and collect, TERM, up to
// `grace` for them to go (new descendants found meanwhile get TERM too),
// then freeze what is left and KILL it.
void kill_trees(const std::vector<pid_t>& groups, const std::vector<pid_t>& roots,
                std::chrono::milliseconds grace, bool adopted = false) {
  if (groups.empty() && roots.empty() && !adopted) return;
  // Every process of the tree seen so far, with its start time; once seen a
  // process stays ours even when its parent dies and it is reparented.
  std::unordered_map<pid_t, std::uint64_t> known;
  auto in_group = [&](pid_t pid) {
    proc::Stat st;
    return proc::read_stat(pid, st) && std::find(groups.begin(), groups.end(), st.pgrp) != groups.end();
  };
  auto alive = [&](pid_t pid, std::uint64_t start) {
    proc::Stat st;
    return proc::read_stat(pid, st) && st.start_time == start && !proc::state_is_gone(st.state);
  };
  auto alive_count = [&] {
    std::size_t n = 0;
    for (const auto& [pid, start] : known) n += alive(pid, start) ? 1 : 0;
    return n;
  };
  // Freezes the tree (starting from what is still alive of `known`) and
  // records it; gives the frozen processes.
  auto freeze = [&](std::vector<pid_t> seed) {
    const std::size_t initial = seed.size();
    seed.resize(initial + 8192);
    seed.resize(freeze_tree(groups.data(), groups.size(), seed.data(), initial, seed.size(), adopted));
    for (pid_t pid : seed) {
      proc::Stat st;
      if (proc::read_stat(pid, st)) known.emplace(pid, st.start_time);
    }
    return seed;
  };

  std::vector<pid_t> seed;
  for (pid_t r : roots)
    if (proc::is_alive(r)) seed.push_back(r);
  std::vector<pid_t> frozen = freeze(seed);

  if (grace.count() > 0) {
    // Members of a group get TERM once, through the group.
    std::vector<pid_t> outside;
    for (pid_t pid : frozen)
      if (!in_group(pid)) outside.push_back(pid);
    signal_frozen(groups.data(), groups.size(), outside.data(), outside.size(), SIGTERM);
    signal_frozen(groups.data(), groups.size(), frozen.data(), frozen.size(), SIGCONT);
    const auto deadline = Clock::now() + grace;
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(10)));
      std::vector<pid_t> known_pids;
      for (const auto& [pid, start] : known)
        if (alive(pid, start)) known_pids.push_back(pid);
      bool fresh = false;
      for (const auto& st : live_tree(proc::snapshot(), groups, known_pids, adopted)) {
        if (!known.emplace(st.pid, st.start_time).second) continue;
        fresh = true;
        signal_if_same(st.pid, st.start_time, SIGTERM);
      }
      if (!fresh && alive_count() == 0) return;
    }
  }

  // KILL: freeze what is left and everything it started, then kill it.
  std::vector<pid_t> left;
  for (const auto& [pid, start] : known)
    if (alive(pid, start)) left.push_back(pid);
  std::vector<pid_t> doomed = freeze(left);
  signal_frozen(groups.data(), groups.size(), doomed.data(), doomed.size(), SIGKILL);
  // SIGKILL is acted on at once except by a process inside an uninterruptible
  // wait; do not hang the caller on such a one.
  const auto kill_deadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < kill_deadline) {
    bool group_live = false;
    for (pid_t g : groups) group_live = group_live || group_has_live_member(g);
    if (!group_live && alive_count() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

// --- Child ---------------------------------------------------------------------------------

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, 0)),
      tracked_(o.tracked_),
      kill_on_drop_(o.kill_on_drop_),
      status_(std::move(o.status_)),
      in_(std::move(o.in_)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      pidfd_(std::move(o.pidfd_)) {}

Child& Child::operator=(Child&& o) noexcept {
  if (this != &o) {
    release();
    pid_ = std::exchange(o.pid_, 0);
    tracked_ = o.tracked_;
    kill_on_drop_ = o.kill_on_drop_;
    status_ = std::move(o.status_);
    in_ = std::move(o.in_);
    out_ = std::move(o.out_);
    err_ = std::move(o.err_);
    pidfd_ = std::move(o.pidfd_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ <= 0) return;
  if (!status_) {
    (void)try_wait();
    if (!status_ && kill_on_drop_) ::kill(pid_, SIGKILL);
  }
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(pid_);
    if (it != t.entries.end()) it->second.detached = true;
  }
  in_.reset();
  out_.reset();
  err_.reset();
  pidfd_.reset();
  pid_ = 0;
}

Result<ExitStatus> Child::wait() {
  if (pid_ <= 0) return fail("no child process to wait for");
  if (status_) return *status_;
  siginfo_t info{};
  for (;;) {
    std::memset(&info, 0, sizeof info);
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    return fail("waiting for process {}: {}", pid_, errno_text(errno));
  }
  status_ = status_from(info);
  note_status(pid_, *status_);
  return *status_;
}

Result<std::optional<ExitStatus>> Child::try_wait() {
  if (pid_ <= 0) return fail("no child process to wait for");
  if (status_) return status_;
  siginfo_t info{};
  int rc;
  do {
    std::memset(&info, 0, sizeof info);
    rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return fail("waiting for process {}: {}", pid_, errno_text(errno));
  if (info.si_pid == 0) return std::optional<ExitStatus>{};
  status_ = status_from(info);
  note_status(pid_, *status_);
  return status_;
}

void Child::kill() {
  // Only while the status is unread: until then the pid cannot have been
  // reaped and reused.
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

// --- spawn -----------------------------------------------------------------------------------

Result<std::filesystem::path> find_program_in(std::string_view name, std::string_view path_value) {
  if (name.empty() || holds_nul(name)) return fail("{}", errno_text(ENOENT));
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    if (is_executable_file(n.c_str())) return std::filesystem::path(n);
    struct stat st{};
    if (::stat(n.c_str(), &st) == 0) return fail("{}", errno_text(S_ISDIR(st.st_mode) ? EISDIR : EACCES));
    return fail("{}", errno_text(ENOENT));
  }
  std::size_t start = 0;
  while (start <= path_value.size()) {
    std::size_t colon = path_value.find(':', start);
    if (colon == std::string_view::npos) colon = path_value.size();
    // An empty PATH entry means the current folder.
    std::string cand = colon == start ? std::string(".") : std::string(path_value.substr(start, colon - start));
    cand += '/';
    cand += n;
    if (is_executable_file(cand.c_str())) return std::filesystem::path(cand);
    start = colon + 1;
  }
  return fail("{}", errno_text(ENOENT));
}

Result<std::filesystem::path> find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  return find_program_in(name, path != nullptr ? std::string_view(path) : "/usr/local/bin:/usr/bin:/bin");
}

Result<Child> spawn(const SpawnOptions& o) {
  init_once();
  if (holds_nul(o.program)) return fail("program name holds a NUL byte");
  for (const auto& a : o.args)
    if (holds_nul(a)) return fail("argument holds a NUL byte");
  auto env = TRY(build_env(o));

  auto exe = TRY(find_program_in(o.program, env.path ? std::string_view(*env.path)
                                                      : "/usr/local/bin:/usr/bin:/bin"));
  // The child changes folder before exec: a relative program path means the
  // program's own folder, so make it absolute here.
  std::error_code ec;
  if (exe.is_relative()) exe = std::filesystem::absolute(exe, ec);
  if (!o.cwd.empty()) {
    struct stat st{};
    if (::stat(o.cwd.c_str(), &st) != 0)
      return fail("working folder {} is not usable: {}", o.cwd.string(), errno_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail("working folder {} is not a folder", o.cwd.string());
  }

  std::vector<char*> argv;
  argv.reserve(o.args.size() + 2);
  argv.push_back(const_cast<char*>(o.program.c_str()));
  for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.entries.size() + 1);
  for (auto& e : env.entries) envp.push_back(e.data());
  envp.push_back(nullptr);

  UniqueFd in_rd, in_wr, out_rd, out_wr, err_rd, err_wr;
  if (o.in == StdioMode::pipe) TRY_VOID(make_pipe(in_rd, in_wr));
  if (o.out == StdioMode::pipe) TRY_VOID(make_pipe(out_rd, out_wr));
  if (o.err == StdioMode::pipe) TRY_VOID(make_pipe(err_rd, err_wr));

  FileActions fa;
  int rc = 0;
  auto stdio = [&](int target, StdioMode mode, int child_end, int oflag) {
    if (rc != 0) return;
    if (mode == StdioMode::null)
      rc = posix_spawn_file_actions_addopen(&fa.fa, target, "/dev/null", oflag, 0);
    else if (mode == StdioMode::pipe)
      rc = posix_spawn_file_actions_adddup2(&fa.fa, child_end, target);
  };
  stdio(0, o.in, in_rd.get(), O_RDONLY);
  stdio(1, o.out, out_wr.get(), O_WRONLY);
  stdio(2, o.err, err_wr.get(), O_WRONLY);
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3);
  if (rc == 0 && !o.cwd.empty()) rc = posix_spawn_file_actions_addchdir_np(&fa.fa, o.cwd.c_str());
  if (rc != 0) return fail("{}", errno_text(rc));

  SpawnAttr attr;
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr.at, &all);
  posix_spawnattr_setsigmask(&attr.at, &none);
  posix_spawnattr_setflags(&attr.at, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  {
    auto& t = table();
    std::shared_lock gate(t.spawn_gate);
    rc = ::posix_spawn(&pid, exe.c_str(), &fa.fa, &attr.at, argv.data(), envp.data());
    if (rc == 0) {
      std::lock_guard lock(t.mu);
      Entry e;
      e.tracked = o.track_tree;
      if (e.tracked) e.slot = claim_slot(pid);
      // The child leads a new session, so its pid is the session's id; kept
      // before any sweep can see the child.
      if (o.outlive_program) keep_session(pid);
      t.entries[pid] = e;
    }
  }
  if (rc != 0) return fail("{}", errno_text(rc));

  Child c;
  c.pid_ = pid;
  c.tracked_ = o.track_tree;
  c.kill_on_drop_ = o.kill_on_drop;
  c.in_ = std::move(in_wr);
  c.out_ = std::move(out_rd);
  c.err_ = std::move(err_rd);
  // The child is unreaped, so its pid cannot be reused before this.
  c.pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  return c;
}

Result<pid_t> start_detached(SpawnOptions opts) {
  opts.in = opts.out = opts.err = StdioMode::null;
  opts.track_tree = false;
  opts.kill_on_drop = false;
  opts.outlive_program = true;
  auto child = TRY(spawn(opts));
  return child.pid();
}

Result<Output> run_to_end(const SpawnOptions& opts) {
  return std::move(run_all_to_end({opts}).front());
}

Result<Output> run_to_end(const SpawnOptions& opts, std::string_view input) {
  return std::move(run_all_to_end({opts}, {input}).front());
}

std::vector<Result<Output>> run_all_to_end(const std::vector<SpawnOptions>& opts,
                                           const std::vector<std::string_view>& inputs) {
  struct Running {
    Child child;
    Output out;
    UniqueFd fds[2];  // standard output, standard error
    UniqueFd in;      // standard input while there is input left to write
    std::string_view input;
  };
  std::vector<Result<Output>> results;
  std::vector<std::optional<Running>> running(opts.size());
  results.reserve(opts.size());
  for (std::size_t i = 0; i < opts.size(); ++i) {
    auto child = spawn(opts[i]);
    if (!child) {
      results.push_back(tl::unexpected(std::move(child.error())));
      continue;
    }
    results.push_back(Output{});
    Running& r = running[i].emplace();
    if (i < inputs.size() && !inputs[i].empty() && child->stdin_fd() >= 0) {
      // Written as the child reads, beside its output, so a child that
      // answers before it has read everything never blocks us (or itself).
      r.in = child->take_stdin();
      r.input = inputs[i];
      ::fcntl(r.in.get(), F_SETFL, ::fcntl(r.in.get(), F_GETFL) | O_NONBLOCK);
    }
    child->close_stdin();
    r.fds[0] = child->take_stdout();
    r.fds[1] = child->take_stderr();
    r.child = std::move(*child);
  }
  char buf[65536];
  std::vector<pollfd> pfd;
  std::vector<std::pair<std::size_t, int>> owner;  // (command, stream: 0 out, 1 err, 2 in) of each pfd entry
  for (;;) {
    pfd.clear();
    owner.clear();
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (!running[i]) continue;
      for (int k = 0; k < 2; ++k) {
        if (!running[i]->fds[k]) continue;
        pfd.push_back({running[i]->fds[k].get(), POLLIN, 0});
        owner.emplace_back(i, k);
      }
      if (running[i]->in) {
        pfd.push_back({running[i]->in.get(), POLLOUT, 0});
        owner.emplace_back(i, 2);
      }
    }
    if (pfd.empty()) break;
    const int r = ::poll(pfd.data(), static_cast<nfds_t>(pfd.size()), -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      const std::string why = errno_text(errno);
      for (std::size_t i = 0; i < running.size(); ++i) {
        if (!running[i]) continue;
        bool open = running[i]->fds[0] || running[i]->fds[1];
        if (!open) continue;
        results[i] = fail("reading the output of process {}: {}", running[i]->child.pid(), why);
        running[i].reset();  // dropped as a single run drops it
      }
      break;
    }
    for (std::size_t k = 0; k < pfd.size(); ++k) {
      if (pfd[k].revents == 0) continue;
      auto& [i, stream] = owner[k];
      if (stream == 2) {
        Running& w = *running[i];
        const ssize_t put = ::write(pfd[k].fd, w.input.data(), w.input.size());
        if (put < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // A child that stopped reading (EPIPE) keeps what it took.
        if (put > 0) w.input.remove_prefix(static_cast<std::size_t>(put));
        if (put <= 0 || w.input.empty()) w.in.reset();
        continue;
      }
      ssize_t got = ::read(pfd[k].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        running[i]->fds[stream].reset();
        continue;
      }
      (stream == 0 ? running[i]->out.out : running[i]->out.err).append(buf, static_cast<std::size_t>(got));
    }
  }
  for (std::size_t i = 0; i < running.size(); ++i) {
    if (!running[i]) continue;
    running[i]->in.reset();
    auto status = running[i]->child.wait();
    if (!status) {
      results[i] = tl::unexpected(std::move(status.error()));
      continue;
    }
    running[i]->out.status = *status;
    results[i] = std::move(running[i]->out);
  }
  return results;
}

// --- the group table ----------------------------------------------------------------------------

void track(Child& child) {
  if (child.pid() <= 0 || child.tracked()) return;
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(child.pid());
  if (it == t.entries.end()) return;
  if (!it->second.tracked) {
    it->second.tracked = true;
    it->second.slot = claim_slot(child.pid());
  }
  child.tracked_ = true;
}

bool is_tracked(pid_t leader) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(leader);
  return it != t.entries.end() && it->second.tracked;
}

std::vector<pid_t> tracked_groups() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::vector<pid_t> out;
  for (const auto& [pid, e] : t.entries)
    if (e.tracked) out.push_back(pid);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {
struct KillTargets {
  std::vector<pid_t> groups, roots;
};
KillTargets targets_of(pid_t pid) {
  KillTargets k;
  if (pid <= 0) return k;
  if (is_tracked(pid))
    k.groups.push_back(pid);
  else if (proc::is_alive(pid) && descends_from_self(pid))
    k.roots.push_back(pid);
  return k;
}
}  // namespace

void kill_process_tree(pid_t pid, std::chrono::milliseconds grace) {
  auto k = targets_of(pid);
  kill_trees(k.groups, k.roots, grace);
  if (!k.groups.empty()) maybe_reap(pid);
}

void kill_process_trees(const std::vector<pid_t>& pids, std::chrono::milliseconds grace) {
  KillTargets all;
  for (pid_t pid : pids) {
    auto k = targets_of(pid);
    all.groups.insert(all.groups.end(), k.groups.begin(), k.groups.end());
    all.roots.insert(all.roots.end(), k.roots.begin(), k.roots.end());
  }
  kill_trees(all.groups, all.roots, grace);
  for (pid_t g : all.groups) maybe_reap(g);
}

void kill_tracked_trees(std::chrono::milliseconds grace) {
  auto groups = tracked_groups();
  // Without a live child nothing of ours is alive (see
  // ended_leader_group_may_live): only the kept leaders are left to reap.
  if (nothing_spawned_is_alive()) {
    for (pid_t g : groups) maybe_reap(g);
    return;
  }
  // Orphans adopted from our trees whose parent chain broke (a member in a
  // session of its own whose parent died) are still ours: as a subreaper
  // the program only adopts its own descendants. Children of other code
  // stay in the program's own group and are left alone.
  kill_trees(groups, {}, grace, true);
  for (pid_t g : groups) maybe_reap(g);
}

void kill_tracked_trees_now() noexcept {
  static std::atomic_flag busy = ATOMIC_FLAG_INIT;
  static pid_t groups[kMaxSlots];
  static pid_t marked[8192];
  if (busy.test_and_set()) return;  // another thread is sweeping already
  std::size_t n = 0;
  for (int i = 0; i < kMaxSlots; ++i) {
    pid_t g = g_slots[i].load();
    if (g > 0) groups[n++] = g;
  }
  std::size_t frozen = freeze_tree(groups, n, marked, 0, sizeof marked / sizeof marked[0], true);
  signal_frozen(groups, n, marked, frozen, SIGKILL);
  // SIGKILL takes effect asynchronously. Wait a little (bounded: this runs
  // in a crash) so the processes are gone, and can be reaped, before the
  // program itself dies.
  for (int round = 0; round < 100; ++round) {
    bool live = false;
    for (std::size_t i = 0; i < frozen && !live; ++i) live = proc::is_alive(marked[i]);
    for (std::size_t i = 0; i < n && !live; ++i) live = group_has_live_member(groups[i]);
    if (!live) break;
    timespec ts{0, 5 * 1000 * 1000};
    ::nanosleep(&ts, nullptr);
  }
  busy.clear();
}

void reap_ended_children_for_exit() noexcept {
  for (;;) {
    siginfo_t info{};
    int rc = ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 || info.si_pid == 0) return;
  }
}

std::vector<pid_t> tree_members(pid_t pid) {
  auto k = targets_of(pid);
  std::vector<pid_t> out;
  if (k.groups.empty() && k.roots.empty()) return out;
  for (const auto& st : live_tree(proc::snapshot(), k.groups, k.roots, false)) out.push_back(st.pid);
  std::sort(out.begin(), out.end());
  return out;
}

void reap_now() {
  auto& t = table();
  const pid_t self = ::getpid();
  const pid_t own_group = ::getpgrp();
  {
    // Adopted orphans: zombie children of ours that this layer did not
    // spawn and that are not in the program's own group (children of other
    // code, started without a new group, are left to that code).
    std::unique_lock gate(t.spawn_gate);
    for (const auto& st : proc::snapshot()) {
      if (st.ppid != self || !proc::state_is_gone(st.state) || st.pgrp == own_group) continue;
      {
        std::lock_guard lock(t.mu);
        if (t.entries.count(st.pid) != 0) continue;
      }
      int rc;
      do {
        rc = ::waitpid(st.pid, nullptr, WNOHANG);
      } while (rc < 0 && errno == EINTR);
    }
  }
  // Kept sessions with nothing alive any more give their slot back.
  {
    std::unordered_set<pid_t> live_sessions;
    for (const auto& st : proc::snapshot())
      if (!proc::state_is_gone(st.state)) live_sessions.insert(st.session);
    for (auto& slot : g_kept_sessions) {
      pid_t session = slot.load();
      if (session != 0 && live_sessions.count(session) == 0) slot.compare_exchange_strong(session, 0);
    }
  }
  // Children whose Child is gone: read their status.
  std::vector<pid_t> pending;
  {
    std::lock_guard lock(t.mu);
    for (const auto& [pid, e] : t.entries)
      if (e.detached && !e.status) pending.push_back(pid);
  }
  for (pid_t pid : pending) {
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    } while (rc < 0 && errno == EINTR);
    if (rc == 0 && info.si_pid != 0) {
      std::lock_guard lock(t.mu);
      auto it = t.entries.find(pid);
      if (it != t.entries.end() && !it->second.status) it->second.status = status_from(info);
    }
  }
  // Leaders with a known status: reap those whose group has emptied.
  std::vector<std::pair<pid_t, bool>> done;
  {
    std::lock_guard lock(t.mu);
    for (const auto& [pid, e] : t.entries)
      if (e.status) done.emplace_back(pid, e.tracked);
  }
  if (done.empty()) return;
  std::unordered_set<pid_t> live_groups;
  for (const auto& st : proc::snapshot())
    if (!proc::state_is_gone(st.state)) live_groups.insert(st.pgrp);
  for (const auto& [pid, tracked] : done)
    if (!tracked || live_groups.count(pid) == 0) reap_entry(pid);
}

}  // namespace tarnwick::platform
