/*
 * Turns the page's terminal messages into panel state and background jobs, and renders that state
 * back as JSON. A command line either moves the panel's folder or starts a job, and for a job only
 * its id goes into `terminal.output`. The job's text is read from the job table at each render, so
 * the panel's content can grow without a message arriving. `refresh_cwd` has to run before the
 * folder is read, because the view's current folder may have changed since. Stopping a job runs on
 * a task, whose answer reaches the state as a posted function.
 */
#include "gui/terminal.h"

#include <cstdlib>

#include <fmt/format.h>

#include "gui/payload.h"
#include "tools/shell.h"
#include "tools/workspace_paths.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::gui::terminal {

namespace {

namespace fs = std::filesystem;
namespace jobs = tools::jobs;
namespace utf8 = util::utf8;

// A cut of `chars` characters never needs more bytes than this from the
// job table.
constexpr std::size_t bytes_for(std::size_t chars) { return chars * 4; }

void add_text(GuiState& state, std::string text) {
  state.terminal.output.push_back({TermEntry::Kind::text, std::move(text)});
}

// An empty HOME counts as unknown. `cd_target` then leaves "cd ~" to the shell instead of building
// a path from nothing.
std::optional<fs::path> home_folder() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return std::nullopt;
  return fs::path(home);
}

// Looking for a single `|` also catches "||". A line with any of these is more than a plain folder
// change and has to run as a command.
bool has_separator(std::string_view arg) {
  return arg.find("&&") != std::string_view::npos || arg.find(';') != std::string_view::npos ||
         arg.find('|') != std::string_view::npos;
}

// "$ {command}\n", its recent output ending in a line feed, and its final
// status once it ended.
std::string job_echo(std::string_view id) {
  // A job that has left the table gives an empty text, so its entry disappears from the panel
  // without an error.
  auto job = jobs::describe_job(id, bytes_for(kEchoTextChars));
  if (!job) return {};
  std::string out = fmt::format("$ {}\n", job->command);
  out += tail_at_line(job->recent_output, kEchoTextChars);
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (job->status) out += fmt::format("[{}]\n", *job->status);
  return out;
}

std::string panel_text(const GuiState& state) {
  std::string out;
  for (const auto& entry : state.terminal.output)
    out += entry.kind == TermEntry::Kind::text ? entry.value : job_echo(entry.value);
  return out;
}

// The folder changes only when the target resolves to an existing directory. On failure the old
// one stays, and the message shows the path as it was before resolving.
void change_folder(GuiState& state, const std::string& line, const fs::path& target) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(target, ec);
  // `canonical` also succeeds for a plain file, so the directory test is still needed.
  if (!ec && fs::is_directory(resolved, ec)) {
    state.terminal.cwd = resolved;
    add_text(state, fmt::format("$ {}\n{}\n", line, resolved.string()));
  } else {
    add_text(state, fmt::format("$ {}\ncd: no such folder: {}\n", line, target.string()));
  }
}

void start_command(GuiState& state, const std::string& line, const fs::path& folder) {
  // The job has to be filed under the tag that `list_jobs` filters by. A copy of the current
  // context gets that owner and is put in force around `start_job`.
  util::TaskContext owned = util::current_context();
  owned.job_owner = chat_tag(state);
  util::ContextScope owner(std::move(owned));
  auto id = jobs::start_job(line, folder, true);
  if (id)
    state.terminal.output.push_back({TermEntry::Kind::job, *id});
  else
    add_text(state, fmt::format("$ {}\ncould not start: {}\n", line, id.error().one_line()));
}

// Always asks for a push, since both a folder change and a command add an entry to the output,
// even when they fail.
bool run_line(GuiState& state, const std::string& line) {
  refresh_cwd(state);
  const fs::path working = working_folder(state);
  if (auto target = cd_target(line, working, payload::current_folder(state), home_folder()))
    change_folder(state, line, *target);
  else
    start_command(state, line, working);
  return true;
}

// Stops the job on a task (the stop waits for the process tree) and puts
// the job table's answer into the panel.
void stop_in_background(const GuiState& state, std::string id) {
  // The task gets its own copy of the id and of the task port and never touches `GuiState`. Only
  // the posted function does, when it is handed the state.
  util::spawn_task("gui-term-stop", [id = std::move(id), tasks = state.ports.tasks] {
    std::string text = fmt::format("no background job `{}`", id);
    // The "no background job" text stays in place when the id is unknown or when `stop_job`
    // returns nothing.
    if (jobs::describe_job(id, 0))
      if (auto stopped = jobs::stop_job(id)) text = std::move(*stopped);
    tasks.post([text = std::move(text)](GuiState& s) {
      add_text(s, text + "\n");
      return true;
    });
  });
}

// Without an id, the newest terminal job still running is chosen by walking the list backwards.
// With job 3 (terminal, running), 4 (terminal, ended) and 5 (not terminal, running), job 3 is
// stopped. The result is false because nothing has changed yet; the posted answer asks for the
// push.
bool stop(GuiState& state, const std::optional<std::string>& id) {
  std::optional<std::string> target = id;
  if (!target) {
    const auto listed = list_jobs(chat_tag(state), 0);
    for (auto it = listed.rbegin(); it != listed.rend() && !target; ++it)
      if (it->terminal && !it->status) target = it->id;
  }
  if (target) stop_in_background(state, *target);
  return false;
}

struct Arms {
  GuiState& s;

  bool operator()(const msg::TermOpen& m) {
    s.terminal.open = m.open;
    refresh_cwd(s);
    // Forgetting the last payload makes the next `push_terminal` send the panel even if its
    // content is the same as before.
    s.terminal.last_json.clear();
    return true;
  }
  bool operator()(const msg::TermRun& m) { return run_line(s, m.command); }
  bool operator()(const msg::TermStop& m) { return stop(s, m.id); }
  bool operator()(const msg::TermClear&) {
    // The job rows come from the job table, not from `output`, so emptying the entries alone would
    // leave ended jobs listed.
    s.terminal.output.clear();
    (void)jobs::remove_ended_terminal_jobs(chat_tag(s));
    return true;
  }
  // Takes the message types that are not the terminal's, which `std::visit` needs in order to
  // compile.
  template <class Other>
  bool operator()(const Other&) {
    return false;
  }
};

}  // namespace

std::string job_owner() {
  const std::string& owner = util::current_context().job_owner;
  return owner.empty() ? std::string("chat") : owner;
}

std::string chat_tag(const GuiState& state) { return state.current_chat.value_or(job_owner()); }

std::vector<jobs::JobDescription> list_jobs(std::string_view tag, std::size_t output_chars) {
  std::vector<jobs::JobDescription> out;
  for (const auto& id : jobs::job_ids()) {
    // The owner is checked with no output requested, so other chats' text is not fetched. The job
    // can vanish before the second lookup, hence the second check.
    auto owner = jobs::describe_job(id, 0);
    if (!owner || owner->owner != tag) continue;
    auto job = output_chars == 0 ? std::move(owner) : jobs::describe_job(id, bytes_for(output_chars));
    if (!job) continue;
    job->recent_output = tail_at_line(job->recent_output, output_chars);
    out.push_back(std::move(*job));
  }
  return out;
}

std::string tail_at_line(std::string_view text, std::size_t max_chars) {
  const std::size_t n = utf8::count(text);
  if (n <= max_chars) return std::string(text);
  // At least one character is cut here, so `start - 1` is a valid index. For "ab\ncd\nef", a limit
  // of 5 starts right after a line feed and gives "cd\nef"; a limit of 4 starts at "d" and moves
  // on to "ef".
  const std::size_t start = utf8::byte_offset(text, n - max_chars);
  if (text[start - 1] == '\n') return std::string(text.substr(start));
  const std::size_t nl = text.find('\n', start);
  // One long line: its end is better than nothing.
  if (nl == std::string_view::npos) return std::string(text.substr(start));
  return std::string(text.substr(nl + 1));
}

fs::path working_folder(const GuiState& state) {
  if (state.terminal.cwd) return *state.terminal.cwd;
  if (state.terminal.base) return *state.terminal.base;
  return payload::current_folder(state);
}

void refresh_cwd(GuiState& state) {
  const fs::path current = payload::current_folder(state);
  TerminalView& t = state.terminal;
  if (t.base && *t.base == current) return;
  const bool moved = t.base.has_value();
  // Both paths are canonicalized first, so that a symlink or ".." does not make a folder inside
  // the project look outside it.
  if (t.cwd && !workspace_paths::relative_below(workspace_paths::canonicalize_partial(*t.cwd),
                                                workspace_paths::canonicalize_partial(current)))
    t.cwd.reset();
  t.base = current;
  // The first call only records the base and adds no note. The note comes last because
  // `working_folder` reads the `cwd` and `base` settled above.
  if (moved && t.open) add_text(state, fmt::format("(project changed — now in {})\n", working_folder(state).string()));
}

ordered_json terminal_json(const GuiState& state) {
  ordered_json rows = ordered_json::array();
  bool running = false;
  for (const auto& job : list_jobs(chat_tag(state))) {
    const bool alive = !job.status;
    ordered_json row;
    row["id"] = job.id;
    row["title"] = job.command;
    row["running"] = alive;
    row["exit"] = job.exit_code ? ordered_json(*job.exit_code) : ordered_json(nullptr);
    row["text"] = job.recent_output;
    rows.push_back(std::move(row));
    // Only the terminal's own jobs count as running here; other jobs of the chat are listed with
    // their own flag.
    running = running || (alive && job.terminal);
  }
  ordered_json j;
  j["shell"] = tools::shell::find_shell().filename().string();
  j["cwd"] = working_folder(state).string();
  j["jobs"] = std::move(rows);
  j["text"] = panel_text(state);
  j["running"] = running;
  return j;
}

void push_terminal(GuiState& state) {
  if (!state.terminal.open) return;
  refresh_cwd(state);
  std::string payload = util::json::dump(terminal_json(state));
  if (payload == state.terminal.last_json) return;
  if (state.ports.main != nullptr) state.ports.main->evaluate(page_call(PageCall::show_term, payload));
  state.terminal.last_json = std::move(payload);
}

bool wants_wakeups(const GuiState& state) { return state.terminal.open && jobs::any_running(); }

// With `working` as /w, "cd src" gives /w/src and a bare "cd" gives `current`, while "cdrom" and
// "cd src && make" give none and run as commands.
std::optional<fs::path> cd_target(std::string_view line, const fs::path& working, const fs::path& current,
                                  const std::optional<fs::path>& home) {
  if (!line.starts_with("cd")) return std::nullopt;
  std::string_view rest = line.substr(2);
  if (!rest.empty() && !utf8::is_whitespace(utf8::decode(rest, 0).cp)) return std::nullopt;
  std::string_view arg = utf8::trim(rest);
  while (!arg.empty() && (arg.front() == '"' || arg.front() == '\'')) arg.remove_prefix(1);
  while (!arg.empty() && (arg.back() == '"' || arg.back() == '\'')) arg.remove_suffix(1);
  if (has_separator(arg)) return std::nullopt;
  if (arg.empty()) return current;
  // The slashes after "~" have to go too: joining `home` with a path that starts with "/" would
  // discard `home`.
  if (arg == "~" || arg.starts_with("~/")) {
    if (!home) return std::nullopt;
    while (!arg.empty() && (arg.front() == '~' || arg.front() == '/')) arg.remove_prefix(1);
    return arg.empty() ? *home : *home / fs::path(arg);
  }
  const fs::path p(arg);
  return p.is_absolute() ? p : working / p;
}

bool handle_terminal_msg(GuiState& state, const PageMsg& message) { return std::visit(Arms{state}, message); }

}  // namespace tarnwick::gui::terminal
