// The review-discipline ("Brivane") section of the system prompt: a short
// embedded Markdown text on making the smallest complete change, put into
// the prompt at one of four levels.
//
// Any thread may call these. The prompt body is prepared from the embedded
// text once per process (under a one-time guard) and kept.
#pragma once

#include <string>
#include <string_view>

#include "core/effort.h"

namespace tarnwick {
struct CoreState;

namespace system_prompt {

// "off", "lite", "full", "ultra".
std::string_view brivane_level_name(BrivaneLevel level);

// The session's level: its own entry when it has one, else full when
// `agent.brivane` is on and off when it is off.
BrivaneLevel brivane_level(const CoreState& core, const std::string& session_id);

// The section for a level: empty at off; the heading and the prepared body
// at full; at lite and ultra also a line naming the level and what it does.
std::string brivane_section(BrivaneLevel level);

// The embedded Markdown text (CRLF line ends) and the body prepared from it.
std::string_view brivane_text();
const std::string& brivane_body();

// The preparation and the section on any text (for tests).
std::string prepare_brivane_body(std::string_view text);
std::string brivane_section_from(BrivaneLevel level, std::string_view text, const std::string& body);

}  // namespace system_prompt

namespace app_context {
// Inserts or replaces the session's level; the system prompt of its next
// run reads it.
void set_brivane_level(CoreState& core, const std::string& session_id, BrivaneLevel level);
}  // namespace app_context
}  // namespace tarnwick
