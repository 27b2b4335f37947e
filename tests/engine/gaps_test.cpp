// Skill gaps: the record a run writes, the halving of a large file under
// concurrent appends, and the 30-day report.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/gaps.h"
#include "util/json.h"

namespace tarnwick::gaps {
namespace {

namespace fs = std::filesystem;

// Runs the gap log against real files: records are written through record_gap or append_gap, or
// laid down by hand, then read back as raw lines or through report. Each test gets its own folder,
// and data_ inside it isn't created up front, so the code under test has to make it. The report
// tests pass in a fixed clock, which lets them place records exactly on, before or after the
// 30-day limit. A missing log counts as an empty one, both for lines() and for the report.
class GapsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id separates test binaries running side by side, and the counter separates the
    // tests within one process.
    dir_ = fs::temp_directory_path() / fmt::format("tarnwick-gaps-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir_);
    data_ = dir_ / "data";
  }
  void TearDown() override {
    // With an error code passed in, a failed removal doesn't throw out of the teardown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(gaps_path(data_));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // Opening the stream this way truncates, so the given lines become the whole log.
  void write_lines(const std::vector<std::string>& ls) {
    fs::create_directories(data_);
    std::ofstream out(gaps_path(data_));
    for (const auto& l : ls) out << l << "\n";
  }
  static Decision decision(Kind kind, std::optional<double> conf, std::optional<std::string> output = {},
                           std::optional<std::string> skill = {}) {
    Decision d;
    d.kind = kind;
    d.kind_confidence = conf;
    d.output = std::move(output);
    d.skill = std::move(skill);
    return d;
  }
  // Goes through the same to_json as a real record, so hand-laid lines keep the real format;
  // broken lines are spelled out as literals in the tests.
  static std::string gap_line(std::uint64_t ts, std::string kind, std::optional<std::string> output,
                              std::string project, std::string text) {
    return util::json::dump(to_json(Gap{ts, std::move(kind), std::move(output), std::move(project), std::move(text)}));
  }

  fs::path dir_, data_;
};

TEST_F(GapsTest, RecordOnlyForWorkWithoutASkill) {
  struct Case {
    const char* name;
    std::optional<Decision> d;
    bool written;
  };
  // The last three rows fix the confidence rule: 0.5 is too unsure to record, 0.6 is enough, and a
  // decision without a confidence is recorded as well.
  const Case cases[] = {
      {"no decision", std::nullopt, false},
      {"build with a skill", decision(Kind::build, 0.9, "web_page", "frontend"), false},
      {"question", decision(Kind::question, 0.95), false},
      {"chat", decision(Kind::chat, std::nullopt), false},
      {"unsure build", decision(Kind::build, 0.5, "web_page"), false},
      {"build at 0.6", decision(Kind::build, 0.6), true},
      {"run without confidence", decision(Kind::run, std::nullopt), true},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Each case starts without a log, so a line left by an earlier row can't be counted for this
    // one.
    fs::remove_all(data_, ec);
    record_gap(data_, "make a site", dir_ / "shop", c.d);
    EXPECT_EQ(lines().size(), c.written ? 1u : 0u) << c.name;
  }
}

TEST_F(GapsTest, RecordFieldsInOrder) {
  const auto before = now_unix();
  // Covers two clean-ups at once: runs of spaces, newlines and tabs shrink to one space with the
  // ends trimmed, and the trailing slash on the path must still give "bakery" as the project.
  record_gap(data_, "  build   a\nlanding\t page ", dir_ / "bakery/", decision(Kind::build, 0.9, "web_page"));
  // The root path has no last component, so the project is empty, and 300 characters of text are
  // cut to 240.
  record_gap(data_, std::string(300, 'x'), fs::path("/"), decision(Kind::fix, std::nullopt));
  const auto ls = lines();
  ASSERT_EQ(ls.size(), 2u);
  // The key order is part of what is checked, so this line needs the parser that keeps it.
  auto j = util::json::parse_ordered(ls[0]);
  ASSERT_TRUE(j);
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ts", "kind", "output", "project", "text"}));
  EXPECT_GE((*j)["ts"].get<std::uint64_t>(), before);
  EXPECT_LE((*j)["ts"].get<std::uint64_t>(), now_unix());
  EXPECT_EQ((*j)["kind"], "build");
  EXPECT_EQ((*j)["output"], "web_page");
  EXPECT_EQ((*j)["project"], "bakery");
  EXPECT_EQ((*j)["text"], "build a landing page");

  auto k = util::json::parse(ls[1]);
  ASSERT_TRUE(k);
  EXPECT_TRUE((*k)["output"].is_null());
  EXPECT_EQ((*k)["project"], "");
  EXPECT_EQ((*k)["text"], std::string(240, 'x'));
}

TEST_F(GapsTest, ALargeFileKeepsItsSecondHalfBeforeTheAppend) {
  std::vector<std::string> ls;
  // Each text is over 600 characters, so 1000 lines pass the halving limit. The four-digit index
  // makes every line distinct, which shows exactly where the cut fell.
  for (int i = 0; i < 1000; ++i)
    ls.push_back(gap_line(1, "build", std::nullopt, "p", fmt::format("{:04} {}", i, std::string(600, 'a'))));
  write_lines(ls);
  ASSERT_GT(fs::file_size(gaps_path(data_)), kHalveAboveBytes);
  ASSERT_TRUE(append_gap(data_, Gap{2, "fix", std::nullopt, "p", "new one"}));
  const auto after = lines();
  ASSERT_EQ(after.size(), 501u);
  EXPECT_EQ(after.front(), ls[500]);
  EXPECT_EQ(after[499], ls[999]);
  EXPECT_EQ(from_json_line(after.back())->text, "new one");
  // The log quotes what users asked for, and after the halving it must be readable and writable by
  // its owner alone.
  EXPECT_EQ(fs::status(gaps_path(data_)).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(GapsTest, AppendsFromManyThreadsStayWholeLinesWhileHalving) {
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // The 2048-byte limit holds a few dozen of these lines at most, so the 1200 appends force
      // many halvings while other threads are writing.
      for (int i = 0; i < kEach; ++i)
        append_gap(data_, Gap{1, "build", std::nullopt, "p", fmt::format("t{} n{} {}", t, i, std::string(40, 'z'))},
                   2048);
    });
  for (auto& t : ts) t.join();
  // How many lines survive depends on how the threads interleave, so the check is that some remain
  // and that each one parses. A torn or merged line would fail to.
  const auto ls = lines();
  ASSERT_FALSE(ls.empty());
  for (const auto& l : ls) EXPECT_TRUE(from_json_line(l)) << l;
  // Without halving every line of every thread is there.
  std::error_code ec;
  fs::remove_all(data_, ec);
  ts.clear();
  for (int t = 0; t < kThreads; ++t)
    ts.emplace_back([&, t] {
      // No limit is passed here, and the short lines stay under the default one, so all 8 × 150 =
      // 1200 must survive. A lost append would show in the count.
      for (int i = 0; i < kEach; ++i) append_gap(data_, Gap{1, "build", std::nullopt, "p", fmt::format("t{} n{}", t, i)});
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(lines().size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST_F(GapsTest, AFolderThatCannotBeMadeWritesNothing) {
  // A regular file stands where a parent folder is needed, so creating the data folder fails.
  // append_gap reports that as false, while record_gap has no result and must simply return.
  std::ofstream(dir_ / "file") << "x";
  EXPECT_FALSE(append_gap(dir_ / "file" / "data", Gap{1, "build", std::nullopt, "p", "t"}));
  record_gap(dir_ / "file" / "data", "t", dir_, decision(Kind::build, std::nullopt));  // silent
}

TEST_F(GapsTest, ReportWithoutGaps) {
  const std::string none =
      "No gaps in the last 30 days: every task had a skill, or the decision model was off (it needs [decision] "
      "api_key or $OPENROUTER_API_KEY).";
  EXPECT_EQ(report(data_, 10'000'000), none);
  // Four lines that must not count: one that isn't JSON, one 31 days old, one with a negative time
  // and one whose project is a number. Together they still give the text for no gaps.
  write_lines({"not json", gap_line(10'000'000 - 31 * 86400, "build", "api", "p", "old one"),
               R"({"ts": -5, "kind": "build", "output": null, "project": "", "text": "negative time"})",
               R"({"ts": 10000000, "kind": "build", "project": 3, "text": "project not text"})"});
  EXPECT_EQ(report(data_, 10'000'000), none);
}

TEST_F(GapsTest, ReportOfOneGap) {
  // The time is exactly 30 days before now, 10000000 - 2592000 = 7408000, so the limit itself is
  // still inside the window. The unknown "extra" key does no harm, and the empty project leaves no
  // brackets after the quote.
  const std::uint64_t now = 10'000'000;
  // A record without "output" reads as one without an output.
  write_lines({R"({"ts": 7408000, "kind": "fix", "project": "", "text": "Fix the flaky upload test", "extra": 1})"});
  ASSERT_EQ(now - 30 * 86400, 7408000u);
  EXPECT_EQ(report(data_, now),
            "Asked for, but no skill covered it — 1 task in the last 30 days:\n"
            "\n  1 × fix work — about flaky, test, upload\n"
            "      \"Fix the flaky upload test\"\n"
            "\nThe top one is the skill worth writing next: ask \"write a skill for fix work\", or add one with "
            "/skill install <path|url>.");
}

TEST_F(GapsTest, ReportGroupsOrdersAndTopics) {
  const std::uint64_t now = 10'000'000;
  // Seven of the eight lines count, as the one with a text for its time is skipped; a time 50
  // seconds ahead of now is accepted. Each group quotes its two newest texts, so web_page shows
  // now + 50 and now - 8 and leaves out now - 10. In the api group, api and orders occur three
  // times and stripe twice, which puts them ahead of webhooks and refunds with one each.
  write_lines({
      gap_line(now - 10, "build", "web_page", "shop", "build a pricing page with stripe checkout"),
      gap_line(now - 9, "build", "api", "", "an orders api with stripe webhooks"),
      "{\"ts\": \"soon\"}",
      gap_line(now - 8, "build", "web_page", "shop", "landing page with pricing"),
      gap_line(now - 7, "build", "api", "svc", "orders api and stripe refunds"),
      gap_line(now + 50, "build", "web_page", "blog", "Pricing table for the blog"),
      gap_line(now - 6, "run", std::nullopt, "svc", "deploy it"),
      gap_line(now - 5, "build", "api", "svc", "api for orders"),
  });
  EXPECT_EQ(report(data_, now),
            "Asked for, but no skill covered it — 7 tasks in the last 30 days:\n"
            "\n  3 × api — about api, orders, stripe\n"
            "      \"api for orders\" (svc)\n"
            "      \"orders api and stripe refunds\" (svc)\n"
            "\n  3 × web_page — about pricing, blog, checkout\n"
            "      \"Pricing table for the blog\" (blog)\n"
            "      \"landing page with pricing\" (shop)\n"
            "\n  1 × run work — about deploy\n"
            "      \"deploy it\" (svc)\n"
            "\nThe top one is the skill worth writing next: ask \"write a skill for api\", or add one with "
            "/skill install <path|url>.");
}

TEST_F(GapsTest, ReportShowsAtMostEightGroups) {
  const std::uint64_t now = 10'000'000;
  std::vector<std::string> ls;
  // Group k0 gets one record, k1 two, and so on to ten for k9, 55 in all. The eight largest are k9
  // down to k2, so k1 is cut from the list although its records still count in the heading.
  for (int g = 0; g < 10; ++g)
    for (int n = 0; n <= g; ++n) ls.push_back(gap_line(now, fmt::format("k{}", g), std::nullopt, "", "x"));
  write_lines(ls);
  const std::string r = report(data_, now);
  EXPECT_NE(r.find("× k2 work"), std::string::npos);
  EXPECT_EQ(r.find("× k1 work"), std::string::npos);
  EXPECT_NE(r.find("write a skill for k9 work"), std::string::npos);
  EXPECT_NE(r.find("— 55 tasks"), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::gaps
