// Pins: what a request pins, how targets resolve to workspace files, and
// which writes and commands the pins block.
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/core_state.h"
#include "engine/frontend_calls.h"
#include "engine/pins.h"
#include "platform/fs.h"

namespace tarnwick::pins {
namespace {

namespace fs = std::filesystem;

// Follows pins from the wording of a request to the writes and commands they stop. The first tests
// turn requests into pins against a list of files or a scanned folder and compare the pins as
// joined text; the next ones check the announcement and the path normalising that comparisons
// build on. After that, check_write and check_command are asked about single paths and commands,
// where an empty result means allowed and a text is the reason for the block. The last test stores
// pins per session and lets them go again.
std::string describe(const Pins& pins) {
  std::string out;
  for (const auto& p : pins) out += pin_text(p) + "|";
  return out;
}

TEST(PinsExtract, RequestsAgainstAFileList) {
  // The list holds the same names at several depths and in mixed case, so a target can hit a root
  // file, a folder and a nested file. "app.js" finds both app.js and web/app.js, in list order.
  const std::vector<std::string> project = {"config.toml", "src/config/mod.rs", "src/main.rs", "app.js",
                                            "web/app.js",  "README.md",          "Docs/Guide.md"};
  struct Case {
    std::string request;
    std::string expected;  // pin texts, each followed by "|"
  };
  // Repeated wishes give one pin: three wordings about dependencies become a single entry, and so
  // do README.md and readme.md. Different wishes in one request keep their order, as in the case
  // with docs, src/main.rs and libraries.
  const std::vector<Case> cases = {
      // stem match and folder match, not the file inside the folder
      {"Please don't touch the config while you fix the bug",
       "no changes to config.toml|no changes to src/config/|"},
      {"do not change the code", ""},            // a generic word
      {"never edit db", ""},                     // two letters
      {"Only change app.js", "changes only in app.js, web/app.js|"},
      {"no new dependencies; also without adding any new packages, and don't add new crates", "no new dependencies|"},
      {"don't touch README.md. Really, don't touch readme.md!", "no changes to README.md|"},
      {"avoid modifying docs, only edit src/main.rs, no new libraries",
       "no changes to Docs/|changes only in src/main.rs|no new dependencies|"},
      {"fix the login form", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(extract_pins_from_files(project, c.request)), c.expected) << c.request;
  }
}

TEST(PinsExtract, TargetsResolveToAtMostTwelveInScanOrder) {
  std::vector<std::string> files;
  // Thirteen files share the stem "util", one more than the limit, so m13 is the one left out. The
  // padded numbers keep the names in plain sorted order.
  for (int i = 1; i <= 13; ++i) files.push_back(fmt::format("m{:02}/util.rs", i));
  const auto hits = match_pin_target("util", files);
  ASSERT_EQ(hits.size(), 12u);
  EXPECT_EQ(hits.front(), "m01/util.rs");
  EXPECT_EQ(hits.back(), "m12/util.rs");
  // Leading and trailing '.', '/' and '-' go before the comparison.
  EXPECT_EQ(match_pin_target("./Config/", {"CONFIG.toml"}), std::vector<std::string>{"CONFIG.toml"});
  // Nothing is left of "--" after trimming, and an empty target must match no file; otherwise it
  // could pin the whole project.
  EXPECT_TRUE(match_pin_target("--", {"a.rs"}).empty());
  // A target with a folder part matches a path ending in it.
  EXPECT_EQ(match_pin_target("config/mod.rs", {"src/config/mod.rs"}), std::vector<std::string>{"src/config/mod.rs"});
}

TEST(PinsExtract, ScansTheWorkspace) {
  static std::atomic<int> counter{0};
  // The process id and the counter keep parallel or repeated runs out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarnwick-pins-{}-{}", ::getpid(), counter++);
  fs::create_directories(dir / "ws" / "src");
  ASSERT_TRUE(platform::write_file_atomic(dir / "ws" / "src" / "schema.sql", "create table t (x int);\n"));
  ASSERT_TRUE(platform::write_file_atomic(dir / "ws" / "main.py", "print(1)\n"));
  // The word "schema" matches src/schema.sql by its stem, and main.py stays free. The data folder
  // passed here is never created by the test.
  const auto pins = extract_pins(dir / "ws", dir / "data", "don't touch the schema");
  EXPECT_EQ(describe(pins), "no changes to src/schema.sql|");
  // The same workspace gives no pins when the request forbids nothing, so it is the wording that
  // creates a pin.
  EXPECT_TRUE(extract_pins(dir / "ws", dir / "data", "add a button").empty());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(PinsText, Announcement) {
  // Pins are joined with semicolons and the files within one pin with commas. No pins give an
  // empty text, so nothing is announced.
  const Pins pins = {Pin::not_touch("config.toml"), Pin::only_change({"a.rs", "b.rs"}), Pin::no_new_deps()};
  EXPECT_EQ(announcement(pins),
            "Pinned for this task (checked before every write): no changes to config.toml; changes only in a.rs, "
            "b.rs; no new dependencies.");
  EXPECT_EQ(announcement({}), "");
}

TEST(PinsCheck, NormalizePath) {
  // Case is kept here, so ignoring it is left to the comparison, and the slash at the end of
  // "src/" stays because it marks a folder. In "a/../../x" the first .. cancels a and the second
  // has nothing left to cancel, so it stays as "../x"; an absolute path cannot climb above "/".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"./src/a.rs", "src/a.rs"},   {"lib/../src/a.rs", "src/a.rs"}, {"src//a.rs", "src/a.rs"},
      {"SRC\\Main.rs", "SRC/Main.rs"}, {"src/", "src/"},              {"./", ""},
      {"../x", "../x"},             {"a/../../x", "../x"},            {"/w/./src/../a", "/w/a"},
      {"/..", "/"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_path(in), out) << in;
}

TEST(PinsCheck, WritesAgainstPins) {
  const std::string not_src =
      "blocked by a pin: the user said not to change src/ in this task. Leave it as it is and do the work "
      "elsewhere, or say why it cannot be done without it.";
  const std::string not_config =
      "blocked by a pin: the user said not to change config.toml in this task. Leave it as it is and do the work "
      "elsewhere, or say why it cannot be done without it.";
  // An empty block means that the write is allowed; otherwise the whole message has to match,
  // including the path as it is shown to the model.
  struct Case {
    Pins pins;
    std::string path;
    std::optional<std::string> block;
  };
  // Absolute paths are compared relative to this folder: "/w/lib/../src/a.rs" becomes src/a.rs and
  // is blocked, while "/other/src/a.rs" lies outside and passes.
  const fs::path folder = "/w";
  const std::vector<Case> cases = {
      {{Pin::not_touch("src/")}, "./src/a.rs", not_src},
      {{Pin::not_touch("src/")}, "lib/../src/a.rs", not_src},
      {{Pin::not_touch("src/")}, "SRC\\Main.rs", not_src},
      {{Pin::not_touch("src/")}, "src//deep/x.rs", not_src},
      {{Pin::not_touch("src/")}, "/w/src/a.rs", not_src},
      {{Pin::not_touch("src/")}, "/w/lib/../src/a.rs", not_src},
      {{Pin::not_touch("src/")}, "srcx/a.rs", std::nullopt},
      {{Pin::not_touch("src/")}, "docs/src/a.rs", std::nullopt},
      {{Pin::not_touch("src/")}, "/other/src/a.rs", std::nullopt},
      {{Pin::not_touch("config.toml")}, "Config.TOML", not_config},
      {{Pin::not_touch("config.toml")}, "config.toml.bak", std::nullopt},
      // A pin text as the user's request wrote it is compared normalised too.
      {{Pin::not_touch("./Config.toml")}, "config.toml", not_config},
      {{Pin::only_change({"src/a.rs"})}, "Src/A.rs", std::nullopt},
      // Normalising only adds blocks: the path as written is checked too.
      {{Pin::only_change({"src/a.rs"})}, "./src/a.rs",
       "blocked by a pin: the user said to change only src/a.rs in this task, not ./src/a.rs."},
      {{Pin::only_change({"src/a.rs"})}, "/w/src/a.rs", std::nullopt},
      {{Pin::not_touch("src/")}, "src/../x.rs", not_src},
      // Climbing out of the folder and back in names the same file.
      {{Pin::not_touch("src/")}, "../w/src/a.rs", not_src},
      {{Pin::no_new_deps()}, "../w/package.json",
       "blocked by a pin: the user said no new dependencies, and ../w/package.json is where they would go."},
      {{Pin::only_change({"src/a.rs"})}, "src/b.rs",
       "blocked by a pin: the user said to change only src/a.rs in this task, not src/b.rs."},
      {{Pin::only_change({"a.rs", "b.rs"})}, "lib/../c.rs",
       "blocked by a pin: the user said to change only a.rs, b.rs in this task, not c.rs."},
      {{Pin::no_new_deps()}, "web/package.json",
       "blocked by a pin: the user said no new dependencies, and web/package.json is where they would go."},
      {{Pin::no_new_deps()}, "Cargo.TOML",
       "blocked by a pin: the user said no new dependencies, and Cargo.TOML is where they would go."},
      {{Pin::no_new_deps()}, "package.json.md", std::nullopt},
      // The first pin that blocks gives the text.
      {{Pin::not_touch("src/"), Pin::only_change({"src/a.rs"})}, "src/a.rs", not_src},
      {{}, "anything.rs", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(check_write(c.pins, folder, c.path), c.block) << c.path;
}

TEST(PinsCheck, ALinkIntoAPinnedFolderIsBlocked) {
  static std::atomic<int> counter{0};
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarnwick-pins-link-{}-{}", ::getpid(), counter++);
  fs::create_directories(dir / "src");
  fs::create_directories(dir / "web");
  // The link targets are relative, so they are resolved from dir, where the links lie.
  fs::create_directory_symlink("src", dir / "link");
  fs::create_directory_symlink("web", dir / "site");
  const std::string not_src =
      "blocked by a pin: the user said not to change src/ in this task. Leave it as it is and do the work "
      "elsewhere, or say why it cannot be done without it.";
  // new.rs does not exist yet, so the link has to be followed through its folder; a check that
  // only resolved existing files would let the write through. The absolute spelling on the next
  // line must give the same answer.
  EXPECT_EQ(check_write({Pin::not_touch("src/")}, dir, "link/new.rs"), not_src);
  EXPECT_EQ(check_write({Pin::not_touch("src/")}, dir, (dir / "link" / "new.rs").string()), not_src);
  EXPECT_EQ(check_write({Pin::no_new_deps()}, dir, "site/PACKAGE.json"),
            "blocked by a pin: the user said no new dependencies, and site/PACKAGE.json is where they would go.");
  // A file the user named by its link path is still the one they allowed.
  EXPECT_EQ(check_write({Pin::only_change({"link/a.rs"})}, dir, "link/a.rs"), std::nullopt);
  // The folder web is reached without a link and lies outside src/, so following links must not
  // block it.
  EXPECT_EQ(check_write({Pin::not_touch("src/")}, dir, "web/a.rs"), std::nullopt);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(PinsCheck, DependencyCommands) {
  const std::string text =
      "blocked by a pin: the user said no new dependencies for this task. Do it with what the project already has.";
  const Pins pins = {Pin::no_new_deps()};
  // A command is blocked only when it names a package to add: "npm install" alone, "npm i -D" with
  // just a flag and an install from a requirements file pass. Case and repeated spaces do not
  // matter, and a command behind && is found as well.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"npm install left-pad", true}, {"npm install", false},         {"npm i -D", false},
      {"cd web && npm i react", true}, {"cargo add serde", true},      {"CARGO   ADD serde", true},
      {"pip install -r requirements.txt", false}, {"pip3 install requests", true},
      {"go get example.com/x", true}, {"yarn add lodash", true},      {"cargo build", false},
      {"gem install rails", true},    {"poetry add httpx", true},     {"composer require x/y", true},
  };
  for (const auto& [cmd, blocked] : cases) {
    EXPECT_EQ(check_command(pins, cmd).has_value(), blocked) << cmd;
    if (blocked) {
      EXPECT_EQ(*check_command(pins, cmd), text);
    }
  }
  // Only the pin about dependencies concerns commands; a pin on a folder leaves the same install
  // command alone.
  EXPECT_FALSE(check_command({Pin::not_touch("src/")}, "npm install left-pad"));
}

TEST(PinsMap, StoredNormalisedAndForgotten) {
  auto core = new_core_state(config::default_config());
  // Pins are normalised when stored, so "./src/" is read back as "src/" and "lib/../a.rs" as
  // "a.rs".
  set_session_pins(*core, "ses_a", {Pin::not_touch("./src/"), Pin::only_change({"lib/../a.rs"})});
  auto got = session_pins(*core, "ses_a");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Pins{Pin::not_touch("src/"), Pin::only_change({"a.rs"})}));
  // Storing an empty list removes the entry, so a session without pins reads the same as one that
  // never had them.
  set_session_pins(*core, "ses_a", {});
  EXPECT_FALSE(session_pins(*core, "ses_a"));
  set_session_pins(*core, "ses_b", {Pin::no_new_deps()});
  // Forgetting a session has to drop its pins too. It uses a second session because the pins of
  // ses_a are already gone.
  server::frontend::forget_session(*core, "ses_b");
  EXPECT_FALSE(session_pins(*core, "ses_b"));
}

}  // namespace
}  // namespace tarnwick::pins
