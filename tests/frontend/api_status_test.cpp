#include "frontend/api_status.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::payload {
namespace {

TEST(ApiStatusLabel, FirstRuleThatAppliesWins) {
  struct Case {
    bool connected;
    const char* detail;
    const char* want;
  };
  const Case cases[] = {
      {true, "GET /models → 500 boom", "API Connected"},
      {false, "The Provider REJECTED THE API KEY → 500", "API key rejected"},
      {false, "GET /models → 401 Unauthorized", "API key rejected"},
      {false, "GET /models → 403", "API key rejected"},
      {false, "→ 402 payment required", "Out of credit"},
      {false, "GET /v1/models →   404 not found", "Wrong address"},
      {false, "→ 429 slow down", "Rate-limited"},
      {false, "→ 503", "Provider error"},
      {false, "→ 599 timed out", "Provider error"},
      // Another number falls through to the keyword rules.
      {false, "→ 418 timed out", "Not answering"},
      // Without an arrow the whole detail is read; a code must lead it.
      {false, "500 internal", "Provider error"},
      {false, "error 500", "API Offline"},
      {false, "→ 40", "API Offline"},
      // Keywords are read only after the arrow.
      {false, "dns lookup → 200 ok", "API Offline"},
      {false, "→ No such host: api.example", "Host not found"},
      {false, "Failed to lookup address", "Host not found"},
      {false, "DNS error", "Host not found"},
      // curl's lookup failure, as the watcher logs it.
      {false, "GET http://nowhere.invalid/models → could not connect: Could not resolve host: nowhere.invalid (4 ms)",
       "Host not found"},
      {false, "operation TIMED OUT", "Not answering"},
      {false, "deadline exceeded", "Not answering"},
      {false, "could not connect to server", "Disconnected"},
      {false, "request failed", "Disconnected"},
      {false, "", "API Offline"},
  };
  for (const auto& c : cases) EXPECT_EQ(api_status_label(c.connected, c.detail), c.want) << c.detail;
}

}  // namespace
}  // namespace tarnwick::gui::payload
