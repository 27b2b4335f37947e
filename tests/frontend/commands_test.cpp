/*
 * Feeds typed lines to parse_command and usage_message and checks both answers, so that a line
 * ends up as a command, a usage text or neither. A first test walks a table of lines with edge
 * cases for trimming, aliases, arguments and counts, a second covers words that take no argument,
 * and a third pins the size, some rows and the names of command_table. Expected usage texts come
 * from one helper, so the wording around a form is stated once. The tests share no state and can
 * run in any order.
 */
#include "frontend/commands.h"

#include <set>

#include <gtest/gtest.h>

namespace tarnwick::commands {
namespace {

// What a typed line becomes: a command, a usage text, or a message for the
// agent (neither).
struct LineCase {
  std::string line;
  std::optional<Command> command;
  std::optional<std::string> usage;
};

std::string usage_of(std::string_view form) {
  // The form goes in verbatim, so a case that expects a usage text also pins the placeholders,
  // such as "[n] <task>".
  return "usage: " + std::string(form) + " \u2014 see /help for all commands";
}

// Command names match by exact case, so /HELP goes to the agent, while a mission kind or a level
// may be in other case: EXPLORE and Ultra are accepted. Fixed argument words are exact again:
// "/mission Status" is a goal and "/undo Force" gets the usage text. The alias /q has no usage
// text of its own, so "/q now" is a message where "/quit now" is a usage error.
TEST(SlashCommands, LinesToCommandUsageOrAgent) {
  const std::optional<Command> none;
  const std::optional<std::string> to_agent;
  // The /deep rows pin how a count is told from a task. 1 and 5 are taken as counts, 0 and 6 give
  // the usage text, and "+2" counts as 2. "-1", a lone "+" and a number too long to convert stay
  // part of the task, with no count set. /parallel gives a count of 2, and spaces inside its task
  // are kept.
  const std::vector<LineCase> cases = {
      {"  /help  ", Help{}, to_agent},
      {"/?", Help{}, to_agent},
      {"/HELP", none, to_agent},
      {"/quit", Quit{}, to_agent},
      {"/q", Quit{}, to_agent},
      {"/quit now", none, usage_of("/quit")},
      {"/q now", none, to_agent},
      {"/", none, to_agent},
      {"/ help", none, usage_of("/help")},
      {"/nosuch thing", none, to_agent},
      {"hello /help", none, to_agent},
      {"\u3000/plan\u00a0", Plan{}, to_agent},  // Unicode white space is trimmed
      {"/team", none, usage_of("/team <goal>")},
      {"/team    build a game", Team{"build a game"}, to_agent},
      {"/company ship it", Company{"ship it"}, to_agent},
      {"/resume", none, usage_of("/resume <id|n>")},
      {"/resume 3", Resume{"3"}, to_agent},
      {"/diff", Diff{std::nullopt}, to_agent},
      {"/diff abc", Diff{"abc"}, to_agent},
      {"/deep fix the parser", Deep{std::nullopt, "fix the parser"}, to_agent},
      {"/deep 4 fix it", Deep{4u, "fix it"}, to_agent},
      {"/deep 1 fix it", Deep{1u, "fix it"}, to_agent},
      {"/deep 5 fix it", Deep{5u, "fix it"}, to_agent},
      {"/deep 6 fix it", none, usage_of("/deep [n] <task>")},
      {"/parallel fix  it", Deep{2u, "fix  it"}, to_agent},
      {"/parallel", none, usage_of("/parallel <task>")},
      {"/deep 0 fix it", none, usage_of("/deep [n] <task>")},
      {"/deep 3", none, usage_of("/deep [n] <task>")},
      {"/deep", none, usage_of("/deep [n] <task>")},
      {"/deep -1 fix it", Deep{std::nullopt, "-1 fix it"}, to_agent},
      {"/deep +2 fix it", Deep{2u, "fix it"}, to_agent},
      {"/deep + fix it", Deep{std::nullopt, "+ fix it"}, to_agent},
      {"/deep 99999999999999999999999 x", Deep{std::nullopt, "99999999999999999999999 x"}, to_agent},
      {"/parallel fix it", Deep{2u, "fix it"}, to_agent},
      {"/parallel", none, usage_of("/parallel <task>")},
      {"/mission status", MissionCtl{"status"}, to_agent},
      {"/mission stop", MissionCtl{"stop"}, to_agent},
      {"/mission resume", MissionCtl{"resume"}, to_agent},
      {"/mission Status", Mission{std::nullopt, "Status"}, to_agent},
      {"/mission EXPLORE the auth code", Mission{MissionKind::Explore, "the auth code"}, to_agent},
      {"/mission explore", none, usage_of("/mission [kind] <goal> | status | stop | resume")},
      {"/mission", none, usage_of("/mission [kind] <goal> | status | stop | resume")},
      {"/mission merge fix the branch", Mission{MissionKind::MergePr, "fix the branch"}, to_agent},
      {"/mission merge_pr x", Mission{MissionKind::MergePr, "x"}, to_agent},
      {"/mission commit x", Mission{MissionKind::Commit, "x"}, to_agent},
      {"/mission custom x", Mission{MissionKind::Custom, "x"}, to_agent},
      {"/mission refactor the db", Mission{std::nullopt, "refactor the db"}, to_agent},
      {"/brivane", Brivane{std::nullopt}, to_agent},
      {"/brivane Ultra", Brivane{BrivaneLevel::ultra}, to_agent},
      {"/brivane off", Brivane{BrivaneLevel::off}, to_agent},
      {"/brivane max", none, usage_of("/brivane [level]")},
      {"/undo", Undo{}, to_agent},
      {"/undo force", UndoForce{}, to_agent},
      {"/undo Force", none, usage_of("/undo")},
      {"/undo now", none, usage_of("/undo")},
      {"/skill install", none, usage_of("/skill install <path|url>")},
      {"/skill Install x", none, usage_of("/skill install <path|url>")},
      {"/skill install  https://x.test/s.md ", SkillInstall{"https://x.test/s.md"}, to_agent},
      {"/edit main.rs", none, usage_of("/edit <file> <what>")},
      {"/edit main.rs add logging", Edit{"main.rs", "add logging"}, to_agent},
      {"/permissions", Permissions{""}, to_agent},
      {"/permissions revoke 2", Permissions{"revoke 2"}, to_agent},
      {"/models", Model{std::nullopt}, to_agent},
      {"/model gpt-x", Model{"gpt-x"}, to_agent},
      {"/export", Export{std::nullopt}, to_agent},
      {"/export out.md --force", Export{"out.md --force"}, to_agent},
      {"/turbo", Turbo{std::nullopt}, to_agent},
      {"/turbo go fast", Turbo{"go fast"}, to_agent},
      {"/stop", Stop{}, to_agent},
      {"/stop it", none, usage_of("/stop")},
  };
  // Both functions get the same line, so a row also proves that the other answer stays empty: a
  // command comes without a usage text, and a usage text without a command.
  for (const auto& c : cases) {
    EXPECT_EQ(parse_command(c.line), c.command) << c.line;
    EXPECT_EQ(usage_message(c.line), c.usage) << c.line;
  }
}

TEST(SlashCommands, EveryPlainWordParses) {
  for (const auto* word : {"sessions", "new", "clear", "todos", "usage", "gaps", "init", "build",
                           "compact", "redo", "fork", "skills", "review", "debt"}) {
    // For these words one extra argument is enough to turn the command into a usage text: "/new"
    // parses, "/new x" answers with the usage of "/new". The first check asks for presence only,
    // not for which command comes back.
    const std::string line = std::string("/") + word;
    EXPECT_TRUE(parse_command(line)) << line;
    EXPECT_EQ(usage_message(line + " x"), usage_of(line)) << line;
  }
}

TEST(SlashCommands, TableRowsAreFixed) {
  const auto table = command_table();
  // A wrong size ends the test here, before the fixed indexes up to 28 are read. Adding, removing
  // or moving a row means updating the count and the indexes below.
  ASSERT_EQ(table.size(), 33u);
  EXPECT_EQ(table.front().name, "build");
  EXPECT_EQ(table[19].name, "brivane");  // kept after "plan", as the palette lists it
  EXPECT_EQ(table[28].desc, "Plan \u2192 parallel workers \u2192 review \u2192 synthesis");
  EXPECT_EQ(table[17].desc, "List or take back saved \"always allow\" answers");
  // A set drops duplicates, so its size equals the 33 rows only while every name is unique.
  std::set<std::string> names;
  for (const auto& row : table) {
    names.insert(row.name);
    EXPECT_FALSE(row.desc.empty()) << row.name;
    // Every row's bare form is a command or a usage text, never a message.
    const std::string line = "/" + row.name;
    // A command that needs an argument passes through its usage text, the others through the
    // parsed command.
    EXPECT_TRUE(parse_command(line) || usage_message(line)) << row.name;
  }
  EXPECT_EQ(names.size(), 33u);
  // These spellings parse, as the first test shows, but get no row of their own beside quit, help
  // and model.
  EXPECT_FALSE(names.count("q") || names.count("?") || names.count("models"));
}

}  // namespace
}  // namespace tarnwick::commands
