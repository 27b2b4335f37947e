/*
 * Carries out the window's longer jobs: listing changes, making a branch, rewinding a chat, and
 * the usage and diff reports. Each job copies what it needs, runs on the blocking pool, and comes
 * back either as a task posted to the window or as a note in the session. The rewind is the
 * delicate one: it registers as the chat's run, finds the target message by a normalised key, puts
 * files back under the snapshot store's lock, and only then deletes messages. A newer run raises
 * its abort flag, which is checked before each undo step and again before the delete is committed.
 */
#include "gui/actions.h"

#include <fmt/format.h>

#include "core/core_log.h"
#include "core/usage.h"
#include "engine/agent_loop.h"
#include "engine/approvals.h"
#include "engine/run.h"
#include "engine/system_prompt.h"
#include "gui/chats.h"
#include "gui/payload.h"
#include "provider/chat.h"
#include "frontend/session_commands.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"
#include "workspace/changes.h"
#include "workspace/gitsnap.h"
#include "workspace/snapshot.h"
#include "workspace/undo.h"

namespace tarnwick::gui::actions {

namespace {

namespace fs = std::filesystem;
namespace utf8 = util::utf8;

// A store holds at most 20 snapshots on a stack, so the cap is a guard
// against a stack that never empties, not a limit a rewind meets.
constexpr std::size_t kMaxUndoSteps = 50;
constexpr std::string_view kPromptArrow = "›";
constexpr std::string_view kWordJoiner = "\u2060";
constexpr std::string_view kGone = "that message is not in this chat's history any more";

// Removes the prefix as often as it repeats. The prefix must not be empty, or the loop would never
// end.
std::string_view drop_every(std::string_view s, std::string_view prefix) {
  while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

// The echo arrow the transcript puts before the user's own lines.
std::string_view without_arrow(std::string_view text) {
  return utf8::trim(drop_every(utf8::trim(text), kPromptArrow));
}

// Digits only, so "3" passes while "", "-3" and "3x" do not.
bool is_whole_number(std::string_view word) {
  return !word.empty() && word.find_first_not_of("0123456789") == std::string_view::npos;
}

void note(GuiState& state, std::string text) { state::append_line(state, LineKind::note, std::move(text)); }

// What the undo steps did, as the rewind's lines say it.
std::string files_phrase(const RewindOutcome& o) {
  // No steps and no error also covers a folder without a snapshot store.
  if (o.undo_steps == 0 && !o.undo_error) return "no file changes to put back";
  if (!o.undo_error)
    return fmt::format("files put back to before it ({} undo step(s); /redo brings them back)", o.undo_steps);
  return fmt::format("{} undo step(s), but: {}", o.undo_steps, *o.undo_error);
}

// The undo steps of a rewind to `cut`: the folder's newest snapshots made
// after it, newest first, through the checked undo. The store's lock is
// held across every step, so no snapshot, undo or redo of another run of
// the folder comes in between.
void put_files_back(CoreState& core, const fs::path& folder, std::int64_t cut, const util::AbortFlag& abort,
                    const RewindProbe& probe, RewindOutcome& out) {
  const fs::path store = gitsnap::snapshot_root(core.data_dir, folder);
  std::error_code ec;
  if (!fs::exists(store, ec)) return;  // nothing was ever snapshotted here
  auto lock = gitsnap::StoreLock::acquire(store);
  // Without the lock no file is touched, but the caller still goes on to delete the messages; the
  // error then appears in the rewind's closing line.
  if (!lock) {
    out.undo_error = lock.error().one_line();
    return;
  }
  // A restore that was cut short is finished first, so the steps below do not start from
  // half-restored files.
  if (auto finished = gitsnap::finish_interrupted_restore(folder, core.data_dir))
    corelog::append(gitsnap::finished_restore_line(*finished));
  const auto stacks = gitsnap::stack_files(store);
  for (std::size_t i = 0; i < kMaxUndoSteps; ++i) {
    if (probe) probe(RewindPoint::before_undo_step);
    // Checked between steps, not within one: steps already taken stay undone and are counted in
    // the stop message.
    if (abort.aborted()) {
      out.stopped = true;
      return;
    }
    // Read again on each pass, because the undo below changes the stack.
    const auto ids = gitsnap::read_stack(stacks.undo);
    if (ids.empty()) return;
    auto manifest = gitsnap::read_manifest(store, ids.back());
    // The newest snapshot is at the back. The first one made at or before `cut` ends the loop, as
    // does one whose manifest cannot be read, since its age is then unknown. With a cut of 100,
    // stamps 90, 120, 130 give two steps.
    if (!manifest || static_cast<std::int64_t>(manifest->created_at) <= cut) return;
    auto undone = gitsnap::undo(folder, core.data_dir);
    if (!undone) {
      ++out.undo_steps;
      out.undo_error = undone.error().one_line();
      return;
    }
    if (!*undone) return;
    ++out.undo_steps;
  }
}

// Deletes the target message and everything stored after it, unless the
// chat got a new run: its flag is read inside the transaction, while the
// connection is held, so a run's message is either stored after the commit
// or its registration is seen here.
Result<std::size_t> delete_from(const db::Db& db, const std::string& chat, const std::string& message_id,
                                const util::AbortFlag& abort, bool& stopped) {
  return db::guarded([&]() -> Result<std::size_t> {
    auto conn = db::lock_connection(db);
    // An immediate transaction takes SQLite's write lock at the start, so no other connection can
    // write between the lookup and the delete.
    auto tx = TRY(db::Transaction::begin(*conn, db::Transaction::Kind::immediate));
    SQLite::Statement row(*conn, "SELECT created_at, rowid FROM messages WHERE id=?1 AND session_id=?2");
    row.bind(1, message_id);
    row.bind(2, chat);
    // The message was found in an earlier load, outside this transaction, and may have been
    // deleted since.
    if (!row.executeStep()) return fail("{}", kGone);
    const std::int64_t created_at = row.getColumn(0).getInt64();
    const std::int64_t rowid = row.getColumn(1).getInt64();
    // The row id separates messages with the same time. For a target at time 100 with row 7, the
    // row (100, 6) stays, while (100, 7), (100, 8) and (101, 9) go.
    SQLite::Statement del(*conn,
                          "DELETE FROM messages WHERE session_id=?1 AND (created_at > ?2 OR (created_at = ?2 AND "
                          "rowid >= ?3))");
    del.bind(1, chat);
    del.bind(2, created_at);
    del.bind(3, rowid);
    const int removed = del.exec();
    // Read after the delete and just before the commit, the last point at which the removal can
    // still be dropped. The caller must look at `stopped`, because a count of 0 is returned as a
    // success.
    if (abort.aborted()) {
      stopped = true;
      return std::size_t{0};  // the guard rolls back
    }
    TRY_VOID(tx.commit());
    return static_cast<std::size_t>(removed);
  });
}

}  // namespace

// ---- the changes list ----

ordered_json changes_document(const std::filesystem::path& folder) {
  ordered_json doc = ordered_json::object();
  auto listed = changes::working_changes(folder);
  if (!listed) {
    // A failure still yields an empty "files" array next to the error, so a reader can walk the
    // list in both cases; "root" is present only on success.
    doc["error"] = listed.error().one_line();
    doc["files"] = ordered_json::array();
    return doc;
  }
  ordered_json files = ordered_json::array();
  for (const auto& c : *listed) files.push_back(changes::to_json(c));
  doc["files"] = std::move(files);
  doc["root"] = folder.string();
  return doc;
}

void load_changes(GuiState& state) {
  (void)util::run_blocking([folder = payload::current_folder(state), tasks = state.ports.tasks] {
    std::string doc = util::json::dump(changes_document(folder));
    tasks.post([doc = std::move(doc)](GuiState& s) mutable {
      s.pushed.changes = std::move(doc);
      return true;
    });
  });
}

// ---- a new branch ----

void start_branch(GuiState& state, const std::filesystem::path& folder, const std::string& name) {
  (void)util::run_blocking([folder, name, tasks = state.ports.tasks] {
    // The name is passed as an argument of its own, and git's refusal, for example of a name
    // already taken, becomes the note.
    auto made = gitsnap::git(folder, {"switch", "-c", name});
    std::string line = made ? fmt::format("Now on a new branch: {}", name)
                            : fmt::format("Could not make the branch: {}", made.error().one_line());
    tasks.post([line = std::move(line)](GuiState& s) mutable {
      note(s, std::move(line));
      // Set on failure too, so the folder is scanned again either way.
      s.scan_due = true;
      return true;
    });
  });
}

// ---- the rewind ----

std::string rewind_key(std::string_view text) {
  // Reduces a message to the words the user meant, so that the transcript's form and the stored
  // form compare equal: "› /mission fix login" and "[mission] fix login" both give "fix login".
  // Only one command prefix is removed, so "/mission /deep 2 x" keeps "/deep 2 x".
  std::string_view s = utf8::trim(drop_every(utf8::trim(text), kPromptArrow));
  s = drop_every(s, kWordJoiner);
  if (s.starts_with("[mission] ")) {
    s.remove_prefix(std::string_view("[mission] ").size());
  } else if (s.starts_with("/mission ")) {
    s.remove_prefix(std::string_view("/mission ").size());
  } else if (s.starts_with("[deep mode, ")) {
    // Cuts through the first "] " after the opening: "[deep mode, 3 attempts] fix it" gives "fix
    // it". Without a closing bracket the text is left whole.
    const auto close = s.find("] ", std::string_view("[deep mode, ").size());
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  } else if (s.starts_with("/deep ")) {
    s.remove_prefix(std::string_view("/deep ").size());
    const auto space = s.find(' ');
    // A number counts as the attempts only when text follows it: "/deep 3 fix it" gives "fix it",
    // whereas "/deep 3" keeps "3" as the task.
    if (space != std::string_view::npos && is_whole_number(s.substr(0, space)) && !s.substr(space + 1).empty())
      s.remove_prefix(space + 1);
  }
  return std::string(utf8::trim(s));
}

std::string message_text(const db::Message& message) {
  std::string text;
  // Text parts are joined without a separator; parts of other kinds are left out.
  for (const auto& part : message.parts)
    if (const auto* t = std::get_if<db::Part::Text>(&part.value)) text += t->text;
  return text;
}

// `key` must already have been through `rewind_key`, since only the stored side is reduced here.
std::optional<std::size_t> next_matching_user_message(const std::vector<db::Message>& messages, std::size_t from,
                                                      std::string_view key) {
  for (std::size_t i = from; i < messages.size(); ++i)
    if (messages[i].role == "user" && rewind_key(message_text(messages[i])) == key) return i;
  return std::nullopt;
}

// Finds the target, puts files back, then deletes from the target on. `skip` counts equal messages
// from the newest: 0 means the last one. The caller must check `error` and `stopped` before
// relying on `removed`.
RewindOutcome rewind_chat(CoreState& core, const std::string& chat, const std::string& text, std::uint64_t skip,
                          const util::AbortFlag& abort, const RewindProbe& probe) {
  RewindOutcome out;
  const std::string key = rewind_key(text);
  auto messages = db::load_messages(core.db, chat);
  if (!messages) {
    out.error = messages.error().one_line();
    return out;
  }
  std::vector<std::size_t> matches;
  for (auto at = next_matching_user_message(*messages, 0, key); at; at = next_matching_user_message(*messages, *at + 1, key))
    matches.push_back(*at);
  // This also covers no match at all, and it keeps the subtraction below from wrapping around.
  if (skip >= matches.size()) {
    out.error = std::string(kGone);
    return out;
  }
  // Matches are in chat order, so with hits at 2, 5 and 9 a skip of 1 picks index 3 - 1 - 1 = 1,
  // the message at 5.
  const std::size_t target = matches[matches.size() - 1 - static_cast<std::size_t>(skip)];
  std::int64_t cut = 0;
  // Walks back to the closest earlier user message and takes its time as the cut. If the target is
  // the first one, the cut stays 0. The test comes before the decrement, so the unsigned index
  // ends cleanly at 0.
  for (std::size_t i = target; i-- > 0;) {
    if ((*messages)[i].role != "user") continue;
    cut = (*messages)[i].created_at;
    break;
  }

  // Files come before messages, so a stop during the undo steps leaves the chat's history whole.
  // An undo error does not end the rewind; it is reported with the result.
  put_files_back(core, server::session_view::workspace_for_session(core, chat), cut, abort, probe, out);
  if (out.stopped) return out;
  if (probe) probe(RewindPoint::before_delete);
  auto removed = delete_from(core.db, chat, (*messages)[target].id, abort, out.stopped);
  if (!removed) {
    out.error = removed.error().one_line();
    return out;
  }
  out.removed = *removed;
  return out;
}

void start_rewind(GuiState& state, const std::string& chat, const std::string& text, std::uint64_t skip) {
  // Registered before the job is queued, so an earlier run of the chat is told to stop and a later
  // one can stop this rewind through `flag`.
  const util::AbortFlag flag = server::run::register_run(*state.core, chat);
  auto guard = std::make_shared<server::run::RunGuard>(state.core, chat, flag);
  (void)util::run_blocking([core = state.core, chat, text, skip, flag, guard, tasks = state.ports.tasks] {
    RewindOutcome outcome = rewind_chat(*core, chat, text, skip, flag);
    // Released before the result is posted, so the chat no longer counts this rewind as its run
    // when the window applies the outcome.
    server::run::release_run(*guard);
    tasks.post([chat, text, outcome = std::move(outcome)](GuiState& s) {
      return apply_rewind(s, chat, text, outcome);
    });
  });
}

bool apply_rewind(GuiState& state, const std::string& chat, const std::string& text, const RewindOutcome& outcome) {
  // Files may have changed whatever the outcome, and even if the user has moved to another chat,
  // so this comes before the early returns.
  state.scan_due = true;
  if (!state::is_current_chat(state, chat)) return false;
  if (outcome.error) {
    note(state, fmt::format("Could not rewind: {}", *outcome.error));
    return true;
  }
  if (outcome.stopped) {
    note(state, fmt::format("Rewind stopped: no message was removed, {}.", files_phrase(outcome)));
    return true;
  }
  // The chat is reloaded first, so the closing note is appended to the shortened transcript.
  chats::load_chat(state, chat);
  // Only the arrow is removed, not the command: "› /deep 3 fix it" returns to the box as "/deep 3
  // fix it", ready to send again.
  state.compose_text = std::string(without_arrow(text));
  // Grows with each rewind, so putting the same text back twice still counts as a change.
  ++state.compose_seq;
  note(state, fmt::format("Rewound: {} message(s) removed, {}. Your message is back in the box to edit.",
                          outcome.removed, files_phrase(outcome)));
  return true;
}

// ---- /usage and /diff ----

std::string usage_report(const std::shared_ptr<CoreState>& core, const std::string& chat) {
  usage::ReportProviders providers{
      system_prompt::usage_prompt_provider(core),
      [weak = std::weak_ptr<CoreState>(core)](const std::string& id) -> std::optional<json> {
        auto c = weak.lock();
        if (!c) return std::nullopt;
        server::agent_loop::TurnOptions opts;
        // Subagent tools are switched on for the estimate, and the session's current mode is
        // passed along, so the list depends on whether the chat may build.
        opts.subagent_tools = true;
        const auto tools =
            server::agent_loop::estimated_turn_tools(*c, id, opts, server::session_is_build_mode(*c, id));
        json list = json::array();
        for (const auto& t : tools) list.push_back(json(provider::to_json(t)));
        return list;
      }};
  return usage::usage_report_text(core->db, chat, core->data_dir, providers);
}

// The report is built on the pool and arrives as a note in the chat, so the caller gets nothing
// back.
void usage_task(const std::shared_ptr<CoreState>& core, const std::string& chat) {
  (void)util::run_blocking([core, chat] { server::emit_note(*core, chat, usage_report(core, chat)); });
}

// `reference` is handed on as it came, absent or not.
void diff_task(const std::shared_ptr<CoreState>& core, const std::string& chat,
               const std::optional<std::string>& reference) {
  (void)util::run_blocking(
      [core, chat, reference] { server::emit_note(*core, chat, sessions::diff_sessions(*core, chat, reference)); });
}

}  // namespace tarnwick::gui::actions
