/*
 * Exercises sessions, projects and the workspace lookup against a fresh test store for each case.
 * A session takes its project from its parent or from the current project, and the project's
 * folder then decides the session's workspace, with a cache in between. Results separate failure
 * from absence: an unknown id is a successful call with an empty answer. Where the public calls
 * cannot reach a state, such as a fixed timestamp or a failing delete, the tests write SQL
 * directly and read the tables back.
 */
#include "core/sessions.h"

#include <gtest/gtest.h>

#include "core/messages.h"
#include "core/todo.h"
#include "db_test_support.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A missing parent is written as null rather than left out, so readers can count on all the keys
// being there.
TEST(Sessions, JsonFormHasEightKeysInOrder) {
  db::Session s{"ses_1", "t", std::nullopt, 1, 2, "prj_1", true, false};
  EXPECT_EQ(util::json::dump(ordered_json(s)),
            R"({"id":"ses_1","title":"t","parent_id":null,"created_at":1,"updated_at":2,"project_id":"prj_1",)"
            R"("pinned":true,"archived":false})");
}

TEST(Sessions, CreateTakesProjectFromParentOrCurrent) {
  testing::TestStore s;
  // No current project has been set yet, so the session has none.
  auto top_none = db::create_session(s.db, "a");
  ASSERT_TRUE(top_none);
  EXPECT_FALSE(top_none->project_id);

  db::set_current_project(s.db, "prj_cur");
  auto top = db::create_session(s.db, "b");
  ASSERT_TRUE(top);
  EXPECT_EQ(top->project_id, "prj_cur");
  EXPECT_FALSE(top->pinned);
  EXPECT_EQ(top->created_at, top->updated_at);
  // Four characters of "ses_" plus sixteen more.
  EXPECT_EQ(top->id.size(), 4u + 16u);

  // The current project must now differ from the parent's, or the child's project would not show
  // which of the two was used.
  db::set_current_project(s.db, "prj_other");
  auto child = db::create_session(s.db, "c", top->id);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->project_id, "prj_cur");  // the parent's, not the current one
  EXPECT_EQ(child->parent_id, top->id);

  // An unknown parent is accepted and its id is stored as given. The project stays empty and does
  // not fall back to prj_other, which is still current.
  auto orphan = db::create_session(s.db, "d", std::string("ses_gone"));
  ASSERT_TRUE(orphan);
  EXPECT_EQ(orphan->parent_id, "ses_gone");
  EXPECT_FALSE(orphan->project_id);

  EXPECT_EQ(*db::get_session(s.db, child->id), *child);
}

TEST(Sessions, UnknownIdIsNoError) {
  testing::TestStore s;
  EXPECT_TRUE(db::list_sessions(s.db)->empty());
  // There are two layers here: the outer result says whether the query ran, the inner optional
  // whether a row was found. The delete below works the same way with a bool.
  auto got = db::get_session(s.db, "ses_none");
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_TRUE(db::rename_session(s.db, "ses_none", "x"));
  auto deleted = db::delete_session(s.db, "ses_none");
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(*deleted);
}

TEST(Sessions, ListIsMostRecentlyUpdatedFirst) {
  testing::TestStore s;
  auto a = *db::create_session(s.db, "a");
  auto b = *db::create_session(s.db, "b");
  // The fixed times put a (100) ahead of b (50), so b can come first only through the new
  // timestamp set by the rename. Without them both sessions could share one creation millisecond.
  s.exec("UPDATE sessions SET updated_at=100 WHERE id='" + a.id + "'");
  s.exec("UPDATE sessions SET updated_at=50 WHERE id='" + b.id + "'");
  ASSERT_TRUE(db::rename_session(s.db, b.id, "b2"));  // updated_at = now
  auto list = *db::list_sessions(s.db);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b.id);
  EXPECT_EQ(list[0].title, "b2");
  EXPECT_GT(list[0].updated_at, 100);
}

// The delete takes messages, mission and steps with the session, leaves
// todos and usage, and is all or nothing.
TEST(Sessions, DeleteIsAtomicAndLeavesTodosAndUsage) {
  testing::TestStore s;
  auto ses = *db::create_session(s.db, "doomed");
  auto keep = *db::create_session(s.db, "kept");
  // Both sessions get the same rows, so a delete that forgot to filter by session would show up as
  // lost rows of the kept one.
  for (const auto& id : {ses.id, keep.id}) {
    ASSERT_TRUE(db::append_message(s.db, id, "user", {db::Part::text("hi")}));
    s.exec("INSERT INTO missions (session_id, goal, status, created_at, updated_at) VALUES ('" + id +
           "', 'g', 'running', 1, 1)");
    s.exec("INSERT INTO mission_steps (session_id, pos, title, status) VALUES ('" + id + "', 1, 's', 'pending')");
    s.exec("INSERT INTO usage (session_id, day, requests) VALUES ('" + id + "', 1, 1)");
  }
  todo::apply_op(s.todos, ses.id, todo::TodoOp::add("stays"));

  // A trigger that fails the final delete: nothing of the session may go.
  s.exec("CREATE TRIGGER block BEFORE DELETE ON sessions BEGIN SELECT RAISE(ABORT, 'blocked'); END");
  auto blocked = db::delete_session(s.db, ses.id);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().one_line(), "blocked");
  // RAISE(ABORT) undoes only the statement that failed. Deletes made earlier in the same
  // transaction come back only if the whole transaction is rolled back, which these counts check.
  EXPECT_EQ(s.query("SELECT count(*) FROM messages WHERE session_id='" + ses.id + "'"), "1");
  EXPECT_EQ(s.query("SELECT count(*) FROM mission_steps WHERE session_id='" + ses.id + "'"), "1");
  EXPECT_EQ(s.query("SELECT count(*) FROM missions WHERE session_id='" + ses.id + "'"), "1");
  s.exec("DROP TRIGGER block");

  auto deleted = db::delete_session(s.db, ses.id);
  ASSERT_TRUE(deleted) << deleted.error().one_line();
  EXPECT_TRUE(*deleted);
  // The counts have no session filter: the one row left in each table belongs to the kept session,
  // and usage still has both.
  EXPECT_EQ(s.query("SELECT count(*) FROM sessions"), "1");
  EXPECT_EQ(s.query("SELECT count(*) FROM messages"), "1");
  EXPECT_EQ(s.query("SELECT count(*) FROM missions"), "1");
  EXPECT_EQ(s.query("SELECT count(*) FROM mission_steps"), "1");
  EXPECT_EQ(s.query("SELECT count(*) FROM usage"), "2");
  EXPECT_EQ(todo::list_todos(s.todos, ses.id)->size(), 1u);
  ASSERT_TRUE(db::delete_todos(s.todos, ses.id));
  EXPECT_TRUE(todo::list_todos(s.todos, ses.id)->empty());
}

TEST(Sessions, AncestorsStopAtSixteen) {
  testing::TestStore s;
  std::optional<std::string> parent;
  std::vector<std::string> ids;
  // Each session is the child of the one before, so ids[0] is the root and ids[19] the deepest.
  for (int i = 0; i < 20; ++i) {
    auto ses = *db::create_session(s.db, "s", parent);
    ids.push_back(ses.id);
    parent = ses.id;
  }
  auto chain = *db::session_ancestors(s.db, ids.back());
  ASSERT_EQ(chain.size(), 16u);
  for (std::size_t i = 0; i < 16; ++i) {
    // An entry pairs a session with its parent, starting at the session asked for: chain[0] is
    // (ids[19], ids[18]) and chain[15] is (ids[4], ids[3]). The limit leaves ids[3] without an
    // entry of its own.
    EXPECT_EQ(chain[i].first, ids[19 - i]);
    EXPECT_EQ(chain[i].second, ids[18 - i]);
  }
  auto root = *db::session_ancestors(s.db, ids.front());
  // The session itself is counted, so a root gives one entry with no parent.
  ASSERT_EQ(root.size(), 1u);
  EXPECT_FALSE(root[0].second);
  EXPECT_TRUE(db::session_ancestors(s.db, "ses_none")->empty());

  // A chain that reaches a missing parent stops at the last existing session.
  auto orphan = *db::create_session(s.db, "o", std::string("ses_gone"));
  auto orphan_chain = *db::session_ancestors(s.db, orphan.id);
  ASSERT_EQ(orphan_chain.size(), 1u);
  EXPECT_EQ(orphan_chain[0].second, "ses_gone");
}

TEST(Projects, OneProjectPerCanonicalFolderAndCaseMatters) {
  testing::TestStore s;
  testing::TempDir tmp;
  const fs::path app = tmp / "App";
  fs::create_directories(app);
  // App and app have to be two folders, so this needs a case-sensitive file system.
  fs::create_directories(tmp / "app");
  fs::create_directory_symlink(app, tmp / "link");

  auto p1 = db::ensure_project(s.db, app);
  ASSERT_TRUE(p1) << p1.error().one_line();
  EXPECT_EQ(p1->name, "App");
  EXPECT_EQ(p1->root, app.string());
  EXPECT_EQ(p1->id.substr(0, 4), "prj_");

  // A trailing slash, a symlink and dot segments all resolve to the same canonical folder. Whole
  // projects are compared, so the stored name and root also stay those of the first registration.
  for (const fs::path& spelling : {fs::path(app.string() + "/"), tmp / "link", tmp / "." / "App" / ".." / "App"}) {
    auto again = db::ensure_project(s.db, spelling);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *p1) << spelling;
  }
  auto lower = db::ensure_project(s.db, tmp / "app");
  ASSERT_TRUE(lower);
  EXPECT_NE(lower->id, p1->id);  // Linux paths are case-sensitive
  EXPECT_EQ(s.query("SELECT count(*) FROM projects"), "2");
  EXPECT_EQ(s.query("SELECT root_key FROM projects WHERE id='" + p1->id + "'"), fs::canonical(app).string());
}

TEST(Projects, AFolderRegisteredMeanwhileByAnotherProcessIsTheAnswer) {
  testing::TestStore s;
  // The other process's insert lands between the lookup and this insert:
  // a trigger of this connection plays it.
  s.exec(
      "CREATE TEMP TRIGGER other_process BEFORE INSERT ON main.projects WHEN NEW.id <> 'prj_other' BEGIN "
      "INSERT INTO projects (id, name, root, root_key, created_at) VALUES ('prj_other', 'other', NEW.root, "
      "NEW.root_key, 1); END");
  // The trigger's row takes the same root_key just before this insert, so the insert cannot add a
  // second row for the folder. The call has to return the row that got there first, under its own
  // id and name, rather than an error. The trigger's WHEN clause leaves its own insert out.
  auto p = db::ensure_project(s.db, "/srv/shared/app");
  ASSERT_TRUE(p) << p.error().one_line();
  EXPECT_EQ(p->id, "prj_other");
  EXPECT_EQ(p->name, "other");
  EXPECT_EQ(s.query("SELECT count(*) FROM projects"), "1");
}

TEST(Projects, MissingFolderAndRootHaveKeysAndNames) {
  testing::TestStore s;
  auto missing = db::ensure_project(s.db, "/no/such/Place/");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->name, "Place");
  // A folder that does not exist has no canonical form, so the path is kept as passed, trailing
  // slash included. The name still skips that slash.
  EXPECT_EQ(missing->root, "/no/such/Place/");
  EXPECT_EQ(db::root_key("/no/such/Place/"), "/no/such/Place/");  // exactly as passed

  auto root = db::ensure_project(s.db, "/");
  ASSERT_TRUE(root);
  // "/" has no last component, so the path itself serves as the name.
  EXPECT_EQ(root->name, "/");

  // The byte 0xFF is never valid UTF-8 and becomes U+FFFD, which is EF BF BD.
  EXPECT_EQ(db::root_key(std::string("/no/\xff/x")), "/no/\xEF\xBF\xBD/x");
}

TEST(Workspace, FolderCheckedOnEveryCallAndNoAnswerNotCached) {
  testing::TestStore s;
  testing::TempDir tmp;
  const fs::path proj = tmp / "proj";
  const fs::path fallback = tmp / "default";
  fs::create_directories(proj);
  auto p = *db::ensure_project(s.db, proj);
  // The current project matters only while a session is created: the first one gets the project,
  // and the one made after the reset has none.
  db::set_current_project(s.db, p.id);
  auto ses = *db::create_session(s.db, "s");
  db::set_current_project(s.db, std::nullopt);
  auto bare = *db::create_session(s.db, "bare");

  db::WorkspaceCache cache;
  EXPECT_EQ(db::session_workspace(s.db, cache, fallback, ses.id), proj);
  // The outer optional says whether an entry exists, the inner one whether that entry has a
  // folder.
  EXPECT_EQ(cache.cached_session_workspace(ses.id), std::optional<std::optional<std::string>>(proj.string()));

  // The cache holds the path, not the fact that it exists. Removing the folder gives the fallback
  // at once, and creating it again brings the project folder back without touching the cache.
  fs::remove(proj);
  EXPECT_EQ(db::session_workspace(s.db, cache, fallback, ses.id), fallback);
  EXPECT_TRUE(cache.cached_session_workspace(ses.id));  // the entry stays
  fs::create_directories(proj);
  EXPECT_EQ(db::session_workspace(s.db, cache, fallback, ses.id), proj);

  // No project: "no folder" is cached.
  EXPECT_EQ(db::session_workspace(s.db, cache, fallback, bare.id), fallback);
  // std::in_place builds an entry that holds "no folder"; a plain nullopt would mean that there is
  // no entry.
  EXPECT_EQ(cache.cached_session_workspace(bare.id), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));

  // Unknown session: no answer, not cached, so a later row is found.
  EXPECT_EQ(db::session_workspace(s.db, cache, fallback, "ses_later"), fallback);
  EXPECT_FALSE(cache.cached_session_workspace("ses_later"));
  s.exec("INSERT INTO sessions (id, title, created_at, updated_at, project_id) VALUES ('ses_later', 't', 1, 1, '" +
         p.id + "')");
  // Had the earlier miss been cached, this would still answer with the fallback.
  EXPECT_EQ(db::session_workspace(s.db, cache, fallback, "ses_later"), proj);

  cache.clear();
  EXPECT_FALSE(cache.cached_session_workspace(ses.id));
}

}  // namespace
}  // namespace tarnwick
