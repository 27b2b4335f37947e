// The local store: the one SQLite file `tarnwick.db` in the data folder.
//
// `Db` is the shared handle (cheap to copy; copies share one connection and
// one current-project text). Every statement of the main store runs while the
// connection's mutex is held (`lock_connection`). Code that must not block
// hands a closure to the blocking pool through the executor (`db::run`,
// `db::with_db`); the record-level operations in sessions.h, messages.h,
// usage.h are the plain blocking bodies of such closures.
//
// `TodoStore` is a second connection to the same file, used only for the
// `todos` table; its short operations run on the caller's thread.
//
// Errors: SQLite's exceptions never leave this module; they become `Error`
// values holding SQLite's own message.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "util/blocking_pool.h"
#include "util/error.h"
#include "util/ids.h"

namespace tarnwick::db {

// The schema version this program writes.
inline constexpr std::int64_t kSchemaVersion = 6;

// The file name of the store inside the data folder.
inline constexpr const char* kDbFileName = "tarnwick.db";

// Timing of the opening sequence. The defaults are the real values; tests
// shrink them.
struct OpenOptions {
  int busy_timeout_ms = 5000;                    // SQLite's own wait for a lock, per statement
  int busy_retries = 50;                         // retries of the WAL switch and of the migration
  std::chrono::milliseconds retry_delay{20};     // sleep between two retries
  // Receives a warning the opening wants the user to see (WAL not available).
  // Empty: written to standard error.
  std::function<void(std::string_view)> warn;
  // Test hook: called before each retry sleep with the step ("journal_mode"
  // or "migrate") and the retry number (1-based).
  std::function<void(std::string_view step, int retry)> on_retry;
};

// Prepared statements of one connection, kept for reuse and keyed by their
// SQL text. Used only while the connection's mutex is held.
class StatementCache {
 public:
  // The statement for `sql`, prepared on first use (throws like SQLiteCpp).
  SQLite::Statement& get(SQLite::Database& db, std::string_view sql) {
    auto it = statements_.find(sql);
    if (it == statements_.end())
      it = statements_.emplace(std::string(sql), std::make_unique<SQLite::Statement>(db, std::string(sql))).first;
    return *it->second;
  }

 private:
  std::map<std::string, std::unique_ptr<SQLite::Statement>, std::less<>> statements_;
};

// One SQLite connection and the mutex that serialises every use of it.
struct Connection {
  explicit Connection(SQLite::Database&& d) : db(std::move(d)) {}
  std::mutex mutex;  // held for every statement sequence on `db`
  SQLite::Database db;
  StatementCache statements;  // declared after `db`: finalized before it closes
};

// One use of a statement: a kept one from a connection's cache, or one
// prepared for this use alone. A kept statement is reset and its bindings
// cleared when the use ends, so it holds no read transaction and no values
// between uses.
class StatementUse {
 public:
  StatementUse(SQLite::Database& db, StatementCache* cache, std::string_view sql) {
    if (cache != nullptr) {
      st_ = &cache->get(db, sql);
    } else {
      owned_ = std::make_unique<SQLite::Statement>(db, std::string(sql));
      st_ = owned_.get();
    }
  }
  ~StatementUse() {
    if (owned_) return;
    (void)st_->tryReset();
    try {
      st_->clearBindings();
    } catch (...) {
      // clearing bindings of a valid statement does not fail
    }
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;
  SQLite::Statement& operator*() const { return *st_; }
  SQLite::Statement* operator->() const { return st_; }

 private:
  std::unique_ptr<SQLite::Statement> owned_;
  SQLite::Statement* st_ = nullptr;
};

// A text shared between copies of a handle, behind its own mutex.
class SharedText {
 public:
  std::optional<std::string> get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    value_ = std::move(v);
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> value_;  // the id of the current project; empty at first
};

// The locked connection: the mutex is held while the guard lives.
class ConnectionGuard {
 public:
  explicit ConnectionGuard(Connection& c) : lock_(c.mutex), conn_(&c.db), statements_(&c.statements) {}
  SQLite::Database& operator*() const { return *conn_; }
  SQLite::Database* operator->() const { return conn_; }
  SQLite::Database& get() const { return *conn_; }
  // The connection's kept statements (the mutex is held while the guard lives).
  StatementCache& statements() const { return *statements_; }

 private:
  std::unique_lock<std::mutex> lock_;
  SQLite::Database* conn_;
  StatementCache* statements_;
};

// The shared handle of the main store.
struct Db {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<SharedText> current_project;
};

// The todo list's own connection to the same file.
struct TodoStore {
  std::shared_ptr<Connection> conn;
};

// An isolated store in memory (one per deep-mode attempt).
struct MemoryStore {
  Db db;
  TodoStore todos;
};

// ---- opening -------------------------------------------------------------

// Opens `tarnwick.db` in `data_dir`: creates the folder (0700), opens the
// file (0600), busy timeout, WAL (retried while busy), synchronous NORMAL,
// foreign keys on, migration (retried while busy), wrap.
Result<Db> open_store(const std::filesystem::path& data_dir, const OpenOptions& opts = {});
// The same for an explicit file path (the folder is the file's parent).
Result<Db> open_store_file(const std::filesystem::path& file, const OpenOptions& opts = {});

// Opens the todo store on the same file: a second connection with the same
// busy timeout, and the `todos` table and index created when missing.
Result<TodoStore> open_todo_store(const std::filesystem::path& data_dir, const OpenOptions& opts = {});
Result<TodoStore> open_todo_store_file(const std::filesystem::path& file, const OpenOptions& opts = {});

// The isolated in-memory store: ":memory:" with foreign keys on, migrated,
// and a second ":memory:" connection holding the todo table.
Result<MemoryStore> open_memory_store();

// Brings the schema to version 6 inside one BEGIN IMMEDIATE transaction.
Result<void> migrate(SQLite::Database& conn);

// Moves an open, migrated connection into a new handle (no current project).
Db wrap_connection(SQLite::Database&& conn);

// Locks the shared connection. std::mutex has no poisoning: a holder that
// threw still released it, so the lock is always taken.
inline ConnectionGuard lock_connection(const Db& db) { return ConnectionGuard(*db.conn); }
inline ConnectionGuard lock_connection(const TodoStore& store) { return ConnectionGuard(*store.conn); }

// Copies the write-ahead log into the database file and empties it
// ("PRAGMA wal_checkpoint(TRUNCATE)"): what closing the last connection
// does anyway, done early, so that the close at exit finds nothing left to
// copy or sync. It uses a connection of its own for the statement, so no
// caller of `db` waits for it, and it waits for readers at most 100 ms
// (what they still need is copied at the close). Nothing for a store in
// memory.
Result<void> checkpoint_log(const Db& db);
// `checkpoint_log` that, without `empty_it`, copies what no reader still
// needs and leaves the log as it is ("PRAGMA wal_checkpoint(PASSIVE)"): it
// waits for nobody, and the copy at the end of a turn then has only the
// last writes left to copy and sync.
Result<void> copy_log(const Db& db, bool empty_it);
// The bytes the store's write-ahead log holds now; 0 for a store in memory
// or a log that cannot be read.
std::uint64_t log_bytes(const Db& db);

// The current project of new top-level sessions.
inline void set_current_project(const Db& db, std::optional<std::string> project_id) {
  db.current_project->set(std::move(project_id));
}
inline std::optional<std::string> current_project(const Db& db) { return db.current_project->get(); }

// The names of a table's columns in order; empty when the table is missing.
Result<std::vector<std::string>> column_list(SQLite::Database& conn, std::string_view table);

// ---- transactions --------------------------------------------------------

// A transaction held by a guard: it rolls back on every way out unless
// committed. A COMMIT that fails (for example busy) is followed by an
// explicit ROLLBACK, so the shared connection never stays inside a
// transaction.
class Transaction {
 public:
  enum class Kind { deferred, immediate };
  // `cache`, when given, is the connection's kept statements: BEGIN and
  // COMMIT are then taken from it instead of being prepared each time.
  static Result<Transaction> begin(SQLite::Database& conn, Kind kind, StatementCache* cache = nullptr);

  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)), cache_(o.cache_) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction() { rollback(); }

  Result<void> commit();
  void rollback() noexcept;
  // Marks the transaction as ended by the caller's own COMMIT.
  void forget() noexcept { conn_ = nullptr; }

 private:
  Transaction(SQLite::Database* c, StatementCache* cache) : conn_(c), cache_(cache) {}
  SQLite::Database* conn_;  // null once committed or rolled back
  StatementCache* cache_;
};

// ---- errors --------------------------------------------------------------

// SQLite's message as an error.
Error sqlite_error(const std::exception& e);
// True when an SQLite result code (primary or extended) is BUSY or LOCKED.
bool is_busy_code(int code);

// Runs `fn` (which returns Result<T>) and turns an escaping exception into an
// error: the boundary every operation of the store uses.
template <class F>
auto guarded(F&& fn) -> std::invoke_result_t<F> {
  try {
    return fn();
  } catch (const std::exception& e) {
    return tl::unexpected(sqlite_error(e));
  } catch (...) {
    return tl::unexpected(Error("unknown failure"));
  }
}

// ---- the executor --------------------------------------------------------

// Awaits a blocking task: its value, or the task's failure as an error.
template <class R>
tl::expected<R, Error> await_db_task(std::future<R>&& fut) {
  return util::await_task(std::move(fut));
}

// A failed task becomes an error under "database task failed"; otherwise the
// closure's own result passes through.
// Adds the "database task failed" context; out of line, so the text is built
// in one place for every task type.
Error database_task_failed(Error e);
template <class T>
Result<T> db_task_error(tl::expected<Result<T>, Error>&& r) {
  if (!r) return tl::unexpected(database_task_failed(std::move(r.error())));
  return std::move(*r);
}
template <class T>
Result<T> expect_db_task(tl::expected<Result<T>, Error>&& r) {
  return db_task_error(std::move(r));
}

namespace detail {
template <class R>
struct is_result : std::false_type {};
template <class T>
struct is_result<tl::expected<T, Error>> : std::true_type {};
}  // namespace detail

// Runs `fn()` (returning Result<T>) on the blocking pool and waits for it
// (inline when already on a pool thread).
template <class F>
auto run(F&& fn) -> std::invoke_result_t<std::decay_t<F>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  static_assert(detail::is_result<R>::value, "a database closure returns Result<T>");
  return db_task_error(await_db_task(util::run_blocking(std::forward<F>(fn))));
}

// Runs `fn(db)` on the blocking pool with a copy of the handle.
template <class F>
auto with_db(const Db& db, F&& fn) {
  return run([db, fn = std::forward<F>(fn)]() mutable { return fn(db); });
}

}  // namespace tarnwick::db
