// The catalogue of the program's own tools: the eleven built-in tool
// definitions every agent turn starts from, and the list operations the
// agent loop uses to assemble a request's tool list (append another list,
// cut down to the read-only tools in plan mode).
//
// The lists are rebuilt for every model request and must come out byte for
// byte the same each time: definitions in declared order, and `parameters`
// objects with sorted keys. Building is plain in-memory work; the only
// shared state read is the shell choice, made once per process.
//
// Free functions; any thread.
#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/tool_helpers.h"

namespace tarnwick::tools {

using ToolSpecs = std::vector<provider::ToolSpec>;

// The names of the eleven built-in tools, in catalogue order.
inline constexpr std::string_view kBuiltinToolNames[] = {"bash", "read",    "write",    "edit",
                                                          "glob", "grep",    "webfetch", "list",
                                                          "todo", "ask_user", "check_page"};
// The tools plan mode keeps.
inline constexpr std::string_view kReadOnlyToolNames[] = {"read", "list", "glob", "grep", "webfetch"};
bool is_read_only_tool(std::string_view name);

// How the `bash` description names the shell commands run in: the shell's
// file name followed by " (POSIX syntax and tools)" ("bash (...)" for bash,
// "sh (...)" when /bin/sh runs commands).
std::string shell_text(const std::filesystem::path& shell);
// "Run a shell command with {shell text}. Prefer the file tools. ..."
std::string bash_description(std::string_view shell_text);

// The eleven definitions, in order; the `bash` description names the
// process's shell choice.
ToolSpecs builtin_tool_specs();
// The same with an explicit shell text (tests, and the usage report of a
// machine whose shell is known).
ToolSpecs builtin_tool_specs_with_shell(std::string_view shell_text);

// Moves every definition of `src` to the end of `dst`, in order; `src` is
// left empty.
void append_tool_specs(ToolSpecs& dst, ToolSpecs&& src);

// `list` unchanged when `all_allowed`; otherwise only the read-only tools,
// in their order in the list.
ToolSpecs keep_read_only_tools(ToolSpecs list, bool all_allowed);

// Computes a flag under `mu`; false when taking the lock or computing the
// flag fails (the lock is released in both cases). The agent loop asks this
// way whether a preview panel is attached.
template <class Mutex, class F>
bool flag_or_false(Mutex& mu, F&& compute) noexcept {
  try {
    std::lock_guard<Mutex> lk(mu);
    return static_cast<bool>(compute());
  } catch (...) {
    return false;
  }
}

}  // namespace tarnwick::tools
