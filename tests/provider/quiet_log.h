// Keeps the provider's log lines out of the user's real core log while the
// tests run: every test binary that includes this starts with a sink that
// drops lines, and tests that capture lines put it back when done.
#pragma once

#include <gtest/gtest.h>

#include "provider/provider_log.h"

namespace tarnwick::provider::testing {

inline void quiet_log() {
  set_log_sink([](std::string_view, bool) {});
}

class QuietLogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { quiet_log(); }
};

inline ::testing::Environment* const kQuietLog = ::testing::AddGlobalTestEnvironment(new QuietLogEnvironment);

}  // namespace tarnwick::provider::testing
