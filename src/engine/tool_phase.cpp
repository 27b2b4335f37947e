/*
 * Works through the tool calls of one model reply in passes over a single vector of working
 * copies. The early passes rewrite names and inputs, answer repeated calls at once and collect the
 * facts the loop asks for. The next pass checks and runs the remaining calls one by one, and the
 * last runs the postponed `spawn` calls side by side. Each pass leaves marks in the copies that
 * later passes read, so their order matters. When a result cannot be stored, the error ends the
 * phase and the calls still waiting are not run.
 */
#include "engine/tool_phase.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/sessions.h"
#include "engine/after_tool.h"
#include "engine/approvals.h"
#include "engine/pins.h"
#include "engine/tool_aliases.h"
#include "engine/tool_exec.h"
#include "tools/catalogue.h"
#include "tools/keepbest.h"
#include "tools/workspace_paths.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick {

namespace server::agent_loop {
namespace fs = std::filesystem;
using util::json::member;
using util::json::str_or;

namespace {

constexpr std::size_t kWritePreviewLines = 40;
// The line limits alone would not bound a preview made of a few very long lines, so the bytes are
// capped too. The cut marker is added after the cut, so a cut preview may end slightly above this
// size.
constexpr std::size_t kPreviewMaxBytes = 4000;
constexpr std::size_t kPinNoteSubjectChars = 120;
// Counts the session itself, so at most 15 ancestors fit. It also bounds the walk up the parent
// links.
constexpr std::size_t kChainMax = 16;

// Needs at least one digit after "job": "job7" passes, "job" and "job7a" do not. A match lets a
// job-only `bash` call go on without an approval prompt. The size test comes first because the
// digit scan starts at the fourth byte.
bool is_job_id(std::string_view s) {
  if (s.size() <= 3 || s.substr(0, 3) != "job") return false;
  return std::all_of(s.begin() + 3, s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Appends the lines of `text`, each behind `prefix`, at most `max` of them.
void append_lines(std::string& out, std::string_view text, std::string_view prefix, std::size_t max) {
  const auto lines = util::utf8::text_lines(text);
  const std::size_t shown = std::min(lines.size(), max);
  for (std::size_t i = 0; i < shown; ++i) {
    out += prefix;
    out += lines[i];
    out += '\n';
  }
  // With 45 lines and a limit of 40, this adds "… 5 more line(s)". The note carries no prefix, so
  // it cannot be taken for a line of the text.
  if (lines.size() > shown) out += fmt::format("  … {} more line(s)\n", lines.size() - shown);
}

// The session's own call state while the phase works through it.
struct Call {
  std::string id;
  std::string name;
  json input;
  bool guard_blocked = false;
  // Empty until a check refuses the call or the tool has run. A call stopped by the loop guard
  // never fills it, because its text is stored directly.
  std::optional<tool_exec::ToolOutcome> result;
  bool set_aside = false;  // a `spawn` call that passed every check
};

tool_exec::ToolOutcome refused(std::string_view text) { return tool_exec::ToolOutcome{std::string(text), false}; }

// Runs a `write` or `edit` inside the keep-best scope of the session: it
// records the write's prior state for the session's scope and every
// ancestor's (and a scope the caller already installed), so a fix round up
// the chain also takes back what its sub-agents wrote.
tool_exec::ToolOutcome run_in_keepbest_scope(CoreState& core, const std::string& session_id,
                                             const TurnOptions& opts, const Call& call,
                                             const util::AbortFlag& abort) {
  // The first entry is the session itself and its ancestors follow, nearest first.
  auto chain = keepbest_chain(core, session_id);
  const std::string outer = util::current_context().keep_best_scope;
  // A scope the caller installed may lie outside the parent chain. It is added once, so the same
  // file is not recorded twice for one scope.
  if (!outer.empty() && std::find(chain.begin(), chain.end(), outer) == chain.end()) chain.push_back(outer);
  if (chain.size() > 1) {
    const fs::path root = turn_folder(core, session_id, opts);
    // If the path does not resolve, nothing is recorded for the ancestors, but the call still goes
    // to the dispatcher, which supplies its result.
    if (auto file = workspace_paths::resolve_in_workspace(root, str_or(call.input, "path"))) {
      // Starts at 1 because the session's own scope is installed around the tool run below. The
      // recording has to come before that run, since afterwards the file's earlier content is
      // gone.
      for (std::size_t i = 1; i < chain.size(); ++i) {
        util::TaskContext ctx = util::current_context();
        ctx.keep_best_scope = chain[i];
        util::ContextScope scope(std::move(ctx));
        keepbest::record_before_write(*file);
      }
    }
  }
  util::TaskContext ctx = util::current_context();
  ctx.keep_best_scope = session_id;
  util::ContextScope scope(std::move(ctx));
  return tool_exec::run_tool_call(core, session_id, opts, call.name, call.input, abort);
}

bool is_todo_bookkeeping(const Call& call) {
  if (call.name != "todo") return false;
  const std::string op = str_or(call.input, "op");
  return op == "complete" || op == "remove" || op == "list";
}

}  // namespace

std::string canonical_json(const json& value) {
  // Plain JSON objects keep their keys sorted in byte order.
  return util::json::dump(value);
}

// Key order in the input makes no difference: {"b":1,"a":2} and {"a":2,"b":1} give the same key. A
// different order of array elements gives a different key.
std::string call_key(std::string_view name, const json& input) {
  return std::string(name) + " " + canonical_json(input);
}

// The first call with a key sets the count to 1, the second raises it to 2 and passes, and the
// third finds 2, raises it to 3 and is blocked with 3. A fourth is blocked with 4. Any other key
// in between starts again at 1, so alternating calls are never blocked.
std::optional<std::uint32_t> loop_guard_check(LoopGuard& guard, const std::string& key) {
  if (guard.last_key && *guard.last_key == key) {
    const std::uint32_t before = guard.repeats;
    // Stops at the maximum, because wrapping round to 0 would let the repeated call through again.
    if (guard.repeats < UINT32_MAX) guard.repeats += 1;
    if (before >= 2) return guard.repeats;
    return std::nullopt;
  }
  guard.last_key = key;
  guard.repeats = 1;
  return std::nullopt;
}

std::string loop_guard_text(std::string_view tool, std::uint32_t count) {
  return fmt::format(
      "loop guard: you asked for `{}` with exactly the same arguments {} times in a row, so it was not run again. "
      "Repeating it gives the same result. Change your approach: use what the earlier results told you, try "
      "different arguments or another tool, or stop and tell the user what blocks you.",
      tool, count);
}

// When both keys are present the call counts as a command and goes through the normal approval.
bool is_job_only_bash(std::string_view tool, const json& input) {
  return tool == "bash" && input.is_object() && input.contains("job") && !input.contains("command");
}

// Three independent tests have to pass. `spawn` and `agent` need `subagent_tools` even in build
// mode, and being on the allowed list does not lift the mode rule. Without a list the third test
// passes, while an empty list blocks every tool.
std::optional<std::string> mode_block(const TurnOptions& opts, bool build_mode, std::string_view tool) {
  const bool mode_ok = build_mode || tools::is_read_only_tool(tool);
  const bool role_ok = (tool != "spawn" && tool != "agent") || opts.subagent_tools;
  const bool listed =
      !opts.allowed_tools ||
      std::find(opts.allowed_tools->begin(), opts.allowed_tools->end(), tool) != opts.allowed_tools->end();
  if (mode_ok && role_ok && listed) return std::nullopt;
  // Whenever a list exists, its text is used, whichever of the three tests failed.
  if (opts.allowed_tools)
    return fmt::format("tool blocked: this run can only call these tools: {}", fmt::join(*opts.allowed_tools, ", "));
  return std::string(kModeBlockedText);
}

// For {"job":"job3","stop":true} the result is "stop job job3". Without a boolean true in "stop"
// it is "read job job3", and a "job" that is not a string falls back to the subject.
std::string approval_detail(std::string_view tool, const json& input, const std::string& subject) {
  if (tool == "bash" && !(input.is_object() && input.contains("command"))) {
    const json* job = member(input, "job");
    if (job && job->is_string()) {
      const json* stop = member(input, "stop");
      const bool stopping = stop && stop->is_boolean() && stop->get<bool>();
      return fmt::format("{} job {}", stopping ? "stop" : "read", job->get<std::string>());
    }
  }
  return subject;
}

std::string approval_preview(std::string_view tool, const json& input) {
  std::string out;
  if (tool == "write") {
    const std::string content = str_or(input, "content");
    out = fmt::format("write {} — {} line(s), {} byte(s)\n", str_or(input, "path"), count_lines(content),
                      content.size());
    append_lines(out, content, "+ ", kWritePreviewLines);
  } else if (tool == "edit") {
    const json* all = member(input, "replace_all");
    const bool every = all && all->is_boolean() && all->get<bool>();
    out = fmt::format("edit {}{}\n", str_or(input, "path"), every ? " (every match)" : "");
    std::vector<std::pair<std::string, std::string>> changes;
    const json* edits = member(input, "edits");
    // A non-empty "edits" array takes precedence over a single "old_str"/"new_str" pair. The other
    // branch adds one change even when both strings are missing, so `changes` is never empty and
    // the division below cannot be by zero.
    if (edits && edits->is_array() && !edits->empty()) {
      for (const auto& e : *edits) changes.emplace_back(str_or(e, "old_str"), str_or(e, "new_str"));
    } else {
      changes.emplace_back(str_or(input, "old_str"), str_or(input, "new_str"));
    }
    const std::size_t n = changes.size();
    // About 20 lines per side are shared among the changes: one change gets 20, four get 5 each.
    // Fifteen would get 1, which is raised to 2.
    const std::size_t per_side = std::max<std::size_t>(2, 20 / n);
    for (std::size_t i = 0; i < n; ++i) {
      if (n >= 2) out += fmt::format("\n@@ change {} of {}\n", i + 1, n);
      append_lines(out, changes[i].first, "- ", per_side);
      append_lines(out, changes[i].second, "+ ", per_side);
    }
  } else {
    return out;
  }
  if (out.size() > kPreviewMaxBytes) {
    // Moves the cut back to the start of a character, so a multi-byte character is not split and
    // the text stays valid UTF-8.
    out.resize(util::utf8::floor_boundary(out, kPreviewMaxBytes));
    out += "\n… (preview cut)";
  }
  return out;
}

void announce_tool_start(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                         const std::string& call_id, const std::string& tool, const std::string& subject) {
  // The agent's status takes precedence: a sub-agent turn sends no `ToolStarted`, even with
  // `progress_events` set. With neither set, nothing is sent.
  if (opts.agent) {
    emit(core, ev::AgentStatus{opts.agent->agent_id, opts.agent->parent_id, opts.agent->name, opts.agent->task,
                               "working", fmt::format("{}({})", tool, subject)});
  } else if (opts.progress_events) {
    emit(core, ev::ToolStarted{session_id, call_id, tool, subject});
  }
}

std::vector<std::string> keepbest_chain(CoreState& core, const std::string& session_id) {
  std::vector<std::string> chain{session_id};
  std::string cur = session_id;
  bool loaded = false;
  while (chain.size() < kChainMax) {
    // The lookup has two levels: no outer value means the link is not cached, while an empty inner
    // value means the session is known to have no parent. Only the first case is worth a load.
    auto link = core.parents.get(cur);
    if (!link && !loaded) {
      // One load brings the whole chain (up to the ancestor limit) into the cache.
      load_session_chain(core, cur);
      loaded = true;
      link = core.parents.get(cur);
    }
    if (!link || !*link) break;
    const std::string parent = **link;
    // Ends the walk when the links form a circle: A with parent B, whose parent is A, gives {A,
    // B}.
    if (std::find(chain.begin(), chain.end(), parent) != chain.end()) break;
    chain.push_back(parent);
    cur = parent;
  }
  return chain;
}

namespace {

using Offered = std::set<std::string, std::less<>>;

// Aliases: taken only for a name that is not offered onto one that is.
void apply_aliases(std::vector<Call>& calls, const Offered& offered) {
  for (auto& call : calls) {
    // An offered name is never rewritten, even if it is also an alias of another tool.
    if (offered.count(call.name)) continue;
    auto proposal = tool_aliases::normalize_tool_call(call.name, call.input);
    // If the proposed name is not offered either, the call keeps its own name and input and meets
    // the later checks unchanged.
    if (proposal && offered.count(proposal->first)) {
      call.name = std::move(proposal->first);
      call.input = std::move(proposal->second);
    }
  }
}

// Loop guard; a blocked call is finished before all the others.
Result<void> apply_loop_guard(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                              LoopGuard& guard, std::vector<Call>& calls) {
  for (auto& call : calls) {
    const auto blocked = loop_guard_check(guard, call_key(call.name, call.input));
    if (!blocked) continue;
    // The later passes skip a call with this mark, which keeps it from being run or answered a
    // second time.
    call.guard_blocked = true;
    const std::string subject = permissions::subject_of_call(core.workspace, call.name, call.input);
    announce_tool_start(core, session_id, opts, call.id, call.name, subject);
    if (opts.progress_events)
      emit_note(core, session_id, fmt::format("loop guard: stopped a repeated `{}` call", call.name));
    // Stored at once, so the order of results can differ from the order of calls: for A, A, A, B
    // in a fresh turn, the third A is answered before the first.
    TRY_VOID(process_tool_result(core, opts, session_id, call.id, call.name, call.input,
                                 loop_guard_text(call.name, *blocked), false));
  }
  return {};
}

// `mcp_call` naming a valid MCP tool becomes a call of that tool.
void unwrap_mcp_calls(std::vector<Call>& calls) {
  for (auto& call : calls) {
    // The guard has already looked at the call in its wrapped form, so its key was built from
    // `mcp_call` and the whole input. From here on, the mode rules and the approval see the real
    // tool's name.
    if (call.guard_blocked || call.name != "mcp_call") continue;
    const std::string target(util::utf8::trim(str_or(call.input, "name")));
    // A name that is not in the MCP form leaves the call as `mcp_call`, and the dispatcher answers
    // it.
    if (!tool_exec::split_mcp_tool_name(target)) continue;
    const json* args = member(call.input, "arguments");
    // `args` points into `call.input`, so the value is copied out before that input is replaced.
    // Missing arguments become an empty object.
    json unwrapped = args ? *args : json::object();
    call.name = target;
    call.input = std::move(unwrapped);
  }
}

// Turn-end facts over the calls that passed the guard.
ToolPhaseResult turn_end_facts(const std::vector<Call>& calls) {
  ToolPhaseResult result;
  for (const auto& call : calls) {
    if (call.guard_blocked) continue;
    // "Passed" refers to the guard alone: a call that the mode, the pins or the user refuse later
    // is still listed here.
    result.passed.push_back(PassedCall{call.name, call.input});
    if (!is_todo_bookkeeping(call)) result.only_todo_bookkeeping = false;
    if (call.name == "ask_user" && !result.asked_user) {
      result.asked_user = true;
      result.question = str_or(call.input, "question");
    }
  }
  return result;
}

// The pins' refusal of a `bash`, `write` or `edit` call, announced as a note.
std::optional<tool_exec::ToolOutcome> pin_block(CoreState& core, const std::string& session_id, const Call& call,
                                                const fs::path& folder, const std::string& subject) {
  if (call.name != "bash" && call.name != "write" && call.name != "edit") return std::nullopt;
  const auto session_pins = pins::session_pins(core, session_id);
  if (!session_pins) return std::nullopt;
  std::optional<std::string> block;
  if (call.name == "bash") {
    block = pins::check_command(*session_pins, str_or(call.input, "command"));
  } else if (const json* path = member(call.input, "path"); path && path->is_string()) {
    block = pins::check_write(*session_pins, folder, path->get<std::string>());
  }
  if (!block) return std::nullopt;
  // The user's note names the call with a shortened subject, while the model gets just the pin's
  // own text.
  emit_note(core, session_id,
            fmt::format("{} {}: {}", call.name, util::utf8::prefix(subject, kPinNoteSubjectChars), *block));
  return refused(*block);
}

// The checks of step 5, in order (abort, mode, pins, unknown name,
// approval): the first refusal, or none when the call may run.
std::optional<tool_exec::ToolOutcome> check_call(CoreState& core, const std::string& session_id,
                                                 const TurnOptions& opts, const util::AbortFlag& abort,
                                                 const ToolPhaseInput& input, const Offered& offered,
                                                 const Call& call, const fs::path& folder,
                                                 const std::string& subject) {
  // The flag is read again for each call, so after an abort the remaining calls are still
  // answered, but without prompts or runs. The cheap refusals come before the approval, so nobody
  // is asked about a call that may not run anyway.
  if (abort.aborted()) return refused(kAbortedText);
  if (auto block = mode_block(opts, input.build_mode, call.name)) return refused(*block);
  if (auto block = pin_block(core, session_id, call, folder, subject)) return block;
  // A name no code bears can only fail: nobody is asked to approve it.
  if (!offered.count(call.name) && !tool_exec::is_known_tool(core, call.name))
    return tool_exec::unknown_tool(core, call.name);
  // Reading or stopping a job by a well-formed id, as in {"job":"job3"}, needs no approval. An id
  // of another form goes on to the prompt.
  const bool job_shortcut = is_job_only_bash(call.name, call.input) && is_job_id(str_or(call.input, "job"));
  if (job_shortcut) return std::nullopt;
  const std::string detail = approval_detail(call.name, call.input, subject);
  const std::string preview = approval_preview(call.name, call.input);
  if (!tool_exec::request_approval(core, session_id, call.name, detail, preview, abort)) return refused(kDeniedText);
  return std::nullopt;
}

// The round's pre-run reads of the tree (`wait_for_tool_gate`), waited for
// once, before the first call that may change the tree runs. A read-only
// tool cannot change it, so it runs beside those reads.
class TreeGate {
 public:
  TreeGate(const CoreState& core, const std::string& session_id) : core_(core), session_id_(session_id) {}
  void before_running(std::string_view tool) {
    // A read-only tool returns without setting `passed_`, so a later call that may change the tree
    // still waits.
    if (passed_ || tools::is_read_only_tool(tool)) return;
    wait_for_tool_gate(core_, session_id_);
    passed_ = true;
  }

 private:
  const CoreState& core_;
  // Held by reference, as is the core state, so both have to outlive the gate.
  const std::string& session_id_;
  bool passed_ = false;
};

// Each call in order; `spawn` calls that pass every check wait.
Result<void> run_calls_in_order(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                                const util::AbortFlag& abort, const ToolPhaseInput& input, const Offered& offered,
                                TreeGate& gate, std::vector<Call>& calls) {
  const fs::path folder = turn_folder(core, session_id, opts);
  for (auto& call : calls) {
    if (call.guard_blocked) continue;
    const std::string subject = permissions::subject_of_call(folder, call.name, call.input);
    announce_tool_start(core, session_id, opts, call.id, call.name, subject);
    // A value here is a refusal and goes straight to the storing step below. An empty one means
    // the call may run.
    call.result = check_call(core, session_id, opts, abort, input, offered, call, folder, subject);
    if (!call.result) {
      // Comes after the checks, so a refused call never waits for the pre-run reads.
      gate.before_running(call.name);
      // Background jobs the call starts belong to this chat (the desktop's
      // terminal panel lists a chat's own jobs).
      util::TaskContext owned = util::current_context();
      owned.job_owner = session_id;
      util::ContextScope owner(std::move(owned));
      if (call.name == "spawn") {
        call.set_aside = true;
        // Skips the storing step, since there is no result yet. The gate has already been
        // consulted for this call, so the later pass needs none.
        continue;
      }
      if (call.name == "write" || call.name == "edit") {
        call.result = run_in_keepbest_scope(core, session_id, opts, call, abort);
      } else {
        call.result = tool_exec::run_tool_call(core, session_id, opts, call.name, call.input, abort);
      }
    }
    // Storing before the next iteration keeps the results in call order and lets a storage error
    // stop the calls that follow.
    TRY_VOID(process_tool_result(core, opts, session_id, call.id, call.name, call.input, std::move(call.result->text),
                                 call.result->ok));
  }
  return {};
}

// The set-aside `spawn` calls run together; their results are stored
// in call order once all have finished.
Result<void> run_set_aside_spawns(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                                  const util::AbortFlag& abort, std::vector<Call>& calls) {
  // These pointers lead into `calls`, which must not grow or move while the tasks run. Each task
  // writes only to the result of its own call, so the tasks need no lock among themselves.
  std::vector<Call*> spawns;
  for (auto& call : calls)
    if (call.set_aside) spawns.push_back(&call);
  if (spawns.empty()) return {};
  std::vector<util::TaskHandle> handles;
  handles.reserve(spawns.size());
  for (Call* call : spawns) {
    handles.push_back(util::spawn_task("spawn-call", [&core, &session_id, &opts, &abort, call] {
      call->result = tool_exec::run_tool_call(core, session_id, opts, call->name, call->input, abort);
    }));
  }
  // The tasks hold references to the caller's variables, so all of them must have ended before
  // this function returns. Waiting before the first result is stored also means that a storage
  // error leaves no task behind.
  for (auto& h : handles) h.wait();
  for (Call* call : spawns) {
    // A task that left no result still gets a failure text, so its call is not left unanswered.
    if (!call->result) call->result = refused("error: the sub-agent call ended without a result");
    TRY_VOID(process_tool_result(core, opts, session_id, call->id, call->name, call->input,
                                 std::move(call->result->text), call->result->ok));
  }
  return {};
}

}  // namespace

Result<ToolPhaseResult> run_tool_phase(CoreState& core, const std::string& session_id, const TurnOptions& opts,
                                       const util::AbortFlag& abort, const ToolPhaseInput& input) {
  TreeGate gate(core, session_id);  // no call that may change the tree runs before the round's pre-run reads
  Offered offered;
  for (const auto& spec : input.tools) offered.insert(spec.function.name);
  std::vector<Call> calls;
  calls.reserve(input.calls.size());
  // The reply's calls are const, so aliasing and unwrapping work on copies.
  for (const auto& c : input.calls) calls.push_back(Call{c.id, c.name, c.input, false, std::nullopt, false});

  apply_aliases(calls, offered);
  // Runs after aliasing, so an alias and the real name count as the same call when their inputs
  // match too.
  TRY_VOID(apply_loop_guard(core, session_id, opts, input.guard, calls));
  unwrap_mcp_calls(calls);
  // Taken after unwrapping, so the loop sees the names and inputs that the checks and the
  // dispatcher get.
  ToolPhaseResult result = turn_end_facts(calls);
  TRY_VOID(run_calls_in_order(core, session_id, opts, abort, input, offered, gate, calls));
  TRY_VOID(run_set_aside_spawns(core, session_id, opts, abort, calls));
  return result;
}

}  // namespace server::agent_loop
}  // namespace tarnwick
