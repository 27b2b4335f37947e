// The built-in tool definitions as the model receives them, and the list
// operations of a request's tool list.
#include "tools/catalogue.h"

#include <stdlib.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/shell.h"

namespace tarnwick::tools {
namespace {

// Reduces a list to its tool names in list order, so one vector comparison checks which tools are
// there, how many, and in what order.
std::vector<std::string> names(const ToolSpecs& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.function.name);
  return out;
}

// Returns a reference into `list`, so the list must outlive the result; the callers pass a local
// that stays in scope. An unknown name throws, which GoogleTest reports as a failure of the
// running test.
const ToolSpec& find(const ToolSpecs& list, std::string_view name) {
  for (const auto& s : list)
    if (s.function.name == name) return s;
  throw std::runtime_error("no such tool");
}

// The shell text is passed in, so the expected `bash` description does not depend on the shells
// installed on the machine.
TEST(Catalogue, ElevenToolsWithTheirExactDescriptions) {
  const auto list = builtin_tool_specs_with_shell("bash (POSIX syntax and tools)");
  // Order counts as well as membership. The table below only looks up the names it lists, so this
  // comparison is what notices an added tool.
  EXPECT_EQ(names(list), (std::vector<std::string>{"bash", "read", "write", "edit", "glob", "grep", "webfetch", "list",
                                                   "todo", "ask_user", "check_page"}));
  // Adjacent literals join into one string, so the space that ends a piece is part of the
  // description. The text given to the builder appears in the first row, between "Run a shell
  // command with " and the full stop.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"bash",
       "Run a shell command with bash (POSIX syntax and tools). Prefer the file tools. background:true for servers "
       "(gives a job id); {job} reads its output, {job, stop:true} stops it."},
      {"read", "Read a file's numbered lines (offset: first line; limit: 500). outline:true = its functions/types with lines."},
      {"write", "Create or overwrite a file with the given content."},
      {"edit",
       "Replace old_str with new_str in a file (copy old_str from the file; it must match once unless replace_all). "
       "edits: several {old_str,new_str} at once."},
      {"glob", "Find files by glob, e.g. **/*.rs (respects .gitignore)."},
      {"grep", "Regex search in files (respects .gitignore); gives path:line matches."},
      {"webfetch", "Fetch a URL as text, or search the web with `query`."},
      {"list", "List a folder (one level)."},
      {"todo", "This chat's todo list for long work: add (content), complete/remove (id)."},
      {"ask_user",
       "Ask the user; ends your turn. Answers: text or {label,description}, max 6. Several questions: "
       "questions:[{question,header,options,multi_select}], max 4."},
      {"check_page",
       "Open a page (a file, or http://localhost:PORT/ of a running app) at phone and desktop width; lists what is "
       "broken, fix it all. expect_text: names it must show. look: true also shows you screenshots, to judge the "
       "design."},
  };
  for (const auto& [name, description] : cases) {
    SCOPED_TRACE(std::string(name));
    const auto& spec = find(list, name);
    EXPECT_EQ(spec.type, "function");
    EXPECT_EQ(spec.function.description, description);
  }
}

// The list is built for `sh`, yet the first row still finds a tool called `bash`: the shell
// changes the description, not the tool's name.
TEST(Catalogue, ParametersSerialiseWithSortedKeys) {
  const auto list = builtin_tool_specs_with_shell("sh (POSIX syntax and tools)");
  // Object keys are in alphabetical order at each level, but arrays keep their own order. In
  // `write`, `content` comes before `path` under `properties`, while `required` stays
  // ["path","content"].
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"bash",
       R"({"properties":{"background":{"type":"boolean"},"command":{"type":"string"},"job":{"type":"string"},)"
       R"("stop":{"type":"boolean"},"timeout_secs":{"type":"integer"}},"type":"object"})"},
      {"read",
       R"({"properties":{"limit":{"type":"integer"},"offset":{"type":"integer"},"outline":{"type":"boolean"},)"
       R"("path":{"type":"string"}},"required":["path"],"type":"object"})"},
      {"write",
       R"({"properties":{"content":{"type":"string"},"path":{"type":"string"}},"required":["path","content"],"type":"object"})"},
      {"edit",
       R"({"properties":{"edits":{"items":{"type":"object"},"type":"array"},"new_str":{"type":"string"},)"
       R"("old_str":{"type":"string"},"path":{"type":"string"},"replace_all":{"type":"boolean"}},)"
       R"("required":["path"],"type":"object"})"},
      {"glob", R"({"properties":{"path":{"type":"string"},"pattern":{"type":"string"}},"required":["pattern"],"type":"object"})"},
      {"grep",
       R"({"properties":{"case_insensitive":{"type":"boolean"},"path":{"type":"string"},"pattern":{"type":"string"}},)"
       R"("required":["pattern"],"type":"object"})"},
      {"webfetch", R"({"properties":{"query":{"type":"string"},"url":{"type":"string"}},"type":"object"})"},
      {"list", R"({"properties":{"path":{"type":"string"}},"type":"object"})"},
      {"todo",
       R"({"properties":{"content":{"type":"string"},"id":{"type":"string"},)"
       R"("op":{"enum":["add","list","complete","remove"],"type":"string"}},"required":["op"],"type":"object"})"},
      {"ask_user",
       R"({"properties":{"multi_select":{"type":"boolean"},"options":{"type":"array"},"question":{"type":"string"},)"
       R"("questions":{"type":"array"}},"type":"object"})"},
      {"check_page",
       R"({"properties":{"expect_text":{"items":{"type":"string"},"type":"array"},"look":{"type":"boolean"},)"
       R"("path":{"type":"string"}},"type":"object"})"},
  };
  for (const auto& [name, params] : cases) {
    SCOPED_TRACE(std::string(name));
    // Compares the dumped text, so key order and spacing count too.
    EXPECT_EQ(util::json::dump(find(list, name).function.parameters), params);
  }
  // The record itself keeps its declared field order.
  EXPECT_EQ(provider::serialize_tool_spec(find(list, "list")),
            R"({"type":"function","function":{"name":"list","description":"List a folder (one level).",)"
            R"("parameters":{"properties":{"path":{"type":"string"}},"type":"object"}}})");
}

// Covers both the text made from a given path, where "/usr/bin/bash" gives "bash (POSIX syntax and
// tools)", and the choice the process makes for itself.
TEST(Catalogue, ShellTextNamesTheShellCommandsRunIn) {
  EXPECT_EQ(shell_text("/usr/bin/bash"), "bash (POSIX syntax and tools)");
  EXPECT_EQ(shell_text("/bin/sh"), "sh (POSIX syntax and tools)");
  // The process's own choice is one of the POSIX shells and never cmd.exe.
  const auto desc = builtin_tool_specs().front().function.description;
  // The description is checked on either side of the shell's name, because the name itself depends
  // on the machine.
  EXPECT_THAT(desc, testing::StartsWith("Run a shell command with "));
  EXPECT_THAT(desc, testing::HasSubstr(" (POSIX syntax and tools). Prefer the file tools."));
  EXPECT_THAT(desc, testing::Not(testing::HasSubstr("cmd")));
  // Byte-stable from one request to the next: the shell is chosen once per
  // process, so a later change of TARNWICK_SHELL does not reach the list.
  std::string first, second;
  // All specs are joined into one string, so a change in any tool or in their order shows. This
  // must run before the variable is changed below.
  for (const auto& s : builtin_tool_specs()) first += provider::serialize_tool_spec(s);
  // The value is copied into a string because the pointer from getenv may not survive the setenv
  // below. An empty optional means the variable was not set, which differs from being set to "".
  const char* old_env = std::getenv("TARNWICK_SHELL");
  const std::optional<std::string> saved = old_env ? std::optional<std::string>(old_env) : std::nullopt;
  const bool bash_chosen = desc.starts_with("Run a shell command with bash ");
  // Asks for the shell that is not in use: `sh` when the description names bash, else `bash`.
  // Asking for the current one would give equal lists even if the choice were made again.
  ASSERT_EQ(::setenv("TARNWICK_SHELL", bash_chosen ? "sh" : "bash", 1), 0);
  for (const auto& s : builtin_tool_specs()) second += provider::serialize_tool_spec(s);
  // Restored before the comparison, so a failing check cannot leave the changed variable to later
  // tests in this process.
  if (saved) ::setenv("TARNWICK_SHELL", saved->c_str(), 1);
  else ::unsetenv("TARNWICK_SHELL");
  EXPECT_EQ(first, second);
  // The other shell is there to be chosen, so a fresh choice would differ.
  EXPECT_EQ(shell_text(shell::choose_shell(bash_chosen ? "sh" : "bash", "/usr/local/bin:/usr/bin:/bin")),
            bash_chosen ? "sh (POSIX syntax and tools)" : "bash (POSIX syntax and tools)");
}

// Starts from the eleven built-in tools and appends four more, so the filter is tried on both
// kinds.
TEST(Catalogue, PlanModeKeepsOnlyTheReadOnlyToolsInListOrder) {
  auto list = builtin_tool_specs_with_shell("bash (POSIX syntax and tools)");
  // None of these four may pass the filter. `mcp__files__read` ends in "read" and is still
  // dropped, so a partial name match would fail here.
  ToolSpecs extra{tool_spec("browser_navigate", "", json::object()), tool_spec("mcp__files__read", "", json::object()),
                  tool_spec("spawn", "", json::object()), tool_spec("agent", "", json::object())};
  // The extra specs are moved in and their source is left empty. They go at the end: 11 + 4 = 15,
  // with the first new one at index 11 and the last at 14.
  append_tool_specs(list, std::move(extra));
  EXPECT_TRUE(extra.empty());
  ASSERT_EQ(list.size(), 15u);
  EXPECT_EQ(list[11].function.name, "browser_navigate");
  EXPECT_EQ(list[14].function.name, "agent");

  // With false, five tools remain, in the order they had in the full list. With true, nothing is
  // filtered and all 15 come back.
  EXPECT_EQ(names(keep_read_only_tools(list, false)),
            (std::vector<std::string>{"read", "glob", "grep", "webfetch", "list"}));
  EXPECT_EQ(keep_read_only_tools(list, true), list);
}

// The callable's value is passed through, and an exception from it counts as false and does not
// reach the caller.
TEST(Catalogue, FlagOrFalse) {
  std::mutex mu;
  // The same mutex serves all three calls. It is not recursive, so a lock left held by one call
  // would block the next on this thread.
  EXPECT_TRUE(flag_or_false(mu, [] { return true; }));
  EXPECT_FALSE(flag_or_false(mu, [] { return false; }));
  // The return type is spelled out because a body that only throws would be deduced as returning
  // void, which is no flag.
  EXPECT_FALSE(flag_or_false(mu, []() -> bool { throw std::runtime_error("broken"); }));
  // The lock was released in every case.
  EXPECT_TRUE(mu.try_lock());
  // The successful try_lock above took the mutex, and destroying a locked mutex is undefined
  // behaviour.
  mu.unlock();
}

}  // namespace
}  // namespace tarnwick::tools
