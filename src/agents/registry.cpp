/*
 * Records agents by id, lets callers wait for them to end, and limits how many run under each
 * parent through counted permits. Entries and the live task count are guarded by mu_, the
 * per-parent pools by slots_mu_, and each pool has a lock of its own. Waiters sleep on changed_
 * and check again when notify_all, task_ended or an abort wakes them, so code that changes an
 * entry's state must signal afterwards.
 */
#include "agents/registry.h"

#include <algorithm>

namespace tarnwick::subagent {

std::string_view agent_state_name(AgentState state) {
  switch (state) {
    case AgentState::queued: return "queued";
    case AgentState::working: return "working";
    case AgentState::done: return "done";
    case AgentState::failed: return "failed";
    case AgentState::stopped: return "stopped";
  }
  return "failed";
}

bool PermitPool::acquire(const util::AbortFlag& stop) {
  // The callback takes and drops mu_ so that an abort cannot slip between a waiter's check and its
  // sleep. Because lk is declared later, it unlocks before this registration is torn down.
  util::WakeRegistration wake = stop.on_abort([this] {
    { std::lock_guard g(mu_); }
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return free_ > 0 || stop.aborted(); });
  // A free permit wins over an abort, so true does not mean that stop is clear. Each true needs
  // one release().
  if (free_ == 0) return false;
  --free_;
  return true;
}

void PermitPool::release() {
  {
    std::lock_guard lk(mu_);
    // A permit withdrawn while in use is swallowed here instead of becoming free, and no waiter is
    // woken.
    if (owed_ > 0) {
      --owed_;
      return;
    }
    ++free_;
  }
  cv_.notify_one();
}

void PermitPool::add(std::size_t n) {
  {
    std::lock_guard lk(mu_);
    free_ += n;
  }
  cv_.notify_all();
}

std::size_t PermitPool::take_free(std::size_t n) {
  std::lock_guard lk(mu_);
  // Capping at free_ keeps the unsigned count from wrapping; the caller learns from the result how
  // many are still to be withdrawn.
  const std::size_t took = std::min(n, free_);
  free_ -= took;
  return took;
}

void PermitPool::withdraw_permits(std::size_t n) {
  std::lock_guard lk(mu_);
  owed_ += n;
}

std::size_t PermitPool::free_permits() const {
  std::lock_guard lk(mu_);
  return free_;
}

std::shared_ptr<AgentRegistry> AgentRegistry::create(std::weak_ptr<CoreState> core) {
  return create(std::move(core), AgentSettings{});
}

std::shared_ptr<AgentRegistry> AgentRegistry::create(std::weak_ptr<CoreState> core, AgentSettings settings) {
  return std::shared_ptr<AgentRegistry>(new AgentRegistry(std::move(core), std::move(settings)));
}

AgentRegistry::Entries::iterator AgentRegistry::find_in(Entries& entries, const std::string& id) {
  return std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == id; });
}

// The pointer aims into the list itself, so use it only under the lock that guards the list and
// before entries are erased.
AgentEntry* find_agent(AgentRegistry::Entries& entries, const std::string& id) {
  for (auto& [key, entry] : entries)
    if (key == id) return &entry;
  return nullptr;
}

std::optional<AgentEntry> AgentRegistry::copy(const std::string& id) const {
  std::lock_guard lk(mu_);
  for (const auto& [key, entry] : entries_)
    if (key == id) return entry;
  return std::nullopt;
}

void AgentRegistry::insert(const std::string& id, AgentEntry entry) {
  std::lock_guard lk(mu_);
  if (auto it = find_in(entries_, id); it != entries_.end())
    it->second = std::move(entry);
  else
    entries_.emplace_back(id, std::move(entry));

  std::vector<std::pair<Clock::time_point, std::string>> done;
  // Running or uncollected entries are never dropped. An ended entry without an end time is ranked
  // by its start.
  for (const auto& [key, e] : entries_)
    if (!is_running(e.state) && e.collected) done.emplace_back(e.finished.value_or(e.started), key);
  if (done.size() <= settings_.keep_collected) return;
  std::stable_sort(done.begin(), done.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const std::size_t drop = done.size() - settings_.keep_collected;
  // With 5 to keep and 7 collected, the two oldest go. Each is looked up again by id, since an
  // erase can invalidate earlier iterators.
  for (std::size_t i = 0; i < drop; ++i) entries_.erase(find_in(entries_, done[i].second));
}

void AgentRegistry::notify_all() {
  {
    std::lock_guard lk(mu_);
    ++generation_;
  }
  changed_.notify_all();
}

void AgentRegistry::wait_agents_poll(const std::vector<std::string>& ids, std::optional<Clock::time_point> deadline,
                                     const util::AbortFlag& abort) {
  util::WakeRegistration wake = abort.on_abort([this] {
    { std::lock_guard g(mu_); }
    changed_.notify_all();
  });
  const Clock::time_point until = deadline.value_or(util::kNoDeadline);
  std::unique_lock lk(mu_);
  // The check and the sleep share the lock, so an end between them is never missed.
  while (true) {
    bool any_running = false;
    // Unknown ids count as ended, so an empty list returns at once.
    for (const auto& id : ids)
      if (auto it = find_in(entries_, id); it != entries_.end() && is_running(it->second.state)) any_running = true;
    if (!any_running || abort.aborted()) return;
    if (until == util::kNoDeadline) {
      changed_.wait(lk);
    } else if (changed_.wait_until(lk, until) == std::cv_status::timeout) {
      return;
    }
  }
}

std::shared_ptr<PermitPool> AgentRegistry::slot_for(const std::string& parent_id, std::size_t limit) {
  // A pool of zero permits would block every acquire until its abort.
  if (limit == 0) limit = 1;
  std::lock_guard lk(slots_mu_);
  // A count of 1 means only the map still holds the pool. Users must therefore keep their pointer
  // while they hold or await a permit, or the next call starts a fresh pool.
  std::erase_if(slots_, [](const auto& kv) { return kv.second.pool.use_count() == 1; });
  auto [it, made] = slots_.try_emplace(parent_id);
  Slot& slot = it->second;
  if (made) {
    slot.limit = limit;
    slot.pool = std::make_shared<PermitPool>(limit);
  } else if (limit > slot.limit) {
    slot.pool->add(limit - slot.limit);
    slot.limit = limit;
  } else if (limit < slot.limit) {
    const std::size_t cut = slot.limit - limit;
    const std::size_t took = slot.pool->take_free(cut);
    // Going from 4 to 2 with one permit free takes that one now and leaves one owed, which the
    // next release pays.
    if (took < cut) slot.pool->withdraw_permits(cut - took);
    slot.limit = limit;
  }
  return slot.pool;
}

void AgentRegistry::task_started() {
  std::lock_guard lk(mu_);
  ++live_tasks_;
}

void AgentRegistry::task_ended() {
  {
    std::lock_guard lk(mu_);
    --live_tasks_;
    ++generation_;
  }
  changed_.notify_all();
}

bool AgentRegistry::wait_tasks_ended(Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  // Returns false when the deadline passes with tasks still alive; with none alive it returns true
  // without sleeping.
  return changed_.wait_until(lk, deadline, [&] { return live_tasks_ == 0; });
}

}  // namespace tarnwick::subagent
