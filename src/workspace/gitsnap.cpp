/*
 * Builds one set of spawn options per git call, runs it, and turns the exit status and captured
 * bytes into a Result holding text. The public functions are thin wrappers that fix the program
 * name and the lock setting. Single calls go through run_git and batches through run_git_all, and
 * both share git_command for setup and git_output for judging the outcome. The small queries at
 * the end build on git() and fold a failure into a plain fallback value, so their callers never
 * see the error text.
 */
#include "workspace/gitsnap.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/process.h"
#include "tools/process.h"
#include "util/utf8.h"

namespace tarnwick::gitsnap {

namespace detail {

namespace {

platform::SpawnOptions git_command(const std::string& program, const std::filesystem::path& folder,
                                   const std::vector<std::string>& args, const EnvPairs& env,
                                   bool optional_locks_off, bool with_input) {
  platform::SpawnOptions cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.cwd = folder;
  cmd.in = with_input ? platform::StdioMode::pipe : platform::StdioMode::null;
  cmd.out = platform::StdioMode::pipe;
  cmd.err = platform::StdioMode::pipe;
  cmd.track_tree = false;
  if (optional_locks_off) cmd.env_set.emplace_back("GIT_OPTIONAL_LOCKS", "0");
  cmd.env_set.emplace_back("GIT_TERMINAL_PROMPT", "0");
  cmd.env_set.insert(cmd.env_set.end(), env.begin(), env.end());
  // Comes after the caller's pairs are added, so it works on the complete options.
  tools::process::strip_secret_env(cmd);
  return cmd;
}

Result<std::string> git_output(const std::vector<std::string>& args, Result<platform::Output> ran,
                               std::optional<int> also_success = std::nullopt) {
  const std::string joined = fmt::format("{}", fmt::join(args, " "));
  if (!ran) return fail(std::move(ran.error()).context(fmt::format("running git {}", joined)));
  // With also_success = 1, exit code 1 returns whatever git printed, even nothing, while exit code
  // 128 still fails. The signaled() test keeps a killed git from passing because its code happens
  // to match.
  const bool also = also_success && !ran->status.signaled() && ran->status.code == *also_success;
  if (!ran->status.success() && !also) {
    std::string err = util::utf8::repair(ran->err);
    return fail("git {} failed: {}", joined, util::utf8::trim(err));
  }
  return util::utf8::repair(ran->out);
}

}  // namespace

Result<std::string> run_git(const std::string& program, const std::filesystem::path& folder,
                            const std::vector<std::string>& args, const EnvPairs& env,
                            bool optional_locks_off, std::string_view input, std::optional<int> also_success) {
  const auto cmd = git_command(program, folder, args, env, optional_locks_off, !input.empty());
  // The emptiness test must agree with the with_input flag above: a pipe is set up only when there
  // is input to feed it.
  return git_output(args, input.empty() ? platform::run_to_end(cmd) : platform::run_to_end(cmd, input),
                    also_success);
}

std::vector<Result<std::string>> run_git_all(const std::string& program, const std::filesystem::path& folder,
                                             const std::vector<GitCall>& calls) {
  std::vector<platform::SpawnOptions> cmds;
  std::vector<std::string_view> inputs;
  cmds.reserve(calls.size());
  for (const auto& c : calls) {
    cmds.push_back(git_command(program, folder, c.args, c.env, true, !c.input.empty()));
    // Only a view is stored, pointing into the caller's GitCall. It stays valid because c is a
    // reference and calls outlives the run.
    inputs.push_back(c.input);
  }
  auto ran = platform::run_all_to_end(cmds, inputs);
  std::vector<Result<std::string>> out;
  out.reserve(calls.size());
  // Results are matched to calls by index. No also_success is passed, so every non-zero exit is a
  // failure here.
  for (std::size_t i = 0; i < calls.size(); ++i) out.push_back(git_output(calls[i].args, std::move(ran[i])));
  return out;
}

}  // namespace detail

Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  return detail::run_git("git", folder, args, {}, true);
}

Result<std::string> git_with_env(const std::filesystem::path& folder,
                                 const std::vector<std::string>& args, const EnvPairs& env) {
  return detail::run_git("git", folder, args, env, true);
}

Result<std::string> git_with_input(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                   std::string_view input, std::optional<int> also_success) {
  return detail::run_git("git", folder, args, {}, true, input, also_success);
}

std::vector<Result<std::string>> git_all(const std::filesystem::path& folder, const std::vector<GitCall>& calls) {
  return detail::run_git_all("git", folder, calls);
}

std::optional<std::string> head_sha_of(const Result<std::string>& rev_parse_head) {
  if (!rev_parse_head) return std::nullopt;
  return std::string(util::utf8::trim(*rev_parse_head));
}

bool is_git_worktree(const std::filesystem::path& folder) {
  auto out = git(folder, {"rev-parse", "--is-inside-work-tree"});
  // The text is compared as well as the exit status, because inside a .git directory git succeeds
  // but prints "false".
  return out && util::utf8::trim(*out) == "true";
}

std::optional<std::string> head_sha(const std::filesystem::path& folder) {
  return head_sha_of(git(folder, {"rev-parse", "HEAD"}));
}

std::filesystem::path repo_top(const std::filesystem::path& folder) {
  auto out = git(folder, {"rev-parse", "--show-toplevel"});
  if (!out) return folder;
  return std::filesystem::path(std::string(util::utf8::trim(*out)));
}

}  // namespace tarnwick::gitsnap
