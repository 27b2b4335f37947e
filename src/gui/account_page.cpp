#include "gui/account_page.h"

namespace tarnwick::gui::account_page {

// Not wired to the account code yet: its messages change nothing and no
// ad is reported.
bool handle_account_msg(GuiState&, const PageMsg&) { return false; }

void report_ad(GuiState&, std::uint64_t, std::string_view) {}

}  // namespace tarnwick::gui::account
