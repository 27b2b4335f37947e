// The website account's arms of the dispatcher and the window's website
// loop against a fake website on loopback, a real core and the fake model
// server as the gateway: sign-in through the slot to the gateway as the
// provider, own provider and sign-out, the models and ads for the page, and
// the ad reports.
#include "gui/account_page.h"

#include <gtest/gtest.h>

#include "../core/config_test_support.h"
#include "core/core_log.h"
#include "fake_site.h"
#include "gui/account.h"
#include "gui/gui_fixture.h"
#include "gui/window.h"
#include "support/fake_llm.h"

namespace tarnwick::gui {
namespace {

namespace fl = fake_llm;
using namespace std::chrono_literals;
using vesk_site::testing::FakeSite;
using vesk_site::testing::json_answer;

constexpr const char* kCode = "ABCD-EFGH IJKL\nMNOP";  // 16 letters once cleaned

// A page message is handled at once, but slow work such as the website request answers later with
// a task on the window's queue. The tests run those tasks by hand, so the state can be checked
// between the request and its result.
class AccountPageTest : public ::testing::Test, public testing::GuiFixture {
 protected:
  void SetUp() override {
    // The log path is set process-wide, so TearDown has to clear it or later tests would go on
    // using this one's folder. The lambda holds its own copy of the path.
    corelog::set_path_source([log = path("core.log")] { return log; });
    ASSERT_TRUE(llm_.start());
    llm_.set_models({{"deepseek-v4-flash"}});
    // The server must be running before this, since its base URL goes into the settings the core
    // is opened with.
    open(llm_.base_url() + "/v1");
    env.set("VESK_SITE_URL", site_.url());
    env.set("VESK_GATEWAY", llm_.base_url());
  }
  void TearDown() override {
    llm_.stop();
    corelog::set_path_source({});
  }
  std::string log_text() { return cfgtest::read_file(path("core.log")); }
  // The requests of the website's own kind ("login", "ad_event"), waited for
  // until `n` have come.
  std::vector<json> posted(const std::string& action, std::size_t n = 0) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      std::vector<json> out;
      for (const auto& r : site_.seen()) {
        auto body = util::json::parse(r.body);
        if (r.method == "POST" && body && body->value("action", "") == action) out.push_back(*body);
      }
      if (out.size() >= n || std::chrono::steady_clock::now() > until) return out;
      std::this_thread::sleep_for(10ms);
    }
  }
  // The website answers models and ads by the query it gets.
  void serve_lists(std::string models, std::string ads) {
    // The handler runs after this function has returned, so it owns both texts. A request with a
    // "models" parameter gets the models; whatever else is asked gets the ads.
    site_.answer([models = std::move(models), ads = std::move(ads)](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.has_param("models") ? models : ads, "application/json");
    });
  }

  fl::Script script_;
  fl::FakeLlm llm_{script_};
  FakeSite site_;
};

TEST_F(AccountPageTest, ASignInGoesThroughTheSlotAndMakesTheGatewayTheProvider) {
  s().login_needed = true;
  s().login_error = "an old error";
  s().settings.base_url = "http://127.0.0.1:9/v1";
  s().settings.model = "gpt-x";
  s().settings.reasoning_effort = "high";
  site_.answer(json_answer(200, R"({"key": "gw-key", "base_url": ")" + llm_.base_url() +
                                    R"(/v1", "account": "ann", "balance_rs": 12.5})"));
  EXPECT_TRUE(page(json{{"type", "account_login"}, {"code", kCode}}.dump()));
  // The busy flag is set and the old error cleared before the website has answered. That flag is
  // what makes the second message below a no-op, so one code cannot be sent twice.
  EXPECT_TRUE(s().login_busy);
  EXPECT_EQ(s().login_error, std::nullopt);
  EXPECT_FALSE(page(json{{"type", "account_login"}, {"code", kCode}}.dump())) << "a second sign-in is dropped";

  // The task parks the result in sign_in and ends the busy state. Nothing is applied yet: account
  // and settings change when complete_sign_in takes the result out of the slot.
  EXPECT_TRUE(run_next_task(20s));
  EXPECT_FALSE(s().login_busy);
  ASSERT_TRUE(s().sign_in);
  EXPECT_EQ(s().sign_in->account, "ann");
  EXPECT_EQ(posted("login").size(), 1u);
  // The dash, the space and the line break in kCode are gone from what is sent.
  EXPECT_EQ(posted("login")[0]["code"], "ABCDEFGHIJKLMNOP");

  // The loop completes it once.
  EXPECT_TRUE(account_page::complete_sign_in(s()));
  EXPECT_FALSE(s().sign_in);
  EXPECT_FALSE(account_page::complete_sign_in(s()));
  EXPECT_EQ(s().account, "ann");
  EXPECT_FALSE(s().own_api);
  EXPECT_FALSE(s().login_needed);
  EXPECT_EQ(s().login_error, std::nullopt);
  EXPECT_EQ(account::load_account(s().setup.account_file), (account::AccountFile{"ann", false}));
  ASSERT_GE(s().lines.size(), 2u);
  EXPECT_EQ(s().lines.front(), (ChatLine{LineKind::note, "Signed in to Vesk Code as ann. Balance: Rs 12.50."}));
  EXPECT_TRUE(s().lines.back().text.starts_with("Settings saved to ")) << s().lines.back().text;
  EXPECT_EQ(s().settings.base_url, llm_.base_url() + "/v1");
  EXPECT_EQ(s().settings.model, "deepseek-v4-flash");
  EXPECT_EQ(s().settings.reasoning_effort, "high");
  EXPECT_TRUE(s().settings.has_key);

  // Completing the sign-in started a connection check, whose result arrives as a second task and
  // adds its own line to the chat.
  EXPECT_TRUE(run_next_task(20s));
  EXPECT_EQ(s().lines.back().kind, LineKind::note);
  EXPECT_TRUE(s().lines.back().text.ends_with(": `deepseek-v4-flash` is available.")) << s().lines.back().text;
  EXPECT_EQ(core().provider->copy().api_key, "gw-key");
  window::push_state(s());
  EXPECT_EQ(view.last_render()["login"]["account"], "ann");
}

TEST_F(AccountPageTest, AFailedSignInShowsWhyAndLeavesTheSlotEmpty) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string code;
    std::string want;
  };
  // The order matters, because the cases share one fixture: the last one clears the website's
  // address and would spoil any case after it. The short code has 4 + 4 + 4 + 3 = 15 letters, one
  // too few, and is turned down before a request is made.
  const Case cases[] = {
      {"refused", [&] { site_.answer(json_answer(401, R"({"error": "That key is not known."})")); }, kCode,
       "That key is not known."},
      {"short code", [] {}, "ABCD-EFGH-IJKL-MNO", "Paste the whole private key you saved when you made your account."},
      {"no website", [&] { env.set("VESK_SITE_URL", ""); }, kCode, std::string(vesk_site::kSiteNotConfigured)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    EXPECT_TRUE(page(json{{"type", "account_login"}, {"code", c.code}}.dump()));
    EXPECT_TRUE(run_next_task(20s));
    EXPECT_FALSE(s().login_busy);
    EXPECT_EQ(s().login_error, c.want);
    EXPECT_FALSE(s().sign_in);
    EXPECT_FALSE(account_page::complete_sign_in(s()));
  }
  EXPECT_EQ(posted("login").size(), 1u) << "only the refused one asked the website";
  EXPECT_FALSE(std::filesystem::exists(s().setup.account_file));
}

TEST_F(AccountPageTest, ASignInThisPcCannotRememberChangesNothingElse) {
  cfgtest::write_file(path("not-a-folder"), "x");
  s().setup.account_file = path("not-a-folder") / "vesk-account.json";
  s().login_needed = true;
  s().settings.model = "m";
  // The slot is filled by hand, which skips the website and tests the completion alone. It returns
  // true although the sign-in failed, since there is an error to show.
  s().sign_in = vesk_site::SignInSuccess{std::nullopt, "gw-key", llm_.base_url() + "/v1", "ann"};
  EXPECT_TRUE(account_page::complete_sign_in(s()));
  ASSERT_TRUE(s().login_error);
  EXPECT_TRUE(s().login_error->starts_with("Signed in, but this PC could not remember it: ")) << *s().login_error;
  EXPECT_EQ(s().account, std::nullopt);
  EXPECT_TRUE(s().login_needed);
  EXPECT_TRUE(s().lines.empty());
  EXPECT_EQ(s().settings.model, "m");
  // An empty queue shows that no connection check was started for settings that were not changed.
  EXPECT_EQ(queued_tasks(), 0u);
}

TEST_F(AccountPageTest, OwnProviderAndSignOutAreKeptInTheAccountFile) {
  // Writing the file directly stands for a choice made in an earlier start.
  cfgtest::write_file(s().setup.account_file, R"({"account": "bob", "own_api": false})");
  account_page::load_account(s());
  EXPECT_EQ(s().account, "bob");
  EXPECT_FALSE(s().login_needed);

  // A sign-in that is still running and an old error are both set up here, because choosing an own
  // provider has to clear them and leave the login page usable.
  s().login_busy = true;
  s().login_error = "x";
  EXPECT_TRUE(page(R"({"type":"account_own_api"})"));
  EXPECT_TRUE(s().own_api);
  EXPECT_EQ(s().account, "bob");
  EXPECT_FALSE(s().login_busy);
  EXPECT_EQ(s().login_error, std::nullopt);
  EXPECT_EQ(account::load_account(s().setup.account_file), (account::AccountFile{"bob", true}));

  s().settings.base_url = "https://mine.example/v1";
  // Signing out also resets own_api, which was true. Left set, it would keep login_needed false
  // and the login page would not come back.
  EXPECT_TRUE(page(R"({"type":"account_logout"})"));
  EXPECT_EQ(s().account, std::nullopt);
  EXPECT_FALSE(s().own_api);
  EXPECT_TRUE(s().login_needed);
  EXPECT_EQ(s().settings.base_url, "https://mine.example/v1") << "the provider settings are not touched";

  // The next start reads what was chosen.
  account_page::load_account(s());
  EXPECT_TRUE(s().login_needed);
  EXPECT_TRUE(page(R"({"type":"account_own_api"})"));
  account_page::load_account(s());
  EXPECT_FALSE(s().login_needed);
  EXPECT_TRUE(s().own_api);
}

TEST_F(AccountPageTest, TheWebsitesListsReachThePageWhenTheyChange) {
  // Each list has one entry that must not reach the page: the model with enabled false, and the ad
  // with a plain http link and no body.
  serve_lists(R"({"models": [{"id": "m1", "name": "One", "in": 0.5, "out": 2, "enabled": true},
                             {"id": "off", "in": 1, "out": 1, "enabled": false}]})",
              R"({"ads": [{"id": 5, "title": "Try it", "body": "b", "link": "https://ad.example/", "slot": "middle"},
                          {"id": 6, "title": "Plain", "link": "http://ad.example/", "slot": "middle"}]})");
  int rounds = 0;
  // The wait hook replaces the pause between rounds and decides whether to go on. It returns true
  // after the first round (1 < 2) and false after the second (2 < 2), so the loop ends by itself
  // and rounds can be read without a lock once wait_for succeeds.
  s().setup.site.wait = [&](std::chrono::seconds) { return ++rounds < 2; };
  auto loop = account_page::start_site_loop(s());
  ASSERT_TRUE(loop.wait_for(20s));
  EXPECT_EQ(rounds, 2);
  // Each round posts both lists; only the first round's differ from what
  // was kept.
  EXPECT_TRUE(run_tasks(2));
  EXPECT_FALSE(run_tasks(2)) << "the second round changed nothing";
  EXPECT_EQ(s().site_models, (std::vector<SiteModel>{{"m1", "One", 0.5, 2}}));
  ASSERT_EQ(s().ads.size(), 1u);
  EXPECT_EQ(s().ads[0].id, 5u);
  window::push_state(s());
  EXPECT_EQ(view.payloads("showModels"), std::vector<json>{json::parse(R"([{"id":"m1","name":"One","in":0.5,"out":2.0}])")});
  EXPECT_EQ(view.payloads("showAds"),
            std::vector<json>{json::parse(R"([{"id":5,"title":"Try it","body":"b","link":"https://ad.example/",
                                                "slot":"middle","image":null}])")});
  window::push_state(s());
  EXPECT_EQ(view.payloads("showModels").size(), 1u) << "a page call goes once";

  // A changed list goes again.
  EXPECT_TRUE(account_page::apply_models(s(), {{"m1", "One", 0.5, 3}}));
  window::push_state(s());
  EXPECT_EQ(view.payloads("showModels").size(), 2u);

  // Without a website the loop says so once and ends.
  env.set("VESK_SITE_URL", " ");
  ASSERT_TRUE(account_page::start_site_loop(s()).wait_for(20s));
  EXPECT_EQ(queued_tasks(), 0u);
  EXPECT_NE(log_text().find("[gui] models/ads: " + std::string(vesk_site::kSiteNotConfigured)), std::string::npos)
      << log_text();
}

TEST_F(AccountPageTest, AdsShownAndOpenedAreReported) {
  site_.answer(json_answer(200, "{}"));
  const auto bin = path("bin");
  const auto opened = path("opened.txt");
  testing::stand_in(bin, "xdg-open", opened);
  s().program_path = bin.string() + ":/usr/bin:/bin";
  s().ads = {{5, "Try it", "b", "https://ad.example/x", "middle", std::nullopt}};

  // Id 9 is not on the list and -5 cannot be an id. Neither may lead to a report, while id 5 leads
  // to two: one for the view and one for the click, which also opens the link.
  EXPECT_FALSE(page(R"({"type":"ad_view","id":9})"));
  EXPECT_FALSE(page(R"({"type":"ad_view","id":-5})"));
  EXPECT_FALSE(page(R"({"type":"ad_view","id":5})"));
  EXPECT_FALSE(page(R"({"type":"ad_click","id":5})"));
  EXPECT_EQ(testing::wait_for_file(opened), "1\nhttps://ad.example/x\n");
  auto reports = posted("ad_event", 2);
  ASSERT_EQ(reports.size(), 2u) << "only the ad on the list is reported";
  // The two reports can arrive in either order. Sorting by kind downwards puts "view" before
  // "click" and makes the comparison below steady.
  std::sort(reports.begin(), reports.end(), [](const json& a, const json& b) { return a["kind"] > b["kind"]; });
  EXPECT_EQ(reports[0], json::parse(R"({"action":"ad_event","id":5,"kind":"view"})"));
  EXPECT_EQ(reports[1], json::parse(R"({"action":"ad_event","id":5,"kind":"click"})"));
}

TEST_F(AccountPageTest, TheSignUpLinkOpensTheWebsitesPage) {
  const auto bin = path("bin");
  const auto opened = path("opened.txt");
  testing::stand_in(bin, "xdg-open", opened);
  s().program_path = bin.string() + ":/usr/bin:/bin";
  s().signup_url = "https://vesk.example/app.html";
  EXPECT_FALSE(page(R"({"type":"open_signup"})"));
  EXPECT_EQ(testing::wait_for_file(opened), "1\nhttps://vesk.example/app.html\n");
  EXPECT_EQ(s().login_error, std::nullopt);

  // Without an address there is nothing to open, so the message puts up an error instead and
  // returns true, where the successful one returned false.
  s().signup_url.clear();
  EXPECT_TRUE(page(R"({"type":"open_signup"})"));
  EXPECT_EQ(s().login_error, std::string(vesk_site::kSiteNotConfigured));
}

}  // namespace
}  // namespace tarnwick::gui
