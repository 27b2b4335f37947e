// The typed reader: TOML texts to fields, or to the exact reading errors.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/config.h"
#include "core/config_reader.h"

namespace tarnwick::config {
namespace {

// Feeds TOML texts to parse_config and checks the outcome against exact values: the one-line
// error, the whole Config, or the list of unknown keys. The parse helper is the common entry; it
// collects unknown keys in a list of its own and copies them out, on failure too, when the caller
// passes a pointer. Two tests check the default values and the text form of floats without
// parsing.
Result<Config> parse(const std::string& text, std::vector<std::string>* unknown = nullptr) {
  std::vector<std::string> u;
  auto r = parse_config(text, "config.toml", u);
  if (unknown) *unknown = u;
  return r;
}

struct ErrorCase {
  const char* toml;
  const char* error;
};

// Positions count from 1 and point at the offending value, not its key. In `max_steps = "40"` the
// key fills columns 1 to 9 and ` = ` columns 10 to 12, so the error is at column 13. For a bad
// list element it is the element itself. A missing field has no value to point at, so the table's
// header is given instead.
TEST(ConfigReader, RefusesWrongTypesWithExactTexts) {
  // A value of the wrong kind gives `invalid type`, while an integer outside the field's range
  // gives `invalid value`: 4294967296 is one more than a u32 holds, and 70000 is above the u16
  // limit of 65535. A newline inside a string is shown escaped, which keeps the message on one
  // line.
  const ErrorCase cases[] = {
      {"[agent]\nmax_steps = \"40\"\n",
       "invalid type: string \"40\", expected usize for key `agent.max_steps` at line 2 column 13"},
      {"[agent]\nmax_steps = 40.0\n",
       "invalid type: floating point `40.0`, expected usize for key `agent.max_steps` at line 2 column 13"},
      {"[agent]\nmax_steps = -1\n",
       "invalid value: integer `-1`, expected usize for key `agent.max_steps` at line 2 column 13"},
      {"[agent]\nsharpen = 1\n",
       "invalid type: integer `1`, expected a boolean for key `agent.sharpen` at line 2 column 11"},
      {"[agent]\nverify_max_rounds = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 for key `agent.verify_max_rounds` at line 2 column 21"},
      {"provider = 5\n",
       "invalid type: integer `5`, expected struct ProviderCfg for key `provider` at line 1 column 12"},
      {"[provider]\napi = \"Anthropic\"\n",
       "unknown variant `Anthropic`, expected `openai` or `anthropic` for key `provider.api` at line 2 column 7"},
      {"[provider]\nprompt_cache = \"maybe\"\n",
       "unknown variant `maybe`, expected one of `auto`, `on`, `off` for key `provider.prompt_cache` at line 2 "
       "column 16"},
      {"[provider]\nprompt_cache = true\n",
       "wanted string or table for key `provider.prompt_cache` at line 2 column 16"},
      {"[provider]\napi = []\n", "wanted string or table for key `provider.api` at line 2 column 7"},
      {"[provider]\nmax_tokens = -1\n",
       "invalid value: integer `-1`, expected u32 for key `provider.max_tokens` at line 2 column 14"},
      {"[provider]\nrequest_timeout_secs = \"600\"\n",
       "invalid type: string \"600\", expected u64 for key `provider.request_timeout_secs` at line 2 column 24"},
      {"[provider]\ntemperature = \"hot\"\n",
       "invalid type: string \"hot\", expected f32 for key `provider.temperature` at line 2 column 15"},
      {"[provider]\nmodel = 7\n",
       "invalid type: integer `7`, expected a string for key `provider.model` at line 2 column 9"},
      {"[provider]\nfallback_models = \"a\"\n",
       "invalid type: string \"a\", expected a sequence for key `provider.fallback_models` at line 2 column 19"},
      {"[provider]\nfallback_models = [\"a\", 2]\n",
       "invalid type: integer `2`, expected a string for key `provider.fallback_models[1]` at line 2 column 25"},
      {"[provider]\nfallback = [\"x\"]\n",
       "invalid type: string \"x\", expected struct FallbackProvider for key `provider.fallback[0]` at line 2 "
       "column 13"},
      {"[provider]\nstream_usage = \"yes\\n\"\n",
       "invalid type: string \"yes\\n\", expected a boolean for key `provider.stream_usage` at line 2 column 16"},
      {"[server]\nport = 70000\n",
       "invalid value: integer `70000`, expected u16 for key `server.port` at line 2 column 8"},
      {"[server]\nport = true\n",
       "invalid type: boolean `true`, expected u16 for key `server.port` at line 2 column 8"},
      {"[permissions]\ndefaults = []\n",
       "invalid type: sequence, expected a map for key `permissions.defaults` at line 2 column 12"},
      {"[permissions]\ndefaults = { bash = 1 }\n",
       "invalid type: integer `1`, expected a string for key `permissions.defaults.bash` at line 2 column 21"},
      {"[[permissions.rules]]\ntool = \"bash\"\naction = \"allow\"\n",
       "missing field `pattern` for key `permissions.rules[0]` at line 1 column 1"},
      {"[[permissions.rules]]\npattern = \"x\"\n",
       "missing field `tool` for key `permissions.rules[0]` at line 1 column 1"},
      {"permissions = { rules = [1] }\n",
       "invalid type: integer `1`, expected struct RuleCfg for key `permissions.rules[0]` at line 1 column 26"},
      {"server = \"x\"\n", "invalid type: string \"x\", expected struct ServerCfg for key `server` at line 1 column 10"},
      {"[mcp]\nservers = { a = 1 }\n",
       "invalid type: map, expected a sequence for key `mcp.servers` at line 2 column 11"},
      {"[[mcp.servers]]\nargs = \"x\"\n",
       "invalid type: string \"x\", expected a sequence for key `mcp.servers[0].args` at line 2 column 8"},
      {"[[mcp.servers]]\nheaders = { A = false }\n",
       "invalid type: boolean `false`, expected a string for key `mcp.servers[0].headers.A` at line 2 column 17"},
      {"mcp = [1]\n", "invalid type: sequence, expected struct McpCfg for key `mcp` at line 1 column 7"},
      {"[browser]\nenabled = \"no\"\n",
       "invalid type: string \"no\", expected a boolean for key `browser.enabled` at line 2 column 11"},
      {"[decision]\ntimeout_ms = 1979-05-27\n",
       "invalid type: date-time `1979-05-27`, expected u64 for key `decision.timeout_ms` at line 2 column 14"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.toml);
    ASSERT_FALSE(r) << c.toml;
    EXPECT_EQ(r.error().one_line(), c.error) << c.toml;
  }
}

TEST(ConfigReader, TheFirstBadKeyInByteOrderWins) {
  auto r = parse("[provider]\nmodel = 1\napi = 2\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "wanted string or table for key `provider.api` at line 3 column 7");
}

TEST(ConfigReader, SyntaxErrorsCarryThePosition) {
  auto r = parse("[provider\nmodel = 1\n");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().one_line().find("at line 1 column"), std::string::npos) << r.error().one_line();
}

// The expected result is written as a change to the defaults. An empty change means the text must
// read as the plain defaults, as with the unknown key `modle`.
struct FieldCase {
  const char* toml;
  std::function<void(Config&)> change;  // applied to the defaults, must give the result
};

TEST(ConfigReader, ReadsFieldsAndFillsDefaults) {
  // `port = 0` must give the same as no port at all. `images = "sometimes"` is kept because that
  // field is a plain string, unlike `api` and `prompt_cache`, whose words are checked. A
  // `permissions.defaults` table changes single entries and leaves the other defaults in place,
  // whereas an empty `decision.fallback_models` replaces the two default models.
  const FieldCase cases[] = {
      {"", [](Config&) {}},
      {"[agent]\n", [](Config&) {}},
      {"[server]\nport = 4000\n", [](Config& c) { c.server.port = 4000; }},
      {"[server]\nport = 0\n", [](Config&) {}},
      {"[provider]\nmodle = \"x\"\n", [](Config&) {}},
      {"[provider]\napi = \"anthropic\"\nprompt_cache = \"off\"\n",
       [](Config& c) {
         c.provider.api = ApiKind::anthropic;
         c.provider.prompt_cache = PromptCache::off;
       }},
      {"[provider]\ntemperature = 1\n", [](Config& c) { c.provider.temperature = 1.0f; }},
      {"[provider]\ntemperature = 2.5\n", [](Config& c) { c.provider.temperature = 2.5f; }},
      {"[provider]\nimages = \"sometimes\"\n", [](Config& c) { c.provider.images = "sometimes"; }},
      {"[provider]\nmax_tokens = 4294967295\nfirst_byte_timeout_secs = 0\n",
       [](Config& c) {
         c.provider.max_tokens = 4294967295u;
         c.provider.first_byte_timeout_secs = 0;
       }},
      {"[[provider.fallback]]\nbase_url = \"http://b\"\n[[provider.fallback]]\nmodel = \"m\"\napi_key = \"k\"\n",
       [](Config& c) {
         // Each `[[provider.fallback]]` header adds one entry, in text order. Fields an entry
         // leaves out stay empty and do not take their value from the entry before it.
         c.provider.fallback = {{"http://b", "", ""}, {"", "m", "k"}};
       }},
      {"[provider]\nfallback_models = []\nsmall_model = \"s\"\nreasoning_effort = \" \"\n",
       [](Config& c) {
         c.provider.small_model = "s";
         c.provider.reasoning_effort = " ";
       }},
      {"[agent]\nsystem_prompt = \"\"\nmax_steps = 9223372036854775807\n",
       [](Config& c) {
         c.agent.system_prompt = "";
         c.agent.max_steps = 9223372036854775807ull;
       }},
      {"[permissions]\ndefaults = { bash = \"allow\" }\n", [](Config& c) { c.permissions.defaults["bash"] = "allow"; }},
      {"[permissions.defaults]\n\"mcp__*\" = \"deny\"\n",
       [](Config& c) { c.permissions.defaults["mcp__*"] = "deny"; }},
      {"[[permissions.rules]]\ntool = \"bash\"\npattern = \"git *\"\naction = \"allowed\"\n"
       "[[permissions.rules]]\ntool = \"write\"\npattern = \"*\"\naction = \"deny\"\n",
       [](Config& c) {
         // `allowed` is not the word `allow`, yet it passes unchanged: the reader takes the action
         // as a string and does not check its meaning.
         c.permissions.rules = {{"bash", "git *", "allowed"}, {"write", "*", "deny"}};
       }},
      {"[[mcp.servers]]\nname = \"fs\"\n", [](Config& c) { c.mcp.servers = {McpServerCfg{"fs", "", {}, {}, {}}}; }},
      {"[[mcp.servers]]\nname = \"web\"\nurl = \"http://x\"\nargs = [\"-a\"]\nheaders = { A = \"b\" }\n",
       [](Config& c) { c.mcp.servers = {McpServerCfg{"web", "", {"-a"}, "http://x", {{"A", "b"}}}}; }},
      {"[decision]\nenabled = false\n", [](Config& c) { c.decision.enabled = false; }},
      {"[decision]\nfallback_models = []\n", [](Config& c) { c.decision.fallback_models.clear(); }},
      {"[browser]\nprofile_dir = \"p\"\nallow_remote = false\n",
       [](Config& c) {
         c.browser.profile_dir = "p";
         c.browser.allow_remote = false;
       }},
      {"1 = 2\nzzz = { nested = [1, \"x\"] }\n", [](Config&) {}},
  };
  for (const auto& c : cases) {
    auto r = parse(c.toml);
    // The error is put into the message only when the check fails, so error() is not called on a
    // good result.
    ASSERT_TRUE(r) << c.toml << ": " << r.error().one_line();
    // Fresh defaults for each row, so that a change made for one row cannot reach the next.
    Config want = default_config();
    c.change(want);
    EXPECT_TRUE(*r == want) << c.toml;
  }
}

// The table test above builds its expectations from default_config() itself, so it would not
// notice a wrong default. Here the values are written out.
TEST(ConfigReader, DefaultsHoldTheSpecifiedValues) {
  const Config c = default_config();
  EXPECT_EQ(c.permissions.defaults.size(), 24u);
  EXPECT_EQ(c.permissions.defaults.at("bash"), "ask");
  EXPECT_EQ(c.permissions.defaults.at("agent"), "allow");
  EXPECT_EQ(c.permissions.approval_timeout_secs, 300u);
  EXPECT_EQ(c.provider.max_tokens, 8192u);
  EXPECT_EQ(c.provider.images, "auto");
  EXPECT_EQ(c.agent.max_steps, 40u);
  EXPECT_EQ(c.agent.verify_max_rounds, 2u);
  EXPECT_EQ(c.decision.model, "perplexity/pplx-decider-flash-v1.3:free");
  EXPECT_EQ(c.decision.base_url, "https://openrouter.ai/api/alpha");
  EXPECT_EQ(c.decision.vesk_url, "");
  // Must stop the test on a mismatch, since the next line indexes the first element.
  ASSERT_EQ(c.decision.fallback_models.size(), 2u);
  EXPECT_EQ(c.decision.fallback_models[0], "~perplexity/pplx-decider-flash-latest");
}

// Unknown keys do not make the read fail; they are returned by full path, with list positions
// counted from 0. An unknown table is named once and not entered, so `agent.sub` appears without
// `agent.sub.deep`.
TEST(ConfigReader, UnknownKeysComeDepthFirstInByteOrder) {
  std::vector<std::string> unknown;
  auto r = parse(
      "zeta = 1\n"
      "Alpha = \"x\"\n"
      "[provider]\nextra = 1\nmodle = 2\n"
      "[[provider.fallback]]\nbase_url = \"a\"\n"
      "[[provider.fallback]]\nwho = 1\n"
      "[[permissions.rules]]\ntool = \"a\"\npattern = \"b\"\naction = \"ask\"\n"
      "[[permissions.rules]]\ntool = \"a\"\npattern = \"b\"\naction = \"ask\"\nnote = \"x\"\n"
      "[agent.sub]\ndeep = { deeper = 1 }\n"
      "[[mcp.servers]]\nname = \"x\"\nenv = {}\n",
      &unknown);
  ASSERT_TRUE(r) << r.error().one_line();
  // Byte order puts capitals first, so `Alpha` precedes `agent`. Keys below a table are listed
  // before the next one at its level: `fallback[1].who` stands between `extra` and `modle`, and
  // all three before `zeta`.
  const std::vector<std::string> want = {"Alpha",
                                         "agent.sub",
                                         "mcp.servers[0].env",
                                         "permissions.rules[1].note",
                                         "provider.extra",
                                         "provider.fallback[1].who",
                                         "provider.modle",
                                         "zeta"};
  EXPECT_EQ(unknown, want);
}

TEST(ConfigReader, FloatsShowAsTheirShortestForm) {
  EXPECT_EQ(reader_text::shortest_f32(3.0f), "3");
  EXPECT_EQ(reader_text::shortest_f32(2.5f), "2.5");
  // 2.1f is really about 2.0999999, so digits taken after widening to double would give
  // 2.0999999046325684. The shortest text that reads back as the same float is wanted.
  EXPECT_EQ(reader_text::shortest_f32(2.1f), "2.1");
  EXPECT_EQ(reader_text::shortest_f32(std::numeric_limits<float>::quiet_NaN()), "NaN");
  EXPECT_EQ(reader_text::shortest_f32(1e10f), "10000000000");
  // A double keeps `.0` on a whole number, unlike shortest_f32, so an error text can show that
  // `40.0` was not an integer.
  EXPECT_EQ(reader_text::float_value(40.0), "40.0");
  EXPECT_EQ(reader_text::float_value(0.1), "0.1");
}

}  // namespace
}  // namespace tarnwick::config
