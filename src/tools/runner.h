// The built-in tool runner: carries out one call of a built-in tool after
// the dispatcher has routed it here and the approval gate has let it
// through.
//
// `bash` runs shell commands in the foreground (time limit, bounded capture,
// the process tree killed on a time-out or abort) and reads, starts and
// stops background jobs; `webfetch` fetches a page or searches the web; the
// six file tools run on the blocking pool inside the caller's keep-best
// scope. Every outcome is text: a success text for the model, or a failure
// whose own message the dispatcher shows after "error: ".
//
// Calls share nothing but the process-wide job table and may run at the
// same time on several threads. A call blocks its caller for as long as the
// tool runs (bounded by the time limit and the abort flag).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/file_tools.h"
#include "tools/permissions.h"
#include "tools/webfetch.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::tools {

using ToolRules = std::vector<std::pair<std::string, PermAction>>;

// What the runner reads besides the call: the web tool's settings (the
// search address and the address filter; tests point them at local
// servers) and what `read` and `list` reach above this module.
struct RunnerSettings {
  web::WebfetchSettings web;
  FileToolHooks files;
};

// The foreground time limit of `bash`: `timeout_secs` when it is a
// non-negative JSON integer, else 120 s; 0 becomes 1 and values above 600
// become 600.
std::chrono::seconds bash_time_limit(const json& args);

// Runs one call. `rules` are the path rules of permissions::rules_for_tool,
// passed on to the file tools. An unknown name fails with
// "unknown tool: {}"; any call made after the abort flag was set fails with
// "not run: the run was aborted".
Result<std::string> run_builtin_tool(std::string_view name, const json& args, const std::filesystem::path& root,
                                     const util::AbortFlag& abort, const ToolRules& rules,
                                     const RunnerSettings& settings = {});

}  // namespace tarnwick::tools
