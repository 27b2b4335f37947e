// Reply repair and the end-of-reply nudges.
//
// The raw reply of a step becomes the reply the system keeps: tool calls are
// assembled and their arguments parsed (mended where a cut-off is harmless),
// invisible characters are removed, tool calls written as text are taken out
// of the text, the held-back rest of the text is shown, and cut-off or
// broken replies are marked. A reply without calls may then earn one of
// three short follow-up messages (continue, go ahead, you have tools).
//
// The text helpers are pure; the functions taking a `CoreState` send events
// and store messages. All run on the loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "engine/core_state.h"
#include "engine/reply_stream.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::server::agent_loop {

struct AssembledCall {
  std::string id;
  std::string name;
  ordered_json input;
  bool operator==(const AssembledCall&) const = default;
};

// --- pure text helpers -------------------------------------------------------

// Closes an argument text that stopped early: drops a dangling backslash,
// closes an open string, trims, drops one trailing comma and appends the
// missing closers. Text that is already balanced is given back unchanged.
std::string mend_json(std::string_view args);

// The input of one call: {} for blank arguments, the parsed value, the
// mended value (cut off, for the read-only calls and ask_user), else
// {"raw": arguments}.
ordered_json call_input(std::string_view name, std::string_view args, bool cut_off);

// The slots as calls, in slot order; empty ids get a new "call" id.
std::vector<AssembledCall> assemble_calls(const std::vector<CallSlot>& slots, bool cut_off);

// U+200B, U+200C, U+200D, U+2060 and U+FEFF removed.
std::string without_invisible(std::string_view text);

// Trimmed, starts with "[Error: HTTP" and ends with ']'.
bool is_error_reply(std::string_view text);

// The input is an object whose only key is "raw".
bool is_raw_input(const ordered_json& input);

// Tool calls written in the text: "<tool_call>" blocks first; only when
// none gave a call, "CALL {…}" markers; then a reply that is one JSON call
// object. `offered` accepts a call's name. None when nothing was found;
// else the remaining text (trimmed) and the calls.
struct TextCalls {
  std::string text;
  std::vector<AssembledCall> calls;
  std::size_t untrimmed_lead = 0;  // blank bytes trimmed from the front of the remaining text
};
std::optional<TextCalls> take_text_calls(std::string_view text,
                                         const std::function<bool(std::string_view)>& offered);

// The text of a result answering a cut-off call without running it.
std::string cut_off_result(const ordered_json& input);

// The three nudge tests, on the reply text.
bool announced_not_done(std::string_view text);
bool claims_no_access(std::string_view text);

enum class Nudge { none, cut_off, go_ahead, files_reminder };
inline constexpr std::uint32_t kMaxNudges = 2;
// The follow-up a reply without calls gets.
Nudge choose_nudge(std::string_view text, bool cut_off, bool build_mode, bool tools_offered, std::uint32_t nudges);

inline constexpr std::string_view kContinueText =
    "[app] Your reply was cut short by the output token limit. Continue exactly where you stopped — do not repeat "
    "what was already said. If the whole task is done now, end with one short line instead.";
inline constexpr std::string_view kGoAheadText =
    "[app] You said what you will do but made no tool call, so nothing happened. Do it now with your tools. Reply "
    "without a tool call only when the whole task is done (then give a short summary of what you changed), or when "
    "you need the user to decide something (then ask).";
std::string files_reminder_text(const std::filesystem::path& folder);

// --- the repair of one reply -------------------------------------------------

struct RepairedReply {
  std::string text;
  std::string reasoning;
  std::vector<AssembledCall> calls;
  std::size_t sent = 0;
  bool error_reply = false;    // a provider error delivered as text (not stored)
  bool cut_off = false;        // finish reason "length"
  bool broke_off = false;
  bool cut_off_args = false;   // a call's input is {"raw": …}: nothing is run
};

// Steps 1 to 5 of the repair: calls, invisible characters, text calls and
// the held-back rest, the cut-off and broke-off marks and notes. Resets
// `retries` when the reply did not break off.
RepairedReply repair_reply(CoreState& core, const std::string& session_id, RawReply raw,
                           const std::vector<std::string>& offered, std::uint32_t& retries);

// The assistant message's parts: reasoning, text, calls (each when present).
std::vector<db::Part> assistant_parts(const RepairedReply& reply);

// Stores the assistant message and one error result per call, none run;
// the first failed store stops the rest.
Result<void> save_cut_off_calls(CoreState& core, const std::string& session_id, const RepairedReply& reply);

// Stores the "you can see the files" reminder naming the turn's folder.
Result<void> save_files_reminder(CoreState& core, const std::string& session_id, const std::filesystem::path& folder);

}  // namespace tarnwick::server::agent_loop
