/*
 * Checks small helpers that build a tool spec, read a string argument, rank tools by search words
 * and print a schema property as a short signature. The tests pass literal values and compare
 * whole results, so they share no state and can run in any order. The ranking test builds its
 * tools with tool_spec, so it also relies on the name and description landing in the right fields.
 */
#include "tools/tool_helpers.h"

#include <gtest/gtest.h>

namespace tarnwick {
namespace {

using server::tool_exec::arg_trimmed_string;
using server::tool_exec::format_schema_property;
using server::tool_exec::score_mcp_tools;

TEST(ToolHelpers, ToolSpecIsAFunction) {
  const auto s = tools::tool_spec("x", "does x", json{{"type", "object"}});
  EXPECT_EQ(s.type, "function");
  EXPECT_EQ(s.function.name, "x");
  EXPECT_EQ(s.function.description, "does x");
  EXPECT_EQ(s.function.parameters, (json{{"type", "object"}}));
}

// Trimming also removes the ideographic space U+3000, not just ASCII blanks. A wrong type, a null,
// a missing key and arguments that are not an object all give an empty string, so the caller
// cannot tell them from a blank value.
TEST(ToolHelpers, ArgTrimmedString) {
  const json args = {{"a", " \t hi \u3000"}, {"n", 3}, {"z", nullptr}};
  EXPECT_EQ(arg_trimmed_string(args, "a"), "hi");
  EXPECT_EQ(arg_trimmed_string(args, "n"), "");
  EXPECT_EQ(arg_trimmed_string(args, "z"), "");
  EXPECT_EQ(arg_trimmed_string(args, "missing"), "");
  EXPECT_EQ(arg_trimmed_string(json::array({"a"}), "a"), "");
}

TEST(ToolHelpers, ScoreMcpTools) {
  const std::vector<provider::ToolSpec> defs = {
      tools::tool_spec("mcp__git__Commit", "Record changes in the repository", json::object()),
      tools::tool_spec("mcp__files__read", "Read a file; supports git LFS", json::object()),
      tools::tool_spec("mcp__web__fetch", "Fetch a page", json::object()),
  };
  struct Case {
    std::vector<std::string> words;
    std::vector<std::pair<std::string, std::uint32_t>> want;
  };
  // Scores add up over the words: `git` and `commit` are both in the first tool's name, giving 3 +
  // 3 = 6. Tools that score nothing are left out, and the comparison also fixes the order, highest
  // score first.
  const Case cases[] = {
      // Name 3, description 1, both 4; upper case in the tool matches.
      {{"commit"}, {{"mcp__git__Commit", 3}}},
      {{"repository"}, {{"mcp__git__Commit", 1}}},
      {{"git"}, {{"mcp__git__Commit", 3}, {"mcp__files__read", 1}}},
      {{"read"}, {{"mcp__files__read", 4}}},
      {{"git", "commit"}, {{"mcp__git__Commit", 6}, {"mcp__files__read", 1}}},
      {{"nothing"}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::uint32_t>> got;
    for (const auto& h : score_mcp_tools(defs, c.words)) got.emplace_back(h.spec->function.name, h.score);
    EXPECT_EQ(got, c.want) << testing::PrintToString(c.words);
  }
}

// The `?` marks a property that the required list does not name, and a null list makes every
// property optional. A type that is absent or is not a single string is printed as `any`.
TEST(ToolHelpers, FormatSchemaProperty) {
  const json required = {"path"};
  EXPECT_EQ(format_schema_property("path", json{{"type", "string"}}, required), "path: string");
  EXPECT_EQ(format_schema_property("depth", json::object(), required), "depth?: any");
  EXPECT_EQ(format_schema_property("depth", json{{"type", json::array({"string", "null"})}}, required), "depth?: any");
  EXPECT_EQ(format_schema_property("path", json{{"type", "string"}}, json()), "path?: string");
}

}  // namespace
}  // namespace tarnwick
