// History compaction: the older part of a stored session is replaced by one
// summary the model writes, in one transaction, so every later request
// carries the summary instead of the old talk.
//
// One implementation serves the agent loop (automatic and after an overflow
// error) and the `/compact` commands. Runs in the caller's task; the model
// call holds no lock and the store step is one closure on the blocking pool.
// Every failure leaves the stored session unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::compact {

inline constexpr std::string_view kSummaryPrefix = "[context compacted]";
inline constexpr std::size_t kMinMessages = 10;
inline constexpr std::size_t kMaxTranscriptBytes = 60000;
inline constexpr std::string_view kSummarizerPrompt =
    "You are a context-compression assistant. Summarize the conversation transcript below for an AI coding agent "
    "that will continue working. Preserve: the user's goals and constraints, decisions made, files touched, current "
    "state, and unresolved threads. Be dense and factual. Reply with the summary only — no preamble.";
inline constexpr std::string_view kSummaryCutOff =
    "the summary was cut off by the model's output token limit; history was left unchanged";

// Summarizes the older messages of the session; gives how many were
// summarized. Emits a "memory" span "compact chat".
Result<std::size_t> compact_session(CoreState& core, const std::string& session_id, const util::AbortFlag& abort);

// The provider error says the request was too long for the model.
bool is_context_overflow(std::string_view error_text);

// Where the kept part begins; none when the session is too short or has no
// position that is not a tool result.
std::optional<std::size_t> split_point(const std::vector<db::Message>& messages);

// One line per message to summarize (earlier summaries kept whole).
std::vector<std::string> transcript_lines(const std::vector<db::Message>& messages);

// The lines joined; when longer than `budget` bytes only the tail is kept,
// starting at a character boundary, behind a truncation line.
std::string cut_transcript(const std::vector<std::string>& lines, std::size_t budget);

// The transcript budget for a compaction limit (0: unknown).
std::size_t transcript_budget(std::uint64_t limit);

// The model's summary of a transcript, trimmed. Its usage is booked under
// "compaction" and the session.
Result<std::string> summarize(CoreState& core, const std::string& session_id, const std::string& transcript,
                              const util::AbortFlag& abort);

// Blocking: deletes the summarized rows that still exist and inserts the
// summary row at their oldest created_at, in one BEGIN IMMEDIATE transaction.
Result<void> store_summary(const db::Db& db, const std::string& session_id, const std::vector<std::string>& ids,
                           const std::string& summary_text);

}  // namespace tarnwick::compact
