/*
 * Keeps the registry that gives each session one current run, and the helpers around the shared
 * core state: event sending, permission lookup, session modes and stats. A run gets an abort flag
 * when it registers and must unregister with that same flag; registering the session again aborts
 * the earlier run, which can still learn through superseded() that it was replaced. mu_ guards the
 * runs, while ended_mu_ and a counter serve the waiters in wait_gone. Turbo permission comes from
 * the global mode or from a mark on the session or an ancestor, found through cached parent links.
 */
#include "engine/core_state.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/core_log.h"
#include "core/sessions.h"
#include "core/todo.h"

namespace tarnwick {

// ---- run registry ---------------------------------------------------------

util::AbortFlag RunRegistry::register_run(const std::string& session_id) {
  util::AbortFlag fresh;
  std::optional<util::AbortFlag> older;
  {
    std::unique_lock lk(mu_);
    auto it = runs_.find(session_id);
    if (it != runs_.end()) {
      older = it->second;
      // Remembered until the older run is released, so it still knows it was
      // replaced after the newer run has ended too.
      superseded_.push_back(it->second);
      it->second = fresh;
    } else {
      runs_.emplace(session_id, fresh);
    }
  }
  if (older) older->abort();  // the older run stops at its next check; wake callbacks run unlocked
  return fresh;
}

// Replaces a run only on behalf of that run itself: the caller's flag must still be the registered
// one and not aborted. Otherwise nothing changes and the caller gets none, so a run that was
// already replaced cannot push out its successor.
std::optional<util::AbortFlag> RunRegistry::register_if_current(const std::string& session_id,
                                                                const util::AbortFlag& current) {
  util::AbortFlag fresh;
  {
    std::unique_lock lk(mu_);
    auto it = runs_.find(session_id);
    if (it == runs_.end() || it->second != current || current.aborted()) return std::nullopt;
    superseded_.push_back(it->second);
    it->second = fresh;
  }
  // Comes after the swap, so by the time the old run sees its abort it is already listed as
  // superseded. The copy is needed because the parameter is const.
  util::AbortFlag(current).abort();
  return fresh;
}

bool RunRegistry::unregister_run(const std::string& session_id, const util::AbortFlag& flag) {
  std::unique_lock lk(mu_);
  return unregister_locked(lk, session_id, flag);
}

// Never blocks on mu_. None means the lock was not obtained and nothing was removed, so the run is
// still registered and the caller has to try again; true and false mean the same as in
// unregister_run.
std::optional<bool> RunRegistry::try_unregister_run(const std::string& session_id, const util::AbortFlag& flag) {
  std::unique_lock lk(mu_, std::try_to_lock);
  if (!lk.owns_lock()) return std::nullopt;
  return unregister_locked(lk, session_id, flag);
}

bool RunRegistry::unregister_locked(std::unique_lock<std::shared_mutex>& lk, const std::string& session_id,
                                    const util::AbortFlag& flag) {
  // Done before the ownership check, because a replaced run no longer owns the entry yet must
  // still leave this list, or its flag would stay there for good.
  std::erase(superseded_, flag);
  auto it = runs_.find(session_id);
  if (it == runs_.end() || it->second != flag) return false;  // a newer run owns the entry
  runs_.erase(it);
  // Released before ended_mu_ is taken, so the two locks are never held together here. The entry
  // must be gone before the counter rises, since wait_gone looks again as soon as it sees a new
  // value.
  lk.unlock();
  {
    std::lock_guard g(ended_mu_);
    ++ended_gen_;
  }
  ended_cv_.notify_all();
  return true;
}

bool RunRegistry::superseded(const util::AbortFlag& flag) const {
  std::shared_lock lk(mu_);
  return std::find(superseded_.begin(), superseded_.end(), flag) != superseded_.end();
}

std::optional<util::AbortFlag> RunRegistry::lookup(const std::string& session_id) const {
  std::shared_lock lk(mu_);
  auto it = runs_.find(session_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

bool RunRegistry::abort(const std::string& session_id) {
  std::shared_lock lk(mu_);
  auto it = runs_.find(session_id);
  if (it == runs_.end()) return false;
  it->second.abort();
  return true;
}

// Waits until the session has no run at all: if a newer run replaces the current one, the wait
// goes on for that one too. Gives false when a run is still registered at the deadline.
bool RunRegistry::wait_gone(const std::string& session_id, std::chrono::steady_clock::time_point deadline) const {
  for (;;) {
    std::uint64_t gen;
    {
      std::lock_guard g(ended_mu_);
      // Read before the lookup on purpose. A run that ends after the lookup then changes the
      // counter and the wait below returns at once; read afterwards, that end could be missed and
      // the caller would sleep until the deadline.
      gen = ended_gen_;
    }
    if (!lookup(session_id)) return true;
    std::unique_lock g(ended_mu_);
    // The counter rises for the end of a run in any session, so a wake only means looking again.
    // On a timeout one last lookup decides, which still catches a run that ended right at the
    // deadline.
    if (!ended_cv_.wait_until(g, deadline, [&] { return ended_gen_ != gen; })) return !lookup(session_id);
  }
}

std::size_t RunRegistry::size() const {
  std::shared_lock lk(mu_);
  return runs_.size();
}

// ---- core state -------------------------------------------------------------

std::shared_ptr<CoreState> new_core_state(Config config) {
  auto core = std::make_shared<CoreState>();
  core->config = std::move(config);
  // Reads the permissions from core->config, because the config parameter has been moved from by
  // now.
  core->permissions = permissions::compile_policy(core->config.permissions);
  core->events = util::broadcast<ServerEvent>(kEventBusSlots).first;  // the first receiver is dropped at once
  core->system_prompt_override = core->config.agent.system_prompt;
  core->extra_prompt = core->config.agent.extra_prompt;
  return core;
}

spans::TraceSink CoreState::trace_sink() const {
  // The sink captures its own copy of the sender and no reference to the core state, so it does
  // not depend on the CoreState object staying alive. usage_sinks does the same.
  auto tx = events;
  return [tx](const spans::TraceEvent& t) {
    tx.send(ServerEvent(ev::Trace{t.session_id, t.span_id, t.kind, t.name, t.detail, t.phase, t.ok, t.ms}));
  };
}

usage::UsageSinks CoreState::usage_sinks() const {
  usage::UsageSinks s;
  auto tx = events;
  s.send_event = [tx](const usage::UsageEvent& u) { tx.send(ServerEvent(ev::Usage{u.session_id, u.last, u.session})); };
  return s;
}

namespace server {

void emit(const CoreState& core, ServerEvent e) { core.events.send(std::move(e)); }

void emit_note(const CoreState& core, std::string_view session_id, std::string text) {
  emit(core, ev::Note{std::string(session_id), std::move(text)});
}

void emit_assistant_delta(const CoreState& core, std::string_view session_id, std::string text) {
  emit(core, ev::AssistantDelta{std::string(session_id), std::move(text)});
}

PermissionMode permission_mode(const CoreState& core) {
  const auto b = core.permission_mode.load();
  if (b == 1) return PermissionMode::manual;
  if (b == 2) return PermissionMode::turbo;
  // Any value other than 1 or 2 counts as the default mode.
  return PermissionMode::default_mode;
}

std::optional<std::vector<std::string>> turbo_sessions(const CoreState& core) {
  auto ids = core.turbo.with([](auto& map) {
    std::vector<std::string> out;
    out.reserve(map.size());
    for (const auto& [id, count] : map) out.push_back(id);
    return out;
  });
  // No marks gives none instead of an empty list, which lets permission_mode_for_session skip the
  // walk up the parents.
  if (ids.empty()) return std::nullopt;
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Marks are counted, so each call needs its own release_turbo_mark: after two adds and one release
// the session is still marked.
void add_turbo_mark(CoreState& core, const std::string& session_id) {
  core.turbo.with([&](auto& map) { ++map[session_id]; });
}

void release_turbo_mark(CoreState& core, const std::string& session_id) {
  core.turbo.with([&](auto& map) {
    auto it = map.find(session_id);
    if (it == map.end()) return;
    // The last release removes the entry instead of leaving a zero, because turbo_sessions lists
    // every key in the map whatever its count. Releasing an unmarked session does nothing.
    if (it->second <= 1) {
      map.erase(it);
    } else {
      --it->second;
    }
  });
}

// Walks from the session up through the cached parents. Gives true at the first id found in the
// list, false at a session known to have no parent, and the id itself when its parent is not
// cached. With A marked, C under B and B under A, it checks C, B, then A and gives true.
std::variant<bool, std::string> session_chain_contains(CoreState& core, const std::vector<std::string>& ids,
                                                       const std::string& session_id) {
  std::string cur = session_id;
  // Ends the walk even if the parent links form a loop. At most 16 ids are checked, the session
  // included, and a mark further up gives false.
  for (int step = 0; step < 16; ++step) {
    for (const auto& id : ids) {
      if (id == cur) return true;
    }
    auto link = core.parents.get(cur);
    // Two levels of optional: the outer one is empty when the link was never cached, the inner one
    // when the session is known to have no parent.
    if (!link) return cur;
    if (!*link) return false;
    cur = **link;
  }
  return false;
}

void load_session_chain(CoreState& core, const std::string& session_id) {
  auto rows = db::with_db(core.db, [session_id](const db::Db& d) { return db::session_ancestors(d, session_id); });
  // A failed load is ignored and leaves the cache as it was; permission_mode_for_session asks the
  // database itself when it meets an unknown link.
  if (rows) cache_parent_links(core, *rows);
}

void cache_parent_links(CoreState& core,
                        const std::vector<std::pair<std::string, std::optional<std::string>>>& rows) {
  core.parents.with([&](auto& map) {
    map.reserve(map.size() + rows.size());
    for (const auto& [id, parent] : rows) map.insert_or_assign(id, parent);
  });
}

PermissionMode permission_mode_for_session(CoreState& core, const std::string& session_id) {
  const PermissionMode byte = permission_mode(core);
  if (byte == PermissionMode::turbo) return byte;
  auto marked = turbo_sessions(core);
  if (!marked) return byte;
  auto answer = session_chain_contains(core, *marked, session_id);
  if (auto* yes = std::get_if<bool>(&answer)) return *yes ? PermissionMode::turbo : byte;
  // Loads from the first id without a cached link, since the links below it are already known, and
  // then repeats the whole walk.
  const std::string missing = std::get<std::string>(answer);
  auto rows = db::with_db(core.db, [missing](const db::Db& d) { return db::session_ancestors(d, missing); });
  // Turbo is granted only on a definite yes. A database failure, or a link still unknown after the
  // load, falls back to the global mode.
  if (!rows) return byte;
  cache_parent_links(core, *rows);
  answer = session_chain_contains(core, *marked, session_id);
  if (auto* yes = std::get_if<bool>(&answer); yes && *yes) return PermissionMode::turbo;
  return byte;
}

void wait_for_tool_gate(const CoreState& core, const std::string& session_id) {
  // Blocks the caller until every read listed in the session's gate is done; a session without a
  // gate goes straight on.
  if (auto gate = core.tool_gates.get(session_id))
    for (const auto& read : (*gate)->reads) read.wait();
}

SessionStats session_stats(const CoreState& core, const std::string& session_id) {
  return core.stats.get(session_id).value_or(SessionStats{});
}

void set_session_mode(CoreState& core, const std::string& session_id, bool build) {
  core.session_modes.set(session_id, build);
}

void set_shared_text(db::SharedText& cell, std::string_view text) { cell.set(std::string(text)); }

// A variable that is set but empty counts as unset. XDG_CONFIG_HOME=/x gives /x/tarnwick; failing
// that, HOME=/h gives /h/.config/tarnwick; with neither, the fallback is returned unchanged.
std::filesystem::path config_dir_or(const std::filesystem::path& fallback) {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg) return std::filesystem::path(xdg) / "tarnwick";
  const char* home = std::getenv("HOME");
  if (home && *home) return std::filesystem::path(home) / ".config" / "tarnwick";
  return fallback;
}

bool session_is_build_mode(const CoreState& core, const std::string& session_id) {
  // A session whose mode was never set counts as build mode.
  return core.session_modes.get(session_id).value_or(true);
}

namespace session_view {
std::filesystem::path workspace_for_session(CoreState& core, const std::string& session_id) {
  return db::session_workspace(core.db, core.workspace_roots, core.workspace, session_id);
}
}  // namespace session_view
}  // namespace server
}  // namespace tarnwick
