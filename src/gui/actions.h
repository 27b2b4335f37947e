// The work actions of the window that read or change the project and the
// store: the working-tree changes list, a new branch, a rewind of the chat
// to one of its earlier messages, and the /usage and /diff reports.
//
// The `start_*` and `load_changes` calls run on the window thread: they take
// what the job needs from the view and hand the job to the blocking pool.
// The jobs never touch the view; each reports back with one task (the
// `apply_*` functions, run on the window thread) or, for /usage and /diff,
// with a note of the chat on the core's bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/messages.h"
#include "gui/state.h"
#include "util/abort.h"
#include "util/json.h"

namespace tarnwick::gui::actions {

// ---- the changes list ----

// The changes of the current folder, handed to "window.showChanges" by the
// next push.
void load_changes(GuiState& state);
// {files: [{path, status, diff}], root} of the folder's working-tree
// changes, or {error, files: []}. Blocking.
ordered_json changes_document(const std::filesystem::path& folder);

// ---- a new branch ----

// `git switch -c name` in `folder` (the name is already checked); the line
// says how it went, and the header's branch is scanned again.
void start_branch(GuiState& state, const std::filesystem::path& folder, const std::string& name);

// ---- the rewind ----

// The comparison form of a user message: the echo arrow and the marker
// guard's word joiner dropped, and a mission or deep-mode wrapping reduced
// to the text the user typed.
std::string rewind_key(std::string_view text);
// The concatenated text parts of a message.
std::string message_text(const db::Message& message);
// The index of the first user message at or after `from` whose comparison
// form equals `key`.
std::optional<std::size_t> next_matching_user_message(const std::vector<db::Message>& messages, std::size_t from,
                                                      std::string_view key);

struct RewindOutcome {
  std::optional<std::string> error;  // with its chain of causes; nothing was removed
  std::size_t removed = 0;           // message rows deleted
  std::size_t undo_steps = 0;        // undo steps tried
  std::optional<std::string> undo_error;  // why the undo steps stopped early
  // A new run of the chat (or Stop) came while it worked: the steps after
  // that and the deletion were not made.
  bool stopped = false;
};

// Where the rewind is when it calls its probe.
enum class RewindPoint { before_undo_step, before_delete };
// Empty in the product; tests start runs and stops from it.
using RewindProbe = std::function<void(RewindPoint point)>;

// Puts back the files of the runs after the user message `text` (the match
// `skip` places back from the newest) by following the folder's undo stack,
// then deletes that message and everything after it. `abort` is the flag of
// the run the rewind holds for the chat: it is checked before each undo step
// and once more inside the deletion's transaction, which then rolls back.
// Blocking.
RewindOutcome rewind_chat(CoreState& core, const std::string& chat, const std::string& text, std::uint64_t skip,
                          const util::AbortFlag& abort, const RewindProbe& probe = {});

// Registers the rewind as the chat's run (so Stop and a new run of the chat
// reach it), runs it on the blocking pool and posts `apply_rewind`.
void start_rewind(GuiState& state, const std::string& chat, const std::string& text, std::uint64_t skip);

// The outcome on screen: a project scan is asked for; for the chat on
// screen the transcript is reloaded, the message goes back into the box
// and one line says what was done. A result for another chat is dropped.
bool apply_rewind(GuiState& state, const std::string& chat, const std::string& text, const RewindOutcome& outcome);

// ---- /usage and /diff ----

// The /usage report of a chat: the token and cache report with the prompt
// and the tool list a run of the chat would start with (the MCP tools only
// when their registry answers without waiting). Blocking.
std::string usage_report(const std::shared_ptr<CoreState>& core, const std::string& chat);

// Each computes its text on the blocking pool and sends it as a note of the
// chat.
void usage_task(const std::shared_ptr<CoreState>& core, const std::string& chat);
void diff_task(const std::shared_ptr<CoreState>& core, const std::string& chat,
               const std::optional<std::string>& reference);

}  // namespace tarnwick::gui::actions
