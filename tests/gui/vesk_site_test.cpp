// The website client's pure parts: the address, the code, the checks of
// models and ads, the images' rules and the retry schedule.
#include "gui/vesk_site.h"

#include <gtest/gtest.h>

#include "gui/payload.h"
#include "gui/protocol.h"
#include "provider/attachments.h"

namespace tarnwick::vesk_site {
namespace {

using namespace std::chrono_literals;

// Checks the rules that turn settings and website answers into values the window can show, without
// any network. The rows pass through in two stages: `parse_models` and `parse_ads` read JSON made
// by `parsed`, and `prepare_ads` then filters the ad rows and gets images through a fetcher the
// test supplies. The accepted lists end as script calls for the page. State that outlives a call,
// such as the failure count and the list of models last kept, belongs to the caller and is passed
// in.
json parsed(std::string_view text) {
  auto j = util::json::parse(text);
  // `ASSERT_TRUE` cannot be used in a function that returns a value, so a bad text is recorded
  // here and the test goes on with a null value.
  EXPECT_TRUE(j) << text;
  return j ? *j : json();
}

TEST(VeskSite, TheAddressComesFromTheEnvironmentOnly) {
  // Spaces are trimmed first, then every trailing slash, so paths can be appended directly.
  EXPECT_EQ(site_base_url(config::MapEnv{{"VESK_SITE_URL", "  https://vesk.example/// "}}), "https://vesk.example");
  // Nothing is left after trimming, which counts the same as an unset variable.
  EXPECT_EQ(site_base_url(config::MapEnv{{"VESK_SITE_URL", " / "}}), std::nullopt);
  EXPECT_EQ(site_base_url(config::MapEnv{}), std::nullopt);
  EXPECT_EQ(signup_url(config::MapEnv{{"VESK_SITE_URL", "https://vesk.example/"}}), "https://vesk.example/app.html");
  EXPECT_EQ(signup_url(config::MapEnv{}), std::nullopt);
  // ASCII letters and digits stay with their case; the two bytes of `é` are dropped like
  // punctuation.
  EXPECT_EQ(clean_code(" ab-CD 12\r\n_34é!"), "abCD1234");
}

TEST(VeskSite, OnlyModelsThatPassEveryCheckAreKept) {
  // The two ids sit on either side of the limit: 80 characters pass, 81 do not.
  const std::string id80(80, 'a');
  const std::string id81(81, 'a');
  const std::string long_name(70, 'n');
  const auto models = parse_models(parsed(R"({"models": [
      {"enabled": true, "id": " vendor/m-1.5:free_x ", "name": "  Model One ", "in": 0.5, "out": 2},
      {"enabled": false, "id": "off", "in": 1, "out": 1},
      {"enabled": 1, "id": "not-true", "in": 1, "out": 1},
      {"enabled": true, "id": ")" + id80 + R"(", "in": 0, "out": 999999.5},
      {"enabled": true, "id": ")" + id81 + R"(", "in": 1, "out": 1},
      {"enabled": true, "id": "has space", "in": 1, "out": 1},
      {"enabled": true, "id": "priced-as-text", "in": "1", "out": 1},
      {"enabled": true, "id": "too-dear", "in": 1, "out": 1000000},
      {"enabled": true, "id": "negative", "in": 1, "out": -1},
      {"enabled": true, "id": "no-name", "name": "  ", "in": 1, "out": 1},
      {"enabled": true, "id": "long-name", "name": ")" + long_name + R"(", "in": 1, "out": 1},
      "not an object"
  ]})"));
  ASSERT_TRUE(models) << models.error().one_line();
  // A row that fails a check is left out without failing the list. `enabled` must be a real
  // `true`, and prices must be numbers from 0 to below 1,000,000. A blank name falls back to the
  // id, and a name of 70 characters is cut to 60.
  const std::vector<Model> want = {{"vendor/m-1.5:free_x", "Model One", 0.5, 2},
                                   {id80, id80, 0, 999999.5},
                                   {"no-name", "no-name", 1, 1},
                                   {"long-name", std::string(60, 'n'), 1, 1}};
  EXPECT_EQ(*models, want);
  // An absent list is a valid empty one. The fallback holds one element, so an error could not
  // pass for the expected empty vector.
  EXPECT_EQ(parse_models(parsed("{}")).value_or(std::vector<Model>(1)), std::vector<Model>{});
  // A `models` value of the wrong type, or an answer that is no object, is an error instead of an
  // empty list.
  EXPECT_FALSE(parse_models(parsed(R"({"models": {}})")));
  EXPECT_FALSE(parse_models(parsed("[]")));
}

TEST(VeskSite, AnAdRowWithoutItsIdSpoilsTheWholeAnswer) {
  auto rows = parse_ads(parsed(R"({"ads": [{"id": 7, "title": "T", "link": "https://l", "slot": "right"}, {"id": 8}]})"));
  ASSERT_TRUE(rows) << rows.error().one_line();
  // A row with nothing but its id is still accepted here, its missing texts left empty;
  // `prepare_ads` judges the content later. In `AdRow` the image comes before the link, while in
  // `Ad` it is last.
  EXPECT_EQ(*rows, (std::vector<AdRow>{{7, "T", "", "", "https://l", "right"}, {8, "", "", "", "", ""}}));
  // The id must be a non-negative whole number, and a text field of another type fails the answer
  // as well.
  for (const char* text : {R"({"ads": [{"title": "T"}]})", R"({"ads": [{"id": -1}]})", R"({"ads": [{"id": "7"}]})",
                           R"({"ads": [{"id": 1.5}]})", R"({"ads": [{"id": 1, "title": 3}]})", R"({"ads": 3})"})
    EXPECT_FALSE(parse_ads(parsed(text))) << text;
  EXPECT_EQ(parse_ads(parsed("{}")).value_or(std::vector<AdRow>(1)), std::vector<AdRow>{});
}

TEST(VeskSite, AdsAreCheckedAndOnlyTheFirstTenRowsConsidered) {
  std::vector<std::string> fetched;
  const ImageFetcher fetcher = [&](const std::string& url) -> std::optional<std::string> {
    fetched.push_back(url);
    if (url == "https://img/none") return std::nullopt;
    return "data:image/png;base64,AA==";
  };
  // Each `é` takes two bytes in UTF-8, so this is 82 bytes long, and a cut made by bytes would
  // give a different result from one made by characters.
  const std::string title41 = "ééééééééééééééééééééééééééééééééééééééééé";  // 41 characters
  std::vector<AdRow> rows = {
      {1, "  Plain  ", " body ", "", "https://a", "right"},
      {2, "Insecure link", "", "", "http://a", "right"},
      {3, "Plain image address", "", "http://img/x", "https://a", "middle"},
      {4, "  ", "", "", "https://a", "right"},               // no title, no image
      {5, "", "", "https://img/ok", "https://a", "middle"},  // no title, but an image
      {6, "No slot", "", "", "https://a", "left"},
      {7, title41, std::string(150, 'b'), "https://img/none", "https://a", "right"},
      {8, "eight", "", "", "https://a", "right"},
      {9, "nine", "", "", "https://a", "right"},
      {10, "ten", "", "", "https://a", "right"},
      {11, "eleventh", "", "", "https://a", "right"},
  };
  const auto ads = prepare_ads(rows, fetcher);
  std::vector<std::uint64_t> ids;
  for (const auto& a : ads) ids.push_back(a.id);
  // Rows 2, 4 and 6 fall out for their link, missing title and slot. Row 11 does not fill a gap,
  // because the limit counts rows read, not ads kept.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 3, 5, 7, 8, 9, 10}));
  // Row 3's plain http address never reaches the fetcher, yet the ad itself stays.
  EXPECT_EQ(fetched, (std::vector<std::string>{"https://img/ok", "https://img/none"}));
  EXPECT_EQ(ads[0], (Ad{1, "Plain", "body", "https://a", "right", std::nullopt}));
  EXPECT_EQ(ads[1].image, std::nullopt);
  EXPECT_EQ(ads[2].image, "data:image/png;base64,AA==");
  // 80 bytes are 40 characters here, so the title is cut at 40 characters without splitting one.
  // This ad is row 7, whose failed image did not remove it.
  EXPECT_EQ(ads[3].title, title41.substr(0, 80));
  EXPECT_EQ(ads[3].body, std::string(140, 'b'));
}

TEST(VeskSite, AnImageIsTakenByItsTypeAndSize) {
  const std::string mib(1 << 20, 'x');
  // The type is compared without case, outer spaces or parameters. A body may be exactly 1 MiB,
  // and one marked as cut is refused however small it is, since it is incomplete.
  const struct {
    const char* type;
    std::string body;
    bool cut;
    const char* named;  // the type the data URL names; null: no image
  } cases[] = {
      {"image/png", "abc", false, "image/png"},
      {" IMAGE/JPEG ; charset=binary", "abc", false, "image/jpeg"},
      {"image/webp", "abc", false, "image/webp"},
      {"image/gif", "abc", false, nullptr},
      {"text/html", "abc", false, nullptr},
      {"", "abc", false, nullptr},
      {"image/png", mib, false, "image/png"},
      {"image/png", mib + "x", false, nullptr},
      {"image/png", "abc", true, nullptr},
  };
  for (const auto& c : cases) {
    const auto got = image_data_url(c.type, c.body, c.cut);
    const std::optional<std::string> want =
        c.named ? std::optional<std::string>(fmt::format("data:{};base64,{}", c.named, attachments::base64_encode(c.body)))
                : std::nullopt;
    EXPECT_EQ(got, want) << c.type << " " << c.body.size();
  }
  // The expected values above use the project's own encoder, so one result is also compared with a
  // fixed text.
  EXPECT_EQ(image_data_url("image/png", "abc", false), "data:image/png;base64,YWJj");
}

TEST(VeskSite, FailedRoundsWaitLongerAndAGoodOneStartsAgain) {
  // `next_wait` keeps its place in the schedule in this counter, so the same variable has to be
  // passed for each round.
  unsigned failures = 0;
  std::vector<long> waits;
  for (bool failed : {true, true, true, true, true, false, true, true})
    waits.push_back(static_cast<long>(next_wait(failed, failures).count()));
  // Five failures climb to 60 s and stay there. The success gives 600 s and clears the counter, so
  // the next two failures start over with 5 and 15.
  EXPECT_EQ(waits, (std::vector<long>{5, 15, 30, 60, 60, 600, 5, 15}));
}

TEST(VeskSite, TheListsGoToThePageAsJson) {
  using gui::PageCall;
  // The call is guarded by `window.showModels&&`, so it does nothing on a page that has not
  // defined the function yet. Prices are written as floating-point numbers, hence `2.0`.
  EXPECT_EQ(gui::page_call(PageCall::show_models, gui::payload::site_models_json({{"a/b", "B", 0.5, 2}})),
            R"(window.showModels&&window.showModels([{"id":"a/b","name":"B","in":0.5,"out":2.0}]))");
  // An ad without an image sends `null`, while an empty title stays an empty string.
  EXPECT_EQ(gui::page_call(PageCall::show_ads,
                           gui::payload::ads_json({{7, "T", "b", "https://l", "right", std::nullopt},
                                                   {8, "", "", "https://m", "middle", "d"}})),
            R"(window.showAds&&window.showAds([{"id":7,"title":"T","body":"b","link":"https://l","slot":"right",)"
            R"("image":null},{"id":8,"title":"","body":"","link":"https://m","slot":"middle","image":"d"}]))");
  std::vector<Model> kept = {{"a", "A", 1, 1}};
  // An equal list reports false, which lets a caller skip an update that would change nothing. A
  // single different price is enough to replace the list and report true.
  EXPECT_FALSE(replace_if_changed(kept, std::vector<Model>{{"a", "A", 1, 1}}));
  EXPECT_TRUE(replace_if_changed(kept, std::vector<Model>{{"a", "A", 1, 2}}));
  EXPECT_EQ(kept[0].out, 2);
  const std::vector<Ad> ads = {{7, "T", "", "https://l", "right", std::nullopt}};
  // The result points into the vector passed in, so it is valid only while that vector lives and
  // is not reallocated. An unknown id gives null.
  EXPECT_EQ(find_ad(ads, 7), &ads[0]);
  EXPECT_EQ(find_ad(ads, 8), nullptr);
}

}  // namespace
}  // namespace tarnwick::vesk_site
