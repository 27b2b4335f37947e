// The shared application state (`CoreState`) and the engine's share of it.
//
// One CoreState is built by `server::open_core` at start-up and shared by
// reference counting with every front end, the HTTP API and every run (deep
// mode builds isolated copies, so nothing here is a global). Per-session maps
// sit behind plain mutexes held for one lookup or update, never across a
// wait; no two of them are ever held together. The run registry's lock may
// be held while an abort flag is set (never the other way round).
//
// Process-wide state that stays outside any core, and why:
//   - the panic handler (`util::set_panic_handler`, set by the crash
//     handling): a panic on any thread has one crash log to go to;
//   - the fatal-signal and exit hooks (`platform::install_fatal_handlers`):
//     signal dispositions belong to the process;
//   - the job table and its output-buffer limits (`tools::jobs`,
//     `jobs::detail::set_buffer_limits`) and the kill grace
//     (`tools::process::set_kill_grace`): child process groups belong to the
//     process, and every exit path must find and end all of them;
//   - the log sinks (`corelog::set_path_source`, `provider::set_log_sink`)
//     and the cache log's writer: one writer per log file, shared by every
//     core that writes there;
//   - state keyed by a folder or file on disk (the scratch folders'
//     registrations, the gap log's lock): two cores working in one folder
//     must see each other's;
//   - the HTTP client engine and the page checker's server: one thread and
//     one listening socket serve every caller;
//   - the files removed on every exit path (`platform::remove_at_exit`) and
//     the terminal's saved mode (`platform::terminal::restore_console`):
//     signal handlers cannot reach a core;
//   - the per-process counters in names on disk (snapshot ids, worker
//     worktree names, the writer's temp files): names made by two cores of
//     one process must differ;
//   - the lock around a skill folder's `baked.txt`: the file is shared by
//     every core;
//   - the `*_for_tests` setters, which take a `util::TestAccess` key that
//     only tests can make.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/config.h"
#include "core/db.h"
#include "core/effort.h"
#include "core/sessions.h"
#include "core/span.h"
#include "core/usage.h"
#include "engine/browser.h"
#include "engine/events.h"
#include "engine/mcp_link.h"
#include "engine/pins.h"
#include "engine/subagent_link.h"
#include "provider/provider_slot.h"
#include "tools/permissions.h"
#include "tools/runner.h"
#include "util/abort.h"
#include "util/channel.h"

namespace tarnwick {

namespace gui::read_ahead {
class EntryMap;
}

inline constexpr std::size_t kEventBusSlots = 4096;

enum class PermissionMode : std::uint8_t { default_mode = 0, manual = 1, turbo = 2 };

// The answer a waiting tool call gets for its approval.
struct ApprovalDecision {
  bool allowed = false;
  bool always = false;
  std::string reason;  // "user", "always", "timeout", "abort", "turbo"
};

struct PendingApproval {
  ServerEvent event;  // the approval_needed event that announced it
  util::OneShotSender<ApprovalDecision> reply;
};

struct SessionStats {
  std::uint64_t added = 0, deleted = 0, writes = 0, edits = 0, commands = 0, hints = 0;
  bool operator==(const SessionStats&) const = default;
};

struct TurboProgress {
  std::optional<std::uint64_t> fingerprint;
  std::vector<std::string> open_todos;
  std::uint32_t stalls = 0;
};

// The prompt-cache fingerprints of a session's latest request: the tool
// list's and each message's.
struct PromptPrints {
  std::uint64_t tools = 0;
  std::vector<std::uint64_t> messages;
};

struct ProviderStatus {
  std::uint64_t round_trip_ms = 0;
  bool online = false;
  std::string text;
};

// What the usage report shows about the latest run; the engine fills it.
struct ReportSlot {
  std::string session_id;
  std::string text;
};

// The project map's changed paths for a session, asked of git when its run
// starts (beside the pre-run snapshot, which sees the same tree). The run's
// first prompt takes it instead of asking again; the run drops it after its
// turn. `paths` gives what `changes::changed_paths_for_map` gave.
struct MapChangesAhead {
  std::filesystem::path workspace;
  std::shared_ptr<std::shared_future<std::vector<std::string>>> paths;
};

// The reads a session's round takes of the tree before anything may change
// it (the pre-run snapshot and fingerprint). They run beside the round's
// first model request; its tool calls wait for them before the first call
// that may change the tree (read-only tools run beside them).
struct ToolGate {
  std::vector<std::shared_future<void>> reads;
};

// A per-session map behind its own mutex.
template <class V>
class SessionMap {
 public:
  std::optional<V> get(const std::string& id) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void set(const std::string& id, V v) {
    std::lock_guard lk(mu_);
    map_.insert_or_assign(id, std::move(v));
  }
  void erase(const std::string& id) {
    std::lock_guard lk(mu_);
    map_.erase(id);
  }
  bool contains(const std::string& id) const {
    std::lock_guard lk(mu_);
    return map_.count(id) != 0;
  }
  template <class F>
  auto with(F&& fn) {
    std::lock_guard lk(mu_);
    return fn(map_);
  }
  template <class F>
  auto with(F&& fn) const {
    std::lock_guard lk(mu_);
    return fn(static_cast<const std::unordered_map<std::string, V>&>(map_));
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, V> map_;
};

// Session id -> the abort flag of its registered run. The run-ended
// notification wakes everyone waiting for an entry to go.
class RunRegistry {
 public:
  util::AbortFlag register_run(const std::string& session_id);
  bool unregister_run(const std::string& session_id, const util::AbortFlag& flag);
  // unregister_run without waiting for the lock: nothing when it is busy.
  std::optional<bool> try_unregister_run(const std::string& session_id, const util::AbortFlag& flag);
  // Holds the write lock until the guard goes, keeping the registry busy
  // (tests of the release fallback use it).
  [[nodiscard]] std::unique_lock<std::shared_mutex> hold() { return std::unique_lock(mu_); }
  // Registers a new run for the session only while `current` is still its
  // registered run and is not set, both tested and the new run inserted under
  // one hold of the write lock; `current` is then set like a replaced run.
  // Nothing when a newer message or a Stop got there first.
  std::optional<util::AbortFlag> register_if_current(const std::string& session_id, const util::AbortFlag& current);
  std::optional<util::AbortFlag> lookup(const std::string& session_id) const;
  // True when a newer run of the same session replaced this one and this one
  // has not been released yet.
  bool superseded(const util::AbortFlag& flag) const;
  // Aborts the registered run; true when there was one.
  bool abort(const std::string& session_id);
  // Waits until the session has no entry; false at the deadline.
  bool wait_gone(const std::string& session_id, std::chrono::steady_clock::time_point deadline) const;
  std::size_t size() const;

 private:
  // Removes the entry when `flag` still owns it; releases `lk` before waking
  // the waiters.
  bool unregister_locked(std::unique_lock<std::shared_mutex>& lk, const std::string& session_id,
                         const util::AbortFlag& flag);
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, util::AbortFlag> runs_;  // guarded by mu_
  std::vector<util::AbortFlag> superseded_;                // guarded by mu_; replaced, not yet released
  mutable std::mutex ended_mu_;
  mutable std::condition_variable ended_cv_;
  std::uint64_t ended_gen_ = 0;  // guarded by ended_mu_
};

struct CoreState;

// What a run produces at its end.
struct RunOutcome {
  bool ok = true;
  std::optional<std::string> text;     // success: a final text to store and publish
  std::optional<std::string> message;  // failure: the message
  static RunOutcome success(std::optional<std::string> t = std::nullopt) { return {true, std::move(t), {}}; }
  static RunOutcome failure(std::string m) { return {false, {}, std::move(m)}; }
};

// The body of a run: everything between registration and publishing.
using RunPipeline =
    std::function<RunOutcome(CoreState& core, const std::string& session_id, const std::string& text,
                             const util::AbortFlag& abort)>;

// Timers and limits that tests shrink.
struct EngineTimings {
  std::chrono::milliseconds keep_alive{15000};     // SSE keep-alive
  std::chrono::milliseconds delete_wait{10000};    // a delete waits this long for the run to stop
  std::size_t max_event_streams = 256;             // concurrent SSE clients; beyond: 503
  std::chrono::milliseconds reply_retry_pause{1000};    // the agent loop's pause before asking again
  std::chrono::milliseconds netwatch_interval{1500};    // connectivity watch: sleep before each probe
  std::chrono::milliseconds netwatch_probe_limit{2500};  // connectivity watch: one probe's limit
};

struct CoreState {
  Config config;
  std::filesystem::path workspace;
  std::filesystem::path data_dir;
  db::Db db;
  PermissionPolicy permissions;
  util::BroadcastSender<ServerEvent> events;

  // Pending approvals, in the order they were raised.
  mutable std::mutex approvals_mu;
  std::vector<std::pair<std::string, PendingApproval>> pending_approvals;  // guarded by approvals_mu

  RunRegistry runs;
  SessionMap<SessionStats> stats;
  std::shared_ptr<provider::ProviderSlot> provider;
  SessionMap<bool> session_modes;  // true: build
  SessionMap<BrivaneLevel> brivane_levels;  // set by `/brivane`; a session without one uses the configuration
  db::TodoStore todos;
  std::mutex provider_status_mu;
  std::optional<ProviderStatus> provider_status;  // guarded by provider_status_mu
  std::mutex report_slot_mu;
  std::optional<ReportSlot> report_slot;  // guarded by report_slot_mu
  std::shared_mutex system_prompt_mu;
  std::optional<std::string> system_prompt_override;  // guarded by system_prompt_mu
  std::optional<std::string> extra_prompt;
  // Chats marked turbo for the permission gate (a chat counts as turbo when
  // it or an ancestor has an entry), each with the number of holds on it
  // (a mission holds one on every chat it opens). An entry is never 0: the
  // last release erases it.
  SessionMap<std::uint32_t> turbo;
  db::WorkspaceCache workspace_roots;
  SessionMap<std::optional<std::string>> parents;
  SessionMap<TurboProgress> turbo_progress;
  SessionMap<std::string> session_records;
  SessionMap<pins::Pins> pins;  // the pins of the session's latest plain request
  // Provider messages at the session's last failed automatic compaction: no
  // new attempt until the history has changed.
  SessionMap<std::size_t> failed_compactions;
  SessionMap<PromptPrints> prompt_prints;  // the session's previous request, for the cache log's reason
  SessionMap<std::string> project_maps;    // the system prompt's project map, rendered once per session
  SessionMap<std::optional<std::string>> lessons;  // the system prompt's lessons, read once per session
  SessionMap<MapChangesAhead> map_changes_ahead;  // the running turn's first prompt takes it
  SessionMap<std::shared_ptr<const ToolGate>> tool_gates;  // the running round's, while it has one
  // The session-keyed tables above whose entries outlive a run: a deleted
  // session's entries go from each of them (`server::frontend::forget_session`,
  // which also empties `workspace_roots` and runs the `forget_hooks`). A new
  // per-session table belongs here unless it empties itself. `tool_gates`
  // does: its entry lives only while a round runs and that round removes it,
  // and dropping it any earlier would let the round's tool calls change the
  // tree before its pre-run snapshot has read it.
  auto per_session_tables() {
    return std::tie(stats, session_modes, brivane_levels, turbo, parents, turbo_progress, session_records, pins,
                    failed_compactions, prompt_prints, project_maps, lessons, map_changes_ahead);
  }
  std::filesystem::path config_dir;
  util::Notify provider_wakeup;
  std::atomic<std::uint8_t> permission_mode{0};
  // The desktop preview panel's link; empty without a panel. Only the desktop
  // window fills it; readers copy the link and let go of the lock at once.
  mutable std::mutex panel_mu;
  std::optional<browser::PanelLink> panel;  // guarded by panel_mu
  // The connected MCP servers; empty without any (no MCP tools are offered
  // and every MCP tool call answers "not connected"). Set by the start-up
  // seam before the core is shared, never changed afterwards, so it is read
  // without a lock.
  std::shared_ptr<const server::McpLink> mcp;
  // The sub-agent module's link (subagent_link.h); empty without sub-agents.
  // Set by its start-up seam before the core is shared.
  std::shared_ptr<const SubagentLink> subagents;
  // The desktop window's read-ahead results (gui/read_ahead.h), one map per
  // core, so a deep attempt's copy keeps its own; empty without the window
  // module. Set by its start-up seam before the core is shared; the engine
  // only carries it (the run start reaches it through the pipeline hooks).
  std::shared_ptr<gui::read_ahead::EntryMap> read_ahead;

  EngineTimings timings;
  tools::RunnerSettings tool_runner;  // the built-in tools' settings (tests point the web search at local servers)
  RunPipeline run_pipeline;  // empty: one plain turn (`agent_loop::single_turn_body`)
  // Called on the turn's thread as each step of an agent-loop turn begins;
  // empty in the product. Tests throw from it to stand for a library that
  // throws inside a phase.
  std::function<void(const std::string& session_id)> turn_step_probe;
  // Called on a background run's task just before its body
  // (`run::spawn_run`); empty in the product. Tests throw from it to stand
  // for a body that throws.
  std::function<void(const std::string& session_id)> run_body_probe;
  // Called per session by forget_session, for per-session state a module
  // above the engine keeps outside this struct.
  std::vector<std::function<void(const std::string&)>> forget_hooks;

  // The sinks of earlier modules, pointed at this state's bus.
  spans::TraceSink trace_sink() const;
  usage::UsageSinks usage_sinks() const;
};

using Core = std::shared_ptr<CoreState>;

// A core state without a database or provider, with a fresh bus: the base
// that open_core fills and that tests use.
std::shared_ptr<CoreState> new_core_state(Config config);

namespace server {

void emit(const CoreState& core, ServerEvent e);
void emit_note(const CoreState& core, std::string_view session_id, std::string text);
void emit_assistant_delta(const CoreState& core, std::string_view session_id, std::string text);

PermissionMode permission_mode(const CoreState& core);
PermissionMode permission_mode_for_session(CoreState& core, const std::string& session_id);
SessionStats session_stats(const CoreState& core, const std::string& session_id);
// Waits until the session's running round has its pre-run reads of the tree
// (`ToolGate`); at once when it has none. Whatever may change the session's
// tree calls it first.
void wait_for_tool_gate(const CoreState& core, const std::string& session_id);
// The chats with a turbo mark, sorted; none when no chat has one.
std::optional<std::vector<std::string>> turbo_sessions(const CoreState& core);
// Takes one hold on the chat's turbo mark (creating it at 1).
void add_turbo_mark(CoreState& core, const std::string& session_id);
// Gives one hold back; the mark goes with the last one. A chat without a
// mark is left alone.
void release_turbo_mark(CoreState& core, const std::string& session_id);
// Yes/no, or the first id whose parent is not cached.
std::variant<bool, std::string> session_chain_contains(CoreState& core, const std::vector<std::string>& ids,
                                                       const std::string& session_id);
void cache_parent_links(CoreState& core,
                        const std::vector<std::pair<std::string, std::optional<std::string>>>& rows);
// Loads the session's ancestor chain from the database and caches its
// parent links. A failed lookup caches nothing.
void load_session_chain(CoreState& core, const std::string& session_id);
void set_session_mode(CoreState& core, const std::string& session_id, bool build);
// A session without a stored mode counts as build.
bool session_is_build_mode(const CoreState& core, const std::string& session_id);
void set_shared_text(db::SharedText& cell, std::string_view text);
std::filesystem::path config_dir_or(const std::filesystem::path& fallback);

namespace session_view {
// The session's workspace root (cached), or the core's default workspace
// when the session has no folder or its folder is gone.
std::filesystem::path workspace_for_session(CoreState& core, const std::string& session_id);
}  // namespace session_view

namespace http {
// The run pipeline reads the mode under this name as well.
using server::session_is_build_mode;
}  // namespace http
}  // namespace server
}  // namespace tarnwick
