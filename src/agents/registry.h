// The sub-agent registry: every child agent started by `spawn` (or by
// company mode), keyed by its agent id (the id of its child session), with
// its state, inbox and report; the notification that wakes waiters when a
// child ends; and the per-parent slot table that bounds how many children
// of one parent run at once.
//
// One registry belongs to one core state (the core owns it through its
// sub-agent slot; two cores never share children). It keeps a weak link to
// that core so child tasks can hold the core for as long as they run.
//
// Thread-safety: every member may be called from any thread. Lock order: the
// registry lock (`mu_`) and the slot-table lock (`slots_mu_`) are never held
// together; a permit pool's lock is taken under neither. No lock is held
// across a wait: the waits below sleep on condition variables that release
// the registry lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agents/roles.h"
#include "util/abort.h"

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::subagent {

using Clock = std::chrono::steady_clock;

enum class AgentState : std::uint8_t { queued = 0, working = 1, done = 2, failed = 3, stopped = 4 };

// "queued", "working", "done", "failed", "stopped".
std::string_view agent_state_name(AgentState state);
// Queued and working count as running.
inline bool is_running(AgentState s) { return s == AgentState::queued || s == AgentState::working; }

struct AgentEntry {
  AgentRole role;
  std::string parent_id;            // the parent session
  std::string task;                 // as the parent gave it
  std::vector<std::string> inbox;   // parent messages not yet handed to the child
  std::optional<std::string> report;
  Clock::time_point started{};                // when it was first queued
  std::optional<Clock::time_point> finished;  // set at each end, cleared by a restart
  util::AbortFlag stop;                       // raised to stop the child; replaced by a restart
  bool background = false;
  bool collected = false;  // its latest report was handed to the parent (once only)
  AgentState state = AgentState::queued;
};

// Limits and folders that tests change.
struct AgentSettings {
  std::size_t keep_collected = 64;                 // finished, collected entries kept
  std::chrono::milliseconds stop_grace{5000};      // an aborted foreground spawn waits this long for its child
  std::filesystem::path user_roles_dir = subagent::user_roles_dir();
};

// A counting semaphore whose size can shrink while permits are out: a
// withdrawn permit disappears when it is next released.
class PermitPool {
 public:
  explicit PermitPool(std::size_t permits) : free_(permits) {}
  // Waits for a permit or the flag, whichever comes first; true with a permit.
  bool acquire(const util::AbortFlag& stop);
  void release();
  void add(std::size_t n);
  // Takes up to `n` free permits away at once; gives how many it took.
  std::size_t take_free(std::size_t n);
  // Takes `n` permits away as they are released.
  void withdraw_permits(std::size_t n);
  std::size_t free_permits() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t free_;      // guarded by mu_
  std::size_t owed_ = 0;  // guarded by mu_: releases that vanish instead of freeing a permit
};

// One permit held; released when the guard goes.
class Permit {
 public:
  Permit() = default;
  explicit Permit(std::shared_ptr<PermitPool> pool) : pool_(std::move(pool)) {}
  Permit(Permit&&) noexcept = default;
  Permit& operator=(Permit&& o) noexcept {
    reset();
    pool_ = std::move(o.pool_);
    return *this;
  }
  ~Permit() { reset(); }
  void reset() {
    if (pool_) pool_->release();
    pool_.reset();
  }

 private:
  std::shared_ptr<PermitPool> pool_;
};

class AgentRegistry : public std::enable_shared_from_this<AgentRegistry> {
 public:
  static std::shared_ptr<AgentRegistry> create(std::weak_ptr<CoreState> core);
  static std::shared_ptr<AgentRegistry> create(std::weak_ptr<CoreState> core, AgentSettings settings);

  const AgentSettings& settings() const { return settings_; }
  RoleSkipLog& skip_log() { return skip_log_; }
  // The core this registry belongs to; empty once it is gone.
  std::shared_ptr<CoreState> core() const { return core_.lock(); }

  // Runs `fn(entries)` under the registry lock; entries in insertion order.
  // `fn` must not wait or call back into the registry.
  using Entries = std::vector<std::pair<std::string, AgentEntry>>;
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(entries_);
  }
  std::optional<AgentEntry> copy(const std::string& id) const;

  // Inserts (replacing an entry of the same id, in its place), then prunes
  // finished, collected entries beyond `keep_collected`, oldest end first.
  void insert(const std::string& id, AgentEntry entry);

  // Wakes every waiter of `wait_agents_poll` (after each child's end).
  void notify_all();

  // Returns when none of `ids` is both registered and running, the flag is
  // raised, or the deadline passes (which of them is not reported).
  void wait_agents_poll(const std::vector<std::string>& ids, std::optional<Clock::time_point> deadline,
                        const util::AbortFlag& abort);

  // The permit pool of `parent_id` sized to `limit` (0 counts as 1), made or
  // resized under the slot-table lock; entries no child holds are dropped
  // first.
  std::shared_ptr<PermitPool> slot_for(const std::string& parent_id, std::size_t limit);

  // Counts the child tasks that have not ended, so a test can wait for them
  // before its core goes.
  void task_started();
  void task_ended();
  bool wait_tasks_ended(Clock::time_point deadline);

 private:
  AgentRegistry(std::weak_ptr<CoreState> core, AgentSettings settings)
      : core_(std::move(core)), settings_(std::move(settings)) {}
  static Entries::iterator find_in(Entries& entries, const std::string& id);

  std::weak_ptr<CoreState> core_;
  const AgentSettings settings_;
  RoleSkipLog skip_log_;

  mutable std::mutex mu_;
  std::condition_variable changed_;  // with mu_: a child ended (or the generation moved)
  Entries entries_;                  // guarded by mu_
  std::uint64_t generation_ = 0;     // guarded by mu_
  std::size_t live_tasks_ = 0;       // guarded by mu_

  struct Slot {
    std::size_t limit = 0;
    std::shared_ptr<PermitPool> pool;
  };
  std::mutex slots_mu_;
  std::unordered_map<std::string, Slot> slots_;  // guarded by slots_mu_
};

// The entry of `id` in `entries` (the caller holds the registry lock).
AgentEntry* find_agent(AgentRegistry::Entries& entries, const std::string& id);

}  // namespace tarnwick::subagent
