/*
 * Offers the model the `spawn` and `agent` tools and carries out `spawn`, from checking its
 * arguments to returning the child's report. A child is a session of its own, and its session id
 * is also its key in the registry. `enqueue_agent` stores the session and the entry, then
 * `spawn_agent_task` runs the child on a separate task. Parent and child meet in the registry
 * entry, which holds state, report, inbox and stop flag and is read and changed under the
 * registry's lock. Foreground reports return as the tool's result, while background ones can be
 * picked up through `messages_for_agent`.
 */
#include "agents/subagent.h"

#include <fmt/format.h>

#include "agents/child_run.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/browser.h"
#include "engine/core_state.h"
#include "tools/tool_helpers.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::subagent {
namespace fs = std::filesystem;

namespace {

// The roles of the session's folder, read on the blocking pool.
Result<std::vector<AgentRole>> roles_for_session(CoreState& core, AgentRegistry& agents,
                                                 const std::string& session_id) {
  // The session's folder is looked up first because it decides which project roles apply. Files
  // that are skipped go to the registry's log, which writes each distinct line once although this
  // runs for every tool list and every `spawn`.
  return db::run([&]() -> Result<std::vector<AgentRole>> {
    const fs::path ws = db::session_workspace(core.db, core.workspace_roots, core.workspace, session_id);
    return load_roles(ws, agents.settings().user_roles_dir, &agents.skip_log());
  });
}

// The pointer leads into `roles`, so the vector must outlive it and stay unchanged. The name must
// match exactly.
const AgentRole* find_role(const std::vector<AgentRole>& roles, const std::string& name) {
  for (const auto& r : roles)
    if (r.name == name) return &r;
  return nullptr;
}

}  // namespace

// Each role appears twice: as a line "- name: description" for the model to choose by, and in the
// enum that limits what `subagent` may be.
provider::ToolSpec subagent_tool_spec(const std::vector<AgentRole>& roles) {
  std::string lines;
  json names = json::array();
  for (const auto& r : roles) {
    if (!lines.empty()) lines += '\n';
    lines += fmt::format("- {}: {}", r.name, r.description);
    names.push_back(r.name);
  }
  const std::string description = fmt::format(
      "Run a subagent on one task in its own session. Roles:\n{}\n\nIndependent parts: one spawn each, in the same "
      "turn (they run in parallel). The agent cannot see this chat: give the goal, the files, what done looks like. "
      "Workers get separate files. Asked for agents: spawn at once. Small tasks: do them yourself, spawning costs "
      "more.",
      lines);
  json params = {
      {"type", "object"},
      {"properties",
       {{"subagent", {{"type", "string"}, {"enum", names}}},
        {"task", {{"type", "string"}}},
        {"background", {{"type", "boolean"}, {"description", "Return at once; get the report with agent wait"}}}}},
      {"required", json::array({"subagent", "task"})},
  };
  return tools::tool_spec("spawn", description, std::move(params));
}

provider::ToolSpec agent_tool_spec() {
  json params = {
      {"type", "object"},
      {"properties",
       {{"action", {{"type", "string"}, {"enum", json::array({"wait", "send", "stop", "list"})}}},
        {"ids", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"id", {{"type", "string"}}},
        {"message", {{"type", "string"}}},
        {"timeout_secs", {{"type", "integer"}, {"description", "wait: default 600"}}}}},
      {"required", json::array({"action"})},
  };
  return tools::tool_spec("agent",
                          "Manage spawned agents. wait: block until they finish and get their reports (no ids = "
                          "every unread one). send: message an agent; a finished one starts again with it. stop: "
                          "stop one. list: ids, roles, states.",
                          std::move(params));
}

std::vector<provider::ToolSpec> subagent_tools(CoreState& core, AgentRegistry& agents, const std::string& session_id) {
  auto roles = roles_for_session(core, agents, session_id);
  // If the roles cannot be loaded, the built-in ones are offered so the tools do not vanish from
  // the turn. `call_subagent_tool` is stricter and returns the error.
  return {subagent_tool_spec(roles ? *roles : builtin_roles()), agent_tool_spec()};
}

// None stands for the core's own workspace, so a value means the session works in a different
// folder.
std::optional<fs::path> session_workspace(CoreState& core, const std::string& session_id) {
  fs::path ws = db::session_workspace(core.db, core.workspace_roots, core.workspace, session_id);
  if (ws == core.workspace) return std::nullopt;
  return ws;
}

void release_preview_panel(CoreState& core, const std::string& session_id) {
  std::optional<browser::PanelLink> link;
  {
    // Only the copy is made under `panel_mu`; the release runs after the lock is gone, so other
    // users of the panel do not wait for it.
    std::lock_guard lk(core.panel_mu);
    link = core.panel;
  }
  if (link) browser::release_hold(*link, session_id);
}

server::agent_loop::SubagentIdentity status_head_of(const std::string& agent_id, const AgentEntry& entry) {
  return {agent_id, entry.parent_id, entry.role.name, entry.task};
}

void emit_agent_status(const CoreState& core, const server::agent_loop::SubagentIdentity& head, std::string_view state,
                       std::string detail) {
  server::emit(core, ev::AgentStatus{head.agent_id, head.parent_id, head.name, head.task, std::string(state),
                                     std::move(detail)});
}

// Blocks the calling turn until a foreground child ends, but returns right after queueing for a
// background one. Wrong arguments give an error before any session is created, and the texts about
// the role list the valid names so the model can correct its call.
Result<std::string> call_subagent_tool(CoreState& core, AgentRegistry& agents, const std::string& session_id,
                                       const json& args, const util::AbortFlag& abort) {
  // Let a child take the panel; the roles of the session's folder.
  release_preview_panel(core, session_id);
  auto roles = roles_for_session(core, agents, session_id);
  if (!roles) return tl::unexpected(std::move(roles.error()));

  // The arguments.
  const json* sub = args.is_object() && args.contains("subagent") ? &args["subagent"] : nullptr;
  if (!sub || !sub->is_string())
    return tl::unexpected(Error(fmt::format("missing `subagent` (one of: {})", role_names(*roles))));
  const json* task = args.is_object() && args.contains("task") ? &args["task"] : nullptr;
  if (!task || !task->is_string() || util::utf8::is_blank(task->get_ref<const std::string&>()))
    return tl::unexpected(Error("missing `task` — give the subagent a complete task"));
  const std::string name = sub->get<std::string>();
  const AgentRole* role = find_role(*roles, name);
  if (!role)
    return tl::unexpected(Error(fmt::format("unknown subagent `{}` (available: {})", name, role_names(*roles))));
  // Both required arguments were found above, so `args` is an object by now. Anything but a real
  // boolean counts as false: the string "true" leads to a foreground wait.
  const bool background = args.contains("background") && args["background"].is_boolean() && args["background"].get<bool>();

  // Queue the child.
  auto id = enqueue_agent(core, agents, *role, task->get<std::string>(), session_id, background);
  if (!id) return tl::unexpected(std::move(id.error()));

  // Background: at once.
  if (background)
    return fmt::format(
        "[subagent `{}` → session {} · started in the background]\nGet its report with agent {{\"action\": \"wait\", "
        "\"ids\": [\"{}\"]}}.",
        role->name, *id, *id);

  // Foreground: wait without a limit; an abort stops the child.
  agents.wait_agents_poll({*id}, std::nullopt, abort);
  // The abort is tested before the entry, so a report that arrives together with an abort is not
  // returned as a result.
  if (abort.aborted()) {
    stop_agent(agents, *id);
    // Gives the child up to `stop_grace` to wind down. A new flag is passed because `abort` is
    // already raised and could not serve for a further wait.
    agents.wait_agents_poll({*id}, util::deadline_after(agents.settings().stop_grace), util::AbortFlag());
    return tl::unexpected(Error(fmt::format("subagent `{}` was aborted before it finished", role->name)));
  }

  // Collect the report.
  auto entry = agents.with([&](AgentRegistry::Entries& entries) -> std::optional<AgentEntry> {
    AgentEntry* e = find_agent(entries, *id);
    if (!e) return std::nullopt;
    // Marked and copied under one lock, so the entry cannot change between the two, and the code
    // below can read the copy without the lock.
    e->collected = true;
    return *e;
  });
  if (!entry) return tl::unexpected(Error(fmt::format("subagent `{}` disappeared", role->name)));
  // Only `done` makes the report a normal result. In another state the same text is returned as an
  // error, and without a report the error names the state instead.
  if (entry->state == AgentState::done) return entry->report.value_or("");
  if (entry->report) return tl::unexpected(Error(*entry->report));
  return tl::unexpected(Error(fmt::format("subagent `{}` {}", role->name, agent_state_name(entry->state))));
}

// Returns the child's session id, which is also its agent id. An error means that the session or
// its first message could not be stored, and then no entry is made and nothing is started.
Result<std::string> enqueue_agent(CoreState& core, AgentRegistry& agents, const AgentRole& role,
                                  const std::string& task, const std::string& parent_id, bool background) {
  // The child session and its first message, in one task.
  auto session = db::with_db(core.db, [title = "sub:" + role.name, parent_id, task](const db::Db& d) -> Result<std::string> {
    auto s = db::create_session(d, title, parent_id);
    if (!s) return tl::unexpected(std::move(s.error()));
    auto m = db::append_message(d, s->id, "user", {db::Part::text(task)});
    if (!m) return tl::unexpected(std::move(m.error()));
    return s->id;
  });
  if (!session) return tl::unexpected(std::move(session.error()));
  const std::string id = *session;

  // The entry, its first status, its place in the registry.
  AgentEntry entry;
  entry.role = role;
  entry.parent_id = parent_id;
  entry.task = task;
  entry.started = Clock::now();
  entry.background = background;
  // Sent before the task exists, so "queued" comes ahead of any status the child sends itself. It
  // must also come before the insert, which moves `entry` away.
  emit_agent_status(core, status_head_of(id, entry), "queued", "waiting for a free place…");
  // The entry has to be in place before the task starts, because `end_as_failed` finds the child
  // by its id and does nothing for an unknown one.
  agents.insert(id, std::move(entry));

  // Start it.
  spawn_agent_task(agents, id);
  // The id is returned even when no thread could be started; the entry is then already marked as
  // failed, and a caller finds that out there.
  return id;
}

namespace {
// Ends a child that could not run as failed, so its waiters go on.
void end_as_failed(AgentRegistry& agents, const std::string& agent_id, std::string report) {
  agents.with([&](AgentRegistry::Entries& entries) {
    // A child that has already ended keeps its state and report, so a late failure cannot
    // overwrite a finished result.
    if (AgentEntry* e = find_agent(entries, agent_id); e && is_running(e->state)) {
      e->state = AgentState::failed;
      e->finished = Clock::now();
      e->report = std::move(report);
    }
    return 0;
  });
  // Called after the registry lock is released, so woken waiters can take it at once.
  agents.notify_all();
}
}  // namespace

// Each `task_started` is matched by one `task_ended`: from `Ended` when the task ran, or from the
// outer catch when it could not be started.
void spawn_agent_task(AgentRegistry& agents, const std::string& agent_id) {
  std::shared_ptr<CoreState> core = agents.core();
  if (!core) return;
  std::shared_ptr<AgentRegistry> self = agents.shared_from_this();
  // Counted before the thread exists; counted inside it, a caller waiting for the tasks could see
  // none in the moment before the thread gets going.
  self->task_started();
  try {
    util::spawn_task("agent " + agent_id, [core, self, agent_id] {
      // Declared outside the inner try, so on an exception the entry is marked as failed before
      // the task is counted as ended. The captured `self` keeps the registry alive for the
      // destructor.
      struct Ended {
        AgentRegistry& r;
        ~Ended() { r.task_ended(); }
      } ended{*self};
      try {
        (void)run_child(*core, *self, agent_id);
      } catch (const std::exception& e) {
        end_as_failed(*self, agent_id, fmt::format("error: the subagent's task failed: {}", e.what()));
        throw;  // the task's panic report records it
      }
    });
  } catch (...) {
    // Reached when `spawn_task` itself throws. The lambda did not run then, so no `Ended` exists
    // and the count is given back here.
    end_as_failed(*self, agent_id, "error: no thread could be started for the subagent");
    self->task_ended();
  }
}

// Stop flags are raised after the registry lock is let go: raising one runs
// its wake callbacks on this thread, and a callback may take that lock.
bool stop_agent(AgentRegistry& agents, const std::string& agent_id) {
  auto flag = agents.with([&](AgentRegistry::Entries& entries) -> std::optional<util::AbortFlag> {
    AgentEntry* e = find_agent(entries, agent_id);
    if (!e || !is_running(e->state)) return std::nullopt;
    return e->stop;
  });
  if (!flag) return false;
  flag->abort();
  // True says only that the stop was raised, not that the child has ended; `call_subagent_tool`
  // waits for that separately.
  return true;
}

// Reaches the direct children of the session only: a child's own children carry the child's
// session as `parent_id` and do not match. The result is the number of flags raised.
std::size_t abort_session_agents(AgentRegistry& agents, const std::string& session_id) {
  auto flags = agents.with([&](AgentRegistry::Entries& entries) {
    std::vector<util::AbortFlag> out;
    for (auto& [id, e] : entries)
      if (e.parent_id == session_id && is_running(e.state)) out.push_back(e.stop);
    return out;
  });
  for (auto& f : flags) f.abort();
  return flags.size();
}

// Reading and clearing happen under one lock, so each message is handed out once and one that
// arrives later waits for the next call. Two messages "a" and "b" come out under one heading with
// a blank line between them.
std::optional<std::string> take_parent_messages(AgentRegistry& agents, const std::string& agent_id) {
  return agents.with([&](AgentRegistry::Entries& entries) -> std::optional<std::string> {
    AgentEntry* e = find_agent(entries, agent_id);
    if (!e || e->inbox.empty()) return std::nullopt;
    std::string out = "Message from the parent agent:\n\n";
    for (std::size_t i = 0; i < e->inbox.size(); ++i) {
      if (i) out += "\n\n";
      out += e->inbox[i];
    }
    e->inbox.clear();
    return out;
  });
}

std::optional<std::string> messages_for_agent(AgentRegistry& agents, const std::string& session_id) {
  // A session can be a child and a parent at once. Messages from its own parent go first, and
  // finished background reports then stay uncollected until a later call.
  if (auto m = take_parent_messages(agents, session_id)) return m;
  return agents.with([&](AgentRegistry::Entries& entries) -> std::optional<std::string> {
    std::string joined;
    bool any = false;
    for (auto& [id, e] : entries) {
      // Foreground children are passed over because `call_subagent_tool` returns their reports
      // itself. Setting `collected` below keeps a report from being delivered twice.
      if (e.parent_id != session_id || !e.background || is_running(e.state) || e.collected) continue;
      e.collected = true;
      if (any) joined += "\n\n---\n\n";
      joined += e.report.value_or("");
      // Kept apart from `joined` because a child without a report adds only an empty string: if it
      // is the only one finished, the heading is still returned.
      any = true;
    }
    if (!any) return std::nullopt;
    return "Background agents finished:\n\n" + joined;
  });
}

// Tells whether a review child of this session succeeded at or after `since`. One that failed or
// was stopped does not count, nor does a project role renamed to "project-review", since the name
// is compared exactly.
bool review_agent_finished(AgentRegistry& agents, const std::string& session_id, Clock::time_point since) {
  return agents.with([&](AgentRegistry::Entries& entries) {
    for (const auto& [id, e] : entries)
      if (e.parent_id == session_id && e.role.name == "review" && e.state == AgentState::done && e.finished &&
          *e.finished >= since)
        return true;
    return false;
  });
}

}  // namespace tarnwick::subagent
