// The Anthropic dialect end to end against the fake server: headers, the
// thinking replay across a tool loop, and replies that assemble the same in
// both dialects.
#include <gtest/gtest.h>

#include "quiet_log.h"

#include <map>

#include "provider/send.h"
#include "support/fake_llm.h"

namespace tarnwick::provider {
namespace {

using namespace std::chrono_literals;
namespace fl = fake_llm;

struct Assembled {
  std::string text, reasoning, finish, error;
  std::vector<ToolCallReq> calls;  // in slot order
  std::optional<Usage> usage;
  bool operator==(const Assembled&) const = default;
};

Assembled assemble(ChatStream& s) {
  Assembled a;
  std::map<std::uint64_t, ToolCallReq> slots;
  while (auto item = s.next()) {
    if (!*item) {
      a.error = item->error().one_line();
      continue;
    }
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, TextDelta>) a.text += e.text;
          if constexpr (std::is_same_v<T, ReasoningDelta>) a.reasoning += e.text;
          if constexpr (std::is_same_v<T, Finish>) a.finish = e.reason.value_or("");
          if constexpr (std::is_same_v<T, Usage>) a.usage = e;
          if constexpr (std::is_same_v<T, ToolCallDelta>) {
            auto& call = slots[e.index];
            if (e.id) call.id = *e.id;
            if (e.name) call.function.name = *e.name;
            call.function.arguments += e.arguments;
          }
        },
        **item);
  }
  for (auto& [i, c] : slots) a.calls.push_back(c);
  return a;
}

class AnthropicE2E : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(llm.start()); }
  Provider handle(ApiKind api) {
    auto p = new_provider(llm.base_url() + "/v1", "sk-ant-test", "claude-test", 60).value();
    p.api = api;
    p.stream_idle_limit = 10s;
    p.finish_grace = 200ms;
    return p;
  }
  fl::Script script_;
  fl::FakeLlm llm{script_};
};

TEST_F(AnthropicE2E, HeadersAndPath) {
  llm.add_rule({.response = fl::text_response("hi")});
  auto s = stream_chat(handle(ApiKind::anthropic), "claude-test", {ChatMsg::user("hello")}, {});
  ASSERT_TRUE(s) << s.error().one_line();
  EXPECT_EQ(assemble(**s).text, "hi");
  auto reqs = llm.requests_to(fl::Endpoint::messages);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].header("x-api-key"), "sk-ant-test");
  EXPECT_FALSE(reqs[0].has_header("authorization"));
}

TEST_F(AnthropicE2E, ThinkingBlocksAreReplayedVerbatimInTheToolLoop) {
  fl::Response r1;
  r1.reply.reasoning = "I should list files";
  r1.reply.reasoning_pieces = 3;
  r1.reply.signature = "sig-XYZ==";
  r1.reply.tool_calls = {fl::ToolCall{"toolu_a.1", "bash", R"({"cmd":"ls"})", 2}};
  llm.add_rule({.response = r1});
  llm.add_rule({.response = fl::text_response("done")});

  auto p = handle(ApiKind::anthropic);
  std::vector<ChatMsg> convo = {ChatMsg::system("sys"), ChatMsg::user("list files")};
  auto s1 = stream_chat(p, "claude-test", convo, {});
  ASSERT_TRUE(s1) << s1.error().one_line();
  Assembled a1 = assemble(**s1);
  EXPECT_EQ(a1.reasoning, "I should list files");
  EXPECT_EQ(a1.finish, "tool_calls");
  ASSERT_EQ(a1.calls.size(), 1u);
  EXPECT_EQ(a1.calls[0].id, "toolu_a.1");

  // The engine's view of the turn carries no thinking; the request must.
  ChatMsg turn = ChatMsg::assistant("");
  turn.tool_calls = a1.calls;
  convo.push_back(turn);
  convo.push_back(ChatMsg::tool(a1.calls[0].id, "a.txt"));
  auto copy = clone_provider(p);  // a copy shares the cache
  auto s2 = stream_chat(copy, "claude-test", convo, {});
  ASSERT_TRUE(s2) << s2.error().one_line();
  EXPECT_EQ(assemble(**s2).text, "done");

  auto reqs = llm.requests_to(fl::Endpoint::messages);
  ASSERT_EQ(reqs.size(), 2u);
  const json& msgs = (*reqs[1].body_json)["messages"];
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1]["role"], "assistant");
  EXPECT_EQ(msgs[1]["content"],
            json::parse(R"j([{"type":"thinking","thinking":"I should list files","signature":"sig-XYZ=="},
                             {"type":"tool_use","id":"toolu_a.1","name":"bash","input":{"cmd":"ls"}}])j"));
  EXPECT_EQ(msgs[2]["content"][0]["tool_use_id"], "toolu_a_1");
  EXPECT_EQ(reqs[1].system(), "sys");
}

TEST_F(AnthropicE2E, BothDialectsAssembleTheSameReply) {
  fl::Response r;
  r.reply.text = "Here you go";
  r.reply.text_pieces = 4;
  r.reply.reasoning = "thinking hard";
  r.reply.reasoning_pieces = 2;
  r.reply.tool_calls = {fl::ToolCall{"c1", "read", R"({"path":"a"})", 3}, fl::ToolCall{"c2", "write", "", 1}};
  r.reply.usage = fl::Usage{.input = 500, .output = 42, .cached = 300, .cache_write = 50};
  llm.add_rule({.response = r, .times = 2});

  auto oa = stream_chat(handle(ApiKind::openai), "m", {ChatMsg::user("go")}, {});
  auto an = stream_chat(handle(ApiKind::anthropic), "m", {ChatMsg::user("go")}, {});
  ASSERT_TRUE(oa && an);
  Assembled a = assemble(**oa), b = assemble(**an);
  EXPECT_EQ(a.text, "Here you go");
  EXPECT_EQ(a.error, "");
  // An empty tool input reads as "{}" in the messages dialect; the other
  // dialect sends what the model wrote.
  ASSERT_EQ(b.calls.size(), 2u);
  EXPECT_EQ(b.calls[1].function.arguments, "{}");
  b.calls[1].function.arguments = "";
  EXPECT_EQ(a, b);
  ASSERT_TRUE(b.usage);
  EXPECT_EQ(*b.usage, (Usage{500, 300, 50, 42}));
}

TEST_F(AnthropicE2E, ErrorStatusAndStreamErrorTexts) {
  llm.add_rule({.response = fl::status_response(529, R"({"type":"error","error":{"type":"overloaded_error"}})")});
  fl::Response bad;
  bad.reply.text = "partial";
  bad.stream_error = json{{"type", "overloaded_error"}, {"message", "Overloaded"}};
  llm.add_rule({.response = bad});
  auto p = handle(ApiKind::anthropic);
  auto first = stream_chat(p, "m", {ChatMsg::user("go")}, {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().one_line(),
            R"(provider returned 529 <unknown status code>: {"type":"error","error":{"type":"overloaded_error"}})");
  auto second = stream_chat(p, "m", {ChatMsg::user("go")}, {});
  ASSERT_TRUE(second);
  Assembled a = assemble(**second);
  EXPECT_EQ(a.text, "partial");
  EXPECT_EQ(a.error, "provider stream error: overloaded_error: Overloaded");
}

}  // namespace
}  // namespace tarnwick::provider
