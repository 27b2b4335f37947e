/*
 * Turns one `agent` tool call into registry work and an answer in text. `run_agent_action` picks
 * the action by name; ids given by the caller go through `find_agent_in_chat`, which ties them to
 * the chat's session. The registry is the shared state: entries are read and changed inside
 * `agents.with`, and whatever was copied out before may be stale by the time it is used. Waiting,
 * storing a message and starting a task happen outside those callbacks. A message to an ended
 * agent takes the longer path through `send_agent_message`, which stores it, queues the entry
 * again and then starts the task.
 */
#include "agents/agent_actions.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "agents/subagent.h"
#include "core/messages.h"
#include "engine/agent_loop.h"
#include "engine/core_state.h"
#include "util/utf8.h"

namespace tarnwick::server::tool_exec {
using subagent::AgentEntry;
using subagent::AgentRegistry;
using subagent::AgentState;
using subagent::Clock;

namespace {

constexpr std::size_t kListTaskChars = 80;

// The same text answers an id that does not exist and one that belongs to another chat.
Error not_in_chat(const std::string& id) {
  return Error(fmt::format("no agent `{}` in this chat — action list shows the ids", id));
}

// From start to end, or to now while it runs, in whole seconds.
long long elapsed_secs(const AgentEntry& e, Clock::time_point now) {
  const auto end = e.finished.value_or(now);
  // Rounds to the nearest second instead of cutting off: 89.4 s gives 89 and 89.5 s gives 90.
  return std::llround(std::chrono::duration<double>(end - e.started).count());
}

std::string list_action(AgentRegistry& agents, const std::string& session_id) {
  const auto lines = agent_list_lines(agents, session_id);
  if (lines.empty()) return "no agents spawned in this chat";
  return fmt::format("{}", fmt::join(lines, "\n"));
}

// The copy in `found` only proves that the id belongs to this chat; its state is not consulted.
// Whether there was something to stop is `stop_agent`'s answer, and an agent that had already
// ended gives a normal text, not a failure.
Result<std::string> stop_action(AgentRegistry& agents, const std::string& session_id, const json& args) {
  auto found = agent_for_call(agents, args, session_id);
  if (!found) return tl::unexpected(std::move(found.error()));
  const std::string& id = found->first;
  if (subagent::stop_agent(agents, id)) return fmt::format("stopping {}", id);
  return fmt::format("{} is not running", id);
}

Result<std::string> send_action(CoreState& core, AgentRegistry& agents, const std::string& session_id,
                                const json& args) {
  auto found = agent_for_call(agents, args, session_id);
  if (!found) return tl::unexpected(std::move(found.error()));
  const std::string& id = found->first;
  // `agent_for_call` has already established that `args` is an object. The key is looked up before
  // indexing because `[]` on a const json object needs the key to exist.
  const json* m = args.contains("message") ? &args["message"] : nullptr;
  if (!m || !m->is_string() || util::utf8::is_blank(m->get_ref<const std::string&>()))
    return tl::unexpected(Error("missing `message`"));
  const std::string message = m->get<std::string>();

  // The state is read again under the lock as the message goes in: an agent
  // that ended meanwhile is restarted instead, one that is gone fails.
  enum class Path { appended, ended, gone };
  const auto [path, entry] = agents.with([&](AgentRegistry::Entries& entries) -> std::pair<Path, AgentEntry> {
    AgentEntry* e = subagent::find_agent(entries, id);
    // The parent is compared again because `agent_for_call` checked it under an earlier lock, and
    // the entry may have gone since.
    if (!e || e->parent_id != session_id) return {Path::gone, {}};
    // The copy leaves the lock with the result, since `send_agent_message` needs the entry's
    // details for its status line after the callback has returned.
    if (!subagent::is_running(e->state)) return {Path::ended, *e};
    // The push shares one lock with the state check, and `record_end` closes an entry under that
    // same lock, so an agent cannot end between the two lines.
    e->inbox.push_back(message);
    return {Path::appended, {}};
  });
  if (path == Path::gone) return tl::unexpected(not_in_chat(id));
  if (path == Path::appended) return fmt::format("sent; {} reads it before its next step", id);
  if (auto sent = send_agent_message(core, agents, id, entry, message); !sent)
    return tl::unexpected(std::move(sent.error()));
  return fmt::format("sent; {} started again — collect its report with agent wait", id);
}

// Waits first, then reads every entry afresh: the poll may return because of the deadline or the
// abort flag, so each agent is sorted by its present state into finished reports or the "Still
// running" line. An id whose entry has vanished is left out of both.
std::string wait_action(AgentRegistry& agents, const std::vector<std::string>& list, const json& args,
                        const util::AbortFlag& abort) {
  const auto deadline = util::deadline_after(std::chrono::seconds(agent_wait_secs(args)));
  agents.wait_agents_poll(list, deadline, abort);

  std::vector<std::string> reports, running;
  agents.with([&](AgentRegistry::Entries& entries) {
    // One instant for all lines, so the running times can be compared with each other.
    const auto now = Clock::now();
    for (const auto& id : list) {
      AgentEntry* e = subagent::find_agent(entries, id);
      if (!e) continue;
      if (subagent::is_running(e->state)) {
        running.push_back(fmt::format("{} ({}, {}, {}s)", id, e->role.name, subagent::agent_state_name(e->state),
                                      elapsed_secs(*e, now)));
      } else {
        // Marks the report as read, which takes the agent out of later waits without "ids". A wait
        // that names the id still returns the report.
        e->collected = true;
        reports.push_back(e->report.value_or(""));
      }
    }
    return 0;
  });
  // With reports A and B and one running agent C, the text is A, a `---` rule, B, and then a
  // "Still running" paragraph with C's role, state and seconds.
  std::string out = fmt::format("{}", fmt::join(reports, "\n\n---\n\n"));
  if (!running.empty()) {
    if (!out.empty()) out += "\n\n";
    out += fmt::format("Still running: {}", fmt::join(running, ", "));
  }
  return out;
}

// The ids of a `wait`: the "ids" array (each an agent of this chat), else
// every agent still to wait for.
Result<std::vector<std::string>> wait_ids(AgentRegistry& agents, const std::string& session_id, const json& args) {
  if (!args.contains("ids") || !args["ids"].is_array()) return agents_to_wait_for(agents, session_id);
  std::vector<std::string> ids;
  for (const auto& v : args["ids"]) {
    // Items that are not strings are passed over, while one string that is not an agent of this
    // chat fails the whole wait before it begins.
    if (!v.is_string()) continue;
    std::string id = v.get<std::string>();
    if (!find_agent_in_chat(agents, id, session_id)) return tl::unexpected(not_in_chat(id));
    ids.push_back(std::move(id));
  }
  return ids;
}

}  // namespace

std::uint64_t agent_wait_secs(const json& args) {
  const json* t = args.is_object() && args.contains("timeout_secs") ? &args["timeout_secs"] : nullptr;
  std::uint64_t secs = kAgentWaitDefaultSecs;
  // Parsed non-negative numbers are held as unsigned; the second branch takes non-negative values
  // held as signed. So -5, 2.5 and "30" all keep the default of 600, while 7200 is accepted here
  // and cut to 3600 by the clamp.
  if (t && t->is_number_unsigned()) {
    secs = t->get<std::uint64_t>();
  } else if (t && t->is_number_integer() && t->get<std::int64_t>() >= 0) {
    secs = static_cast<std::uint64_t>(t->get<std::int64_t>());
  }
  return std::clamp<std::uint64_t>(secs, 1, kAgentWaitMaxSecs);
}

Result<std::string> run_agent_action(CoreState& core, AgentRegistry& agents, const std::string& session_id,
                                     const json& args, const util::AbortFlag& abort) {
  // Runs ahead of the dispatch, so every call does this, even `list` or an unknown action.
  subagent::release_preview_panel(core, session_id);
  // A missing or non-string "action" becomes the empty string, which matches no branch and ends in
  // the unknown-action error.
  const std::string action =
      args.is_object() && args.contains("action") && args["action"].is_string() ? args["action"].get<std::string>()
                                                                                 : std::string();
  if (action == "list") return list_action(agents, session_id);
  if (action == "stop") return stop_action(agents, session_id, args);
  if (action == "send") return send_action(core, agents, session_id, args);
  if (action == "wait") {
    auto ids = wait_ids(agents, session_id, args);
    if (!ids) return tl::unexpected(std::move(ids.error()));
    if (ids->empty()) return std::string("no agents to wait for: every report has been read");
    return wait_action(agents, *ids, args, abort);
  }
  return tl::unexpected(Error(fmt::format("unknown action `{}` (wait, send, stop or list)", action)));
}

Result<void> send_agent_message(CoreState& core, AgentRegistry& agents, const std::string& agent_id,
                                const AgentEntry& entry, const std::string& message) {
  // The message as the agent session's next user message.
  if (auto saved = agent_loop::save_message(core, agent_id, "user", {db::Part::text(message)}); !saved)
    return tl::unexpected(std::move(saved.error()));

  // Back to queued, unless a concurrent send restarted it already (the
  // stored message then reaches that run through the session).
  const bool restart = agents.with([&](AgentRegistry::Entries& entries) {
    // The entry is looked up again instead of relying on the `entry` argument, which is a copy
    // from before the message was stored and serves only the status line.
    AgentEntry* e = subagent::find_agent(entries, agent_id);
    if (!e || subagent::is_running(e->state)) return false;
    // Without an end time the elapsed seconds count up to now again; `started` is kept, so they
    // include the earlier run.
    e->finished.reset();
    // The earlier report may have been read already; clearing the mark makes the next one count as
    // unread for `agents_to_wait_for`.
    e->collected = false;
    e->state = AgentState::queued;
    // The old flag may be raised already, and a run that took it over would end as stopped before
    // doing anything.
    e->stop = util::AbortFlag();
    return true;
  });
  if (!restart) return {};

  // Announce and start.
  subagent::emit_agent_status(core, subagent::status_head_of(agent_id, entry), "queued", "new message…");
  subagent::spawn_agent_task(agents, agent_id);
  return {};
}

// Returns a copy, so the caller holds no lock and the state in it may be out of date; code that
// acts on the state has to read it again, as `send_action` does.
std::optional<AgentEntry> find_agent_in_chat(AgentRegistry& agents, const std::string& agent_id,
                                             const std::string& session_id) {
  auto e = agents.copy(agent_id);
  if (!e || e->parent_id != session_id) return std::nullopt;
  return e;
}

Result<std::pair<std::string, AgentEntry>> agent_for_call(AgentRegistry& agents, const json& args,
                                                          const std::string& session_id) {
  if (!args.is_object() || !args.contains("id") || !args["id"].is_string())
    return tl::unexpected(Error("missing `id`"));
  std::string id = args["id"].get<std::string>();
  auto e = find_agent_in_chat(agents, id, session_id);
  if (!e) return tl::unexpected(not_in_chat(id));
  return std::make_pair(std::move(id), std::move(*e));
}

std::vector<std::string> agents_to_wait_for(AgentRegistry& agents, const std::string& session_id) {
  return agents.with([&](AgentRegistry::Entries& entries) {
    std::vector<std::string> out;
    // An ended agent stays in the list until its report is marked as collected, so one that
    // finished between two waits is not missed.
    for (const auto& [id, e] : entries)
      if (e.parent_id == session_id && (subagent::is_running(e.state) || !e.collected)) out.push_back(id);
    return out;
  });
}

std::vector<std::string> agent_list_lines(AgentRegistry& agents, const std::string& session_id) {
  struct Line {
    Clock::time_point started;
    std::string text;
  };
  // The texts are built under the lock because they read the live entries; sorting needs only the
  // copied start times and happens after it is released.
  std::vector<Line> lines = agents.with([&](AgentRegistry::Entries& entries) {
    std::vector<Line> out;
    const auto now = Clock::now();
    for (const auto& [id, e] : entries)
      if (e.parent_id == session_id)
        out.push_back({e.started, fmt::format("{} · {} · {} · {}s · {}", id, e.role.name,
                                              subagent::agent_state_name(e.state), elapsed_secs(e, now),
                                              util::utf8::prefix(e.task, kListTaskChars))});
    return out;
  });
  // A stable sort keeps agents with equal start times in registry order.
  std::stable_sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) { return a.started < b.started; });
  std::vector<std::string> out;
  for (auto& l : lines) out.push_back(std::move(l.text));
  return out;
}

}  // namespace tarnwick::server::tool_exec
