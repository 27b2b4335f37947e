// Reply streaming: the hold-back of text that may become a tool call, the
// call slots built from fragments, and what the front ends are sent.
#include <gtest/gtest.h>

#include "core/config.h"
#include "engine/core_state.h"
#include "engine/reply_stream.h"

namespace tarnwick::server::agent_loop {
namespace {

// Checks send_limit on whole strings, then feeds similar text to a ReplyReader in pieces and
// expects the same split between sent and held text. What the reader does shows in two places:
// reply() keeps the accumulated state, and the events on core_ carry what went out, which drain()
// collects. Send limits are byte counts, while a retraction is announced in code points.
TEST(SendLimit, HoldsBackWhatMayStillBecomeAToolCall) {
  struct Case {
    std::string text;
    // Bytes from the start that may go out now. "Hello <to" gives 6, since "<to" may grow into the
    // tag; "a <toolx" gives all 8, since the x rules the tag out; "a <tool_calls" stays at 2, so
    // the closing bracket is not needed for a match.
    std::size_t limit;
  } cases[] = {
      {"Hello <to", 6},     {"Hello <tool_call>{", 6}, {"a < b", 5},  {"abc<", 3},
      {"x <tool_call", 2},  {"<tool_call> x < y", 0},  {"a<b", 3},    {"a <tool_calls", 2},
      {"no markup", 9},     {"<tool_call>", 0},        {"a <toolx", 8},
  };
  for (const auto& c : cases) EXPECT_EQ(send_limit(c.text), c.limit) << c.text;
}

class ReaderTest : public ::testing::Test {
 protected:
  // core_ must stay declared before rx_, which subscribes through it. Subscribing here, before a
  // test builds its reader, means no event is missed.
  ReaderTest() : core_(new_core_state(config::default_config())), rx_(core_->events.subscribe()) {}
  // The assistant_delta texts and reasoning deltas sent so far.
  std::vector<std::string> drain(std::vector<std::string>* reasoning = nullptr) {
    std::vector<std::string> out;
    for (;;) {
      auto r = rx_.try_recv();
      if (!r.ok()) break;
      if (auto* d = r.item->get<ev::AssistantDelta>()) out.push_back(d->text);
      if (auto* d = r.item->get<ev::ReasoningDelta>(); d && reasoning) reasoning->push_back(d->text);
    }
    return out;
  }
  std::shared_ptr<CoreState> core_;
  util::BroadcastReceiver<ServerEvent> rx_;
  TurnOptions opts_;
};

TEST_F(ReaderTest, ToolCallTagIsHeldBack) {
  ReplyReader r(*core_, "ses_1", opts_, "m");
  r.on_text("Hello <to");
  r.on_text("ol_call>{\"name\":\"read\"");
  EXPECT_EQ(drain(), std::vector<std::string>{"Hello "});
  EXPECT_EQ(r.reply().sent, 6u);
}

TEST_F(ReaderTest, IncrementalLimitMatchesTheWholeTextRule) {
  const std::string texts[] = {"a <tool_call>{} b", "x<<tool_call>", "<to<tool_call", "a < b <t", "<tool_ca<tool_call>",
                               "1 <tool_x <tool_call> 2", "<<<", "é<tó<tool_call"};
  // Steps of 1 to 3 bytes cut the tag, and the two-byte letters, at different places. In
  // "x<<tool_call>" the limit is 1 after "x<" and 2 from "x<<" on, because only the second bracket
  // can still open a tag.
  for (const auto& text : texts) {
    for (std::size_t step = 1; step <= 3; ++step) {
      ReplyReader r(*core_, "ses_1", opts_, "m");
      std::size_t want = 0;
      for (std::size_t i = 0; i < text.size(); i += step) {
        r.on_text(text.substr(i, step));
        want = std::max(want, send_limit(text.substr(0, std::min(text.size(), i + step))));
        ASSERT_EQ(r.reply().sent, want) << text << " step " << step << " at " << i;
      }
    }
  }
}

TEST_F(ReaderTest, LessThanThatCannotStartATagStreamsWhole) {
  ReplyReader r(*core_, "ses_1", opts_, "m");
  r.on_text("a <");
  r.on_text(" b");
  EXPECT_EQ(drain(), (std::vector<std::string>{"a ", "< b"}));
  EXPECT_EQ(r.reply().sent, 5u);
}

TEST_F(ReaderTest, FragmentsBuildSlotsByIndexAndId) {
  ReplyReader r(*core_, "ses_1", opts_, "m");
  r.on_fragment({"{\"pa", "a", "read", 0});
  r.on_fragment({"th\":1}", std::nullopt, std::nullopt, 0});
  r.on_fragment({"{}", "b", "list", 0});  // same index, another id: a new call
  // An index is not a position in slots: index 1 is new here, so it opens a third slot although
  // slots[1] is already taken by call "b".
  r.on_fragment({"", std::nullopt, std::nullopt, 1});
  ASSERT_EQ(r.reply().slots.size(), 3u);
  EXPECT_EQ(r.reply().slots[0], (CallSlot{"a", "read", "{\"path\":1}"}));
  EXPECT_EQ(r.reply().slots[1], (CallSlot{"b", "list", "{}"}));
  EXPECT_EQ(r.reply().slots[2], (CallSlot{"", "", ""}));
}

TEST_F(ReaderTest, ReasoningIsSentOnlyWithProgressEvents) {
  {
    ReplyReader r(*core_, "ses_1", opts_, "m");
    r.on_reasoning("think");
    std::vector<std::string> reasoning;
    drain(&reasoning);
    EXPECT_TRUE(reasoning.empty());
    // The reasoning is kept in the reply even when no event announces it.
    EXPECT_EQ(r.reply().reasoning, "think");
  }
  opts_.progress_events = true;
  ReplyReader r(*core_, "ses_1", opts_, "m");
  r.on_reasoning("think");
  std::vector<std::string> reasoning;
  drain(&reasoning);
  EXPECT_EQ(reasoning, std::vector<std::string>{"think"});
}

TEST(StreamErrors, KeyQuotaAndPolicyErrorsAreFinal) {
  EXPECT_TRUE(is_final_stream_error(Error("HTTP 401 Unauthorized")));
  // The telling text sits in the added context, not the root message, and in mixed case; both must
  // still match.
  EXPECT_TRUE(is_final_stream_error(Error("x").context("stream failed: Model_Not_Found")));
  EXPECT_TRUE(is_final_stream_error(Error("the model gpt-x does not exist")));
  EXPECT_FALSE(is_final_stream_error(Error("timed out: no data for 60 s")));
}

TEST_F(ReaderTest, RetractionCountsCodePoints) {
  const std::string text = "héllo wörld";  // 11 code points, 13 bytes
  // Takes the sent length in bytes, 13, and must report 11.
  emit_reply_retracted(*core_, "ses_1", text, text.size());
  emit_reply_retracted(*core_, "ses_1", text, 0);  // nothing for 0
  std::vector<std::uint64_t> got;
  for (;;) {
    auto r = rx_.try_recv();
    if (!r.ok()) break;
    if (auto* d = r.item->get<ev::ReplyRetracted>()) got.push_back(d->chars);
  }
  EXPECT_EQ(got, std::vector<std::uint64_t>{11});
}

}  // namespace
}  // namespace tarnwick::server::agent_loop
