/*
 * Checks the protocol between the page and the window in both directions. Text from the page goes
 * through read_page_msg, which either rejects it as a whole or gives one alternative of the
 * PageMsg variant with its fields trimmed, defaulted or capped. The variant's order is the
 * numbering of the types, so moving an alternative changes the protocol. Text that is turned down
 * is described by rejection_line, and page_call builds the script that hands data back to the
 * page. The tests need no window: they compare plain strings and values.
 */
#include "gui/protocol.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarnwick::gui {
namespace {

// Reads a message that the test expects to be accepted as type T. A rejection or another type is
// recorded as a failure and a default T is returned, so the caller's field access stays valid and
// the remaining checks still run.
template <class T>
T read_as(std::string_view text) {
  auto m = read_page_msg(text);
  EXPECT_TRUE(m) << text;
  // The test for an empty result comes first, since looking into the variant of a rejected message
  // would be undefined.
  if (!m || !std::holds_alternative<T>(*m)) {
    ADD_FAILURE() << "another type for " << text;
    return T{};
  }
  return std::get<T>(*m);
}

TEST(PageProtocol, EveryTypeWordNamesItsNumber) {
  // The union's order is the protocol's numbering; spot-check both ends and
  // the middle, and that a message of each kind reads back as that word.
  EXPECT_EQ(kPageMsgTypes, 59u);
  EXPECT_EQ(page_msg_type(PageMsg{msg::Send{"x"}}), "send");
  EXPECT_EQ(page_msg_type(PageMsg{msg::Approve{}}), "approve");
  EXPECT_EQ(page_msg_type(PageMsg{msg::AdoptUnfiled{}}), "adopt_unfiled");
  // Fixed numbers on purpose: an alternative inserted before Approve would shift it and everything
  // after it. With 59 types counted from 0, the last one must have index 58.
  EXPECT_EQ(PageMsg{msg::Approve{}}.index(), 22u);
  EXPECT_EQ(PageMsg{msg::TermOpen{}}.index(), 40u);
  EXPECT_EQ(PageMsg{msg::AdoptUnfiled{}}.index(), 58u);
}

// Looks only at whether a message is accepted; the values read are checked in the next test. One
// bad required field rejects the message, and there is no partly filled result.
TEST(PageProtocol, FieldRulesAcceptOrRejectTheWholeMessage) {
  struct Case {
    const char* text;
    bool accepted;
  };
  // Tolerance differs from field to field. A dpr of the wrong type is ignored, but a temperature
  // given as a string rejects the message although null or no value at all is fine. Numbers must
  // fit their type: 1e999 overflows a double and is not finite, and 18446744073709551615 is
  // 2^64-1, beyond a signed 64-bit integer. A remove_projects list with no string in it is
  // rejected, yet an empty list of review comments is accepted.
  const Case cases[] = {
      // Not JSON, not an object, no string type, unknown type.
      {"not json", false},
      {"[1]", false},
      {R"({"text":"hi"})", false},
      {R"({"type":3})", false},
      {R"({"type":"Send","text":"hi"})", false},
      // Trimmed texts that must not be empty.
      {R"({"type":"send","text":"   "})", false},
      {R"({"type":"send","text":" hi "})", true},
      {R"({"type":"send"})", false},
      {R"({"type":"send","text":5})", false},
      {R"({"type":"rename","id":"s","title":"  "})", false},
      {R"({"type":"term_run","command":"\t"})", false},
      // Byte limits after trimming.
      {R"({"type":"pick_model","id":" )" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" R"( "})", true},
      {R"({"type":"pick_model","id":")" "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" R"("})", false},
      {R"({"type":"pick_model","id":" "})", false},
      // Numbers: finite, with their lower bounds; dpr is optional.
      {R"({"type":"panel_rect","x":1,"y":2,"w":3,"h":4})", true},
      {R"({"type":"panel_rect","x":1,"y":2,"w":0.5,"h":4})", false},
      {R"({"type":"panel_rect","x":1,"y":2,"w":3})", false},
      {R"({"type":"panel_rect","x":1e999,"y":2,"w":3,"h":4})", false},
      {R"({"type":"panel_rect","x":1,"y":2,"w":3,"h":4,"dpr":"big"})", true},
      {R"({"type":"set_price","model":"m","input":1,"cached":0,"output":2.5})", true},
      {R"({"type":"set_price","model":"m","input":-1,"cached":0,"output":2})", false},
      {R"({"type":"set_price","model":"m","input":1,"output":2})", false},
      {R"({"type":"set_price","model":" ","input":1,"cached":0,"output":2})", false},
      {R"({"type":"ad_view","id":7})", true},
      {R"({"type":"ad_view","id":7.5})", false},
      {R"({"type":"ad_view","id":"7"})", false},
      {R"({"type":"ad_view","id":18446744073709551615})", false},
      {R"({"type":"save_temperature","value":2})", true},
      {R"({"type":"save_temperature","value":2.5})", false},
      {R"({"type":"save_temperature","value":-0.1})", false},
      {R"({"type":"save_temperature","value":"0.5"})", false},
      {R"({"type":"save_temperature","value":null})", true},
      {R"({"type":"save_temperature"})", true},
      // Mapped words.
      {R"({"type":"mode","mode":"Auto"})", true},
      {R"({"type":"mode","mode":"MANUAL"})", true},
      {R"({"type":"mode","mode":"fast"})", false},
      // Required booleans.
      {R"({"type":"pin","id":"s","on":1})", false},
      {R"({"type":"pin","id":"s"})", false},
      {R"({"type":"panel_visible","visible":false})", true},
      {R"({"type":"term_open"})", false},
      // Arrays with skipped elements.
      {R"({"type":"remove_projects","ids":[1,2]})", false},
      {R"({"type":"remove_projects","ids":[1,"p"]})", true},
      {R"({"type":"remove_projects","ids":"p"})", false},
      {R"({"type":"review_comments","comments":[]})", true},
      {R"({"type":"review_comments"})", false},
      // Messages without fields ignore what else they carry.
      {R"({"type":"stop","extra":[1,2,3]})", true},
  };
  // The message text is printed on failure, as the rows have no names to find them by.
  for (const auto& c : cases) EXPECT_EQ(read_page_msg(c.text).has_value(), c.accepted) << c.text;
}

TEST(PageProtocol, FieldValuesFollowTheRules) {
  EXPECT_EQ(read_as<msg::Send>(R"({"type":"send","text":" hi "})").text, "hi");
  // A dpr the page did not send reads as 0, so code that uses the rectangle has to treat 0 as not
  // given.
  EXPECT_EQ(read_as<msg::PanelRect>(R"({"type":"panel_rect","x":1,"y":2,"w":3,"h":4})").dpr, 0);
  EXPECT_FALSE(read_as<msg::SaveTemperature>(R"({"type":"save_temperature","value":null})").value);
  // Compared with a float literal because the value is kept as a float; the double 0.7 would not
  // be equal to it.
  EXPECT_EQ(read_as<msg::SaveTemperature>(R"({"type":"save_temperature","value":0.7})").value, 0.7f);
  // Replacing is the default, and the page has to send false to turn it off.
  EXPECT_TRUE(read_as<msg::SavePrompt>(R"({"type":"save_prompt","text":"be brief"})").replace);
  EXPECT_FALSE(read_as<msg::SavePrompt>(R"({"type":"save_prompt","text":"x","replace":false})").replace);
  // The page's word and the enum's name differ here: Auto selects turbo.
  EXPECT_EQ(read_as<msg::Mode>(R"({"type":"mode","mode":"Auto"})").mode, PermissionMode::turbo);
  // The number and the null are skipped without harming the message, because one string is left.
  EXPECT_EQ(read_as<msg::RemoveProjects>(R"({"type":"remove_projects","ids":[1,"p",null]})").ids,
            std::vector<std::string>{"p"});
  // days below 1 or not an integer: no day count, the message still stands.
  EXPECT_FALSE(read_as<msg::LoadUsage>(R"({"type":"load_usage","days":0})").days);
  EXPECT_FALSE(read_as<msg::LoadUsage>(R"({"type":"load_usage","days":-3})").days);
  EXPECT_FALSE(read_as<msg::LoadUsage>(R"({"type":"load_usage","days":2.5})").days);
  EXPECT_EQ(read_as<msg::LoadUsage>(R"({"type":"load_usage","days":7})").days, 7);
  // Without the field an approval is not a lasting one; the page has to ask for that explicitly.
  EXPECT_FALSE(read_as<msg::Approve>(R"({"type":"approve","id":"a"})").always);
  EXPECT_TRUE(read_as<msg::Approve>(R"({"type":"approve","id":"a","always":true})").always);
  // A negative skip falls back to 0 instead of rejecting the message, unlike a number below its
  // bound in set_price.
  EXPECT_EQ(read_as<msg::Rewind>(R"({"type":"rewind","text":"t","skip":-1})").skip, 0u);
  EXPECT_EQ(read_as<msg::Rewind>(R"({"type":"rewind","text":"t","skip":3})").skip, 3u);
  // An absent query becomes an empty one, whereas an absent text rejects a send.
  EXPECT_EQ(read_as<msg::FindFiles>(R"({"type":"find_files"})").query, "");
  EXPECT_EQ(read_as<msg::SaveAttachment>(R"({"type":"save_attachment","data":"AA=="})").name, "pasted.png");
  // The address and the model are trimmed, but the key is kept exactly as typed, spaces included.
  auto settings = read_as<msg::SaveSettings>(R"({"type":"save_settings","base_url":" u ","model":" m ","api_key":" k "})");
  EXPECT_EQ(settings.base_url, "u");
  EXPECT_EQ(settings.model, "m");
  EXPECT_EQ(settings.api_key, " k ");
  EXPECT_EQ(settings.reasoning_effort, "");
  auto models = read_as<msg::ListModels>(R"({"type":"list_models","base_url":" http://h/ ","api_key":7})");
  EXPECT_EQ(models.base_url, "http://h/");
  // A key of the wrong type counts as not given, and the rest of the request still stands.
  EXPECT_FALSE(models.api_key);
  // A blank path counts as absent; a kept one is not trimmed.
  EXPECT_FALSE(read_as<msg::AddProject>(R"({"type":"add_project","path":"  "})").path);
  EXPECT_EQ(read_as<msg::AddProject>(R"({"type":"add_project","path":" /a "})").path, " /a ");
  EXPECT_FALSE(read_as<msg::Move>(R"({"type":"move","id":"s","project":null})").project);
  // The sign-in code keeps its first 200 characters.
  const std::string code(250, 'k');
  // An overlong code is cut and still accepted: of the 250 characters sent, 200 arrive.
  EXPECT_EQ(read_as<msg::AccountLogin>(R"({"type":"account_login","code":")" + code + R"("})").code,
            std::string(200, 'k'));
  // Comments lacking a field or with the wrong type are skipped.
  auto comments = read_as<msg::ReviewComments>(
      R"({"type":"review_comments","comments":[{"path":"a.js","line":12,"text":" fix "},)"
      R"({"path":"b.js","line":-1,"text":"x"},{"path":"c.js","text":"x"},"d",)"
      R"({"path":"e.js","line":3,"text":"ok"}]})");
  // Of the five elements only the first and the last survive. The others have a negative line, no
  // line, or are a bare string. The text of a comment is not trimmed, so " fix " keeps its spaces.
  EXPECT_EQ(comments.comments, (std::vector<msg::ReviewComment>{{"a.js", 12, " fix "}, {"e.js", 3, "ok"}}));
}

// The line gives the size of the whole message in bytes and leaves out its content, so what the
// user typed does not end up in it. A question mark stands in when no type can be read, be it
// absent or the text not JSON.
TEST(PageProtocol, RejectionLineNamesTheTypeAndTheSize) {
  EXPECT_EQ(rejection_line(R"({"type":"send","text":" "})"), "[gui] IPC not understood: type=send (26 bytes)");
  EXPECT_EQ(rejection_line(R"({"text":"x"})"), "[gui] IPC not understood: type=? (12 bytes)");
  EXPECT_EQ(rejection_line("nope"), "[gui] IPC not understood: type=? (4 bytes)");
  // The type comes from the page and may be of any length, so it is cut to 40 characters. The size
  // is still that of the full text, here 9 + 50 + 2 = 61 bytes.
  const std::string long_type(50, 't');
  const std::string text = R"({"type":")" + long_type + R"("})";
  EXPECT_EQ(rejection_line(text), fmt::format("[gui] IPC not understood: type={} ({} bytes)", std::string(40, 't'),
                                              text.size()));
}

// The call runs only if the page has already defined the function; before that the expression ends
// at the && without a script error. The payload is inserted as it is, so it becomes a JavaScript
// literal and has to be valid JSON already.
TEST(PageProtocol, PageCallsGuardThemselves) {
  EXPECT_EQ(page_call(PageCall::render, R"({"a":1})"), R"(window.render&&window.render({"a":1}))");
  EXPECT_EQ(page_call(PageCall::show_term, "{}"), "window.showTerm&&window.showTerm({})");
  EXPECT_EQ(page_call(PageCall::show_changes, "[]"), "window.showChanges&&window.showChanges([])");
  EXPECT_EQ(page_call(PageCall::show_usage, "{}"), "window.showUsage&&window.showUsage({})");
  EXPECT_EQ(page_call(PageCall::show_ads, "[]"), "window.showAds&&window.showAds([])");
  EXPECT_EQ(page_call(PageCall::show_models, "[]"), "window.showModels&&window.showModels([])");
}

}  // namespace
}  // namespace tarnwick::gui
