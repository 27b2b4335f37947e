// Headless mode: one prompt, no interface, an exit status for scripts.
//
// The front end creates its session ("cli"), subscribes to the event bus,
// arms its time limit, hands the prompt to the agent (or to the slash-command
// hook) and prints what its own session and that session's descendants
// produce until the session's `run_finished`. Events of other sessions (a run
// another API client started meanwhile) are neither printed nor answered nor
// counted: a script that captures the answer gets only its own.
//
// Standard output: the boot and session lines, answer text, tool lines and
// notes. Standard error: reasoning, approvals, warnings and errors.
//
// Exit statuses: 0 success (or the bus closed), 1 the run failed, 2 a slash
// command written wrongly or not available here, 3 the run ended without a
// result, 124 the time limit. Everything here runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/sessions.h"
#include "engine/core_state.h"
#include "util/error.h"

namespace tarnwick {

namespace main {
// A new session titled `title` ("cli" for headless, "tui" for the terminal
// UI), created on the blocking pool; a task that dies gives the error with
// the context "database task failed".
Result<db::Session> create_startup_session(const db::Db& db, const std::string& title);
}  // namespace main

namespace bin_cli::headless {

inline constexpr std::string_view kAllowText = "auto-approved (--yes)";
inline constexpr std::string_view kDenyText = "denied (pass --yes to allow)";
inline constexpr std::uint64_t kDefaultTimeLimitSecs = 7200;

// Reads an environment variable; nullopt when it is not set.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;
EnvReader process_env();
// The process's arguments after the program name (from /proc/self/cmdline).
std::vector<std::string> process_args();

// Allow (true) or deny: TARNWICK_AUTO_DENY "1" denies; else "--yes" before
// any "--" allows; else TARNWICK_AUTO_APPROVE "1" allows; else deny.
bool approval_policy(const std::vector<std::string>& args, const EnvReader& env);
// The same, read afresh from this process.
bool approval_policy();

// The time limit in seconds, 0 for none: the word after the first
// "--timeout" (a "--" does not end this search), else
// TARNWICK_HEADLESS_TIMEOUT; a value that does not read gives 7200.
std::uint64_t time_limit_secs(const std::vector<std::string>& args, const EnvReader& env);

// Where the lines go; the defaults write to the process's stdout and stderr
// (stdout flushed after every write, so a pipe sees the answer as it streams).
struct Output {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  static Output process();
};

// What a slash command left to the front end: nothing (headless mode is
// done), the session's run to follow (the wait loop), or an ending status.
struct SlashEnd {
  enum class Kind { done, wait, exit };
  Kind kind = Kind::done;
  int status = 0;  // exit: the status the process ends with
  static SlashEnd done() { return {Kind::done, 0}; }
  static SlashEnd wait() { return {Kind::wait, 0}; }
  static SlashEnd exit(int status) { return {Kind::exit, status}; }
};

// One command line that parsed, to run in the headless session. The runner
// prints its own lines through `output` and returns when the command is
// complete or its run has been started.
struct SlashRequest {
  std::shared_ptr<CoreState> core;
  std::string session_id;
  std::string line;
  Output output;
  std::function<bool()> approve;  // the approval policy, read afresh at each call
  // Bounds the commands that work inline (a model call, a download): at the
  // deadline they are aborted and end with the time limit's line and 124.
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t limit_secs = 0;  // 0: no limit
};

// Slash commands. The parser and the bodies live in a module above the
// engine and come in through the extension record; empty members send every
// prompt to the agent.
struct SlashCommands {
  // The usage text for a known command written wrongly; none otherwise.
  std::function<std::optional<std::string>(std::string_view line)> usage_message;
  // Whether the line parses as a slash command.
  std::function<bool(std::string_view line)> parses;
  // Runs a line that parses. Empty: such a line is refused with status 2.
  std::function<SlashEnd(const SlashRequest& request)> run;
};

struct Options {
  std::vector<std::string> args;   // the process's arguments after the program name
  EnvReader env;                   // the environment (policy and time limit)
  std::chrono::milliseconds tick{2000};  // the lost-result check's quiet time
  std::chrono::milliseconds second{1000};  // one second of the time limit (tests shrink it)
  SlashCommands commands;                  // empty members: every prompt goes to the agent
  Output output;
  // Stops every background job; the default is tools::jobs::stop_all_jobs.
  std::function<void()> stop_jobs;
  // The "cli" session, when start-up has begun making it; not valid: the
  // front end makes it after the prompt check. Its row is the process's
  // first write to the store, which restarts the store's log with a synced
  // write, so start-up makes it beside the provider probes.
  std::shared_future<Result<db::Session>> session;
};
// Options read from this process (arguments, environment, stdout/stderr),
// with no slash commands.
Options process_options();

// The headless branch of the start-up body. Gives 0 when headless mode is
// done normally, else the status the process must end with (the caller ends
// it after stopping the job trees); an error is a start-up failure
// ("--headless requires a prompt argument", a failed session creation).
Result<int> run_front_end(const std::shared_ptr<CoreState>& core, const std::string& address,
                          std::uint64_t startup_ms, const std::optional<std::string>& prompt,
                          const Options& options);

// The texts of one event for the terminal, given the thinking flag (changed
// as the event demands). Exposed for tests.
struct Printed {
  std::string out, err;
};
Printed render_event(const ServerEvent& event, bool& thinking);

}  // namespace bin_cli::headless
}  // namespace tarnwick
