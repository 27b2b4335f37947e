#include "gui/actions.h"

namespace tarnwick::gui::actions {

// The jobs are not built yet: the actions start nothing.
void load_changes(GuiState&) {}
void start_branch(GuiState&, const std::filesystem::path&, const std::string&) {}
void start_rewind(GuiState&, const std::string&, const std::string&, std::uint64_t) {}

}  // namespace tarnwick::gui::actions
