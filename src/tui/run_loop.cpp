/*
 * Carries out the screen's requests against the core, one at a time, and brings core events back
 * to the screen. `run_loop_task` owns the `RunLoop`, whose `session` decides where the next
 * request goes, and `run_loop` dispatches it; applying an edit moves to a task of its own. Answers
 * are not returned to the screen: `show` turns them into core events. `forward_lines` is the way
 * back, reading the event broadcast and filling the screen's channel. The session changes only
 * through `switch_session`, called on the run loop's side, never from a background answer.
 */
#include "tui/run_loop.h"

#include <fmt/format.h>

#include "core/core_log.h"
#include "engine/brivane.h"
#include "engine/frontend_calls.h"
#include "engine/work_spec.h"
#include "frontend/command_bodies.h"
#include "frontend/starters.h"
#include "tools/inline_edit.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "workspace/snapshot.h"

namespace tarnwick::tui_run {

namespace req = tui::req;
namespace cmd = commands;
namespace answer = frontend::answer;
using frontend::Answer;

namespace {

// "{:#}": the error with its causes, outermost first, joined by ": ".
std::string chain(const Error& e) { return e.one_line(); }

// Also used for work that is no agent run, such as a compaction or an edit: the view went busy
// when it sent the command and waits for an end like this one.
void send_finished(const CoreState& core, const std::string& session_id, bool ok, std::string message) {
  server::emit(core, ServerEvent(ev::RunFinished{session_id, ok, std::move(message)}));
}

// A command's answer in the terminal's words, as events for session `s`.
// Gives the session to switch to when the answer is one. Answers of slow
// work come here from their own tasks: they only send.
std::optional<frontend::SessionSwitch> show(const CoreState& core, const std::string& s, const cmd::Command& command,
                                            Answer answer) {
  // Handed back instead of acted on, because a background task that calls `show` must not touch
  // the loop's session.
  std::optional<frontend::SessionSwitch> switch_to;
  std::visit(
      [&](auto&& a) {
        using A = std::decay_t<decltype(a)>;
        // Both outcomes finish the run, since /compact made the view busy.
        if constexpr (std::is_same_v<A, answer::Compacted>) {
          if (!a.counts) {
            send_finished(core, s, false, fmt::format("compact failed: {}", a.counts.error().message()));
          } else {
            send_finished(core, s, true,
                          fmt::format("compacted {} message(s) -> 1 summary + {} kept", a.counts->summarized, a.counts->kept));
          }
        } else if constexpr (std::is_same_v<A, answer::Restored>) {
          const std::string_view word = a.redo ? "redo" : "undo";
          // Two layers are opened in turn: the outer one holds an error, the inner one is empty
          // when there was no snapshot to go to. Only after both tests may the snapshot be read.
          if (!a.snapshot) {
            send_text(core, s, fmt::format("[{}] failed: {}\n", word, chain(a.snapshot.error())));
          } else if (!*a.snapshot) {
            send_text(core, s, fmt::format("[{0}] nothing to {0} - no snapshot recorded (not a git repository?)\n", word));
          } else {
            const auto& m = **a.snapshot;
            send_text(core, s, fmt::format("[{}] restored snapshot {} ({}, {} file(s))\n", word, m.id, m.label, m.files));
          }
        } else if constexpr (std::is_same_v<A, answer::Forked>) {
          if (!a.to) {
            send_text(core, s, "[error] fork failed\n");
          } else {
            switch_to = std::move(*a.to);
          }
        } else if constexpr (std::is_same_v<A, answer::Resumed>) {
          if (!a.to) {
            send_text(core, s, fmt::format("[error] resume: {}\n", chain(a.to.error())));
          } else {
            switch_to = std::move(*a.to);
          }
        } else if constexpr (std::is_same_v<A, answer::Diffed>) {
          send_text(core, s, a.text ? *a.text + "\n" : fmt::format("[error] diff: {}\n", chain(a.text.error())));
        } else if constexpr (std::is_same_v<A, answer::NewSession>) {
          if (!a.session_id) {
            send_text(core, s, fmt::format("[error] new session: {}\n", chain(a.session_id.error())));
          } else {
            switch_to = frontend::SessionSwitch{*a.session_id, {}};  // a fresh session is in build mode
          }
        } else if constexpr (std::is_same_v<A, answer::SkillsListed>) {
          send_text(core, s,
                    a.skills.empty() ? std::string("[skills] none found in .tarnwick/skills or ~/.config/tarnwick/skills\n")
                                     : fmt::format("[skills]\n{}\n", spec::skill_list_text(a.skills)));
        } else if constexpr (std::is_same_v<A, answer::EditBlocked>) {
          // A plain text line would not be enough here: /edit made the view busy, so a refusal has
          // to end that too.
          send_finished(core, s, false, "inline /edit is blocked in plan mode (switch with /build)");
        } else if constexpr (std::is_same_v<A, answer::EditProposed>) {
          if (!a.proposal) {
            send_finished(core, s, false, fmt::format("edit failed: {}", chain(a.proposal.error())));
          } else {
            const auto& p = *a.proposal;
            // A preview takes the place of a finished event. It carries the old and the new text
            // because the accepted edit comes back later as a request and is applied from those
            // two alone.
            server::emit(core, ServerEvent(ev::EditPreview{s, p.path, p.diff, p.old, p.new_text, p.line}));
          }
        } else if constexpr (std::is_same_v<A, answer::Report>) {
          // Notes go out as they are, while text is a piece of a running stream and needs a
          // newline to close its line. The debt report is passed on without adding one.
          if (std::holds_alternative<cmd::Permissions>(command) || std::holds_alternative<cmd::MissionCtl>(command)) {
            send_note(core, s, std::move(a.text));
          } else if (std::holds_alternative<cmd::Debt>(command)) {
            send_text(core, s, std::move(a.text));
          } else {
            send_text(core, s, a.text + "\n");
          }
        } else if constexpr (std::is_same_v<A, answer::UsageReport>) {
          send_text(core, s, a.text ? *a.text + "\n" : fmt::format("[error] usage: {}\n", chain(a.text.error())));
        } else if constexpr (std::is_same_v<A, answer::Stopped>) {
          // A plain stop that found something says nothing here; only a stop that found nothing
          // needs an answer.
          if (std::holds_alternative<cmd::MissionCtl>(command)) {
            send_note(core, s, a.found ? "mission: stopping — /mission resume carries on" : "no mission is running");
          } else if (!a.found) {
            send_note(core, s, "nothing is running");
          }
        } else if constexpr (std::is_same_v<A, answer::TurboSet>) {
          send_note(core, s,
                    a.on ? "turbo ON — full access granted; I'll keep working on my own"
                         : "turbo off — back to asking before anything risky");
        } else if constexpr (std::is_same_v<A, answer::SessionsListed>) {
          server::emit(core, ServerEvent(ev::SessionList{std::move(a.sessions)}));
        } else if constexpr (std::is_same_v<A, answer::NoProvider>) {
          // An empty name with an empty list tells the view that no model is set.
          server::emit(core, ServerEvent(ev::ModelInfo{"", {}}));
        } else if constexpr (std::is_same_v<A, answer::ModelSet>) {
          server::emit(core, ServerEvent(ev::ModelInfo{std::move(a.current), {}}));
        } else if constexpr (std::is_same_v<A, answer::ModelsListed>) {
          std::vector<std::string> available;
          if (a.models && *a.models) available = std::move(**a.models);  // a listing that failed lists none
          server::emit(core, ServerEvent(ev::ModelInfo{std::move(a.current), std::move(available)}));
        } else if constexpr (std::is_same_v<A, answer::Exported>) {
          send_text(core, s,
                    a.path ? fmt::format("[export] wrote transcript to {}\n", a.path->string())
                           : fmt::format("[export] failed: {}\n", chain(a.path.error())));
        } else if constexpr (std::is_same_v<A, answer::AgentsMd>) {
          // Three outcomes: an error, no path when the file was already there, and a path when it
          // was written.
          if (!a.written) {
            send_text(core, s, fmt::format("[init] failed: {}\n", chain(a.written.error())));
          } else if (!a.written->path) {
            send_text(core, s, "[init] AGENTS.md already exists — left untouched\n");
          } else {
            send_text(core, s,
                      fmt::format("[init] wrote a starter {} — fill in this project's layout, commands and conventions\n",
                                  a.written->path->string()));
          }
        } else if constexpr (std::is_same_v<A, answer::BrivaneShown>) {
          send_note(core, s,
                    fmt::format("brivane level: {} — choose with /brivane lite | full | ultra | off",
                                system_prompt::brivane_level_name(a.level)));
        }
        // Started, ModeSet: the run's own events, or nothing, answer them.
        // The view answers Quit, Help, /clear and a mission without a kind
        // itself; the rest come only from surfaces the terminal is not.
      },
      std::move(answer));
  return switch_to;
}

}  // namespace

void send_note(const CoreState& core, const std::string& session_id, std::string text) {
  server::emit_note(core, session_id, std::move(text));
}

// The text joins the assistant's stream and gets no newline added, so callers that want a line of
// their own must end it themselves.
void send_text(const CoreState& core, const std::string& session_id, std::string text) {
  server::emit_assistant_delta(core, session_id, std::move(text));
}

// The session is set before the event goes out, so the next request already belongs to the new
// one. The mode is read from the core, since a resumed session may be in plan mode. `lines` may be
// empty, as for a fresh session.
void switch_session(RunLoop& loop, const std::string& session_id, std::vector<TranscriptLine> lines) {
  loop.session = session_id;
  const bool build = server::session_is_build_mode(*loop.core, session_id);
  server::emit(*loop.core, ServerEvent(ev::SessionLoaded{session_id, build ? "build" : "plan", std::move(lines)}));
}

// Builds the context for one command, with two ways to answer: one for the run loop itself and one
// for tasks that finish later. Only the first may switch the session.
frontend::CommandContext command_context(RunLoop& loop) {
  frontend::Surface surface;
  surface.switches_sessions = true;
  surface.keeps_session_settings = true;
  surface.announces_explore = true;
  surface.works_in_background = true;
  return {loop.core, loop.session, surface,
          [&loop](const cmd::Command& command, const std::string& s, Answer a) {
            // Borrows the loop by reference, so it may be called only while the loop lives and on
            // its thread.
            if (auto to = show(*loop.core, s, command, std::move(a))) switch_session(loop, to->session_id, std::move(to->lines));
          },
          [core = std::weak_ptr<CoreState>(loop.core)](const cmd::Command& command, const std::string& s, Answer a) {
            // The weak pointer keeps a slow task from holding the core alive; if the core is gone,
            // the answer is dropped. A session switch in a late answer is ignored, so it cannot
            // pull the person out of the chat they are in by then.
            if (auto c = core.lock()) (void)show(*c, s, command, std::move(a));
          }};
}

// Takes requests strictly in the order they were sent, each one dispatched before the next is
// read. Requests already in the channel are still carried out after the senders are gone.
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
  // A copy, because a request may change `loop.session` while it is handled; what is reported
  // under `s` stays with the session that asked.
  const std::string s = loop.session;
  std::visit(
      [&](auto&& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, req::Prompt>) {
          server::run::start_run(core_ptr, s, r.text);
        } else if constexpr (std::is_same_v<T, cmd::Command>) {
          frontend::run_command(command_context(loop), r);
        } else if constexpr (std::is_same_v<T, req::Mission>) {
          frontend::start_mission(core_ptr, s, r.goal, r.kind, r.effort, true);
        } else if constexpr (std::is_same_v<T, req::Approve>) {
          // Approvals are found by their own id, not by the current session, so one raised by a
          // sub-agent's session can be answered from here.
          server::frontend::answer_approval(core, r.approval_id, true, r.always);
        } else if constexpr (std::is_same_v<T, req::Deny>) {
          server::frontend::answer_approval(core, r.approval_id, false, false);
        } else if constexpr (std::is_same_v<T, req::ApplyEdit>) {
          auto workspace = server::session_view::workspace_for_session(core, s);
          // Taken before the task starts, so the snapshot cannot already contain the edit. If it
          // fails, that is logged and the edit still goes ahead, only without this restore point.
          auto snap = gitsnap::take_snapshot(workspace, core.data_dir, "pre-edit");
          if (!snap) corelog::log(fmt::format("[snapshot] {}", chain(snap.error())));
          // Capturing by value copies the shared pointer behind the reference, which keeps the
          // core alive until the job ends. The preview is moved in, so the request no longer holds
          // it.
          util::spawn_task("tui apply edit", [core_ptr, s, workspace, preview = std::move(r.preview)]() mutable {
            apply_edit_job(core_ptr, s, workspace, std::move(preview));
          });
        } else if constexpr (std::is_same_v<T, req::LoadSession>) {
          // The transcript is loaded before anything changes: on failure the loop stays on its old
          // session, and the error is reported there.
          auto lines = commands::load_transcript_lines(core.db, r.session_id);
          if (!lines) {
            send_finished(core, s, false, fmt::format("session switch failed: {}", chain(lines.error())));
            return;
          }
          switch_session(loop, r.session_id, std::move(*lines));
        }
      },
      std::move(request));
}

// --- the apply-edit job -------------------------------------------------------------------

void apply_edit_job(std::shared_ptr<CoreState> core, std::string session_id, std::filesystem::path workspace,
                    tui::state::EditPreviewView preview) {
  // File work runs on the blocking pool. The lambda copies the workspace and the preview because
  // the preview is needed again below for the messages.
  auto written = db::await_db_task(util::run_blocking([workspace, preview]() -> Result<std::filesystem::path> {
    // The path is checked against the workspace first, and the write uses the checked path, not
    // the one from the preview.
    auto path = inline_edit::check_edit_path(workspace, preview.path);
    if (!path) return tl::unexpected(path.error());
    auto applied = inline_edit::apply_previewed_edit(*path, preview.old_text, preview.new_text);
    if (!applied) return tl::unexpected(applied.error());
    return *path;
  }));
  // The outer result says whether the job itself ran, the inner one whether the edit worked. The
  // order matters, since the inner one exists only if the outer succeeded.
  if (!written) {
    send_finished(*core, session_id, false, fmt::format("edit failed: {}", written.error().message()));
    return;
  }
  if (!*written) {
    send_finished(*core, session_id, false, fmt::format("edit failed: {}", chain(written->error())));
    return;
  }
  // Sent before the finished event, so the view knows of the edit by the time its work is reported
  // as over.
  server::emit(*core, ServerEvent(ev::EditApplied{session_id, preview.path, preview.line}));
  send_finished(*core, session_id, true, fmt::format("applied {}:{} ({})", preview.path, preview.line, (*written)->string()));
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
    // Looked up before the event is moved into the result, since `a` points into it. It stays
    // empty when the core knows no parent for the session.
    std::optional<std::string> parent;
    if (auto known = core.parents.get(a->session_id)) parent = *known;
    return TuiEvent(ApprovalWithParent{std::move(e), std::move(parent)});
  }
  return TuiEvent(std::move(e));
}

}  // namespace

// Runs until either side goes away: the broadcast closes, or a send fails because the screen no
// longer receives. Every send is tested for that reason, those of the recovery below included.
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
      // The reader fell behind and the broadcast dropped events, 12 for instance, which the note
      // reports. It names no session, as the lost events may have belonged to several.
      if (!out.send(TuiEvent(ServerEvent(ev::Note{"", skipped_events_text(next.lost)})))) return;
      // A lost approval would leave its run waiting with nothing on screen to answer, so those
      // still pending are sent again. They can include some the screen already has.
      for (auto& approval : server::frontend::pending_approval_events(*core))
        if (!out.send(screen_event(*core, std::move(approval)))) return;
    }
  }
}

}  // namespace tarnwick::tui
