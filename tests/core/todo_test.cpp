#include "core/todo.h"

#include <regex>

#include <gtest/gtest.h>

#include "db_test_support.h"

namespace tarnwick {
namespace {

using todo::TodoOp;
using todo::TodoResult;

struct TodoTest : ::testing::Test {
  testing::TestStore s;
  const std::string ses = "ses_a";

  // The items come back in the order they were added, which is also the order that number
  // references count.
  std::vector<todo::TodoItem> add_three() {
    std::vector<todo::TodoItem> items;
    for (const char* c : {"one", "two", "three"}) items.push_back(*todo::apply_op(s.todos, ses, TodoOp::add(c)).item);
    return items;
  }
};

TEST_F(TodoTest, AddThenListGivesExactJson) {
  auto added = todo::apply_op(s.todos, ses, TodoOp::add("write tests"));
  ASSERT_EQ(added.kind, TodoResult::Kind::added);
  // The id differs on each run, so its shape is checked here and its value is spliced into the
  // expected JSON.
  EXPECT_TRUE(std::regex_match(added.item->id, std::regex("todo_[0-9a-f]{16}")));
  EXPECT_EQ(added.dump(), R"({"op":"added","item":{"id":")" + added.item->id +
                              R"(","content":"write tests","completed":false}})");
  auto listed = todo::apply_op(s.todos, ses, TodoOp::list());
  EXPECT_EQ(listed.dump(), R"({"op":"listed","items":[{"id":")" + added.item->id +
                               R"(","content":"write tests","completed":false}]})");
  EXPECT_EQ(todo::apply_op(s.todos, "ses_empty", TodoOp::list()).dump(), R"({"op":"listed","items":[]})");
  auto empty = todo::apply_op(s.todos, ses, TodoOp::add(""));  // not checked
  EXPECT_EQ(empty.kind, TodoResult::Kind::added);
}

// Every reference form against three todos of one session.
TEST_F(TodoTest, ReferenceForms) {
  auto items = add_three();
  auto other = *todo::apply_op(s.todos, "ses_b", TodoOp::add("theirs")).item;
  // Two ids sharing a prefix longer than "todo_": find the longest common one.
  auto common = [](const std::string& a, const std::string& b) {
    std::size_t n = 0;
    while (n < a.size() && a[n] == b[n]) ++n;
    return n;
  };
  // A prefix of this length fits both the first and the second item, so it must resolve to
  // nothing.
  std::size_t shared01 = common(items[0].id, items[1].id);
  // This is the shortest prefix that only the first item has: one character more than the longest
  // run it shares with either of the others. If it shares 5 and 6 characters with them, the result
  // is 7.
  std::size_t unique0 = std::max(common(items[0].id, items[1].id), common(items[0].id, items[2].id)) + 1;

  struct Case {
    std::string ref;
    std::optional<std::size_t> want;  // index into items, or not found
  };
  // References count from 1 and want is an index from 0, so "2" means items[1]. Surrounding blanks
  // and leading # signs are ignored, even two of them, and numbers outside 1 to 3 find nothing.
  const std::vector<Case> cases = {
      {"2", 1},
      {"#2", 1},
      {" #2 ", 1},
      {"##3", 2},
      {"0", std::nullopt},
      {"4", std::nullopt},
      {items[2].id, 2},
      {"  " + items[0].id + "\t", 0},
      {items[0].id.substr(0, unique0), 0},
      {items[0].id.substr(5, 6), std::nullopt},  // a prefix must start at "todo_"
      {items[0].id.substr(0, shared01), std::nullopt},  // shared by at least two: ambiguous
      {"", std::nullopt},
      {other.id, std::nullopt},  // another session's todo
  };
  for (const auto& c : cases) {
    auto got = todo::resolve_reference(items, c.ref);
    // This asks whether an index is present, not whether it is nonzero; index 0 is a valid
    // expectation.
    if (c.want) {
      ASSERT_TRUE(got) << "'" << c.ref << "'";
      EXPECT_EQ(got->id, items[*c.want].id) << "'" << c.ref << "'";
    } else {
      EXPECT_FALSE(got) << "'" << c.ref << "'";
    }
  }
}

TEST_F(TodoTest, CompleteAndRemoveAnswerExactly) {
  auto items = add_three();
  auto done = todo::apply_op(s.todos, ses, TodoOp::complete(" #2 "));
  EXPECT_EQ(done.dump(), R"({"op":"completed","item":{"id":")" + items[1].id +
                             R"(","content":"two","completed":true}})");
  EXPECT_EQ(todo::apply_op(s.todos, ses, TodoOp::complete(items[1].id)).kind, TodoResult::Kind::completed);  // again

  // The answer repeats the reference exactly as given, blanks included, although the lookup trims
  // it.
  EXPECT_EQ(todo::apply_op(s.todos, ses, TodoOp::complete(" 4 ")).dump(), R"({"op":"not_found","id":" 4 "})");
  EXPECT_EQ(todo::apply_op(s.todos, ses, TodoOp::remove("0")).dump(), R"({"op":"not_found","id":"0"})");

  auto other = *todo::apply_op(s.todos, "ses_b", TodoOp::add("theirs")).item;
  EXPECT_EQ(todo::apply_op(s.todos, ses, TodoOp::remove(other.id)).kind, TodoResult::Kind::not_found);
  EXPECT_EQ(todo::list_todos(s.todos, "ses_b")->size(), 1u);

  EXPECT_EQ(todo::apply_op(s.todos, ses, TodoOp::remove("1")).dump(), R"({"op":"removed","id":")" + items[0].id + "\"}");
  auto left = *todo::list_todos(s.todos, ses);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].id, items[1].id);
  EXPECT_TRUE(left[0].completed);
  EXPECT_EQ(left[1].id, items[2].id);
}

TEST_F(TodoTest, FailingStatementGivesFailedWithSqliteMessage) {
  {
    // The inner scope gives the connection back before apply_op needs it.
    auto conn = db::lock_connection(s.todos);
    conn->exec("DROP TABLE todos");
  }
  auto r = todo::apply_op(s.todos, ses, TodoOp::add("x"));
  EXPECT_EQ(r.dump(), R"({"op":"failed","error":"no such table: todos"})");
  EXPECT_EQ(todo::apply_op(s.todos, ses, TodoOp::complete("1")).kind, TodoResult::Kind::failed);
  // delete_todos has no result kind to carry the failure and returns it as an error instead.
  EXPECT_FALSE(db::delete_todos(s.todos, ses));
}

TEST(TodoOps, ParseTable) {
  struct Case {
    const char* json;
    bool ok;
    TodoOp::Kind kind;
    const char* value;
  };
  // For accepted input, value is the expected content or id. For rejected input it is a fragment
  // of the error text, and kind is not looked at. Unknown fields such as x are ignored, field
  // order does not matter, and a numeric id is refused because it must be a string.
  const Case cases[] = {
      {R"({"op":"add","content":"c"})", true, TodoOp::Kind::add, "c"},
      {R"({"content":"c","op":"add","x":1})", true, TodoOp::Kind::add, "c"},
      {R"({"op":"list"})", true, TodoOp::Kind::list, ""},
      {R"({"op":"complete","id":"#2"})", true, TodoOp::Kind::complete, "#2"},
      {R"({"op":"remove","id":"todo_1"})", true, TodoOp::Kind::remove, "todo_1"},
      {R"({"op":"add"})", false, TodoOp::Kind::add, "missing field `content`"},
      {R"({"op":"complete","id":2})", false, TodoOp::Kind::add, "`id`"},
      {R"({"op":"clear"})", false, TodoOp::Kind::add, "unknown variant `clear`"},
      {R"({"id":"1"})", false, TodoOp::Kind::add, "missing field `op`"},
      {R"([1])", false, TodoOp::Kind::add, "expected an object"},
  };
  for (const auto& c : cases) {
    auto r = todo::parse_op(json::parse(c.json));
    ASSERT_EQ(bool(r), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(r->kind, c.kind) << c.json;
      // Only add fills content; the other operations use id, which stays empty for list.
      EXPECT_EQ(c.kind == TodoOp::Kind::add ? r->content : r->id, c.value) << c.json;
    } else {
      EXPECT_TRUE(r.error().mentions(c.value)) << c.json << " -> " << r.error().one_line();
    }
  }
}

}  // namespace
}  // namespace tarnwick
