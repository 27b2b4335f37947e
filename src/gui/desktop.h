// The desktop front end (`--gui`): from the start-up body's hand-over to the
// end of the window's event loop. It refuses a second window, opens the GTK
// layer (the runtime check), picks the chat to show, builds the first view
// state, opens the window with the built-in page and, when allowed, the
// preview panel (with the browser tools' link to it), starts the tasks that
// connect the core to the window (the run-event forwarder, the website's
// lists), sends a prefilled prompt and runs the loop until the window
// closes; the jobs still running then stop.
//
// Main thread only: the window system needs the thread that started it.
// Everything the start starts (the run-event forwarder, the first run, the
// website's model list) runs elsewhere and reaches the view through the
// loop's queues.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_env.h"
#include "core/workspace_chooser.h"
#include "engine/extensions.h"
#include "gui/app.h"
#include "gui/state.h"
#include "gui/toolkit.h"
#include "gui/toolkit_module.h"
#include "util/error.h"

namespace tarnwick::gui {

// What a test replaces, and what it is handed once the window is up.
struct DesktopOptions {
  std::vector<std::filesystem::path> module_paths = toolkit_module_paths();
  GuiTimings timings;
  const config::Env* env = nullptr;  // null: the process's; must outlive the window
  // Called after the first push, just before the loop runs, with the loop
  // and the window; the test drives the window from tasks it posts.
  std::function<void(app::EventLoop& loop, DesktopWindow& window, const TaskSender& tasks)> on_ready;
};

// The desktop front end: returns with an error before the loop runs, and
// with success when the window has closed.
Result<void> run_desktop(const server::FrontEndContext& context, const DesktopOptions& options = {});

// "[gui] {title}: {text}" to standard error and the core log, then a modal
// error box when the GTK layer can show one. The start-up error box of
// `main::report_fatal` in desktop mode.
void show_error_box(std::string_view title, std::string_view text);

namespace desktop {

// The single-instance lock: `gui.lock` in `data_dir`, held through the
// returned descriptor for the life of the process.
Result<int> take_window_lock(const std::filesystem::path& data_dir);
inline constexpr std::string_view kAlreadyOpen = "Another Vesk window is already open. Use that one, or close it first.";

// The page zoom `zoom.txt` asks for: its number when it lies in 0.25 to
// 5.0, else 1.0 (also when the file is missing or holds no number).
double saved_zoom(const std::filesystem::path& data_dir);

// The chat the window opens in: the newest chat when it has no messages,
// else a new "New chat".
Result<std::string> chat_to_open(const db::Db& db);

// The composer's command list: the window's command table, then the
// workspace's custom commands (usage, description).
std::vector<std::pair<std::string, std::string>> command_list(const std::filesystem::path& workspace);

// The first view state (before the window exists): chat, workspace note and
// project, editors, commands, settings, sidebar, account, provider status
// and the prefilled prompt.
void fill_first_state(GuiState& state, const std::string& chat, const std::filesystem::path& start_folder,
                      const std::optional<std::string>& prompt, const workspace::ChooserEnv& chooser,
                      const config::Env& env);

// The main-frame script that hands every uncaught page error to the
// program as a `page_error` message.
inline constexpr std::string_view kErrorForwarder =
    "window.addEventListener('error', (e) => {\n  try { window.ipc.postMessage(JSON.stringify({ type: 'page_error', "
    "msg: e.message })) } catch (_) {}\n });";

// The page's address: a custom scheme, registered as secure.
inline constexpr std::string_view kPageScheme = "vesk";
inline constexpr std::string_view kPageUri = "vesk://app/";

}  // namespace desktop
}  // namespace tarnwick::gui
