// Reply repair: argument mending, invisible characters, text-written calls
// and the end-of-reply nudges, as tables of replies.
#include <gtest/gtest.h>

#include "engine/reply_repair.h"

namespace tarnwick::server::agent_loop {
namespace {

// Follows a model's reply through repair, mostly as tables of input and expected result. Broken
// argument text is closed, or kept as raw text when mending is not allowed; calls written into the
// reply text are taken out and turned into real ones; and the text that remains decides whether a
// follow-up is sent. The functions tested here take all they need as arguments, so the cases do
// not depend on each other.
TEST(MendJson, ClosesWhatACutOffLeftOpen) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {R"({"path":"src/ma)", R"({"path":"src/ma"})"},
      {R"({"pattern":"x","paths":["a",)", R"({"pattern":"x","paths":["a"]})"},
      {R"({"path":"a\)", R"({"path":"a"})"},                // dangling backslash
      {R"({"path":"a\\)", R"({"path":"a\\"})"},             // an escaped backslash stays
      {R"({"a":{"b":[1, 2  )", R"({"a":{"b":[1, 2]}})"},
      {R"({"path":"a"})", R"({"path":"a"})"},               // balanced: unchanged
      {R"({"s":"}]"  ,)", R"({"s":"}]"  })"},               // closers inside strings do not count
  };
  // Closers are added from the innermost level outwards: `{"a":{"b":[1, 2` leaves three levels
  // open and gets `]}}`. A trailing comma is dropped first, since a closer right after it would
  // not be valid JSON.
  for (const auto& c : cases) EXPECT_EQ(mend_json(c.in), c.out) << c.in;
}

TEST(CallInput, MendsOnlyCutOffReadOnlyCallsAndKeepsTheRestRaw) {
  // The last argument says whether the reply was cut off. A read with a shortened path does no
  // harm, so it is mended and can run.
  EXPECT_EQ(call_input("read", R"({"path":"src/ma)", true), ordered_json::parse(R"({"path":"src/ma"})"));
  // The same text for a writing tool stays raw, because a mended but shortened path could name a
  // different file.
  EXPECT_EQ(call_input("write", R"({"path":"src/ma)", true), ordered_json::parse(R"({"raw":"{\"path\":\"src/ma"})"));
  // Without a cut-off the broken text is the model's own mistake, so even a read keeps it raw.
  EXPECT_EQ(call_input("read", R"({"path":"src/ma)", false), ordered_json::parse(R"({"raw":"{\"path\":\"src/ma"})"));
  // Blank arguments count as none at all and give an empty object, not a raw text.
  EXPECT_EQ(call_input("grep", "  \n", false), ordered_json::object());
  EXPECT_EQ(call_input("grep", R"({"pattern":"a","paths":["x",)", true),
            ordered_json::parse(R"({"pattern":"a","paths":["x"]})"));
  // Key order as the model wrote it.
  EXPECT_EQ(util::json::dump(call_input("bash", R"({"z":1,"a":2})", false)), R"({"z":1,"a":2})");
}

TEST(AssembleCalls, GivesEmptyIdsAFreshCallId) {
  auto calls = assemble_calls({{"", "read", R"({"path":"a"})"}, {"c2", "list", ""}}, false);
  ASSERT_EQ(calls.size(), 2u);
  // The rest of the id is generated, so only its prefix can be compared. An id that came with the
  // call is kept as it is.
  EXPECT_TRUE(calls[0].id.starts_with("call_"));
  EXPECT_EQ(calls[1].id, "c2");
  EXPECT_EQ(calls[1].input, ordered_json::object());
}

TEST(ReplyText, InvisibleCharactersAndErrorReplies) {
  EXPECT_EQ(without_invisible("Done.\u200B"), "Done.");
  EXPECT_EQ(without_invisible("\uFEFFa\u200Cb\u200Dc\u2060"), "abc");
  // White space around the reply is ignored, but the bracketed error must be the whole of it: text
  // after the bracket or a missing opening bracket makes it an ordinary reply.
  EXPECT_TRUE(is_error_reply("  [Error: HTTP 500: boom]\n"));
  EXPECT_FALSE(is_error_reply("[Error: HTTP 500: boom] and more"));
  EXPECT_FALSE(is_error_reply("Error: HTTP 500]"));
}

TEST(CutOffResult, CountsCharactersOfTheRawText) {
  // The é takes two bytes in UTF-8, so the text has 6 bytes but 5 characters; counting bytes would
  // report 6.
  ordered_json raw = {{"raw", "héllo"}};
  EXPECT_NE(cut_off_result(raw).find("stopped after 5 characters"), std::string::npos);
  // Input without a raw entry belongs to a call that arrived whole. It is told that another call
  // was cut off and that it should be sent again alone.
  EXPECT_EQ(cut_off_result(ordered_json{{"path", "a"}}),
            "not run: another call in the same reply was cut off by the output token limit. Send it again on its own.");
}

std::function<bool(std::string_view)> offers(std::vector<std::string> names) {
  // The names are captured by copy, because the returned function outlives the parameter.
  return [names](std::string_view n) { return std::find(names.begin(), names.end(), n) != names.end(); };
}

TEST(TextCalls, BlocksMarkersAndWholeReplies) {
  const auto read_only = offers({"read"});
  {
    auto r = take_text_calls(R"(Hello <tool_call>{"name":"read","arguments":{"path":"a"}}</tool_call> after)",
                             read_only);
    ASSERT_TRUE(r);
    // Only the block itself is removed. The spaces on both sides of it stay, which is why there
    // are two.
    EXPECT_EQ(r->text, "Hello  after");
    ASSERT_EQ(r->calls.size(), 1u);
    EXPECT_EQ(r->calls[0].name, "read");
    EXPECT_EQ(r->calls[0].input, ordered_json::parse(R"({"path":"a"})"));
    EXPECT_TRUE(r->calls[0].id.starts_with("txt_"));
  }
  {  // a block that names no offered tool stays as it stood
    EXPECT_FALSE(take_text_calls(R"(x <tool_call>{"name":"write","arguments":{}}</tool_call>)", read_only));
  }
  {  // "CALL" markers, each removed up to the end of its object
    auto r = take_text_calls("Sure.\nCALL {\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}\nCALL "
                             "{\"name\":\"read\",\"arguments\":{\"path\":\"b\"}}",
                             read_only);
    ASSERT_TRUE(r);
    // Both markers are gone, and so are the line breaks that stood around them.
    EXPECT_EQ(r->text, "Sure.");
    ASSERT_EQ(r->calls.size(), 2u);
    EXPECT_EQ(r->calls[1].input, ordered_json::parse(R"({"path":"b"})"));
  }
  {  // a marker whose object is on another line does not qualify
    EXPECT_FALSE(take_text_calls("CALL\n{\"name\":\"read\",\"arguments\":{\"path\":\"a\"}} x", read_only));
  }
  {
    auto r = take_text_calls("CALL {\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}", read_only);
    // A result with empty text is not the same as no result: the call was found and nothing else
    // was left to show.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "");
  }
  {  // the whole reply is one call object
    // With no marker at all, the object qualifies only as the entire reply, apart from white space
    // around it, and only when it names an offered tool.
    auto r = take_text_calls("  {\"name\":\"read\",\"arguments\":{\"path\":\"a\"}}\n", read_only);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->text, "");
    EXPECT_EQ(r->calls.size(), 1u);
  }
  // An answer that merely looks like a call stays text.
  EXPECT_FALSE(take_text_calls(R"({"name":"Alice","age":30})", read_only));
  EXPECT_FALSE(take_text_calls("a < b", read_only));
}

TEST(Nudges, AnnouncedButNotDone) {
  struct Case {
    std::string text;
    bool nudged;
  } cases[] = {
      {"Let me check the file.", true},
      {"Let me know if you want more.", false},
      {"I'll explain:", true},
      {"Should I go on?", false},
      {"I looked at it, now let me fix the bug.", true},
      {"I\u2019ll run the tests now.", true},
      {"The bug is fixed. I'll add a test next", true},
      {"I'll add a test. The bug is fixed.", false},
      {"All done: the tests pass.", false},
      {"Done.\u200B", false},
      {"", false},
      {std::string(1600, 'x') + " let me go on:", false},  // longer than 1500 characters
  };
  for (const auto& c : cases) EXPECT_EQ(announced_not_done(c.text), c.nudged) << c.text;
}

TEST(Nudges, ChoiceByModeToolsCounterAndCutOff) {
  const std::string announce = "Let me check the file.";
  const std::string no_access = "I can't see your local files, please paste them";
  struct Case {
    std::string text;
    bool cut_off, build, tools;
    std::uint32_t nudges;
    Nudge want;
  } cases[] = {
      {announce, false, true, true, 0, Nudge::go_ahead},
      {announce, false, false, true, 0, Nudge::none},  // plan mode
      {announce, false, true, true, 2, Nudge::none},   // a third follow-up is never sent
      {announce, true, true, true, 0, Nudge::cut_off}, // a cut-off reply gets only the continuation
      {"  ", true, true, true, 0, Nudge::none},
      {no_access, false, true, true, 1, Nudge::files_reminder},
      {no_access, false, false, true, 0, Nudge::files_reminder},
      {no_access, false, true, false, 0, Nudge::none},  // no tools offered
      {"I cannot read the file you mentioned.", false, true, true, 0, Nudge::none},  // no request word
  };
  // The rows show which condition wins. A cut-off comes before an announcement, but a blank
  // cut-off reply gets nothing. Plan mode stops the go-ahead nudge but not the files reminder,
  // which needs tools on offer instead. The counter holds the follow-ups already sent: with 1
  // another may go out, with 2 the announcement is left alone.
  for (const auto& c : cases)
    EXPECT_EQ(choose_nudge(c.text, c.cut_off, c.build, c.tools, c.nudges), c.want) << c.text << " " << c.nudges;
}

}  // namespace
}  // namespace tarnwick::server::agent_loop
