// Chats and projects of the window: the sidebar lists, the chat on screen,
// new chats, the composer text taken for sending, and the chat and project
// actions of the sidebar (pin, archive, rename, move, delete, file unfiled
// chats, add and remove projects).
//
// Window thread only; the statements are short and run on the window's own
// connection (`GuiState::db`) under its lock. A database failure of pin,
// archive and rename is ignored (the reloaded list shows the truth); the
// others become transcript lines. `stop_run_with_retry` is the exception:
// it sleeps between its attempts, so it runs on a task of its own and never
// touches the view.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/state.h"
#include "util/error.h"

namespace tarnwick::gui {

namespace chats {

// Re-reads `chats` and `projects`. A list whose query fails stays as it was.
void reload_chat_list(GuiState& state);

// Makes chat `id` the chat on screen: its live transcript when it still
// runs off screen, else one rebuilt from its stored messages, with an
// `ask_user` question still waiting for its answer and its token totals.
void load_chat(GuiState& state, const std::string& id);

// Asks the core to abort the chat's run; when none is registered yet, asks
// again after `timings.stop_retry_pause`, `timings.stop_attempts` times in
// all. True when a run was aborted. Sleeps: call it from a task.
bool stop_run_with_retry(CoreState& core, const std::string& id, const GuiTimings& timings);

// The sidebar's actions. Each reloads the lists; the texts of refusals and
// failures are the ones the page shows.
void pin_chat(GuiState& state, const std::string& id, bool on);
void archive_chat(GuiState& state, const std::string& id, bool on);
void rename_chat(GuiState& state, const std::string& id, const std::string& title);
void move_chat(GuiState& state, const std::string& id, const std::optional<std::string>& project);
void adopt_unfiled(GuiState& state, const std::string& project);
void delete_chat(GuiState& state, const std::string& id);
// Without a path the folder chooser opens (its answer comes back as a
// task); answers whether the state must be pushed now.
bool add_project(GuiState& state, const std::optional<std::string>& path);
void add_project_folder(GuiState& state, const std::filesystem::path& folder);
void remove_projects(GuiState& state, const std::vector<std::string>& ids);
void remove_one_project(GuiState& state, const std::string& id);

}  // namespace chats

namespace dispatch {

// Starts a new chat in `project`, or keeps the chat on screen when it is
// already a fresh, idle chat of that project.
void new_chat(GuiState& state, const std::optional<std::string>& project);

// Takes the composer text for sending: trimmed; none when empty. Echoes it
// as the user's line, marks the chat busy and running, and names a chat
// still called "New chat" after the text's first line.
std::optional<std::string> submit_draft(GuiState& state);

// Names chat `id` after `text` (cut to 40 characters) while the chat on
// screen is still untitled.
void title_from_text(GuiState& state, const std::string& id, std::string_view text);

// The statements behind the actions, on a given connection.
Result<void> set_session_project(const db::Db& db, const std::string& id, const std::optional<std::string>& project);
Result<void> set_archived(const db::Db& db, const std::string& id, bool on);
// Unfiles the project's chats and deletes it, in one transaction.
Result<void> remove_project(const db::Db& db, const std::string& id);

// Forgets every chat's cached project folder, so the next run of any chat
// looks it up again. Called after every change of a chat's project.
void clear_session_cache(CoreState& core);

// A code editor found on the search path.
struct Editor {
  std::string name;  // "VS Code", "Cursor" or "Zed"
  std::filesystem::path program;
  bool operator==(const Editor&) const = default;
};
// The editors of the known table found on `path_value` (a PATH text), in
// table order; none without a PATH.
std::vector<Editor> find_editors(const std::optional<std::string>& path_value);
// The PATH the window searches: its own setting, else the process's.
std::optional<std::string> program_search_path(const GuiState& state);

// The text split at its first white-space character: the part before and
// the part after it; none when it has none.
std::optional<std::pair<std::string, std::string>> split_command(std::string_view text);

}  // namespace dispatch
}  // namespace tarnwick::gui
