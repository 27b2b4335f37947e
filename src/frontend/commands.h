// Slash commands: the one parser every front end uses for lines that begin
// with "/", the terminal's command table and the "usage" answer for a known
// command typed with arguments that do not fit.
//
// Callers: parse first; when that gives nothing, ask `usage_message` and show
// it when there is one; otherwise the line is an ordinary message for the
// agent. A line whose first word names no command is always a message.
//
// Pure functions; safe on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/effort.h"

namespace tarnwick::commands {

// Numbering shared with the desktop window, the mission picker and the
// mission brief.
enum class MissionKind : std::uint8_t { Explore = 0, Commit = 1, MergePr = 2, Custom = 3 };

struct Team { std::string goal; bool operator==(const Team&) const = default; };          // /team <goal>
struct Company { std::string goal; bool operator==(const Company&) const = default; };       // /company <goal>
struct Plan { bool operator==(const Plan&) const = default; };                             // /plan
struct Build { bool operator==(const Build&) const = default; };                            // /build
struct Compact { bool operator==(const Compact&) const = default; };                          // /compact
struct Undo { bool operator==(const Undo&) const = default; };                             // /undo
struct UndoForce { bool operator==(const UndoForce&) const = default; };                        // /undo force
struct Redo { bool operator==(const Redo&) const = default; };                             // /redo
struct Fork { bool operator==(const Fork&) const = default; };                             // /fork
struct Resume { std::string reference; bool operator==(const Resume&) const = default; };   // /resume <id|n>
struct Diff { std::optional<std::string> reference; bool operator==(const Diff&) const = default; };  // /diff [id|n]
struct Skills { bool operator==(const Skills&) const = default; };                           // /skills
struct Quit { bool operator==(const Quit&) const = default; };                             // /quit, /q
struct Edit { std::string file; std::string what; bool operator==(const Edit&) const = default; };  // /edit <file> <what>
struct Review { bool operator==(const Review&) const = default; };                           // /review
struct Debt { bool operator==(const Debt&) const = default; };                             // /debt
struct Deep { std::optional<unsigned> attempts; std::string task; bool operator==(const Deep&) const = default; };  // /deep [n] <task>, /parallel <task>
struct Mission { std::optional<MissionKind> kind; std::string goal; bool operator==(const Mission&) const = default; };  // /mission [kind] <goal>
struct MissionCtl { std::string word; bool operator==(const MissionCtl&) const = default; };    // /mission status|stop|resume
struct Turbo { std::optional<std::string> prompt; bool operator==(const Turbo&) const = default; };  // /turbo [prompt]
struct SkillInstall { std::string source; bool operator==(const SkillInstall&) const = default; };  // /skill install <path|url>
struct Help { bool operator==(const Help&) const = default; };                             // /help, /?
struct Sessions { bool operator==(const Sessions&) const = default; };                         // /sessions
struct Clear { bool operator==(const Clear&) const = default; };                            // /clear
struct Todos { bool operator==(const Todos&) const = default; };                            // /todos
struct Usage { bool operator==(const Usage&) const = default; };                            // /usage
struct Gaps { bool operator==(const Gaps&) const = default; };                             // /gaps
struct Model { std::optional<std::string> id; bool operator==(const Model&) const = default; };  // /model [id], /models [id]
struct Export { std::optional<std::string> path; bool operator==(const Export&) const = default; };  // /export [path]; "--force" is read by the exporter
struct New { bool operator==(const New&) const = default; };                              // /new
struct Init { bool operator==(const Init&) const = default; };                             // /init
struct Brivane { std::optional<BrivaneLevel> level; bool operator==(const Brivane&) const = default; };  // /brivane [level]
struct Stop { bool operator==(const Stop&) const = default; };                             // /stop
struct Permissions { std::string args; bool operator==(const Permissions&) const = default; };   // /permissions [revoke <n> | clear]

using Command = std::variant<Team, Company, Plan, Build, Compact, Undo, UndoForce, Redo, Fork,
                             Resume, Diff, Skills, Quit, Edit, Review, Debt, Deep, Mission,
                             MissionCtl, Turbo, SkillInstall, Help, Sessions, Clear, Todos, Usage,
                             Gaps, Model, Export, New, Init, Brivane, Stop, Permissions>;

// One row of the terminal's command table.
struct CommandSpec { std::string name;  // the word after "/"
  std::string args;  // argument hint; empty when the command takes none
  std::string desc;  // one line
};

// The command a line stands for, or nothing when the line is no command
// (not starting with "/", an unknown word, or arguments that do not fit).
std::optional<Command> parse_command(std::string_view line);

// The terminal's 33 rows, built fresh on each call.
std::vector<CommandSpec> command_table();

// "usage: /<name> <args> — see /help for all commands" for a line that does
// not parse but whose first word names a table row; nothing otherwise.
std::optional<std::string> usage_message(std::string_view line);

}  // namespace tarnwick::commands
