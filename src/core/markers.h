// The program's own markers at the start of the messages it writes into a
// chat for the model.
//
// Constants only; safe anywhere.
#pragma once

#include <string_view>

namespace tarnwick::markers {

// How a message the program itself writes into a chat for the model begins.
// A prompt a person types that imitates one is defused
// (`server::run::guard_prompt_markers`), so a message that begins with one is
// the program's own.
inline constexpr std::string_view kApp = "[app]";                      // a note: "[app] " and its text
inline constexpr std::string_view kVerify = "[verify]";                // a check's report, asking for fixes
inline constexpr std::string_view kTurboContinue = "TURBO-CONTINUE:";  // the next round of a turbo run

}  // namespace tarnwick::markers
