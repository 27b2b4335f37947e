/*
 * Checks how tool calls under other names are mapped onto the built-in tools.
 * `normalize_tool_call` finds the tool whatever the case or separators of the name, then renames
 * arguments, and gives `nullopt` when nothing needs changing. `accepts_call_name` matches a name
 * or its mapped form against the offered tools, and `offered_names_predicate` binds that list for
 * repeated use.
 */
#include <gtest/gtest.h>

#include "engine/tool_aliases.h"

namespace tarnwick::tool_aliases {
namespace {

TEST(ToolAliases, NamesAndArgumentsMapOntoBuiltInTools) {
  struct Case {
    const char* name;
    json args;
    std::optional<std::pair<std::string, json>> expected;
  };
  // An argument already present wins: `view` turns `filename` into `path` and leaves `file` alone,
  // and `rg` prefers `query` to `regex`. Arguments that are no object become the default path for
  // `ls`. A built-in name is still rewritten if its arguments need it, as with `edit`.
  const std::vector<Case> cases = {
      {"Read_File", {{"file_path", "a.txt"}}, {{"read", {{"path", "a.txt"}}}}},
      {"run-terminal-command", {{"cmd", "ls"}}, {{"bash", {{"command", "ls"}}}}},
      {"read file", {{"path", "p"}, {"file_path", "q"}}, {{"read", {{"path", "p"}, {"file_path", "q"}}}}},
      {"view", {{"filename", "a"}, {"file", "b"}}, {{"read", {{"path", "a"}, {"file", "b"}}}}},
      {"search", {{"query", "x"}}, {{"grep", {{"pattern", "x"}}}}},
      {"web_search", {{"query", "x"}}, {{"webfetch", {{"query", "x"}}}}},
      {"ls", json(nullptr), {{"list", {{"path", "."}}}}},
      {"ls", json("some text"), {{"list", {{"path", "."}}}}},
      {"list_dir", {{"directory", "src"}}, {{"list", {{"path", "src"}}}}},
      {"str_replace", {{"old_string", "a"}, {"new_string", "b"}}, {{"edit", {{"old_str", "a"}, {"new_str", "b"}}}}},
      {"edit", {{"old_text", "a"}, {"new_text", "b"}}, {{"edit", {{"old_str", "a"}, {"new_str", "b"}}}}},
      {"write_file", {{"text", "hi"}}, {{"write", {{"content", "hi"}}}}},
      {"rg", {{"regex", "r"}, {"query", "q"}}, {{"grep", {{"pattern", "q"}, {"regex", "r"}}}}},
      {"glob", {{"regex", "r"}}, {{"glob", {{"pattern", "r"}}}}},
      {"TodoWrite", {{"todos", json::array()}}, {{"todo", {{"todos", json::array()}}}}},
      {"webfetch", {{"url", "u"}}, std::nullopt},
      {"todo", {{"todos", 1}}, std::nullopt},
      {"mcp__github__create_issue", {{"file", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_tool_call(c.name, c.args), c.expected) << c.name;
}

TEST(ToolAliases, RenameArgNeverOverwrites) {
  json o = {{"a", 1}, {"b", 2}};
  rename_arg(o, "a", "b");
  EXPECT_EQ(o, (json{{"a", 1}, {"b", 2}}));
  rename_arg(o, "a", "c");
  EXPECT_EQ(o, (json{{"b", 2}, {"c", 1}}));
  // A missing source key changes nothing, so no empty `d` appears.
  rename_arg(o, "zzz", "d");
  EXPECT_EQ(o, (json{{"b", 2}, {"c", 1}}));
}

TEST(ToolAliases, TextCallsAcceptedOnlyForOfferedTools) {
  const std::vector<std::string> offered = {"read", "bash", "mcp_search"};
  EXPECT_TRUE(accepts_call_name("read", offered));
  EXPECT_TRUE(accepts_call_name("Read_File", offered));
  EXPECT_TRUE(accepts_call_name("mcp_search", offered));
  EXPECT_FALSE(accepts_call_name("write_file", offered));  // maps to write, which is not offered
  EXPECT_FALSE(accepts_call_name("Alice", offered));
  EXPECT_FALSE(accepts_call_name("", offered));
  // `shell` passes as another name for an offered tool; `edit` is a real tool but not on this
  // list.
  const auto pred = offered_names_predicate(offered);
  EXPECT_TRUE(pred("shell"));
  EXPECT_FALSE(pred("edit"));
}

}  // namespace
}  // namespace tarnwick::tool_aliases
