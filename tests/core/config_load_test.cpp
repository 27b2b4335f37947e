// The loader: paths, warnings, checks, environment overrides and the key
// choice, with an injected environment and real files.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/config_test_support.h"
#include "core/saved_keys.h"
#include "mapped_library.h"

namespace tarnwick::config {
namespace {

using cfgtest::TempDir;
using cfgtest::write_file;

// Loads real files from a temporary folder but reads variables from `env` alone, so the settings
// of the user who runs the tests cannot change a result.
class ConfigLoad : public ::testing::Test {
 protected:
  // The loader finds the config below XDG_CONFIG_HOME and the saved keys below XDG_DATA_HOME.
  // Separate folders let a test clear the keys without touching the config.
  ConfigLoad() {
    env.set("HOME", (tmp / "home").string());
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    env.set("XDG_CONFIG_HOME", (tmp / "cfg").string());
  }
  // Must match the path the loader derives from XDG_CONFIG_HOME; otherwise the tests would write a
  // file that is not read and see the defaults.
  std::filesystem::path config_path() const { return tmp / "cfg" / "tarnwick" / "config.toml"; }
  void write_config(const std::string& text) { write_file(config_path(), text); }
  // Warnings are cleared first, so afterwards the list holds those of this load alone. The file
  // and the variables stay, which lets a test change one input and load again to see its effect.
  Result<Config> load_now() {
    warnings.clear();
    LoadOptions o;
    o.env = &env;
    o.warn = [this](std::string_view line) { warnings.emplace_back(line); };
    return load(o);
  }
  // The path as it appears in warnings and errors, for building the expected text.
  std::string shown() const { return config_path().string(); }

  TempDir tmp;
  MapEnv env;
  std::vector<std::string> warnings;
};

TEST_F(ConfigLoad, NoFileGivesTheDefaultsWithTheEnvironmentApplied) {
  env.set("TARNWICK_BASE_URL", "http://127.0.0.1:8080/v1");
  env.set("TARNWICK_MODEL", "m1");
  env.set("TARNWICK_REASONING_EFFORT", "high");
  env.set("TARNWICK_API_KEY", "  sk-env  ");
  auto c = load_now();
  ASSERT_TRUE(c) << c.error().one_line();
  EXPECT_TRUE(warnings.empty());
  // Comparing with a full default configuration, changed in four fields, also catches a variable
  // that spills into some other setting. The key is expected without the blanks around it.
  Config want = default_config();
  want.provider.base_url = "http://127.0.0.1:8080/v1";
  want.provider.model = "m1";
  want.provider.reasoning_effort = "high";
  want.provider.api_key = "sk-env";
  EXPECT_TRUE(*c == want);
  // A key from the environment is not tied to an endpoint, so it has no owner.
  EXPECT_FALSE(c->provider.key_owner);
}

TEST_F(ConfigLoad, EmptyVariablesDoNotOverride) {
  write_config("[provider]\nbase_url = \"http://a\"\nmodel = \"m\"\n");
  // Set but empty is the case under test: taking the empty text as a value would wipe out the
  // address and model from the file.
  env.set("TARNWICK_BASE_URL", "");
  env.set("TARNWICK_MODEL", "");
  auto c = load_now();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->provider.base_url, "http://a");
  EXPECT_EQ(c->provider.model, "m");
}

TEST_F(ConfigLoad, TarnwickConfigChoosesTheFile) {
  write_config("[server]\nport = 1\n");
  write_file(tmp / "other.toml", "[server]\nport = 2\n");
  env.set("TARNWICK_CONFIG", (tmp / "other.toml").string());
  EXPECT_EQ(load_now()->server.port, 2);
  // A blank value counts as unset, so the load goes back to the default path and port 1.
  env.set("TARNWICK_CONFIG", "   ");
  EXPECT_EQ(load_now()->server.port, 1);
  // A path that was asked for explicitly must be a file. Falling back to the defaults here would
  // hide the wrong setting, so a folder is an error.
  env.set("TARNWICK_CONFIG", tmp.path().string());
  auto c = load_now();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().one_line(), fmt::format("TARNWICK_CONFIG points to {}, which is not a file", tmp.path().string()));
}

TEST_F(ConfigLoad, AFolderAtTheDefaultPathCountsAsNoFile) {
  // Makes `config.toml` itself a folder. At the default path this is the same as having no file,
  // unlike a folder named by TARNWICK_CONFIG.
  std::filesystem::create_directories(config_path());
  auto c = load_now();
  ASSERT_TRUE(c);
  EXPECT_TRUE(*c == default_config());
}

TEST(ConfigPaths, FollowTheVariables) {
  // The variables are removed one at a time to show the order: XDG_CONFIG_HOME, then USERPROFILE,
  // then HOME, and at last the current folder. Below the last three, `.config` is added.
  MapEnv e{{"XDG_CONFIG_HOME", "/x/cfg"}, {"USERPROFILE", "/u"}, {"HOME", "/h"}};
  EXPECT_EQ(subagent::config_file_path(e), "/x/cfg/tarnwick/config.toml");
  e.unset("XDG_CONFIG_HOME");
  EXPECT_EQ(subagent::config_file_path(e), "/u/.config/tarnwick/config.toml");
  e.unset("USERPROFILE");
  EXPECT_EQ(subagent::config_file_path(e), "/h/.config/tarnwick/config.toml");
  e.unset("HOME");
  EXPECT_EQ(subagent::config_file_path(e), "./.config/tarnwick/config.toml");

  // The data folder uses another order. The empty APPDATA is passed over for XDG_DATA_HOME, and
  // once both are gone HOME wins over USERPROFILE, the reverse of the config path. Changing either
  // order would make the program look for existing files elsewhere.
  MapEnv d{{"APPDATA", ""}, {"XDG_DATA_HOME", "/xd"}, {"HOME", "/h"}, {"USERPROFILE", "/u"}};
  EXPECT_EQ(data_dir(d), "/xd/tarnwick");
  d.set("APPDATA", "/ad");
  EXPECT_EQ(data_dir(d), "/ad/tarnwick");
  d.unset("APPDATA");
  d.unset("XDG_DATA_HOME");
  EXPECT_EQ(data_dir(d), "/h/.local/share/tarnwick");
}

TEST(ConfigEnv, NonemptyAndFlag) {
  // `env_nonempty` returns the value untrimmed, so two blanks count as a value. `env_flag` trims,
  // so `" 1 "` is on, but the word `true` does not switch a flag on.
  MapEnv e{{"A", ""}, {"B", "  "}, {"C", " 1 "}, {"D", "true"}, {"E", "\xff"}};
  EXPECT_FALSE(env_nonempty("A", e));
  EXPECT_EQ(env_nonempty("B", e), "  ");
  EXPECT_FALSE(env_nonempty("E", e));  // not UTF-8: unset
  EXPECT_FALSE(env_nonempty("Z", e));
  EXPECT_TRUE(env_flag("C", e));
  EXPECT_FALSE(env_flag("D", e));
  EXPECT_FALSE(env_flag("A", e));
}

TEST_F(ConfigLoad, UnknownKeysWarnInReportOrderAndLoad) {
  // `aardvark` has to stand before the first table header, or it would belong to that table. The
  // second rule repeats the first and adds an unknown key, which shows that the index in the
  // warning counts from 0.
  write_config(
      "aardvark = 1\n[provider]\nmodel = \"m\"\nextra = true\n"
      "[[permissions.rules]]\ntool = \"a\"\npattern = \"b\"\naction = \"ask\"\n"
      "[[permissions.rules]]\ntool = \"a\"\npattern = \"b\"\naction = \"ask\"\nodd = 1\n");
  auto c = load_now();
  ASSERT_TRUE(c) << c.error().one_line();
  // The warnings are sorted by key path, not by place in the file: `provider.extra` comes before
  // the rules in the text but after them here.
  const std::vector<std::string> want = {
      fmt::format("warning: {}: unknown key `aardvark` (ignored)", shown()),
      fmt::format("warning: {}: unknown key `permissions.rules[1].odd` (ignored)", shown()),
      fmt::format("warning: {}: unknown key `provider.extra` (ignored)", shown()),
  };
  EXPECT_EQ(warnings, want);
  EXPECT_EQ(c->provider.model, "m");
}

TEST_F(ConfigLoad, ValueWarningsFollowTheUnknownKeys) {
  // `zz` stands after `images` in the file and is still reported first, because the unknown keys
  // are handled before the values are checked.
  write_config("[provider]\nimages = \"Some\\\"thing\"\nzz = 1\n[browser]\nprofile_dir = \"p\"\n");
  ASSERT_TRUE(load_now());
  const std::vector<std::string> want = {
      fmt::format("warning: {}: unknown key `provider.zz` (ignored)", shown()),
      fmt::format("warning: {}: provider.images = \"Some\\\"thing\" is not \"auto\", \"on\" or \"off\" (\"auto\" is "
                  "used)",
                  shown()),
      fmt::format("warning: {}: browser.profile_dir is not used yet and has no effect", shown()),
  };
  EXPECT_EQ(warnings, want);
  // The word is compared without its blanks and without regard to case, so there is no warning,
  // yet the stored value keeps the text as written. Code that reads this field has to normalise it
  // again.
  write_config("[provider]\nimages = \" ON \"\n");
  auto c = load_now();
  ASSERT_TRUE(c);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(c->provider.images, " ON ");
}

TEST_F(ConfigLoad, ErrorsNameTheFileTheKeyAndTheType) {
  struct Case {
    const char* toml;
    std::string error;
  };
  // The error texts are format patterns in which `{}` stands for the config path. Columns count
  // from 1, so in `max_steps = "40"` the value starts at column 13. Numbers appear in short form,
  // 9.0 as 9. Wrong permission words are gathered into one message with the defaults sorted by
  // name, so `bash` precedes `zed` although the file has them the other way round, and the rules
  // follow.
  const Case cases[] = {
      {"[agent]\nmax_steps = \"40\"\n",
       "parsing {}: invalid type: string \"40\", expected usize for key `agent.max_steps` at line 2 column 13"},
      {"[provider]\ntemperature = 2.5\n", "checking {}: provider.temperature = 2.5 is out of range (use 0.0 to 2.0)"},
      {"[provider]\ntemperature = -0.5\n",
       "checking {}: provider.temperature = -0.5 is out of range (use 0.0 to 2.0)"},
      {"[provider]\ntemperature = 3\n", "checking {}: provider.temperature = 3 is out of range (use 0.0 to 2.0)"},
      {"[provider]\ntemperature = nan\n",
       "checking {}: provider.temperature = NaN is out of range (use 0.0 to 2.0)"},
      // The temperature is checked before the permission words.
      {"[provider]\ntemperature = 9.0\n[permissions]\ndefaults = { bash = \"maybe\" }\n",
       "checking {}: provider.temperature = 9 is out of range (use 0.0 to 2.0)"},
      {"[permissions]\ndefaults = { zed = \"nope\", bash = \"yes\", read = \"ALLOW\" }\n",
       "checking [permissions] in {}: invalid permission action (use \"allow\", \"ask\" or \"deny\"): "
       "permissions.defaults.bash = \"yes\"; permissions.defaults.zed = \"nope\""},
      {"[permissions]\ndefaults = { a = \"x\" }\n[[permissions.rules]]\ntool = \"bash\"\npattern = \"rm \\\"*\\\"\"\n"
       "action = \"allowed\"\n",
       "checking [permissions] in {}: invalid permission action (use \"allow\", \"ask\" or \"deny\"): "
       "permissions.defaults.a = \"x\"; permissions.rules[0].action = \"allowed\" (tool \"bash\", pattern "
       "\"rm \\\"*\\\"\")"},
  };
  for (const auto& c : cases) {
    write_config(c.toml);
    auto r = load_now();
    ASSERT_FALSE(r) << c.toml;
    // The pattern comes from the table and is not known at compile time, so fmt needs
    // `fmt::runtime` to accept it.
    EXPECT_EQ(r.error().one_line(), fmt::format(fmt::runtime(c.error), shown())) << c.toml;
  }
  // The upper limit of 2.0 is itself allowed, and action words may differ in case and have blanks
  // around them.
  write_config("[provider]\ntemperature = 2.0\n[permissions]\ndefaults = { bash = \" Deny \" }\n");
  EXPECT_TRUE(load_now());
}

TEST_F(ConfigLoad, AFileThatIsNotUtf8IsAReadingError) {
  // The byte ff cannot occur in UTF-8, so the load stops while reading and no line, column or key
  // is reported.
  write_config("[provider]\nmodel = \"\xff\"\n");
  auto r = load_now();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), fmt::format("reading config {}: stream did not contain valid UTF-8", shown()));
}

TEST_F(ConfigLoad, TheKeyBelongsToTheEndpointItWasConfiguredFor) {
  write_config("[provider]\nbase_url = \"https://A.example.com/v1\"\napi_key = \"sk-a\"\n");
  auto c = load_now();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->provider.api_key, "sk-a");
  EXPECT_EQ(c->provider.key_owner, "https://a.example.com");
  EXPECT_FALSE(c->provider.saved_key_owner);

  // The address now points to another host while the file still holds the key for the first. The
  // key must not go to the new host, so the load leaves it empty.
  env.set("TARNWICK_BASE_URL", "https://b.example.com/v1");
  c = load_now();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->provider.api_key, "");
  EXPECT_FALSE(c->provider.key_owner);
  // Names the endpoint whose key was held back, so a later message can say that a key exists but
  // belongs elsewhere.
  EXPECT_EQ(c->provider.saved_key_owner, "https://a.example.com");

  // A saved key for the overriding endpoint is chosen.
  ASSERT_TRUE(gui::settings::save_keys(tmp / "data" / "tarnwick", " sk-b ", "https://B.example.com/other"));
  c = load_now();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->provider.api_key, "sk-b");
  EXPECT_EQ(c->provider.key_owner, "https://b.example.com");

  // An explicit key wins and has no owner.
  env.set("TARNWICK_API_KEY", "  sk-env ");
  // With an explicit key, neither the file's key nor the saved one is considered, although both
  // are still there.
  c = load_now();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->provider.api_key, "sk-env");
  EXPECT_FALSE(c->provider.key_owner);
  EXPECT_FALSE(c->provider.saved_key_owner);
}

TEST_F(ConfigLoad, AKeySavedWithoutAnEndpointBelongsToTheConfiguredOne) {
  write_config("[provider]\nbase_url = \"http://h:1234/v1\"\n");
  // The oldest form: a bare key, sealed like the others.
  const auto dir = tmp / "data" / "tarnwick";
  // The key is sealed and stored by hand below, so the folder has to exist before `protect` is
  // given it.
  std::filesystem::create_directories(dir);
  // Seals the bare text with no address beside it. The newline at the end is part of the sealed
  // text and must not turn up in the loaded key.
  auto blob = gui::settings::protect("legacy-key\n", gui::settings::KeyCipher::encrypt, dir);
  ASSERT_TRUE(blob);
  write_file(gui::settings::key_file_path(dir), *blob);
  auto c = load_now();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->provider.api_key, "legacy-key");
  // With no address stored, the key is taken to belong to the configured endpoint. The port stays
  // in the label, so another port on the same host is another endpoint.
  EXPECT_EQ(c->provider.key_owner, "http://h:1234");
}

TEST_F(ConfigLoad, TheGatewayTakesBareModelNames) {
  // First loaded without the gateway variable, to show that the model name is then left exactly as
  // written.
  write_config("[provider]\nbase_url = \"http://gw.local:8080/v1\"\nmodel = \"vendor/Model-20240101\"\n");
  auto c = load_now();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->provider.model, "vendor/Model-20240101");
  // The host matches the configured address apart from case, and the differing paths do not
  // matter. The model name then loses the part before the slash and the trailing digits and goes
  // to lower case: `vendor/Model-20240101` becomes `model`.
  env.set("VESK_GATEWAY", "http://GW.local:8080/api");
  c = load_now();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->provider.model, "model");
}

// Start-up loads without the key and chooses it once the store is open; the
// choice is the one `load` makes, on the inputs as they were at load time.
TEST_F(ConfigLoad, TheKeyChosenAfterTheLoadIsTheOneTheLoadChooses) {
  // The folder below XDG_DATA_HOME in which the saved keys are looked up; the loop removes it
  // before each case.
  const auto data = tmp / "data" / "tarnwick";
  struct Case {
    const char* what;
    std::string file;
    std::vector<std::pair<std::string, std::string>> saved;  // key, address
    std::vector<std::pair<std::string, std::string>> env;
  };
  const std::string a = "[provider]\nbase_url = \"https://A.example.com/v1\"\n";
  // The cases cover the sources of a key: the file, the saved keys and the environment, with blank
  // values and keys for other addresses. The test holds no expected keys of its own: it requires
  // that both ways of loading agree.
  const Case cases[] = {
      {"no key", a, {}, {}},
      {"the file's key", a + "api_key = \" sk-a \"\n", {}, {}},
      {"a blank key", a + "api_key = \"  \"\n", {}, {}},
      {"the file's key for another address", a + "api_key = \"sk-a\"\n", {},
       {{"TARNWICK_BASE_URL", "https://b.example.com/v1"}}},
      {"a saved key for the overriding address", a + "api_key = \"sk-a\"\n",
       {{"sk-c", "https://c.example.com"}, {"sk-b", "https://B.example.com/x"}},
       {{"TARNWICK_BASE_URL", "https://b.example.com/v1"}}},
      {"only other endpoints' keys", a, {{"sk-c", "https://c.example.com"}}, {}},
      {"the environment's key", a + "api_key = \"sk-a\"\n", {{"sk-b", "https://a.example.com"}},
       {{"TARNWICK_API_KEY", " sk-env "}}},
      {"a blank environment key", a, {{"sk-a2", "https://a.example.com"}}, {{"TARNWICK_API_KEY", "  "}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Keys saved for an earlier case would otherwise still be there and could change the choice.
    std::filesystem::remove_all(data);
    write_config(c.file);
    for (const auto& [key, at] : c.saved) ASSERT_TRUE(gui::settings::save_keys(data, key, at));
    for (const auto& [name, value] : c.env) env.set(name, value);
    LoadOptions o;
    o.env = &env;
    o.warn = [](std::string_view) {};
    // The reference result, taken while the variables still hold the values of this case. Both
    // loads have to finish before the variables change below.
    const auto whole = load(o);
    auto later = load_without_key(o);
    ASSERT_TRUE(whole && later);
    // Until the choice is made there is no key and no owner, so code that runs in between cannot
    // use a key by mistake.
    EXPECT_EQ(later->config.provider.api_key, "");
    EXPECT_FALSE(later->config.provider.key_owner || later->config.provider.saved_key_owner);
    // Nothing read from the environment after the load changes the choice.
    env.set("TARNWICK_API_KEY", "sk-too-late");
    env.set("TARNWICK_BASE_URL", "https://too-late.example.com/v1");
    // Works from the inputs kept in `key_choice` and writes the key and its owners into the
    // provider in place. Reading the environment again here would pick up `sk-too-late` and fail
    // the comparison.
    choose_key(later->key_choice, later->config.provider);
    EXPECT_TRUE(later->config == *whole) << later->config.provider.api_key << " / " << whole->provider.api_key;
    // The owners are compared on their own as well, so a difference there is reported by field.
    EXPECT_EQ(later->config.provider.key_owner, whole->provider.key_owner);
    EXPECT_EQ(later->config.provider.saved_key_owner, whole->provider.saved_key_owner);
    // The cases use no other variables than these two, so removing both gives the next case a
    // clean environment.
    env.unset("TARNWICK_API_KEY");
    env.unset("TARNWICK_BASE_URL");
  }
}

TEST_F(ConfigLoad, ALoadWithoutTheKeyFailsAndWarnsLikeALoad) {
  // The file needs both faults: the `images` value gives a warning and the load goes on, then the
  // permission word makes it fail. That way one load tests the warnings and the error.
  write_config("[provider]\napi_key = \"sk-a\"\nimages = \"sometimes\"\n[permissions.defaults]\nbash = \"maybe\"\n");
  std::vector<std::string> seen;
  LoadOptions o;
  o.env = &env;
  o.warn = [&seen](std::string_view line) { seen.emplace_back(line); };
  const auto whole = load(o);
  // A copy, because `seen` is cleared and filled again by the second load.
  const auto whole_warnings = seen;
  seen.clear();
  const auto later = load_without_key(o);
  ASSERT_FALSE(whole);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().one_line(), whole.error().one_line());
  EXPECT_EQ(seen, whole_warnings);
  // Without this check, two loads that gave no warnings would also count as equal.
  EXPECT_FALSE(seen.empty());
}

// These ask about the whole process, so a library opened by an earlier test counts too. The tests
// that use them therefore run their checks in a child process.
bool curl_is_open() { return ::testsupport::library_is_mapped("libcurl"); }
bool crypto_is_open() { return ::testsupport::library_is_mapped("libcrypto.so"); }

// Read before main: a library mapped by then is linked into this program.
const bool crypto_linked = crypto_is_open();

// Runs in a fresh child process. A load that leaves the key to start-up
// neither parses an address (libcurl) nor opens the saved keys (libcrypto),
// whatever keys there are; choosing the key afterwards does both.
void a_load_without_the_key_opens_neither_library() {
  // Faults are gathered as text because the parent test sees nothing of the child but its exit
  // status and standard error.
  std::string faults;
  {
    // The inner block ends before `_exit`, which runs no destructors. Without the block, the
    // destructor of this TempDir would not run.
    TempDir tmp;
    MapEnv env{{"HOME", (tmp / "home").string()},
               {"XDG_DATA_HOME", (tmp / "data").string()},
               {"XDG_CONFIG_HOME", (tmp / "cfg").string()}};
    write_file(tmp / "cfg" / "tarnwick" / "config.toml",
               "[provider]\nbase_url = \"https://A.example.com/v1\"\napi_key = \"sk-a\"\n");
    // A key file and its cipher key, written by hand (saving works out a
    // label, which opens libcurl). The blob does not authenticate, so the
    // choice falls back to the file's key once it has tried it.
    const auto data = tmp / "data" / "tarnwick";
    // The saved-key files have to be in place before the load. With no key file, not opening
    // libcrypto would prove little.
    write_file(gui::settings::cipher_key_path(data), std::string(32, 'k'));
    write_file(gui::settings::key_file_path(data), "TWS1" + std::string(12 + 16 + 8, '\x07'));
    ::chmod(data.c_str(), 0700);
    ::chmod(gui::settings::cipher_key_path(data).c_str(), 0600);
    LoadOptions o;
    o.env = &env;
    o.warn = [](std::string_view) {};
    auto loaded = load_without_key(o);
    if (!loaded) faults += "the load failed\n";
    // Both library checks belong between the load and the choice, since `choose_key` opens the two
    // libraries and would hide which step did it.
    if (curl_is_open()) faults += "the load opened libcurl\n";
    if (crypto_is_open()) faults += "the load opened libcrypto\n";
    if (loaded) {
      choose_key(loaded->key_choice, loaded->config.provider);
      // The result has to be the file's key with its own endpoint, which shows that the unreadable
      // saved key was passed over without losing the configured one.
      if (loaded->config.provider.api_key != "sk-a" ||
          loaded->config.provider.key_owner != std::optional<std::string>("https://a.example.com"))
        faults += "the key chosen afterwards is not the file's\n";
      // These two are the counter-check: if the probes could not see an opened library, the
      // earlier checks would pass for the wrong reason.
      if (!curl_is_open()) faults += "choosing did not open libcurl (the checks above prove nothing)\n";
      if (!crypto_is_open()) faults += "choosing did not open libcrypto (the checks above prove nothing)\n";
    }
  }
  // Some text is printed in both cases, because the parent matches standard error as well as the
  // status, and the fault list then shows up in its failure message.
  std::fputs(faults.empty() ? "all as expected\n" : faults.c_str(), stderr);
  std::fflush(stderr);
  // Leaves at once, without exit handlers or static destructors, so nothing that runs at a normal
  // exit can change the status.
  _exit(faults.empty() ? 0 : 1);
}

TEST(ConfigLoadDeathTest, ALoadWithoutTheKeyOpensNeitherLibcurlNorLibcrypto) {
  // If libcrypto is mapped from the start, the check after the load would fail whatever the load
  // did, so the test has nothing to measure.
  if (crypto_linked) GTEST_SKIP() << "libcrypto is linked into this test program through another library";
  // This style runs the test program again for the child. A plain fork would inherit the libraries
  // that earlier tests opened in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(a_load_without_the_key_opens_neither_library(), ::testing::ExitedWithCode(0), "all as expected");
}

// Runs in a fresh child process, where nothing has opened curl yet. A load
// with no key to choose works out no endpoint label, so it never opens
// libcurl (start-up opens it beside the store instead); choosing a key does.
void load_opens_curl_only_to_choose_a_key() {
  std::string faults;
  {
    TempDir tmp;
    MapEnv env{{"HOME", (tmp / "home").string()},
               {"XDG_DATA_HOME", (tmp / "data").string()},
               {"XDG_CONFIG_HOME", (tmp / "cfg").string()}};
    const auto path = tmp / "cfg" / "tarnwick" / "config.toml";
    // One options object serves the loads below. It points to `env`, so a variable set between two
    // loads is seen by the next.
    LoadOptions o;
    o.env = &env;
    o.warn = [](std::string_view) {};
    struct Case {
      const char* what;
      std::string file;
      std::optional<std::string> base_url_env;
    };
    // These run before the load with a key, because a library once opened would still show as
    // mapped and spoil the later checks. A changed address alone is not a reason to open libcurl:
    // with no key, there is no owner to compare it with.
    const Case without_keys[] = {
        {"no key", "[provider]\nbase_url = \"https://A.example.com/v1\"\n", std::nullopt},
        {"a blank key", "[provider]\nbase_url = \"https://A.example.com/v1\"\napi_key = \"  \"\n", std::nullopt},
        {"an overriding address", "[provider]\nbase_url = \"https://A.example.com/v1\"\n", "https://b.example.com/v1"},
    };
    for (const auto& c : without_keys) {
      write_file(path, c.file);
      if (c.base_url_env) env.set("TARNWICK_BASE_URL", *c.base_url_env);
      auto loaded = load(o);
      // An owner would mean that a key had been found, and then the libcurl check would be testing
      // another situation.
      if (!loaded || loaded->provider.key_owner || loaded->provider.saved_key_owner)
        faults += fmt::format("{}: unexpected load result\n", c.what);
      if (curl_is_open()) faults += fmt::format("{}: libcurl was opened\n", c.what);
      // Removed after each case, so the address of the third does not reach the keyed load, whose
      // key would then belong to another endpoint.
      env.unset("TARNWICK_BASE_URL");
    }
    // The same address as in the first case with a key added, so the key is what makes the
    // difference.
    write_file(path, "[provider]\nbase_url = \"https://A.example.com/v1\"\napi_key = \"sk-a\"\n");
    auto keyed = load(o);
    if (!keyed || keyed->provider.key_owner != std::optional<std::string>("https://a.example.com"))
      faults += "a key: not chosen for its endpoint\n";
    // Proves that the probe does notice libcurl once a label has been worked out; without it the
    // checks in the loop could pass for nothing.
    if (!curl_is_open()) faults += "a key: libcurl was not opened (the check above proves nothing)\n";
  }
  std::fputs(faults.empty() ? "all as expected\n" : faults.c_str(), stderr);
  std::fflush(stderr);
  // The status repeats what the text says: 0 if the fault list is empty, 1 otherwise.
  _exit(faults.empty() ? 0 : 1);
}

TEST(ConfigLoadDeathTest, OpensLibcurlOnlyToChooseAKey) {
  // A re-executed child: this process may have opened curl already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_opens_curl_only_to_choose_a_key(), ::testing::ExitedWithCode(0), "all as expected");
}

TEST(ConfigText, QuoteEscapesLikeTheMessagesShowValues) {
  EXPECT_EQ(quote("a\"b\\c\n\t\x01\x7f é"), "\"a\\\"b\\\\c\\n\\t\\u{1}\\u{7f} é\"");
  // Blanks and case are ignored, but the word must match as a whole: `allowed` is not taken for
  // `allow`.
  EXPECT_TRUE(parse_action(" AsK "));
  EXPECT_FALSE(parse_action("allowed"));
}

}  // namespace
}  // namespace tarnwick::config
