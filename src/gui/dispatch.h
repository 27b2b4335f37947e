// The page message dispatcher: every item of the page channel (a page
// message or a preview-panel event) is executed by `handle_page_msg`, which
// changes the view, starts tasks and blocking jobs for slow work, and
// answers whether the view must be pushed.
//
// Window thread only. Work that waits on the network, the model, git or
// large files runs as a task or on the blocking pool; it gets copies of
// what it needs and reports back through the task channel (`GuiTask`), never
// touching the view itself. Errors become transcript lines (notes and error
// lines) or "[gui] " lines of the core log; no arm fails the event loop.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/protocol.h"
#include "gui/state.h"
#include "util/error.h"

namespace tarnwick::gui {

// The event loop's control flow, as the dispatcher sets it.
struct LoopControl {
  bool exit = false;  // end the event loop (the window closes)
};

// Starts a normal run of `prompt` in `chat` and returns at once; everything
// the run does arrives as events of the core's bus.
void start_run_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& prompt);

// Writes "[gui] {what}: {error}" to the core log and shows the error box
// (captioned `what`) through the window, when there is one.
void log_error(WindowOps* window, std::string_view what, std::string_view error);

namespace app {
// The close request: when a run or an agent is still working, asks first;
// then tells the loop to exit unless the answer was no. The answer comes
// later, as a task, and sets `control`, which must outlive the window (the
// loop's own).
void confirm_close(GuiState& state, LoopControl& control);
}  // namespace app

namespace dispatch {

// Executes one page-channel item.
bool handle_page_msg(GuiState& state, const GuiEvent& item, LoopControl& control);

// The Stop button's task: aborts the chat's run, asking again while none is
// registered yet; when none turns up, the synthetic end "Stopped." is sent
// on the bus so every view leaves its busy state. Returns at once.
void stop_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const GuiTimings& timings);

// Opens an https address in the user's browser (`xdg-open`, detached, the
// address as its one argument). `program_path`: the PATH the opener is
// looked up on (none: the process's own).
Result<void> open_link(std::string_view address, const std::optional<std::string>& program_path = std::nullopt);

// The first model of the website's list with exactly this id.
const SiteModel* find_listed_model(const std::vector<SiteModel>& models, std::string_view id);

// Asks the panel whether it can go back and forward; without a panel both
// are false.
void refresh_history_flags(GuiState& state);

// Removes the approval from the view; when it was no longer pending, says
// that it had expired.
void settle_approval_view(GuiState& state, std::string_view approval_id, bool found);

// Stores the core's permission mode and takes it into the view: the
// approvals a switch to turbo answered leave it, and the core log says so.
void switch_permission_mode(GuiState& state, PermissionMode mode);

// True for the sub-agent states "queued" and "working".
bool is_agent_active(std::string_view agent_state);

}  // namespace dispatch
}  // namespace tarnwick::gui
