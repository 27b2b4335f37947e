/*
 * Dispatches one built-in tool call by name and turns its outcome into a text or a failure. File
 * tools go to the blocking pool while the caller waits; bash and webfetch are called directly on
 * the calling thread. Exceptions thrown by the tools on either route become failures, and the
 * abort flag is passed down to the foreground shell, webfetch and the file tools.
 */
#include "tools/runner.h"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>

#include "tools/file_tools.h"
#include "tools/jobs.h"
#include "tools/keepbest.h"
#include "tools/shell.h"
#include "util/blocking_pool.h"

namespace tarnwick::tools {
namespace {

constexpr std::string_view kFileTools[] = {"read", "write", "edit", "glob", "grep", "list"};

bool is_file_tool(std::string_view name) {
  for (auto n : kFileTools)
    if (n == name) return true;
  return false;
}

// `abort` outlives the call: the caller waits for the pooled task.
Result<std::string> run_file_tool_on_pool(std::string_view name, const json& args, const std::filesystem::path& root,
                                          const ToolRules& rules, const util::AbortFlag& abort,
                                          const FileToolHooks& hooks) {
  // Read on the calling thread and then moved into the pooled task.
  auto scope = keepbest::current_scope();
  PathRules path_rules{rules, true};
  try {
    // The task owns copies of the name, arguments, root and hooks; the flag is passed by pointer,
    // so this function must not return before the task is done.
    auto pending = util::run_blocking([name = std::string(name), args, root, path_rules = std::move(path_rules),
                                       scope = std::move(scope), abort = &abort, hooks]() mutable {
      return keepbest::run_file_tool_blocking(
          std::move(scope), [&] { return run_file_tool(name, args, root, path_rules, abort, hooks); });
    });
    return pending.get();
  } catch (const std::exception& e) {
    return fail("{} failed: {}", name, e.what());
  } catch (...) {
    return fail("{} failed: the task ended without a result", name);
  }
}

Result<std::string> run_bash(const json& args, const std::filesystem::path& root, const util::AbortFlag& abort) {
  // A `command` next to `job` takes precedence: the call then runs the command and ignores the job
  // id.
  if (const auto job = util::json::str_opt(args, "job"); job && !util::json::member(args, "command")) {
    if (util::json::bool_or(args, "stop")) {
      // Stopping names the bare id when it is unknown; only a read adds the
      // hint about what ids look like.
      if (!jobs::describe_job(*job, 0)) return fail("no background job `{}`", *job);
      return jobs::stop_job(*job);
    }
    return jobs::read_new_output(*job);
  }
  const std::string command = TRY(arg_string(args, "command"));
  if (util::json::bool_or(args, "background")) {
    // This path returns before the time limit is worked out, so `timeout_secs` has no effect on a
    // background job.
    const std::string id = TRY(jobs::start_job(command, root, false));
    return fmt::format(
        "started {0} in the background: `{1}`. Read its output with bash {{\"job\": \"{0}\"}}; stop it with bash "
        "{{\"job\": \"{0}\", \"stop\": true}}.",
        id, command);
  }
  const auto limit = bash_time_limit(args);
  const auto run = TRY(shell::run_command(command, root, limit, &abort));
  return shell::foreground_text(run, limit);
}

}  // namespace

std::chrono::seconds bash_time_limit(const json& args) {
  std::uint64_t secs = 120;
  if (args.is_object())
    if (const auto it = args.find("timeout_secs"); it != args.end() && it->is_number_integer()) {
      // The unsigned case is read separately, since a value above the int64 range would not
      // survive the signed read; it ends up clamped to 600. Both -5 and the string "30" leave the
      // default of 120.
      if (it->is_number_unsigned())
        secs = it->get<std::uint64_t>();
      else if (it->get<std::int64_t>() >= 0)
        secs = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  return std::chrono::seconds(std::clamp<std::uint64_t>(secs, 1, 600));
}

Result<std::string> run_builtin_tool(std::string_view name, const json& args, const std::filesystem::path& root,
                                     const util::AbortFlag& abort, const ToolRules& rules,
                                     const RunnerSettings& settings) {
  // Checked before the name, so even an unknown tool reports the abort.
  if (abort.aborted()) return fail("not run: the run was aborted");
  if (is_file_tool(name)) return run_file_tool_on_pool(name, args, root, rules, abort, settings.files);
  try {
    if (name == "webfetch") return web::run_webfetch(args, &abort, settings.web);
    if (name != "bash") return fail("unknown tool: {}", name);
    return run_bash(args, root, abort);
  } catch (const std::exception& e) {
    return fail(util::from_exception(e));
  }
}

}  // namespace tarnwick::tools
