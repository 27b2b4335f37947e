// The command line: parsing, --version/--help, usage errors, the fatal
// report, and the overrides that reach the start-up body.
#include <gtest/gtest.h>

#include <optional>

#include "core/cli.h"
#include "core/config_test_support.h"

namespace tarnwick::main {
namespace {

using cfgtest::TempDir;

// An entry whose surroundings are recorded.
struct Harness {
  // The home, config and data folders named in the environment lie below this folder, so a Harness
  // works on files of its own and a test adds a config by writing `cfg/tarnwick/config.toml` under
  // it.
  TempDir tmp;
  config::MapEnv env;
  // Both collect by appending, so text written in several calls compares as one string and an
  // empty string proves that nothing was written.
  std::string out, err;
  std::vector<std::string> crash, boxes;
  // Stays empty until the start-up body is reached, which lets a test tell a stop during parsing
  // or loading from a failure inside the body.
  std::optional<CommandLine> seen;
  // Succeeds by default; a test that needs a fatal error replaces it before calling `run`.
  std::function<Result<void>(const CommandLine&)> body = [](const CommandLine&) -> Result<void> { return {}; };

  Harness() {
    env.set("HOME", (tmp / "home").string());
    env.set("XDG_CONFIG_HOME", (tmp / "cfg").string());
    env.set("XDG_DATA_HOME", (tmp / "data").string());
  }
  // The callbacks capture `this`, so an Entry must not outlive its Harness. `preview` is left
  // unset here, which is what makes the preview command report a missing window.
  Entry io() {
    Entry e;
    e.env = &env;
    e.out = [this](std::string_view s) { out += s; };
    e.err = [this](std::string_view s) { err += s; };
    e.current_dir = [this]() -> Result<std::filesystem::path> { return tmp.path(); };
    // The command line is recorded before `body` runs, so `seen` is filled even when the body
    // fails.
    e.run = [this](CommandLine cl) -> Result<void> {
      seen = cl;
      return body(*seen);
    };
    e.crash_log = [this](std::string_view m) { crash.emplace_back(m); };
    // Title and text are joined with `|` so that one comparison checks both.
    e.error_box = [this](std::string_view t, std::string_view x) { boxes.push_back(fmt::format("{}|{}", t, x)); };
    return e;
  }
  // The words exclude the program name: the first one is argument 1 in the UTF-8 messages. The
  // records add up over several runs of the same Harness, which is why the table tests build a new
  // one for each case.
  int run(std::vector<std::string> words) { return entry(words, io()); }
};

// Adds the line that follows a usage message on standard error, so the tables hold just the part
// that differs.
std::string usage(const std::string& message) {
  return message + "\nRun `tarnwick --help` for the list of options.\n";
}

TEST(Cli, UsageErrorsExitTwoWithTheExactText) {
  // An option's value may be neither empty nor the separator `--`. Ports are not trimmed: `" 80"`
  // fails, and its message shows two spaces, one from the message and one from the value. The
  // large timeout is 2^64, one more than an unsigned 64-bit number can hold. When several things
  // are wrong, a bad value is reported ahead of an unknown option, wherever the two stand. Bytes
  // that are not UTF-8 appear in the message as U+FFFD.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--model"}, "missing value for --model"},
      {{"--model", "--", "hello"}, "missing value for --model"},
      {{"--model", ""}, "missing value for --model"},
      {{"--port", "-1"}, "invalid value for --port: -1"},
      {{"--port", "70000"}, "invalid value for --port: 70000"},
      {{"--port", " 80"}, "invalid value for --port:  80"},
      {{"--port", "+"}, "invalid value for --port: +"},
      {{"--timeout", "1.5"}, "invalid value for --timeout: 1.5"},
      {{"--timeout", "18446744073709551616"}, "invalid value for --timeout: 18446744073709551616"},
      {{"-x"}, "unknown option: -x"},
      {{"hello", "--bogus", "--port", "x"}, "invalid value for --port: x"},  // port before unknown options
      {{"--timeout", "x", "--port", "1", "--bogus"}, "invalid value for --timeout: x"},
      {{"--bogus", "--", "--alsobogus"}, "unknown option: --bogus"},
      {{"-é"}, "unknown option: -é"},
      {{"a\xff"}, "argument 1 is not valid UTF-8: a\xef\xbf\xbd"},
      {{"ok", "--version\xc3"}, "argument 2 is not valid UTF-8: --version\xef\xbf\xbd"},
  };
  for (const auto& [words, message] : cases) {
    Harness h;
    EXPECT_EQ(h.run(words), 2) << message;
    EXPECT_EQ(h.err, usage(message));
    EXPECT_EQ(h.out, "");
    EXPECT_TRUE(h.crash.empty());  // usage errors leave no crash record
    // The body was not reached, so a usage error stops the run before any start-up work.
    EXPECT_FALSE(h.seen);
  }
}

TEST(Cli, VersionAndHelpWinAtAnyPosition) {
  const std::string version = "tarnwick 0.2.5\n";
  const std::string help(help_text());
  // Both requests count even behind `--`, and they beat a bad port value, an unknown option and
  // the preview command's own checks. With `-V` before `--help`, the version is printed.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--version"}, version},  {{"-V"}, version},          {{"--", "-V"}, version},
      {{"-V", "--help"}, version}, {{"--port", "x", "-V"}, version}, {{"--help", "--bogus"}, help},
      {{"-h"}, help},            {{"preview", "-h"}, help},
  };
  for (const auto& [words, text] : cases) {
    Harness h;
    EXPECT_EQ(h.run(words), 0);
    EXPECT_EQ(h.out, text);
    EXPECT_EQ(h.err, "");
    EXPECT_TRUE(h.crash.empty());
  }
}

// The comparison is byte for byte, so a change to the help text needs the same change in the
// fixture.
TEST(Cli, HelpMatchesTheGoldenFile) {
  EXPECT_EQ(std::string(help_text()), cfgtest::read_file(TARNWICK_FIXTURES_DIR "/help.txt"));
}

TEST(Cli, PromptWordsAndModeFlags) {
  struct Case {
    std::vector<std::string> words;
    std::optional<std::string> prompt;
    bool headless, gui, mcp;
  };
  // Prompt words are joined with one space and keep their own blanks: `" a "` and `"b"` give `" a
  // b"`. A prompt of blanks alone counts as none. `--gui` behind the separator is a prompt word
  // and still switches the window on. A second `--model` without a value passes because the first
  // one has its value, and a timeout, unlike a port, may have blanks around it.
  const Case cases[] = {
      {{"add", "a", "README"}, "add a README", false, false, false},
      {{"--", "--gui"}, "--gui", false, true, false},
      {{"   "}, std::nullopt, false, false, false},
      {{" a ", "b"}, " a  b", false, false, false},
      {{"-", "x"}, "- x", false, false, false},
      {{"--headless", "--model", "m", "fix", "it"}, "fix it", true, false, false},
      {{"--mcp-serve", "--yes"}, std::nullopt, false, false, true},
      {{"--model", "a", "--model", "--", "x"}, "x", false, false, false},
      {{"--timeout", " 30 ", "go"}, "go", false, false, false},
  };
  for (const auto& c : cases) {
    Harness h;
    ASSERT_EQ(h.run(c.words), 0) << h.err;
    ASSERT_TRUE(h.seen);
    EXPECT_EQ(h.seen->prompt, c.prompt);
    EXPECT_EQ(h.seen->gui, c.gui);
    EXPECT_EQ(h.seen->mcp_serve, c.mcp);
    // There is no separate check for headless mode: `quiet` is its visible effect, and serving MCP
    // sets it too.
    EXPECT_EQ(h.seen->quiet, c.headless || c.mcp);
    // The workspace is the folder that the Entry's `current_dir` callback returned.
    EXPECT_EQ(h.seen->workspace, h.tmp.path());
  }
}

TEST(Cli, OverridesApplyOnTopOfFileAndEnvironment) {
  Harness h;
  // The model is set in three places to show the order: `fm` in the file loses to `em` in the
  // environment, which loses to `cm` on the command line. The address is set in the file alone and
  // must survive the other overrides.
  cfgtest::write_file(h.tmp / "cfg" / "tarnwick" / "config.toml",
                      "[provider]\nbase_url = \"http://file\"\nmodel = \"fm\"\n[server]\nport = 5\n");
  h.env.set("TARNWICK_MODEL", "em");
  ASSERT_EQ(h.run({"--port", "+8080", "--model", "cm"}), 0) << h.err;
  // The leading plus sign is accepted, so `+8080` replaces the file's port 5 with 8080.
  EXPECT_EQ(h.seen->config.server.port, 8080);
  EXPECT_EQ(h.seen->config.provider.model, "cm");
  EXPECT_EQ(h.seen->config.provider.base_url, "http://file");

  Harness g;
  ASSERT_EQ(g.run({"--base-url", "http://cli/v1"}), 0);
  EXPECT_EQ(g.seen->config.provider.base_url, "http://cli/v1");
}

TEST(Cli, GuiWithoutAProviderGetsThePlaceholderAddress) {
  Harness h;
  // `" // "` is not empty, so it passes the missing-value check, but it names no usable address
  // and the window mode puts the placeholder in its place.
  ASSERT_EQ(h.run({"--gui", "--base-url", " // "}), 0);
  EXPECT_EQ(h.seen->config.provider.base_url, "http://127.0.0.1:9/v1");
  Harness t;
  ASSERT_EQ(t.run({"--base-url", ""}), 2);  // an empty value is a missing value
  // Without `--gui` there is no placeholder: the address stays empty and the body has to deal with
  // it.
  Harness n;
  ASSERT_EQ(n.run({}), 0);
  EXPECT_EQ(n.seen->config.provider.base_url, "");
}

TEST(Cli, FatalErrorsAreRecordedAndReported) {
  Harness h;
  h.body = [](const CommandLine&) -> Result<void> {
    // Contexts wrap from the inside out, so the one added last, `starting`, comes first in the
    // report.
    return fail(Error("no provider configured").context("building the provider").context("starting"));
  };
  EXPECT_EQ(h.run({"hello"}), 1);
  ASSERT_EQ(h.crash.size(), 1u);
  // The crash record puts the whole chain on one line, outermost first, joined with `: `.
  EXPECT_EQ(h.crash[0], "fatal: starting: building the provider: no provider configured");
  // Standard error shows the outermost message on the `Error:` line and numbers the causes below
  // it from 0.
  EXPECT_EQ(h.err,
            "Error: starting\n\nCaused by:\n    0: building the provider\n    1: no provider configured\n");
  // The error box belongs to window mode, and this run did not ask for it.
  EXPECT_TRUE(h.boxes.empty());
}

TEST(Cli, GuiModeShowsTheErrorBoxWithTheHint) {
  Harness h;
  h.body = [](const CommandLine&) -> Result<void> { return fail("no provider configured"); };
  EXPECT_EQ(h.run({"--gui"}), 1);
  ASSERT_EQ(h.boxes.size(), 1u);
  // The missing provider is the case that gets the hint about the config file, since a program
  // started from a desktop may lack the variables set in a shell. Standard error below gets the
  // plain message without the hint.
  EXPECT_EQ(h.boxes[0],
            "Vesk Code could not start|no provider configured\n\nCreate the file ~/.config/tarnwick/config.toml "
            "with a [provider] section (base_url, model, api_key) — see config.example.toml — so the app works "
            "however it is started.");
  EXPECT_EQ(h.err, "Error: no provider configured\n");

  // For these messages the box is left out while the crash record is still written. The body hands
  // over nothing but the text, so the choice rests on the wording, and rewording such an error can
  // bring the box back.
  for (const char* shown : {"the window is already open", "WebView2 is missing", "Vesk needs WebKitGTK 4.1"}) {
    Harness s;
    s.body = [&](const CommandLine&) -> Result<void> { return fail("{}", shown); };
    EXPECT_EQ(s.run({"--", "--gui"}), 1);
    EXPECT_TRUE(s.boxes.empty()) << shown;
    EXPECT_EQ(s.crash.size(), 1u);
  }
  // An unrelated failure still gets the box, but without the config hint.
  Harness o;
  o.body = [](const CommandLine&) -> Result<void> { return fail("disk full"); };
  EXPECT_EQ(o.run({"--gui"}), 1);
  ASSERT_EQ(o.boxes.size(), 1u);
  EXPECT_EQ(o.boxes[0], "Vesk Code could not start|disk full");
}

TEST(Cli, ConfigurationErrorsAreFatal) {
  Harness h;
  const auto cfg = h.tmp / "cfg" / "tarnwick" / "config.toml";
  cfgtest::write_file(cfg, "[agent]\nsharpen = 1\n");
  EXPECT_EQ(h.run({}), 1);
  const std::string cause = fmt::format(
      "parsing {}: invalid type: integer `1`, expected a boolean for key `agent.sharpen` at line 2 column 11",
      cfg.string());
  ASSERT_EQ(h.crash.size(), 1u);
  EXPECT_EQ(h.crash[0], "fatal: " + cause);
  // A config that fails to load ends the run before the body is called.
  EXPECT_FALSE(h.seen);

  Harness w;  // warnings reach standard error, the load goes on
  cfgtest::write_file(w.tmp / "cfg" / "tarnwick" / "config.toml", "odd = 1\n");
  EXPECT_EQ(w.run({}), 0);
  EXPECT_EQ(w.err, fmt::format("warning: {}: unknown key `odd` (ignored)\n",
                               (w.tmp / "cfg" / "tarnwick" / "config.toml").string()));
}

TEST(Cli, CurrentFolderFailureIsFatal) {
  Harness h;
  Entry e = h.io();
  // Replacing one callback leaves the others recording into `h`, so the crash record can still be
  // checked there. The entry adds the `determining cwd` context itself.
  e.current_dir = []() -> Result<std::filesystem::path> { return fail("No such file or directory"); };
  EXPECT_EQ(entry({}, e), 1);
  ASSERT_EQ(h.crash.size(), 1u);
  EXPECT_EQ(h.crash[0], "fatal: determining cwd: No such file or directory");
}

TEST(Cli, PreviewChecksItsArgumentsThenReportsTheMissingWindow) {
  struct Case {
    std::vector<std::string> words;
    std::string crash;
  };
  // The checks run in order: an address must be present, then have an accepted scheme, whose case
  // does not matter. The tab in the second address is logged as a backslash and a `t`, which keeps
  // the record on one line. The third address passes and fails later, because the Harness provides
  // no window.
  const Case cases[] = {
      {{"preview"}, "fatal: preview requires a URL: tarnwick preview http://127.0.0.1:5173"},
      {{"preview", "ftp://host\tx"}, "fatal: preview URL must be http(s):// or file:// (got: ftp://host\\tx)"},
      {{"preview", "HTTP://localhost:3000"},
       "fatal: creating the preview window: the desktop window is not built into this program yet"},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.words), 1);
    ASSERT_EQ(h.crash.size(), 1u);
    EXPECT_EQ(h.crash[0], c.crash);
    EXPECT_FALSE(h.seen);
  }
  // A trailing `--title` without a value falls back to the default title instead of being a usage
  // error as it would be for `--model`.
  auto a = parse_preview({"preview", "file:///x.html", "--exit-after-ms", "1500", "--title"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->title, "preview");
  EXPECT_EQ(a->exit_after, std::chrono::milliseconds(1500));
  EXPECT_TRUE(a->file_url);
  a = parse_preview({"preview", "http://x", "--exit-after-ms", "abc", "--title", "T"});
  ASSERT_TRUE(a);
  // A delay that is not a number is dropped and the preview still parses, so the window would
  // simply not close by itself.
  EXPECT_FALSE(a->exit_after);
  EXPECT_EQ(a->title, "T");
}

TEST(Cli, PreviewRunsTheDesktopsWindowWithTheParsedArguments) {
  Harness h;
  Entry e = h.io();
  std::optional<PreviewArgs> seen;
  // The copy in `seen` outlives the call, so the arguments can be checked after `entry` has
  // returned.
  e.preview = [&](const PreviewArgs& a) -> Result<void> {
    seen = a;
    return {};
  };
  EXPECT_EQ(entry({"preview", "https://x.test/", "--title", "T", "--exit-after-ms", "20"}, e), 0);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->url, "https://x.test/");
  EXPECT_EQ(seen->title, "T");
  EXPECT_EQ(seen->exit_after, std::chrono::milliseconds(20));
  EXPECT_TRUE(h.crash.empty());

  // A failure from the window itself is recorded as it is, with no context added in front.
  e.preview = [](const PreviewArgs&) -> Result<void> { return fail("creating the embedded browser failed: no"); };
  EXPECT_EQ(entry({"preview", "http://x"}, e), 1);
  ASSERT_EQ(h.crash.size(), 1u);
  EXPECT_EQ(h.crash[0], "fatal: creating the embedded browser failed: no");
}

TEST(Cli, PreviewLogTextIsEscapedAndCut) {
  // Control characters are escaped, including U+0085, which takes two bytes in UTF-8, while the
  // no-break space and the check mark stay as they are. The second input has six bytes: 01, 1b,
  // `[`, `0`, `m` and 7f. The cut comes at 300 characters, so one of the 301 is lost, and an
  // invalid byte becomes U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"a\tb\nc\rd", "a\\tb\\nc\\rd"},
      {std::string("\x01\x1b[0m\x7f", 6), "\\u{1}\\u{1b}[0m\\u{7f}"},
      {"\xc2\x85 and \xc2\xa0 and \xe2\x9c\x93", "\\u{85} and \xc2\xa0 and \xe2\x9c\x93"},
      {std::string(301, 'x'), std::string(300, 'x')},
      {"\xff", "\xef\xbf\xbd"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(preview::escape_log_text(in), want) << in;
}

TEST(Cli, TheFrontEndsAreNotBuiltYet) {
  // With both flags given, `--mcp-serve` decides the front end, not `--headless`.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "the terminal UI is not built into this program yet"},
      {{"--headless", "x"}, "headless mode (--headless) is not built into this program yet"},
      {{"--mcp-serve", "--headless"}, "the MCP server front end (--mcp-serve) is not built into this program yet"},
      {{"--gui"}, "the desktop window (--gui) is not built into this program yet"},
  };
  for (const auto& [words, text] : cases) {
    Harness h;
    Entry e = h.io();
    // Puts the program's own start-up body in place of the recording one, so its errors pass
    // through the same reporting path.
    e.run = [](CommandLine cl) { return run(std::move(cl)); };
    EXPECT_EQ(entry(words, e), 1);
    EXPECT_EQ(h.err, "Error: " + text + "\n");
    ASSERT_EQ(h.crash.size(), 1u);
    EXPECT_EQ(h.crash[0], "fatal: " + text);
  }
}

TEST(Cli, OptionValueLooksBeforeTheSeparatorOnly) {
  // The result has two layers: failure means a missing value, while success with an empty optional
  // means the option is absent. The first of two uses wins, and words behind `--` are not looked
  // at.
  EXPECT_EQ(*option_value({"--model", "a", "--model", "b"}, "--model"), "a");
  EXPECT_EQ(*option_value({"--", "--model", "a"}, "--model"), std::nullopt);
  EXPECT_FALSE(option_value({"x", "--model", "--"}, "--model"));
  // Ports cover the 16-bit range with both ends included, and leading zeros do not change the
  // base: `0080` is 80.
  EXPECT_EQ(parse_port("0"), 0);
  EXPECT_EQ(parse_port("65535"), 65535);
  EXPECT_EQ(parse_port("0080"), 80);
  EXPECT_FALSE(parse_port("65536"));
  EXPECT_FALSE(parse_port(""));
  // Blanks around a timeout, including tabs and newlines, are trimmed before the digits are read.
  EXPECT_EQ(parse_timeout("\t7200\n"), 7200u);
  EXPECT_FALSE(parse_timeout("-1"));
}

}  // namespace
}  // namespace tarnwick::main
