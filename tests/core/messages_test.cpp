/*
 * Checks how message parts are turned into JSON and back, and how messages are appended to and
 * loaded from a session. The parts tests work on text alone; the others go through a store in a
 * temp folder, where a row is written by append_message or planted by raw SQL and then read with
 * load_messages. Planted rows create states that appending wouldn't produce on demand, such as
 * stamps in the future or broken JSON.
 */
#include "core/messages.h"

#include <gtest/gtest.h>

#include "core/sessions.h"
#include "db_test_support.h"

namespace tarnwick {
namespace {

// Members are initialized in declaration order, so s has to come before ses, which is created in
// it.
struct MessagesTest : ::testing::Test {
  testing::TestStore s;
  db::Session ses = *db::create_session(s.db, "chat");
};

TEST(Parts, StoredFormIsCompactWithDeclaredKeyOrder) {
  std::vector<db::Part> parts = {
      db::Part::text("hi"),
      db::Part::reasoning("think"),
      db::Part::tool_call("call_1", "read", ordered_json::parse(R"({"path":"a","n":1})")),
      db::Part::tool_result("call_1", "out", false),
  };
  // Compared as exact text, so a change of key order or spacing fails here even if the parts would
  // still parse.
  EXPECT_EQ(db::serialize_parts(parts),
            R"([{"type":"text","text":"hi"},{"type":"reasoning","text":"think"},)"
            R"({"type":"tool_call","id":"call_1","name":"read","input":{"path":"a","n":1}},)"
            R"({"type":"tool_result","tool_id":"call_1","output":"out","is_error":false}])");
  EXPECT_EQ(*db::parse_parts(db::serialize_parts(parts)), parts);
}

// Key order and unknown keys are tolerated, but a missing field or one of the wrong type is
// refused: is_error given as 0 is not accepted for false.
TEST(Parts, ReaderRules) {
  struct Case {
    const char* json;
    bool ok;
    const char* error_part;
  };
  const Case cases[] = {
      {R"([{"text":"t","type":"text"}])", true, ""},                  // type anywhere
      {R"([{"type":"text","text":"t","extra":1}])", true, ""},        // unknown keys ignored
      {R"([{"type":"tool_call","id":"1","name":"n","input":"s"}])", true, ""},  // input: any JSON
      {R"([{"type":"image","text":"t"}])", false, "unknown variant `image`"},
      {R"([{"text":"t"}])", false, "missing field `type`"},
      {R"([{"type":"tool_result","tool_id":"1","output":"o"}])", false, "missing field `is_error`"},
      {R"([{"type":"tool_result","tool_id":"1","output":"o","is_error":0}])", false, "`is_error`"},
      {R"({"type":"text","text":"t"})", false, "expected an array"},
      {"not json", false, "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto r = db::parse_parts(c.json);
    EXPECT_EQ(bool(r), c.ok) << c.json;
    // The text is checked only when a case failed as intended; a wrong outcome has already been
    // reported above.
    if (!r && !c.ok) {
      EXPECT_TRUE(r.error().mentions(c.error_part)) << c.json << " -> " << r.error().one_line();
    }
  }
}

TEST_F(MessagesTest, AppendStoresAndLoadsEveryKind) {
  // "z" stands before "a" on purpose: a JSON type that sorts its keys would swap them and fail the
  // dump comparison below.
  ordered_json input = ordered_json::parse(R"({"z":1,"a":{"b":[1,2]}})");
  std::vector<db::Part> parts = {db::Part::text("hello"), db::Part::tool_call("c1", "bash", input),
                                 db::Part::tool_result("c1", "ok", true)};
  auto m = db::append_message(s.db, ses.id, "assistant", parts);
  ASSERT_TRUE(m) << m.error().one_line();
  EXPECT_EQ(m->id.substr(0, 4), "msg_");
  // A message without parts is allowed and stored as an empty array, not as NULL or an empty
  // string.
  auto empty = db::append_message(s.db, ses.id, "user", {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(s.query("SELECT parts FROM messages WHERE id='" + empty->id + "'"), "[]");

  auto loaded = *db::load_messages(s.db, ses.id);
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[0], *m);
  EXPECT_TRUE(loaded[1].parts.empty());
  const auto& call = std::get<db::Part::ToolCall>(loaded[0].parts[1].value);
  EXPECT_TRUE(call.input.is_object());  // an object, not a string
  EXPECT_EQ(util::json::dump(call.input), R"({"z":1,"a":{"b":[1,2]}})");
  EXPECT_EQ(util::json::dump(ordered_json(loaded[1])),
            R"({"id":")" + empty->id + R"(","session_id":")" + ses.id + R"(","role":"user","parts":[],"created_at":)" +
                std::to_string(empty->created_at) + "}");
}

// Within a session each message is at least 1 ms after the newest stored
// one, also when the clock stands still or stepped back.
TEST_F(MessagesTest, CreatedAtStrictlyIncreasesAndUpdatesSession) {
  // The planted row is 3,600,000 ms, one hour, ahead of the clock. Each append must then count on
  // from the newest stamp, giving future + 1, + 2 and + 3 instead of the current time.
  const std::int64_t future = db::now_ms() + 3'600'000;
  s.exec("INSERT INTO messages (id, session_id, role, parts, created_at) VALUES ('msg_future', '" + ses.id +
         "', 'user', '[]', " + std::to_string(future) + ")");
  std::vector<std::int64_t> stamps;
  for (int i = 0; i < 3; ++i) {
    auto m = db::append_message(s.db, ses.id, "user", {db::Part::text(std::to_string(i))});
    ASSERT_TRUE(m);
    stamps.push_back(m->created_at);
    auto updated = std::stoll(s.query("SELECT updated_at FROM sessions WHERE id='" + ses.id + "'"));
    // The session's time may not lag behind its newest message, even when that message's stamp is
    // ahead of the clock.
    EXPECT_GE(updated, m->created_at);
  }
  EXPECT_EQ(stamps, (std::vector<std::int64_t>{future + 1, future + 2, future + 3}));
  auto loaded = *db::load_messages(s.db, ses.id);
  ASSERT_EQ(loaded.size(), 4u);
  EXPECT_EQ(loaded[3].created_at, future + 3);

  // The newest stamp at the largest value saturates instead of overflowing.
  auto other = *db::create_session(s.db, "max");
  s.exec("INSERT INTO messages (id, session_id, role, parts, created_at) VALUES ('msg_max', '" + other.id +
         "', 'user', '[]', 9223372036854775807)");
  // One more than the largest 64-bit value would overflow, so the stamp stays at the maximum.
  // Here, and only here, two messages share a stamp.
  auto m = db::append_message(s.db, other.id, "user", {});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->created_at, INT64_MAX);
}

// The shared handle keeps its prepared statements between calls: a kept
// statement must hold no read of the file between uses (a checkpoint from
// another connection goes through and its writes are seen), and a failed
// use must leave the statements usable.
TEST_F(MessagesTest, KeptStatementsHoldNoReadAndRecoverAfterAFailure) {
  ASSERT_TRUE(db::append_message(s.db, ses.id, "user", {db::Part::text("one")}));
  // The foreign key refuses this insert between two good ones, so the next append has to work with
  // statements that have just failed.
  EXPECT_FALSE(db::append_message(s.db, "ses_missing", "user", {db::Part::text("lost")}));
  ASSERT_TRUE(db::append_message(s.db, ses.id, "assistant", {db::Part::text("two")}));

  SQLite::Database other(s.file().string(), SQLite::OPEN_READWRITE);
  EXPECT_EQ(testing::query_text(other, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");  // not busy: no reader left
  // The stamp lies far ahead of the clock, so this row sorts last and the next append must get
  // exactly one more, 9000000000001.
  other.exec("INSERT INTO messages (id, session_id, role, parts, created_at) VALUES ('msg_other', '" + ses.id +
             "', 'user', '[]', 9000000000000)");

  auto loaded = db::load_messages(s.db, ses.id);
  ASSERT_TRUE(loaded);
  ASSERT_EQ(loaded->size(), 3u);
  EXPECT_EQ(std::get<db::Part::Text>((*loaded)[0].parts.at(0).value).text, "one");
  EXPECT_EQ((*loaded)[1].role, "assistant");
  EXPECT_EQ((*loaded)[2].id, "msg_other");
  EXPECT_EQ(s.query("SELECT COUNT(*) FROM messages WHERE session_id='ses_missing'"), "0");
  // Repeated after loading, since the load statement could hold a read as well.
  EXPECT_EQ(testing::query_text(other, "PRAGMA wal_checkpoint(TRUNCATE)"), "0");

  // The next stamp follows the other connection's row: the kept MAX query
  // reads the file afresh.
  auto next = db::append_message(s.db, ses.id, "user", {});
  ASSERT_TRUE(next);
  EXPECT_EQ(next->created_at, 9000000000001);
}

// One bad row must not make the whole session unloadable. The reason is shown in place of the
// content, and the stored text stays as it was.
TEST_F(MessagesTest, UnreadableRowsLoadAsOneTextPart) {
  struct Case {
    const char* stored;
    const char* prefix;
  };
  const Case cases[] = {
      {"not json", "[unreadable message parts: invalid JSON"},
      {R"([{"type":"picture"}])", "[unreadable message parts: part 0: unknown variant `picture`"},
  };
  for (const auto& c : cases) {
    auto other = *db::create_session(s.db, "bad");
    s.exec(std::string("INSERT INTO messages (id, session_id, role, parts, created_at) VALUES ('") + db::new_id("msg") +
           "', '" + other.id + "', 'user', '" + c.stored + "', 1)");
    auto loaded = db::load_messages(s.db, other.id);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(loaded->size(), 1u);
    ASSERT_EQ((*loaded)[0].parts.size(), 1u);
    const auto& text = std::get<db::Part::Text>((*loaded)[0].parts[0].value).text;
    // rfind with position 0 can match only at the start, so this is a prefix test; the closing
    // bracket is checked on its own.
    EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << text;
    EXPECT_EQ(text.back(), ']');
    EXPECT_EQ(s.query("SELECT parts FROM messages WHERE session_id='" + other.id + "'"), c.stored);  // unchanged
  }
}

TEST_F(MessagesTest, InvalidUtf8OutputIsStoredWithReplacement) {
  // The byte 0xFF can't occur in UTF-8 and comes back as U+FFFD, the bytes EF BF BD. The literal
  // is split because "b" is a hex digit and would otherwise join the escape.
  auto m = db::append_message(s.db, ses.id, "tool", {db::Part::tool_result("c", std::string("a\xff" "b"), false)});
  ASSERT_TRUE(m) << m.error().one_line();
  auto loaded = *db::load_messages(s.db, ses.id);
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(std::get<db::Part::ToolResult>(loaded[0].parts[0].value).output, "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace tarnwick
