// Sessions and projects: the `sessions` and `projects` rows, the folder key,
// the ancestor chain, and the per-session workspace cache.
//
// Every operation is a plain blocking function. The `const Db&` forms lock
// the shared connection for their whole statement sequence; the
// `SQLite::Database&` forms run on a connection the caller has already
// locked (for closures that combine several operations). Callers that must
// not block wrap them with `db::with_db`. Failing statements return SQLite's
// error unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/db.h"
#include "util/json.h"

namespace tarnwick::db {

// One row of `sessions`.
struct Session {
  std::string id;                        // "ses_" + 16 hex digits
  std::string title;
  std::optional<std::string> parent_id;  // the session it was started from
  std::int64_t created_at = 0;           // Unix ms
  std::int64_t updated_at = 0;           // Unix ms; rename and every stored message
  std::optional<std::string> project_id;
  bool pinned = false;
  bool archived = false;

  bool operator==(const Session&) const = default;
};

// One row of `projects` (its `root_key` is not part of the record).
struct Project {
  std::string id;    // "prj_" + 16 hex digits
  std::string name;  // display name: the folder's last component
  std::string root;  // the folder as the caller passed it
  std::int64_t created_at = 0;

  bool operator==(const Project&) const = default;
};

// JSON forms, keys in field order; absent ids are null.
void to_json(ordered_json& j, const Session& s);
void to_json(ordered_json& j, const Project& p);

// The column list every session read uses.
inline constexpr const char* kSessionColumns = "id,title,parent_id,created_at,updated_at,project_id,pinned,archived";

// Maps the columns of kSessionColumns (0 to 7) to a Session.
Session read_session_row(SQLite::Statement& st);
// Maps "id,name,root,created_at" (0 to 3) to a Project.
Project read_project_row(SQLite::Statement& st);

// New session: with a parent, the parent's project (none when the parent
// does not exist, the parent id is kept anyway); without one, the handle's
// current project.
Result<Session> create_session(const Db& db, const std::string& title,
                               const std::optional<std::string>& parent_id = std::nullopt);
Result<Session> insert_session(SQLite::Database& conn, const std::string& title,
                               const std::optional<std::string>& parent_id,
                               const std::optional<std::string>& project_id);
Result<Session> insert_session(const Db& db, const std::string& title, const std::optional<std::string>& parent_id,
                               const std::optional<std::string>& project_id);

Result<std::optional<Session>> get_session(SQLite::Database& conn, const std::string& id);
Result<std::optional<Session>> get_session(const Db& db, const std::string& id);

// Every session, most recently updated first.
Result<std::vector<Session>> list_sessions(const Db& db);

// Sets the title and updated_at = now. An unknown id changes nothing and is
// no error.
Result<void> rename_session(const Db& db, const std::string& id, const std::string& title);

// Deletes the session's messages, mission steps, mission and row in one
// transaction; true when a session row was deleted. Todos, usage rows and
// child sessions stay.
Result<bool> delete_session(const Db& db, const std::string& id);

// (id, parent id) of the session and its ancestors, the session first, at
// most `limit` entries. Unknown id: empty.
inline constexpr std::int64_t kAncestorLimit = 16;
Result<std::vector<std::pair<std::string, std::optional<std::string>>>> session_ancestors(
    const Db& db, const std::string& id, std::int64_t limit = kAncestorLimit);

// The key a folder is known under: its canonical path (symbolic links, "."
// and ".." resolved), else the path exactly as passed; invalid UTF-8
// replaced. Never case-folded: Linux paths are case-sensitive.
std::string root_key(const std::filesystem::path& folder);

// The project of a folder, registered first when its key is new.
Result<Project> ensure_project(const Db& db, const std::filesystem::path& folder);
Result<std::optional<Project>> get_project(SQLite::Database& conn, const std::string& id);

// The per-session workspace cache: session id -> the session's project
// folder, or no folder (the session has no usable project). A missing entry
// means "not looked up yet". Held by the shared core state. Thread-safe; the
// mutex is held only while one entry is read or written.
class WorkspaceCache {
 public:
  // The cached outcome: nullopt when not cached; an inner nullopt for "no folder".
  std::optional<std::optional<std::string>> cached_session_workspace(const std::string& session_id) const;
  // Insert or replace.
  void cache_session_project(const std::string& session_id, std::optional<std::string> folder);
  void forget(const std::string& session_id);
  // Emptied as a whole whenever sessions change project.
  void clear();

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::optional<std::string>> map_;
};

// The folder a session works in: the cached or looked-up project folder
// while it exists as a directory (tested on every call), else
// `default_workspace`. Never fails; a failed or empty lookup ("no answer")
// is not cached. Blocking: it may read the database.
std::filesystem::path session_workspace(const Db& db, WorkspaceCache& cache,
                                        const std::filesystem::path& default_workspace,
                                        const std::string& session_id);

// The lookup behind session_workspace: a folder, no folder, or no answer
// (nullopt: the session does not exist or the database failed).
std::optional<std::optional<std::string>> lookup_session_project(const Db& db, const std::string& session_id);

// The cached folder when it exists as a directory now, else the default.
std::filesystem::path session_project_or_default(const std::optional<std::string>& folder,
                                                 const std::filesystem::path& default_workspace);

}  // namespace tarnwick::db
