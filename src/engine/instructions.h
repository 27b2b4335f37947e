// Inputs of the system prompt that come from files outside the
// conversation: the project's own instruction files, the lessons earlier
// runs in the same project recorded, and the skills the user made always
// active.
//
// Everything here is blocking file work without state; callers run it on
// the blocking pool. Nothing fails: an unreadable or empty file is simply
// an absent input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/skills.h"

namespace tarnwick {

namespace lessons {

// The lessons file of a workspace: `data_dir`/lessons/{16 hex digits}.md,
// the digits naming `path_hash` of the workspace's canonical path (the path
// as given when it cannot be made canonical). The writer of lessons uses
// this too, so both sides agree on the file.
std::filesystem::path lessons_path(const std::filesystem::path& data_dir, const std::filesystem::path& workspace);

// SipHash-1-3 with a zero key over the path's root ("/" for an absolute
// path), then its components ("." and empty ones skipped) joined by single
// "/" bytes, then the total number of component bytes as a little-endian
// unsigned 64-bit value. The separators are hashed so that "/p/ab" and
// "/p/a/b" get different files.
std::uint64_t path_hash(const std::filesystem::path& path);

}  // namespace lessons

namespace system_prompt {

// Project instructions longer than this many characters (code points) are cut.
inline constexpr std::size_t kInstructionsMaxChars = 8000;

// AGENTS.md of the workspace (trimmed; its front matter kept) when it is
// readable and not empty; else the entries of CLAUDE.md, GEMINI.md,
// .github/copilot-instructions.md, .cursorrules and the md/mdc files of
// .cursor/rules (sorted), each worded "From {name}:\n{text}" without its
// front matter and joined by blank lines. Cut at 8000 characters with a
// notice. None when nothing is left.
std::optional<std::string> load_project_instructions(const std::filesystem::path& workspace);

// The trimmed text of the workspace's lessons file; none when unreadable or blank.
std::optional<std::string> load_lessons(const std::filesystem::path& data_dir, const std::filesystem::path& workspace);

// The skills `config_dir`/baked.txt names (one name a line, trimmed,
// case-sensitive), copied from the skills of `config_dir`/skills in the
// file's order; empty when baked.txt cannot be read.
std::vector<Skill> load_baked_skills(const std::filesystem::path& config_dir);

// The length rule on its own: `text` when it has at most `max_chars`
// characters, else its first `max_chars` followed by the cut notice.
std::string cap_instructions(std::string_view text, std::size_t max_chars = kInstructionsMaxChars);

}  // namespace system_prompt
}  // namespace tarnwick
