// Inline edit's proposal: one file, one instruction, one completion without
// tools, and the cleaned new text with its line diff for a preview. Nothing
// is written here; accepting goes through `inline_edit::apply_previewed_edit`,
// which refuses when the file changed since the preview.
//
// `propose_edit` blocks for the model call; run it on the front end's task.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/abort.h"
#include "util/error.h"

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::inline_edit {

inline constexpr std::size_t kMaxInlineEditBytes = 100000;
inline constexpr std::size_t kMaxPreambleBytes = 100;
inline constexpr std::string_view kInlineEditLabel = "inline edit";
inline constexpr std::string_view kInlineEditPrompt =
    "You are an inline edit engine. You receive the full content of a file and an instruction. Respond with the "
    "COMPLETE new content of the file only — no prose, no explanations, no markdown fences. Make only the changes "
    "the instruction asks for.";

struct EditProposal {
  std::string path;                // the file argument as the user gave it
  std::filesystem::path resolved;  // the file inside the workspace
  std::string old;                 // the content when the proposal was made
  std::string new_text;            // the proposed content
  std::vector<std::string> diff;   // line diff of old and new
  std::size_t line = 1;            // first changed line of the new text, from 1
  bool operator==(const EditProposal&) const = default;
};

Result<EditProposal> propose_edit(CoreState& core, const std::string& session_id, const std::string& path,
                                  const std::string& instruction, const util::AbortFlag& abort);

// The reply without a surrounding markdown fence (and a short preamble)
// when it is clearly fenced; else the reply whole.
std::string strip_fences(std::string_view reply, std::string_view old_text);

// The new text with the old text's trailing line breaks and, when the old
// text uses "\r\n", "\r\n" throughout.
std::string keep_line_endings(std::string_view new_text, std::string_view old_text);

// Lines split at every '\n' (a trailing newline gives a last empty item).
std::vector<std::string> split_lines(std::string_view text);

// The 1-based first changed line of the new lines.
std::size_t first_changed_line(const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines);

}  // namespace tarnwick::inline_edit
