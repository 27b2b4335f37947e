// The Anthropic messages request: conversion of message lists to golden
// bodies, id sanitising, cache markers and the thinking replay.
#include "provider/anthropic.h"

#include <gtest/gtest.h>

#include "quiet_log.h"

namespace tarnwick::provider {
namespace {

ChatMsg assistant_calls(std::string text, std::vector<std::pair<std::string, std::string>> calls) {
  ChatMsg m = ChatMsg::assistant(std::move(text));
  std::vector<ToolCallReq> list;
  for (auto& [id, args] : calls) list.push_back(ToolCallReq{id, "function", FunctionCall{"bash", args}});
  m.tool_calls = std::move(list);
  return m;
}

Provider handle(PromptCache cache = PromptCache::off) {
  auto p = new_provider("http://127.0.0.1:9/v1/", "k", "claude-x", 60).value();
  p.api = ApiKind::anthropic;
  p.prompt_cache = cache;
  p.max_tokens = 1234;
  return p;
}

struct ConvCase {
  const char* name;
  std::vector<ChatMsg> messages;
  const char* system;    // "" when none
  const char* messages_json;
};

TEST(AnthropicRequest, ConversionTable) {
  const std::vector<ConvCase> cases = {
      {"two system texts join",
       {ChatMsg::system("A"), ChatMsg::system("B"), ChatMsg::system("  "), ChatMsg::user("hi")},
       "A\n\nB",
       R"j([{"role":"user","content":[{"type":"text","text":"hi"}]}])j"},
      {"late system becomes a merged note",
       {ChatMsg::user("hi"), ChatMsg::system("be brief")},
       "",
       R"j([{"role":"user","content":[{"type":"text","text":"hi"},{"type":"text","text":"[system note]\nbe brief"}]}])j"},
      {"tool loop merges results, no output note, no Continue",
       {ChatMsg::user("go"), assistant_calls("", {{"c1", R"j({"a":1})j"}, {"c2", "not json"}}),
        ChatMsg::tool("c1", "out"), ChatMsg::tool("c2", "")},
       "",
       R"j([{"role":"user","content":[{"type":"text","text":"go"}]},)j"
       R"j({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"bash","input":{"a":1}},)j"
       R"j({"type":"tool_use","id":"c2","name":"bash","input":{}}]},)j"
       R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"out","is_error":false},)j"
       R"j({"type":"tool_result","tool_use_id":"c2","content":"(no output)","is_error":false}]}])j"},
      {"ends with assistant text",
       {ChatMsg::user("q"), ChatMsg::assistant("a")},
       "",
       R"j([{"role":"user","content":[{"type":"text","text":"q"}]},)j"
       R"j({"role":"assistant","content":[{"type":"text","text":"a"}]},)j"
       R"j({"role":"user","content":[{"type":"text","text":"Continue."}]}])j"},
      {"starts with assistant",
       {ChatMsg::assistant("earlier"), ChatMsg::user("now")},
       "",
       R"j([{"role":"user","content":[{"type":"text","text":"(continued)"}]},)j"
       R"j({"role":"assistant","content":[{"type":"text","text":"earlier"}]},)j"
       R"j({"role":"user","content":[{"type":"text","text":"now"}]}])j"},
      {"empty conversation",
       {},
       "",
       R"j([{"role":"user","content":[{"type":"text","text":"(continued)"}]}])j"},
      {"ids sanitised on both sides, error flag, array arguments",
       {ChatMsg::user("go"), assistant_calls("let me see", {{"fn:a/b", "[1,2]"}, {"", "{}"}}),
        ChatMsg::tool("fn:a/b", "[error] boom"), ChatMsg{"tool", "x", {}, {}}},
       "",
       R"j([{"role":"user","content":[{"type":"text","text":"go"}]},)j"
       R"j({"role":"assistant","content":[{"type":"text","text":"let me see"},)j"
       R"j({"type":"tool_use","id":"fn_a_b","name":"bash","input":{}},)j"
       R"j({"type":"tool_use","id":"toolu_missing","name":"bash","input":{}}]},)j"
       R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"fn_a_b","content":"[error] boom","is_error":true},)j"
       R"j({"type":"tool_result","tool_use_id":"toolu_missing","content":"x","is_error":false}]}])j"},
      {"tool results move before user text of the same turn",
       {ChatMsg::user("go"), assistant_calls("", {{"c1", "{}"}}), ChatMsg::system("note"), ChatMsg::tool("c1", "r")},
       "",
       R"j([{"role":"user","content":[{"type":"text","text":"go"}]},)j"
       R"j({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"bash","input":{}}]},)j"
       R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r","is_error":false},)j"
       R"j({"type":"text","text":"[system note]\nnote"}]}])j"},
      {"blank user text and unknown roles add nothing",
       {ChatMsg::user("a"), ChatMsg{"developer", "x", {}, {}}, ChatMsg::user(" \n"), ChatMsg::user("b")},
       "",
       R"j([{"role":"user","content":[{"type":"text","text":"a"},{"type":"text","text":"b"}]}])j"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = anthropic::build_request(handle(), "claude-x", c.messages, {});
    EXPECT_EQ(req.url, "http://127.0.0.1:9/v1/messages");
    EXPECT_EQ(req.body["model"], "claude-x");
    EXPECT_EQ(req.body["max_tokens"], 1234);
    EXPECT_EQ(req.body["stream"], true);
    if (*c.system) {
      EXPECT_EQ(req.body["system"], c.system);
    } else {
      EXPECT_FALSE(req.body.contains("system"));
    }
    EXPECT_EQ(util::json::dump(req.body["messages"]), util::json::dump(ordered_json::parse(c.messages_json)));
    EXPECT_FALSE(req.body.contains("tools"));
    EXPECT_FALSE(req.body.contains("stream_options"));
  }
}

TEST(AnthropicRequest, ToolUseIdSanitising) {
  EXPECT_EQ(anthropic::tool_use_id("toolu_01-AbZ9"), "toolu_01-AbZ9");
  EXPECT_EQ(anthropic::tool_use_id("a.b:c/d e"), "a_b_c_d_e");
  EXPECT_EQ(anthropic::tool_use_id(""), "toolu_missing");
  EXPECT_EQ(anthropic::tool_use_id("é€"), "__");  // one '_' per character, not per byte
}

TEST(AnthropicRequest, ToolsTemperatureAndMarkers) {
  auto p = handle(PromptCache::auto_);
  p.temperature = 1.7f;
  ToolSpec t1{"function", {"read", "Reads", json{{"type", "object"}}}};
  ToolSpec t2{"function", {"write", "Writes", json::object()}};
  std::vector<ChatMsg> msgs = {ChatMsg::system("sys"), ChatMsg::user("first"), ChatMsg::user("go"),
                               assistant_calls("", {{"c1", "{}"}}), ChatMsg::tool("c1", "r")};
  auto body = anthropic::build_request(p, "claude-x", msgs, {t1, t2}).body;
  EXPECT_EQ(body["temperature"], 1.0);
  EXPECT_EQ(util::json::dump(body["tools"]),
            R"j([{"name":"read","description":"Reads","input_schema":{"type":"object"}},)j"
            R"j({"name":"write","description":"Writes","input_schema":{},"cache_control":{"type":"ephemeral"}}])j");
  EXPECT_EQ(util::json::dump(body["system"]), R"j([{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}])j");
  // The last user turn with text is the first one (the last holds only a
  // tool result); each gets one marker on its last block.
  EXPECT_EQ(util::json::dump(body["messages"]),
            R"j([{"role":"user","content":[{"type":"text","text":"first"},)j"
            R"j({"type":"text","text":"go","cache_control":{"type":"ephemeral"}}]},)j"
            R"j({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"bash","input":{}}]},)j"
            R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"r","is_error":false,)j"
            R"j("cache_control":{"type":"ephemeral"}}]}])j");
  const std::string all = util::json::dump(body);
  std::size_t markers = 0;
  for (auto pos = all.find("cache_control"); pos != std::string::npos; pos = all.find("cache_control", pos + 1))
    ++markers;
  EXPECT_EQ(markers, 4u);
}

TEST(AnthropicRequest, MarkersSkipThinkingBlocks) {
  ordered_json body = {{"messages", ordered_json::parse(R"j([{"role":"user","content":[{"type":"text","text":"q"}]},
      {"role":"assistant","content":[{"type":"text","text":"t"},{"type":"thinking","thinking":"x"},
       {"type":"redacted_thinking","data":"y"}]}])j")}};
  anthropic::add_cache_markers(body);
  EXPECT_TRUE(body["messages"][0]["content"][0].contains("cache_control"));
  EXPECT_TRUE(body["messages"][1]["content"][0].contains("cache_control"));
  EXPECT_FALSE(body["messages"][1]["content"][1].contains("cache_control"));
  EXPECT_FALSE(body["messages"][1]["content"][2].contains("cache_control"));
}

TEST(AnthropicRequest, ReplaysCachedBlocksOnlyInTheCurrentToolLoop) {
  auto p = handle();
  const std::vector<json> blocks = {
      json::parse(R"j({"type":"thinking","thinking":"hmm","signature":"sig-1"})j"),
      json::parse(R"j({"type":"tool_use","id":"t:1","name":"bash","input":{"cmd":"ls"}})j")};
  p.thinking_cache->store({"t_1", blocks});
  auto turn = assistant_calls("ignored text", {{"t:1", R"j({"cmd":"ls"})j"}});
  // After the last user message: the stored blocks, verbatim.
  auto body = anthropic::build_request(p, "m", {ChatMsg::user("go"), turn, ChatMsg::tool("t:1", "a b")}, {}).body;
  EXPECT_EQ(util::json::dump(body["messages"][1]["content"]),
            R"j([{"signature":"sig-1","thinking":"hmm","type":"thinking"},)j"
            R"j({"id":"t:1","input":{"cmd":"ls"},"name":"bash","type":"tool_use"}])j");
  // Before the last user message: rebuilt from the message.
  body = anthropic::build_request(p, "m", {ChatMsg::user("go"), turn, ChatMsg::tool("t:1", "a"), ChatMsg::user("next")},
                                  {})
             .body;
  EXPECT_EQ(util::json::dump(body["messages"][1]["content"]),
            R"j([{"type":"text","text":"ignored text"},{"type":"tool_use","id":"t_1","name":"bash","input":{"cmd":"ls"}}])j");
}

// The text sent is the body's own dump.
TEST(AnthropicRequest, TextIsTheDumpOfTheBody) {
  auto p = handle(PromptCache::on);
  p.temperature = 0.3f;
  ToolSpec t{"function", {"bash", "Run", json::parse(R"({"type":"object"})")}};
  auto req = anthropic::build_request(
      p, "claude-x", {ChatMsg::system("sys"), ChatMsg::user("hi \xff"), assistant_calls("", {{"c:1", "{}"}}),
                      ChatMsg::tool("c:1", "out")},
      {t});
  EXPECT_EQ(req.text, util::json::dump(req.body));
}

}  // namespace
}  // namespace tarnwick::provider
