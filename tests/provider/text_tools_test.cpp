// The text tool-call parser: both written forms, object cutting and ids.
#include "provider/text_tools.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include <fmt/format.h>

namespace tarnwick::provider {
namespace {

// One row of the table below. `arguments` is compared as parsed JSON, so spacing and member order
// do not matter; it is not read when `tool` is null.
struct ParseCase {
  const char* name;
  const char* candidate;
  const char* tool;  // nullptr: no call
  const char* arguments;
};

// In the JSON form a name that is not a string is passed over for `tool`. `arguments` beats
// `parameters`, and without either the remaining members are the arguments. Arguments given as
// text are parsed if they hold JSON, and otherwise wrapped as {"raw": ...}.
TEST(TextToolCalls, ParseTable) {
  // In the tag form one line feed is cut from each end of a value, so "\n\nline1\nline2\n\n" keeps
  // one on both sides. Numbers, booleans and arrays become JSON values, while null and quoted text
  // stay strings.
  const ParseCase cases[] = {
      // JSON form.
      {"name and arguments object", R"j( {"name":"read","arguments":{"path":"a"}} )j", "read", R"j({"path":"a"})j"},
      {"tool with parameters text", R"j({"tool":"bash","parameters":"{\"cmd\":\"ls\"}"})j", "bash", R"j({"cmd":"ls"})j"},
      {"arguments text not json", R"j({"name":"bash","arguments":"ls -la"})j", "bash", R"j({"raw":"ls -la"})j"},
      {"arguments wins over parameters", R"j({"name":"x","arguments":[1],"parameters":{"a":1}})j", "x", "[1]"},
      {"remaining members become arguments", R"j({"name":"grep","pattern":"a}b","path":"."})j", "grep",
       R"j({"path":".","pattern":"a}b"})j"},
      {"number name falls to tool", R"j({"name":7,"tool":"ls"})j", "ls", "{}"},
      {"function member", R"j({"function":"edit","arguments":{}})j", "edit", "{}"},
      {"no name", R"j({"arguments":{}})j", nullptr, nullptr},
      {"text after object", R"j({"name":"a"} trailing)j", nullptr, nullptr},
      {"truncated object", R"j({"name":"read","arguments":{"path":)j", nullptr, nullptr},
      {"plain json parses (the loop filters names)", R"j({"name":"Alice","age":30})j", "Alice", R"j({"age":30})j"},
      // Tag form.
      {"tag form quoted padded name", "<function= 'write' >\n<parameter=path>\na.txt\n</parameter>\n</function>",
       "write", R"j({"path":"a.txt"})j"},
      {"tag form name with blank", "<function=my tool><parameter=a>1</parameter>", nullptr, nullptr},
      {"tag form without closing >", "<function=read", nullptr, nullptr},
      {"no function marker", "just words", nullptr, nullptr},
      {"tag values by type",
       "<function=t><parameter=n>42</parameter><parameter=b>true</parameter><parameter=l>[1, 2]</parameter>"
       "<parameter=z>null</parameter><parameter=w>two words</parameter><parameter=s>\"q\"</parameter></function>",
       "t", R"j({"b":true,"l":[1,2],"n":42,"s":"\"q\"","w":"two words","z":"null"})j"},
      {"multi-line value keeps inner line feeds", "<function=w><parameter=c>\n\nline1\nline2\n\n</parameter>", "w",
       R"j({"c":"\nline1\nline2\n"})j"},
      {"unclosed parameters end at the next one or the end",
       "<function=w><parameter=a>one <parameter=b>two</function><parameter=c>three", "w",
       R"j({"a":"one ","b":"two","c":"three"})j"},
      {"value ends at a line starting parameter=", "<function=w>\n<parameter=a>x\nparameter=b>y", "w",
       R"j({"a":"x","b":"y"})j"},
      {"later key replaces earlier, empty key allowed", "<function=w><parameter=a>1</parameter><parameter=a>2"
       "</parameter><parameter=>e</parameter>", "w", R"j({"":"e","a":2})j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parse_text_tool_calls(c.candidate);
    // Rejected rows must give no call at all. The name is streamed only when the check fails,
    // which is when `got` holds a call, so the dereference is valid.
    if (!c.tool) {
      EXPECT_FALSE(got) << got->name;
      continue;
    }
    // A failure here leaves the whole test, so the rows after it are not run.
    ASSERT_TRUE(got);
    EXPECT_EQ(got->name, c.tool);
    EXPECT_EQ(got->arguments, json::parse(c.arguments));
  }
}

// The same "Alice" text is a valid call in the table above, where no filter is passed. With one, a
// name it refuses makes the parser return nothing.
TEST(TextToolCalls, OfferedNamesFilter) {
  // The transparent comparator lets the set be searched with a string_view without building a
  // string.
  const std::set<std::string, std::less<>> offered = {"read", "bash"};
  auto is_offered = [&](std::string_view n) { return offered.count(n) > 0; };
  EXPECT_FALSE(parse_text_tool_calls(R"j({"name":"Alice","age":30})j", is_offered));
  auto call = parse_text_tool_calls(R"j({"name":"read","path":"x"})j", is_offered);
  ASSERT_TRUE(call);
  EXPECT_EQ(call->arguments, json::parse(R"j({"path":"x"})j"));
}

// The scan has to follow strings and escapes, not just count braces. In "x}\"y" the brace is text
// and the escaped quote does not end the string; in "\\" the backslash is itself escaped, so the
// next quote does.
TEST(TextToolCalls, FindJsonObject) {
  const std::string_view text = R"j(CALL {"a":"x}\"y","b":{"c":"\\"}} tail)j";
  // Offset 5 is the opening brace just after "CALL ". The search starts exactly there and does not
  // look ahead for one, as the call with offset 0 shows.
  auto obj = find_json_object(text, 5);
  ASSERT_TRUE(obj);
  EXPECT_EQ(*obj, R"j({"a":"x}\"y","b":{"c":"\\"}})j");
  EXPECT_EQ(json::parse(*obj)["a"], "x}\"y");
  EXPECT_FALSE(find_json_object(text, 0));                       // not a '{'
  EXPECT_FALSE(find_json_object(text, text.size()));             // outside the text
  // The single closing brace ends the inner object, leaving the outer one open.
  EXPECT_FALSE(find_json_object(R"j({"a":{"b":1})j", 0));        // never closes
  // The only closing brace is inside a string value, so it does not close the object.
  EXPECT_FALSE(find_json_object(R"j({"a":"}"   )j", 0));         // brace in an unfinished string
  // The result is a cut piece of text, not checked JSON, so a caller still has to parse it and
  // handle failure.
  EXPECT_EQ(find_json_object("{[}]", 0).value_or(""), "{[}");    // brackets are not tracked
}

// An id starts with the process id and ends with the call's index. Two ids made for index 0 still
// differ, so calls from separate replies in one process do not collide.
TEST(TextToolCalls, CallIds) {
  const std::string prefix = fmt::format("txt_{}_", static_cast<long>(::getpid()));
  const std::string a = text_call_id(0), b = text_call_id(1), c = text_call_id(0);
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(a.rfind(prefix, 0), 0u);
  EXPECT_TRUE(a.ends_with("_0"));
  EXPECT_TRUE(b.ends_with("_1"));
  EXPECT_NE(a, c);
}

}  // namespace
}  // namespace tarnwick::provider
