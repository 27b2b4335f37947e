/*
 * Carries out one slash command without a terminal UI and turns its outcome into printed lines and
 * a SlashEnd. The line is parsed and given to frontend::run_command with a callback that stores
 * the Answer in a local; show then picks the words by the answer's type. Results go to out;
 * failures and refusals go to err with a status. When a run was started, SlashEnd::wait leaves the
 * waiting to the caller. An edit does more than print: its proposal is shown first and written
 * only after approval.
 */
#include "frontend/headless_commands.h"

#include <fmt/format.h>

#include "engine/brivane.h"
#include "engine/work_spec.h"
#include "tools/inline_edit.h"
#include "util/blocking_pool.h"
#include "workspace/snapshot.h"

namespace tarnwick::bin_cli::headless {
namespace {

namespace cmd = commands;
namespace answer = frontend::answer;
using frontend::Answer;

// Differs from the 1 and 2 used elsewhere here, so a script can tell a run cut off by the time
// limit from a failure or a refusal.
constexpr int kTimedOut = 124;

// Every printed line ends with one line break, also a report text that
// brings its own.
void out_line(const SlashRequest& r, std::string_view text) {
  r.output.out(text.ends_with('\n') ? std::string(text) : fmt::format("{}\n", text));
}
// Adds the line break without looking, unlike out_line, so the text must come without one.
void err_line(const SlashRequest& r, std::string_view text) { r.output.err(fmt::format("{}\n", text)); }

// Prints and builds the end in one step, so a branch can report and leave with a single return.
SlashEnd fail_with(const SlashRequest& r, int status, std::string_view text) {
  err_line(r, text);
  return SlashEnd::exit(status);
}

SlashEnd timed_out(const SlashRequest& r) {
  r.output.err(fmt::format("\n[error] headless run timed out after {}s (raise it with --timeout N; 0 = no limit)\n",
                           r.limit_secs));
  return SlashEnd::exit(kTimedOut);
}

// The proposal's diff, then (when the policy allows) the "pre-edit" snapshot
// and the write, which refuses when the file changed since the preview.
SlashEnd apply_edit(const SlashRequest& r, const inline_edit::EditProposal& p) {
  // The diff is printed before the approval is asked for, so a run without approval still serves
  // as a preview.
  for (const auto& line : p.diff) out_line(r, line);
  if (!r.approve())
    return fail_with(r, 2,
                     "[edit] preview only, nothing written. Re-run with --yes (or set TARNWICK_AUTO_APPROVE=1) to "
                     "apply it.");
  const CoreState& core = *r.core;
  // Taken before the write, so that it holds the old content. The lambda captures copies, so the
  // task has its own workspace and data directory values.
  auto snap = util::wait_blocking(
      [ws = core.workspace, data = core.data_dir] { return gitsnap::take_snapshot(ws, data, "pre-edit"); });
  // There are two layers to check: the outer result belongs to wait_blocking, the inner one to the
  // snapshot itself. A failure in either is reported but does not stop the edit, which then goes
  // ahead without a snapshot.
  if (!snap) {
    err_line(r, fmt::format("[snapshot] {}", snap.error().one_line()));
  } else if (!*snap) {
    err_line(r, fmt::format("[snapshot] {}", snap->error().one_line()));
  }
  // Hands over the text the preview was made from along with the new one, which gives the write
  // something to compare the file with.
  auto applied = util::wait_blocking(
      [path = p.resolved, old = p.old, text = p.new_text] { return inline_edit::apply_previewed_edit(path, old, text); });
  // The same two layers as for the snapshot, but here either failure ends the command with status
  // 1.
  if (!applied) return fail_with(r, 1, fmt::format("[edit] failed: {}", applied.error().one_line()));
  if (!*applied) return fail_with(r, 1, fmt::format("[edit] failed: {}", applied->error().one_line()));
  std::size_t changed = 0;
  // A replaced line counts twice, once for its "-" and once for its "+", so changing a single line
  // reports 2.
  for (const auto& line : p.diff) changed += (line.starts_with("+") || line.starts_with("-")) ? 1 : 0;
  out_line(r, fmt::format("[edit] applied {}:{} ({} line(s) changed)", p.path, p.line, changed));
  return SlashEnd::done();
}

// A command's answer in headless mode's words.
SlashEnd show(const SlashRequest& r, const cmd::Command& command, Answer answer, const HelpText& help) {
  // The branch is chosen at compile time for each answer type. A branch that only prints falls
  // through to the common done() at the end; one that fails, waits or hands over has to return by
  // itself.
  return std::visit(
      [&](auto&& a) -> SlashEnd {
        using A = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<A, answer::Started>) {
          return SlashEnd::wait();
        } else if constexpr (std::is_same_v<A, answer::ModeSet>) {
          out_line(r, fmt::format("[mode] {}", a.build ? "build" : "plan"));
        } else if constexpr (std::is_same_v<A, answer::Compacted>) {
          if (!a.counts) return fail_with(r, 1, fmt::format("[compact] failed: {}", a.counts.error().one_line()));
          out_line(r, fmt::format("[compact] {} message(s) -> 1 summary + {} kept", a.counts->summarized, a.counts->kept));
        } else if constexpr (std::is_same_v<A, answer::Restored>) {
          const std::string_view verb = a.redo ? "redo" : "undo";
          if (!a.snapshot) return fail_with(r, 1, fmt::format("[{}] failed: {}", verb, a.snapshot.error().one_line()));
          // The outer layer says whether the restore failed, the inner one whether there was
          // anything to restore. Nothing to restore is printed as a result and does not count as a
          // failure.
          if (!*a.snapshot) {
            out_line(r, fmt::format("[{0}] nothing to {0} (not a git repository?)", verb));
          } else {
            const auto& m = **a.snapshot;
            out_line(r, fmt::format("[{}] restored snapshot {} ({}, {} file(s))", verb, m.id, m.label, m.files));
          }
        } else if constexpr (std::is_same_v<A, answer::SwitchingNeeded> || std::is_same_v<A, answer::Forked> ||
                             std::is_same_v<A, answer::Resumed> || std::is_same_v<A, answer::Diffed> ||
                             std::is_same_v<A, answer::NewSession>) {
          // Ends with status 2 instead of a normal line, so a script does not carry on as if the
          // session had changed.
          return fail_with(r, 2, "[headless] /fork, /resume and /diff need the TUI (session switching)");
        } else if constexpr (std::is_same_v<A, answer::OneSession> || std::is_same_v<A, answer::ViewCleared>) {
          out_line(r, fmt::format("[{}] headless runs are one session per invocation",
                                  std::is_same_v<A, answer::ViewCleared> ? "clear" : "new"));
        } else if constexpr (std::is_same_v<A, answer::SkillsListed>) {
          out_line(r, a.skills.empty() ? std::string("[skills] none found") : spec::skill_list_text(a.skills));
        } else if constexpr (std::is_same_v<A, answer::Quit>) {
          // nothing to print
        } else if constexpr (std::is_same_v<A, answer::Help>) {
          // The help callback may be empty, in which case nothing is printed and the command still
          // ends normally. Its text goes out as it is, without the line break out_line would add.
          if (help) r.output.out(help());
        } else if constexpr (std::is_same_v<A, answer::EditBlocked>) {
          return fail_with(r, 1, "[edit] blocked in plan mode (switch with /build)");
        } else if constexpr (std::is_same_v<A, answer::EditProposed>) {
          if (!a.proposal) return fail_with(r, 1, fmt::format("[edit] failed: {}", a.proposal.error().one_line()));
          return apply_edit(r, *a.proposal);
        } else if constexpr (std::is_same_v<A, answer::Report>) {
          out_line(r, a.text);
        } else if constexpr (std::is_same_v<A, answer::UsageReport>) {
          if (!a.text) return fail_with(r, 1, fmt::format("[error] usage: {}", a.text.error().one_line()));
          out_line(r, *a.text);
        } else if constexpr (std::is_same_v<A, answer::Stopped>) {
          // Nothing else runs in a headless invocation's session.
          out_line(r, std::holds_alternative<cmd::MissionCtl>(command) ? "a headless run has no mission running to stop"
                                                                       : "[stop] nothing is running");
        } else if constexpr (std::is_same_v<A, answer::TurboSet>) {
          out_line(r, fmt::format("[turbo] {}", a.on ? "ON — full access, runs continue on their own" : "off"));
          // The mode line comes first in both cases; the caller is told to wait only if the switch
          // also started a run.
          if (a.run_started) return SlashEnd::wait();
        } else if constexpr (std::is_same_v<A, answer::SessionsListed>) {
          if (a.sessions.empty()) out_line(r, "[sessions] none yet");
          // A session with a parent gets the arrow and the others a space, so the ids stay in one
          // column.
          for (const auto& s : a.sessions) out_line(r, fmt::format("{} {}  {}", s.parent_id ? "↳" : " ", s.id, s.title));
        } else if constexpr (std::is_same_v<A, answer::NoProvider>) {
          return fail_with(r, 1, "[model] failed: no provider is configured");
        } else if constexpr (std::is_same_v<A, answer::ModelSet>) {
          out_line(r, fmt::format("[model] {}", a.current));
        } else if constexpr (std::is_same_v<A, answer::ModelsListed>) {
          out_line(r, fmt::format("[model] active: {}", a.current));
          // Three cases, tested in an order that keeps the dereferences valid: an empty outer
          // layer means the time limit struck, an empty inner layer or list means there are no
          // models to show, and otherwise the ids follow. The active model is already printed by
          // then, even on a timeout.
          if (!a.models) return timed_out(r);
          if (!*a.models || (*a.models)->empty()) {
            out_line(r, "  (endpoint listed no models)");
          } else {
            for (const auto& id : **a.models) out_line(r, fmt::format("  {}", id));
          }
        } else if constexpr (std::is_same_v<A, answer::Exported>) {
          if (!a.path) return fail_with(r, 1, fmt::format("[export] failed: {}", a.path.error().one_line()));
          out_line(r, fmt::format("[export] wrote transcript to {}", a.path->string()));
        } else if constexpr (std::is_same_v<A, answer::AgentsMd>) {
          if (!a.written) return fail_with(r, 1, fmt::format("[init] failed: {}", a.written.error().one_line()));
          // Success without a path means the file was already there, which ends normally.
          if (!a.written->path) {
            out_line(r, "[init] AGENTS.md already exists - left untouched");
          } else {
            out_line(r, fmt::format("[init] wrote a starter {}", a.written->path->string()));
          }
        } else if constexpr (std::is_same_v<A, answer::BrivaneShown>) {
          out_line(r, fmt::format("[brivane] level: {}", system_prompt::brivane_level_name(a.level)));
          // The current level is printed either way; the note is added only when a change was
          // asked for, and the command still ends without an error status.
          if (a.asked)
            out_line(r,
                     "[brivane] not changed: a level lasts one session, and a headless run ends here. Use the TUI, or "
                     "turn the rules on/off with `brivane` under [agent] in the config.");
        } else if constexpr (std::is_same_v<A, answer::SkillInstalled>) {
          if (!a.message) return fail_with(r, 1, fmt::format("[skill] install failed: {}", a.message.error().one_line()));
          out_line(r, fmt::format("[skill] {}", *a.message));
        } else if constexpr (std::is_same_v<A, answer::TimedOut>) {
          return timed_out(r);
        } else {
          // The condition depends on A, so it fails only when this branch is instantiated. A new
          // answer type without words above therefore stops the build instead of printing nothing.
          static_assert(sizeof(A) == 0, "every answer has its words");
        }
        return SlashEnd::done();
      },
      std::move(answer));
}

}  // namespace

frontend::CommandContext command_context(const SlashRequest& r, frontend::AnswerSink answer) {
  frontend::Surface surface;  // one session per invocation, its work waited for
  surface.reads_effort_prefix = true;
  // With a limit of 0 the deadline stays unset, which means no limit; copying it regardless would
  // hand on a deadline that is not meant to apply.
  if (r.limit_secs != 0) surface.deadline = r.deadline;
  return {r.core, r.session_id, surface, std::move(answer), {}};
}

SlashEnd run(const SlashRequest& request, const HelpText& help) {
  auto command = cmd::parse_command(request.line);
  // Unknown words and arguments that do not fit end alike here, with status 2 and the line quoted,
  // because usage_message is not asked.
  if (!command) return fail_with(request, 2, fmt::format("not a command: {}", request.line));
  return run(*command, request, help);
}

// For a command that is already parsed; the overload taking a line ends up here too.
SlashEnd run(const cmd::Command& command, const SlashRequest& r, const HelpText& help) {
  std::optional<Answer> got;
  // The callback writes to a local by reference, so it must not be called after this function
  // returns. If it were called more than once, the last answer would win.
  frontend::run_command(command_context(r, [&got](const cmd::Command&, const std::string&, Answer a) { got = std::move(a); }),
                        command);
  // Every command answers on this surface before the runner returns.
  if (!got) return fail_with(r, 1, "[headless] the command gave no answer");
  return show(r, command, std::move(*got), help);
}

}  // namespace tarnwick::bin_cli::headless
