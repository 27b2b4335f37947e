// The `edit` tool: replaces text the model copied from a file. An exact
// match is tried first; only when there is none, a match that ignores
// indentation and line endings; when that fails too, the model is shown the
// closest lines so its next attempt can copy them. Several edits of one call
// apply in order to one copy and are written together or not at all.
//
// Stateless: each call reads the file afresh. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace tarnwick::tools::edit {

struct Edit {
  std::string old_str;
  std::string new_str;
};

inline constexpr std::string_view kEmptyOldStr =
    "old_str is empty: give the exact text to replace (copy it from the file). To create or fully rewrite a file, "
    "use the write tool.";

// Reads the elements of an `edits` array: "each edit needs old_str" /
// "each edit needs new_str" for the first bad element.
Result<std::vector<Edit>> parse_edits(const nlohmann::json& edits);

// Resolves, reads (UTF-8 only), applies every edit and writes once. Gives
// "edited {}: replaced {} occurrence(s), line delta {:+}{}".
Result<std::string> apply_edit(const std::filesystem::path& root, std::string_view path_arg,
                               const std::vector<Edit>& edits, bool replace_all);

// One edit on a text in memory: the new text and how many places were
// replaced, or the edit's own message ("old_str not found", ...).
struct Applied {
  std::string text;
  std::size_t count = 0;
  bool tolerant = false;
};
Result<Applied> apply_one(std::string_view text, const Edit& edit, bool replace_all);

}  // namespace tarnwick::tools::edit
