// The desktop settings on real files and a real core: the prompt and the
// temperature reach the next request the fake model server records, and a
// saved provider is installed, checked and used by the next start.
#include "gui/settings.h"

#include <mutex>

#include "../core/config_test_support.h"
#include "core/endpoint.h"
#include "core/saved_keys.h"
#include "core/sessions.h"
#include "engine/agent_loop.h"
#include "gui/settings_file.h"
#include "provider/conncheck.h"
#include "settings_support.h"

namespace tarnwick::gui::settings {
namespace {

namespace fs = std::filesystem;
namespace fl = fake_llm;
using namespace std::chrono_literals;

// The file's whole text, and a file written whole.
std::string read(const fs::path& p) { return cfgtest::read_file(p); }
void write(const fs::path& p, const std::string& text) { cfgtest::write_file(p, text); }

// Runs saves and prompts against the base fixture's core and captures what follows: the request
// the fake server got and the result of the connection check. Each test calls make_core() first,
// since core_ is empty until then.
class SettingsTest : public testing::SettingsCoreTest {
 protected:
  // One message through the real run body; the request it sent.
  fl::RequestRecord next_request() {
    auto s = db::create_session(core_->db, "t");
    EXPECT_TRUE(s) << s.error().one_line();
    // Drops what earlier calls in the same test sent, so that the last chat request below belongs
    // to this run.
    llm_.clear_requests();
    util::AbortFlag abort;
    auto outcome = server::agent_loop::single_turn_body(*core_, s->id, "hello", abort);
    EXPECT_TRUE(outcome.ok) << outcome.message.value_or("");
    auto chats = llm_.requests_to(fl::Endpoint::chat_completions);
    EXPECT_FALSE(chats.empty());
    // EXPECT_* does not leave the function, so an empty list gets this far; back() on it would be
    // undefined. The caller gets a blank record instead.
    return chats.empty() ? fl::RequestRecord{} : chats.back();
  }

  // A save whose connection check is waited for; its sentence in `checked_`.
  SettingsOutcome save(SettingsRequest request) {
    SaveContext context{config_file_, &env_, {}};
    // The callback captures this and may run on another thread, so it takes the lock, and save()
    // waits for the check before it returns, while the fixture is still alive.
    auto out = save_settings(core_, request, context, [this](CheckResult r) {
      std::lock_guard lk(mu_);
      checked_ = std::move(r);
    });
    // The wait must also succeed for a save that stopped before any check began, because the tests
    // of failing saves come through here too.
    EXPECT_TRUE(out.check.wait_for(20s));
    return out;
  }
  std::optional<CheckResult> checked() {
    std::lock_guard lk(mu_);
    return checked_;
  }

  std::mutex mu_;
  std::optional<CheckResult> checked_;  // guarded by mu_
};

TEST_F(SettingsTest, APromptReachesTheNextRequestAndOnlyOneKeyStays) {
  make_core();
  auto added = save_prompt(*core_, config_file_, "  Answer in French.  ", false);
  EXPECT_EQ(added.line, (ChatLine{LineKind::note, "Your instructions are added after Vesk's. They apply from the next "
                                                  "message."}));
  EXPECT_EQ(added.saved, (SavedPrompt{"Answer in French.", false}));
  // The trimmed text is stored under extra_prompt when the last argument is false and under
  // system_prompt when it is true. The saves that follow drop the other key, so the two do not
  // stand side by side.
  EXPECT_EQ(read(config_file_), "[agent]\nextra_prompt = 'Answer in French.'\n");
  auto request = next_request();
  EXPECT_NE(request.system().find("Answer in French."), std::string::npos);
  EXPECT_NE(request.system().find("Vesk"), 0u);

  auto replaced = save_prompt(*core_, config_file_, "You are a pirate.", true);
  EXPECT_EQ(replaced.line.text,
            "Your system prompt is now the only one, with the tool guide after it; Vesk's own extra steps (spec, final "
            "check, design review, brivane review) are off. It applies from the next message.");
  EXPECT_EQ(read(config_file_), "[agent]\nsystem_prompt = 'You are a pirate.'\n");
  request = next_request();
  EXPECT_TRUE(request.system().starts_with("You are a pirate.")) << request.system();
  EXPECT_EQ(request.system().find("Answer in French."), std::string::npos);

  auto added_again = save_prompt(*core_, config_file_, "Be brief.", false);
  EXPECT_EQ(read(config_file_), "[agent]\nextra_prompt = 'Be brief.'\n");

  // Text that trims to nothing clears the prompt: the flag says replace, yet the extra_prompt
  // saved just before is removed as well, and only the empty table stays.
  auto cleared = save_prompt(*core_, config_file_, " \n ", true);
  EXPECT_EQ(cleared.line.text, "System prompt cleared: Vesk's own instructions are used.");
  EXPECT_EQ(cleared.saved, (SavedPrompt{"", true}));
  EXPECT_EQ(read(config_file_), "[agent]\n");
  request = next_request();
  EXPECT_EQ(request.system().find("Be brief."), std::string::npos);
  EXPECT_EQ(request.system().find("pirate"), std::string::npos);
}

TEST_F(SettingsTest, AFailedPromptSaveChangesNothing) {
  make_core();
  write(config_file_, "agent = \"x\"\n");
  // Set directly, so the check below can tell that the running core kept its old value. A save
  // must not reach the core when the file could not be edited; otherwise the two would disagree
  // until the next start.
  core_->extra_prompt = "before";
  auto out = save_prompt(*core_, config_file_, "after", false);
  EXPECT_EQ(out.line.text, "System prompt not saved: [agent] in " + config_file_.string() + " is not a table");
  EXPECT_FALSE(out.saved);
  EXPECT_EQ(core_->extra_prompt, "before");
  EXPECT_EQ(read(config_file_), "agent = \"x\"\n");
}

TEST_F(SettingsTest, ATemperatureReachesTheNextRequest) {
  make_core();
  // A refusal learned earlier is forgotten: the new value is sent.
  core_->provider->with([](provider::Provider& p) { p.temperature_rejected->store(true); });
  auto set = save_temperature(*core_, config_file_, 0.7);
  EXPECT_TRUE(set.saved);
  EXPECT_EQ(set.line.text, "Temperature set to 0.7. It applies from the next message.");
  EXPECT_EQ(read(config_file_), "[provider]\ntemperature = 0.7\n");
  auto request = next_request();
  ASSERT_TRUE(request.body_json && request.body_json->contains("temperature")) << request.body;
  // Compared as a double: 0.7 taken through a float would arrive as about 0.699999988 and fail, so
  // the request has to carry the short decimal value.
  EXPECT_DOUBLE_EQ((*request.body_json)["temperature"].get<double>(), 0.7);

  auto rounded = save_temperature(*core_, config_file_, 0.123);
  EXPECT_EQ(rounded.line.text, "Temperature set to 0.1. It applies from the next message.");
  // The file gets two decimals: 0.123 is stored as 0.12.
  EXPECT_EQ(read(config_file_), "[provider]\ntemperature = 0.12\n");

  auto cleared = save_temperature(*core_, config_file_, std::nullopt);
  EXPECT_EQ(cleared.line.text, "Temperature: the model's default (none sent).");
  EXPECT_EQ(read(config_file_), "[provider]\n");
  request = next_request();
  EXPECT_FALSE(request.body_json->contains("temperature")) << request.body;

  write(config_file_, "provider = 3\n");
  auto failed = save_temperature(*core_, config_file_, 1.5);
  EXPECT_FALSE(failed.saved);
  EXPECT_EQ(failed.line.text, "Temperature not saved: [provider] in " + config_file_.string() + " is not a table");
  // The running provider keeps the cleared state from the previous save, not the 1.5 whose file
  // edit failed.
  EXPECT_EQ(core_->provider->copy().temperature, std::nullopt);
}

TEST_F(SettingsTest, ASavedProviderIsCheckedAndTheNextStartUsesItsKey) {
  // The core starts at an address other than the fake server's, so a request that reaches the
  // server later proves the save moved the running provider there.
  make_core("http://127.0.0.1:9");
  write(config_file_, "# mine\n[provider]\nmodel = \"old\"\nreasoning_effort = \"high\"\nmax_tokens = 100\n");
  auto out = save({llm_.base_url() + "/v1/chat/completions", "fake-model", " sk-typed ", ""});
  const std::string address = llm_.base_url() + "/v1";
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0].text, conncheck::check_base_url(llm_.base_url() + "/v1/chat/completions").note.value_or(""));
  EXPECT_EQ(out.lines[1], (ChatLine{LineKind::note,
                                    "Settings saved to " + config_file_.string() +
                                        ". The new model is used from the next message; a few options (small model, "
                                        "limits) apply after a restart. Checking the connection…"}));
  EXPECT_EQ(out.fields, (SettingsFields{address, "fake-model", "", true}));
  // The typed key appears nowhere in the file. The empty effort removes reasoning_effort, while
  // max_tokens, which the save does not set, stays.
  EXPECT_EQ(read(config_file_),
            "[provider]\nbase_url = '" + address + "'\nmax_tokens = 100\nmodel = 'fake-model'\n");
  EXPECT_EQ(read(backup_path(config_file_)),
            "# mine\n[provider]\nmodel = \"old\"\nreasoning_effort = \"high\"\nmax_tokens = 100\n");

  ASSERT_TRUE(checked());
  EXPECT_EQ(without_ms(checked()->text), "Connected to 127.0.0.1 in N ms: `fake-model` is available.");
  EXPECT_TRUE(checked()->ok);
  const auto running = core_->provider->copy();
  EXPECT_EQ(running.base_url, address);
  EXPECT_EQ(running.api_key, "sk-typed");
  EXPECT_EQ(running.reasoning_effort, std::nullopt);
  EXPECT_EQ(next_request().header("authorization"), "Bearer sk-typed");

  // The next start reads the saved address and finds the key for it.
  auto loaded = config::load(config::LoadOptions{&env_, [](std::string_view) {}});
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  EXPECT_EQ(loaded->provider.base_url, address);
  EXPECT_EQ(loaded->provider.model, "fake-model");
  EXPECT_EQ(loaded->provider.api_key, "sk-typed");
}

TEST_F(SettingsTest, APlainKeyInTheFileMovesToTheKeyStore) {
  make_core();
  // The key and the address it belongs to stand together in the old file. The save has to read
  // both before it overwrites base_url, or the key would be stored for the wrong provider.
  write(config_file_, "[provider]\nbase_url = \"https://old.example/v1\"\n  api_key = \"sk-plain\"\n");
  auto out = save({llm_.base_url(), "fake-model", std::nullopt, "low"});
  ASSERT_TRUE(out.fields);
  EXPECT_EQ(read(config_file_).find("api_key"), std::string::npos) << read(config_file_);
  EXPECT_NE(read(config_file_).find("reasoning_effort = 'low'"), std::string::npos);
  // The key store files a key under scheme and host without the path, so the /v1 of the old
  // address is gone here.
  EXPECT_EQ(load_saved_keys(core_->data_dir), (std::vector<SavedKey>{{"sk-plain", "https://old.example"}}));
  EXPECT_EQ(read(backup_path(config_file_)),
            "[provider]\nbase_url = \"https://old.example/v1\"\n  api_key = \"(left out of this backup)\"\n");
  // That key belongs to another provider: none is sent here, and the line
  // says whose it is.
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0], (ChatLine{LineKind::error, missing_key_message(llm_.base_url(), "https://old.example")}));
  EXPECT_FALSE(out.fields->has_key);

  // A plain key without an address is kept for the address being saved,
  // unless a key is typed for it.
  write(config_file_, "[provider]\napi_key = \"sk-lonely\"\n");
  out = save({"http://127.0.0.1:9/v1", "m", std::nullopt, ""});
  EXPECT_TRUE(out.fields->has_key);
  EXPECT_EQ(core_->provider->copy().api_key, "sk-lonely");
  write(config_file_, "[provider]\napi_key = \"sk-lonely\"\n");
  out = save({"http://127.0.0.1:9/v1", "m", "sk-typed", ""});
  EXPECT_EQ(core_->provider->copy().api_key, "sk-typed");
  // One key per address: sk-typed took the place of sk-lonely, which the save before had stored
  // for the same host and port. The key of the other provider is untouched.
  EXPECT_EQ(load_saved_keys(core_->data_dir),
            (std::vector<SavedKey>{{"sk-plain", "https://old.example"}, {"sk-typed", "http://127.0.0.1:9"}}));
}

TEST_F(SettingsTest, TheEnvironmentKeyWinsAndATypedKeyIsStillStored) {
  make_core();
  env_.set("TARNWICK_API_KEY", "sk-env");
  auto out = save({llm_.base_url(), "fake-model", "sk-typed", ""});
  EXPECT_TRUE(out.fields->has_key);
  // The typed key loses to the environment in the running core but is stored under the address it
  // was typed for.
  EXPECT_EQ(core_->provider->copy().api_key, "sk-env");
  EXPECT_EQ(load_saved_keys(core_->data_dir), (std::vector<SavedKey>{{"sk-typed", provider::endpoint_label(llm_.base_url())}}));
}

TEST_F(SettingsTest, TheGatewayCallsModelsByTheirShortName) {
  make_core();
  // The gateway is known by its address from the environment. Pointing it at the fake server makes
  // the first save go to the gateway, while the second, to another address, keeps the model's name
  // as typed.
  env_.set("VESK_GATEWAY", llm_.base_url());
  auto out = save({llm_.base_url() + "/v1", "DeepSeek/DeepSeek-V4-Flash-20260101", "sk", ""});
  ASSERT_GE(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].text,
            "Vesk Code calls this model `deepseek-v4-flash` (not `DeepSeek/DeepSeek-V4-Flash-20260101`): saved as "
            "`deepseek-v4-flash`.");
  // Everything up to the slash and the trailing number are dropped and the rest is lower-cased.
  // The short name has to reach the panel and the file alike.
  EXPECT_EQ(out.fields->model, "deepseek-v4-flash");
  EXPECT_NE(read(config_file_).find("model = 'deepseek-v4-flash'"), std::string::npos);

  out = save({"http://127.0.0.1:9/v1", "DeepSeek/DeepSeek-V4-Flash-20260101", "sk", ""});
  EXPECT_EQ(out.fields->model, "DeepSeek/DeepSeek-V4-Flash-20260101");
  EXPECT_NE(read(config_file_).find("model = 'DeepSeek/DeepSeek-V4-Flash-20260101'"), std::string::npos);
}

TEST_F(SettingsTest, ASaveThatStopsSaysWhy) {
  make_core();
  // The pairs decay to const char*, so texts of different lengths share one type. The second model
  // is blank only after trimming, which must count as missing.
  for (const auto& [address, model] : {std::pair{"", "m"}, std::pair{"https://a.example", " \t "}}) {
    auto out = save({address, model, "sk", ""});
    ASSERT_FALSE(out.lines.empty());
    EXPECT_EQ(out.lines.back().text, "Settings not saved: the provider address and the model are both needed");
    EXPECT_FALSE(out.fields);
  }
  // The check for missing fields comes before any writing: no file is made and the typed key is
  // not stored.
  EXPECT_FALSE(fs::exists(config_file_));
  EXPECT_TRUE(load_saved_keys(core_->data_dir).empty());

  // The file edit fails after the typed key was stored: the key stays.
  write(config_file_, "provider = \"x\"\n");
  auto out = save({"https://a.example/v1", "m", "sk-kept", ""});
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0].text, "Settings not saved: [provider] in " + config_file_.string() +
                                   " is not a table. The API key you typed is kept for https://a.example.");
  EXPECT_FALSE(out.fields);
  EXPECT_EQ(read(config_file_), "provider = \"x\"\n");
  EXPECT_EQ(load_saved_keys(core_->data_dir), (std::vector<SavedKey>{{"sk-kept", "https://a.example"}}));
  // The running provider is switched only after the file edit succeeds, so it still points at the
  // fake server.
  EXPECT_EQ(core_->provider->copy().base_url, llm_.base_url());
}

}  // namespace
}  // namespace tarnwick::gui::settings
