// The rewind's comparison form of a user message and the search over a
// chat's messages.
#include "gui/actions.h"

#include <gtest/gtest.h>

namespace tarnwick::gui::actions {
namespace {

// Prefixes count only at the start, so "a [mission] in the middle" stays whole. Two outcomes
// depend on what follows: "/deep 3 make it fast" loses its number, while "/deep 3" keeps "3" as
// the text because nothing comes after it, and "3x" is not taken as a number at all. A bracket
// that is never closed is ordinary text.
TEST(RewindKey, TheTextTheUserTypedIsCompared) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"  fix the login  ", "fix the login"},
      {"› fix the login", "fix the login"},
      {"››  fix the login", "fix the login"},
      {"\u2060\u2060[mission] fix it", "fix it"},  // the marker guard's word joiner
      {"[mission] build the site", "build the site"},
      {"/mission build the site", "build the site"},
      {"[deep mode, 3 attempts] make it fast", "make it fast"},
      {"[deep mode, no close", "[deep mode, no close"},
      {"/deep 3 make it fast", "make it fast"},
      {"/deep make it fast", "make it fast"},
      {"/deep 3", "3"},
      {"/deep 3x make it", "3x make it"},
      {"› [mission]  spaced ", "spaced"},
      {"a [mission] in the middle", "a [mission] in the middle"},
  };
  for (const auto& c : cases) EXPECT_EQ(rewind_key(c.text), c.want) << c.text;
}

TEST(RewindKey, TheNextUserMessageWithTheSameFormIsFound) {
  auto message = [](std::string role, std::vector<db::Part> parts) {
    db::Message m;
    m.role = std::move(role);
    m.parts = std::move(parts);
    return m;
  };
  const std::vector<db::Message> messages = {
      message("user", {db::Part::text("[mission] "), db::Part::text("ship it")}),
      message("assistant", {db::Part::text("ship it")}),
      message("user", {db::Part::reasoning("ignored"), db::Part::text("ship it")}),
      message("user", {db::Part::text("something else")}),
  };
  EXPECT_EQ(message_text(messages[0]), "[mission] ship it");
  // The typed command and the stored "[mission] ship it" both reduce to "ship it", which is what
  // lets them match.
  const std::string key = rewind_key("/mission ship it");
  // The start index itself is searched: from 0 the match is message 0, and from 1 the search
  // passes the assistant's message and finds 2, whose reasoning part does not take part in the
  // comparison.
  EXPECT_EQ(next_matching_user_message(messages, 0, key), 0u);
  EXPECT_EQ(next_matching_user_message(messages, 1, key), 2u) << "an assistant message does not count";
  EXPECT_EQ(next_matching_user_message(messages, 3, key), std::nullopt);
}

}  // namespace
}  // namespace tarnwick::gui::actions
