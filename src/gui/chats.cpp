/*
 * Carries out the sidebar's chat and project actions and keeps the window's lists in step with the
 * database. An action writes its change and then calls reload_chat_list, which builds the rows
 * anew instead of patching them. The transcript on screen is state.lines; load_chat and new_chat
 * hand it to stash_transcript before they switch chats, and load_chat prefers a stashed transcript
 * to one rebuilt from stored messages. state.running guards the actions that would disturb a run:
 * moving, archiving and deleting leave a running chat alone. Actions that change a chat's project
 * also clear the core's cached folders.
 */
#include "gui/chats.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "core/core_log.h"
#include "core/messages.h"
#include "core/usage.h"
#include "frontend/ghost_text.h"
#include "engine/frontend_calls.h"
#include "engine/run.h"
#include "engine/tool_exec.h"
#include "gui/payload.h"
#include "platform/process.h"
#include "util/utf8.h"

namespace tarnwick::gui {

namespace {

namespace utf8 = util::utf8;

// Serves both as the title of a new chat and as the mark of an untitled one, so a chat renamed to
// exactly this text is titled automatically again at its next message.
constexpr std::string_view kNewChat = "New chat";

// Runs one statement with its bindings on the locked connection.
template <class Bind>
Result<void> execute(const db::Db& db, std::string_view sql, Bind&& bind) {
  // The statement is declared after the connection lock and so is destroyed before it, which means
  // it is finalized while the lock is still held.
  return db::guarded([&]() -> Result<void> {
    auto conn = db::lock_connection(db);
    SQLite::Statement st(*conn, std::string(sql));
    bind(st);
    st.exec();
    return {};
  });
}

// Binding an index without a value stores NULL, which is how a chat without a project is recorded
// and what adopt_unfiled searches for.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& v) {
  if (v)
    st.bind(index, *v);
  else
    st.bind(index);
}

// The pointer leads into state.chats and dangles once reload_chat_list replaces that vector, so
// look the row up again after a reload.
ChatRow* find_row(GuiState& state, std::string_view id) {
  auto it = std::find_if(state.chats.begin(), state.chats.end(), [&](const ChatRow& r) { return r.id == id; });
  return it == state.chats.end() ? nullptr : &*it;
}

// The session columns with the "s." prefix, joined by ",".
std::string prefixed_session_columns() {
  std::string out;
  std::string_view cols = db::kSessionColumns;
  // "id,title" becomes "s.id,s.title". The last name has no comma after it, so the end of the text
  // stands in for one, and start then moves past the size and ends the loop.
  for (std::size_t start = 0; start <= cols.size();) {
    std::size_t comma = cols.find(',', start);
    if (comma == std::string_view::npos) comma = cols.size();
    if (!out.empty()) out += ',';
    out += "s.";
    out += cols.substr(start, comma - start);
    start = comma + 1;
  }
  return out;
}

struct ListedChat {
  db::Session session;
  bool has_messages = false;
};

Result<std::vector<ListedChat>> query_chats(const db::Db& db) {
  return db::guarded([&]() -> Result<std::vector<ListedChat>> {
    // The EXISTS flag follows the session columns and is read by position as column 8, counted
    // from zero. kSessionColumns must therefore name exactly eight columns; adding one means
    // changing that index too. The order by updated_at is also the order of the resulting rows.
    static const std::string sql = "SELECT " + prefixed_session_columns() +
                                   ", EXISTS(SELECT 1 FROM messages m WHERE m.session_id = s.id)" +
                                   " FROM sessions s ORDER BY s.updated_at DESC";
    auto conn = db::lock_connection(db);
    SQLite::Statement st(*conn, sql);
    std::vector<ListedChat> out;
    while (st.executeStep()) out.push_back({db::read_session_row(st), st.getColumn(8).getInt() != 0});
    return out;
  });
}

Result<std::vector<db::Project>> query_projects(const db::Db& db) {
  return db::guarded([&]() -> Result<std::vector<db::Project>> {
    auto conn = db::lock_connection(db);
    SQLite::Statement st(*conn, "SELECT id,name,root,created_at FROM projects ORDER BY lower(name)");
    std::vector<db::Project> out;
    while (st.executeStep()) out.push_back(db::read_project_row(st));
    return out;
  });
}

// One transcript line per stored part; stored parts never merge.
std::vector<ChatLine> transcript_of(const std::vector<db::Message>& messages) {
  std::vector<ChatLine> lines;
  for (const auto& m : messages) {
    // The kind applies to text parts; reasoning and tool parts carry kinds of their own whatever
    // the role. A role other than user or assistant is shown as a note.
    const LineKind kind = m.role == "user" ? LineKind::user : m.role == "assistant" ? LineKind::assistant : LineKind::note;
    for (const auto& part : m.parts) {
      if (const auto* t = std::get_if<db::Part::Text>(&part.value)) {
        lines.push_back({kind, m.role == "system" ? ghost::display_text(t->text) : t->text});
      } else if (const auto* r = std::get_if<db::Part::Reasoning>(&part.value)) {
        lines.push_back({LineKind::reasoning, fmt::format("✻ {}", r->text)});
      } else if (const auto* c = std::get_if<db::Part::ToolCall>(&part.value)) {
        // The cut to 160 characters affects the displayed line alone; the stored input stays
        // whole.
        lines.push_back({LineKind::tool, fmt::format("⏺ {}({})", c->name,
                                                     state::truncate_chars(util::json::dump(c->input), 160))});
      } else if (const auto* res = std::get_if<db::Part::ToolResult>(&part.value)) {
        lines.push_back({LineKind::tool, fmt::format("  {} {}", res->is_error ? "✗" : "✓",
                                                     state::truncate_chars(res->output, 160))});
      }
    }
  }
  return lines;
}

bool is_app_note(const db::Message& m) {
  // One text part with the prefix is enough to make the whole message a note.
  return std::any_of(m.parts.begin(), m.parts.end(), [](const db::Part& p) {
    const auto* t = std::get_if<db::Part::Text>(&p.value);
    return t != nullptr && t->text.starts_with("[app]");
  });
}

// The `ask_user` question the chat's last answer left waiting: walking back
// from the newest message, the program's own "[app]" notes and messages of
// other roles are passed over, any other user message means it was
// answered.
std::optional<std::vector<AskItem>> pending_question(const std::vector<db::Message>& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role == "user") {
      if (is_app_note(*m)) continue;
      return std::nullopt;
    }
    // An assistant message without an ask_user call does not end the search: it goes on to older
    // messages until a real user message is met.
    if (m->role != "assistant") continue;
    // Parts are walked backwards as well, so when one message holds several ask_user calls the
    // last one counts.
    for (auto p = m->parts.rbegin(); p != m->parts.rend(); ++p) {
      const auto* call = std::get_if<db::Part::ToolCall>(&p->value);
      if (call == nullptr || call->name != "ask_user") continue;
      auto items = server::tool_exec::parse_ask_user(json(call->input));
      // A call that yields no items ends the search with no question, rather than reviving an
      // older one.
      if (items.empty()) return std::nullopt;
      return items;
    }
  }
  return std::nullopt;
}

void error_line(GuiState& state, std::string_view what, const Error& e) {
  state::append_line(state, LineKind::error, fmt::format("{}: {}", what, e.one_line()));
}

void note(GuiState& state, std::string text) { state::append_line(state, LineKind::note, std::move(text)); }

}  // namespace

namespace chats {

void reload_chat_list(GuiState& state) {
  if (auto rows = query_chats(state.db)) {
    std::vector<ChatRow> chats;
    for (auto& [s, has_messages] : *rows) {
      // Sessions with a parent are left out of the list, though the query returns them.
      if (s.parent_id) continue;
      ChatRow row{s.id, s.title, s.project_id, s.updated_at, s.pinned, s.archived, false};
      const bool live = has_messages || state.running.count(s.id) != 0 || state.stash.count(s.id) != 0;
      // A row is empty when it has no stored messages, no run and no stashed transcript, and is
      // not the chat on screen with lines showing. The last test covers lines that are not in the
      // database, such as an error in a new chat.
      row.empty = !live && !(state::is_current_chat(state, s.id) && !state.lines.empty());
      chats.push_back(std::move(row));
    }
    state.chats = std::move(chats);
  }
  if (auto projects = query_projects(state.db)) state.projects = std::move(*projects);
}

void load_chat(GuiState& state, const std::string& id) {
  // Read before anything changes, so a failure leaves the current chat in place and its error line
  // lands there.
  auto messages = db::load_messages(state.db, id);
  if (!messages) return error_line(state, "load session failed", messages.error());
  std::vector<ChatLine> lines;
  // The kept transcript is moved out and its entry erased, so the lines have one owner: the screen
  // or the stash.
  if (auto kept = state.stash.find(id); kept != state.stash.end()) {
    lines = std::move(kept->second);
    state.stash.erase(kept);
  } else {
    lines = transcript_of(*messages);
  }
  if (auto question = pending_question(*messages)) state.question = std::move(question);
  // stash_transcript receives nothing but the state, so it has to run while current_chat and lines
  // still describe the chat being left.
  state::stash_transcript(state);
  state.current_chat = id;
  if (auto totals = db::usage_totals(state.db, id, std::nullopt)) state.usage[id] = *totals;
  state.lines = std::move(lines);
  state.busy = state.running.count(id) != 0;
  // The next-step buttons belong to the last run of the chat they came from.
  state.followups.clear();
}

bool stop_run_with_retry(CoreState& core, const std::string& id, const GuiTimings& timings) {
  for (int attempt = 1; attempt <= timings.stop_attempts; ++attempt) {
    if (server::run::abort_run(core, id)) return true;
    // No pause follows the last attempt: three attempts sleep twice. With zero attempts the loop
    // is skipped and the answer is false.
    if (attempt < timings.stop_attempts) std::this_thread::sleep_for(timings.stop_retry_pause);
  }
  return false;
}

// The statement leaves updated_at alone, so pinning does not alter the chat's place in the query's
// order.
void pin_chat(GuiState& state, const std::string& id, bool on) {
  (void)execute(state.db, "UPDATE sessions SET pinned=?2 WHERE id=?1", [&](SQLite::Statement& st) {
    st.bind(1, id);
    st.bind(2, on ? 1 : 0);
  });
  reload_chat_list(state);
}

void archive_chat(GuiState& state, const std::string& id, bool on) {
  if (!on) {
    (void)dispatch::set_archived(state.db, id, false);
  } else if (state.running.count(id) == 0) {
    // Read while the archived chat is still current, so the replacement can open in the same
    // project.
    const auto project = payload::current_project(state);
    (void)dispatch::set_archived(state.db, id, true);
    if (state::is_current_chat(state, id)) dispatch::new_chat(state, project);
  }
  reload_chat_list(state);
}

void rename_chat(GuiState& state, const std::string& id, const std::string& title) {
  (void)db::rename_session(state.db, id, title);
  reload_chat_list(state);
}

void move_chat(GuiState& state, const std::string& id, const std::optional<std::string>& project) {
  if (state.running.count(id) != 0) {
    note(state, "Stop the run first, then move this chat.");
  } else if (auto r = dispatch::set_session_project(state.db, id, project); !r) {
    error_line(state, "move chat failed", r.error());
  }
  // Runs after a refusal or failure too; the cost is just another folder lookup at the next run.
  dispatch::clear_session_cache(*state.core);
  reload_chat_list(state);
}

void adopt_unfiled(GuiState& state, const std::string& project) {
  // The parent test limits the change to top-level sessions, the same ones the sidebar lists.
  auto r = execute(state.db, "UPDATE sessions SET project_id=?1 WHERE project_id IS NULL AND parent_id IS NULL",
                   [&](SQLite::Statement& st) { st.bind(1, project); });
  if (!r) error_line(state, "move chats failed", r.error());
  dispatch::clear_session_cache(*state.core);
  reload_chat_list(state);
}

void delete_chat(GuiState& state, const std::string& id) {
  if (state.running.count(id) != 0) {
    note(state, "Stop the run first, then delete this chat.");
    return reload_chat_list(state);
  }
  auto deleted = server::frontend::delete_chat(*state.core, state.db, id, "[gui]");
  if (!deleted) {
    error_line(state, "delete failed", deleted.error());
    return reload_chat_list(state);
  }
  if (state::is_current_chat(state, id)) {
    // Cleared before new_chat, whose reuse test would otherwise accept the deleted chat: its row
    // stays in state.chats until the reload, and an empty, idle chat of the same project would be
    // kept.
    state.current_chat.reset();
    dispatch::new_chat(state, state.new_chat_project);
  }
  reload_chat_list(state);
}

bool add_project(GuiState& state, const std::optional<std::string>& path) {
  if (path) {
    add_project_folder(state, *path);
    return true;
  }
  if (state.ports.window == nullptr) return false;
  // The callback captures nothing and works on the state handed to it when the answer arrives. A
  // cancelled chooser gives no folder, hence no push.
  state.ports.window->choose_folder([](GuiState& s, std::optional<std::filesystem::path> folder) {
    if (!folder) return false;
    add_project_folder(s, *folder);
    return true;
  });
  return false;
}

void add_project_folder(GuiState& state, const std::filesystem::path& folder) {
  std::error_code ec;
  // The overload with an error code does not throw on file system errors; a path that is missing
  // or cannot be examined is reported as not a folder.
  if (!std::filesystem::is_directory(folder, ec)) {
    state::append_line(state, LineKind::error, fmt::format("not a folder: {}", folder.string()));
    return;
  }
  auto project = db::ensure_project(state.db, folder);
  if (!project) return error_line(state, "add project failed", project.error());
  dispatch::new_chat(state, project->id);
  // new_chat can return early without reloading, so this call is what brings the new project into
  // the list.
  reload_chat_list(state);
}

void remove_one_project(GuiState& state, const std::string& id) {
  if (auto r = dispatch::remove_project(state.db, id); !r) error_line(state, "remove project failed", r.error());
  dispatch::clear_session_cache(*state.core);
  reload_chat_list(state);
}

void remove_projects(GuiState& state, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  // Failures are counted and the loop goes on, so one bad project does not stop the rest. The user
  // gets a single line, such as "2 of 5 projects could not be removed".
  std::size_t failed = 0;
  for (const auto& id : ids)
    if (!dispatch::remove_project(state.db, id)) ++failed;
  if (failed > 0)
    state::append_line(state, LineKind::error, fmt::format("{} of {} projects could not be removed", failed, ids.size()));
  dispatch::clear_session_cache(*state.core);
  reload_chat_list(state);
}

}  // namespace chats

namespace dispatch {

void new_chat(GuiState& state, const std::optional<std::string>& project) {
  if (state.lines.empty() && !state.busy && state.current_chat) {
    const ChatRow* row = find_row(state, *state.current_chat);
    // Two absent projects compare equal, so an unfiled fresh chat is reused for an unfiled
    // request. A current chat without a row in the list is not reused.
    if (row != nullptr && row->project == project) return;
  }
  auto session = db::insert_session(state.db, std::string(kNewChat), std::nullopt, project);
  // The insert comes before any change to the view, so a failure keeps the current chat and
  // transcript.
  if (!session) return error_line(state, "new chat failed", session.error());
  state::stash_transcript(state);
  state.current_chat = session->id;
  state.lines.clear();
  state.followups.clear();
  state.busy = false;
  chats::reload_chat_list(state);
}

std::optional<std::string> submit_draft(GuiState& state) {
  // The exchange empties the composer even when the text turns out to be blank and nothing is
  // sent.
  const std::string text(utf8::trim(std::exchange(state.draft, {})));
  if (text.empty()) return std::nullopt;
  state::append_line(state, LineKind::user, fmt::format("› {}", text));
  state.busy = true;
  if (state.current_chat) {
    // Entered before the possible reload below, which then already counts the chat as live.
    state.running.insert(*state.current_chat);
    if (payload::chat_title(state) == kNewChat) {
      // The text is already trimmed, so its first line has visible content even if the user began
      // with blank lines.
      const std::string first_line(utf8::trim(utf8::lines(text).front()));
      (void)db::rename_session(state.db, *state.current_chat, state::truncate_chars(first_line, 40));
      chats::reload_chat_list(state);
    }
    // The title branch may not have reloaded the list, so the flag is cleared directly. The lookup
    // comes after that branch because a reload replaces the rows.
    if (ChatRow* row = find_row(state, *state.current_chat)) row->empty = false;
  }
  return text;
}

void title_from_text(GuiState& state, const std::string& id, std::string_view text) {
  if (payload::chat_title(state) != kNewChat) return;
  (void)db::rename_session(state.db, id, state::truncate_chars(text, 40));
  chats::reload_chat_list(state);
}

Result<void> set_session_project(const db::Db& db, const std::string& id, const std::optional<std::string>& project) {
  return execute(db, "UPDATE sessions SET project_id=?2 WHERE id=?1", [&](SQLite::Statement& st) {
    st.bind(1, id);
    bind_optional(st, 2, project);
  });
}

Result<void> set_archived(const db::Db& db, const std::string& id, bool on) {
  // Archiving also drops the pin, and taking a chat out of the archive does not bring the pin
  // back.
  return execute(db, on ? "UPDATE sessions SET archived=1, pinned=0 WHERE id=?1" : "UPDATE sessions SET archived=0 WHERE id=?1",
                 [&](SQLite::Statement& st) { st.bind(1, id); });
}

Result<void> remove_project(const db::Db& db, const std::string& id) {
  return db::guarded([&]() -> Result<void> {
    auto conn = db::lock_connection(db);
    // An immediate transaction takes SQLite's write lock at the start, so no other writer can file
    // a chat under the project between the two statements.
    auto tx = TRY(db::Transaction::begin(*conn, db::Transaction::Kind::immediate));
    // Runs before the delete so that no session refers to a missing project. Child sessions are
    // included, since there is no parent test.
    SQLite::Statement unfile(*conn, "UPDATE sessions SET project_id=NULL WHERE project_id=?1");
    unfile.bind(1, id);
    unfile.exec();
    SQLite::Statement drop(*conn, "DELETE FROM projects WHERE id=?1");
    drop.bind(1, id);
    drop.exec();
    return tx.commit();
  });
}

void clear_session_cache(CoreState& core) { core.workspace_roots.clear(); }

std::vector<Editor> find_editors(const std::optional<std::string>& path_value) {
  static const std::pair<const char*, const char*> kEditors[] = {{"VS Code", "code"}, {"Cursor", "cursor"}, {"Zed", "zed"}};
  std::vector<Editor> found;
  if (!path_value) return found;
  for (const auto& [name, program] : kEditors)
    if (auto p = platform::find_program_in(program, *path_value)) found.push_back({name, *p});
  return found;
}

std::optional<std::string> program_search_path(const GuiState& state) {
  if (state.program_path) return state.program_path;
  // getenv gives null for an unset variable, and building a std::string from null is undefined, so
  // the pointer is tested first.
  if (const char* path = std::getenv("PATH")) return std::string(path);
  return std::nullopt;
}

std::optional<std::pair<std::string, std::string>> split_command(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Steps by whole characters, so white space of several bytes, such as U+3000 with three, is
    // removed complete. One character is consumed: "/a  b" splits into "/a" and " b", and leading
    // white space gives an empty first part.
    const auto u = utf8::decode(text, i);
    if (u.valid && utf8::is_whitespace(u.cp))
      return std::pair{std::string(text.substr(0, i)), std::string(text.substr(i + u.len))};
    i += u.len;
  }
  return std::nullopt;
}

}  // namespace dispatch
}  // namespace tarnwick::gui
