// The program entry: the hand-read command line, --version and --help, the
// preview sub-command, loading the configuration with the command-line
// overrides, and the last-resort error report with its exit statuses
// (0 success, 1 fatal error, 2 command-line error).
//
// `main::main` is what the process's main() calls. `main::entry` is the same
// with the surroundings (environment, output, current folder, start-up body,
// crash log, error box) handed in, so tests drive it without a process.
//
// Everything here runs on the main thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "util/error.h"

namespace tarnwick::main {

inline constexpr std::string_view kVersionText = "tarnwick 0.2.5";
inline constexpr std::string_view kUsageHint = "Run `tarnwick --help` for the list of options.";
inline constexpr std::string_view kGuiPlaceholderBaseUrl = "http://127.0.0.1:9/v1";

// The help text, each line ended by a line feed.
std::string_view help_text();

// What the start-up body gets.
struct CommandLine {
  Config config;
  // Present when `config`'s API key is still to be chosen: its api_key is
  // then empty and key_owner and saved_key_owner absent until
  // config::choose_key fills them. The start-up body chooses it once the
  // store is open (see Entry::body_chooses_key).
  std::optional<config::KeyChoiceInputs> key_choice;
  std::filesystem::path workspace;
  std::optional<std::string> prompt;
  std::chrono::steady_clock::time_point started;
  bool quiet = false;  // --headless or --mcp-serve
  bool mcp_serve = false;
  bool gui = false;
};

// The options read from the words (before the configuration is loaded).
struct Options {
  std::optional<std::uint16_t> port;
  std::optional<std::string> model;
  std::optional<std::string> base_url;
  std::optional<std::string> prompt;
  bool headless = false;
  bool gui = false;
  bool mcp_serve = false;
  bool yes = false;
  bool operator==(const Options&) const = default;
};

enum class Action { version, help, preview, run, usage_error };

struct Parsed {
  Action action = Action::run;
  Options options;            // for run
  std::string usage_message;  // for usage_error, without the hint
};

// Reads the words in the specified order: version, help, preview, the value
// options (port, timeout, model, base URL), then unknown options while
// collecting the prompt.
Parsed parse_words(const std::vector<std::string>& words);

// The value of a value option: only words before the first "--" count, the
// first occurrence wins. Absent: no value. Present without a usable value
// (last word, the value would be "--" or later, or empty): the error
// "missing value for {name}".
Result<std::optional<std::string>> option_value(const std::vector<std::string>& words, std::string_view name);

// "--port" values: 0..65535, decimal, an optional leading "+".
std::optional<std::uint16_t> parse_port(std::string_view value);
// "--timeout" values: trimmed, decimal, fits in 64 unsigned bits.
std::optional<std::uint64_t> parse_timeout(std::string_view value);

// The preview sub-command's arguments.
struct PreviewArgs {
  std::string url;
  std::string title = "preview";
  std::optional<std::chrono::milliseconds> exit_after;
  bool file_url = false;
};
Result<PreviewArgs> parse_preview(const std::vector<std::string>& words);
// Shows the preview window until it closes (the desktop module's).
using PreviewBody = std::function<Result<void>(const PreviewArgs& args)>;

// The surroundings of the entry.
// The start-up body: everything the program does with the parsed command line.
using StartupBody = std::function<Result<void>(CommandLine)>;

struct Entry {
  const config::Env* env = nullptr;                              // null: the process environment
  std::function<void(std::string_view)> out;                     // standard output
  std::function<void(std::string_view)> err;                     // standard error
  std::function<Result<std::filesystem::path>()> current_dir;    // the current folder
  StartupBody run;                                               // the start-up body
  std::function<void(std::string_view)> crash_log;               // appends one crash-log record
  std::function<void(std::string_view, std::string_view)> error_box;  // desktop error box (title, text)
  PreviewBody preview;  // the preview window; empty: not built into this program
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  // True: the configuration reaches `run` without its key choice made
  // (CommandLine::key_choice), so the choice, which waits for libcurl, does
  // not hold up the work before the key's first use. False: it is made
  // while loading.
  bool body_chooses_key = false;
};

// What the desktop module adds to the entry: the preview sub-command's
// window and the start-up error box (which also logs its text). Empty
// members: the preview says the window is not built, and the box is only
// its log line.
struct DesktopEntry {
  PreviewBody preview;
  std::function<void(std::string_view title, std::string_view text)> error_box;
};

// The real surroundings: stdout/stderr, the process environment and folder,
// the start-up body (`main::run` when `body` is empty; a given body chooses
// the key), the data folder's crash log, the preview window and the desktop
// error box.
Entry process_entry(StartupBody body = {}, DesktopEntry desktop = {});

// Runs the entry on the argument words and gives the exit status.
int entry(const std::vector<std::string>& words, const Entry& io);

// The process entry: installs the crash handling, reads argv (refusing
// arguments that are not valid UTF-8) and runs `entry` with `body` as the
// start-up body. The program's main() passes the engine's, bound to the
// program's extension record, and the desktop module's parts.
int main(int argc, char** argv, StartupBody body = {}, DesktopEntry desktop = {});

// Writes the message, a line feed, the usage hint and a line feed to
// standard error and ends the process with status 2.
[[noreturn]] void usage_error(std::string_view message);

// The fatal-error report: a "fatal: " crash-log record, the error box in
// --gui mode (unless the desktop start-up already showed one), "Error: "
// and the causes on standard error. Gives 1, the exit status.
int report_fatal(const Error& error, const std::vector<std::string>& words, const Entry& io);

// The start-up body of a program without an engine: fails with a text
// saying which front end is not built. The engine's body lives in a module
// above this one and reaches `main` as a `StartupBody`.
Result<void> run(CommandLine command_line);

}  // namespace tarnwick::main

namespace tarnwick::preview {

// The text as the preview's log lines show it: at most its first 300
// characters; tab, line feed and carriage return as "\t", "\n" and "\r",
// the other control characters (below 32, and 127 to 159) as "\u{…}" with
// lower-case hexadecimal digits.
std::string escape_log_text(std::string_view text);

}  // namespace tarnwick::preview
