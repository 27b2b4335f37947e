/*
 * Turns the window's composer and work actions into an agent run, a background job or a note in
 * the chat. A message and a set of review comments both become the state's draft, and one shared
 * step takes the prompt out of it and starts the run. The file search leaves the window thread
 * with copies of what it needs and posts its answer back, where a sequence number decides whether
 * it still counts. The editor and branch actions check their input first and explain a refusal in
 * the chat.
 */
#include "gui/composer.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/core_log.h"
#include "gui/actions.h"
#include "gui/chats.h"
#include "gui/dispatch.h"
#include "gui/payload.h"
#include "gui/slash.h"
#include "platform/process.h"
#include "platform/walk.h"
#include "tools/process.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"

namespace tarnwick::gui::dispatch {

namespace {

namespace utf8 = util::utf8;

// Applied after the ranking, so it limits what is listed, not how many matches the walk collects.
constexpr std::size_t kMaxMatches = 12;

void note(GuiState& state, std::string text) { state::append_line(state, LineKind::note, std::move(text)); }

// Takes the composer text and, when it gives a prompt, starts the run of
// the chat on screen.
bool submit_and_run(GuiState& state) {
  // Without a prompt nothing starts. The log gets at most 80 characters of the prompt, the run
  // gets all of it.
  auto prompt = submit_draft(state);
  if (!prompt) return false;
  corelog::log(fmt::format("[gui] run start: {}", state::truncate_chars(*prompt, 80)));
  start_run_task(state.core, state.current_chat.value_or(""), *prompt);
  return true;
}

// The search key: lower-cased, every backslash a slash.
std::string search_key(std::string_view query) {
  // Walked paths are compared in the same form, so `Src\GUI` finds what `src/gui` finds.
  std::string key = utf8::to_lower(query);
  std::replace(key.begin(), key.end(), '\\', '/');
  return key;
}

}  // namespace

bool send(GuiState& state, const std::string& text) {
  // Text whose first word is no known command yields no value here and goes on as an ordinary
  // message.
  if (text.starts_with("/"))
    if (auto handled = slash::run_slash_command(state, text)) return *handled;
  // A read-ahead still running for the old draft is dropped when it ends.
  state.ghost.reset();
  ++state.ghost_seq;
  state.question.reset();
  state.followups.clear();
  // The draft has to be set before the call, as `submit_draft` takes its text from the state.
  state.draft = text;
  return submit_and_run(state);
}

std::string review_prompt(const std::vector<msg::ReviewComment>& comments) {
  std::string prompt = "Review comments on your changes — address each one:\n";
  for (const auto& c : comments) prompt += fmt::format("- {}:{}: {}\n", c.path, c.line, utf8::trim(c.text));
  return prompt;
}

bool review_comments(GuiState& state, const std::vector<msg::ReviewComment>& comments) {
  if (comments.empty()) return false;
  state.draft = review_prompt(comments);
  state.question.reset();
  submit_and_run(state);
  return true;
}

bool file_match_before(const std::string& a, const std::string& b) {
  // Size decides before spelling, so `b.cpp` (5 bytes) comes before `a/a.cpp` (7 bytes). Two
  // different paths never tie, so one set of matches has one order.
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::vector<std::string> find_file_matches(const std::filesystem::path& folder, std::string_view query) {
  const std::string key = search_key(query);
  platform::WalkOptions opts;
  opts.max_depth = 12;
  opts.max_entries = 20'000;
  // Only the entry's kind and relative path are used below.
  opts.want_metadata = false;
  std::vector<std::string> matches;
  (void)platform::walk(folder, opts, [&](const platform::WalkEntry& e) {
    if (!e.is_file()) return true;
    // File names may hold bytes that are not valid UTF-8. The repaired form is both what is
    // searched and what is listed.
    std::string rel = utf8::repair(e.rel);
    if (key.empty() || utf8::to_lower(rel).find(key) != std::string::npos) matches.push_back(std::move(rel));
    return true;
  });
  const std::size_t keep = std::min(matches.size(), kMaxMatches);
  // Only the best `keep` entries are put in order; with 5,000 matches the other 4,988 stay
  // unsorted and are cut off by the resize.
  std::partial_sort(matches.begin(), matches.begin() + static_cast<std::ptrdiff_t>(keep), matches.end(),
                    file_match_before);
  matches.resize(keep);
  return matches;
}

bool find_files(GuiState& state, const std::string& query) {
  // Numbered before the job starts: if search 5 ends after search 6 was asked, its task sees 6 and
  // leaves the list alone.
  const std::uint64_t seq = ++state.file_seq;
  (void)util::run_blocking([folder = payload::current_folder(state), query, seq, tasks = state.ports.tasks] {
    auto matches = find_file_matches(folder, query);
    tasks.post([query, seq, matches = std::move(matches)](GuiState& s) {
      if (s.file_seq != seq) return false;  // a newer search is under way
      s.file_query = query;
      s.file_items = matches;
      return true;
    });
  });
  return false;
}

bool open_in_editor(GuiState& state, const std::optional<std::string>& editor) {
  const auto folder = payload::current_folder(state);
  const auto found = find_editors(program_search_path(state));
  if (found.empty()) {
    note(state, "Open in editor: no VS Code, Cursor or Zed found on PATH");
    return true;
  }
  // An editor name that was not found falls back to this first entry without a note.
  auto chosen = found.begin();
  if (editor) {
    auto named = std::find_if(found.begin(), found.end(), [&](const Editor& e) { return e.name == *editor; });
    if (named != found.end()) chosen = named;
  }
  platform::SpawnOptions opts;
  opts.program = chosen->program.string();
  opts.args = {folder.string()};
  // Must run before `opts` is moved into the start call, which hands the environment to the
  // editor.
  tools::process::strip_secret_env(opts);
  if (auto started = platform::start_detached(std::move(opts)); !started) {
    note(state, fmt::format("Open in editor: could not start {}: {}", chosen->name, started.error().one_line()));
  } else {
    note(state, fmt::format("Opened {} in {}.", folder.string(), chosen->name));
  }
  return true;
}

std::optional<std::string> branch_name_problem(std::string_view name) {
  if (name.empty()) return "it is empty";
  // Walks whole code points, so `é` counts as one letter. An invalid sequence returns before its
  // length is used.
  for (std::size_t i = 0; i < name.size();) {
    const auto u = utf8::decode(name, i);
    const bool allowed = u.valid && (utf8::is_letter_or_digit(u.cp) || u.cp == '-' || u.cp == '.' || u.cp == '/' || u.cp == '_');
    if (!allowed) return "use only letters, digits, - _ / .";
    i += u.len;
  }
  if (name.starts_with("-")) return "it cannot start with -";
  if (name.starts_with("/") || name.ends_with("/") || name.find("//") != std::string_view::npos)
    return "it cannot start or end with /, or have // in it";
  if (name.find("..") != std::string_view::npos) return "it cannot contain ..";
  if (name.ends_with(".")) return "it cannot end with .";
  // Looks at each part between slashes: `feat/.x` gives `feat`, then `.x`, which is refused. The
  // last part sets `start` to one past the size, which ends the loop.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (part.starts_with(".") || part.ends_with(".lock")) return "no part between / may start with . or end with .lock";
    start = slash + 1;
  }
  return std::nullopt;
}

bool new_branch(GuiState& state, const std::string& name) {
  if (auto problem = branch_name_problem(name)) {
    // The reasons are worded to complete this sentence after "name:".
    note(state, fmt::format("\"{}\" is not a usable branch name: {}.", name, *problem));
    return true;
  }
  actions::start_branch(state, payload::current_folder(state), name);
  return false;
}

}  // namespace tarnwick::gui::dispatch
