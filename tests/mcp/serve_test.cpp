// The MCP server mode's pure parts: the text-argument reader and the answer
// records.
#include "mcp/serve.h"

#include <gtest/gtest.h>

namespace tarnwick::mcp_serve {
namespace {

// A value is returned only when the arguments are an object whose named member is a string with
// something left after trimming. A number, null, array, missing key or non-object gives nullopt.
TEST(StringArg, TakesOnlyNonBlankTextTrimmed) {
  struct Case {
    json arguments;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {json{{"task", "  fix it\n"}}, "fix it"},
      {json{{"task", "\u3000fix\u00a0"}}, "fix"},  // Unicode white space too
      {json{{"task", " \t\r\n"}}, std::nullopt},
      {json{{"task", ""}}, std::nullopt},
      {json{{"task", 3}}, std::nullopt},
      {json{{"task", nullptr}}, std::nullopt},
      {json{{"task", json::array({"fix"})}}, std::nullopt},
      {json{{"other", "fix"}}, std::nullopt},
      {json::array({"task"}), std::nullopt},
      {json("task"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(string_arg(c.arguments, "task"), c.want) << c.arguments.dump();
}

// Whole strings are compared, so member order and the lack of spaces count as well as the values.
TEST(Answers, WriteTheirMembersInNameOrderAndCopyTheIdUnchanged) {
  EXPECT_EQ(util::json::dump(result_response(json("a"), json::object())), R"({"id":"a","jsonrpc":"2.0","result":{}})");
  // An id may even be an object with a fraction in it; it comes back as 1.5.
  EXPECT_EQ(util::json::dump(result_response(json{{"k", 1.5}}, json::array())),
            R"({"id":{"k":1.5},"jsonrpc":"2.0","result":[]})");
  // A null id is written out, not dropped.
  EXPECT_EQ(util::json::dump(error_response(nullptr, kParseError, "parse error: x")),
            R"({"error":{"code":-32700,"message":"parse error: x"},"id":null,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace tarnwick::mcp_serve
