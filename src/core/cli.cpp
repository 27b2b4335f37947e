/*
 * Turns the command-line words into an exit status. `main` builds the callbacks with
 * `process_entry` and passes them with the words to `entry`, which checks the encoding, has
 * `parse_words` choose an action, and either answers at once or loads the configuration, lays the
 * options over it and hands the result to `io.run`. Usage errors end with status 2; other failures
 * go through `report_fatal` and end with 1. The callbacks in `Entry` carry the output, the error
 * box, the preview and the program body, so `entry` itself writes to no stream directly.
 */
#include "core/cli.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "core/core_log.h"
#include "core/crash_log.h"
#include "net/http_engine.h"
#include "platform/signals.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::main {

namespace {

// The help text: byte for byte, except that the desktop window is named by
// the libraries that draw it on this platform (GTK and WebKitGTK).
constexpr std::string_view kHelpText = R"HELP(tarnwick 0.2.5 — lightweight terminal AI coding agent

USAGE:
  tarnwick [OPTIONS] [PROMPT...]
  (prompt words are joined; put -- before a prompt that starts with -)

OPTIONS:
  --headless       Run one prompt without the TUI (prints result, exits)
  --yes            Headless only: approve tool calls without asking (default: deny)
  --gui            Desktop app window (WebKitGTK; needs the `gui` feature)
  --mcp-serve      MCP server on stdin/stdout for other agents (tools: run_task, ask, repo_map)
  --port N         Server port (default: ephemeral, printed at start)
  --timeout N      Headless only: give up after N seconds, exit code 124 (default 7200, 0 = none)
  --base-url URL   OpenAI-compatible provider base URL (…/v1)
  --model NAME     Model id at the provider
  -V, --version    Print version
  -h, --help       This help

CONFIG:
  ~/.config/tarnwick/config.toml  (or $TARNWICK_CONFIG)
  Env: TARNWICK_BASE_URL, TARNWICK_MODEL, TARNWICK_API_KEY
  HTTP API: send Authorization: Bearer <token>. Token = $TARNWICK_API_TOKEN,
            else a new random one per start (its file is printed at start).
  Headless approvals: denied unless --yes or TARNWICK_AUTO_APPROVE=1;
       TARNWICK_AUTO_DENY=1 always forces deny

COMMANDS (in TUI, most also headless — type / for the palette, F1 for the reference):
  Enter            Send message                     Tab   Complete a command
  /help  (F1)      Full command + key reference
  /sessions        Browse sessions and switch to one
  /new             Start a fresh session
  /clear           Clear the transcript view (history kept)
  /model [id]      Show the active model, or switch to <id>
  /export [--force] [path]  Transcript to markdown, inside the workspace
  /todos           Show this session's todo list
  /usage           Token usage and prompt-cache savings
  /init            Create a starter AGENTS.md
  /team <goal>     Team mode: plan → parallel workers → synthesis
  /company <goal>  Company mode: a CEO, directors and workers on one large task
  /plan /build     Read-only plan mode vs normal build mode
  /mission [kind] <goal>  Mission mode: plan steps, work on them alone until done
  /mission status|stop|resume  Show, stop or carry on the chat's mission
  /edit <file> <what>     Inline edit: one completion, diff preview
  /compact         Summarize old history, keep the recent tail
  /fork            Branch the current session into a child session
  /resume <id|n>   Switch to another session (id, prefix, or index)
  /diff [id|n]     Diff this session against its parent or another one
  /undo /redo      Restore the workspace to a pre-run git snapshot
  /review /debt    Senior-dev review of the diff / line-debt report
  /deep [n] <task> Try the task n times (default 3), keep the best checked one
  /parallel <task> Same as /deep 2 <task>
  /turbo [prompt]  Full access, no approvals, keeps working
  /skills          List loaded skills
  /skill install   Vet, install and bake in a skill
  /quit            Exit

M4:
  preview <url> [--title T] [--exit-after-ms N]
                     Embedded preview browser (GTK + WebKitGTK)
)HELP";

// `parse_words` skips the word after each of these when it gathers the prompt. A new option with a
// value belongs here as well as in an `option_value` call, or it is refused as unknown.
constexpr std::string_view kValueOptions[] = {"--port", "--model", "--base-url", "--timeout"};
// Being listed here only keeps a word out of the prompt and out of the unknown-option error; its
// effect comes from the `has_word` calls.
constexpr std::string_view kFlagOptions[] = {"--headless", "--gui", "--mcp-serve", "--yes",
                                             "--version", "-V", "--help", "-h"};

constexpr std::string_view kGuiErrorTitle = "Vesk Code could not start";
// Added to the error box only when the error says that no provider is configured.
constexpr std::string_view kGuiConfigHint =
    "Create the file ~/.config/tarnwick/config.toml with a [provider] section (base_url, model, api_key) — see "
    "config.example.toml — so the app works however it is started.";

bool is_value_option(std::string_view w) {
  for (auto o : kValueOptions)
    if (o == w) return true;
  return false;
}

bool is_flag_option(std::string_view w) {
  for (auto o : kFlagOptions)
    if (o == w) return true;
  return false;
}

// An empty `b` means there is no second spelling; without that test an empty argument would match
// it.
bool has_word(const std::vector<std::string>& words, std::string_view a, std::string_view b = {}) {
  for (const auto& w : words)
    if (w == a || (!b.empty() && w == b)) return true;
  return false;
}

// Accepts digits with at most one leading '+', so "+80" gives 80, while "", "+", "-1" and "8 0"
// give nothing. Overflow also gives nothing instead of wrapping round.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, which could wrap. With v = 1844674407370955161, the digit
    // 5 still fits and gives the largest 64-bit value, while the digit 6 lowers the limit to
    // 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string usage_text(std::string_view message) {
  return fmt::format("{}\n{}\n", message, kUsageHint);
}

// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through untouched and the
// locale plays no part.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Out of line: inlined into `entry`, g++ 12 takes the chain's insert for an
// overflow (-Warray-bounds).
[[gnu::noinline]] Error preview_not_built() {
  return Error("the desktop window is not built into this program yet").context("creating the preview window");
}

void write_fd(FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  // Flushed at once, so the text does not wait in the stream's buffer while the program goes on or
  // ends.
  std::fflush(f);
}

// Loads the configuration into `cl`; when the body chooses the key, what the
// choice needs goes to `cl.key_choice` instead.
Result<void> load_config(CommandLine& cl, const config::LoadOptions& options, bool body_chooses_key) {
  if (!body_chooses_key) {
    cl.config = TRY(config::load(options));
    return {};
  }
  auto loaded = TRY(config::load_without_key(options));
  cl.config = std::move(loaded.config);
  cl.key_choice = std::move(loaded.key_choice);
  return {};
}

}  // namespace

std::string_view help_text() { return kHelpText; }

// Has three outcomes: a value, a success holding nothing when the option is absent, and a failure
// when its value is missing or empty. The first occurrence decides, so "--port 80 --port 90" gives
// "80".
Result<std::optional<std::string>> option_value(const std::vector<std::string>& words, std::string_view name) {
  std::size_t end = words.size();
  for (std::size_t i = 0; i < words.size(); ++i)
    if (words[i] == "--") {
      // Words from "--" onwards are prompt text: an option there is not found, and "--" itself
      // cannot serve as a value, so "--port --" fails as a missing value.
      end = i;
      break;
    }
  for (std::size_t i = 0; i < end; ++i) {
    if (words[i] != name) continue;
    if (i + 1 < end && !words[i + 1].empty()) return std::optional<std::string>(words[i + 1]);
    return fail("missing value for {}", name);
  }
  return std::optional<std::string>();
}

// Accepts 0 to 65535, so the narrowing cast loses nothing; 65536 gives nothing.
std::optional<std::uint16_t> parse_port(std::string_view value) {
  auto v = parse_decimal_u64(value);
  if (!v || *v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(*v);
}

std::optional<std::uint64_t> parse_timeout(std::string_view value) {
  // Surrounding blanks are dropped first, so " 30 " is read as 30; the port parser does not do
  // this.
  return parse_decimal_u64(util::utf8::trim(value));
}

// The order of the tests is the precedence: version, then help, then preview, then the ordinary
// options. Thus "--port abc --version" still prints the version, because the port is never looked
// at.
Parsed parse_words(const std::vector<std::string>& words) {
  Parsed p;
  if (has_word(words, "--version", "-V")) {
    p.action = Action::version;
    return p;
  }
  if (has_word(words, "--help", "-h")) {
    p.action = Action::help;
    return p;
  }
  // Counts only as the first word; elsewhere "preview" is part of the prompt. Returning here
  // leaves the remaining words to `parse_preview`, so "--title" is not refused as unknown.
  if (!words.empty() && words.front() == "preview") {
    p.action = Action::preview;
    return p;
  }
  // Some options may already be filled in when this runs, so a caller must look at `action` before
  // using them.
  auto usage = [&](std::string message) {
    p.action = Action::usage_error;
    p.usage_message = std::move(message);
    return p;
  };

  auto port = option_value(words, "--port");
  // Two levels are tested: `!port` is a malformed option, while an empty `*port` means it was not
  // given and the configured value stays.
  if (!port) return usage(port.error().one_line());
  if (*port) {
    auto v = parse_port(**port);
    if (!v) return usage(fmt::format("invalid value for --port: {}", **port));
    p.options.port = *v;
  }
  auto timeout = option_value(words, "--timeout");
  if (!timeout) return usage(timeout.error().one_line());
  if (*timeout && !parse_timeout(**timeout)) return usage(fmt::format("invalid value for --timeout: {}", **timeout));
  auto model = option_value(words, "--model");
  if (!model) return usage(model.error().one_line());
  p.options.model = *model;
  auto base_url = option_value(words, "--base-url");
  if (!base_url) return usage(base_url.error().one_line());
  p.options.base_url = *base_url;

  // These views point into `words`, or into its strings, and stay valid because `words` is not
  // changed before the prompt is joined.
  std::vector<std::string_view> prompt_words;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if (w == "--") {
      // Everything after "--" is taken as it stands, dashes included: "fix --port 8080 it -- -x"
      // gives the prompt "fix it -x".
      for (std::size_t j = i + 1; j < words.size(); ++j) prompt_words.push_back(words[j]);
      break;
    }
    if (is_value_option(w)) {
      // Together with the loop's own step this passes over the option and its value. At the end of
      // the list it simply ends the loop.
      ++i;
      continue;
    }
    if (is_flag_option(w)) continue;
    // The count is in characters, so a lone "-" remains a prompt word while "-x" is refused.
    if (w.front() == '-' && util::utf8::count(w) >= 2) return usage(fmt::format("unknown option: {}", w));
    prompt_words.push_back(w);
  }
  std::string prompt;
  for (std::size_t i = 0; i < prompt_words.size(); ++i) {
    if (i) prompt += ' ';
    prompt += prompt_words[i];
  }
  // A blank prompt is left unset, so later code sees no prompt instead of one made of spaces.
  if (!util::utf8::is_blank(prompt)) p.options.prompt = std::move(prompt);

  p.options.headless = has_word(words, "--headless");
  p.options.gui = has_word(words, "--gui");
  p.options.mcp_serve = has_word(words, "--mcp-serve");
  p.options.yes = has_word(words, "--yes");
  p.action = Action::run;
  return p;
}

Result<PreviewArgs> parse_preview(const std::vector<std::string>& words) {
  if (words.size() < 2) return fail("preview requires a URL: tarnwick preview http://127.0.0.1:5173");
  PreviewArgs a;
  a.url = words[1];
  // Unlike `option_value`, a missing value is no error here: the result is empty and the field
  // keeps its default.
  auto after = [&](std::string_view name) -> std::optional<std::string> {
    for (std::size_t i = 0; i < words.size(); ++i)
      if (words[i] == name) {
        if (i + 1 < words.size()) return words[i + 1];
        return std::nullopt;
      }
    return std::nullopt;
  };
  if (auto t = after("--title")) a.title = *t;
  // A value that is not a decimal number is ignored, leaving `exit_after` as it was.
  if (auto ms = after("--exit-after-ms"))
    if (auto v = parse_decimal_u64(*ms)) a.exit_after = std::chrono::milliseconds(*v);
  const std::string lowered = ascii_lower(a.url);
  // `compare` with a start of 0 cannot throw, and a URL shorter than the prefix compares unequal.
  auto starts = [&](std::string_view prefix) { return lowered.compare(0, prefix.size(), prefix) == 0; };
  if (!starts("http://") && !starts("https://") && !starts("file://"))
    return fail("preview URL must be http(s):// or file:// (got: {})", preview::escape_log_text(a.url));
  a.file_url = starts("file://");
  return a;
}

// Reports to the crash log first, then the error box, then standard error, skipping callbacks that
// are not set. The log and box get the one-line form, standard error the full report. The result
// is the exit status, so callers can return it directly.
int report_fatal(const Error& error, const std::vector<std::string>& words, const Entry& io) {
  const std::string line = error.one_line();
  if (io.crash_log) io.crash_log("fatal: " + line);
  // The desktop start-up shows its own box for a second window and for a
  // missing web view runtime (WebKitGTK here, WebView2 where that is it).
  if (has_word(words, "--gui") && line.find("already open") == std::string::npos &&
      line.find("WebView2") == std::string::npos && line.find("WebKitGTK") == std::string::npos) {
    std::string text = line;
    // Matches the wording of the error message; if that text changes, the hint no longer appears.
    if (text.find("no provider configured") != std::string::npos) {
      text += "\n\n";
      text += kGuiConfigHint;
    }
    if (io.error_box) io.error_box(kGuiErrorTitle, text);
  }
  if (io.err) io.err(error.report() + "\n");
  return 1;
}

// Returns 0 when the work was done, 1 for a reported failure and 2 for a usage error. Callbacks
// are tested before use, so an `Entry` may be partly filled.
int entry(const std::vector<std::string>& words, const Entry& io) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    // Runs before parsing, so the later steps see only valid UTF-8. The message counts arguments
    // from 1 and prints a repaired copy, since the raw bytes are not valid text.
    if (!util::utf8::is_valid(words[i])) {
      if (io.err)
        io.err(usage_text(fmt::format("argument {} is not valid UTF-8: {}", i + 1, util::utf8::repair(words[i]))));
      return 2;
    }
  }
  const Parsed parsed = parse_words(words);
  switch (parsed.action) {
    case Action::version:
      if (io.out) io.out(fmt::format("{}\n", kVersionText));
      return 0;
    case Action::help:
      if (io.out) io.out(help_text());
      return 0;
    case Action::usage_error:
      if (io.err) io.err(usage_text(parsed.usage_message));
      return 2;
    // Finishes before the configuration is loaded, so a missing provider cannot stop a preview.
    case Action::preview: {
      auto args = parse_preview(words);
      if (!args) return report_fatal(args.error(), words, io);
      if (!io.preview) return report_fatal(preview_not_built(), words, io);
      if (auto shown = io.preview(*args); !shown) return report_fatal(shown.error(), words, io);
      return 0;
    }
    case Action::run:
      break;
  }

  const Options& opt = parsed.options;
  CommandLine cl;
  cl.started = io.started;
  // Without a callback the workspace is the relative path ".".
  auto cwd = io.current_dir ? io.current_dir() : Result<std::filesystem::path>(std::filesystem::path("."));
  if (!cwd) return report_fatal(Error(cwd.error()).context("determining cwd"), words, io);
  cl.workspace = std::move(*cwd);

  config::LoadOptions load_options;
  load_options.env = io.env;
  // Holds `io` by reference, so this callback must not be kept beyond the call to `entry`.
  if (io.err) load_options.warn = [&io](std::string_view line) { io.err(fmt::format("{}\n", line)); };
  if (auto loaded = load_config(cl, load_options, io.body_chooses_key); !loaded)
    return report_fatal(loaded.error(), words, io);

  cl.mcp_serve = opt.mcp_serve;
  cl.gui = opt.gui;
  // Also set for the MCP server, whose standard output carries the protocol.
  cl.quiet = opt.headless || opt.mcp_serve;
  cl.prompt = opt.prompt;

  // Applied after loading, so a given option replaces whatever the load settled on, and one not
  // given leaves it alone.
  if (opt.port) cl.config.server.port = *opt.port;
  if (opt.model) cl.config.provider.model = *opt.model;
  if (opt.base_url) cl.config.provider.base_url = *opt.base_url;

  if (cl.gui) {
    std::string_view b = util::utf8::trim(cl.config.provider.base_url);
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    if (b.empty()) cl.config.provider.base_url = std::string(kGuiPlaceholderBaseUrl);
  }

  // Without a body, success means that the words were parsed and the configuration loaded.
  if (!io.run) return 0;
  auto result = io.run(std::move(cl));
  if (!result) return report_fatal(result.error(), words, io);
  return 0;
}

Result<void> run(CommandLine cl) {
  // Must come before the `quiet` test: `entry` sets `quiet` for the MCP server too, which would
  // otherwise be reported as headless mode.
  if (cl.mcp_serve) return fail("the MCP server front end (--mcp-serve) is not built into this program yet");
  if (cl.quiet) return fail("headless mode (--headless) is not built into this program yet");
  if (cl.gui) return fail("the desktop window (--gui) is not built into this program yet");
  return fail("the terminal UI is not built into this program yet");
}

// Connects `entry` to the real process. Both arguments may hold empty callbacks: an empty body is
// replaced by `run`, an empty error box by a log line, and an empty preview stays empty so that
// `entry` reports it.
Entry process_entry(StartupBody body, DesktopEntry desktop) {
  Entry e;
  e.out = [](std::string_view s) { write_fd(stdout, s); };
  e.err = [](std::string_view s) { write_fd(stderr, s); };
  e.current_dir = []() -> Result<std::filesystem::path> {
    std::error_code ec;
    // The form with an error code does not throw, so a deleted working directory becomes an
    // ordinary failure.
    auto p = std::filesystem::current_path(ec);
    if (ec) return fail("{}", ec.message());
    return p;
  };
  if (body) {
    e.run = std::move(body);
    // Makes `load_config` put what the key choice needs in `key_choice`; the fallback `run` makes
    // no such choice and gets a full load.
    e.body_chooses_key = true;
  } else {
    e.run = [](CommandLine cl) { return run(std::move(cl)); };
  }
  e.crash_log = [](std::string_view message) { append_crash_log(message); };
  // The desktop module brings the message box; without it the error still
  // reaches standard error and the core log as the box's log line.
  if (desktop.error_box) {
    e.error_box = std::move(desktop.error_box);
  } else {
    e.error_box = [](std::string_view title, std::string_view text) {
      corelog::log(fmt::format("[gui] {}: {}", title, text));
    };
  }
  e.preview = std::move(desktop.preview);
  return e;
}

[[noreturn]] void usage_error(std::string_view message) {
  write_fd(stderr, usage_text(message));
  // Ends the process here, so the message has to be flushed before this call, which `write_fd`
  // does.
  platform::exit_process(2);
}

// The order matters: the panic hook comes first, then the quick answers, then the signal hook and
// HTTP engine, and `entry` last. Apart from those quick answers, the process ends through
// `exit_process`.
int main(int argc, char** argv, StartupBody body, DesktopEntry desktop) {
  install_panic_hook(crash_log_path());
  Entry io = process_entry(std::move(body), std::move(desktop));
  std::vector<std::string> words;
  // The test keeps an `argc` of 0 from turning -1 into a huge size.
  words.reserve(argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) words.emplace_back(argv[i]);
  // --version and --help answer and return before the signal handlers and
  // the exit sweep exist: nothing can have been started that needs them.
  bool valid = true;
  // Words with invalid UTF-8 do not take the short path; the later call to `entry` reports them.
  for (const auto& w : words) valid = valid && util::utf8::is_valid(w);
  if (valid && (has_word(words, "--version", "-V") || has_word(words, "--help", "-h"))) return entry(words, io);

  install_fatal_signal_hook();
  // The HTTP engine's thread opens libcurl and its few dozen libraries. The
  // first request is the first thing that needs it, so starting it now lets
  // that loading run beside the configuration, the store and the API server.
  (void)net::HttpEngine::shared();
  int status = 101;  // a panic on the main thread ends the process with the panic status
  try {
    // Assigned only when `entry` returns, so an exception leaves the status at 101.
    status = entry(words, io);
  } catch (const std::exception& e) {
    util::report_panic(e.what());
  } catch (...) {
    util::report_panic("unknown exception");
  }
  // A null argument flushes every open output stream, so buffered text is written before the
  // process is ended.
  std::fflush(nullptr);
  platform::exit_process(status);
}

}  // namespace tarnwick::main

namespace tarnwick::preview {

std::string escape_log_text(std::string_view text) {
  std::string out;
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size() && n < 300; ++n) {
    const auto u = util::utf8::decode(text, i);
    // A decoded length of 0 still moves on by one byte, so the loop cannot stand still.
    const std::size_t len = u.len ? u.len : 1;
    const char32_t c = u.valid ? u.cp : util::utf8::kReplacement;
    if (c == U'\t') out += "\\t";
    else if (c == U'\n') out += "\\n";
    else if (c == U'\r') out += "\\r";
    else if (c < 32 || (c >= 127 && c <= 159)) out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    else util::utf8::append(out, c);
    i += len;
  }
  return out;
}

}  // namespace tarnwick::preview
