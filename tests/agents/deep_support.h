// The fake model's side of deep-mode tests: rules that answer one attempt
// by the text only its prompt holds, and the write call an attempt makes.
#pragma once

#include <string>
#include <utility>

#include "support/fake_llm.h"
#include "util/json.h"

namespace tarnwick::deep_test {

// What tells the attempts' prompts apart: attempt 1 has no hint, so the
// closing words of the prompt every attempt shares stand for it.
inline constexpr const char* kFirst = "assumptions and finish. Shell commands";
inline constexpr const char* kSecond = "Aim for the simplest change";
inline constexpr const char* kThird = "Be thorough";

// Answers the first chat request whose last user message holds `last_user`.
inline fake_llm::Rule once(const char* last_user, fake_llm::Response r) {
  return fake_llm::Rule{.match = {.endpoint = fake_llm::Endpoint::chat_completions, .last_user = std::string(last_user)},
                  .response = std::move(r),
                  .times = 1};
}

inline fake_llm::Response write(const std::string& path, const std::string& text) {
  return fake_llm::tool_response("write", json{{"path", path}, {"content", text}}.dump());
}

// The attempt whose prompt holds `hint` makes one call, then ends saying `reply`.
inline void add_attempt(fake_llm::FakeLlm& llm, const char* hint, fake_llm::Response call, std::string reply) {
  llm.add_rule(once(hint, std::move(call)));
  llm.add_rule(once(hint, fake_llm::text_response(std::move(reply))));
}

}  // namespace tarnwick::deep_test
