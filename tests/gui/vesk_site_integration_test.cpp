// The website client against a fake website on loopback: sign-in, models,
// ads with their images, the retry schedule and the ad reports.
#include "gui/vesk_site.h"

#include <gtest/gtest.h>

#include "../core/config_test_support.h"
#include "fake_site.h"
#include "core/core_log.h"
#include "support/temp_dir.h"

namespace tarnwick::vesk_site {
namespace {

using namespace std::chrono_literals;
using testing::FakeSite;
using testing::json_answer;

// Drives the website client through real HTTP requests to a local server that records what it
// receives. A test sets an answer with `site_.answer`, calls the client with `env_`, then compares
// the returned value with the requests in `site_.seen()` and, for failures in the background
// rounds, with the log file. The members depend on their order: `env_` is built from
// `site_.url()`, so `site_` has to be declared before it. The log path is set in `SetUp` and
// cleared in `TearDown`, before the members, and with them the temporary folder, are destroyed.
class VeskSiteTest : public ::testing::Test {
 protected:
  void SetUp() override { corelog::set_path_source([log = tmp_ / "core.log"] { return log; }); }
  void TearDown() override { corelog::set_path_source({}); }
  std::string log_text() { return cfgtest::read_file(tmp_ / "core.log"); }

  testsupport::TempDir tmp_{"tarnwick-site"};
  FakeSite site_;
  config::MapEnv env_{{"VESK_SITE_URL", site_.url() + "/"}, {"VESK_GATEWAY", "https://GW.example/ignored"}};
  const std::string code_ = "abcd-efgh ijkl\nmnop";  // 16 letters once cleaned
};

TEST_F(VeskSiteTest, ASignInSendsTheCleanedCodeAndReadsTheAnswer) {
  // The spaces around the key must be trimmed and the unknown field `extra` ignored.
  site_.answer(json_answer(200, R"({"key": " gw-key ", "base_url": "https://gw.example/v1", "account": "ann",
                                   "balance_rs": 12.5, "extra": 1})"));
  auto ok = login(code_, env_);
  ASSERT_TRUE(ok) << ok.error().one_line();
  // The answer's `base_url` is kept because its host equals the configured gateway's once case is
  // ignored.
  EXPECT_EQ(*ok, (SignInSuccess{12.5, "gw-key", "https://gw.example/v1", "ann"}));
  const auto seen = site_.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/api/app");
  EXPECT_EQ(seen[0].body, R"({"action":"login","code":"abcdefghijklmnop"})");
  EXPECT_EQ(seen[0].user_agent, "VeskCode/0.2.5");

  // An address that is not the gateway's: the gateway's own, with "/v1".
  site_.answer(json_answer(200, R"({"key": "k", "base_url": "https://evil.example/v1", "account": null})"));
  ok = login(code_, env_);
  ASSERT_TRUE(ok) << ok.error().one_line();
  // A missing balance becomes `nullopt`, not zero, and a null account an empty string. The address
  // is rebuilt from the gateway setting: `GW.example` is lowered, `/ignored` dropped and `/v1`
  // added.
  EXPECT_EQ(*ok, (SignInSuccess{std::nullopt, "k", "https://gw.example/v1", ""}));
}

TEST_F(VeskSiteTest, EachFailedSignInSaysWhy) {
  // The website's own `error` text wins over the general message with the status. A key of the
  // wrong type makes the whole answer unreadable, while a blank or absent key has a message of its
  // own.
  const struct {
    int status;
    const char* body;
    const char* want;
  } cases[] = {
      {401, R"({"error": "That key is not known."})", "That key is not known."},
      {401, R"({})", "Sign-in failed (HTTP 401)."},
      {500, "<html>oops</html>", "The Vesk Code website gave an answer the app could not read."},
      {200, R"({"key": 5})", "The Vesk Code website gave an answer the app could not read."},
      {200, R"({"key": "  ", "account": "ann"})", "The website sent no API key."},
      {200, R"({"account": "ann"})", "The website sent no API key."},
  };
  for (const auto& c : cases) {
    site_.answer(json_answer(c.status, c.body));
    auto r = login(code_, env_);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().one_line(), c.want) << c.body;
  }
  // The sign-ins from here to the next count fail on their input or settings, so none of them may
  // add a request.
  const std::size_t asked = site_.seen().size();
  // This code has 15 letters once the hyphens are gone, one short of the 16 in `code_`.
  EXPECT_EQ(login("abcd-efgh-ijkl-mno", env_).error().one_line(),
            "Paste the whole private key you saved when you made your account.");
  EXPECT_EQ(login(code_, config::MapEnv{{"VESK_GATEWAY", "https://gw.example"}}).error().one_line(), kSiteNotConfigured);
  EXPECT_EQ(login(code_, config::MapEnv{{"VESK_SITE_URL", site_.url()}}).error().one_line(), kGatewayNotConfigured);
  // Plain http is refused for this host before the code leaves the machine.
  EXPECT_EQ(login(code_, config::MapEnv{{"VESK_SITE_URL", "http://vesk.example/"}, {"VESK_GATEWAY", "https://gw"}})
                .error()
                .one_line(),
            "The sign-in code is sent only over https, and VESK_SITE_URL is http://vesk.example/.");
  EXPECT_EQ(site_.seen().size(), asked);

  // Taking the address of a server that has just been destroyed gives a well-formed URL whose
  // connection fails, which tests the network error rather than a bad address.
  std::string closed;  // nothing listens there any more
  {
    FakeSite gone_site;
    closed = gone_site.url();
  }
  const config::MapEnv gone{{"VESK_SITE_URL", closed}, {"VESK_GATEWAY", "https://gw.example"}};
  EXPECT_EQ(login(code_, gone).error().one_line(),
            "Could not reach the Vesk Code website. Check your internet and try again.");
}

TEST_F(VeskSiteTest, RoundsRetryOnTheirScheduleAndPostWhatTheyRead) {
  // Models fail in rounds 1 to 4, the ads in round 6.
  int models_asked = 0, ads_asked = 0;
  // One handler serves both lists and tells them apart by the `models` parameter. Each list has
  // its own counter, which equals the round number because a round asks once for each.
  site_.answer([&](const httplib::Request& req, httplib::Response& res) {
    const int round = req.has_param("models") ? ++models_asked : ++ads_asked;
    const bool fail = req.has_param("models") ? round <= 4 : round == 6;
    res.status = fail ? 500 : 200;
    res.set_content(req.has_param("models")
                        ? R"({"models": [{"enabled": true, "id": "m", "in": 1, "out": 2}]})"
                        : R"({"ads": [{"id": 1, "title": "Hi", "link": "https://l", "slot": "right",
                                       "image": "http://plain/img.png"}]})",
                    "application/json");
  });
  std::vector<long> waits;
  int model_posts = 0, ad_posts = 0;
  SiteOptions options;
  // The injected wait records the delay instead of sleeping. Its result says whether to go on, so
  // returning false at the sixth call ends the loop after six rounds.
  options.wait = [&](std::chrono::seconds s) {
    waits.push_back(static_cast<long>(s.count()));
    return waits.size() < 6;
  };
  fetch_models_and_ads(
      env_, options,
      [&](std::vector<Model> m) {
        ++model_posts;
        // The row has no name, so its id `m` stands in for it.
        EXPECT_EQ(m, (std::vector<Model>{{"m", "m", 1, 2}}));
      },
      [&](std::vector<Ad> a) {
        ++ad_posts;
        // The image address is plain http, so the ad is kept without its image.
        EXPECT_EQ(a, (std::vector<Ad>{{1, "Hi", "", "https://l", "right", std::nullopt}}));
      });
  // One failed list is enough to fail a round: rounds 1 to 4 wait 5, 15, 30 and 60 s. Round 5
  // succeeds and waits 600 s, which also resets the schedule, so the failure in round 6 waits 5 s
  // again.
  EXPECT_EQ(waits, (std::vector<long>{5, 15, 30, 60, 600, 5}));
  // A list that arrives is posted even when the other one fails: models in rounds 5 and 6, ads in
  // rounds 1 to 5.
  EXPECT_EQ(model_posts, 2);
  EXPECT_EQ(ad_posts, 5);
  const std::string log = log_text();
  EXPECT_NE(log.find("[gui] models: asking the website for models: the website answered 500 Internal Server Error"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[gui] ads: asking the website for ads: the website answered 500"), std::string::npos) << log;
  EXPECT_NE(log.find("[gui] models/ads: trying the website again in 60 s"), std::string::npos) << log;
  for (const auto& s : site_.seen()) EXPECT_EQ(s.user_agent, "VeskCode/0.2.5");

  // An answer that is no list of models is a failed round too.
  site_.answer(json_answer(200, R"({"models": 3, "ads": []})"));
  // True means the round failed. The ads list is valid, so the failure comes from the models
  // alone, and the empty callbacks show that a caller may leave them out.
  EXPECT_TRUE(fetch_round(site_.url(), {}, {}, {}));
  EXPECT_NE(log_text().find("[gui] models: reading the models: `models` is not a list"), std::string::npos);
}

TEST_F(VeskSiteTest, WithoutAWebsiteNothingIsFetched) {
  bool waited = false;
  SiteOptions options;
  options.wait = [&](std::chrono::seconds) { return waited = true; };
  // The function returns before its first wait, so the empty callbacks are not reached.
  fetch_models_and_ads(config::MapEnv{}, options, {}, {});
  EXPECT_FALSE(waited);
  EXPECT_NE(log_text().find("[gui] models/ads: The Vesk Code website is not configured in this build (VESK_SITE_URL "
                            "is not set). Gateway models and ads are not fetched."),
            std::string::npos);
  report_ad_event(1, "view", config::MapEnv{});
  EXPECT_TRUE(site_.seen().empty());
}

TEST_F(VeskSiteTest, ImagesComeThroughTheGuardedFetcher) {
  const std::string mib(1 << 20, 'x');
  // `/exact` is 1,048,576 bytes and `/big` one byte more, which puts the size limit between them.
  // The type of `/png` has capitals and a parameter, to show that both are normalised.
  site_.answer([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/png") return res.set_content("PNG", "IMAGE/PNG; q=1");
    if (req.path == "/exact") return res.set_content(mib, "image/webp");
    if (req.path == "/big") return res.set_content(mib + "x", "image/png");
    if (req.path == "/gif") return res.set_content("GIF", "image/gif");
    res.status = 404;
  });
  SiteOptions loopback;
  // The filter decides which addresses may be connected to; this one admits the fake site's
  // loopback address.
  loopback.image_filter = [](const std::string& address) { return address == "127.0.0.1"; };
  EXPECT_EQ(fetch_image(site_.url() + "/png", loopback), "data:image/png;base64,UE5H");
  ASSERT_TRUE(fetch_image(site_.url() + "/exact", loopback));
  EXPECT_EQ(fetch_image(site_.url() + "/big", loopback), std::nullopt);
  EXPECT_EQ(fetch_image(site_.url() + "/gif", loopback), std::nullopt);
  EXPECT_EQ(fetch_image(site_.url() + "/missing", loopback), std::nullopt);
  const auto asked = site_.seen().size();
  // The refused images count too: their type, size or status is known only after the request.
  EXPECT_EQ(asked, 5u);
  EXPECT_EQ(site_.seen()[0].user_agent, "VeskCode/0.2.5");
  // Without the seam only public addresses are fetched.
  EXPECT_EQ(fetch_image(site_.url() + "/png"), std::nullopt);
  // An unchanged count shows that the address was refused before a request was sent.
  EXPECT_EQ(site_.seen().size(), asked);
}

TEST_F(VeskSiteTest, TheTasksPostWhatTheyGot) {
  // One body serves both the sign-in and the models request, since each reader ignores the fields
  // it does not use.
  site_.answer(json_answer(200, R"({"key": "k", "models": [{"enabled": true, "id": "m", "in": 1, "out": 1}]})"));
  // The optional tells a callback that did not run from a sign-in that failed, so both levels are
  // checked before the value is read.
  std::optional<Result<SignInSuccess>> signed_in;
  auto task = spawn_login(code_, [&](Result<SignInSuccess> r) { signed_in = std::move(r); }, env_);
  // The callback writes to a local variable by reference, so the test waits for the task before
  // reading it.
  ASSERT_TRUE(task.wait_for(10s));
  ASSERT_TRUE(signed_in && *signed_in);
  EXPECT_EQ((*signed_in)->key, "k");

  std::vector<Model> models;
  SiteOptions once;
  // Returning false from the first wait limits the task to a single round.
  once.wait = [](std::chrono::seconds) { return false; };
  task = spawn_fetch_models_and_ads([&](std::vector<Model> m) { models = std::move(m); }, {}, env_, once);
  ASSERT_TRUE(task.wait_for(10s));
  EXPECT_EQ(models, (std::vector<Model>{{"m", "m", 1, 1}}));

  const auto asked = site_.seen().size();
  ASSERT_TRUE(spawn_report_ad_event(3, "view", env_).wait_for(10s));
  ASSERT_EQ(site_.seen().size(), asked + 1);
  EXPECT_EQ(site_.seen().back().body, R"({"action":"ad_event","id":3,"kind":"view"})");
}

TEST_F(VeskSiteTest, AdReportsGoForViewsAndClicksOnly) {
  // A report has no result, and the 500 must neither surface nor cause a repeat: two valid events
  // make exactly two requests.
  site_.answer(json_answer(500, "ignored"));
  report_ad_event(7, "click", env_);
  report_ad_event(8, "view", env_);
  // An unknown kind is dropped before a request is made.
  report_ad_event(9, "hover", env_);
  const auto seen = site_.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].body, R"({"action":"ad_event","id":7,"kind":"click"})");
  EXPECT_EQ(seen[1].body, R"({"action":"ad_event","id":8,"kind":"view"})");
  EXPECT_EQ(seen[1].path, "/api/app");
  EXPECT_EQ(seen[1].method, "POST");
}

}  // namespace
}  // namespace tarnwick::vesk_site
