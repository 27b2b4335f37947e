// The work actions that run as blocking jobs and report back as tasks: the
// working-tree changes list, a new branch, and a rewind of the chat.
//
// Called on the window thread; the jobs never touch the view.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "gui/state.h"

namespace tarnwick::gui::actions {

// The changes of the current folder, for "window.showChanges".
void load_changes(GuiState& state);
// A branch named `name` (already checked) in `folder`.
void start_branch(GuiState& state, const std::filesystem::path& folder, const std::string& name);
// Rewinds chat `chat` to before the user message `text`, `skip` matches back.
void start_rewind(GuiState& state, const std::string& chat, const std::string& text, std::uint64_t skip);

}  // namespace tarnwick::gui::actions
