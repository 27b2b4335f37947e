// The page tests' stand-ins for the program side of the page protocol: the
// state fixture holds every key of the state payload with the type the
// program writes, and the message checker accepts and rejects as the
// protocol's field rules say.
#include <gtest/gtest.h>

#include "page_messages.h"
#include "state_payloads.h"

namespace tarnwick::guitest {
namespace {

// Checks the top level strictly, for exactly the expected keys, and the nested login, settings and
// browser objects loosely, for the presence of the listed keys only.
TEST(StatePayloadFixture, HoldsEveryKeyOfTheStateWithItsType) {
  const json s = fresh_state();
  // Stops the test here if the state is not an object, because it.key() below throws on other
  // kinds of JSON.
  ASSERT_TRUE(s.is_object());
  std::vector<std::string> keys;
  for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = state_keys();
  // Both lists are sorted so that order does not matter. Comparing whole vectors then catches a
  // missing key, an extra one and a duplicate in the expected list.
  std::sort(keys.begin(), keys.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(keys, want);

  struct Case {
    const char* key;
    json::value_t type;
  };
  // These keys hold a real value even in a fresh state. An empty list must be written as an array
  // and not as null, since the comparison is on the exact JSON type.
  const Case cases[] = {
      {"session", json::value_t::string},      {"title", json::value_t::string},
      {"busy", json::value_t::boolean},        {"perm_mode", json::value_t::string},
      {"api_detail", json::value_t::string},   {"sessions", json::value_t::array},
      {"agents", json::value_t::array},        {"editors", json::value_t::array},
      {"commands", json::value_t::array},      {"file_matches", json::value_t::object},
      {"followups", json::value_t::array},     {"attach", json::value_t::object},
      {"compose", json::value_t::object},      {"starters", json::value_t::array},
      {"login", json::value_t::object},        {"settings", json::value_t::object},
      {"projects", json::value_t::array},      {"entries", json::value_t::array},
      {"browser", json::value_t::object},
  };
  for (const auto& c : cases) EXPECT_EQ(s[c.key].type(), c.type) << c.key;
  // Without a chat these are null.
  for (const char* k : {"active_file", "step", "api", "api_label", "git", "question", "ghost", "current_project",
                        "dev_server", "usage", "approval", "office"}) {
    EXPECT_TRUE(s[k].is_null()) << k;
  }
  // Only presence counts here: a null value passes, and an additional nested key goes unnoticed,
  // unlike at the top level.
  for (const char* k : {"needed", "busy", "error", "account", "signup"}) EXPECT_TRUE(s["login"].contains(k)) << k;
  // rfind with start position 0 can match only at the very beginning, so a result of 0 means the
  // address starts with the prefix; otherwise it returns npos.
  EXPECT_EQ(s["login"]["signup"].get<std::string>().rfind("https://", 0), 0u);
  for (const char* k : {"base_url", "model", "reasoning_effort", "has_key", "needs_setup", "models", "models_error",
                        "config_path", "system_prompt", "prompt_replaces", "temperature"}) {
    EXPECT_TRUE(s["settings"].contains(k)) << k;
  }
  for (const char* k : {"url", "title", "can_back", "can_forward", "loading", "error", "visible", "home"}) {
    EXPECT_TRUE(s["browser"].contains(k)) << k;
  }
}

TEST(PageMessageChecker, FollowsTheFieldRules) {
  // Adding or removing a row in the rule table changes this count, so the number has to be updated
  // together with the table.
  EXPECT_EQ(page_msg_type_count(), 59u);
  struct Case {
    const char* text;
    bool accepted;
  };
  // Many rows sit on either side of one limit: the two long model ids straddle the 80-byte
  // maximum, temperature 2 passes where 2.5 fails, and a panel width of 10 passes where 0.5 fails.
  // Others pin leniency: load_usage passes although its rule ignores days, and "Auto" passes
  // despite the capital.
  const Case cases[] = {
      {R"({"type":"send","text":" hi "})", true},
      {R"({"type":"send","text":"   "})", false},
      {R"({"type":"send"})", false},
      {R"({"text":"hi"})", false},
      {R"(["send"])", false},
      {R"(not json)", false},
      {R"({"type":"nope"})", false},
      {R"({"type":"pick_model","id":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})", true},
      {R"({"type":"pick_model","id":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"})", false},
      {R"({"type":"panel_rect","x":0,"y":0,"w":0.5,"h":10})", false},
      {R"({"type":"panel_rect","x":0,"y":0,"w":10})", false},
      {R"({"type":"panel_rect","x":0,"y":0,"w":10,"h":10})", true},
      {R"({"type":"save_temperature","value":2})", true},
      {R"({"type":"save_temperature","value":2.5})", false},
      {R"({"type":"save_temperature","value":null})", true},
      {R"({"type":"save_temperature","value":"1"})", false},
      {R"({"type":"remove_projects","ids":[1,2]})", false},
      {R"({"type":"remove_projects","ids":[1,"p"]})", true},
      {R"({"type":"load_usage","days":0})", true},
      {R"({"type":"mode","mode":"Auto"})", true},
      {R"({"type":"mode","mode":"fast"})", false},
      {R"({"type":"set_price","model":"m","input":1,"cached":0,"output":-1})", false},
      {R"({"type":"set_price","model":" ","input":1,"cached":0,"output":1})", false},
      {R"({"type":"rename","id":"c","title":" "})", false},
      {R"({"type":"pin","id":"c"})", false},
      {R"({"type":"ad_view","id":3})", true},
      {R"({"type":"ad_view","id":"3"})", false},
      {R"({"type":"term_run","command":""})", false},
      {R"({"type":"review_comments"})", false},
      {R"({"type":"review_comments","comments":[]})", true},
      {R"({"type":"page_error","msg":"x"})", false},
  };
  for (const auto& c : cases) {
    const auto err = page_msg_error(c.text);
    // Only acceptance is compared, so the wording of a complaint can change without breaking the
    // test. The failure output shows the posted text and the reason, or "accepted" when there was
    // none, and the loop carries on with the remaining rows.
    EXPECT_EQ(!err.has_value(), c.accepted) << c.text << " -> " << err.value_or("accepted");
  }
}

}  // namespace
}  // namespace tarnwick::guitest
