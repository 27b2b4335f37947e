// The git runner: every git command the system runs goes through here, so
// all of them see the same working folder rule, environment and error texts.
//
// git is the CLI found on PATH, run with the arguments one by one (no shell),
// standard input empty, standard output and standard error read at the same
// time until both end. There is no time limit and no process-group record
// (git is a short helper, reaped as soon as it ends). Callers run it on the
// blocking pool. The environment: GIT_OPTIONAL_LOCKS=0 (so the frequent
// status and diff calls never take the index lock under the user's own git
// work), GIT_TERMINAL_PROMPT=0 (a credential prompt fails at once instead of
// hanging; the child has no controlling terminal either), the caller's pairs,
// and never TARNWICK_API_KEY or TARNWICK_API_TOKEN, so no hook, credential
// helper or editor git starts sees them.
//
// Callers that pass paths use -z output and --literal-pathspecs themselves.
//
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace tarnwick::gitsnap {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Runs git in `folder`; gives its standard output (invalid UTF-8 replaced,
// untrimmed). A git that cannot be started fails with the system's error
// under the context "running git {args}"; a non-zero exit fails with
// "git {args} failed: {stderr, trimmed}".
Result<std::string> git(const std::filesystem::path& folder, const std::vector<std::string>& args);
// The same with extra variables, set in order after GIT_OPTIONAL_LOCKS (the
// snapshot store points git at a temporary index this way).
Result<std::string> git_with_env(const std::filesystem::path& folder,
                                 const std::vector<std::string>& args, const EnvPairs& env);

// The plain form with `input` on git's standard input instead of nothing
// (the batch forms of cat-file, check-ignore and the pathspec files). An
// exit with `also_success` counts as success too (check-ignore ends with 1
// when it matched nothing).
Result<std::string> git_with_input(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                   std::string_view input, std::optional<int> also_success = std::nullopt);

// One command of `git_all`: its arguments, extra variables (as for
// `git_with_env`) and standard input (as for `git_with_input`).
struct GitCall {
  std::vector<std::string> args;
  EnvPairs env = {};
  std::string input = {};
};
// Runs every call at once in `folder`, read from the calling thread, and
// gives each its own result in the same place, as `git_with_env` would.
// For questions that do not depend on each other: the caller waits for the
// slowest git start instead of their sum, and starts no thread for it.
std::vector<Result<std::string>> git_all(const std::filesystem::path& folder, const std::vector<GitCall>& calls);

// `git rev-parse --is-inside-work-tree` said "true"; any failure is false.
bool is_git_worktree(const std::filesystem::path& folder);
// `git rev-parse HEAD`, trimmed; nothing without a repository or a commit.
std::optional<std::string> head_sha(const std::filesystem::path& folder);
// `head_sha` from the output of a `git rev-parse HEAD` run elsewhere.
std::optional<std::string> head_sha_of(const Result<std::string>& rev_parse_head);
// `git rev-parse --show-toplevel`, trimmed; the folder itself when git fails.
std::filesystem::path repo_top(const std::filesystem::path& folder);

namespace detail {
// The one runner under every form. `optional_locks_off` sets
// GIT_OPTIONAL_LOCKS=0 first (the committing form leaves it unset); then
// GIT_TERMINAL_PROMPT=0, then `env` in order. `program` is "git" except in
// tests.
Result<std::string> run_git(const std::string& program, const std::filesystem::path& folder,
                            const std::vector<std::string>& args, const EnvPairs& env,
                            bool optional_locks_off, std::string_view input = {},
                            std::optional<int> also_success = std::nullopt);
// `git_all` with GIT_OPTIONAL_LOCKS=0 for every call.
std::vector<Result<std::string>> run_git_all(const std::string& program, const std::filesystem::path& folder,
                                             const std::vector<GitCall>& calls);
}  // namespace detail

}  // namespace tarnwick::gitsnap
