// The six file tools the model uses on the project: `read`, `list`, `glob`,
// `grep`, `write` and `edit`, behind one entry, run_file_tool.
//
// The built-in runner calls the entry after the permission decision, on a
// blocking-pool thread inside the caller's keep-best scope. Every result is
// text for the model; limits are small and fixed, and every cut says how to
// get the rest. Calls share nothing and may run at once on several threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/permissions.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::tools {

// The call's path rules: (pattern, action) in file order, from
// permissions::rules_for_tool, and whether patterns compare lower-cased.
struct PathRules {
  std::vector<std::pair<std::string, PermAction>> rules;
  bool lower_case = true;
};

// The limits of the tools, fixed; named for the tests and the texts.
struct FileToolLimits {
  static constexpr std::uint64_t kReadMaxBytes = 20'000'000;
  static constexpr std::int64_t kReadDefaultLimit = 500;
  static constexpr std::int64_t kReadMaxLimit = 10'000;
  static constexpr std::size_t kReadLineChars = 2000;
  static constexpr std::size_t kReadOutputBytes = 40'000;
  static constexpr std::size_t kBinaryProbe = 8192;
  static constexpr std::size_t kOutlineParts = 400;
  static constexpr std::size_t kListEntries = 1000;
  static constexpr std::size_t kGlobResults = 500;
  static constexpr std::size_t kGrepMatches = 200;
  static constexpr std::uint64_t kGrepFileBytes = 2'000'000;
  static constexpr std::size_t kGrepLineBytes = 300;
};

// What `read` and `list` reach above the tools module (the project map's
// outliner and the global skill folders live above it in the link order);
// the engine fills them per core state. Unset, `read` with `outline` finds
// no parts and `read`/`list` search no global skill folder.
struct OutlinePart {
  unsigned line = 0;  // 1-based
  std::string kind;
  std::string name;
};
using OutlineHook = std::vector<OutlinePart> (*)(std::string_view path, std::string_view text);
using SkillDirsHook = std::vector<std::filesystem::path> (*)();
struct FileToolHooks {
  OutlineHook outline = nullptr;
  SkillDirsHook skill_dirs = nullptr;
};

// Dispatches on the exact tool name; "unknown tool: {}" for any other.
// `glob` and `grep` look at `abort` before each walked entry and stop with
// kSearchAbortedText once it is set.
Result<std::string> run_file_tool(std::string_view name, const nlohmann::json& args,
                                  const std::filesystem::path& root, const PathRules& rules,
                                  const util::AbortFlag* abort = nullptr, const FileToolHooks& hooks = {});

// The failure of a `glob` or `grep` walk that the run's abort stopped.
inline constexpr std::string_view kSearchAbortedText = "stopped: the run was aborted";

// The path `read` and `list` read. The global skill folders are searched
// only when the caller names them (`skill_dirs`, the user's and then the
// program's own).
Result<std::filesystem::path> resolve_readable_path(const std::filesystem::path& root, std::string_view arg,
                                                    const std::vector<std::filesystem::path>& skill_dirs = {});

// Whether `path` is hidden from `glob` and `grep`: the first rule whose
// pattern matches the path (in its form relative to `root` or its absolute
// form, as permissions::path_rule_matches compares) decides, and hides it
// when that rule denies.
bool hidden_by_rules(const PathRules& rules, const std::filesystem::path& root,
                     const std::filesystem::path& path);

// The individual tools, for callers that already hold parsed arguments.
Result<std::string> read_tool(const std::filesystem::path& root, const nlohmann::json& args,
                              const FileToolHooks& hooks = {});
Result<std::string> list_tool(const std::filesystem::path& root, const nlohmann::json& args,
                              const FileToolHooks& hooks = {});
Result<std::string> glob_tool(const std::filesystem::path& root, const nlohmann::json& args, const PathRules& rules,
                              const util::AbortFlag* abort = nullptr);
Result<std::string> grep_tool(const std::filesystem::path& root, const nlohmann::json& args, const PathRules& rules,
                              const util::AbortFlag* abort = nullptr);
// The same with `threads` files searched at once on the blocking pool beside
// the walking thread (0: the walking thread searches alone). The answer is
// the same for every count: matches in walk order, the match limit cut at the
// same line.
Result<std::string> grep_tool(const std::filesystem::path& root, const nlohmann::json& args, const PathRules& rules,
                              const util::AbortFlag* abort, std::size_t threads);
Result<std::string> write_tool(const std::filesystem::path& root, const nlohmann::json& args);
Result<std::string> edit_tool(const std::filesystem::path& root, const nlohmann::json& args);

// Reads a whole regular file (not a FIFO or device, which could block),
// failing with the bare system reason so callers add their own context.
Result<std::string> read_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes = UINT64_MAX);

// Lines as the tools count them: split at line feeds, a carriage return
// before a line feed dropped, no extra line after a final line feed.
std::vector<std::string_view> split_lines(std::string_view text);

namespace search {
// "src/**/*.{ts,tsx}" stands for "src/**/*.ts" and "src/**/*.tsx"; later
// groups expand too; braces do not nest. At most `limit` patterns are made.
std::vector<std::string> expand_braces(std::string_view pattern, std::size_t limit = SIZE_MAX);
}  // namespace search

}  // namespace tarnwick::tools
