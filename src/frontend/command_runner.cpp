/*
 * Carries out one parsed slash command by visiting the command variant, where each alternative
 * maps to its own branch in `carry_out`. Quick commands do their work on the spot and return an
 * `Answer`, and commands that begin a run call a starter and return `Started` at once. Commands
 * with a slow part pass a closure to `slow`, which either hands it to a task that answers through
 * `later` or waits for it here, perhaps under a deadline. An empty return means `run_command` must
 * send nothing. The shared state is the `CoreState`, held by shared pointer, so closures that
 * outlive the call keep it alive themselves.
 */
#include "frontend/command_runner.h"

#include <future>

#include <fmt/format.h>

#include "agents/mission_checklist.h"
#include "core/usage.h"
#include "engine/agent_loop.h"
#include "engine/approvals.h"
#include "engine/brivane.h"
#include "engine/compact.h"
#include "engine/gaps.h"
#include "engine/run.h"
#include "engine/scratch.h"
#include "engine/system_prompt.h"
#include "frontend/session_commands.h"
#include "frontend/skill_install.h"
#include "frontend/starters.h"
#include "provider/models.h"
#include "util/blocking_pool.h"
#include "util/task.h"

namespace tarnwick::frontend {
namespace {

using namespace std::chrono_literals;
namespace cmd = commands;

// How long aborted work may take to notice its abort before the front end
// goes on without it.
constexpr auto kAbortGrace = 5s;

// Runs `work` within the surface's deadline: on the calling thread when there
// is none, else on a task of its own. At the deadline the abort flag is set
// and the work gets `kAbortGrace` to notice; then nothing is given and its
// late result goes nowhere.
template <class T>
std::optional<T> within_deadline(const Surface& surface, const util::AbortFlag& abort, std::function<T()> work) {
  // With no deadline the work runs without a task or a promise, so a throw would reach the caller
  // directly.
  if (surface.deadline == util::kNoDeadline) return work();
  auto promise = std::make_shared<std::promise<T>>();
  auto answer = promise->get_future();
  // The promise is shared because the task may outlive this call: after a time-out the task still
  // sets its value, into a state nobody reads any more. `work` has to turn its own throws into a
  // value, as the closure built in `slow` does, because nothing here stores an exception in the
  // promise.
  util::spawn_task("command work", [promise, work = std::move(work)] { promise->set_value(work()); });
  if (answer.wait_until(surface.deadline) == std::future_status::ready) return answer.get();
  // The flag only asks the work to end. The wait that follows is discarded, so a result that
  // arrives two seconds into the grace still counts as timed out, and the caller is held for at
  // most the deadline plus `kAbortGrace`.
  server::run::signal_abort(abort);
  (void)answer.wait_for(kAbortGrace);
  return std::nullopt;
}

// The slow part of a command. In the background: a task of its own (a
// registered run of the session when `registered`, so a Stop or a newer run
// aborts it, and a throw ends that run like any other) that answers through
// `later`, or not at all when the work gives nothing. Here: the same work,
// registered as long as it runs and bounded by the deadline when `bounded`
// (it waits on the model or the network), a throw answered by `failed`;
// `TimedOut` when it ran out of time.
struct SlowWork {
  // Labels the task together with the session id, as in "edit <session id>"; not used when the
  // work is waited for.
  const char* name;
  // Decides whether a Stop can reach the work: unregistered work gets a flag that no run of the
  // session knows about.
  bool registered = false;
  // Read only when the work is waited for; background work has no deadline here, whatever this
  // says.
  bool bounded = false;
  // Turns a throw into the command's own kind of answer. It is called only on the waiting path, so
  // it must not rely on running for background surfaces.
  std::function<Answer(Error)> failed;
};
using Work = std::function<std::optional<Answer>(const util::AbortFlag& abort)>;
// An empty return means either that the answer comes through `later` or that the work itself chose
// to give none. A time-out is never empty: it comes back as `TimedOut`.
std::optional<Answer> slow(const CommandContext& ctx, const cmd::Command& command, SlowWork how, Work work) {
  if (ctx.surface.works_in_background) {
    // Everything is captured by value, since `ctx` and `command` are references that may be gone
    // by the time the task runs.
    auto deliver = [later = ctx.later, command, id = ctx.session_id, work = std::move(work)](const util::AbortFlag& abort) {
      // The work runs even when `later` is empty; its answer is then dropped. Work that gives
      // nothing, such as a replaced edit, sends nothing either.
      if (auto got = work(abort); got && later) later(command, id, std::move(*got));
    };
    if (how.registered) {
      // The run supplies the abort flag, so the work sees a Stop through the same flag it is
      // handed here.
      server::run::spawn_run(ctx.core, ctx.session_id, fmt::format("{} {}", how.name, ctx.session_id),
                             [deliver](const util::AbortFlag& abort) -> std::optional<RunOutcome> {
                               deliver(abort);
                               return std::nullopt;  // the answer is the work's last event
                             });
    } else {
      // The flag is made on the spot and shared with nobody else, so unregistered background work
      // runs to its own end.
      util::spawn_task(fmt::format("{} {}", how.name, ctx.session_id), [deliver] { deliver(util::AbortFlag()); });
    }
    return std::nullopt;
  }
  // Pairs with `unregister_run` below. The catch inside the closure keeps a throw of the work from
  // skipping that call, so a new early return between the two would leave the session with a
  // registered run.
  const util::AbortFlag abort = how.registered ? server::run::register_run(*ctx.core, ctx.session_id) : util::AbortFlag();
  Surface limits = ctx.surface;
  // Changes a copy, so the context's own surface keeps its deadline. Undo and redo, for example,
  // are unbounded: they run to completion on the calling thread and never answer `TimedOut`.
  if (!how.bounded) limits.deadline = util::kNoDeadline;
  auto done = within_deadline<std::optional<Answer>>(limits, abort, [work, abort, failed = how.failed]() -> std::optional<Answer> {
    // The throw is caught inside the closure because the closure may run on another task, where a
    // catch around `within_deadline` would not see it.
    try {
      return work(abort);
    } catch (...) {
      return failed(util::from_current_exception());
    }
  });
  if (how.registered) server::run::unregister_run(*ctx.core, ctx.session_id, abort);
  // There are two layers of optional here: the outer one is empty when time ran out, the inner one
  // when the work finished without an answer. Merging them would make a time-out look like a
  // deliberate silence.
  if (!done) return answer::TimedOut{};
  return std::move(*done);
}

// The usage report's tool estimate never waits for the MCP registry.
std::string usage_report(const std::shared_ptr<CoreState>& core, const std::string& session_id) {
  usage::ReportProviders providers{
      system_prompt::usage_prompt_provider(core),
      [weak = std::weak_ptr<CoreState>(core)](const std::string& id) -> std::optional<json> {
        // The weak pointer keeps this callback from holding the core alive; once the core is gone,
        // the estimate is simply left out.
        auto c = weak.lock();
        if (!c) return std::nullopt;
        server::agent_loop::TurnOptions opts;
        opts.subagent_tools = true;
        const auto tools =
            server::agent_loop::estimated_turn_tools(*c, id, opts, server::session_is_build_mode(*c, id));
        json list = json::array();
        for (const auto& t : tools) list.push_back(json(provider::to_json(t)));
        return list;
      }};
  return usage::usage_report_text(core->db, session_id, core->data_dir, providers);
}

// Compacts first and counts afterwards, so the count describes the stored session as compaction
// left it. An error from either step becomes the result.
Result<CompactCounts> compact_and_count(CoreState& core, const std::string& session_id, const util::AbortFlag& abort) {
  return compact::compact_session(core, session_id, abort).and_then([&](std::size_t summarized) {
    return db::with_db(core.db, [session_id](const db::Db& d) { return db::load_messages(d, session_id); })
        .map([summarized](const std::vector<db::Message>& now) {
          // The summary is itself a stored message and is not counted as kept: 12 messages after
          // compaction give `kept` 11. The empty case is handled apart because subtracting one
          // from an unsigned zero would wrap to a huge number.
          return CompactCounts{summarized, now.empty() ? std::size_t{0} : now.size() - 1};
        });
  });
}

// Works on the session's own workspace, looked up by id, not on `core->workspace`. An empty
// manifest passes through as "nothing to restore", which is a success and distinct from an error.
Result<std::optional<RestoredSnapshot>> restore(CoreState& core, const std::string& session_id, bool redo, bool force) {
  const auto workspace = server::session_view::workspace_for_session(core, session_id);
  return undo_redo(workspace, core.data_dir, redo, force).map([](const std::optional<gitsnap::Manifest>& m) {
    // The file count adds both lists of the manifest: 3 present and 1 absent entries show as 4
    // files.
    return m ? std::optional(RestoredSnapshot{m->id, m->label, m->present.size() + m->absent.size()}) : std::nullopt;
  });
}

// The pool's failure and the closure's own, as one.
template <class T>
Result<T> flat(Result<Result<T>> r) {
  // `wait_blocking` wraps whatever the closure returns in a `Result`, so a closure that returns a
  // `Result` itself comes back nested; an outer error is passed on without looking inside.
  return std::move(r).and_then([](Result<T> inner) { return inner; });
}

// The row is read first because the new title is built from the old one: "parser" becomes "parser
// (fork)". Both a failed lookup and a missing row end as an empty `Forked`.
Answer fork(const std::shared_ptr<CoreState>& core, const std::string& session_id) {
  auto forked = flat(util::wait_blocking([core, session_id]() -> Result<db::Session> {
    auto row = db::get_session(core->db, session_id);
    if (!row) return tl::unexpected(row.error());
    if (!*row) return tl::unexpected(Error("no such session"));
    return sessions::fork_session_keeping_mode(*core, session_id, fmt::format("{} (fork)", (*row)->title));
  }));
  if (!forked) return answer::Forked{};
  auto lines = cmd::load_transcript_lines(core->db, forked->id);
  // By now the fork exists in the store, so a transcript that fails to load still switches to it,
  // with no lines. `resume` differs: there the same failure is the answer.
  return answer::Forked{SessionSwitch{forked->id, lines ? std::move(*lines) : std::vector<TranscriptLine>{}}};
}

// Resolving the reference and loading the transcript share one trip to the pool, and either error
// ends up in `Resumed`, so a front end gets a session id only together with its lines.
Answer resume(const std::shared_ptr<CoreState>& core, const std::string& reference) {
  return answer::Resumed{flat(util::wait_blocking([core, reference]() -> Result<SessionSwitch> {
    auto id = sessions::resolve_session_ref(core->db, reference);
    if (!id) return tl::unexpected(id.error());
    auto lines = cmd::load_transcript_lines(core->db, *id);
    if (!lines) return tl::unexpected(lines.error());
    return SessionSwitch{*id, std::move(*lines)};
  }))};
}

std::optional<Answer> edit(const CommandContext& ctx, const cmd::Command& command, const cmd::Edit& e) {
  return slow(ctx, command,
              {"edit", true, true, [](Error e) -> Answer { return answer::EditProposed{tl::unexpected(std::move(e))}; }},
              [core = ctx.core, id = ctx.session_id, e, background = ctx.surface.works_in_background](
                  const util::AbortFlag& abort) -> std::optional<Answer> {
                // Checked when the work runs, not when the command is typed, so a mode switched in
                // between counts. It comes before the proposal, so plan mode costs no model call.
                if (!server::session_is_build_mode(*core, id)) return answer::EditBlocked{};
                auto proposal = inline_edit::propose_edit(*core, id, e.file, e.what, abort);
                // A newer run replaced this edit: nobody waits for its stale result.
                if (background && server::run::is_superseded(*core, id, abort)) return std::nullopt;
                // A waiting surface reaches this even when superseded, because it still needs an
                // answer to its command.
                return answer::EditProposed{std::move(proposal)};
              });
}

std::optional<Answer> model(const CommandContext& ctx, const cmd::Command& command, const cmd::Model& m) {
  return slow(ctx, command,
              {"model", false, true,
               [core = ctx.core](Error e) -> Answer {
                 // The provider may be null, in which case the failure is reported with an empty
                 // current model.
                 const std::string current = core->provider ? server::session_view::current_model(*core->provider) : "";
                 return answer::ModelsListed{current, tl::unexpected(std::move(e))};
               }},
              [core = ctx.core, m](const util::AbortFlag& abort) -> std::optional<Answer> {
                if (!core->provider) return answer::NoProvider{};
                if (m.id) {
                  server::session_view::set_model(*core->provider, *m.id);
                  // The model is read back from the provider instead of echoing the typed id, so
                  // the answer shows what is in force.
                  return answer::ModelSet{server::session_view::current_model(*core->provider)};
                }
                // The flag is handed to the listing so that the deadline in `within_deadline` can
                // cut it short.
                return answer::ModelsListed{server::session_view::current_model(*core->provider),
                                            server::session_view::list_models(*core->provider, &abort)};
              });
}

std::optional<Answer> mission(const CommandContext& ctx, const cmd::Mission& m) {
  // Without a kind the goal goes on exactly as typed: no effort prefix is split off, whatever the
  // surface says.
  if (!m.kind) {
    start_mission_run(ctx.core, ctx.session_id, m.goal);
    return answer::Started{};
  }
  // Two defaults meet here: this one holds for surfaces that do not read the prefix, while
  // `split_model_effort` supplies its own for those that do. Changing one leaves the other as it
  // is.
  std::uint8_t effort = kDefaultMissionEffort;
  std::string goal = m.goal;
  if (ctx.surface.reads_effort_prefix) {
    auto [level, rest] = effort::split_model_effort(m.goal);  // high when no effort is given
    effort = static_cast<std::uint8_t>(level);
    goal = std::move(rest);
  }
  start_mission(ctx.core, ctx.session_id, goal, *m.kind, effort, ctx.surface.announces_explore);
  return answer::Started{};
}

std::optional<Answer> mission_ctl(const CommandContext& ctx, const cmd::MissionCtl& c) {
  if (c.word == "resume") {
    // The missing goal is what sets a resume apart from a new mission, which goes through the same
    // starter.
    start_mission_run(ctx.core, ctx.session_id, std::nullopt);
    return answer::Started{};
  }
  if (c.word == "stop") return answer::Stopped{server::run::abort_run(*ctx.core, ctx.session_id)};
  // Any word other than "resume" and "stop" lands here, so an unknown one shows the status and
  // changes nothing.
  return answer::Report{server::mission_run::status_text(*ctx.core, ctx.session_id)};
}

// Everything but the sending: the answer of what was done here, nothing
// when the work answers later (or, turbo, has answered already).
std::optional<Answer> carry_out(const CommandContext& ctx, const cmd::Command& command) {
  const std::shared_ptr<CoreState>& core = ctx.core;
  const std::string& sid = ctx.session_id;
  const Surface& surface = ctx.surface;
  return std::visit(
      [&](const auto& c) -> std::optional<Answer> {
        using C = std::decay_t<decltype(c)>;
        // The branches are chosen at compile time, so each one may use members that only its own
        // command type has, such as `c.goal`.
        if constexpr (std::is_same_v<C, cmd::Team>) {
          start_team(core, sid, c.goal);
          return answer::Started{};
        } else if constexpr (std::is_same_v<C, cmd::Company>) {
          start_company(core, sid, c.goal);
          return answer::Started{};
        } else if constexpr (std::is_same_v<C, cmd::Plan> || std::is_same_v<C, cmd::Build>) {
          constexpr bool build = std::is_same_v<C, cmd::Build>;
          server::set_session_mode(*core, sid, build);
          return answer::ModeSet{build};
        } else if constexpr (std::is_same_v<C, cmd::Compact>) {
          return slow(ctx, command,
                      {"compact", true, true, [](Error e) -> Answer { return answer::Compacted{tl::unexpected(std::move(e))}; }},
                      [core, sid](const util::AbortFlag& abort) -> std::optional<Answer> {
                        return answer::Compacted{compact_and_count(*core, sid, abort)};
                      });
        } else if constexpr (std::is_same_v<C, cmd::Undo> || std::is_same_v<C, cmd::UndoForce> ||
                             std::is_same_v<C, cmd::Redo>) {
          // Plain undo has both flags false, `UndoForce` sets `force`, and redo is never forced.
          // As compile-time constants they can be used in the lambdas below without being
          // captured.
          constexpr bool redo = std::is_same_v<C, cmd::Redo>;
          constexpr bool force = std::is_same_v<C, cmd::UndoForce>;
          return slow(ctx, command,
                      {"undo", false, false, [](Error e) -> Answer { return answer::Restored{redo, tl::unexpected(std::move(e))}; }},
                      [core, sid](const util::AbortFlag&) -> std::optional<Answer> {
            return answer::Restored{redo, restore(*core, sid, redo, force)};
          });
        } else if constexpr (std::is_same_v<C, cmd::Fork>) {
          // Refused before anything is stored, so a surface that cannot switch is not left with a
          // fork it cannot show.
          if (!surface.switches_sessions) return answer::SwitchingNeeded{};
          return fork(core, sid);
        } else if constexpr (std::is_same_v<C, cmd::Resume>) {
          if (!surface.switches_sessions) return answer::SwitchingNeeded{};
          return resume(core, c.reference);
        } else if constexpr (std::is_same_v<C, cmd::Diff>) {
          if (!surface.switches_sessions) return answer::SwitchingNeeded{};
          return answer::Diffed{util::wait_blocking(
              [core, sid, ref = c.reference] { return sessions::diff_sessions(*core, sid, ref); })};
        } else if constexpr (std::is_same_v<C, cmd::Skills>) {
          return answer::SkillsListed{server::run::discover_skills(core->workspace)};
        } else if constexpr (std::is_same_v<C, cmd::Quit>) {
          return answer::Quit{};
        } else if constexpr (std::is_same_v<C, cmd::Edit>) {
          return edit(ctx, command, c);
        } else if constexpr (std::is_same_v<C, cmd::Review>) {
          start_review(core, sid);
          return answer::Started{};
        } else if constexpr (std::is_same_v<C, cmd::Debt>) {
          return answer::Report{cmd::debt_report(*core, sid)};
        } else if constexpr (std::is_same_v<C, cmd::Deep>) {
          start_deep(core, sid, c.task, c.attempts);
          return answer::Started{};
        } else if constexpr (std::is_same_v<C, cmd::Mission>) {
          return mission(ctx, c);
        } else if constexpr (std::is_same_v<C, cmd::MissionCtl>) {
          return mission_ctl(ctx, c);
        } else if constexpr (std::is_same_v<C, cmd::Turbo>) {
          // Switched before the run starts, so a given prompt begins with turbo on; without a
          // prompt the mode merely flips.
          const bool on = cmd::toggle_turbo(*core, c.prompt.has_value());
          // Answered first, so the switch is shown before anything of the run.
          ctx.answer(command, sid, answer::TurboSet{on, c.prompt.has_value()});
          if (c.prompt) server::run::start_run(core, sid, *c.prompt);
          return std::nullopt;
        } else if constexpr (std::is_same_v<C, cmd::SkillInstall>) {
          // The background case has its own starter, so the `slow` call below is reached only by
          // surfaces that wait, and `later` plays no part in an install.
          if (surface.works_in_background) {
            start_skill_install(core, sid, c.source);  // its own events tell how it ended
            return answer::Started{};
          }
          return slow(ctx, command,
                      {"skill", true, true,
                       [](Error e) -> Answer { return answer::SkillInstalled{tl::unexpected(std::move(e))}; }},
                      [core, sid, source = c.source](const util::AbortFlag& abort) -> std::optional<Answer> {
                        return answer::SkillInstalled{server::skill_install::install_skill(*core, sid, source, abort)};
                      });
        } else if constexpr (std::is_same_v<C, cmd::Help>) {
          return answer::Help{};
        } else if constexpr (std::is_same_v<C, cmd::Sessions>) {
          return answer::SessionsListed{cmd::list_sessions(core->db)};
        } else if constexpr (std::is_same_v<C, cmd::Clear>) {
          return answer::ViewCleared{};
        } else if constexpr (std::is_same_v<C, cmd::Todos>) {
          return answer::Report{cmd::todos_report(core->todos, sid)};
        } else if constexpr (std::is_same_v<C, cmd::Usage>) {
          return answer::UsageReport{util::wait_blocking([core, sid] { return usage_report(core, sid); })};
        } else if constexpr (std::is_same_v<C, cmd::Gaps>) {
          return answer::Report{gaps::report(core->data_dir)};
        } else if constexpr (std::is_same_v<C, cmd::Model>) {
          return model(ctx, command, c);
        } else if constexpr (std::is_same_v<C, cmd::Export>) {
          return answer::Exported{
              flat(util::wait_blocking([core, sid, path = c.path] { return cmd::export_transcript(*core, sid, path); }))};
        } else if constexpr (std::is_same_v<C, cmd::New>) {
          if (!surface.switches_sessions) return answer::OneSession{};
          auto made = flat(util::wait_blocking([core] { return db::create_session(core->db, "new session"); }));
          return answer::NewSession{made.map([](const db::Session& s) { return s.id; })};
        } else if constexpr (std::is_same_v<C, cmd::Init>) {
          return answer::AgentsMd{cmd::write_agents_md(core->workspace)};
        } else if constexpr (std::is_same_v<C, cmd::Brivane>) {
          // A surface that does not keep settings skips the change but still answers: `level` is
          // then the old level while `asked` is true, which lets the front end tell that a level
          // was typed.
          if (c.level && surface.keeps_session_settings) app_context::set_brivane_level(*core, sid, *c.level);
          return answer::BrivaneShown{system_prompt::brivane_level(*core, sid), c.level.has_value()};
        } else if constexpr (std::is_same_v<C, cmd::Stop>) {
          return answer::Stopped{server::run::abort_run(*core, sid)};
        } else if constexpr (std::is_same_v<C, cmd::Permissions>) {
          return answer::Report{permissions::run_permissions_command(*core, sid, c.args)};
        } else {
          // The condition depends on `C`, so it is evaluated only for a type that matched no
          // branch above. A command added to the variant without a branch here therefore stops the
          // build.
          static_assert(sizeof(C) == 0, "every command has a row");
        }
      },
      command);
}

}  // namespace

// `answer` is called without a check, so a context must carry one even when its surface works in
// the background; an empty `later` is tolerated.
void run_command(const CommandContext& context, const commands::Command& command) {
  if (auto answer = carry_out(context, command)) context.answer(command, context.session_id, std::move(*answer));
}

}  // namespace tarnwick::frontend
