/*
 * Maps a foreign tool name and its arguments onto a built-in tool. builtin_for folds the name and
 * looks it up in a fixed table; normalize_tool_call builds on it and renames arguments on its own
 * copy through rename_arg, where the first spelling to fill a target key wins. accepts_call_name
 * uses the same lookup to decide whether a name may stand for an offered tool. No mutable state is
 * shared.
 */
#include "engine/tool_aliases.h"

#include <array>

#include "util/ascii.h"

namespace tarnwick::tool_aliases {

namespace {

struct Alias {
  std::string_view name;
  std::string_view tool;
};

// Names must be stored folded (lower case, underscores), because only the incoming name is folded
// before the comparison. Built-in names such as read map to themselves so that their arguments get
// renamed too.
constexpr std::array kAliases = {
    Alias{"list", "list"},           Alias{"list_files", "list"},        Alias{"list_dir", "list"},
    Alias{"list_directory", "list"}, Alias{"ls", "list"},                Alias{"listdir", "list"},
    Alias{"dir", "list"},            Alias{"bash", "bash"},              Alias{"shell", "bash"},
    Alias{"run_terminal_command", "bash"}, Alias{"run_command", "bash"}, Alias{"execute_command", "bash"},
    Alias{"terminal", "bash"},       Alias{"run_shell_command", "bash"}, Alias{"exec", "bash"},
    Alias{"read", "read"},           Alias{"read_file", "read"},         Alias{"read_files", "read"},
    Alias{"view", "read"},           Alias{"open_file", "read"},         Alias{"cat", "read"},
    Alias{"view_file", "read"},      Alias{"write", "write"},            Alias{"write_file", "write"},
    Alias{"create_file", "write"},   Alias{"write_to_file", "write"},    Alias{"edit", "edit"},
    Alias{"edit_file", "edit"},      Alias{"str_replace", "edit"},       Alias{"str_replace_editor", "edit"},
    Alias{"replace_in_file", "edit"}, Alias{"apply_edit", "edit"},       Alias{"multiedit", "edit"},
    Alias{"multi_edit", "edit"},     Alias{"glob", "glob"},              Alias{"find_files", "glob"},
    Alias{"file_search", "glob"},    Alias{"search_files_by_name", "glob"}, Alias{"grep", "grep"},
    Alias{"search", "grep"},         Alias{"code_search", "grep"},       Alias{"search_files", "grep"},
    Alias{"ripgrep", "grep"},        Alias{"rg", "grep"},                Alias{"grep_search", "grep"},
    Alias{"web_fetch", "webfetch"},  Alias{"fetch", "webfetch"},         Alias{"read_url", "webfetch"},
    Alias{"fetch_url", "webfetch"},  Alias{"web_search", "webfetch"},    Alias{"todowrite", "todo"},
    Alias{"write_todos", "todo"},    Alias{"todo_write", "todo"},
};

// Order is priority: with {"file_path": "a", "dir": "b"}, "a" becomes path and dir stays as it
// was.
constexpr std::array<std::string_view, 9> kToPath = {"file_path", "filepath",  "filename", "file",
                                                     "target_file", "dir",     "directory", "dir_path",
                                                     "relative_workspace_path"};
constexpr std::array<std::string_view, 3> kToCommand = {"cmd", "script", "shell_command"};

}  // namespace

void rename_arg(json& object, std::string_view from, std::string_view to) {
  if (!object.is_object() || object.contains(to)) return;
  auto it = object.find(from);
  if (it == object.end()) return;
  // The value is moved out before the erase, which invalidates the iterator.
  json value = std::move(*it);
  object.erase(it);
  object[std::string(to)] = std::move(value);
}

std::optional<std::string> builtin_for(std::string_view name) {
  std::string norm = util::ascii_lower(name);
  for (char& c : norm)
    if (c == '-' || c == ' ') c = '_';
  for (const auto& a : kAliases)
    if (a.name == norm) return std::string(a.tool);
  return std::nullopt;
}

// For example, "Read-File" with {"file_path": "a.txt"} folds to read_file and gives read with
// {"path": "a.txt"}. Arguments that are not an object are replaced by an empty one.
std::optional<std::pair<std::string, json>> normalize_tool_call(std::string_view name, const json& arguments) {
  auto tool = builtin_for(name);
  if (!tool) return std::nullopt;
  json args = arguments.is_object() ? arguments : json::object();
  for (auto from : kToPath) rename_arg(args, from, "path");
  for (auto from : kToCommand) rename_arg(args, from, "command");
  rename_arg(args, "old_string", "old_str");
  rename_arg(args, "new_string", "new_str");
  rename_arg(args, "old_text", "old_str");
  rename_arg(args, "new_text", "new_str");
  rename_arg(args, "text", "content");
  // Limited to grep because a web_search call, mapped to webfetch, must keep its query key.
  if (*tool == "grep") rename_arg(args, "query", "pattern");
  rename_arg(args, "regex", "pattern");
  if (*tool == "list" && !args.contains("path")) args["path"] = ".";
  return std::make_pair(std::move(*tool), std::move(args));
}

// The exact comparison comes first so that offered names without a table row, such as webfetch,
// are accepted. With only bash offered, "Shell" passes and "cat" does not.
bool accepts_call_name(std::string_view name, const std::vector<std::string>& offered) {
  for (const auto& o : offered)
    if (o == name) return true;
  const auto tool = builtin_for(name);
  if (!tool) return false;
  for (const auto& o : offered)
    if (o == *tool) return true;
  return false;
}

std::function<bool(std::string_view)> offered_names_predicate(std::vector<std::string> offered) {
  return [offered = std::move(offered)](std::string_view name) { return accepts_call_name(name, offered); };
}

}  // namespace tarnwick::tool_aliases
