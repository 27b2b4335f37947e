// The website account: the account file, own provider and sign-out, and a
// sign-in from the fake website through to the gateway as the provider,
// which the next start uses.
#include "gui/account.h"

#include <sys/stat.h>

#include <mutex>

#include "../core/config_test_support.h"
#include "core/endpoint.h"
#include "core/saved_keys.h"
#include "fake_site.h"
#include "settings_support.h"

namespace tarnwick::gui::account {
namespace {

namespace fs = std::filesystem;
namespace fl = fake_llm;
using namespace std::chrono_literals;
using vesk_site::testing::FakeSite;
using vesk_site::testing::json_answer;

// Each test drives the real account and settings code over the base fixture's core, environment
// and config file, with a fake model server as the gateway. The connection check reports through a
// callback that may come from another thread, so its result goes through mu_.
class AccountTest : public settings::testing::SettingsCoreTest {
 protected:
  std::string log_text() { return cfgtest::read_file(tmp_ / "core.log"); }
  fs::path account_file() { return account_file_path(core_->data_dir); }

  // Completes a sign-in and waits for its connection check.
  SignInCompletion complete(const vesk_site::SignInSuccess& success, const CurrentSettings& current,
                            const fs::path& file) {
    settings::SaveContext context{config_file_, &env_, {}};
    auto out = complete_sign_in(core_, success, current, file, context, [this](settings::CheckResult r) {
      std::lock_guard lk(mu_);
      checked_ = std::move(r);
    });
    // Settings are absent when the sign-in stopped before saving them, and then there is no check
    // to wait for. Otherwise the wait matters twice: the callback writes into this fixture, and
    // the tests read checked_ right after this returns.
    if (out.settings) {
      EXPECT_TRUE(out.settings->check.wait_for(20s));
    }
    return out;
  }

  std::mutex mu_;
  std::optional<settings::CheckResult> checked_;  // guarded by mu_
};

TEST_F(AccountTest, TheAccountFileKeepsTheChoiceAcrossStarts) {
  make_core();
  const auto file = account_file();
  EXPECT_EQ(load_account(file), AccountFile{});
  EXPECT_TRUE(login_needed(load_account(file)));

  ASSERT_TRUE(save_account(file, {"ann", false}));
  EXPECT_EQ(cfgtest::read_file(file), "{\n  \"account\": \"ann\",\n  \"own_api\": false\n}");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(load_account(file), (AccountFile{"ann", false}));
  EXPECT_FALSE(login_needed(load_account(file)));

  // Choosing an own provider flips the flag and keeps the account name, so "ann" survives on disk.
  // Signing out drops both, and writes a null account rather than deleting the file.
  auto own = choose_own_api(file, load_account(file));
  EXPECT_EQ(own, (AccountFile{"ann", true}));
  EXPECT_EQ(load_account(file), own);
  auto out = sign_out(file, own);
  EXPECT_EQ(out, AccountFile{});
  EXPECT_EQ(cfgtest::read_file(file), "{\n  \"account\": null,\n  \"own_api\": false\n}");
  EXPECT_TRUE(login_needed(load_account(file)));
  // own_api alone settles the question: with no account but the flag set, no login is asked for.
  EXPECT_FALSE(login_needed(choose_own_api(file, out)));

  // Cut-off JSON, a wrong top-level type and a wrong type in either field all load as the default.
  // A half that is valid is not kept: own_api true beside the account 3 is dropped too.
  for (const char* text : {"{", "[]", R"({"account": 3, "own_api": true})", R"({"account": "a", "own_api": "yes"})"}) {
    cfgtest::write_file(file, text);
    EXPECT_EQ(load_account(file), AccountFile{}) << text;
  }
}

TEST_F(AccountTest, AnAccountFileThatCannotBeWrittenIsLoggedOnly) {
  make_core();
  // A plain file where the path needs a folder makes the write fail. The choice is still returned,
  // so it holds for this start even though the next one will not find it.
  cfgtest::write_file(tmp_ / "not-a-folder", "x");
  const auto file = tmp_ / "not-a-folder" / "vesk-account.json";
  EXPECT_EQ(choose_own_api(file, {}), (AccountFile{std::nullopt, true}));
  EXPECT_NE(log_text().find("[gui] could not save the account file: "), std::string::npos) << log_text();
}

TEST_F(AccountTest, ASignInMakesTheGatewayTheProviderForThisAndTheNextStart) {
  make_core("http://127.0.0.1:9");
  llm_.set_models({{"deepseek-v4-flash"}});
  FakeSite site;
  env_.set("VESK_SITE_URL", site.url());
  env_.set("VESK_GATEWAY", llm_.base_url());
  // The reply's base_url is VESK_GATEWAY plus "/v1", so the key and address handed to complete()
  // belong to the fake server that also answers the check.
  site.answer(json_answer(200, R"({"key": "gw-key", "base_url": ")" + llm_.base_url() +
                                   R"(/v1", "account": "ann", "balance_rs": 12.5})"));
  auto signed_in = vesk_site::login("ABCD EFGH IJKL MNOP", env_);
  ASSERT_TRUE(signed_in) << signed_in.error().one_line();

  // The old provider differs in address and model, so the switch shows. gpt-x is not among the
  // gateway's models and gives way to the listed one, while the effort "high" is carried over.
  auto out = complete(*signed_in, {"http://127.0.0.1:9/v1", "gpt-x", "high"}, account_file());
  EXPECT_EQ(out.login_error, std::nullopt);
  EXPECT_EQ(out.account, (AccountFile{"ann", false}));
  EXPECT_EQ(load_account(account_file()), (AccountFile{"ann", false}));
  ASSERT_GE(out.lines.size(), 2u);
  EXPECT_EQ(out.lines[0].text, "Signed in to Vesk Code as ann. Balance: Rs 12.50.");
  EXPECT_TRUE(out.lines.back().text.starts_with("Settings saved to ")) << out.lines.back().text;
  ASSERT_TRUE(out.settings && out.settings->fields);
  EXPECT_EQ(out.settings->fields->model, "deepseek-v4-flash");
  EXPECT_EQ(out.settings->fields->reasoning_effort, "high");

  // The gateway key is stored for the gateway, the running provider uses it
  // and the check found the model.
  EXPECT_EQ(settings::load_saved_keys(core_->data_dir),
            (std::vector<settings::SavedKey>{{"gw-key", provider::endpoint_label(llm_.base_url())}}));
  const auto running = core_->provider->copy();
  EXPECT_EQ(running.base_url, llm_.base_url() + "/v1");
  EXPECT_EQ(running.api_key, "gw-key");
  {
    std::lock_guard lk(mu_);
    ASSERT_TRUE(checked_);
    EXPECT_EQ(without_ms(checked_->text), "Connected to 127.0.0.1 in N ms: `deepseek-v4-flash` is available.");
  }
  // Loading the config afresh from the same environment stands for the next start. It must find
  // the address and model just saved, and the key that was stored for that address.
  auto loaded = config::load(config::LoadOptions{&env_, [](std::string_view) {}});
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  EXPECT_EQ(loaded->provider.base_url, llm_.base_url() + "/v1");
  EXPECT_EQ(loaded->provider.api_key, "gw-key");
  EXPECT_EQ(loaded->provider.model, "deepseek-v4-flash");
}

TEST_F(AccountTest, ASignInKeepsTheGatewayModelAlreadyChosen) {
  make_core();
  env_.set("VESK_GATEWAY", llm_.base_url());
  llm_.set_models({{"m2"}});
  // With no balance the greeting ends after the name. The current address is already the
  // gateway's, and the model typed as " m2 " comes out trimmed.
  auto out = complete({std::nullopt, "gw-key", llm_.base_url() + "/v1", "bob"},
                      {llm_.base_url() + "/v1", " m2 ", ""}, account_file());
  ASSERT_FALSE(out.lines.empty());
  EXPECT_EQ(out.lines[0].text, "Signed in to Vesk Code as bob.");
  ASSERT_TRUE(out.settings && out.settings->fields);
  EXPECT_EQ(out.settings->fields->model, "m2");
}

TEST_F(AccountTest, ASignInThisPcCannotRememberChangesNothingElse) {
  make_core();
  env_.set("VESK_GATEWAY", llm_.base_url());
  cfgtest::write_file(tmp_ / "not-a-folder", "x");
  // The account file comes first in a sign-in. When it cannot be written, the rest is not begun:
  // no settings saved, no key stored, no lines for the chat, just the error for the login page.
  auto out = complete({12.0, "gw-key", llm_.base_url() + "/v1", "ann"}, {"", "", ""},
                      tmp_ / "not-a-folder" / "vesk-account.json");
  ASSERT_TRUE(out.login_error);
  EXPECT_TRUE(out.login_error->starts_with("Signed in, but this PC could not remember it: ")) << *out.login_error;
  EXPECT_FALSE(out.account);
  EXPECT_FALSE(out.settings);
  EXPECT_TRUE(out.lines.empty());
  EXPECT_FALSE(fs::exists(config_file_));
  EXPECT_TRUE(settings::load_saved_keys(core_->data_dir).empty());
}

}  // namespace
}  // namespace tarnwick::gui::account
