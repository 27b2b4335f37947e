/*
 * Recognises a slash command typed in the chat, echoes it and runs its body. The text is split
 * into a word and arguments, the word is looked up in the command table, and a `Call` with the
 * state, chat and folder goes to `run_row`, which picks the body by name. Short commands answer at
 * once with a note; longer ones start a task and, when it acts like a run, mark the view busy. The
 * table also feeds the help and usage texts, so a command needs both a row there and a branch in
 * `run_row`.
 */
#include "gui/slash.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/effort.h"
#include "engine/approvals.h"
#include "engine/brivane.h"
#include "engine/gaps.h"
#include "engine/scratch.h"
#include "engine/work_spec.h"
#include "gui/actions.h"
#include "gui/chats.h"
#include "gui/dispatch.h"
#include "gui/payload.h"
#include "gui/slash_tasks.h"
#include "frontend/command_bodies.h"
#include "frontend/commands.h"
#include "frontend/session_commands.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"

namespace tarnwick::gui::slash {

namespace {

namespace utf8 = util::utf8;
namespace cmd = commands;

// What every command body works with.
struct Call {
  // A reference, so the const methods below can still change the window's state. A `Call` lives
  // only as long as the command, so work that outlasts it must capture copies of what it needs, as
  // `export_chat` does.
  GuiState& state;
  std::string line;  // the whole command, "/" included
  std::string word;
  std::string args;  // trimmed; empty when there are none
  std::string chat;  // empty when the window has no chat
  std::filesystem::path folder;

  CoreState& core() const { return *state.core; }
  const std::shared_ptr<CoreState>& core_ptr() const { return state.core; }
  void reply(std::string text) const { state::append_line(state, LineKind::note, std::move(text)); }
  // A run-like task starts: the view is busy until the run's end arrives.
  void busy() const {
    // Called by a body after it has started its task, and not on its usage paths, where no run
    // would come to end the busy state.
    state.busy = true;
    state.followups.clear();
    if (!chat.empty()) state.running.insert(chat);
  }
  // Names a chat still called "New chat" after the text.
  void retitle(std::string_view text) const {
    if (!chat.empty()) dispatch::title_from_text(state, chat, text);
  }
};

const CommandRow* find_row(std::string_view word) {
  const auto& table = command_table();
  // The match is exact, case included. The pointer returned stays valid because the table is a
  // static that is built once.
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandRow& r) { return r.word == word; });
  return it == table.end() ? nullptr : &*it;
}

// "Usage: /{word} {hint}." of the command's own row.
void usage_line(const Call& c) {
  // The row is used without a null test: `run_slash_command` builds a `Call` only for a word that
  // `find_row` knows. For `resume` the line reads "Usage: /resume <id|n>."
  const CommandRow* row = find_row(c.word);
  c.reply(fmt::format("Usage: /{} {}.", row->word, row->args));
}

void open_chat(GuiState& state, const std::string& id) {
  // Opening the chat that is already shown keeps its view and its pending question; only the list
  // is read again.
  if (!state::is_current_chat(state, id)) {
    state.question.reset();
    chats::load_chat(state, id);
  }
  chats::reload_chat_list(state);
}

void model(const Call& c) {
  if (c.args.empty()) {
    c.reply(fmt::format("Model: {}. Switch with /model <id>, or open Settings (Ctrl+,).", c.state.settings.model));
    return;
  }
  // The id is passed on as typed, and the view shows it at once without waiting for the task.
  model_task(c.core_ptr(), c.args);
  c.state.settings.model = c.args;
  c.reply(fmt::format("Model switched to {} (until restart; Settings keeps it).", c.args));
}

void deep(const Call& c) {
  auto parsed = cmd::parse_command(c.line);
  // Null covers both a line that did not parse and one that parsed as another command. The whole
  // line is parsed, not `args`, so that /parallel can come through here as well.
  const auto* d = parsed ? std::get_if<cmd::Deep>(&*parsed) : nullptr;
  if (d == nullptr) {
    c.reply("Usage: /deep [n] <task> (n from 1 to 5, default 3), or /parallel <task>.");
    return;
  }
  c.retitle(d->task);
  deep_task(c.core_ptr(), c.chat, d->attempts, d->task);
  c.busy();
}

void mission(const Call& c) {
  auto parsed = cmd::parse_command(c.line);
  if (const auto* m = parsed ? std::get_if<cmd::Mission>(&*parsed) : nullptr) {
    auto [level, goal] = effort::split_model_effort(m->goal);  // high when no effort is given
    c.retitle(goal);
    // A mission without a kind runs as `Custom`. The title above is taken from the goal after the
    // effort has been split off, so the effort word does not end up in it.
    mission_start_task(c.core_ptr(), c.chat, goal, m->kind.value_or(cmd::MissionKind::Custom),
                       static_cast<std::uint8_t>(level));
    c.busy();
  } else if (const auto* ctl = parsed ? std::get_if<cmd::MissionCtl>(&*parsed) : nullptr) {
    // Status and stop do not mark the view busy; starting and resuming do. A control word other
    // than these two is taken as resume.
    if (ctl->word == "status") {
      mission_status_task(c.core_ptr(), c.chat);
    } else if (ctl->word == "stop") {
      mission_stop_task(c.core_ptr(), c.chat);
      c.reply("Stopping the mission — /mission resume carries on.");
    } else {
      mission_resume_task(c.core_ptr(), c.chat);
      c.busy();
    }
  } else {
    c.reply("Usage: /mission <goal>, or /mission status | stop | resume.");
  }
}

void init(const Call& c) {
  // There are three results: an error, a success without a path when the file was already there,
  // and a success with the path written.
  auto written = cmd::write_agents_md(c.folder);
  if (!written) {
    c.reply(fmt::format("init failed: {}", written.error().one_line()));
  } else if (!written->path) {
    c.reply("This project already has an AGENTS.md.");
  } else {
    c.reply(fmt::format("Wrote {} — edit it to tell agents how this project works.", written->path->string()));
  }
}

// The export reads the shared connection and writes a file: it runs on the
// blocking pool and its line comes back as a task.
void export_chat(const Call& c) {
  // Stays empty when no path was typed, which leaves the choice of the file to
  // `export_transcript`.
  std::optional<std::string> path;
  if (!c.args.empty()) path = c.args;
  (void)util::run_blocking([core = c.core_ptr(), chat = c.chat, path, tasks = c.state.ports.tasks] {
    auto written = cmd::export_transcript(*core, chat, path);
    std::string line = written ? fmt::format("Chat exported to {}", written->string())
                               : fmt::format("Export failed: {}", written.error().one_line());
    // The pool thread must not touch the window's state, so it only builds the line, and the
    // posted task appends it.
    tasks.post([line = std::move(line)](GuiState& s) mutable {
      state::append_line(s, LineKind::note, std::move(line));
      return true;
    });
  });
}

void team_or_company(const Call& c, bool team) {
  if (c.args.empty()) return usage_line(c);
  c.retitle(c.args);
  if (team) {
    team_task(c.core_ptr(), c.chat, c.args);
  } else {
    company_task(c.core_ptr(), c.chat, c.args);
  }
  c.busy();
}

void turbo(const Call& c) {
  // Without arguments the command toggles: on when the mode is not turbo, off when it is. With a
  // prompt it is always on, so "/turbo fix the build" never switches turbo off.
  const bool on = !c.args.empty() || server::permission_mode(c.core()) != PermissionMode::turbo;
  dispatch::switch_permission_mode(c.state, on ? PermissionMode::turbo : PermissionMode::default_mode);
  c.reply(on ? "Turbo on: full access, no approvals; I keep working on my own."
             : "Turbo off: I ask again before anything risky.");
  if (c.args.empty()) return;
  c.retitle(c.args);
  // The prompt gets a user line of its own below the command's echo and the note. The mode was
  // switched above, before the task that runs the prompt starts.
  state::append_line(c.state, LineKind::user, fmt::format("› {}", c.args));
  turbo_prompt_task(c.core_ptr(), c.chat, c.args);
  c.busy();
}

void brivane(const Call& c) {
  auto parsed = cmd::parse_command(c.line);
  const auto* b = parsed ? std::get_if<cmd::Brivane>(&*parsed) : nullptr;
  if (b == nullptr) {
    c.reply("Usage: /brivane [lite | full | ultra | off].");
    return;
  }
  // Without a level nothing is set. The reply reads the level back instead of repeating the
  // argument, so it shows what is in force either way.
  if (b->level) app_context::set_brivane_level(c.core(), c.chat, *b->level);
  c.reply(fmt::format("Brivane level: {}. Choose with /brivane lite | full | ultra | off.",
                      system_prompt::brivane_level_name(system_prompt::brivane_level(c.core(), c.chat))));
}

void skills(const Call& c) {
  const auto found = server::run::discover_skills(c.folder);
  c.reply(found.empty() ? std::string("No skills found in .tarnwick/skills or ~/.config/tarnwick/skills.")
                        : fmt::format("Skills:\n{}", spec::skill_list_text(found)));
}

void skill(const Call& c) {
  auto parsed = cmd::parse_command(c.line);
  const auto* s = parsed ? std::get_if<cmd::SkillInstall>(&*parsed) : nullptr;
  if (s == nullptr) {
    c.reply("Usage: /skill install <path|url>.");
    return;
  }
  // Only the source is checked for here; whether the install works out is for the task to report,
  // so the view is busy meanwhile.
  skill_install_task(c.core_ptr(), c.chat, s->source);
  c.busy();
}

void sessions_list(const Call& c) {
  const auto all = cmd::list_sessions(c.state.db);
  if (all.empty()) {
    c.reply("No chats yet.");
    return;
  }
  std::vector<std::string> rows;
  // Numbers start at 1 and follow the order of `list_sessions`; they are what the user types after
  // /resume.
  for (std::size_t i = 0; i < all.size(); ++i) rows.push_back(fmt::format("  {}. {}  {}", i + 1, all[i].title, all[i].id));
  c.reply(fmt::format("Chats:\n{}\nOpen one with /resume <n>.", fmt::join(rows, "\n")));
}

void resume(const Call& c) {
  if (c.args.empty()) return usage_line(c);
  auto id = sessions::resolve_session_ref(c.state.db, c.args);
  // A reference that does not resolve leaves the current chat open.
  if (!id) {
    c.reply(fmt::format("Could not open that chat: {}", id.error().one_line()));
    return;
  }
  open_chat(c.state, *id);
}

void fork(const Call& c) {
  auto row = db::get_session(c.state.db, c.chat);
  if (!row) {
    c.reply(fmt::format("Fork failed: {}", row.error().one_line()));
    return;
  }
  // The query worked but found no row, which is a different case from the failed query above. The
  // title is read from this row, so a fork cannot go on without it: "Notes" becomes "Notes
  // (fork)".
  if (!*row) {
    c.reply("Fork failed: this chat is not saved yet.");
    return;
  }
  auto copy = sessions::fork_session_keeping_mode(c.core(), c.chat, fmt::format("{} (fork)", (*row)->title));
  if (!copy) {
    c.reply(fmt::format("Fork failed: {}", copy.error().one_line()));
    return;
  }
  // The copy is opened before the reply, so the note appears there and not in the chat being left.
  open_chat(c.state, copy->id);
  c.reply("Forked: you are in the copy now; the original chat is unchanged.");
}

void run_row(const Call& c) {
  // The chain has no final else: a word with a table row but no branch would be echoed and then do
  // nothing.
  const std::string& w = c.word;
  if (w == "help") {
    c.reply(help_text());
  } else if (w == "new") {
    dispatch::new_chat(c.state, payload::current_project(c.state));
  } else if (w == "clear") {
    // The echo of /clear has already been added by now and goes too, so only the note remains.
    c.state.lines.clear();
    c.reply("View cleared — the chat's history is kept.");
  } else if (w == "plan" || w == "build") {
    const bool build = w == "build";
    server::set_session_mode(c.core(), c.chat, build);
    c.reply(fmt::format("{} mode for this chat.", build ? "Build" : "Plan"));
  } else if (w == "model") {
    model(c);
  } else if (w == "usage") {
    actions::usage_task(c.core_ptr(), c.chat);
  } else if (w == "gaps") {
    c.reply(gaps::report(c.core().data_dir));
  } else if (w == "permissions") {
    c.reply(permissions::run_permissions_command(c.core(), c.chat, c.args));
  } else if (w == "compact") {
    // Unlike the review below, compacting does not mark the view busy; its note is the only sign
    // of the start.
    compact_task(c.core_ptr(), c.chat);
    c.reply("Compacting…");
  } else if (w == "review") {
    review_task(c.core_ptr(), c.chat);
    c.busy();
  } else if (w == "deep" || w == "parallel") {
    deep(c);
  } else if (w == "mission") {
    mission(c);
  } else if (w == "undo" || w == "redo") {
    // "force" counts only for undo and only as the whole argument: "/undo force" passes true,
    // "/redo force" and "/undo force now" pass false.
    undo_redo_task(c.core_ptr(), c.chat, c.folder, w, w == "redo", w == "undo" && c.args == "force");
  } else if (w == "init") {
    init(c);
  } else if (w == "export") {
    export_chat(c);
  } else if (w == "stop") {
    stop_task(c.core_ptr(), c.chat, c.state.timings);
  } else if (w == "team" || w == "company") {
    team_or_company(c, w == "team");
  } else if (w == "turbo") {
    turbo(c);
  } else if (w == "todos") {
    c.reply(cmd::todos_report(c.core().todos, c.chat));
  } else if (w == "debt") {
    c.reply(cmd::debt_report(c.core(), c.chat));
  } else if (w == "brivane") {
    brivane(c);
  } else if (w == "skills") {
    skills(c);
  } else if (w == "skill") {
    skill(c);
  } else if (w == "sessions") {
    sessions_list(c);
  } else if (w == "resume") {
    resume(c);
  } else if (w == "fork") {
    fork(c);
  } else if (w == "diff") {
    actions::diff_task(c.core_ptr(), c.chat, c.args.empty() ? std::nullopt : std::optional<std::string>(c.args));
  } else if (w == "edit") {
    c.reply("/edit is the terminal app's quick-edit preview. Here, ask the agent in the chat, e.g. \"in src/app.js, "
            "add a log line\".");
  } else if (w == "quit") {
    c.reply("Close the window to quit.");
  }
}

}  // namespace

const std::vector<CommandRow>& command_table() {
  // The row order is the order of the help text. `find_row` hands out pointers into this vector,
  // so it must not change after it is built.
  static const std::vector<CommandRow> rows = {
      {"help", "", "List these commands"},
      {"new", "", "Start a new chat in this project"},
      {"clear", "", "Clear the view (the chat's history is kept)"},
      {"plan", "", "Plan mode: read-only, the agent proposes a plan"},
      {"build", "", "Build mode: the agent changes files (default)"},
      {"model", "[id]", "Show the model, or switch to another one"},
      {"usage", "", "Tokens used, and how much came from the cache"},
      {"gaps", "", "Tasks no skill covered, most asked first"},
      {"permissions", "[revoke <n> | clear]", "List or take back saved \"always allow\" answers"},
      {"compact", "", "Summarize old messages to make room"},
      {"review", "", "Review the uncommitted changes"},
      {"deep", "[n] <task>", "Try the task n times (default 3) in separate copies, keep the best checked one"},
      {"mission", "<goal> | status | stop | resume",
       "Mission mode: works on the goal step by step, on its own, until it is done"},
      {"undo", "", "Put the files back as they were before the last run"},
      {"redo", "", "Re-apply what /undo put back"},
      {"init", "", "Write a starter AGENTS.md for this project"},
      {"export", "[path]", "Save this chat as Markdown in the project"},
      {"stop", "", "Stop the run (same as the Stop button)"},
      {"parallel", "<task>", "Same as /deep 2 <task>"},
      {"team", "<goal>", "Plan, run workers in parallel, review, sum up"},
      {"company", "<goal>", "A CEO, directors and workers on one large task"},
      {"turbo", "[prompt]", "Full access, no approvals, keeps working on its own"},
      {"todos", "", "Show this chat's todo list"},
      {"debt", "", "Laziness Meter: lines added and deleted, reuse hints"},
      {"brivane", "[level]", "Brivane rules: show, or set lite / full / ultra / off"},
      {"skills", "", "List the loaded skills"},
      {"skill", "install <path|url>", "Vet, install and bake in a skill"},
      {"sessions", "", "List the chats (/resume <n> opens one)"},
      {"resume", "<id|n>", "Open another chat"},
      {"fork", "", "Copy this chat and continue in the copy"},
      {"diff", "[id|n]", "Compare this chat with its parent or another chat"},
      {"edit", "<file> <what>", "Terminal app only; here, ask the agent in the chat"},
      {"quit", "", "Close the window to quit"},
  };
  return rows;
}

std::string help_text() {
  std::vector<std::string> lines;
  // The space before the hint is left out when there is none: "/new — Start a new chat in this
  // project", but "/model [id] — Show the model, or switch to another one".
  for (const auto& r : command_table())
    lines.push_back(fmt::format("/{}{}{} — {}", r.word, r.args.empty() ? "" : " ", r.args, r.desc));
  return fmt::format("Commands:\n{}\nProject commands from .tarnwick/commands work too.", fmt::join(lines, "\n"));
}

std::optional<bool> run_slash_command(GuiState& state, const std::string& text) {
  const std::string_view trimmed = utf8::trim(text);
  // An empty optional tells the caller that the text is not one of these commands. Nothing has
  // been changed at that point, so the text can still be handled in another way.
  if (!trimmed.starts_with("/")) return std::nullopt;
  const std::string_view rest = trimmed.substr(1);
  std::string word(rest);
  std::string args;
  // "/team  build it " gives the word "team" and the arguments "build it". When there is nothing
  // to split, the whole rest is the word and `args` stays empty.
  if (auto split = dispatch::split_command(rest)) {
    word = std::move(split->first);
    args = std::string(utf8::trim(split->second));
  }
  if (find_row(word) == nullptr) return std::nullopt;
  // `word` and `args` are moved from here, so the lines below must read them through `c`. Chat and
  // folder are taken before the body runs and keep their values even if it opens another chat.
  Call c{state, std::string(trimmed), std::move(word), std::move(args), state.current_chat.value_or(""),
         payload::current_folder(state)};
  // A new chat starts with an empty view: the command's echo would only
  // keep the chat it leaves from counting as a fresh one.
  if (c.word != "new") state::append_line(state, LineKind::user, fmt::format("› {}", trimmed));
  run_row(c);
  return true;
}

}  // namespace tarnwick::gui::slash
