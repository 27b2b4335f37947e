// The connection check's pure parts: the sentence for a request that got no
// answer, and the model suggestions.
#include "gui/connection_check.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::settings {
namespace {

TEST(ConnectionCheck, AFailedRequestIsToldByItsWords) {
  const std::string not_found =
      "h.example was not found (the name lookup failed). Check the spelling. If it is right, this network's DNS is "
      "failing for it: try again in a moment.";
  const std::string silent = "h.example did not answer within 12 s: it is down or very slow right now.";
  const struct {
    const char* description;
    std::string want;
  } cases[] = {
      // curl's own lookup failure, as `describe_send_error` gives it.
      {"could not connect: Could not resolve host: h.example", not_found},
      {"request failed: No such host is known", not_found},
      {"could not connect: DNS error", not_found},
      {"could not connect: failed to lookup address information", not_found},
      {"could not connect: Name or service not known", not_found},
      {"timed out: Connection timed out after 6001 milliseconds", silent},
      {"request failed: deadline has elapsed", silent},
      {"could not connect: Failed to connect to h.example port 1: Connection refused",
       "Nothing answered at h.example (could not connect: Failed to connect to h.example port 1: Connection "
       "refused)."},
  };
  for (const auto& c : cases) EXPECT_EQ(send_failure_sentence("h.example", c.description), c.want) << c.description;
}

TEST(ConnectionCheck, SuggestionsShareWordsAndPreferTheSameName) {
  using V = std::vector<std::string>;
  EXPECT_EQ(suggest_models("glm-4.6", {"openai/gpt-4o", "z-ai/glm-4.6-air", "z-ai/glm-4.6"}),
            (V{"z-ai/glm-4.6", "z-ai/glm-4.6-air"}));
  // Ties go by id; at most three; capitals do not matter.
  EXPECT_EQ(suggest_models("Qwen3-Coder", {"d/qwen3", "c/qwen3", "b/qwen3", "a/qwen3", "x/QWEN3-CODER"}),
            (V{"x/QWEN3-CODER", "a/qwen3", "b/qwen3"}));
  EXPECT_EQ(suggest_models("gamma", {"alpha", "beta"}), V{});
}

}  // namespace
}  // namespace tarnwick::gui::settings
