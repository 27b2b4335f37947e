/*
 * Keeps missions and their ordered steps in SQLite and splits the work by who holds the connection
 * lock. Helpers that take a bare connection expect the caller to hold it, which lets begin_mission
 * and insert_step_after chain several statements under one lock and one transaction. Functions
 * that take a Db and lock for themselves can be combined only with the lock free, so
 * set_status_and_reload lets go of it between its write and its read. The last functions pass such
 * work to db::with_db, and reload_mission also turns a vanished mission into an error.
 */
#include "agents/mission_store.h"

#include <utility>

#include <fmt/format.h>

#include "util/ids.h"

namespace tarnwick::server::mission_run {
namespace {

// Attempts, result and child_id are not listed, so a new step gets whatever defaults the table
// gives them.
constexpr const char* kInsertStep =
    "INSERT INTO mission_steps (session_id, pos, title, status) VALUES (?1, ?2, ?3, 'pending')";

Result<std::optional<Mission>> load_locked(SQLite::Database& conn, const std::string& chat_id) {
  return db::guarded([&]() -> Result<std::optional<Mission>> {
    SQLite::Statement head(conn, "SELECT goal, status, deep FROM missions WHERE session_id=?1");
    head.bind(1, chat_id);
    // No mission row ends the load here, before the steps are queried.
    if (!head.executeStep()) return std::optional<Mission>();
    Mission m;
    m.goal = head.getColumn(0).getString();
    m.status = head.getColumn(1).getString();
    m.deep = head.getColumn(2).getInt64() != 0;
    // The column order has to match the fixed indexes in read_step_row. The id settles the order
    // of steps that share a position.
    SQLite::Statement steps(
        conn,
        "SELECT id, title, status, attempts, result, child_id FROM mission_steps WHERE session_id=?1 ORDER BY pos, id");
    steps.bind(1, chat_id);
    while (steps.executeStep()) m.steps.push_back(read_step_row(steps));
    return std::optional<Mission>(std::move(m));
  });
}

// An id that matches no row changes nothing and still counts as success; insert_step_after notices
// that case when it reads the position.
Result<void> update_locked(SQLite::Database& conn, std::int64_t step_id, std::string_view status, std::int64_t attempts,
                           const std::string& result, const std::optional<std::string>& child_id) {
  return db::guarded([&]() -> Result<void> {
    SQLite::Statement st(
        conn,
        "UPDATE mission_steps SET status=?2, attempts=?3, result=?4, child_id=COALESCE(?5, child_id) WHERE id=?1");
    st.bind(1, step_id);
    st.bind(2, std::string(status));
    st.bind(3, attempts);
    st.bind(4, result);
    if (child_id) {
      st.bind(5, *child_id);
    } else {
      // The explicit NULL makes COALESCE fall back on the stored child_id, so a plain status
      // change does not cut the step's link to its chat.
      st.bind(5);
    }
    st.exec();
    return {};
  });
}

// The next position after `pos` in the chat, or none when the step is last.
// An integer column counts as a real; any other type is a conversion error.
Result<std::optional<double>> next_position(SQLite::Database& conn, const std::string& chat_id, double pos) {
  return db::guarded([&]() -> Result<std::optional<double>> {
    SQLite::Statement st(conn, "SELECT MIN(pos) FROM mission_steps WHERE session_id=?1 AND pos > ?2");
    st.bind(1, chat_id);
    st.bind(2, pos);
    if (!st.executeStep()) return std::optional<double>();
    const SQLite::Column c = st.getColumn(0);
    // MIN over no rows still yields one row holding NULL, so this is the test that recognises the
    // last step.
    if (c.isNull()) return std::optional<double>();
    if (c.isInteger()) return std::optional<double>(static_cast<double>(c.getInt64()));
    if (c.isFloat()) return std::optional<double>(c.getDouble());
    return fail("the next step's position is not a number");
  });
}

}  // namespace

// The statement must already stand on a row. A NULL child_id stays an absent value, distinct from
// an empty string.
MissionStep read_step_row(SQLite::Statement& st) {
  MissionStep s;
  s.id = st.getColumn(0).getInt64();
  s.title = st.getColumn(1).getString();
  s.status = st.getColumn(2).getString();
  s.attempts = st.getColumn(3).getInt64();
  s.result = st.getColumn(4).getString();
  if (!st.getColumn(5).isNull()) s.child_id = st.getColumn(5).getString();
  return s;
}

Result<std::optional<Mission>> load_mission(const db::Db& db, const std::string& chat_id) {
  auto conn = db::lock_connection(db);
  return load_locked(*conn, chat_id);
}

Result<std::optional<Mission>> begin_mission(const db::Db& db, const std::string& chat_id, const std::string& goal,
                                             const std::vector<std::string>& titles, bool deep) {
  // The lock is held until the read-back is finished, so the returned mission is the one just
  // written.
  auto conn = db::lock_connection(db);
  auto tx = TRY(db::Transaction::begin(*conn, db::Transaction::Kind::immediate));
  TRY_VOID(db::guarded([&]() -> Result<void> {
    SQLite::Statement del(*conn, "DELETE FROM mission_steps WHERE session_id=?1");
    del.bind(1, chat_id);
    del.exec();
    // The conflict clause needs a unique key on session_id. Both times share ?3, so restarting a
    // mission also resets created_at.
    SQLite::Statement up(
        *conn,
        "INSERT INTO missions (session_id, goal, status, deep, created_at, updated_at) VALUES (?1, ?2, "
        "'running', ?4, ?3, ?3)\n"
        "             ON CONFLICT (session_id) DO UPDATE SET goal=?2, status='running', deep=?4, "
        "created_at=?3, updated_at=?3");
    up.bind(1, chat_id);
    up.bind(2, goal);
    up.bind(3, db::now_ms());
    up.bind(4, deep ? 1 : 0);
    up.exec();
    for (std::size_t i = 0; i < titles.size(); ++i) {
      SQLite::Statement ins(*conn, kInsertStep);
      ins.bind(1, chat_id);
      // Positions are reals so that a later step fits between two others without renumbering; the
      // third title, i = 2, is stored at 3.0.
      ins.bind(2, static_cast<double>(i) + 1.0);
      ins.bind(3, titles[i]);
      ins.exec();
    }
    return {};
  }));
  TRY_VOID(tx.commit());
  return load_locked(*conn, chat_id);
}

// A chat without a mission row is no error here. Step updates leave updated_at alone; it moves
// only here and in begin_mission.
Result<void> set_mission_status(const db::Db& db, const std::string& chat_id, std::string_view status) {
  auto conn = db::lock_connection(db);
  return db::guarded([&]() -> Result<void> {
    SQLite::Statement st(*conn, "UPDATE missions SET status=?2, updated_at=?3 WHERE session_id=?1");
    st.bind(1, chat_id);
    st.bind(2, std::string(status));
    st.bind(3, db::now_ms());
    st.exec();
    return {};
  });
}

Result<std::optional<Mission>> set_status_and_reload(const db::Db& db, const std::string& chat_id,
                                                     std::string_view status) {
  // The lock is free again before the load, so the result can include a change made by another
  // caller in between.
  TRY_VOID(set_mission_status(db, chat_id, status));
  return load_mission(db, chat_id);
}

Result<void> update_step(const db::Db& db, std::int64_t step_id, std::string_view status, std::int64_t attempts,
                         const std::string& result, const std::optional<std::string>& child_id) {
  auto conn = db::lock_connection(db);
  return update_locked(*conn, step_id, status, attempts, result, child_id);
}

Result<std::optional<Mission>> store_step_report(const db::Db& db, const std::string& chat_id, std::int64_t step_id,
                                                 std::int64_t attempts, const std::string& report) {
  // Passing no child id keeps the chat that open_step_chat recorded for this step.
  TRY_VOID(update_step(db, step_id, kStepWorking, attempts, report, std::nullopt));
  return load_mission(db, chat_id);
}

Result<void> insert_step_after(const db::Db& db, const std::string& chat_id, std::int64_t step_id,
                               std::int64_t attempts, const std::string& result, const std::string& title) {
  auto conn = db::lock_connection(db);
  auto tx = TRY(db::Transaction::begin(*conn, db::Transaction::Kind::immediate));
  // The update and the insert share the transaction, so any early return below leaves before the
  // commit and the step is not left done without its follower.
  TRY_VOID(update_locked(*conn, step_id, kStepDone, attempts, result, std::nullopt));
  const double pos = TRY(db::guarded([&]() -> Result<double> {
    SQLite::Statement st(*conn, "SELECT pos FROM mission_steps WHERE id=?1");
    st.bind(1, step_id);
    if (!st.executeStep()) return fail("the step is not in the store");
    return st.getColumn(0).getDouble();
  }));
  const std::optional<double> next = TRY(next_position(*conn, chat_id, pos));
  // With steps at 2.0 and 3.0, a step added after the first lands at 2.5, and another added after
  // the first lands at 2.25. After a last step at 3.0 it lands at 4.0.
  const double at = next ? (pos + *next) / 2.0 : pos + 1.0;
  TRY_VOID(db::guarded([&]() -> Result<void> {
    SQLite::Statement ins(*conn, kInsertStep);
    ins.bind(1, chat_id);
    ins.bind(2, at);
    ins.bind(3, title);
    ins.exec();
    return {};
  }));
  return tx.commit();
}

Result<db::Session> open_step_chat(const db::Db& db, const std::string& chat_id, std::size_t n, std::int64_t step_id,
                                   std::int64_t attempts, const std::string& result) {
  // The chat has to exist first, because the update stores its id. The number n only goes into the
  // title.
  db::Session chat = TRY(db::create_session(db, fmt::format("mission step {}", n), chat_id));
  TRY_VOID(update_step(db, step_id, kStepWorking, attempts, result, chat.id));
  return chat;
}

Result<std::optional<Mission>> reopen_mission(const db::Db& db, const std::string& chat_id) {
  std::optional<Mission> m = TRY(load_mission(db, chat_id));
  // Only the stored row changes, not m: a paused mission is returned as "paused" while the table
  // says "running", so the caller can still tell what it was.
  if (m && m->status != kMissionDone) TRY_VOID(set_mission_status(db, chat_id, kMissionRunning));
  return m;
}

std::size_t count_steps_with_status(const std::vector<MissionStep>& steps, std::string_view word) {
  std::size_t n = 0;
  for (const auto& s : steps) n += s.status == word ? 1 : 0;
  return n;
}

// Loading treats a missing mission as a normal answer; callers that cannot go on without one use
// this to get an error instead.
Result<Mission> require_mission(std::optional<Mission> mission) {
  if (!mission) return fail(Error(std::string(kMissionGone)));
  return std::move(*mission);
}

Result<void> save_step(const db::Db& db, std::int64_t step_id, std::string_view status, std::int64_t attempts,
                       const std::string& result, const std::optional<std::string>& child_id) {
  // The lambda owns copies of its arguments, and status becomes a string because a view would only
  // point at the caller's text.
  return db::with_db(db, [step_id, status = std::string(status), attempts, result, child_id](const db::Db& d) {
    return update_step(d, step_id, status, attempts, result, child_id);
  });
}

Result<Mission> reload_mission(const db::Db& db, const std::string& chat_id) {
  auto loaded = db::with_db(db, [chat_id](const db::Db& d) { return load_mission(d, chat_id); });
  // Task and SQLite errors pass through unchanged; only a load that succeeded and found nothing
  // becomes kMissionGone.
  if (!loaded) return tl::unexpected(std::move(loaded.error()));
  return require_mission(std::move(*loaded));
}

Result<db::Session> open_mission_chat(const db::Db& db, const std::string& chat_id, const std::string& title) {
  // The title comes first and the mission chat second in create_session, the reverse of this
  // function's order. No step row is touched.
  return db::with_db(db, [chat_id, title](const db::Db& d) { return db::create_session(d, title, chat_id); });
}

}  // namespace tarnwick::server::mission_run
