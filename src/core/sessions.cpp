/*
 * Reads and writes the session and project rows in SQLite and works out which folder a session
 * runs in. The forms taking a Db lock the connection and keep it for all their statements, several
 * of them by calling the forms that take a connection. Rows are mapped by column position, so a
 * SELECT list and its row reader must change together. A folder becomes a project under its
 * root_key, a session refers to it by project_id, and session_workspace follows that reference,
 * keeps the outcome in WorkspaceCache and otherwise uses the default folder.
 */
#include "core/sessions.h"

#include <system_error>

#include <fmt/format.h>

#include "util/utf8.h"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;

// SQLiteCpp reads a NULL column as an empty string, so NULL is tested first; otherwise an absent
// parent or project would look like an empty id.
std::optional<std::string> optional_text(const SQLite::Column& c) {
  if (c.isNull()) return std::nullopt;
  return c.getString();
}

// Binding an index without a value stores NULL, which optional_text turns back into nullopt; an
// empty string stays an empty text.
void bind_optional(SQLite::Statement& st, int index, const std::optional<std::string>& v) {
  if (v) {
    st.bind(index, *v);
  } else {
    st.bind(index);
  }
}

// The path as text, invalid UTF-8 replaced.
std::string display_form(const fs::path& p) { return util::utf8::repair(p.native()); }

// The last named component: trailing separators and "." are passed over;
// a path ending in ".." or made of a root only has none.
std::optional<std::string> last_component(const fs::path& p) {
  std::optional<std::string> last;
  for (const auto& c : p) {
    const std::string& s = c.native();
    // "/a/b/" iterates as "/", "a", "b" and an empty element, so skipping the empty one leaves
    // "b"; for "." alone nothing is kept.
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == ".." || *last == "/") return std::nullopt;
  return last;
}

// Has no guarded block of its own: SQLiteCpp reports errors by throwing, so the call belongs
// inside one, as in ensure_project. No matching row gives an empty optional, not an error.
Result<std::optional<Project>> project_by_key(SQLite::Database& conn, const std::string& key) {
  SQLite::Statement st(conn, "SELECT id,name,root,created_at FROM projects WHERE root_key=?1");
  st.bind(1, key);
  if (st.executeStep()) return read_project_row(st);
  return std::optional<Project>();
}

}  // namespace

void to_json(ordered_json& j, const Session& s) {
  j = ordered_json::object();
  j["id"] = s.id;
  j["title"] = s.title;
  j["parent_id"] = s.parent_id ? ordered_json(*s.parent_id) : ordered_json(nullptr);
  j["created_at"] = s.created_at;
  j["updated_at"] = s.updated_at;
  j["project_id"] = s.project_id ? ordered_json(*s.project_id) : ordered_json(nullptr);
  j["pinned"] = s.pinned;
  j["archived"] = s.archived;
}

void to_json(ordered_json& j, const Project& p) {
  j = ordered_json::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["root"] = p.root;
  j["created_at"] = p.created_at;
}

// Expects a statement whose executeStep has just returned true. The indexes follow
// kSessionColumns, so a column inserted there in the middle shifts all those after it.
Session read_session_row(SQLite::Statement& st) {
  Session s;
  s.id = st.getColumn(0).getString();
  s.title = st.getColumn(1).getString();
  s.parent_id = optional_text(st.getColumn(2));
  s.created_at = st.getColumn(3).getInt64();
  s.updated_at = st.getColumn(4).getInt64();
  s.project_id = optional_text(st.getColumn(5));
  s.pinned = st.getColumn(6).getInt64() != 0;
  s.archived = st.getColumn(7).getInt64() != 0;
  return s;
}

Project read_project_row(SQLite::Statement& st) {
  Project p;
  p.id = st.getColumn(0).getString();
  p.name = st.getColumn(1).getString();
  p.root = st.getColumn(2).getString();
  p.created_at = st.getColumn(3).getInt64();
  return p;
}

Result<Session> insert_session(SQLite::Database& conn, const std::string& title,
                               const std::optional<std::string>& parent_id,
                               const std::optional<std::string>& project_id) {
  return guarded([&]() -> Result<Session> {
    Session s;
    s.id = new_id("ses");
    s.title = title;
    s.parent_id = parent_id;
    s.created_at = s.updated_at = now_ms();
    s.project_id = project_id;
    SQLite::Statement st(conn,
                         "INSERT INTO sessions (id, title, parent_id, created_at, updated_at, project_id) "
                         "VALUES (?1,?2,?3,?4,?5,?6)");
    st.bind(1, s.id);
    st.bind(2, s.title);
    bind_optional(st, 3, s.parent_id);
    st.bind(4, s.created_at);
    st.bind(5, s.updated_at);
    bind_optional(st, 6, s.project_id);
    st.exec();
    return s;
  });
}

Result<Session> insert_session(const Db& db, const std::string& title, const std::optional<std::string>& parent_id,
                               const std::optional<std::string>& project_id) {
  auto conn = lock_connection(db);
  return insert_session(*conn, title, parent_id, project_id);
}

// The connection stays locked from reading the parent to the insert, which is why the insert goes
// through the form that takes a connection.
Result<Session> create_session(const Db& db, const std::string& title, const std::optional<std::string>& parent_id) {
  auto conn = lock_connection(db);
  std::optional<std::string> project;
  if (parent_id) {
    auto parent = TRY(get_session(*conn, *parent_id));
    if (parent) project = parent->project_id;
  } else {
    project = current_project(db);
  }
  return insert_session(*conn, title, parent_id, project);
}

Result<std::optional<Session>> get_session(SQLite::Database& conn, const std::string& id) {
  return guarded([&]() -> Result<std::optional<Session>> {
    SQLite::Statement st(conn, fmt::format("SELECT {} FROM sessions WHERE id=?1", kSessionColumns));
    st.bind(1, id);
    if (st.executeStep()) return read_session_row(st);
    return std::optional<Session>();
  });
}

Result<std::optional<Session>> get_session(const Db& db, const std::string& id) {
  auto conn = lock_connection(db);
  return get_session(*conn, id);
}

Result<std::vector<Session>> list_sessions(const Db& db) {
  auto conn = lock_connection(db);
  return guarded([&]() -> Result<std::vector<Session>> {
    SQLite::Statement st(*conn, fmt::format("SELECT {} FROM sessions ORDER BY updated_at DESC", kSessionColumns));
    std::vector<Session> out;
    while (st.executeStep()) out.push_back(read_session_row(st));
    return out;
  });
}

// Because updated_at changes along with the title, a renamed session moves towards the front of
// list_sessions.
Result<void> rename_session(const Db& db, const std::string& id, const std::string& title) {
  auto conn = lock_connection(db);
  return guarded([&]() -> Result<void> {
    SQLite::Statement st(*conn, "UPDATE sessions SET title=?2, updated_at=?3 WHERE id=?1");
    st.bind(1, id);
    st.bind(2, title);
    st.bind(3, now_ms());
    st.exec();
    return {};
  });
}

// An unknown id still runs all four deletes and commits, and gives false because only the last
// statement's row count is returned. Child sessions keep the deleted id as parent_id, so their
// ancestor chain stops there.
Result<bool> delete_session(const Db& db, const std::string& id) {
  auto conn = lock_connection(db);
  auto tx = TRY(Transaction::begin(*conn, Transaction::Kind::deferred));
  bool deleted = TRY(guarded([&]() -> Result<bool> {
    for (const char* sql : {"DELETE FROM messages WHERE session_id=?1", "DELETE FROM mission_steps WHERE session_id=?1",
                            "DELETE FROM missions WHERE session_id=?1"}) {
      SQLite::Statement st(*conn, sql);
      st.bind(1, id);
      st.exec();
    }
    SQLite::Statement st(*conn, "DELETE FROM sessions WHERE id=?1");
    st.bind(1, id);
    return st.exec() > 0;
  }));  // an error returns here and the guard rolls back
  TRY_VOID(tx.commit());
  return deleted;
}

Result<std::vector<std::pair<std::string, std::optional<std::string>>>> session_ancestors(const Db& db,
                                                                                          const std::string& id,
                                                                                          std::int64_t limit) {
  auto conn = lock_connection(db);
  return guarded([&]() -> Result<std::vector<std::pair<std::string, std::optional<std::string>>>> {
    // The recursion starts at the session with depth 1 and joins one parent per round while the
    // depth is below the limit. For C with parent B and B with parent A, limit 2 gives (C, B) and
    // (B, A). The depth test also ends the recursion if parents form a loop, since UNION ALL keeps
    // repeated rows. A parent id without a row ends the chain, though the last entry still names
    // it.
    SQLite::Statement st(*conn,
                         "WITH RECURSIVE chain(id, parent_id, depth) AS ("
                         " SELECT id, parent_id, 1 FROM sessions WHERE id=?1"
                         " UNION ALL"
                         " SELECT s.id, s.parent_id, c.depth + 1 FROM sessions s JOIN chain c ON s.id = c.parent_id"
                         " WHERE c.depth < ?2"
                         ") SELECT id, parent_id FROM chain ORDER BY depth");
    st.bind(1, id);
    st.bind(2, limit);
    std::vector<std::pair<std::string, std::optional<std::string>>> out;
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), optional_text(st.getColumn(1)));
    return out;
  });
}

// canonical needs every component to exist, so a missing folder keeps its spelling as passed. With
// no symbolic links, an existing "/srv/x/../app" gives "/srv/app".
std::string root_key(const fs::path& folder) {
  std::error_code ec;
  fs::path canonical = fs::canonical(folder, ec);
  return display_form(ec ? folder : canonical);
}

Result<Project> ensure_project(const Db& db, const fs::path& folder) {
  // The key is worked out before locking, so the file system access does not hold up other users
  // of the connection.
  const std::string key = root_key(folder);
  auto conn = lock_connection(db);
  return guarded([&]() -> Result<Project> {
    auto found = TRY(project_by_key(*conn, key));
    if (found) return std::move(*found);
    Project p;
    // root keeps the caller's spelling and only the key is canonical, so a second spelling of the
    // same folder finds this row and gets the root stored first.
    p.root = display_form(folder);
    auto last = last_component(folder);
    p.name = last ? util::utf8::repair(*last) : p.root;
    p.id = new_id("prj");
    p.created_at = now_ms();
    // Another process may register the same folder between the lookup and
    // the insert: then its row stands and is the answer.
    SQLite::Statement st(*conn,
                         "INSERT INTO projects (id, name, root, root_key, created_at) VALUES (?1,?2,?3,?4,?5) "
                         "ON CONFLICT(root_key) DO NOTHING");
    st.bind(1, p.id);
    st.bind(2, p.name);
    st.bind(3, p.root);
    st.bind(4, key);
    st.bind(5, p.created_at);
    // exec returns the number of changed rows: 1 means this call's row went in, 0 that the
    // conflict clause skipped it, and then the id made here is dropped.
    if (st.exec() == 1) return p;
    found = TRY(project_by_key(*conn, key));
    if (found) return std::move(*found);
    return fail("registering the project {}: another process registered it and its row is gone", p.root);
  });
}

Result<std::optional<Project>> get_project(SQLite::Database& conn, const std::string& id) {
  return guarded([&]() -> Result<std::optional<Project>> {
    SQLite::Statement st(conn, "SELECT id,name,root,created_at FROM projects WHERE id=?1");
    st.bind(1, id);
    if (st.executeStep()) return read_project_row(st);
    return std::optional<Project>();
  });
}

// ---- workspace cache -----------------------------------------------------

std::optional<std::optional<std::string>> WorkspaceCache::cached_session_workspace(
    const std::string& session_id) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(session_id);
  if (it == map_.end()) return std::nullopt;
  // Converting the stored optional fills the outer one even when the inner is empty, so a cached
  // "no folder" differs from a miss.
  return it->second;
}

void WorkspaceCache::cache_session_project(const std::string& session_id, std::optional<std::string> folder) {
  std::lock_guard lock(mutex_);
  map_.insert_or_assign(session_id, std::move(folder));
}

void WorkspaceCache::forget(const std::string& session_id) {
  std::lock_guard lock(mutex_);
  map_.erase(session_id);
}

void WorkspaceCache::clear() {
  std::lock_guard lock(mutex_);
  map_.clear();
}

// Both reads run under one lock of the connection. The outer optional says whether there is an
// answer, the inner one whether there is a folder.
std::optional<std::optional<std::string>> lookup_session_project(const Db& db, const std::string& session_id) {
  auto conn = lock_connection(db);
  auto session = get_session(*conn, session_id);
  if (!session || !*session) return std::nullopt;  // no answer
  const auto& project_id = (*session)->project_id;
  if (!project_id) return std::optional<std::string>();
  auto project = get_project(*conn, *project_id);
  if (!project) return std::nullopt;  // a database error: no answer
  // A project id whose row is gone counts as an answer without a folder, so session_workspace
  // caches it.
  if (!*project) return std::optional<std::string>();
  return std::optional<std::string>((*project)->root);
}

fs::path session_project_or_default(const std::optional<std::string>& folder, const fs::path& default_workspace) {
  if (folder) {
    std::error_code ec;
    // With the error_code form a test that fails gives false instead of throwing, and so leads to
    // the default.
    if (fs::is_directory(*folder, ec)) return fs::path(*folder);
  }
  return default_workspace;
}

fs::path session_workspace(const Db& db, WorkspaceCache& cache, const fs::path& default_workspace,
                           const std::string& session_id) {
  std::optional<std::string> folder;
  if (auto cached = cache.cached_session_workspace(session_id)) {
    folder = std::move(*cached);
  } else if (auto looked = lookup_session_project(db, session_id)) {
    // Stored as a copy before the value is moved out below. The entry stays even while the folder
    // is not a directory, so the folder is used again once it exists.
    cache.cache_session_project(session_id, *looked);
    folder = std::move(*looked);
  }
  return session_project_or_default(folder, default_workspace);
}

}  // namespace tarnwick::db
