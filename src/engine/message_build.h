// Turning a stored session into the chat messages of one model call.
//
// `build_messages` reads the session afresh at every step, puts the system
// prompt in front and repairs what chat APIs refuse (results without their
// call, calls without a result, empty assistant turns, user turns in a row,
// system rows in the middle of the talk); it then shortens what no longer
// needs to travel in full (skill files already followed, old tool output near
// the context window), adds a task reminder in long tool stretches and, for
// servers that drop system messages, moves the system text into a user note.
//
// The pure steps take their inputs as plain values so the loop's benchmarks
// and tests can run them without a store. Every function may be called from
// any thread; nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "provider/chat.h"
#include "provider/provider_slot.h"
#include "util/error.h"

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::server::prompt {

inline constexpr std::string_view kInterruptedResult =
    "[interrupted] this tool call did not finish (the run was stopped); its result is unknown";
inline constexpr std::string_view kSummaryMarker =
    "(The earlier conversation is summarized above. Continue with the task.)";
inline constexpr std::string_view kShortenedNote =
    "\n… [shortened to fit the model's context window; run the tool again if you need the rest]";

// What the build reads from the core state, as plain values.
struct BuildContext {
  std::uint64_t limit = 0;  // context limit in tokens (configured, else learned); 0: unknown
  provider::SystemRole system_role = provider::SystemRole::untested;
};

// Loads the session and runs every step. Errors: the store load (under
// "database task failed" when the blocking task itself failed), or a tool
// call input that cannot be written as JSON.
Result<std::vector<provider::ChatMsg>> build_messages(CoreState& core, const std::string& session_id,
                                                      const std::string& system_prompt);

// The steps after the load, on already loaded messages.
Result<std::vector<provider::ChatMsg>> build_from_stored(const std::vector<db::Message>& stored,
                                                         const std::string& system_prompt, const BuildContext& ctx);

// The context limit: `agent.context_tokens` when set, else the learned window.
std::uint64_t context_limit(const CoreState& core);
BuildContext build_context(const CoreState& core);

// Token estimate of messages plus a tool list (bytes / 3).
std::uint64_t estimate_tokens(const std::vector<provider::ChatMsg>& messages,
                              const std::vector<provider::ToolSpec>& tools);

// Servers without a system role: the leading system message becomes a user
// note at the end (blank ones are dropped). Nothing changes otherwise.
void apply_no_system_role(std::vector<provider::ChatMsg>& messages, const CoreState& core);
void apply_no_system_role(std::vector<provider::ChatMsg>& messages, provider::SystemRole role);

// Adds user text: merged into a trailing user message after a blank line,
// else appended as a new one.
void append_user_text(std::vector<provider::ChatMsg>& messages, const std::string& text);

// Appends an "[interrupted]" tool message for every pending id and clears them.
void flush_interrupted_calls(std::vector<provider::ChatMsg>& messages, std::vector<std::string>& pending);

// Every "\n" becomes a blank; beyond `n` characters the text is cut to `n`
// characters followed by "…".
std::string cut_line(std::string_view text, std::size_t n);

struct PartCaps {
  std::size_t text = 0;
  std::size_t reasoning = 0;  // 0: reasoning is left out
  std::size_t call = 0;
  std::size_t result = 0;
};
// One line for a message's parts (compaction transcript, resume view).
std::string parts_to_text(const std::vector<db::Part>& parts, const PartCaps& caps);

}  // namespace tarnwick::server::prompt
