// Skills and project commands: Markdown instruction files with optional
// front matter. Skills are listed in the system prompt and read by the
// agent when a task needs them; commands define custom slash commands whose
// text is expanded into the request.
//
// Where files are looked for, and in which order:
// - the user configuration folder (`user_config_dir`): "skills",
//   "commands" and "baked.txt" (the always-active skills, one name a line);
// - the "skills" folder next to the program's executable;
// - ".tarnwick/skills" and ".tarnwick/commands" in the workspace. These may
//   come from a cloned repository, so links there are never followed (a
//   link could otherwise put any file of the machine into the prompt).
// An earlier folder's skill hides a later one of the same name.
//
// Everything is re-read from disk at each call and nothing in loading
// fails: missing folders and unreadable files are passed over. Plain
// blocking file work; callers run it on the blocking pool.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"
#include "util/error.h"

namespace tarnwick {

// One skill or one custom command.
struct Skill {
  std::string name;         // commands are invoked by it
  std::string description;
  std::string summary;      // short form of the description for lists
  std::string body;         // the text after the front matter, trimmed
  std::filesystem::path path;  // the file it was read from (or the source of an installation)

  bool operator==(const Skill&) const = default;
};

namespace skills {

// $XDG_CONFIG_HOME/tarnwick, else $USERPROFILE or $HOME with
// ".config/tarnwick"; none when none of them is set.
std::optional<std::filesystem::path> user_config_dir();

// The global skill folders in order: the user configuration folder's
// "skills", then the "skills" folder next to the executable. Only existing
// folders, each once (by canonical path).
std::vector<std::filesystem::path> skill_dirs();
// The same from explicit folders: the user configuration folder and the
// program's folder (tests use their own).
std::vector<std::filesystem::path> skill_dirs_from(const std::optional<std::filesystem::path>& config_dir,
                                                   const std::optional<std::filesystem::path>& program_dir);
// The folder of the running executable (from /proc/self/exe).
std::optional<std::filesystem::path> program_dir();

// The skills of one folder: every "*.md" file (the extension exactly in
// lower case) and every "*/SKILL.md", paths sorted. With `follow_links`
// false, entries that are links are passed over.
std::vector<Skill> load_skill_files(const std::filesystem::path& folder, bool follow_links = true);

// Several folders in order, the first skill of a name winning.
std::vector<Skill> load_from_dirs(const std::vector<std::filesystem::path>& folders);

// The skills of a workspace: `skill_dirs()` then ".tarnwick/skills" of the
// workspace (without following links, and not at all when ".tarnwick" or
// its "skills" is itself a link), one per name.
std::vector<Skill> load_workspace_skills(const std::filesystem::path& workspace);
// The same with the global folders given.
std::vector<Skill> load_workspace_skills(const std::filesystem::path& workspace,
                                         const std::vector<std::filesystem::path>& global_dirs);

// The custom commands: "commands" in the user configuration folder, then
// ".tarnwick/commands" of the workspace (links not followed there).
std::vector<Skill> load_commands(const std::filesystem::path& workspace);

// Parses one skill file. `path` gives the default name (and is kept).
Skill parse_skill(const std::filesystem::path& path, std::string_view text);

// (front matter, body) when the text opens with a "---" line and a later
// line reads "---" (trailing white space allowed); none otherwise.
std::optional<std::pair<std::string, std::string>> split_front_matter(std::string_view text);

// "- {name}: {summary}", with " ({file name})" after the name when the file
// is not SKILL.md.
std::string skill_list_line(const Skill& skill);

// Iterator steps: each call looks from `pos` on, gives the next item and
// moves `pos` past it; none at the end.
//
// The listing line of the next skill whose path lies under `folder` (whole
// components).
std::optional<std::string> next_listed_skill(const std::vector<Skill>& skills, const std::filesystem::path& folder,
                                             std::size_t& pos);
// A copy of the skill named by the next trimmed, non-empty line of
// "baked.txt" that names one (`skills` are the configuration folder's).
std::optional<Skill> next_baked_skill(const std::vector<std::string>& lines, const std::vector<Skill>& skills,
                                      std::size_t& pos);
// "From {label}:\n{text}" for the next readable, non-empty rule file, its
// front matter dropped.
std::optional<std::string> next_rule_section(const std::vector<std::pair<std::string, std::filesystem::path>>& files,
                                             std::size_t& pos);

// Project rule files.
// The file's text trimmed; none when unreadable or empty.
std::optional<std::string> read_trimmed(const std::filesystem::path& file);
// The entries of a folder (not recursive) with the extension "md" or
// "mdc", sorted; empty when the folder cannot be read.
std::vector<std::filesystem::path> rule_files(const std::filesystem::path& folder);

// --- custom commands ------------------------------------------------------

struct Expansion {
  std::string name;      // the command name
  std::string text;      // the expanded text
  std::string note;      // "[slash command `/{name}` expanded]\n{text}", stored as a system message
};

// The expansion of a request that names one of `commands` with "/name
// args"; none when the request is not such a call. "$ARGUMENTS" and then
// "{args}" are replaced by the arguments; without either placeholder,
// non-empty arguments are appended after a blank line.
std::optional<Expansion> expand_command(const std::vector<Skill>& commands, std::string_view request);

// The message part of the blocking step that opens a run: stores the
// request as the session's "user" message and `extra` (when given) as a
// "system" message, then, when the request calls a custom command of the
// workspace, stores its expansion note as a "system" message. Gives the
// expansion (none without one). Only a failed store fails. The caller
// composes the run's system prompt afterwards.
Result<std::optional<Expansion>> expand_command_task(const db::Db& db, const std::string& session_id,
                                                     const std::string& request,
                                                     const std::optional<std::string>& extra,
                                                     const std::filesystem::path& workspace);

}  // namespace skills
}  // namespace tarnwick
