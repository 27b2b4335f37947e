// The short status label of the model provider's connection, shown by the
// terminal's header and the desktop window's status line.
//
// Pure; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::gui::payload {

// "API Connected" when connected; otherwise a label read from the
// heartbeat's detail text ("API key rejected", "Out of credit", "Wrong
// address", "Rate-limited", "Provider error", "Host not found", "Not
// answering", "Disconnected"), "API Offline" when nothing fits.
std::string api_status_label(bool connected, std::string_view detail);

}  // namespace tarnwick::gui::payload
