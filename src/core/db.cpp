#include "core/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <thread>

#include <fmt/format.h>

#include "platform/fs.h"

namespace tarnwick::db {
namespace {

namespace fs = std::filesystem;

// ---- schema --------------------------------------------------------------

constexpr const char* kStep1 = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  parent_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS messages (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  role TEXT NOT NULL,
  parts TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_messages_session ON messages (session_id, created_at);
)sql";

// The UNIQUE constraint includes workspace, so the same tool and pattern can be stored once for
// each workspace.
constexpr const char* kApprovals = R"sql(
CREATE TABLE IF NOT EXISTS approvals (
  id TEXT PRIMARY KEY,
  workspace TEXT NOT NULL,
  tool TEXT NOT NULL,
  pattern TEXT NOT NULL,
  scope TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  UNIQUE (workspace, tool, pattern)
);
)sql";

// The primary key allows one row per session and day, so further use on the same day has to update
// that row.
constexpr const char* kUsage = R"sql(
CREATE TABLE IF NOT EXISTS usage (
  session_id TEXT NOT NULL,
  day INTEGER NOT NULL,
  requests INTEGER NOT NULL DEFAULT 0,
  input INTEGER NOT NULL DEFAULT 0,
  cached INTEGER NOT NULL DEFAULT 0,
  cache_write INTEGER NOT NULL DEFAULT 0,
  output INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (session_id, day)
);
)sql";

// The usage_log_ts index made here is dropped again by step6, which puts a wider one in its place.
constexpr const char* kUsageLog = R"sql(
CREATE TABLE IF NOT EXISTS usage_log (
  id INTEGER PRIMARY KEY,
  ts INTEGER NOT NULL,
  session_id TEXT NOT NULL,
  model TEXT NOT NULL,
  purpose TEXT NOT NULL,
  input INTEGER NOT NULL,
  cached INTEGER NOT NULL,
  cache_write INTEGER NOT NULL,
  output INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS usage_log_ts ON usage_log (ts);
CREATE TABLE IF NOT EXISTS prices (
  model TEXT PRIMARY KEY,
  input REAL NOT NULL,
  cached REAL NOT NULL,
  output REAL NOT NULL
);
)sql";

// The deep column is already part of this table, so step4 adds it only where a missions table
// without it existed before. pos is REAL, so a step can go between 1 and 2 as 1.5 without
// renumbering the others.
constexpr const char* kMissions = R"sql(
CREATE TABLE IF NOT EXISTS missions (
  session_id TEXT PRIMARY KEY,
  goal TEXT NOT NULL,
  status TEXT NOT NULL,
  deep INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS mission_steps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  pos REAL NOT NULL,
  title TEXT NOT NULL,
  status TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  result TEXT NOT NULL DEFAULT '',
  child_id TEXT
);
CREATE INDEX IF NOT EXISTS idx_mission_steps ON mission_steps (session_id, pos);
)sql";

// A second project with the same root_key is refused by the UNIQUE constraint, even when its id
// differs.
constexpr const char* kProjects = R"sql(
CREATE TABLE IF NOT EXISTS projects (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  root TEXT NOT NULL,
  root_key TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL
);
)sql";

constexpr const char* kTodos = R"sql(
CREATE TABLE IF NOT EXISTS todos (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL,
  content TEXT NOT NULL,
  completed INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_todos_session ON todos (session_id, created_at);
)sql";

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// One failed statement, with whether SQLite said busy or locked.
struct StepFailure {
  Error error;
  bool busy = false;
};

// Both the plain and the extended code are checked for a lock. An exception of another type leaves
// busy false, so the opening gives up on it at once instead of retrying.
StepFailure failure_of(const std::exception& e) {
  StepFailure f{sqlite_error(e), false};
  if (auto* se = dynamic_cast<const SQLite::Exception*>(&e)) {
    f.busy = is_busy_code(se->getErrorCode()) || is_busy_code(se->getExtendedErrorCode());
  }
  return f;
}

using StepResult = tl::expected<void, StepFailure>;

// A string may hold several statements. If one fails, those before it have already run, and it is
// the rollback of the surrounding transaction that undoes them.
StepResult exec(SQLite::Database& conn, const char* sql) {
  try {
    conn.exec(sql);
    return {};
  } catch (const std::exception& e) {
    return tl::unexpected(failure_of(e));
  }
}

tl::expected<std::vector<std::string>, StepFailure> columns(SQLite::Database& conn, std::string_view table) {
  try {
    // Table names here are our own constants, never outside input; quoting
    // keeps the statement well formed all the same.
    std::string quoted = "\"";
    // An inner quote is doubled, so a"b becomes "a""b".
    for (char c : table) {
      quoted += c;
      if (c == '"') quoted += '"';
    }
    quoted += '"';
    // Each row describes one column of the table, and field 1 of the row is its name.
    SQLite::Statement st(conn, fmt::format("PRAGMA table_info({})", quoted));
    std::vector<std::string> names;
    while (st.executeStep()) names.push_back(st.getColumn(1).getString());
    return names;
  } catch (const std::exception& e) {
    return tl::unexpected(failure_of(e));
  }
}

StepResult step1(SQLite::Database& c) { return exec(c, kStep1); }

StepResult step2(SQLite::Database& c) {
  auto cols = columns(c, "approvals");
  if (!cols) return tl::unexpected(cols.error());
  // An empty list means there is no table to move aside. A table without workspace is renamed, not
  // dropped, so its rows survive in approvals_unscoped; any earlier table of that name is dropped
  // first, since the rename would fail on a name already taken.
  if (!cols->empty() && !contains(*cols, "workspace")) {
    auto r = exec(c,
                  "DROP TABLE IF EXISTS approvals_unscoped;"
                  "ALTER TABLE approvals RENAME TO approvals_unscoped;");
    if (!r) return r;
  }
  return exec(c, kApprovals);
}

StepResult step3(SQLite::Database& c) {
  for (const char* batch : {kUsage, kUsageLog, kMissions}) {
    auto r = exec(c, batch);
    if (!r) return r;
  }
  return {};
}

StepResult step4(SQLite::Database& c) {
  auto cols = columns(c, "missions");
  if (!cols) return tl::unexpected(cols.error());
  // SQLite adds a NOT NULL column to an existing table only with a non-null default; rows already
  // there read as 0.
  if (!contains(*cols, "deep")) return exec(c, "ALTER TABLE missions ADD COLUMN deep INTEGER NOT NULL DEFAULT 0;");
  return {};
}

StepResult step5(SQLite::Database& c) {
  auto r = exec(c, kProjects);
  if (!r) return r;
  auto cols = columns(c, "sessions");
  if (!cols) return tl::unexpected(cols.error());
  // The two NOT NULL columns carry a default for the same reason as in step4. project_id may be
  // null, so existing sessions simply have no project.
  static constexpr std::pair<const char*, const char*> kAdded[] = {
      {"project_id", "TEXT"},
      {"pinned", "INTEGER NOT NULL DEFAULT 0"},
      {"archived", "INTEGER NOT NULL DEFAULT 0"},
  };
  for (const auto& [name, decl] : kAdded) {
    // Adding a column that exists is an error in SQLite, so columns already present are skipped
    // one by one. A table with only some of the three is completed this way.
    if (contains(*cols, name)) continue;
    auto sql = fmt::format("ALTER TABLE sessions ADD COLUMN {} {};", name, decl);
    r = exec(c, sql.c_str());
    if (!r) return r;
  }
  return {};
}

// The usage panel reads a window of `usage_log` in (ts, id) order with every
// booked column: an index holding exactly that order and those columns
// answers it without visiting the table or sorting, and also serves every
// other lookup by time, so the plain time index goes.
constexpr const char* kUsageLogCover = R"sql(
CREATE INDEX IF NOT EXISTS usage_log_cover
  ON usage_log (ts, id, session_id, model, purpose, input, cached, cache_write, output);
DROP INDEX IF EXISTS usage_log_ts;
)sql";

StepResult step6(SQLite::Database& c) {
  // A file that claims version 5 without the log has nothing to index.
  auto cols = columns(c, "usage_log");
  if (!cols) return tl::unexpected(cols.error());
  // This counts as success, so migrate_impl still goes on to record the current version.
  if (cols->empty()) return {};
  return exec(c, kUsageLogCover);
}

using Step = StepResult (*)(SQLite::Database&);
// The position is the version: entry n - 1 takes a file from version n - 1 to n. New steps go at
// the end together with a higher kSchemaVersion, because files already past a step never run it
// again.
constexpr Step kSteps[] = {step1, step2, step3, step4, step5, step6};
static_assert(std::size(kSteps) == kSchemaVersion, "one step per schema version");

// The migration, keeping whether the failure was busy or locked so the
// opening sequence can retry it.
tl::expected<void, StepFailure> migrate_impl(SQLite::Database& conn) {
  // The write lock is taken before the version is read. With a deferred start, two programs could
  // both read the old version and both set out to apply the same steps; here the second one waits
  // or gets busy, and afterwards reads the version the first one wrote.
  auto tx = Transaction::begin(conn, Transaction::Kind::immediate);
  if (!tx) {
    // BEGIN IMMEDIATE is where another writer's lock shows up.
    bool busy = is_busy_code(sqlite3_errcode(conn.getHandle()));
    return tl::unexpected(StepFailure{std::move(tx.error()), busy});
  }
  std::int64_t version = 0;
  try {
    SQLite::Statement st(conn, "PRAGMA user_version");
    if (st.executeStep()) version = st.getColumn(0).getInt64();
  } catch (const std::exception& e) {
    return tl::unexpected(failure_of(e));
  }
  // A negative version counts as 0. For a file at version 4, skip is 4 and the loop runs steps 5
  // and 6; for one at 6 or above it runs none.
  const std::int64_t skip = std::max<std::int64_t>(version, 0);
  for (std::int64_t n = skip + 1; n <= kSchemaVersion; ++n) {
    auto r = kSteps[n - 1](conn);
    if (!r) {
      r.error().error.context(fmt::format("database schema step {}", n));
      return r;  // the guard rolls back
    }
  }
  // A file from a newer program, say version 7, keeps its number instead of being marked down to
  // 6.
  if (version <= kSchemaVersion - 1) {
    // user_version is stored in the database header and is part of the transaction, so a rollback
    // restores the old number together with the old tables.
    const std::string set_version = fmt::format("PRAGMA user_version = {}", kSchemaVersion);
    auto r = exec(conn, set_version.c_str());
    if (!r) return r;
  }
  // COMMIT by hand so a busy answer is recognised; the guard still rolls
  // back after a failed COMMIT.
  try {
    conn.exec("COMMIT");
    tx->forget();
  } catch (const std::exception& e) {
    return tl::unexpected(failure_of(e));
  }
  return {};
}

void warn(const OpenOptions& opts, std::string_view text) {
  if (opts.warn) {
    opts.warn(text);
  } else {
    // The text is a string_view and need not end in a null byte, so its length is passed along.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
  }
}

void sleep_before_retry(const OpenOptions& opts, std::string_view step, int retry) {
  if (opts.on_retry) opts.on_retry(step, retry);
  std::this_thread::sleep_for(opts.retry_delay);
}

// The database file and its journal files are the user's alone. SQLite
// gives the -wal and -shm files the database file's mode, so the file is
// created 0600 before SQLite opens it; files left looser by an older
// program are tightened.
void make_private(const fs::path& file) {
  // A failure is ignored here, the usual one being that the file already exists. An empty new file
  // is fine for SQLite, which treats it as a new database.
  auto fd = platform::create_exclusive(file, 0600);
  if (fd) {
    ::close(*fd);
  }
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    fs::path p = file;
    p += suffix;
    struct stat st{};
    // lstat looks at a symbolic link itself, so links are left alone, as are missing files and
    // files of other users. Mode 0644 has the bits 0044 in common with 0077 and is tightened; 0600
    // has none and is skipped.
    if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0077) != 0 && st.st_uid == ::geteuid()) {
      (void)platform::restrict_to_owner(p);
    }
  }
}

Result<SQLite::Database> open_connection(const fs::path& file, int busy_timeout_ms) {
  try {
    // OPEN_NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use
    // it at once. After the opening, the mutex in Connection provides that.
    return SQLite::Database(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX,
                            busy_timeout_ms);
  } catch (const std::exception& e) {
    return tl::unexpected(sqlite_error(e).context(fmt::format("opening {}", file.string())));
  }
}

Result<void> create_todo_table(SQLite::Database& conn) {
  return guarded([&]() -> Result<void> {
    conn.exec(kTodos);
    return {};
  });
}

}  // namespace

// ---- errors --------------------------------------------------------------

Error sqlite_error(const std::exception& e) { return Error(e.what()); }

bool is_busy_code(int code) {
  // Extended codes keep the primary code in their low eight bits. SQLITE_BUSY_SNAPSHOT is 517, and
  // 517 & 0xff is 5, which is SQLITE_BUSY.
  int primary = code & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// ---- transactions --------------------------------------------------------

Result<Transaction> Transaction::begin(SQLite::Database& conn, Kind kind, StatementCache* cache) {
  try {
    // Immediate takes the write lock now, so contention shows up here; deferred takes locks only
    // when the first statements need them.
    const char* sql = kind == Kind::immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED";
    if (cache != nullptr) {
      StatementUse st(conn, cache, sql);
      st->exec();
    } else {
      conn.exec(sql);
    }
    // The guard is created only after BEGIN has succeeded, so a failed BEGIN leaves nothing to
    // roll back.
    return Transaction(&conn, cache);
  } catch (const std::exception& e) {
    return tl::unexpected(sqlite_error(e));
  }
}

Result<void> Transaction::commit() {
  // Reached after an earlier commit, rollback or forget, and also on a guard that has been moved
  // from.
  if (conn_ == nullptr) return fail("the transaction is no longer open");
  try {
    if (cache_ != nullptr) {
      StatementUse st(*conn_, cache_, "COMMIT");
      st->exec();
    } else {
      conn_->exec("COMMIT");
    }
    conn_ = nullptr;
    return {};
  } catch (const std::exception& e) {
    Error err = sqlite_error(e);
    // A COMMIT refused as busy leaves the transaction open, so it is ended here. The kept COMMIT
    // statement has already been reset by then, because StatementUse is destroyed before the
    // handler runs.
    rollback();
    return tl::unexpected(std::move(err));
  }
}

void Transaction::rollback() noexcept {
  if (conn_ == nullptr) return;
  sqlite3* h = conn_->getHandle();
  // Cleared before the ROLLBACK so that the destructor, or a second call, does nothing. The raw
  // SQLite call reports failure by a code and does not throw, which this noexcept function relies
  // on.
  conn_ = nullptr;
  // Some failures end the transaction on their own; ROLLBACK then only
  // reports "no transaction is active", which is harmless.
  if (sqlite3_get_autocommit(h) == 0) sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
}

// ---- opening -------------------------------------------------------------

Result<std::vector<std::string>> column_list(SQLite::Database& conn, std::string_view table) {
  auto r = columns(conn, table);
  if (!r) return tl::unexpected(std::move(r.error().error));
  return std::move(*r);
}

Result<void> migrate(SQLite::Database& conn) {
  // A single attempt without retries: a busy database comes back as an ordinary error, its busy
  // flag dropped.
  auto r = migrate_impl(conn);
  if (!r) return tl::unexpected(std::move(r.error().error));
  return {};
}

Db wrap_connection(SQLite::Database&& conn) {
  // Copies of the returned handle share the connection, its mutex and the project text; a second
  // call would make a handle with a separate text.
  return Db{std::make_shared<Connection>(std::move(conn)), std::make_shared<SharedText>()};
}

Result<Db> open_store(const fs::path& data_dir, const OpenOptions& opts) {
  return open_store_file(data_dir / kDbFileName, opts);
}

Result<Db> open_store_file(const fs::path& file, const OpenOptions& opts) {
  // The data folder.
  if (file.has_parent_path()) {
    auto dir = platform::ensure_private_dir(file.parent_path());
    if (!dir) return tl::unexpected(std::move(dir.error()).context(fmt::format("creating {}", file.parent_path().string())));
  }
  // The file, private from the start.
  make_private(file);
  auto opened = open_connection(file, opts.busy_timeout_ms);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  SQLite::Database conn = std::move(*opened);

  try {
    // The busy timeout (also passed to the constructor; set again so the
    // order of the steps is plain).
    conn.setBusyTimeout(opts.busy_timeout_ms);

    // Write-ahead journal, retried while another connection holds a lock.
    for (int attempt = 0;; ++attempt) {
      // With busy_retries at 50 there are up to 51 attempts, and the sleeps add up to one second
      // at the default delay. Failures other than a held lock end the opening at once.
      try {
        SQLite::Statement st(conn, "PRAGMA journal_mode = WAL");
        // SQLite answers with the mode now in force and may keep the old one without raising an
        // error, so the answer is compared. Any other mode only causes a warning.
        std::string mode = st.executeStep() ? st.getColumn(0).getString() : std::string();
        if (mode != "wal") {
          warn(opts, fmt::format("warning: the database {} cannot use a write-ahead journal here (journal mode {}); "
                                 "going on without it",
                                 file.string(), mode.empty() ? "unknown" : mode));
        }
        break;
      } catch (const SQLite::Exception& e) {
        bool busy = is_busy_code(e.getErrorCode()) || is_busy_code(e.getExtendedErrorCode());
        if (!busy || attempt >= opts.busy_retries) return tl::unexpected(sqlite_error(e));
        sleep_before_retry(opts, "journal_mode", attempt + 1);
      }
    }

    // Durability and the foreign keys.
    conn.exec("PRAGMA synchronous = NORMAL");
    // This setting belongs to the connection and is ignored inside a transaction, so it comes
    // before the migration begins one. The ON DELETE CASCADE of messages depends on it.
    conn.exec("PRAGMA foreign_keys = ON");
    // Reads map the file instead of copying each page out of the kernel's
    // cache: the usage panel walks every row of its window.
    conn.exec("PRAGMA mmap_size = 268435456");
  } catch (const std::exception& e) {
    return tl::unexpected(sqlite_error(e));
  }

  // The migration, retried while busy or locked.
  for (int attempt = 0;; ++attempt) {
    // Each attempt opens a new transaction and reads the version again, so steps completed
    // meanwhile by another program are not repeated.
    auto r = migrate_impl(conn);
    if (r) break;
    if (!r.error().busy || attempt >= opts.busy_retries) {
      return tl::unexpected(std::move(r.error().error).context(fmt::format("updating {}", file.string())));
    }
    sleep_before_retry(opts, "migrate", attempt + 1);
  }

  make_private(file);  // the -wal and -shm files exist now
  return wrap_connection(std::move(conn));
}

Result<TodoStore> open_todo_store(const fs::path& data_dir, const OpenOptions& opts) {
  return open_todo_store_file(data_dir / kDbFileName, opts);
}

// Neither creates the folder nor switches the journal mode, so it belongs after open_store_file.
// Write-ahead mode is recorded in the file, and this connection then uses it too.
Result<TodoStore> open_todo_store_file(const fs::path& file, const OpenOptions& opts) {
  auto opened = open_connection(file, opts.busy_timeout_ms);
  if (!opened) return tl::unexpected(std::move(opened.error()));
  TRY_VOID(guarded([&]() -> Result<void> {
    opened->setBusyTimeout(opts.busy_timeout_ms);
    return {};
  }));
  TRY_VOID(create_todo_table(*opened));
  return TodoStore{std::make_shared<Connection>(std::move(*opened))};
}

Result<MemoryStore> open_memory_store() {
  auto main = guarded([]() -> Result<SQLite::Database> {
    SQLite::Database conn(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 5000);
    conn.exec("PRAGMA foreign_keys = ON");
    return conn;
  });
  if (!main) return tl::unexpected(std::move(main.error()).context("in-memory db"));
  if (auto r = migrate(*main); !r) return tl::unexpected(std::move(r.error()).context("in-memory db"));

  auto todo = guarded([]() -> Result<SQLite::Database> {
    return SQLite::Database(":memory:", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_NOMUTEX, 5000);
  });
  if (!todo) return tl::unexpected(std::move(todo.error()).context("in-memory SQLite"));
  if (auto r = create_todo_table(*todo); !r) return tl::unexpected(std::move(r.error()).context("todo table"));

  return MemoryStore{wrap_connection(std::move(*main)), TodoStore{std::make_shared<Connection>(std::move(*todo))}};
}

Error database_task_failed(Error e) { return std::move(e).context("database task failed"); }

Result<void> checkpoint_log(const Db& db) { return copy_log(db, true); }

std::uint64_t log_bytes(const Db& db) {
  if (!db.conn) return 0;
  std::string file;
  {
    auto conn = lock_connection(db);
    // The mutex is held only while the name is read; the file is then examined without making
    // other users of the connection wait.
    file = conn->getFilename();
  }
  struct stat st {};
  if (file.empty() || file == ":memory:" || ::stat((file + "-wal").c_str(), &st) != 0) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

Result<void> copy_log(const Db& db, bool empty_it) {
  if (!db.conn) return {};
  std::string file;
  {
    auto conn = lock_connection(db);
    file = conn->getFilename();
  }
  if (file.empty() || file == ":memory:") return {};
  try {
    // Opened without OPEN_CREATE, so a database file that has been removed gives an error and is
    // not created anew.
    SQLite::Database own(file, SQLite::OPEN_READWRITE, 100);
    // The schema version is read from the file's first page, which opens the
    // log without parsing the schema (each copy would parse it again); the
    // copy then goes through the call, which needs no statement either.
    own.exec("PRAGMA schema_version");
    const int rc = sqlite3_wal_checkpoint_v2(own.getHandle(), nullptr,
                                             empty_it ? SQLITE_CHECKPOINT_TRUNCATE : SQLITE_CHECKPOINT_PASSIVE,
                                             nullptr, nullptr);
    // Busy counts as success: another connection kept the copy from finishing, and the frames left
    // in the log are still valid and can be copied by a later checkpoint.
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) return fail("checkpointing {}: {}", file, sqlite3_errstr(rc));
    return {};
  } catch (const std::exception& e) {
    return fail("checkpointing {}: {}", file, e.what());
  }
}

}  // namespace tarnwick::db
