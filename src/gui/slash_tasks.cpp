/*
 * Carries out the slow part of the window's slash commands. One group of functions spawns a named
 * background task whose lambda holds the shared core and copies of its arguments, so nothing in it
 * depends on the caller's references once the function has returned. The other group calls a start
 * function directly on the calling thread and leaves the reporting to the run. Spawned tasks that
 * have an answer for the user send it through one helper, as a note of the chat.
 */
#include "gui/slash_tasks.h"

#include <fmt/format.h>

#include "agents/mission_checklist.h"
#include "engine/compact.h"
#include "engine/run.h"
#include "gui/chats.h"
#include "provider/models.h"
#include "frontend/starters.h"
#include "util/task.h"

namespace tarnwick::gui::slash {

namespace {

void note(const CoreState& core, const std::string& chat, std::string text) {
  server::emit_note(core, chat, std::move(text));
}

}  // namespace

// Does nothing, and says nothing, when the core has no provider. The task's copy of `core` keeps
// the provider's owner alive until the model is set.
void model_task(const std::shared_ptr<CoreState>& core, const std::string& model) {
  if (!core->provider) return;
  util::spawn_task("gui model", [core, model] { server::session_view::set_model(*core->provider, model); });
}

void compact_task(const std::shared_ptr<CoreState>& core, const std::string& chat) {
  // Registered here and not inside the task, so the chat already counts as running when this
  // function returns, and `flag` can stop the summary.
  const util::AbortFlag flag = server::run::register_run(*core, chat);
  // Shared, so the copy in the lambda keeps the guard until the task is finished.
  auto guard = std::make_shared<server::run::RunGuard>(core, chat, flag);
  util::spawn_task("gui compact", [core, chat, flag, guard] {
    auto summarized = compact::compact_session(*core, chat, flag);
    std::size_t kept = 0;
    if (summarized) {
      auto now = db::with_db(core->db, [chat](const db::Db& d) { return db::load_messages(d, chat); });
      // If the reload fails or finds no messages, `kept` stays 0; the empty check also keeps the
      // unsigned subtraction from wrapping. With 13 messages now stored, 12 are reported as kept.
      if (now && !now->empty()) kept = now->size() - 1;  // the summary itself is not one of the kept
    }
    // Released before the note goes out, so the chat's run is over when the user reads the result.
    server::run::release_run(*guard);
    note(*core, chat,
         summarized ? fmt::format("Compacted: {} old message(s) summarized, {} kept.", *summarized, kept)
                    : fmt::format("Not compacted: {}", summarized.error().one_line()));
  });
}

void review_task(const std::shared_ptr<CoreState>& core, const std::string& chat) {
  frontend::start_review(core, chat);
}

void mission_status_task(const std::shared_ptr<CoreState>& core, const std::string& chat) {
  util::spawn_task("gui mission status",
                   [core, chat] { note(*core, chat, server::mission_run::status_text(*core, chat)); });
}

void mission_stop_task(const std::shared_ptr<CoreState>& core, const std::string& chat) {
  // The result is dropped, so this task adds no note of its own, whether or not a run was there.
  util::spawn_task("gui mission stop", [core, chat] { (void)server::run::abort_run(*core, chat); });
}

void mission_resume_task(const std::shared_ptr<CoreState>& core, const std::string& chat) {
  frontend::start_mission_run(core, chat, std::nullopt);
}

void mission_start_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& goal,
                        commands::MissionKind kind, std::uint8_t effort) {
  frontend::start_mission(core, chat, goal, kind, effort, false);
}

void deep_task(const std::shared_ptr<CoreState>& core, const std::string& chat, std::optional<unsigned> attempts,
               const std::string& task) {
  // The task text goes before the attempts here, the reverse of this function's own parameter
  // order.
  frontend::start_deep(core, chat, task, attempts);
}

void undo_redo_task(const std::shared_ptr<CoreState>& core, const std::string& chat,
                    const std::filesystem::path& folder, std::string word, bool redo, bool force) {
  // `redo` picks the direction and the success wording, while `word` names the command in the
  // other two notes, so the two must agree. The result has two layers: an error, then an optional
  // snapshot that is empty when there was nothing to restore.
  util::spawn_task("gui " + word, [core, chat, folder, word, redo, force] {
    auto restored = frontend::undo_redo(folder, core->data_dir, redo, force);
    if (!restored) {
      note(*core, chat, fmt::format("{} failed: {}", word, restored.error().one_line()));
    } else if (!*restored) {
      note(*core, chat, fmt::format("Nothing to {} (or this project is not a git repository).", word));
    } else {
      note(*core, chat,
           fmt::format("{} done: files are back as of snapshot {}.", redo ? "Redo" : "Undo", (*restored)->id));
    }
  });
}

void stop_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const GuiTimings& timings) {
  // The retries can pause for about a second with the default timings (10 attempts, 100 ms apart),
  // so they run off the window thread. `timings` is copied because the original belongs to the
  // window's state.
  util::spawn_task("gui slash stop", [core, chat, timings] {
    note(*core, chat, chats::stop_run_with_retry(*core, chat, timings) ? "Stopping…" : "Nothing is running.");
  });
}

void company_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& goal) {
  frontend::start_company(core, chat, goal);
}

void team_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& goal) {
  frontend::start_team(core, chat, goal);
}

void turbo_prompt_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& prompt) {
  server::run::start_run(core, chat, prompt);
}

void skill_install_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& source) {
  frontend::start_skill_install(core, chat, source);
}

}  // namespace tarnwick::gui::slash
