// The shell that runs the model's commands, how a command text becomes a
// process, and the capture of a running command's output.
//
// Shell choice, made once per process at first use: TARNWICK_SHELL (trimmed;
// a bare name is looked up on PATH; a value that names no executable file is
// skipped), else `bash` on PATH, else /bin/sh. Commands always run in a POSIX
// shell here, so `shell_is_cmd()` is false and there are no cmd.exe forms.
// On Debian /bin/sh is dash: a missing command makes it print
// "<cmd>: not found" and exit with status 127, as bash does.
//
// `read_streams` reads a child's standard output and standard error in one
// poll() loop, racing the command's deadline and its run's abort flag (an
// abort wakes the loop at once through an eventfd).
//
// Free functions; any thread. A `Streams` result is a plain value.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.h"
#include "tools/capture.h"
#include "util/abort.h"
#include "util/error.h"
#include "tools/tool_helpers.h"
#include "util/json.h"

namespace tarnwick::tools {


}  // namespace tarnwick::tools

namespace tarnwick::tools::shell {

// The cached shell choice (see above).
const std::filesystem::path& find_shell();
// The choice for explicit inputs (no caching): the value of TARNWICK_SHELL
// (null when unset) and the PATH to search.
std::filesystem::path choose_shell(const char* tarnwick_shell, std::string_view path_env);
// True when commands run under cmd.exe; never on Linux.
bool shell_is_cmd();

// The process for a command text: the shell with "-c" and the text.
// Standard input empty, both outputs piped; nothing else set.
platform::SpawnOptions shell_command(std::string_view command);

// Passes a spawned child through, or adds `context` to the spawn error
// (the `bash` tool gives "spawning shell").
Result<platform::Child> context_spawn_error(Result<platform::Child> spawned, std::string_view context);

enum class StreamsEnd {
  completed,  // the process ended (see background_still_runs) or waiting for it failed
  timed_out,  // the deadline passed first
  aborted,    // the abort flag was set first
};

struct Streams {
  StreamsEnd end = StreamsEnd::completed;
  pid_t pid = 0;  // the child's

  OutputCapture out;
  OutputCapture err;
  std::optional<platform::ExitStatus> status;  // set once the process has ended
  std::optional<Error> wait_error;             // waiting for the exit failed
  // The process ended but something it started kept a pipe open past the
  // linger time; its later output is not read.
  bool background_still_runs = false;
};

// How long the pipes are still read after the process has ended.
inline constexpr std::chrono::milliseconds kPipeLinger{500};

// Reads the child's piped standard output and standard error (8 KiB reads)
// into one capture each until both end and the process has ended, or until
// the deadline, or the abort flag. After the exit, pipes still open are read
// for `linger` more. Takes the child's output descriptors. Kills nothing:
// the caller ends the tree on a time-out or abort.
Streams read_streams(platform::Child& child, std::chrono::steady_clock::time_point deadline,
                     const util::AbortFlag* abort, std::chrono::milliseconds linger = kPipeLinger);

// The capture as text: head and tail joined, invalid UTF-8 replaced, then
// cut_middle with the budgets and the capture's dropped count.
std::string render_capture(const OutputCapture& capture, std::size_t head, std::size_t tail);
inline std::string capture_text(const OutputCapture& capture, std::size_t head, std::size_t tail) {
  return render_capture(capture, head, tail);
}

// A foreground command from start to end: the shell command in `cwd`,
// secrets stripped, the group recorded, its streams read against `timeout`
// and `abort`; on a time-out or abort the process tree is killed (and waited
// for) before this returns. Fails only when the shell cannot be started
// ("spawning shell: ...").
Result<Streams> run_command(std::string_view command, const std::filesystem::path& cwd,
                            std::chrono::milliseconds timeout, const util::AbortFlag* abort);

// The `bash` tool's text for a foreground run: "exit code: {}\n" (a signal
// shown as 128 + its number), the background note, "--- stdout ---\n" with
// standard output cut 3000/9000 and "\n--- stderr ---\n" with standard error
// cut 2000/6000, each only when the stream produced output. A time-out fails
// with "command timed out after {}s (process tree killed)", an abort with
// "command aborted (process tree killed)", a failed wait with
// "command failed to run: {}".
Result<std::string> foreground_text(const Streams& run, std::chrono::seconds timeout);

}  // namespace tarnwick::tools::shell
