#include "tui/run_loop.h"

#include <fmt/format.h>

#include "agents/mission_checklist.h"
#include "core/core_log.h"
#include "core/usage.h"
#include "engine/agent_loop.h"
#include "engine/approvals.h"
#include "engine/brivane.h"
#include "engine/compact.h"
#include "engine/frontend_calls.h"
#include "engine/gaps.h"
#include "engine/scratch.h"
#include "engine/system_prompt.h"
#include "engine/work_spec.h"
#include "frontend/command_bodies.h"
#include "frontend/inline_edit_proposal.h"
#include "frontend/session_commands.h"
#include "frontend/starters.h"
#include "provider/models.h"
#include "tools/inline_edit.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "workspace/snapshot.h"

namespace tarnwick::tui_run {

namespace req = tui::req;

namespace {

// "{:#}": the error with its causes, outermost first, joined by ": ".
std::string chain(const Error& e) { return e.one_line(); }

void send_finished(const CoreState& core, const std::string& session_id, bool ok, std::string message) {
  server::emit(core, ServerEvent(ev::RunFinished{session_id, ok, std::move(message)}));
}

std::string usage_report(const std::shared_ptr<CoreState>& core, const std::string& session_id) {
  usage::ReportProviders providers{
      system_prompt::usage_prompt_provider(core),
      [weak = std::weak_ptr<CoreState>(core)](const std::string& id) -> std::optional<json> {
        auto c = weak.lock();
        if (!c) return std::nullopt;
        server::agent_loop::TurnOptions opts;
        opts.subagent_tools = true;
        const auto tools = server::agent_loop::turn_tools(*c, id, opts, server::session_is_build_mode(*c, id));
        json list = json::array();
        for (const auto& t : tools) list.push_back(json(provider::to_json(t)));
        return list;
      }};
  return usage::usage_report_text(core->db, session_id, core->data_dir, providers);
}


}  // namespace

void send_note(const CoreState& core, const std::string& session_id, std::string text) {
  server::emit_note(core, session_id, std::move(text));
}

void send_text(const CoreState& core, const std::string& session_id, std::string text) {
  server::emit_assistant_delta(core, session_id, std::move(text));
}

void switch_session(RunLoop& loop, const std::string& session_id, std::vector<TranscriptLine> lines) {
  loop.session = session_id;
  const bool build = server::session_is_build_mode(*loop.core, session_id);
  server::emit(*loop.core, ServerEvent(ev::SessionLoaded{session_id, build ? "build" : "plan", std::move(lines)}));
}

void run_loop_task(std::shared_ptr<CoreState> core, std::string session_id, util::MpscReceiver<TuiRequest> requests) {
  RunLoop loop{std::move(core), std::move(session_id)};
  for (;;) {
    auto next = requests.recv(util::kNoDeadline);
    if (!next.ok()) return;  // closed and empty
    run_loop(loop, std::move(*next.item));
  }
}

void run_loop(RunLoop& loop, TuiRequest request) {
  const std::shared_ptr<CoreState>& core_ptr = loop.core;
  CoreState& core = *core_ptr;
  const std::string s = loop.session;
  std::visit(
      [&](auto&& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::Prompt>) {
          server::run::start_run(core_ptr, s, r.text);
        } else if constexpr (std::is_same_v<T, req::Stop>) {
          if (!server::run::abort_run(core, s)) send_note(core, s, "nothing is running");
        } else if constexpr (std::is_same_v<T, req::Permissions>) {
          send_note(core, s, permissions::run_permissions_command(core, s, r.args));
        } else if constexpr (std::is_same_v<T, req::Team>) {
          frontend::start_team(core_ptr, s, r.goal);
        } else if constexpr (std::is_same_v<T, req::Company>) {
          frontend::start_company(core_ptr, s, r.goal);
        } else if constexpr (std::is_same_v<T, req::Mission>) {
          frontend::start_mission(core_ptr, s, r.goal, commands::MissionKind(std::clamp(r.kind, 0, 3)),
                                  std::uint8_t(std::clamp(r.effort, 0, 4)), true);
        } else if constexpr (std::is_same_v<T, req::MissionCtl>) {
          if (r.word == "resume") {
            frontend::start_mission_run(core_ptr, s, std::nullopt);
          } else if (r.word == "stop") {
            send_note(core, s,
                      server::run::abort_run(core, s) ? "mission: stopping — /mission resume carries on"
                                                      : "no mission is running");
          } else {
            send_note(core, s, server::mission_run::status_text(core, s));
          }
        } else if constexpr (std::is_same_v<T, req::Turbo>) {
          const bool on = commands::toggle_turbo(core, r.prompt.has_value());
          send_note(core, s,
                    on ? "turbo ON — full access granted; I'll keep working on my own"
                       : "turbo off — back to asking before anything risky");
          if (r.prompt) server::run::start_run(core_ptr, s, *r.prompt);
        } else if constexpr (std::is_same_v<T, req::SkillInstall>) {
          frontend::start_skill_install(core_ptr, s, r.source);
        } else if constexpr (std::is_same_v<T, req::Review>) {
          frontend::start_review(core_ptr, s);
        } else if constexpr (std::is_same_v<T, req::Debt>) {
          send_text(core, s, commands::debt_report(core, s));
        } else if constexpr (std::is_same_v<T, req::Deep>) {
          frontend::start_deep(core_ptr, s, r.task, r.attempts);
        } else if constexpr (std::is_same_v<T, req::SetMode>) {
          server::set_session_mode(core, s, r.build);
        } else if constexpr (std::is_same_v<T, req::Compact>) {
          server::run::spawn_run(core_ptr, s, "tui compact", [core_ptr, s](const util::AbortFlag& flag) {
            return compact_job(core_ptr, s, flag);
          });
        } else if constexpr (std::is_same_v<T, req::Undo> || std::is_same_v<T, req::UndoForce> ||
                             std::is_same_v<T, req::Redo>) {
          constexpr bool redo = std::is_same_v<T, req::Redo>;
          constexpr bool force = std::is_same_v<T, req::UndoForce>;
          util::spawn_task("tui undo", [core_ptr, s] { undo_redo_job(core_ptr, s, redo, force); });
        } else if constexpr (std::is_same_v<T, req::Fork>) {
          auto forked = db::await_db_task(util::run_blocking([core_ptr, s]() -> Result<db::Session> {
            auto row = db::get_session(core_ptr->db, s);
            if (!row) return tl::unexpected(row.error());
            if (!*row) return tl::unexpected(Error("no such session"));
            return sessions::fork_session_keeping_mode(*core_ptr, s, fmt::format("{} (fork)", (*row)->title));
          }));
          if (!forked || !*forked) {
            send_text(core, s, "[error] fork failed\n");
            return;
          }
          auto lines = commands::load_transcript_lines(core.db, (**forked).id);
          switch_session(loop, (**forked).id, lines ? std::move(*lines) : std::vector<TranscriptLine>{});
        } else if constexpr (std::is_same_v<T, req::Resume>) {
          auto found = db::await_db_task(
              util::run_blocking([core_ptr, ref = r.reference]() -> Result<std::pair<std::string, std::vector<TranscriptLine>>> {
                auto id = sessions::resolve_session_ref(core_ptr->db, ref);
                if (!id) return tl::unexpected(id.error());
                auto lines = commands::load_transcript_lines(core_ptr->db, *id);
                if (!lines) return tl::unexpected(lines.error());
                return std::pair{*id, std::move(*lines)};
              }));
          Result<std::pair<std::string, std::vector<TranscriptLine>>> res =
              found ? std::move(*found) : tl::unexpected(found.error());
          if (!res) {
            send_text(core, s, fmt::format("[error] resume: {}\n", chain(res.error())));
            return;
          }
          switch_session(loop, res->first, std::move(res->second));
        } else if constexpr (std::is_same_v<T, req::Diff>) {
          auto text = db::await_db_task(
              util::run_blocking([core_ptr, s, ref = r.reference] { return sessions::diff_sessions(*core_ptr, s, ref); }));
          send_text(core, s, text ? *text + "\n" : fmt::format("[error] diff: {}\n", chain(text.error())));
        } else if constexpr (std::is_same_v<T, req::Skills>) {
          const auto skills = server::run::discover_skills(core.workspace);
          send_text(core, s,
                    skills.empty() ? std::string("[skills] none found in .tarnwick/skills or ~/.config/tarnwick/skills\n")
                                   : fmt::format("[skills]\n{}\n", spec::skill_list_text(skills)));
        } else if constexpr (std::is_same_v<T, req::Approve>) {
          server::frontend::answer_approval(core, r.approval_id, true, r.always);
        } else if constexpr (std::is_same_v<T, req::Deny>) {
          server::frontend::answer_approval(core, r.approval_id, false, false);
        } else if constexpr (std::is_same_v<T, req::Edit>) {
          server::run::spawn_run(core_ptr, s, "tui edit", [core_ptr, s, file = r.file, what = r.what](const util::AbortFlag& flag) {
            return edit_job(core_ptr, s, flag, file, what);
          });
        } else if constexpr (std::is_same_v<T, req::ApplyEdit>) {
          auto workspace = server::session_view::workspace_for_session(core, s);
          auto snap = gitsnap::take_snapshot(workspace, core.data_dir, "pre-edit");
          if (!snap) corelog::log(fmt::format("[snapshot] {}", chain(snap.error())));
          util::spawn_task("tui apply edit", [core_ptr, s, workspace, preview = std::move(r.preview)]() mutable {
            apply_edit_job(core_ptr, s, workspace, std::move(preview));
          });
        } else if constexpr (std::is_same_v<T, req::Sessions>) {
          server::emit(core, ServerEvent(ev::SessionList{commands::list_sessions(core.db)}));
        } else if constexpr (std::is_same_v<T, req::LoadSession>) {
          auto lines = commands::load_transcript_lines(core.db, r.session_id);
          if (!lines) {
            send_finished(core, s, false, fmt::format("session switch failed: {}", chain(lines.error())));
            return;
          }
          switch_session(loop, r.session_id, std::move(*lines));
        } else if constexpr (std::is_same_v<T, req::ChooseModel>) {
          util::spawn_task("tui model", [core_ptr, id = r.id] { model_job(core_ptr, id); });
        } else if constexpr (std::is_same_v<T, req::Export>) {
          auto path = db::await_db_task(
              util::run_blocking([core_ptr, s, p = r.path] { return commands::export_transcript(*core_ptr, s, p); }));
          Result<std::filesystem::path> res = path ? std::move(*path) : tl::unexpected(path.error());
          send_text(core, s,
                    res ? fmt::format("[export] wrote transcript to {}\n", res->string())
                        : fmt::format("[export] failed: {}\n", chain(res.error())));
        } else if constexpr (std::is_same_v<T, req::Todos>) {
          send_text(core, s, commands::todos_report(core.todos, s) + "\n");
        } else if constexpr (std::is_same_v<T, req::UsageReport>) {
          auto text = db::await_db_task(util::run_blocking([core_ptr, s] { return usage_report(core_ptr, s); }));
          send_text(core, s, text ? *text + "\n" : fmt::format("[error] usage: {}\n", chain(text.error())));
        } else if constexpr (std::is_same_v<T, req::Gaps>) {
          send_text(core, s, gaps::report(core.data_dir) + "\n");
        } else if constexpr (std::is_same_v<T, req::New>) {
          auto created = db::await_db_task(
              util::run_blocking([core_ptr] { return db::create_session(core_ptr->db, "new session"); }));
          Result<db::Session> res = created ? std::move(*created) : tl::unexpected(created.error());
          if (!res) {
            send_text(core, s, fmt::format("[error] new session: {}\n", chain(res.error())));
            return;
          }
          loop.session = res->id;
          server::emit(core, ServerEvent(ev::SessionLoaded{res->id, "build", {}}));
        } else if constexpr (std::is_same_v<T, req::Init>) {
          auto written = commands::write_agents_md(core.workspace);
          if (!written) {
            send_text(core, s, fmt::format("[init] failed: {}\n", chain(written.error())));
          } else if (!written->path) {
            send_text(core, s, "[init] AGENTS.md already exists — left untouched\n");
          } else {
            send_text(core, s,
                      fmt::format("[init] wrote a starter {} — fill in this project's layout, commands and conventions\n",
                                  written->path->string()));
          }
        } else if constexpr (std::is_same_v<T, req::Brivane>) {
          if (r.level) app_context::set_brivane_level(core, s, *r.level);
          send_note(core, s,
                    fmt::format("brivane level: {} — choose with /brivane lite | full | ultra | off",
                                system_prompt::brivane_level_name(system_prompt::brivane_level(core, s))));
        }
      },
      std::move(request));
}

// --- jobs ---------------------------------------------------------------------------------

std::optional<RunOutcome> edit_job(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                                   const util::AbortFlag& flag, const std::string& file, const std::string& instruction) {
  if (!server::session_is_build_mode(*core, session_id)) {
    send_finished(*core, session_id, false, "inline /edit is blocked in plan mode (switch with /build)");
  } else {
    auto proposal = inline_edit::propose_edit(*core, session_id, file, instruction, flag);
    if (server::run::is_superseded(*core, session_id, flag)) {
      // A newer run replaced this edit: its result is stale.
    } else if (!proposal) {
      send_finished(*core, session_id, false, fmt::format("edit failed: {}", chain(proposal.error())));
    } else {
      server::emit(*core, ServerEvent(ev::EditPreview{session_id, proposal->path, proposal->diff, proposal->old,
                                                      proposal->new_text, proposal->line}));
    }
  }
  return std::nullopt;
}

std::optional<RunOutcome> compact_job(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                                      const util::AbortFlag& flag) {
  auto summarized = compact::compact_session(*core, session_id, flag);
  if (!summarized) {
    send_finished(*core, session_id, false, fmt::format("compact failed: {}", summarized.error().message()));
  } else {
    auto now = db::with_db(core->db, [session_id](const db::Db& d) { return db::load_messages(d, session_id); });
    std::size_t kept = 0;
    if (now && !now->empty()) kept = now->size() - 1;
    send_finished(*core, session_id, true, fmt::format("compacted {} message(s) -> 1 summary + {} kept", *summarized, kept));
  }
  return std::nullopt;
}

void apply_edit_job(std::shared_ptr<CoreState> core, std::string session_id, std::filesystem::path workspace,
                    tui::state::EditPreviewView preview) {
  auto written = db::await_db_task(util::run_blocking([workspace, preview]() -> Result<std::filesystem::path> {
    auto path = inline_edit::check_edit_path(workspace, preview.path);
    if (!path) return tl::unexpected(path.error());
    auto applied = inline_edit::apply_previewed_edit(*path, preview.old_text, preview.new_text);
    if (!applied) return tl::unexpected(applied.error());
    return *path;
  }));
  if (!written) {
    send_finished(*core, session_id, false, fmt::format("edit failed: {}", written.error().message()));
    return;
  }
  if (!*written) {
    send_finished(*core, session_id, false, fmt::format("edit failed: {}", chain(written->error())));
    return;
  }
  server::emit(*core, ServerEvent(ev::EditApplied{session_id, preview.path, preview.line}));
  send_finished(*core, session_id, true, fmt::format("applied {}:{} ({})", preview.path, preview.line, (*written)->string()));
}

void undo_redo_job(std::shared_ptr<CoreState> core, std::string session_id, bool redo, bool force) {
  const std::string_view word = redo ? "redo" : "undo";
  auto workspace = server::session_view::workspace_for_session(*core, session_id);
  auto result = frontend::undo_redo(workspace, core->data_dir, redo, force);
  std::string text;
  if (!result) {
    text = fmt::format("[{}] failed: {}\n", word, chain(result.error()));
  } else if (!*result) {
    text = fmt::format("[{0}] nothing to {0} - no snapshot recorded (not a git repository?)\n", word);
  } else {
    const auto& m = **result;
    text = fmt::format("[{}] restored snapshot {} ({}, {} file(s))\n", word, m.id, m.label, m.present.size() + m.absent.size());
  }
  send_text(*core, session_id, std::move(text));
}

void model_job(std::shared_ptr<CoreState> core, std::optional<std::string> id) {
  if (!core->provider) {
    server::emit(*core, ServerEvent(ev::ModelInfo{"", {}}));
    return;
  }
  std::vector<std::string> available;
  if (id) {
    server::session_view::set_model(*core->provider, *id);
  } else if (auto listed = server::session_view::list_models(*core->provider)) {
    available = std::move(*listed);
  }
  server::emit(*core, ServerEvent(ev::ModelInfo{server::session_view::current_model(*core->provider), std::move(available)}));
}

}  // namespace tarnwick::tui_run

namespace tarnwick::tui {

std::string skipped_events_text(std::uint64_t lost) {
  return fmt::format("[{} events skipped — /resume to reload this chat]", lost);
}

namespace {

// An approval goes with its session's parent; every other event as it is.
TuiEvent screen_event(const CoreState& core, ServerEvent e) {
  if (const auto* a = e.get<ev::ApprovalNeeded>()) {
    std::optional<std::string> parent;
    if (auto known = core.parents.get(a->session_id)) parent = *known;
    return TuiEvent(ApprovalWithParent{std::move(e), std::move(parent)});
  }
  return TuiEvent(std::move(e));
}

}  // namespace

void forward_lines(util::BroadcastReceiver<ServerEvent> events, util::MpscSender<TuiEvent> out,
                   std::shared_ptr<CoreState> core) {
  for (;;) {
    auto next = events.recv(util::kNoDeadline);
    if (next.is_closed()) return;
    if (next.ok()) {
      if (!out.send(screen_event(*core, std::move(*next.item)))) return;
      continue;
    }
    if (next.is_lagged()) {
      if (!out.send(TuiEvent(ServerEvent(ev::Note{"", skipped_events_text(next.lost)})))) return;
      for (auto& approval : server::frontend::pending_approval_events(*core))
        if (!out.send(screen_event(*core, std::move(approval)))) return;
    }
  }
}

}  // namespace tarnwick::tui
