// The mission store against a real SQLite file: replacement of a chat's
// mission, step positions, the step update's kept child chat, reading order,
// reopening and the "mission gone" error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agents/mission_store.h"
#include "core/db.h"
#include "core/sessions.h"
#include "support/temp_dir.h"

namespace tarnwick::server::mission_run {
namespace {

// Runs the mission store against a SQLite store opened in a temporary directory, with one new chat
// per test. The helpers work on that chat: begin and load go through the store's own functions,
// while positions and scalar read the tables with plain SQL, so a test can hold what the functions
// return against what was stored. A failed begin or load records the failure and hands back an
// empty Mission, so the test body carries on. Where a test runs its own SQL, the locked connection
// sits in an inner block or helper that ends before the next store call.
class MissionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = db::open_store(tmp_.path() / "data");
    // A fatal failure here makes gtest skip the test body, so no test runs with an unopened db_ or
    // an empty chat_.
    ASSERT_TRUE(opened) << opened.error().one_line();
    db_ = *opened;
    auto s = db::create_session(db_, "mission chat");
    ASSERT_TRUE(s);
    chat_ = s->id;
  }
  Mission begin(const std::vector<std::string>& titles, std::string goal = "the goal", bool deep = false) {
    auto m = begin_mission(db_, chat_, goal, titles, deep);
    EXPECT_TRUE(m) << m.error().one_line();
    EXPECT_TRUE(m && *m);
    // The result has two layers: the outer one is false on an error, the inner one when there is
    // no mission. Both are tested before the double dereference.
    return m && *m ? **m : Mission{};
  }
  Mission load() {
    auto m = load_mission(db_, chat_);
    EXPECT_TRUE(m && *m);
    return m && *m ? **m : Mission{};
  }
  // (title, pos) of the chat's steps in stored order.
  std::vector<std::pair<std::string, double>> positions() {
    std::vector<std::pair<std::string, double>> out;
    auto conn = db::lock_connection(db_);
    // The id breaks ties between equal positions, which makes the order repeatable.
    SQLite::Statement st(*conn, "SELECT title, pos FROM mission_steps WHERE session_id=?1 ORDER BY pos, id");
    st.bind(1, chat_);
    while (st.executeStep()) out.emplace_back(st.getColumn(0).getString(), st.getColumn(1).getDouble());
    return out;
  }
  std::int64_t scalar(const std::string& sql) {
    auto conn = db::lock_connection(db_);
    SQLite::Statement st(*conn, sql);
    // The SQL passed in must contain ?1, because the chat id is bound to it on every call.
    st.bind(1, chat_);
    // -1 stands for "no row". A COUNT query yields a row even when nothing matches, so there an
    // empty table reads as 0, not -1.
    return st.executeStep() ? st.getColumn(0).getInt64() : -1;
  }

  // Members are destroyed in reverse order, so db_ goes before tmp_ and the fixture lets go of the
  // store before its directory is removed.
  testsupport::TempDir tmp_;
  db::Db db_;
  std::string chat_;
};

TEST_F(MissionStore, NewMissionReplacesTheOldOne) {
  begin({"old one", "old two"}, "old goal", true);
  // The old mission is made deep and paused so that a value carried over into the new one would
  // show up in the checks below.
  ASSERT_TRUE(set_mission_status(db_, chat_, "paused"));
  {
    // Back-dates the old row. Both missions can start within the same clock tick, so without this
    // a kept created_at could not be told from a fresh one.
    auto conn = db::lock_connection(db_);
    conn->exec("UPDATE missions SET created_at=1, updated_at=1");
  }
  const Mission m = begin({"first", "second", "third"}, "new goal", false);
  EXPECT_EQ(m.goal, "new goal");
  EXPECT_EQ(m.status, "running");
  EXPECT_FALSE(m.deep);
  ASSERT_EQ(m.steps.size(), 3u);
  for (const auto& s : m.steps) {
    EXPECT_EQ(s.status, "pending");
    EXPECT_EQ(s.attempts, 0);
    EXPECT_EQ(s.result, "");
    EXPECT_EQ(s.child_id, std::nullopt);
  }
  EXPECT_EQ(positions(),
            (std::vector<std::pair<std::string, double>>{{"first", 1.0}, {"second", 2.0}, {"third", 3.0}}));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM missions WHERE session_id=?1"), 1);
  EXPECT_GT(scalar("SELECT created_at FROM missions WHERE session_id=?1"), 1);
  // A difference of 0 means both times were stamped with the same value when the mission was
  // replaced.
  EXPECT_EQ(scalar("SELECT created_at - updated_at FROM missions WHERE session_id=?1"), 0);
}

TEST_F(MissionStore, AddedStepsTakeMidpoints) {
  const Mission m = begin({"one", "two", "three"});
  // A new step goes halfway to its next neighbour: (2 + 3) / 2 = 2.5. The step after the last one
  // has no neighbour and gets 3 + 1 = 4. The second insert after "two" now finds 2.5 as the
  // neighbour and lands on (2 + 2.5) / 2 = 2.25, so the latest insert stands closest to its step.
  ASSERT_TRUE(insert_step_after(db_, chat_, m.steps[1].id, 2, "report two", "after two"));
  ASSERT_TRUE(insert_step_after(db_, chat_, m.steps[2].id, 1, "report three", "after three"));
  ASSERT_TRUE(insert_step_after(db_, chat_, m.steps[1].id, 3, "report two again", "right after two"));
  EXPECT_EQ(positions(), (std::vector<std::pair<std::string, double>>{{"one", 1.0},
                                                                      {"two", 2.0},
                                                                      {"right after two", 2.25},
                                                                      {"after two", 2.5},
                                                                      {"three", 3.0},
                                                                      {"after three", 4.0}}));
  const Mission after = load();
  // The insert also closes the step it follows, storing done, the attempts and the report. The
  // second call for the same step overwrites the first, hence 3 and "report two again".
  EXPECT_EQ(after.steps[1].status, "done");
  EXPECT_EQ(after.steps[1].attempts, 3);
  EXPECT_EQ(after.steps[1].result, "report two again");
  EXPECT_EQ(after.steps[2].status, "pending");
  // A step that is not stored adds nothing and changes nothing.
  EXPECT_FALSE(insert_step_after(db_, chat_, 999999, 1, "x", "ghost"));
  EXPECT_EQ(positions().size(), 6u);
}

// A statement that fails part-way through a mission's start or a step's
// insert leaves the store as it was: no half-replaced mission, no step
// marked done without the step added after it.
TEST_F(MissionStore, AStatementFailingPartWayChangesNothing) {
  const Mission m = begin({"one", "two"}, "old goal");
  {
    // RAISE(ABORT) undoes just the failing statement and leaves earlier ones of an open
    // transaction in place. The old state can therefore survive only if the store rolls back the
    // whole operation.
    auto conn = db::lock_connection(db_);
    (*conn).exec(
        "CREATE TRIGGER refuse_boom BEFORE INSERT ON mission_steps WHEN NEW.title = 'boom' "
        "BEGIN SELECT RAISE(ABORT, 'boom refused'); END");
  }
  const std::vector<std::pair<std::string, double>> before = {{"one", 1.0}, {"two", 2.0}};

  // "boom" is the second of three steps, so the failure comes after "first" has been accepted and
  // there is partial work to undo.
  auto replaced = begin_mission(db_, chat_, "new goal", {"first", "boom", "third"}, true);
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().one_line().find("boom refused"), std::string::npos) << replaced.error().one_line();
  Mission now = load();
  EXPECT_EQ(now.goal, "old goal");
  EXPECT_FALSE(now.deep);
  EXPECT_EQ(positions(), before);

  auto added = insert_step_after(db_, chat_, m.steps[0].id, 2, "report one", "boom");
  ASSERT_FALSE(added);
  EXPECT_NE(added.error().one_line().find("boom refused"), std::string::npos) << added.error().one_line();
  now = load();
  // Pending, 0 attempts and an empty result show that the update to done went away together with
  // the refused insert.
  EXPECT_EQ(now.steps[0].status, "pending");
  EXPECT_EQ(now.steps[0].attempts, 0);
  EXPECT_EQ(now.steps[0].result, "");
  EXPECT_EQ(positions(), before);
}

TEST_F(MissionStore, UpdateKeepsTheChildChatUnlessGiven) {
  const Mission m = begin({"one", "two"});
  // Opening the step's chat does two things: it creates a child session titled from the step
  // number 2, and it marks the step working with that session's id.
  auto child = open_step_chat(db_, chat_, 2, m.steps[1].id, 1, "");
  ASSERT_TRUE(child) << child.error().one_line();
  EXPECT_EQ(child->title, "mission step 2");
  EXPECT_EQ(child->parent_id, chat_);
  Mission after = load();
  EXPECT_EQ(after.steps[1].status, "working");
  EXPECT_EQ(after.steps[1].child_id, child->id);
  // nullopt means "leave the child chat alone", not "clear it"; status, attempts and result are
  // still written.
  ASSERT_TRUE(update_step(db_, m.steps[1].id, "pending", 1, "report", std::nullopt));
  after = load();
  EXPECT_EQ(after.steps[1].child_id, child->id);
  EXPECT_EQ(after.steps[1].result, "report");
  // A given id replaces the stored one, even though no chat called ses_other was created here.
  ASSERT_TRUE(save_step(db_, m.steps[1].id, "done", 2, "report 2", std::string("ses_other")));
  after = load();
  EXPECT_EQ(after.steps[1].child_id, "ses_other");
  EXPECT_EQ(after.steps[1].status, "done");
  EXPECT_EQ(after.steps[1].attempts, 2);
  auto reported = store_step_report(db_, chat_, m.steps[0].id, 1, "first report");
  ASSERT_TRUE(reported && *reported);
  // The step was pending until now, so working comes from storing the report. The returned mission
  // already holds the new values.
  EXPECT_EQ((*reported)->steps[0].status, "working");
  EXPECT_EQ((*reported)->steps[0].result, "first report");
}

TEST_F(MissionStore, EqualPositionsReadInIdOrder) {
  // A mission without steps is valid; it gives load a mission to find while the step rows are
  // written by hand.
  begin({});
  {
    auto conn = db::lock_connection(db_);
    // The three rows share position 1.0, and the titles are not in alphabetical order, so sorting
    // by title would put "a second" first and fail.
    for (const char* t : {"b first", "a second", "c third"}) {
      SQLite::Statement st(
          *conn, "INSERT INTO mission_steps (session_id, pos, title, status) VALUES (?1, 1.0, ?2, 'pending')");
      st.bind(1, chat_);
      st.bind(2, t);
      st.exec();
    }
  }
  const Mission m = load();
  ASSERT_EQ(m.steps.size(), 3u);
  EXPECT_EQ(m.steps[0].title, "b first");
  EXPECT_EQ(m.steps[1].title, "a second");
  EXPECT_EQ(m.steps[2].title, "c third");
  EXPECT_LT(m.steps[0].id, m.steps[2].id);
}

TEST_F(MissionStore, ReopenAndMissingMissions) {
  // A missing mission is an empty success for load and reopen but an error for reload, so callers
  // of the first two must test the inner value as well.
  auto none = load_mission(db_, "ses_nobody");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  auto gone = reload_mission(db_, "ses_nobody");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().one_line(), "the mission of this chat is gone (was the chat deleted?)");
  EXPECT_EQ(*reopen_mission(db_, "ses_nobody"), std::nullopt);

  begin({"one"});
  ASSERT_TRUE(set_mission_status(db_, chat_, "paused"));
  auto reopened = reopen_mission(db_, chat_);
  ASSERT_TRUE(reopened && *reopened);
  EXPECT_EQ((*reopened)->status, "paused");  // the record before the update
  EXPECT_EQ(load().status, "running");

  auto done = set_status_and_reload(db_, chat_, "done");
  ASSERT_TRUE(done && *done);
  EXPECT_EQ((*done)->status, "done");
  // A finished mission is returned but not set running again, unlike the paused one above.
  reopened = reopen_mission(db_, chat_);
  ASSERT_TRUE(reopened && *reopened);
  EXPECT_EQ((*reopened)->status, "done");
  EXPECT_EQ(load().status, "done");
}

TEST_F(MissionStore, DeletedChatTakesItsMission) {
  begin({"one", "two"});
  ASSERT_TRUE(db::delete_session(db_, chat_));
  auto gone = reload_mission(db_, chat_);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().one_line(), std::string(kMissionGone));
  // 0 shows that the step rows went with the chat, not just the mission row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM mission_steps WHERE session_id=?1"), 0);
}

}  // namespace
}  // namespace tarnwick::server::mission_run
