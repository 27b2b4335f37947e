/*
 * Checks that a store opens, migrates, locks down its files and keeps its transactions whole,
 * using real SQLite files and in-memory databases. Most file tests build a database from SQL text
 * in their own temp folder, open it through db::open_store, and then read the result back over a
 * separate read-only connection, so they see what is really in the file. Failures are checked by
 * their error chain, outermost context first. The tests share only constant lists and helpers, so
 * they can run in any order.
 */
#include "core/db.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

#include "db_test_support.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "core/todo.h"

namespace tarnwick {
namespace {

using testing::TempDir;

const std::vector<std::string> kTables = {"approvals", "messages", "mission_steps", "missions", "prices",
                                          "projects",  "sessions", "todos",         "usage",    "usage_log"};
const std::vector<std::string> kIndexes = {"idx_messages_session", "idx_mission_steps", "idx_todos_session",
                                           "usage_log_cover"};

// SQLite's own objects, such as the automatic indexes behind UNIQUE constraints, have names
// starting with sqlite_ and are left out. The type is pasted into the SQL unescaped, so pass a
// plain word such as "table" or "index".
std::vector<std::string> objects(const std::filesystem::path& file, const std::string& type) {
  SQLite::Database conn(file.string(), SQLite::OPEN_READONLY);
  return testing::query_column(
      conn, "SELECT name FROM sqlite_master WHERE type='" + type + "' AND name NOT LIKE 'sqlite_%' ORDER BY name");
}

// One line per schema object, for before-and-after comparison. It covers neither rows nor
// user_version, so tests that care about those query them separately.
std::string schema_dump(const std::filesystem::path& file) {
  SQLite::Database conn(file.string(), SQLite::OPEN_READONLY);
  std::string out;
  // Automatic indexes have a NULL sql column, and || with a NULL operand gives NULL. Without
  // IFNULL the whole line, name included, would come out empty.
  for (auto& s : testing::query_column(conn, "SELECT type || ' ' || name || ' ' || IFNULL(sql,'') FROM sqlite_master "
                                             "ORDER BY name"))
    out += s + "\n";
  return out;
}

// The "-- expect: <query> => <value>" lines of a fixture.
std::vector<std::pair<std::string, std::string>> expectations(const std::string& sql) {
  std::vector<std::pair<std::string, std::string>> out;
  // The first group is greedy, so a line splits at its last " => ". "-- expect: SELECT 1 => 1"
  // gives the query "SELECT 1" and the value "1".
  std::regex line(R"(-- expect: (.*) => (.*))");
  std::istringstream in(sql);
  std::string l;
  while (std::getline(in, l)) {
    std::smatch m;
    // regex_match needs the whole line to fit: an indented marker is skipped, and a trailing space
    // becomes part of the expected value.
    if (std::regex_match(l, m, line)) out.emplace_back(m[1], m[2]);
  }
  return out;
}

// The parameter is the fixture's file name, which store_fixture() turns into a path.
class MigrationFixture : public ::testing::TestWithParam<std::string> {};

// Every older file ends at version 6 with its rows and exactly the current
// tables and indexes (the old-form approvals kept aside under their own name).
TEST_P(MigrationFixture, EndsAtVersionSixWithItsData) {
  TempDir dir;
  const auto file = dir / db::kDbFileName;
  const std::string sql = testing::read_text(testing::store_fixture(GetParam()));
  testing::build_db(file, sql);

  auto store = db::open_store(dir.path(), testing::fast_options());
  ASSERT_TRUE(store) << store.error().one_line();
  auto todos = db::open_todo_store(dir.path(), testing::fast_options());
  ASSERT_TRUE(todos) << todos.error().one_line();

  EXPECT_EQ(testing::query_file(file, "PRAGMA user_version"), "6");
  auto tables = objects(file, "table");
  // Only some old files may leave this table behind. Where it is absent, remove() returns end()
  // and nothing is erased.
  tables.erase(std::remove(tables.begin(), tables.end(), "approvals_unscoped"), tables.end());
  EXPECT_EQ(tables, kTables);
  EXPECT_EQ(objects(file, "index"), kIndexes);
  // Without this check a fixture with a misspelled marker would pass, since the loop below would
  // have nothing to run.
  ASSERT_FALSE(expectations(sql).empty()) << "the fixture checks nothing";
  for (const auto& [query, want] : expectations(sql)) {
    EXPECT_EQ(testing::query_file(file, query), want) << query;
  }
}

// GoogleTest allows only letters, digits and underscores in parameter names, so the ".sql" part is
// cut: "v0.sql" becomes "v0". The first two characters must therefore stay unique among the
// fixtures.
INSTANTIATE_TEST_SUITE_P(Versions, MigrationFixture,
                         ::testing::Values("v0.sql", "v1.sql", "v2.sql", "v3.sql", "v4.sql", "v5.sql"),
                         [](const auto& info) { return info.param.substr(0, 2); });

TEST(Migration, NewFileGetsTheWholeSchema) {
  testing::TestStore s;
  // These queries go through the store's own connection. That matters for synchronous and
  // foreign_keys, which SQLite keeps per connection, so a second connection would report its own
  // settings instead.
  EXPECT_EQ(s.query("PRAGMA user_version"), "6");
  EXPECT_EQ(objects(s.file(), "table"), kTables);
  EXPECT_EQ(objects(s.file(), "index"), kIndexes);
  EXPECT_EQ(s.query("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(s.query("PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(s.query("PRAGMA foreign_keys"), "1");
}

TEST(Migration, NewerFileIsLeftAlone) {
  TempDir dir;
  const auto file = dir / db::kDbFileName;
  const std::string sql = testing::read_text(testing::store_fixture("v7.sql"));
  testing::build_db(file, sql);
  // Taken before the opening, so that the comparison below catches an added, dropped or altered
  // object.
  const std::string before = schema_dump(file);

  auto store = db::open_store(dir.path(), testing::fast_options());
  ASSERT_TRUE(store) << store.error().one_line();
  EXPECT_EQ(testing::query_file(file, "PRAGMA user_version"), "7");
  EXPECT_EQ(schema_dump(file), before);
  for (const auto& [query, want] : expectations(sql)) EXPECT_EQ(testing::query_file(file, query), want) << query;
}

// A version below zero counts as older than the first step: -3 ends at 6, just as 0 does.
TEST(Migration, NegativeVersionRunsEveryStep) {
  TempDir dir;
  const auto file = dir / db::kDbFileName;
  testing::build_db(file, "PRAGMA user_version = -3;");
  auto store = db::open_store(dir.path(), testing::fast_options());
  ASSERT_TRUE(store) << store.error().one_line();
  EXPECT_EQ(testing::query_file(file, "PRAGMA user_version"), "6");
  EXPECT_EQ(objects(file, "table").size(), kTables.size() - 1);  // todos come with the todo store
}

// A failing step leaves the file exactly as it was and names the step.
TEST(Migration, FailingStepChangesNothing) {
  TempDir dir;
  const auto file = dir / db::kDbFileName;
  testing::build_db(file, testing::read_text(testing::store_fixture("v2_view_usage_log.sql")));
  // Version 2 means step 3 is the next to run. In this fixture it fails, and both the schema text
  // and the version number must come back unchanged.
  const std::string before = schema_dump(file);

  auto store = db::open_store(dir.path(), testing::fast_options());
  ASSERT_FALSE(store);
  const auto& chain = store.error().chain();
  // Three links, from the outside in: the file being updated, the step number, and SQLite's own
  // message.
  ASSERT_EQ(chain.size(), 3u) << store.error().one_line();
  EXPECT_EQ(chain[0], "updating " + file.string());
  EXPECT_EQ(chain[1], "database schema step 3");
  EXPECT_EQ(chain[2], "views may not be indexed");
  EXPECT_EQ(testing::query_file(file, "PRAGMA user_version"), "2");
  EXPECT_EQ(schema_dump(file), before);
}

TEST(Migration, MigrateOnAnOpenConnectionIsRepeatable) {
  SQLite::Database conn(":memory:", SQLite::OPEN_READWRITE);
  ASSERT_TRUE(db::migrate(conn));
  ASSERT_TRUE(db::migrate(conn));  // at 6: no step runs
  EXPECT_EQ(testing::query_text(conn, "PRAGMA user_version"), "6");
  EXPECT_EQ(sqlite3_get_autocommit(conn.getHandle()), 1);  // the transaction ended
}

// A missing table is a success with no names, not an error, so a caller has to look at the list to
// notice it. Names keep their declared order and case, as "B" shows.
TEST(Migration, ColumnListOfMissingTableIsEmpty) {
  SQLite::Database conn(":memory:", SQLite::OPEN_READWRITE);
  conn.exec("CREATE TABLE t (a INTEGER, \"B\" TEXT)");
  EXPECT_EQ(*db::column_list(conn, "t"), (std::vector<std::string>{"a", "B"}));
  EXPECT_TRUE(db::column_list(conn, "nope")->empty());
}

TEST(Open, FolderAndFilesArePrivate) {
  TempDir dir;
  const auto data = dir / "deep" / "data";
  // A mask of 022 would give new folders 0755 and new files 0644, so the 0700 and 0600 below must
  // come from the store and not from a strict mask in the test's environment. The old mask is put
  // back before the first ASSERT, which could leave the function early.
  const mode_t old_mask = ::umask(022);
  auto store = db::open_store(data, testing::fast_options());
  ::umask(old_mask);
  ASSERT_TRUE(store) << store.error().one_line();
  auto session = db::create_session(*store, "t");  // a write, so the WAL file exists
  ASSERT_TRUE(session);

  auto mode_of = [](const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode_of(data), 0700u);
  // The empty suffix stands for the database file itself. SQLite normally removes the other two
  // when the last connection closes, so the store has to stay open during this loop.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(mode_of(data / (std::string(db::kDbFileName) + suffix)), 0600u) << suffix;
  }
}

TEST(Open, LooserExistingFileIsTightened) {
  TempDir dir;
  const auto file = dir / db::kDbFileName;
  testing::build_db(file, "PRAGMA user_version = 5;");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(db::open_store(dir.path(), testing::fast_options()));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(Open, ErrorsNameTheFailingStep) {
  TempDir dir;
  // The data folder's place is taken by a file.
  { std::ofstream(dir / "taken") << "x"; }
  // The outermost context names the path and the stage, so a folder that can't be made reads
  // differently from a database file that can't be opened.
  auto a = db::open_store(dir / "taken", testing::fast_options());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().chain().front(), "creating " + (dir / "taken").string());

  // The database file's place is taken by a folder.
  std::filesystem::create_directories(dir / "d" / db::kDbFileName);
  auto b = db::open_store(dir / "d", testing::fast_options());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().chain().front(), "opening " + (dir / "d" / db::kDbFileName).string());
}

TEST(Open, ForeignKeysGuardMessagesAndCascade) {
  testing::TestStore s;
  auto bad = db::append_message(s.db, "ses_missing", "user", {db::Part::text("x")});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().one_line(), "FOREIGN KEY constraint failed");
  {
    // SQLite reports autocommit as 1 only outside a transaction. A transaction left over from the
    // failed append would show here as 0 and would also swallow the writes that follow.
    auto conn = db::lock_connection(s.db);
    EXPECT_EQ(sqlite3_get_autocommit(conn->getHandle()), 1) << "a failed append left a transaction open";
  }
  auto ses = db::create_session(s.db, "t");
  ASSERT_TRUE(ses);
  ASSERT_TRUE(db::append_message(s.db, ses->id, "user", {db::Part::text("x")}));
  // Run on the store's connection, where foreign keys are enforced; the cascade happens only on a
  // connection with that setting on.
  s.exec("DELETE FROM sessions WHERE id='" + ses->id + "'");
  EXPECT_EQ(s.query("SELECT count(*) FROM messages"), "0");
}

// Inserts 1, 2 and 4 stand for three ways out: a dropped guard, an exception and a commit. Only 4
// may be left at the end.
TEST(Transaction, GuardRollsBackOnEveryWayOut) {
  SQLite::Database conn(":memory:", SQLite::OPEN_READWRITE);
  conn.exec("CREATE TABLE t (a INTEGER)");
  {
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::immediate);
    ASSERT_TRUE(tx);
    conn.exec("INSERT INTO t VALUES (1)");
  }  // dropped uncommitted
  // The exception unwinds the closure first, so tx is destroyed and row 2 rolled back before
  // guarded() hands back a failed result.
  auto thrown = db::guarded([&]() -> Result<void> {
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::deferred);
    conn.exec("INSERT INTO t VALUES (2)");
    conn.exec("INSERT INTO nowhere VALUES (3)");  // throws
    return tx->commit();
  });
  EXPECT_FALSE(thrown);
  EXPECT_EQ(sqlite3_get_autocommit(conn.getHandle()), 1);
  {
    auto tx = db::Transaction::begin(conn, db::Transaction::Kind::deferred);
    conn.exec("INSERT INTO t VALUES (4)");
    ASSERT_TRUE(tx->commit());
    EXPECT_FALSE(tx->commit());  // only once
  }
  EXPECT_EQ(testing::query_text(conn, "SELECT group_concat(a) FROM t"), "4");
}

// A COMMIT refused as busy (a reader holds the rollback-journal file) is
// followed by a ROLLBACK: the connection is out of the transaction and the
// row is not stored.
TEST(Transaction, BusyCommitRollsBack) {
  TempDir dir;
  const auto file = dir / "plain.db";
  testing::build_db(file, "CREATE TABLE t (a INTEGER); INSERT INTO t VALUES (1), (2);");
  // The timeout of 0 makes a lock conflict fail at once instead of waiting for a reader that this
  // same thread would have to release.
  SQLite::Database writer(file.string(), SQLite::OPEN_READWRITE, 0);
  SQLite::Database reader(file.string(), SQLite::OPEN_READONLY, 0);
  SQLite::Statement reading(reader, "SELECT a FROM t");
  ASSERT_TRUE(reading.executeStep());  // holds a shared lock while the statement is open

  // In rollback-journal mode an immediate transaction can start beside a reader, so BEGIN and
  // INSERT succeed. Only COMMIT needs the file exclusively, which puts the conflict exactly there.
  auto tx = db::Transaction::begin(writer, db::Transaction::Kind::immediate);
  ASSERT_TRUE(tx);
  writer.exec("INSERT INTO t VALUES (3)");
  auto committed = tx->commit();
  ASSERT_FALSE(committed);
  EXPECT_TRUE(committed.error().mentions("database is locked")) << committed.error().one_line();
  // SQLite by itself keeps a transaction open after a busy COMMIT, so the 1 here shows that
  // commit() rolled back explicitly.
  EXPECT_EQ(sqlite3_get_autocommit(writer.getHandle()), 1);
  reading.reset();
  EXPECT_EQ(testing::query_text(writer, "SELECT count(*) FROM t"), "2");
}

TEST(Executor, ClosureResultPassesAndFailedTaskIsNamed) {
  auto ok = db::run([]() -> Result<int> { return 42; });
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);

  // An error the closure returns comes through untouched, while an exception is turned into an
  // error with a context line in front.
  auto own = db::run([]() -> Result<int> { return fail("no such row"); });
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().one_line(), "no such row");  // no context added to the closure's own error

  auto died = db::run([]() -> Result<int> { throw std::runtime_error("boom"); });
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().chain().front(), "database task failed");
  EXPECT_TRUE(died.error().mentions("boom"));
}

TEST(Executor, WithDbRunsOnThePoolWithTheHandle) {
  testing::TestStore s;
  auto r = db::with_db(s.db, [](const db::Db& d) -> Result<bool> {
    // Asked inside the closure, because the answer depends on the thread that runs it. TRY leaves
    // early with the error if the session can't be created.
    bool pool = util::on_blocking_pool();
    TRY(db::create_session(d, "from the pool"));
    return pool;
  });
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_TRUE(*r);
  EXPECT_EQ(s.query("SELECT title FROM sessions"), "from the pool");
}

TEST(MemoryStore, IsIsolatedAndComplete) {
  auto a = db::open_memory_store();
  auto b = db::open_memory_store();
  ASSERT_TRUE(a && b);
  {
    auto conn = db::lock_connection(a->db);
    EXPECT_EQ(testing::query_text(*conn, "PRAGMA user_version"), "6");
    EXPECT_EQ(testing::query_text(*conn, "PRAGMA foreign_keys"), "1");
  }
  auto ses = db::create_session(a->db, "attempt");
  ASSERT_TRUE(ses);
  ASSERT_TRUE(db::append_message(a->db, ses->id, "user", {db::Part::text("hi")}));
  auto added = todo::apply_op(a->todos, ses->id, todo::TodoOp::add("x"));
  EXPECT_EQ(added.kind, todo::TodoResult::Kind::added);
  EXPECT_TRUE(db::list_sessions(b->db)->empty());
  EXPECT_TRUE(todo::list_todos(b->todos, ses->id)->empty());
}

// The project is set through one handle after the copy was made and read through the other, so it
// can't be stored per handle.
TEST(Handle, CurrentProjectIsSharedByCopies) {
  testing::TestStore s;
  db::Db copy = s.db;
  EXPECT_FALSE(db::current_project(copy));
  db::set_current_project(s.db, "prj_1");
  EXPECT_EQ(db::current_project(copy), "prj_1");
}

}  // namespace
}  // namespace tarnwick
