// The terminal panel of the window: its page messages, its folder and its
// push.
//
// The user's commands run as background jobs of the shared job table
// (tools/jobs.h) in the panel's working folder, owned by the current chat,
// so the panel also lists the agent's jobs of that chat. A plain "cd" line
// is handled here, so the folder carries over from line to line. The page
// gets the panel as the JSON of `window.showTerm`, sent only when it
// changed.
//
// Window thread only, except the pure helpers (`tail_at_line`,
// `cd_target`) and `job_owner`.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/protocol.h"
#include "gui/state.h"
#include "tools/jobs.h"
#include "util/json.h"

namespace tarnwick::gui::terminal {

// Characters of a job's output the panel shows: in the job list, and under
// the command in the panel's own text.
inline constexpr std::size_t kJobTextChars = 20'000;
inline constexpr std::size_t kEchoTextChars = 8'000;

// The asking task's job owner, or "chat" when none is set.
std::string job_owner();
// The owner of the jobs the panel starts and lists: the current chat, or
// `job_owner()` without one.
std::string chat_tag(const GuiState& state);

// The jobs of `tag`, in job-number order, each with up to `output_chars`
// characters of its output.
std::vector<tools::jobs::JobDescription> list_jobs(std::string_view tag, std::size_t output_chars = kJobTextChars);

// The text when it has at most `max_chars` characters, else its last
// `max_chars`, moved forward to the next line start so no partial line
// shows (kept as cut when no line starts there: one long line).
std::string tail_at_line(std::string_view text, std::size_t max_chars);

// Brings the panel's base folder up to the view's current folder: a working
// folder outside the new base is dropped, and while the panel is open the
// note "(project changed — now in {})" says where it is now.
void refresh_cwd(GuiState& state);

// The folder commands run in now.
std::filesystem::path working_folder(const GuiState& state);

// The panel as `window.showTerm` gets it: {shell, cwd, jobs, text, running}.
ordered_json terminal_json(const GuiState& state);

// When the panel is open: brings its folder up to date and sends it to the
// page when it differs from what was sent last. Called by every state push
// and by each pass of the event loop while the panel is open.
void push_terminal(GuiState& state);

// True while the panel is open and a job of the table still runs: the loop
// then wakes at least every 500 ms so the output shows as it comes.
bool wants_wakeups(const GuiState& state);

// The folder a "cd" line goes to, before it is resolved: none when the line
// is not a folder change (then it runs as a command). `current` is the
// view's current folder, `working` the panel's, `home` the home folder
// (none when unknown).
std::optional<std::filesystem::path> cd_target(std::string_view line, const std::filesystem::path& working,
                                               const std::filesystem::path& current,
                                               const std::optional<std::filesystem::path>& home);

// The `term_open`, `term_run`, `term_stop` and `term_clear` messages; true
// when the state must be pushed.
bool handle_terminal_msg(GuiState& state, const PageMsg& message);

}  // namespace tarnwick::gui::terminal
