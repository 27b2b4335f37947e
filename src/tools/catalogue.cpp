/*
 * Builds the list of tool definitions offered to the model, and extends or trims such lists. The
 * shell's path becomes a short phrase, the phrase goes into the bash description, and that entry
 * heads the list; the other entries are fixed text and schemas. A caller may then append further
 * definitions or cut the list down to the read-only names. Nothing is cached here: a build returns
 * a new vector that the caller owns. The order of the push_back calls is the order of the list, so
 * moving an entry changes the result.
 */
#include "tools/catalogue.h"

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "tools/shell.h"

namespace tarnwick::tools {
// Exact, case-sensitive comparison. A name missing from kReadOnlyToolNames counts as not
// read-only, so a new tool stays out of the reduced list until it is added there.
bool is_read_only_tool(std::string_view name) {
  return std::find(std::begin(kReadOnlyToolNames), std::end(kReadOnlyToolNames), name) !=
         std::end(kReadOnlyToolNames);
}

// Keeps only the last path component: /usr/bin/bash gives "bash (POSIX syntax and tools)". An
// empty path, or one ending in a slash, has no file name and falls back to "sh".
std::string shell_text(const std::filesystem::path& shell) {
  std::string name = shell.filename().string();
  if (name.empty()) name = "sh";
  return name + " (POSIX syntax and tools)";
}

// The doubled braces are fmt escapes: {{job}} comes out as {job}, while the single {} takes the
// shell text. A literal brace added here must be doubled too.
std::string bash_description(std::string_view shell_text) {
  return fmt::format(
      "Run a shell command with {}. Prefer the file tools. background:true for servers (gives a job id); "
      "{{job}} reads its output, {{job, stop:true}} stops it.",
      shell_text);
}

// The temporary string from shell_text lives until the whole expression ends, so the view passed
// on stays valid during the build.
ToolSpecs builtin_tool_specs() { return builtin_tool_specs_with_shell(shell_text(shell::find_shell())); }

ToolSpecs builtin_tool_specs_with_shell(std::string_view shell) {
  ToolSpecs out;
  // Matches the number of push_back calls below, so the vector allocates once.
  out.reserve(11);
  out.push_back(tool_spec("bash", bash_description(shell),
                          object_schema({{"command", schema_type("string")},
                                         {"timeout_secs", schema_type("integer")},
                                         {"background", schema_type("boolean")},
                                         {"job", schema_type("string")},
                                         {"stop", schema_type("boolean")}})));
  out.push_back(tool_spec(
      "read",
      "Read a file's numbered lines (offset: first line; limit: 500). outline:true = its functions/types with lines.",
      object_schema({{"path", schema_type("string")},
                     {"offset", schema_type("integer")},
                     {"limit", schema_type("integer")},
                     {"outline", schema_type("boolean")}},
                    {"path"})));
  out.push_back(tool_spec(
      "write", "Create or overwrite a file with the given content.",
      object_schema({{"path", schema_type("string")}, {"content", schema_type("string")}}, {"path", "content"})));
  // Only path is in the second list, because the texts may come either as old_str and new_str or
  // inside edits.
  out.push_back(tool_spec(
      "edit",
      "Replace old_str with new_str in a file (copy old_str from the file; it must match once unless replace_all). "
      "edits: several {old_str,new_str} at once.",
      object_schema({{"path", schema_type("string")},
                     {"old_str", schema_type("string")},
                     {"new_str", schema_type("string")},
                     {"replace_all", schema_type("boolean")},
                     {"edits", json{{"type", "array"}, {"items", schema_type("object")}}}},
                    {"path"})));
  out.push_back(
      tool_spec("glob", "Find files by glob, e.g. **/*.rs (respects .gitignore).",
                object_schema({{"pattern", schema_type("string")}, {"path", schema_type("string")}}, {"pattern"})));
  out.push_back(tool_spec("grep", "Regex search in files (respects .gitignore); gives path:line matches.",
                          object_schema({{"pattern", schema_type("string")},
                                         {"path", schema_type("string")},
                                         {"case_insensitive", schema_type("boolean")}},
                                        {"pattern"})));
  out.push_back(tool_spec("webfetch", "Fetch a URL as text, or search the web with `query`.",
                          object_schema({{"url", schema_type("string")}, {"query", schema_type("string")}})));
  out.push_back(tool_spec("list", "List a folder (one level).", object_schema({{"path", schema_type("string")}})));
  // A braced json list turns into an object only if each element is a pair that starts with a
  // string. The four plain strings after "enum" fail that test and stay an array.
  out.push_back(
      tool_spec("todo", "This chat's todo list for long work: add (content), complete/remove (id).",
                object_schema({{"op", json{{"type", "string"}, {"enum", {"add", "list", "complete", "remove"}}}},
                               {"content", schema_type("string")},
                               {"id", schema_type("string")}},
                              {"op"})));
  out.push_back(
      tool_spec("ask_user",
                "Ask the user; ends your turn. Answers: text or {label,description}, max 6. Several questions: "
                "questions:[{question,header,options,multi_select}], max 4.",
                object_schema({{"question", schema_type("string")},
                               {"options", schema_type("array")},
                               {"multi_select", schema_type("boolean")},
                               {"questions", schema_type("array")}})));
  out.push_back(tool_spec(
      "check_page",
      "Open a page (a file, or http://localhost:PORT/ of a running app) at phone and desktop width; lists what is "
      "broken, fix it all. expect_text: names it must show. look: true also shows you screenshots, to judge the "
      "design.",
      object_schema({{"path", schema_type("string")},
                     {"expect_text", json{{"type", "array"}, {"items", schema_type("string")}}},
                     {"look", schema_type("boolean")}})));
  return out;
}

// Both arguments must be different vectors, since the final clear would otherwise empty the result
// as well.
void append_tool_specs(ToolSpecs& dst, ToolSpecs&& src) {
  dst.reserve(dst.size() + src.size());
  for (auto& s : src) dst.push_back(std::move(s));
  // Moving the elements leaves hollow definitions behind; clearing removes them.
  src.clear();
}

ToolSpecs keep_read_only_tools(ToolSpecs list, bool all_allowed) {
  if (all_allowed) return list;
  // erase_if keeps the survivors in their relative order: bash, read, edit, grep becomes read,
  // grep.
  std::erase_if(list, [](const ToolSpec& s) { return !is_read_only_tool(s.function.name); });
  return list;
}

}  // namespace tarnwick::tools
