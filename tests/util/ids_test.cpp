/*
 * Checks the text form of generated ids, their uniqueness, and the clock conversions beside them.
 * One helper judges the shape of an id and is shared by the tests that make ids from the current
 * time and from a fixed one. Fixed time points take the clock out of play, so ids made at the same
 * instant must differ by some other means. The last test repeats the uniqueness check across
 * threads that run at once.
 */
#include "util/ids.h"

#include <set>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::db {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// True when `id` is `prefix`, "_" and exactly 16 lowercase hex digits.
::testing::AssertionResult well_formed(const std::string& id, std::string_view prefix) {
  const std::string head = std::string(prefix) + "_";
  // For "ses" the head is "ses_", so the id must be 4 + 16 = 20 bytes long.
  if (id.size() != head.size() + 16 || id.compare(0, head.size(), head) != 0)
    return ::testing::AssertionFailure() << id << " is not " << head << "+16 digits";
  for (char c : id.substr(head.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return ::testing::AssertionFailure() << id << " has digit '" << c << "'";
  }
  return ::testing::AssertionSuccess();
}

TEST(Ids, FormatZeroPadsToSixteenLowercaseDigits) {
  EXPECT_EQ(format_id("ses", 0), "ses_0000000000000000");
  EXPECT_EQ(format_id("msg", 0xab), "msg_00000000000000ab");
  EXPECT_EQ(format_id("span", 0x0123456789abcdefull), "span_0123456789abcdef");
  EXPECT_EQ(format_id("call", ~0ull), "call_ffffffffffffffff");
}

TEST(Ids, EveryPrefixGivesPrefixUnderscoreAndSixteenDigits) {
  for (auto prefix : {kSessionPrefix, kMessagePrefix, kProjectPrefix, kApprovalPrefix, kSpanPrefix, kCallPrefix}) {
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(well_formed(new_id(prefix), prefix));
  }
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(well_formed(new_todo_id(), "todo"));
}

TEST(Ids, SameNanosecondStillGivesDifferentIds) {
  const WallClock::time_point t{nanoseconds(1'700'000'000'123'456'789)};
  std::set<std::string> ids;
  // A set drops duplicates, so a size of 100 proves that all the ids made for this one instant
  // differ.
  for (int i = 0; i < 100; ++i) ids.insert(new_id_at("msg", t));
  EXPECT_EQ(ids.size(), 100u);
  std::set<std::string> todos;
  for (int i = 0; i < 100; ++i) todos.insert(new_todo_id_at(t));
  EXPECT_EQ(todos.size(), 100u);
}

TEST(Ids, ClockBefore1970GivesZeroTimeAndIdsAreStillMade) {
  // An hour and 5 ns before the epoch is a negative count; turned straight into an unsigned number
  // it would wrap to a huge value, so zero is expected.
  const WallClock::time_point before{-seconds(3600) - nanoseconds(5)};
  EXPECT_EQ(unix_ms(before), 0);
  EXPECT_EQ(unix_nanos(before), 0u);
  const std::string a = new_id_at("ses", before);
  const std::string b = new_id_at("ses", before);
  EXPECT_TRUE(well_formed(a, "ses"));
  EXPECT_NE(a, b);
  EXPECT_TRUE(well_formed(new_todo_id_at(before), "todo"));
}

TEST(Clock, MillisecondsDropTheSubMillisecondRemainder) {
  EXPECT_EQ(unix_ms(WallClock::time_point{}), 0);
  EXPECT_EQ(unix_ms(WallClock::time_point{nanoseconds(999'999)}), 0);
  EXPECT_EQ(unix_ms(WallClock::time_point{nanoseconds(1'000'000)}), 1);
  // The remainder of 999,999,999 ns gives 999 ms and is not rounded up to the next second.
  EXPECT_EQ(unix_ms(WallClock::time_point{seconds(1'700'000'000) + nanoseconds(999'999'999)}),
            1'700'000'000'999);
  EXPECT_EQ(unix_nanos(WallClock::time_point{nanoseconds(42)}), 42u);

  // Two readings bracket now_ms, which tests it without knowing the time, provided the clock is
  // not set back in between.
  const auto lo = unix_ms(WallClock::now());
  const auto now = now_ms();
  const auto hi = unix_ms(WallClock::now());
  EXPECT_LE(lo, now);
  EXPECT_LE(now, hi);
}

TEST(Ids, EightThreadsMakeNoDuplicates) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::vector<std::string>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread fills only its own element, and the outer vector has its full size before the
      // threads start, so no lock is needed. The results are read only after the joins.
      auto& out = made[t];
      out.reserve(2 * kPerThread);
      for (int i = 0; i < kPerThread; ++i) {
        out.push_back(new_id("msg"));
        out.push_back(new_todo_id());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::unordered_set<std::string> all;
  for (const auto& v : made) {
    for (const auto& id : v) EXPECT_TRUE(all.insert(id).second) << "duplicate " << id;
  }
  // 2 ids in each of 20,000 rounds on 8 threads make 320,000.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(2 * kThreads * kPerThread));
}

}  // namespace
}  // namespace tarnwick::db
