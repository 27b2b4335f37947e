/*
 * Checks token accounting from a single model call up to the panel and the text report. Recording
 * a call adds to a row per session and day, then appends a log row, then sends an event with the
 * session's new totals. The panel takes its sums and costs from the log and uses the daily rows to
 * count requests the log does not have. Large outputs are compared with golden files, and the
 * panel tests pass a fixed time so that their results do not depend on the day they run.
 */
#include "core/usage.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "core/sessions.h"
#include "db_test_support.h"

namespace tarnwick {
namespace {

using usage::kDayMs;

// Compares with a golden file; TARNWICK_UPDATE_GOLDEN=1 rewrites it.
void expect_golden(const std::string& name, const std::string& actual) {
  const auto path = testing::store_fixture(name);
  // With the variable set, the file is written first and then compared with itself, so the check
  // passes. Changes then show only in the diff of the golden file.
  if (std::getenv("TARNWICK_UPDATE_GOLDEN")) {
    std::ofstream(path, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, testing::read_text(path)) << "golden file " << path;
}

// Collects what recording sends out. The sinks capture this, so the recorder must stay alive and
// in place while they are in use.
struct Recorder {
  std::vector<usage::UsageEvent> events;
  std::vector<std::string> log;
  std::int64_t now = 0;
  usage::UsageSinks sinks() {
    usage::UsageSinks s;
    s.send_event = [this](const usage::UsageEvent& e) { events.push_back(e); };
    s.log = [this](std::string_view l) { log.emplace_back(l); };
    // Zero means that no clock is installed. The choice is made when sinks() is called, so now has
    // to be set before that.
    if (now != 0) s.clock = [this] { return now; };
    return s;
  }
};

struct UsageTest : ::testing::Test {
  testing::TestStore s;
  Recorder rec;
};

TEST_F(UsageTest, TwoCallsOneRowTwoRequestsOneEventEach) {
  auto ses = *db::create_session(s.db, "chat");
  // The four numbers are input, cached, cache write and output, as the event JSON below shows.
  db::record_usage(s.db, rec.sinks(), "chat", ses.id, "m1", usage::Usage{100, 40, 5, 10});
  db::record_usage(s.db, rec.sinks(), "chat", ses.id, "m1", usage::Usage{50, 0, 0, 7});
  EXPECT_EQ(s.query("SELECT count(*) FROM usage"), "1");
  // Both calls fall into one row and add up: input 100 + 50 = 150, output 10 + 7 = 17.
  EXPECT_EQ(s.query("SELECT requests || ' ' || input || ' ' || cached || ' ' || cache_write || ' ' || output FROM usage"),
            "2 150 40 5 17");
  EXPECT_EQ(s.query("SELECT count(*) FROM usage_log"), "2");
  ASSERT_EQ(rec.events.size(), 2u);
  EXPECT_EQ(util::json::dump(usage::event_json(rec.events[0])),
            R"({"type":"usage","session_id":")" + ses.id +
                R"(","last":{"input":100,"cached":40,"cache_write":5,"output":10},)"
                R"("session":{"requests":1,"input":100,"cached":40,"cache_write":5,"output":10}})");
  // The session part is the running total after that call, so the first event says 1 request and
  // this one says 2.
  EXPECT_EQ(rec.events[1].session, (usage::UsageTotals{2, 150, 40, 5, 17}));
  EXPECT_TRUE(rec.log.empty());
}

TEST_F(UsageTest, MidnightSplitsRowsAndOutsideChatSendsNothing) {
  // The day is the time in milliseconds divided by kDayMs. One millisecond before this midnight is
  // still day 18999, and midnight itself is day 19000.
  const std::int64_t midnight = 19000 * kDayMs;
  rec.now = midnight - 1;
  db::record_usage(s.db, rec.sinks(), "chat", "ses_x", "m", usage::Usage{1, 0, 0, 1});
  rec.now = midnight;
  db::record_usage(s.db, rec.sinks(), "chat", "ses_x", "m", usage::Usage{1, 0, 0, 1});
  EXPECT_EQ(s.query("SELECT group_concat(day || ':' || requests) FROM (SELECT * FROM usage ORDER BY day)"),
            "18999:1,19000:1");
  // The log keeps the exact time of each call, while the daily row keeps only its day.
  EXPECT_EQ(s.query("SELECT group_concat(ts) FROM (SELECT ts FROM usage_log ORDER BY id)"),
            std::to_string(midnight - 1) + "," + std::to_string(midnight));

  // The two chat calls above did send events, so the list must be emptied before the check that
  // this call sends none.
  rec.events.clear();
  db::record_usage(s.db, rec.sinks(), "compaction", "", "m", usage::Usage{3, 0, 0, 3});
  EXPECT_TRUE(rec.events.empty());
  EXPECT_EQ(s.query("SELECT requests FROM usage WHERE session_id=''"), "1");
  EXPECT_EQ(s.query("SELECT purpose FROM usage_log WHERE session_id=''"), "compaction");
}

TEST_F(UsageTest, FailureIsLoggedAndSendsNoEvent) {
  // record_usage hands no result to its caller, so the log line is the only sign of a failed
  // write.
  s.exec("DROP TABLE usage");
  db::record_usage(s.db, rec.sinks(), "chat", "ses_x", "m", usage::Usage{1, 0, 0, 1});
  EXPECT_TRUE(rec.events.empty());
  ASSERT_EQ(rec.log.size(), 1u);
  EXPECT_EQ(rec.log[0], "[core] saving token usage failed: no such table: usage");
  EXPECT_EQ(s.query("SELECT count(*) FROM usage_log"), "0");  // the log row follows only a booked total
}

TEST_F(UsageTest, ScopeSuppliesPurposeAndSession) {
  // Outside a scope the purpose is "chat" and the session stays empty.
  db::record_usage_scoped(s.db, rec.sinks(), "", "m", usage::Usage{1, 0, 0, 1});
  {
    // The scope supplies its session only where the call passes an empty one: "ses_own" wins over
    // "ses_scope", while the purpose comes from the scope both times. When the scope ends, the
    // default purpose is back.
    usage::UsageScope scope("compaction", std::string("ses_scope"));
    db::record_usage_scoped(s.db, rec.sinks(), "", "m", usage::Usage{1, 0, 0, 1});
    db::record_usage_scoped(s.db, rec.sinks(), "ses_own", "m", usage::Usage{1, 0, 0, 1});
  }
  db::record_usage_scoped(s.db, rec.sinks(), "ses_after", "m", usage::Usage{1, 0, 0, 1});
  EXPECT_EQ(s.query("SELECT group_concat(session_id || '/' || purpose, ' ') FROM (SELECT * FROM usage_log ORDER BY id)"),
            "/chat ses_scope/compaction ses_own/compaction ses_after/chat");
}

TEST_F(UsageTest, TotalsWindowAndSession) {
  const std::int64_t today = db::now_ms() / kDayMs;
  // The rows stand on both sides of a seven-day window: 6 days back is its first day, 7 days back
  // is just outside.
  for (int back : {0, 6, 7}) {
    s.exec("INSERT INTO usage VALUES ('a', " + std::to_string(today - back) + ", 1, 10, 1, 0, 2)");
  }
  s.exec("INSERT INTO usage VALUES ('b', " + std::to_string(today) + ", 4, 40, 0, 0, 8)");
  auto t = [&](std::optional<std::string> ses, std::optional<std::int64_t> days) { return *db::usage_totals(s.db, ses, days); };
  // Three rows of a and one of b: requests 3 * 1 + 4 = 7, input 3 * 10 + 40 = 70, output 3 * 2 + 8
  // = 14.
  EXPECT_EQ(t(std::nullopt, std::nullopt), (usage::UsageTotals{7, 70, 3, 0, 14}));
  EXPECT_EQ(t(std::string("a"), 7).requests, 2u);  // today and the six days before
  // A window of one day is today alone: 1 request of a and 4 of b.
  EXPECT_EQ(t(std::nullopt, 1).requests, 5u);
  EXPECT_EQ(t(std::nullopt, 0).requests, 0u);  // an empty window
  EXPECT_EQ(t(std::nullopt, -5).requests, 0u);
  // The first day of the window is computed by subtracting from today. The largest and smallest
  // values must not overflow there: the largest takes in all rows, the smallest none.
  EXPECT_EQ(t(std::nullopt, std::numeric_limits<std::int64_t>::max()).requests, 7u);
  EXPECT_EQ(t(std::nullopt, std::numeric_limits<std::int64_t>::min()).requests, 0u);
  EXPECT_EQ(t(std::string("none"), std::nullopt), usage::UsageTotals{});
}

TEST(UsageText, TokenFormAndDates) {
  const std::pair<std::uint64_t, const char*> tokens[] = {
      {0, "0"}, {999, "999"}, {1000, "1.0K"}, {12'345, "12.3K"}, {999'999, "1000.0K"}, {1'000'000, "1.0M"},
      {2'345'678'901, "2345.7M"}};
  // The unit is picked from the raw number before rounding, so 999,999 stays in K and reads
  // 1000.0K. M is the largest unit, which gives 2345.7M.
  for (const auto& [n, want] : tokens) EXPECT_EQ(usage::token_form(n), want) << n;
  const std::pair<std::int64_t, const char*> days[] = {
      {0, "1970-01-01"}, {-1, "1969-12-31"}, {11'016, "2000-02-29"}, {19'000, "2022-01-08"}, {2'932'896, "9999-12-31"}};
  // Days count from 1970-01-01 and may be negative; 11,016 falls on a leap day.
  for (const auto& [d, want] : days) EXPECT_EQ(usage::day_date(d), want) << d;
}

TEST(UsageText, CostPricesNonCachedInputOnly) {
  // More cached than input tokens (150 of 100) must count as zero non-cached input; an unsigned
  // subtraction would wrap to a huge number. The 999 cache-write tokens add nothing to the cost.
  usage::UsageLogRow row{0, "s", "m", "chat", 100, 150, 999, 10};
  EXPECT_DOUBLE_EQ(usage::row_cost(row, usage::Price{3, 0.5, 15}), (150 * 0.5 + 10 * 15) / 1e6);
  row.cached = 40;
  // Prices are per million tokens. 60 non-cached at 3, 40 cached at 0.5 and 10 output at 15 make
  // 180 + 20 + 150 = 350, so 0.00035.
  EXPECT_DOUBLE_EQ(usage::row_cost(row, usage::Price{3, 0.5, 15}), (60 * 3 + 40 * 0.5 + 10 * 15) / 1e6);
}

// A log with priced, unpriced and infinitely priced models, rows outside a
// chat, a deleted chat, and sixteen chats of which fifteen are listed.
struct PanelTest : UsageTest {
  static constexpr std::int64_t kToday = 19'000;
  // Noon of day 19,000, so rows up to an hour back still fall on the same day.
  static constexpr std::int64_t kNow = kToday * kDayMs + 12 * 3'600'000;

  void fill() {
    ASSERT_TRUE(usage::set_price(s.db, "claude", usage::Price{3, 0.3, 15}));
    ASSERT_TRUE(usage::set_price(s.db, "gpt", usage::Price{1, 0.5, 4}));
    ASSERT_TRUE(usage::set_price(s.db, "gpt", usage::Price{2, 0.5, 8}));  // replaced
    ASSERT_TRUE(usage::set_price(s.db, "never-used", usage::Price{1, 1, 1}));
    // An infinite price must not break the sums or the JSON. The row that uses it has nonzero
    // input, because zero times infinity would be NaN.
    ASSERT_TRUE(usage::set_price(s.db, "pricey", usage::Price{std::numeric_limits<double>::infinity(), 0, 0}));
    for (int i = 0; i < 16; ++i) {
      // The number is written as 16 hex digits, so chat 15 is ses_000000000000000f, the id that
      // the "pricey" row below uses.
      std::string id = fmt::format("ses_{:016x}", i);
      s.exec(fmt::format("INSERT INTO sessions (id, title, created_at, updated_at) VALUES ('{}', 'Chat {}', 1, 1)", id, i));
      // Chat i spends i * 1000 input tokens of "gpt" two days ago; chats 3
      // and 4 tie on cost and tokens and order by id.
      std::uint64_t input = i == 4 ? 3000 : static_cast<std::uint64_t>(i) * 1000;
      // Adding i milliseconds gives each row its own time, which keeps the order of recent rows
      // fixed.
      add_row(kNow - 2 * kDayMs + i, id, "gpt", "chat", input, 0, 0, 100);
    }
    add_row(kNow - 3'600'000, "", "claude", "compaction", 20'000, 15'000, 500, 800);
    // This id has no row in sessions, as after a chat was deleted while its usage stayed.
    add_row(kNow - 1'800'000, "ses_deleted", "claude", "chat", 50'000, 0, 0, 300);
    // No price is set for this model, so its call counts as unpriced.
    add_row(kNow - 900'000, "", "local-model", "subagent", 5'000, 0, 0, 300);
    add_row(kNow - 60'000, "ses_000000000000000f", "pricey", "chat", 10, 0, 0, 1);
    add_row(kNow - 3 * kDayMs, "ses_0000000000000001", "claude", "review", 1'000, 0, 0, 10);
    // Requests counted before the log existed.
    s.exec(fmt::format("INSERT INTO usage VALUES ('ses_old', {}, 25, 1, 0, 0, 1)", kToday - 1));
  }
  // Writes one call to both tables, as recording does, so the request counts of the log and the
  // daily rows agree.
  void add_row(std::int64_t ts, const std::string& ses, const std::string& model, const std::string& purpose,
               std::uint64_t input, std::uint64_t cached, std::uint64_t cache_write, std::uint64_t output) {
    s.exec(fmt::format(
        "INSERT INTO usage_log (ts, session_id, model, purpose, input, cached, cache_write, output) "
        "VALUES ({}, '{}', '{}', '{}', {}, {}, {}, {})",
        ts, ses, model, purpose, input, cached, cache_write, output));
    // A second row for the same session and day raises only the request count; the token columns
    // keep the first row's numbers. Tests that use this helper must not expect correct token
    // totals from the usage table.
    s.exec(fmt::format(
        "INSERT INTO usage VALUES ('{}', {}, 1, {}, {}, {}, {}) ON CONFLICT (session_id, day) DO UPDATE SET "
        "requests = requests + 1",
        ses, ts / kDayMs, input, cached, cache_write, output));
  }
};

TEST_F(PanelTest, MatchesGoldenForAWeek) {
  fill();
  auto panel = usage::usage_panel_json(s.db, 7, kNow);
  expect_golden("usage_panel_week.json", util::json::dump(panel, 2) + "\n");
  EXPECT_EQ(panel["chats"].size(), 15u);
  EXPECT_EQ(panel["daily"].size(), 7u);
  // All rows from add_row are in the log and cancel out, which leaves the 25 requests inserted by
  // hand.
  EXPECT_EQ(panel["older_requests"], 25);
}

TEST_F(PanelTest, WindowRulesWithoutRows) {
  // Without a window and without rows the daily series still holds today, and days is null.
  auto empty = usage::usage_panel_json(s.db, std::nullopt, kNow);
  EXPECT_EQ(util::json::dump(empty),
            R"({"chats":[],"daily":[{"day":"2022-01-08","sum":{"requests":0,"input":0,"cached":0,"cache_write":0,)"
            R"("output":0,"cost":0.0,"unpriced":0}}],"days":null,"models":[],"older_requests":0,"prices":[],)"
            R"("purposes":[],"recent":[],"total":{"requests":0,"input":0,"cached":0,"cache_write":0,"output":0,)"
            R"("cost":0.0,"unpriced":0}})");
  for (std::int64_t days : {0, -3}) {
    auto p = usage::usage_panel_json(s.db, days, kNow);
    // The value asked for is returned unchanged, even when it is zero or negative.
    EXPECT_EQ(p["days"], days);
    EXPECT_EQ(p["daily"].size(), 1u);  // today only
  }
  // A first row more than a year old: the series starts 365 days back.
  add_row(kNow - 500 * kDayMs, "", "m", "chat", 1, 0, 0, 1);
  auto year = usage::usage_panel_json(s.db, std::nullopt, kNow);
  // Today plus the 365 days before it makes 366 entries. The limit shortens only the daily series,
  // not the totals.
  EXPECT_EQ(year["daily"].size(), 366u);
  EXPECT_EQ(year["daily"][0]["day"], usage::day_date(kToday - 365));
  EXPECT_EQ(year["total"]["requests"], 1);  // the old row still counts
  auto huge = usage::usage_panel_json(s.db, std::numeric_limits<std::int64_t>::max(), kNow);
  EXPECT_EQ(huge["daily"].size(), 366u);
}

TEST_F(PanelTest, FailedQueriesGiveEmptyParts) {
  fill();
  s.exec("DROP TABLE usage_log");
  s.exec("DROP TABLE prices");
  auto p = usage::usage_panel_json(s.db, std::nullopt, kNow);
  EXPECT_TRUE(p["recent"].empty());
  EXPECT_TRUE(p["prices"].empty());
  EXPECT_EQ(p["total"]["requests"], 0);
  // The daily rows still exist while the log counts as empty, so their requests all appear as
  // older ones.
  EXPECT_GT(p["older_requests"].get<int>(), 0);
}

// Names that differ in one byte at the places a word-wise comparison reads
// last (ends, middles, overlapping tails), names longer than a short key,
// an empty name, and enough chats to make the lookup grow several times:
// every model and purpose sums exactly its own rows, costs added in row order.
TEST_F(PanelTest, NamesThatNearlyMatchAreSummedApart) {
  // Both names are 60 characters long and differ only in the 31st.
  const std::string long_a = std::string(30, 'x') + "a" + std::string(29, 'y');
  const std::string long_b = std::string(30, 'x') + "b" + std::string(29, 'y');
  const std::vector<std::string> names = {"",         "a",         "b",         "ab",        "ba",
                                          "abc",      "aXc",       "abcd",      "abce",      "abcdefg",
                                          "abcXefg",  "abcdefgh",  "abcdefgX",  "abcdXfghi", "abcdefghi",
                                          "0123456789abcdefg", "01234567X9abcdefg", long_a, long_b};
  // Names at even positions get a price and those at odd positions stay unpriced, so both kinds of
  // row are summed.
  for (std::size_t m = 0; m < names.size(); m += 2) {
    ASSERT_TRUE(usage::set_price(s.db, names[m], usage::Price{1.0 + 0.1 * static_cast<double>(m), 0.3, 7.0}));
  }
  std::map<std::string, usage::Sum> models, purposes;
  usage::Sum total;
  // One transaction around the 6000 inserts avoids a commit for each of them.
  s.exec("BEGIN");
  const int rows = 3000;
  for (int i = 0; i < rows; ++i) {
    // Times rise by one minute per row, so insertion order is also time order. The expected costs
    // below are added in that order, which matters because floating-point sums depend on it. There
    // are 19 names, and stepping by 7 reaches all of them, so each name also occurs as a purpose.
    const usage::UsageLogRow row{kNow - (rows - i) * 60'000,
                                 fmt::format("ses_{}", i % 401),
                                 names[static_cast<std::size_t>(i) % names.size()],
                                 names[static_cast<std::size_t>(i * 7 + 3) % names.size()],
                                 static_cast<std::uint64_t>(1000 + i % 997),
                                 static_cast<std::uint64_t>(i % 613),
                                 static_cast<std::uint64_t>(i % 5),
                                 static_cast<std::uint64_t>(100 + i % 89)};
    add_row(row.ts, row.session_id, row.model, row.purpose, row.input, row.cached, row.cache_write, row.output);
    std::optional<double> cost;
    // The position in names decides the price again and must follow the same even/odd rule as the
    // setup above.
    const auto m = std::find(names.begin(), names.end(), row.model) - names.begin();
    if (m % 2 == 0) cost = usage::row_cost(row, usage::Price{1.0 + 0.1 * static_cast<double>(m), 0.3, 7.0});
    models[row.model].add(row, cost);
    purposes[row.purpose].add(row, cost);
    total.add(row, cost);
  }
  s.exec("COMMIT");

  const auto panel = usage::usage_panel_json(s.db, std::nullopt, kNow);
  // Comparing the dumped text requires equal costs, not merely close ones.
  EXPECT_EQ(util::json::dump(panel["total"]), util::json::dump(ordered_json(total)));
  for (const auto& [list, want] : {std::pair{"models", &models}, std::pair{"purposes", &purposes}}) {
    SCOPED_TRACE(list);
    std::map<std::string, std::string> got;
    for (const auto& e : panel[list]) got[e["name"].get<std::string>()] = util::json::dump(e["sum"]);
    // The size check catches names that were merged; the loop after it catches rows added to the
    // wrong name.
    ASSERT_EQ(got.size(), want->size());
    for (const auto& [name, sum] : *want) EXPECT_EQ(got[name], util::json::dump(ordered_json(sum))) << "name: " << name;
  }
  EXPECT_EQ(panel["chats"].size(), 15u);
}

TEST_F(UsageTest, ReportMatchesGoldenAndNotes) {
  // The report is given no time and uses the real date, so the rows must be placed relative to
  // today for the golden text to hold.
  const std::int64_t today = db::now_ms() / kDayMs;
  s.exec(fmt::format("INSERT INTO usage VALUES ('ses_a', {}, 2, 12345, 3000, 0, 999999)", today));
  // Ten days back lies outside this week but still counts for all time.
  s.exec(fmt::format("INSERT INTO usage VALUES ('ses_b', {}, 1, 5000000, 0, 0, 10)", today - 10));
  usage::ReportProviders providers;
  // Fixed lengths for the prompt and the tool descriptions keep the sizes in the report constant.
  providers.system_prompt = [](const std::string&) { return std::string(4000, 'x'); };
  providers.tool_list = [](const std::string&) -> std::optional<json> {
    json tools = json::array();
    for (int i = 0; i < 3; ++i) tools.push_back({{"name", "tool" + std::to_string(i)}, {"description", std::string(600, 'd')}});
    return tools;
  };
  expect_golden("usage_report.txt", usage::usage_report_text(s.db, "ses_a", "/data/tarnwick", providers) + "\n");

  // Replaces all usage with at most one row and returns only the note: the text after the line
  // with "All time" and before the line starting with "Each".
  auto note = [&](const std::string& sql) {
    s.exec("DELETE FROM usage");
    // The SQL arrives at run time, so fmt needs fmt::runtime in place of its compile-time format
    // check.
    if (!sql.empty()) s.exec(fmt::format(fmt::runtime(sql), today));
    auto text = usage::usage_report_text(s.db, "ses_a", "/d", {});
    auto start = text.find("All time");
    return text.substr(text.find('\n', start) + 1, text.find("\nEach") - text.find('\n', start) - 1);
  };
  EXPECT_EQ(note(""), "No model calls recorded yet.");
  EXPECT_EQ(note("INSERT INTO usage VALUES ('ses_a', {}, 2, 100, 0, 0, 5)"),
            "Cached input is billed at a fraction of the normal price (Anthropic about 10%, OpenAI and DeepSeek "
            "10-50%). Output (5 tokens this week) is never cached.");
  // Only the request count differs from the case before. Two requests without cache reads still
  // get the general note on billing; the third brings the hint that caching may be off.
  EXPECT_EQ(note("INSERT INTO usage VALUES ('ses_a', {}, 3, 100, 0, 0, 5)"),
            "No cache reads reported. Either the provider does not cache prompts, does not report it, or (Anthropic "
            "models) needs `prompt_cache = \"on\"` under [provider].");
}

// A version-5 file gives the same panel before and after its sixth step, for
// windows that start before, inside and after its rows; afterwards the
// panel's window is read from the covering index alone, already in order.
TEST(UsageMigration, VersionFivePanelIsKeptOnTheCoveringIndex) {
  testing::TempDir dir;
  const auto file = dir / db::kDbFileName;
  testing::build_db(file, testing::read_text(testing::store_fixture("v5.sql")));
  // One second into day 2 since 1970, so the 30-day window starts before day 0.
  const std::int64_t now = 2 * kDayMs + 1000;
  auto panels = [&](const db::Db& d) {
    std::vector<std::string> out;
    for (std::optional<std::int64_t> days : {std::optional<std::int64_t>(), std::optional<std::int64_t>(1),
                                             std::optional<std::int64_t>(2), std::optional<std::int64_t>(30)}) {
      out.push_back(util::json::dump(usage::usage_panel_json(d, days, now)));
    }
    return out;
  };
  std::vector<std::string> before;
  {
    // The file is opened directly and wrapped, because open_store would upgrade it. The scope
    // closes this connection before the upgrade below.
    SQLite::Database conn(file.string(), SQLite::OPEN_READWRITE);
    before = panels(db::wrap_connection(std::move(conn)));
  }
  ASSERT_EQ(testing::query_file(file, "PRAGMA user_version"), "5");
  // Makes sure the panels hold rows; otherwise the comparison after the upgrade could pass on
  // empty ones.
  EXPECT_NE(before[0].find(R"("model":"m-b")"), std::string::npos) << before[0];

  auto store = db::open_store(dir.path(), testing::fast_options());
  ASSERT_TRUE(store) << store.error().one_line();
  ASSERT_EQ(testing::query_file(file, "PRAGMA user_version"), "6");
  EXPECT_EQ(panels(*store), before);

  SQLite::Database conn(file.string(), SQLite::OPEN_READONLY);
  // One index has to serve both directions, since SQLite can read it forwards or backwards.
  for (const char* order : {"ts, id", "ts DESC, id DESC"}) {
    SQLite::Statement plan(conn, fmt::format("EXPLAIN QUERY PLAN SELECT ts, session_id, model, purpose, input, cached, "
                                             "cache_write, output FROM usage_log WHERE ts >= 0 ORDER BY {}",
                                             order));
    // Column 3 of EXPLAIN QUERY PLAN holds the readable description of the step.
    std::string details;
    while (plan.executeStep()) details += plan.getColumn(3).getString() + "\n";
    // COVERING INDEX means that the columns come from the index without visiting the table. A TEMP
    // B-TREE would mean that SQLite sorts the rows in a separate step.
    EXPECT_NE(details.find("COVERING INDEX usage_log_cover"), std::string::npos) << details;
    EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
  }
}

}  // namespace
}  // namespace tarnwick
