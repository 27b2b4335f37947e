// Helpers shared by the store's tests: temp folders, fixture files built
// from SQL text, single-value queries.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <gtest/gtest.h>

#include "core/db.h"
#include "temp_dir.h"

namespace tarnwick::testing {

// A fresh folder under the system temp folder, removed with its contents.
using testsupport::TempDir;

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::filesystem::path store_fixture(const std::string& name) {
  return std::filesystem::path(TARNWICK_FIXTURES_DIR) / "store" / name;
}

// Builds a database file from SQL text (a fixture in SQL form).
inline void build_db(const std::filesystem::path& file, const std::string& sql) {
  SQLite::Database conn(file.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  conn.exec(sql);
}

// The first column of the first row as text ("" for NULL or no row).
inline std::string query_text(SQLite::Database& conn, const std::string& sql) {
  SQLite::Statement st(conn, sql);
  if (!st.executeStep()) return "";
  auto c = st.getColumn(0);
  return c.isNull() ? std::string() : c.getString();
}

inline std::string query_file(const std::filesystem::path& file, const std::string& sql) {
  SQLite::Database conn(file.string(), SQLite::OPEN_READONLY);
  return query_text(conn, sql);
}

inline std::vector<std::string> query_column(SQLite::Database& conn, const std::string& sql) {
  SQLite::Statement st(conn, sql);
  std::vector<std::string> out;
  while (st.executeStep()) out.push_back(st.getColumn(0).isNull() ? "" : st.getColumn(0).getString());
  return out;
}

// Options that keep tests fast: short busy waits and retries.
inline db::OpenOptions fast_options() {
  db::OpenOptions o;
  o.busy_timeout_ms = 5000;
  o.retry_delay = std::chrono::milliseconds(5);
  o.warn = [](std::string_view) {};
  return o;
}

// An opened store in a temp folder.
struct TestStore {
  TempDir dir;
  db::Db db;
  db::TodoStore todos;

  TestStore() {
    auto d = db::open_store(dir.path(), fast_options());
    if (!d) throw std::runtime_error(d.error().one_line());
    db = *d;
    auto t = db::open_todo_store(dir.path(), fast_options());
    if (!t) throw std::runtime_error(t.error().one_line());
    todos = *t;
  }
  std::filesystem::path file() const { return dir.path() / db::kDbFileName; }
  std::string query(const std::string& sql) {
    auto conn = db::lock_connection(db);
    return query_text(*conn, sql);
  }
  void exec(const std::string& sql) {
    auto conn = db::lock_connection(db);
    conn->exec(sql);
  }
};

}  // namespace tarnwick::testing
