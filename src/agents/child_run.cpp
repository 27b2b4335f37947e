/*
 * Runs one sub-agent from its registry entry to a recorded end and builds the report its parent
 * reads. `run_child` waits for a permit, prepares prompt, tools and model once, and then works in
 * rounds: a worktree if wanted, the run itself, one more run per batch of parent messages, the
 * outcome, and the report. `record_end` decides under the registry lock whether the entry is
 * closed or another round is due. The order matters: the report is built before the end is
 * recorded, and the end is announced only after that. The database session supplies the report's
 * figures, while the registry entry carries state, inbox and stop flag.
 */
#include "agents/child_run.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "agents/subagent.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "core/usage.h"
#include "engine/agent_loop.h"
#include "engine/brivane.h"
#include "engine/core_state.h"
#include "engine/instructions.h"
#include "engine/oneshot.h"
#include "engine/system_prompt.h"
#include "tools/catalogue.h"
#include "util/utf8.h"
#include "workspace/worktree.h"

namespace tarnwick::subagent {
namespace fs = std::filesystem;
namespace utf8 = util::utf8;

namespace {

// A fmt pattern: the doubled braces print as single ones and the lone `{}` takes the agent id.
constexpr std::string_view kFailedHint =
    "\n\nThis agent did not finish; its work so far is kept. Next: resume it with agent {{\"action\": \"send\", "
    "\"id\": \"{}\", \"message\": \"continue the task\"}}, or do the rest yourself — do not start over.";

struct Outcome {
  AgentState state = AgentState::done;
  std::string summary;
};

// Step 11: stop, loop error, "aborted", empty, or the text as returned.
Outcome classify(const Result<std::string>& result, const util::AbortFlag& stop) {
  Outcome o;
  // The stop flag outranks the result, so a run that was stopped counts as stopped even if it
  // still returned text or an error.
  if (stop.aborted()) {
    o = {AgentState::stopped, "stopped before it finished"};
  } else if (!result) {
    o = {AgentState::failed, "error: " + result.error().one_line()};
  } else if (utf8::trim(*result) == "aborted") {
    // Only the bare word, apart from surrounding blanks, counts as a stop; a longer answer that
    // contains it is an ordinary summary.
    o = {AgentState::stopped, "stopped before it finished"};
  } else if (utf8::trim(*result).empty()) {
    o = {AgentState::done, "(no summary)"};
  } else {
    o = {AgentState::done, *result};
  }
  // Applies to error texts as well as summaries. The ellipsis comes on top of the limit, so a cut
  // summary is one character longer than `kSummaryMaxChars`.
  if (utf8::count(o.summary) > kSummaryMaxChars)
    o.summary = std::string(utf8::prefix(o.summary, kSummaryMaxChars)) + "…";
  return o;
}

// Step 6 without the isolation section: the role's prompt over the child
// folder's instructions, lessons, map and always-active skills.
std::string compose_child_prompt(CoreState& core, const std::string& agent_id, const AgentEntry& entry,
                                 const fs::path& folder) {
  const auto instructions = system_prompt::load_project_instructions(folder);
  const auto lessons = system_prompt::load_lessons(core.data_dir, folder);
  const std::string map = system_prompt::project_map_section(core, agent_id, folder, core.data_dir, entry.task,
                                                             core.config.agent.repo_map_tokens);
  const std::vector<Skill> baked = system_prompt::load_baked_skills(core.config_dir);
  const std::string shown = folder.string();
  system_prompt::SystemPromptInputs in;
  in.custom_header = entry.role.prompt;
  if (instructions) in.project_instructions = *instructions;
  if (lessons) in.lessons = *lessons;
  in.project_map = map;
  in.workspace = shown;
  // Handed over as a pointer, so `baked` has to stay alive until `compose` has returned.
  in.always_active = &baked;
  // The level is looked up for the parent's session, not for the child's own.
  in.brivane = system_prompt::brivane_level(core, entry.parent_id);
  in.build_mode = true;
  in.web_task = system_prompt::is_web_task(entry.task);
  return system_prompt::compose(in) + std::string(kSubagentSection);
}

// Step 7: whether the child works in a worktree of its own.
bool wants_isolation(const CoreState& core, const AgentRole& role) {
  // A role's own setting wins in both directions: a "worker" role with isolation set to false
  // shares the folder even when `isolate_workers` is on.
  if (role.isolation) return *role.isolation;
  return core.config.agent.isolate_workers && role.name == "worker";
}

// Step 13 with its failure folded in: the report, or the child turned failed.
std::string report_or_failure(CoreState& core, const std::string& agent_id, const AgentEntry& entry,
                              AgentState& state, std::string_view summary) {
  // `state` is both input and output: the report is written with the state as it came in, and if
  // that fails the caller goes on to record `failed`. The error text then stands alone, without
  // the bracketed header line or the resume hint.
  auto report = finish_report(core, agent_id, entry, agent_state_name(state), summary);
  if (report) return std::move(*report);
  state = AgentState::failed;
  return "error: " + report.error().one_line();
}

// The report's second line, else its first, else empty.
std::string status_detail(std::string_view report) {
  // For a report of header, "Files written: a.cpp" and summary, this gives the files line; without
  // written files it gives the summary's first line. If the second line is empty the header is
  // used, and a one-line error is returned whole.
  const auto nl = report.find('\n');
  if (nl == std::string_view::npos) return std::string(report);
  std::string_view rest = report.substr(nl + 1);
  const auto nl2 = rest.find('\n');
  std::string_view second = nl2 == std::string_view::npos ? rest : rest.substr(0, nl2);
  if (!second.empty()) return std::string(second);
  return std::string(report.substr(0, nl));
}

// Steps 15-16 after a recorded end.
void announce_end(const CoreState& core, const std::string& agent_id, const AgentEntry& recorded) {
  const std::string_view word = agent_state_name(recorded.state);
  // The status event shows a stopped agent as "failed", while the note for a background agent
  // keeps the real state name.
  emit_agent_status(core, status_head_of(agent_id, recorded),
                    recorded.state == AgentState::stopped ? "failed" : word,
                    status_detail(recorded.report.value_or("")));
  if (recorded.background)
    server::emit_note(core, recorded.parent_id,
                      fmt::format("background agent `{}` ({}) {}", recorded.role.name, agent_id, word));
}

// Step 14: records the end unless the inbox filled meanwhile (then the
// child reads it first: true is "go back"). `may_go_back` is false when the
// child cannot run again (stopped, or the loop failed).
struct Recorded {
  bool go_back = false;
  std::optional<AgentEntry> entry;  // the recorded entry; none when it vanished
};
Recorded record_end(AgentRegistry& agents, const std::string& agent_id, AgentState state, std::string report,
                    bool may_go_back) {
  Recorded out = agents.with([&](AgentRegistry::Entries& entries) {
    Recorded r;
    AgentEntry* e = find_agent(entries, agent_id);
    if (!e) return r;
    // Checking the inbox and closing the entry are one step under the lock. A sender therefore
    // either gets its message in before this check or finds the agent ended. On going back nothing
    // in the entry changes, so it still counts as running and further messages can be appended.
    if (may_go_back && !e->inbox.empty()) {
      r.go_back = true;
      return r;
    }
    e->state = state;
    e->finished = Clock::now();
    e->report = std::move(report);
    // Copied after the three fields are set, so `announce_end` can work from the recorded values
    // without the lock.
    r.entry = *e;
    return r;
  });
  // Called once the lock is released; going back changes no state that a waiter would need to hear
  // of.
  if (!out.go_back) agents.notify_all();
  return out;
}

}  // namespace

std::vector<std::string> child_tools(const std::optional<std::vector<std::string>>& role_tools) {
  std::vector<std::string> out;
  // No list at all means every built-in tool, whereas an empty list means none.
  if (!role_tools) {
    for (auto name : tools::kBuiltinToolNames) out.emplace_back(name);
    return out;
  }
  for (const auto& name : *role_tools) {
    const bool builtin = std::find(std::begin(tools::kBuiltinToolNames), std::end(tools::kBuiltinToolNames), name) !=
                         std::end(tools::kBuiltinToolNames);
    // Unknown names and repeats are dropped and the role's order is kept: with `edit` built in,
    // {edit, nope, edit} becomes {edit}.
    if (builtin && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// Figures come from the whole stored session and from `entry.started`, so after a restart they
// cover the earlier runs too. The time runs up to now, because the end is recorded only after this
// returns.
Result<std::string> finish_report(CoreState& core, const std::string& agent_id, const AgentEntry& entry,
                                  std::string_view state_text, std::string_view summary) {
  struct Loaded {
    std::vector<db::Message> messages;
    usage::UsageTotals usage;
  };
  auto loaded = db::with_db(core.db, [agent_id](const db::Db& d) -> Result<Loaded> {
    auto messages = db::load_messages(d, agent_id);
    if (!messages) return tl::unexpected(std::move(messages.error()));
    auto usage = db::usage_totals(d, agent_id, std::nullopt);
    if (!usage) return tl::unexpected(std::move(usage.error()));
    return Loaded{std::move(*messages), *usage};
  });
  if (!loaded) return tl::unexpected(std::move(loaded.error()));

  std::size_t calls = 0;
  // A path waits here until its call's result turns up; the call alone does not prove that the
  // file was written.
  std::vector<std::pair<std::string, std::string>> writes;  // call id, path
  std::vector<std::string> files;
  for (const auto& m : loaded->messages)
    for (const auto& part : m.parts) {
      if (const auto* c = std::get_if<db::Part::ToolCall>(&part.value)) {
        ++calls;
        if ((c->name == "write" || c->name == "edit") && c->input.is_object() && c->input.contains("path") &&
            c->input["path"].is_string())
          writes.emplace_back(c->id, c->input["path"].get<std::string>());
      } else if (const auto* r = std::get_if<db::Part::ToolResult>(&part.value)) {
        // Output that starts with "error" counts as a failure even when the flag is not set.
        if (r->is_error || r->output.starts_with("error")) continue;
        // Example: c1 writes a.cpp, c2 edits a.cpp, c3 fails to write b.cpp. That makes 3 tool
        // calls, but the files line names only a.cpp, and only once.
        for (const auto& [call_id, path] : writes)
          if (call_id == r->tool_id && std::find(files.begin(), files.end(), path) == files.end())
            files.push_back(path);
      }
    }

  const double seconds = std::chrono::duration<double>(Clock::now() - entry.started).count();
  // Gives a line such as "[subagent `worker` → session s1 · done · 12.3s · 1 tool call · 900
  // tokens]"; the token part is left out when the total is 0.
  std::string out = fmt::format("[subagent `{}` → session {} · {} · {:.1f}s · {} tool call{}", entry.role.name,
                                agent_id, state_text, seconds, calls, calls == 1 ? "" : "s");
  const std::uint64_t tokens = loaded->usage.input + loaded->usage.output;
  if (tokens > 0) out += fmt::format(" · {} tokens", tokens);
  out += "]";
  if (!files.empty()) {
    out += "\nFiles written: ";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i) out += ", ";
      out += files[i];
    }
  }
  out += "\n";
  out += summary;
  if (state_text == "failed") out += fmt::format(fmt::runtime(kFailedHint), agent_id);
  return out;
}

Result<void> run_child(CoreState& core, AgentRegistry& agents, const std::string& agent_id) {
  // The entry as it is now.
  auto copy = agents.copy(agent_id);
  // The only failure this function returns. Later errors end up in the entry's state and report,
  // and the call itself succeeds.
  if (!copy) return tl::unexpected(Error(fmt::format("unknown agent {}", agent_id)));
  const AgentEntry entry = std::move(*copy);
  // The run keeps the flag it started with; `send_agent_message` gives the entry a new one for the
  // next run.
  const util::AbortFlag stop = entry.stop;
  const server::agent_loop::SubagentIdentity head = status_head_of(agent_id, entry);

  // A place among the parent's children, or the stop flag.
  std::shared_ptr<PermitPool> pool = agents.slot_for(entry.parent_id, core.config.agent.max_subagents);
  // Declared at function level so that the place is kept through every round until return; a child
  // that goes back to its messages does not queue for it again.
  Permit permit;
  if (pool->acquire(stop)) permit = Permit(pool);

  // Stopped while it waited.
  if (stop.aborted()) {
    AgentState state = AgentState::stopped;
    std::string report = report_or_failure(core, agent_id, entry, state, "stopped before it started");
    // False, because a stopped child must not run again for messages left in its inbox.
    Recorded rec = record_end(agents, agent_id, state, std::move(report), false);
    if (rec.entry) announce_end(core, agent_id, *rec.entry);
    return {};
  }

  // Working.
  agents.with([&](AgentRegistry::Entries& entries) {
    if (AgentEntry* e = find_agent(entries, agent_id)) e->state = AgentState::working;
    return 0;
  });
  emit_agent_status(core, head, "working", "starting…");

  // The prompt, from the child session's folder.
  auto folder = db::run([&]() -> Result<fs::path> {
    return db::session_workspace(core.db, core.workspace_roots, core.workspace, agent_id);
  });
  // If the session's folder cannot be read, the child works in the main workspace.
  const fs::path session_folder = folder ? *folder : core.workspace;
  auto composed = db::run([&]() -> Result<std::string> {
    return compose_child_prompt(core, agent_id, entry, session_folder);
  });
  // The fallback drops the project context but keeps the role's prompt and the sub-agent section,
  // which `compose_child_prompt` adds as well.
  const std::string base_prompt = composed ? *composed : std::string(entry.role.prompt) + std::string(kSubagentSection);

  // Tools and model (the same for every run of this task).
  server::agent_loop::TurnOptions opts;
  opts.max_steps = entry.role.max_steps;
  opts.allowed_tools = child_tools(entry.role.tools);
  opts.agent = head;
  // The role's own model comes first, then the endpoint's small model for a read-only role;
  // otherwise `opts.model` stays unset.
  if (entry.role.model) {
    opts.model = entry.role.model;
  } else if (entry.role.read_only && core.provider) {
    opts.model = server::small_model_for_endpoint(core.config, core.provider->copy().base_url);
  }
  const bool isolate = wants_isolation(core, entry.role);

  // The worktree and the first run; a child whose inbox filled
  // while it recorded its end goes back to the messages (step 10), in a
  // fresh worktree when isolated.
  Result<std::string> result = std::string();
  for (bool first = true;; first = false) {
    worktree::WorkerIsolation iso;
    // Prompt and folder are set anew each round because the isolated branch changes both.
    // Otherwise a second round would carry two isolation sections, the first naming a worktree
    // that has already been given up.
    opts.system_prompt = base_prompt;
    opts.folder = session_folder != core.workspace ? std::optional<fs::path>(session_folder) : std::nullopt;
    if (isolate) {
      iso = worktree::create_for_worker(session_folder, core.data_dir, entry.role.name);
      // If no worktree directory came out of it, the child runs in the session folder, without the
      // isolation text.
      if (auto dir = worktree::worker_dir_of(iso)) {
        opts.folder = *dir;
        opts.system_prompt += worktree::isolated_copy_prompt(*dir);
      }
    }

    // The task itself runs only in the first round; later rounds exist for the messages that made
    // `record_end` go back.
    if (first) result = server::agent_loop::run_to_text(core, agent_id, opts, stop);

    // The parent's later messages, one run each.
    while (result && !stop.aborted()) {
      // Each run replaces `result`, so the summary comes from the last one. The loop ends when the
      // inbox is empty, a run or save fails, or the stop flag is raised.
      auto message = take_parent_messages(agents, agent_id);
      if (!message) break;
      if (auto saved = server::agent_loop::save_message(core, agent_id, "user", {db::Part::text(*message)});
          !saved) {
        result = tl::unexpected(std::move(saved.error()));
        break;
      }
      result = server::agent_loop::run_to_text(core, agent_id, opts, stop);
    }

    // The outcome.
    Outcome outcome = classify(result, stop);

    // The worktree's end.
    if (isolate) {
      // A stopped child's worktree is discarded, while a failed one's is still collected. The
      // collected text is added after `classify`, so the summary limit does not cut it.
      if (stop.aborted()) {
        worktree::discard(iso);
      } else {
        const std::string collected = worktree::collect_and_remove(iso);
        if (!collected.empty()) {
          server::emit_note(core, entry.parent_id, fmt::format("{} {}: {}", entry.role.name, agent_id, collected));
          outcome.summary += "\n\n" + collected;
        }
      }
    }

    // The report, recorded unless a message arrived meanwhile.
    std::string report = report_or_failure(core, agent_id, entry, outcome.state, outcome.summary);
    // Judged by the run, not by `outcome.state`: if only the report failed, a waiting message
    // still gets its round.
    const bool may_go_back = result.has_value() && !stop.aborted();
    Recorded rec = record_end(agents, agent_id, outcome.state, std::move(report), may_go_back);
    // The report just built is dropped here; the next round makes a new one that includes its own
    // runs.
    if (rec.go_back) continue;

    // The announcements (skipped when the entry vanished).
    if (rec.entry) announce_end(core, agent_id, *rec.entry);
    // The permit goes with `permit`.
    return {};
  }
}

}  // namespace tarnwick::subagent
