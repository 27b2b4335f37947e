#include "frontend/headless_commands.h"

#include <future>

#include <fmt/format.h>

#include "agents/mission_checklist.h"
#include "core/effort.h"
#include "core/usage.h"
#include "engine/agent_loop.h"
#include "engine/approvals.h"
#include "engine/brivane.h"
#include "engine/compact.h"
#include "engine/gaps.h"
#include "engine/run.h"
#include "engine/scratch.h"
#include "engine/system_prompt.h"
#include "engine/work_spec.h"
#include "frontend/command_bodies.h"
#include "frontend/inline_edit_proposal.h"
#include "frontend/skill_install.h"
#include "frontend/starters.h"
#include "provider/models.h"
#include "tools/inline_edit.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "workspace/snapshot.h"

namespace tarnwick::bin_cli::headless {
namespace {

using namespace std::chrono_literals;
namespace cmd = commands;

// How long an aborted inline command may take to notice its abort.
constexpr auto kAbortGrace = 5s;

// Every printed line ends with one line break, also a report text that
// brings its own.
void out_line(const SlashRequest& r, std::string_view text) {
  r.output.out(text.ends_with('\n') ? std::string(text) : fmt::format("{}\n", text));
}
void err_line(const SlashRequest& r, std::string_view text) { r.output.err(fmt::format("{}\n", text)); }

SlashEnd fail_with(const SlashRequest& r, int status, std::string_view text) {
  err_line(r, text);
  return SlashEnd::exit(status);
}

// Runs `fn` within the time limit. At the deadline the abort flag is set,
// the time-limit line printed, and nothing is answered: the caller ends with
// 124. `fn` prints nothing itself, so a late end writes nowhere.
template <class T>
std::optional<Result<T>> bounded(const SlashRequest& r, const util::AbortFlag& abort, std::function<Result<T>()> fn) {
  if (r.limit_secs == 0 || r.deadline == util::kNoDeadline) return fn();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto answer = promise->get_future();
  util::spawn_task("headless cmd", [promise, fn = std::move(fn)] {
    try {
      promise->set_value(fn());
    } catch (...) {
      promise->set_value(tl::unexpected(util::from_current_exception()));
    }
  });
  if (answer.wait_until(r.deadline) == std::future_status::ready) return answer.get();
  server::run::signal_abort(abort);
  (void)answer.wait_for(kAbortGrace);
  r.output.err(fmt::format("\n[error] headless run timed out after {}s (raise it with --timeout N; 0 = no limit)\n",
                           r.limit_secs));
  return std::nullopt;
}

constexpr int kTimedOut = 124;

SlashEnd compact(const SlashRequest& r) {
  CoreState& core = *r.core;
  const util::AbortFlag flag = server::run::register_run(core, r.session_id);
  auto done = bounded<std::pair<std::size_t, std::size_t>>(r, flag, [core = r.core, id = r.session_id, flag] {
    return compact::compact_session(*core, id, flag).and_then([&](std::size_t summarized) {
      return db::with_db(core->db, [id](const db::Db& d) { return db::load_messages(d, id); })
          .map([summarized](const std::vector<db::Message>& now) {
            return std::pair{summarized, now.empty() ? std::size_t{0} : now.size() - 1};
          });
    });
  });
  server::run::unregister_run(core, r.session_id, flag);
  if (!done) return SlashEnd::exit(kTimedOut);
  if (!*done) return fail_with(r, 1, fmt::format("[compact] failed: {}", done->error().one_line()));
  out_line(r, fmt::format("[compact] {} message(s) -> 1 summary + {} kept", (*done)->first, (*done)->second));
  return SlashEnd::done();
}

SlashEnd undo_redo(const SlashRequest& r, bool redo, bool force) {
  const std::string_view verb = redo ? "redo" : "undo";
  auto result = frontend::undo_redo(r.core->workspace, r.core->data_dir, redo, force);
  if (!result) return fail_with(r, 1, fmt::format("[{}] failed: {}", verb, result.error().one_line()));
  if (!*result) {
    out_line(r, fmt::format("[{0}] nothing to {0} (not a git repository?)", verb));
    return SlashEnd::done();
  }
  const gitsnap::Manifest& m = **result;
  out_line(r, fmt::format("[{}] restored snapshot {} ({}, {} file(s))", verb, m.id, m.label,
                          m.present.size() + m.absent.size()));
  return SlashEnd::done();
}

SlashEnd edit(const SlashRequest& r, const cmd::Edit& e) {
  CoreState& core = *r.core;
  if (!server::session_is_build_mode(core, r.session_id))
    return fail_with(r, 1, "[edit] blocked in plan mode (switch with /build)");
  const util::AbortFlag abort;
  auto proposal = bounded<inline_edit::EditProposal>(
      r, abort, [core = r.core, id = r.session_id, e, abort] { return inline_edit::propose_edit(*core, id, e.file, e.what, abort); });
  if (!proposal) return SlashEnd::exit(kTimedOut);
  if (!*proposal) return fail_with(r, 1, fmt::format("[edit] failed: {}", proposal->error().one_line()));
  const inline_edit::EditProposal& p = **proposal;
  for (const auto& line : p.diff) out_line(r, line);
  if (!r.approve())
    return fail_with(r, 2,
                     "[edit] preview only, nothing written. Re-run with --yes (or set TARNWICK_AUTO_APPROVE=1) to "
                     "apply it.");
  auto snap = db::await_db_task(util::run_blocking(
      [ws = core.workspace, data = core.data_dir] { return gitsnap::take_snapshot(ws, data, "pre-edit"); }));
  if (!snap) {
    err_line(r, fmt::format("[snapshot] {}", snap.error().one_line()));
  } else if (!*snap) {
    err_line(r, fmt::format("[snapshot] {}", snap->error().one_line()));
  }
  auto applied = db::await_db_task(util::run_blocking(
      [path = p.resolved, old = p.old, text = p.new_text] { return inline_edit::apply_previewed_edit(path, old, text); }));
  if (!applied) return fail_with(r, 1, fmt::format("[edit] failed: {}", applied.error().one_line()));
  if (!*applied) return fail_with(r, 1, fmt::format("[edit] failed: {}", applied->error().one_line()));
  std::size_t changed = 0;
  for (const auto& line : p.diff) changed += (line.starts_with("+") || line.starts_with("-")) ? 1 : 0;
  out_line(r, fmt::format("[edit] applied {}:{} ({} line(s) changed)", p.path, p.line, changed));
  return SlashEnd::done();
}

SlashEnd model(const SlashRequest& r, const cmd::Model& m) {
  CoreState& core = *r.core;
  if (!core.provider) return fail_with(r, 1, "[model] failed: no provider is configured");
  if (m.id) {
    server::session_view::set_model(*core.provider, *m.id);
    out_line(r, fmt::format("[model] {}", server::session_view::current_model(*core.provider)));
    return SlashEnd::done();
  }
  out_line(r, fmt::format("[model] active: {}", server::session_view::current_model(*core.provider)));
  const util::AbortFlag abort;
  auto listed = bounded<std::vector<std::string>>(r, abort, [slot = core.provider, abort] {
    return server::session_view::list_models(*slot, &abort);
  });
  if (!listed) return SlashEnd::exit(kTimedOut);
  if (!*listed || (*listed)->empty()) {
    out_line(r, "  (endpoint listed no models)");
  } else {
    for (const auto& id : **listed) out_line(r, fmt::format("  {}", id));
  }
  return SlashEnd::done();
}

std::string usage_report(const SlashRequest& r) {
  usage::ReportProviders providers{
      system_prompt::usage_prompt_provider(r.core),
      [weak = std::weak_ptr<CoreState>(r.core)](const std::string& id) -> std::optional<json> {
        auto core = weak.lock();
        if (!core) return std::nullopt;
        server::agent_loop::TurnOptions opts;
        opts.subagent_tools = true;
        const auto tools =
            server::agent_loop::estimated_turn_tools(*core, id, opts, server::session_is_build_mode(*core, id));
        json list = json::array();
        for (const auto& t : tools) list.push_back(json(provider::to_json(t)));
        return list;
      }};
  return usage::usage_report_text(r.core->db, r.session_id, r.core->data_dir, providers);
}

SlashEnd sessions_list(const SlashRequest& r) {
  const auto all = cmd::list_sessions(r.core->db);
  if (all.empty()) {
    out_line(r, "[sessions] none yet");
    return SlashEnd::done();
  }
  for (const auto& s : all) out_line(r, fmt::format("{} {}  {}", s.parent_id ? "↳" : " ", s.id, s.title));
  return SlashEnd::done();
}

SlashEnd mission(const SlashRequest& r, const cmd::Mission& m) {
  if (!m.kind) {
    frontend::start_mission_run(r.core, r.session_id, m.goal);
    return SlashEnd::wait();
  }
  const auto [level, goal] = effort::split_model_effort(m.goal);  // high when no effort is given
  frontend::start_mission(r.core, r.session_id, goal, *m.kind, static_cast<std::uint8_t>(level), false);
  return SlashEnd::wait();
}

SlashEnd mission_ctl(const SlashRequest& r, const cmd::MissionCtl& c) {
  if (c.word == "stop") {
    out_line(r, "a headless run has no mission running to stop");
    return SlashEnd::done();
  }
  if (c.word == "status") {
    out_line(r, server::mission_run::status_text(*r.core, r.session_id));
    return SlashEnd::done();
  }
  frontend::start_mission_run(r.core, r.session_id, std::nullopt);  // resume
  return SlashEnd::wait();
}

SlashEnd brivane(const SlashRequest& r, const cmd::Brivane& b) {
  const auto level = system_prompt::brivane_level(*r.core, r.session_id);
  out_line(r, fmt::format("[brivane] level: {}", system_prompt::brivane_level_name(level)));
  if (b.level)
    out_line(r,
             "[brivane] not changed: a level lasts one session, and a headless run ends here. Use the TUI, or turn "
             "the rules on/off with `brivane` under [agent] in the config.");
  return SlashEnd::done();
}

// The inline form: the install is the session's registered run (so it can
// be stopped over the API), unregistered before anything is printed.
SlashEnd skill_install(const SlashRequest& r, const cmd::SkillInstall& c) {
  const util::AbortFlag flag = server::run::register_run(*r.core, r.session_id);
  auto done = bounded<std::string>(r, flag, [core = r.core, id = r.session_id, source = c.source, flag] {
    return server::skill_install::install_skill(*core, id, source, flag);
  });
  server::run::unregister_run(*r.core, r.session_id, flag);
  if (!done) return SlashEnd::exit(kTimedOut);
  if (!*done) return fail_with(r, 1, fmt::format("[skill] install failed: {}", done->error().one_line()));
  out_line(r, fmt::format("[skill] {}", **done));
  return SlashEnd::done();
}

}  // namespace

SlashEnd run(const SlashRequest& request, const HelpText& help) {
  auto command = cmd::parse_command(request.line);
  if (!command) return fail_with(request, 2, fmt::format("not a command: {}", request.line));
  return run(*command, request, help);
}

SlashEnd run(const cmd::Command& command, const SlashRequest& r, const HelpText& help) {
  CoreState& core = *r.core;
  const std::string& sid = r.session_id;
  return std::visit(
      [&](const auto& c) -> SlashEnd {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, cmd::Team>) {
          frontend::start_team(r.core, sid, c.goal);
          return SlashEnd::wait();
        } else if constexpr (std::is_same_v<C, cmd::Company>) {
          frontend::start_company(r.core, sid, c.goal);
          return SlashEnd::wait();
        } else if constexpr (std::is_same_v<C, cmd::Plan> || std::is_same_v<C, cmd::Build>) {
          constexpr bool build = std::is_same_v<C, cmd::Build>;
          server::set_session_mode(core, sid, build);
          out_line(r, fmt::format("[mode] {}", build ? "build" : "plan"));
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Compact>) {
          return compact(r);
        } else if constexpr (std::is_same_v<C, cmd::Undo>) {
          return undo_redo(r, false, false);
        } else if constexpr (std::is_same_v<C, cmd::UndoForce>) {
          return undo_redo(r, false, true);
        } else if constexpr (std::is_same_v<C, cmd::Redo>) {
          return undo_redo(r, true, false);
        } else if constexpr (std::is_same_v<C, cmd::Fork> || std::is_same_v<C, cmd::Resume> ||
                             std::is_same_v<C, cmd::Diff>) {
          return fail_with(r, 2, "[headless] /fork, /resume and /diff need the TUI (session switching)");
        } else if constexpr (std::is_same_v<C, cmd::Skills>) {
          const auto skills = server::run::discover_skills(core.workspace);
          if (skills.empty()) {
            out_line(r, "[skills] none found");
          } else {
            out_line(r, spec::skill_list_text(skills));
          }
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Quit>) {
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Edit>) {
          return edit(r, c);
        } else if constexpr (std::is_same_v<C, cmd::Review>) {
          frontend::start_review(r.core, sid);
          return SlashEnd::wait();
        } else if constexpr (std::is_same_v<C, cmd::Debt>) {
          out_line(r, cmd::debt_report(core, sid));
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Deep>) {
          frontend::start_deep(r.core, sid, c.task, c.attempts);
          return SlashEnd::wait();
        } else if constexpr (std::is_same_v<C, cmd::Mission>) {
          return mission(r, c);
        } else if constexpr (std::is_same_v<C, cmd::MissionCtl>) {
          return mission_ctl(r, c);
        } else if constexpr (std::is_same_v<C, cmd::Turbo>) {
          const bool on = cmd::toggle_turbo(core, c.prompt.has_value());
          out_line(r, fmt::format("[turbo] {}", on ? "ON — full access, runs continue on their own" : "off"));
          if (!c.prompt) return SlashEnd::done();
          server::run::start_run(r.core, sid, *c.prompt);
          return SlashEnd::wait();
        } else if constexpr (std::is_same_v<C, cmd::SkillInstall>) {
          return skill_install(r, c);
        } else if constexpr (std::is_same_v<C, cmd::Help>) {
          if (help) r.output.out(help());
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Sessions>) {
          return sessions_list(r);
        } else if constexpr (std::is_same_v<C, cmd::Clear> || std::is_same_v<C, cmd::New>) {
          out_line(r, fmt::format("[{}] headless runs are one session per invocation",
                                  std::is_same_v<C, cmd::Clear> ? "clear" : "new"));
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Todos>) {
          out_line(r, cmd::todos_report(core.todos, sid));
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Usage>) {
          out_line(r, usage_report(r));
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Gaps>) {
          out_line(r, gaps::report(core.data_dir));
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Model>) {
          return model(r, c);
        } else if constexpr (std::is_same_v<C, cmd::Export>) {
          auto path = cmd::export_transcript(core, sid, c.path);
          if (!path) return fail_with(r, 1, fmt::format("[export] failed: {}", path.error().one_line()));
          out_line(r, fmt::format("[export] wrote transcript to {}", path->string()));
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Init>) {
          auto written = cmd::write_agents_md(core.workspace);
          if (!written) return fail_with(r, 1, fmt::format("[init] failed: {}", written.error().one_line()));
          if (!written->path) {
            out_line(r, "[init] AGENTS.md already exists - left untouched");
          } else {
            out_line(r, fmt::format("[init] wrote a starter {}", written->path->string()));
          }
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Brivane>) {
          return brivane(r, c);
        } else if constexpr (std::is_same_v<C, cmd::Stop>) {
          out_line(r, "[stop] nothing is running");
          return SlashEnd::done();
        } else if constexpr (std::is_same_v<C, cmd::Permissions>) {
          out_line(r, permissions::run_permissions_command(core, sid, c.args));
          return SlashEnd::done();
        } else {
          static_assert(sizeof(C) == 0, "every command has a row");
        }
      },
      command);
}

}  // namespace tarnwick::bin_cli::headless
