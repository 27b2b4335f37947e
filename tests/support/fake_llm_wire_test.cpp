/*
 * Runs scripted replies through the fake server's wire format and back: a Reply goes through
 * render_stream or render_body, the result is split and reassembled by the sse_test helpers or
 * parsed as JSON, and the rebuilt parts are compared with what was scripted. The same fixture
 * reply serves both dialects, so the tests also pin where the OpenAI and Anthropic shapes differ.
 * Later tests cover the opposite direction, from request JSON to ChatRequest facts, and then the
 * default turn, model lists, decisions and error bodies. The tests share no mutable state and can
 * run in any order.
 */
#include "fake_llm_wire.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sse_test_util.h"

namespace tarnwick::fake_llm {
namespace {

using sse_test::assemble_anthropic;
using sse_test::assemble_openai;
using sse_test::SseEvent;

// Pins the framing that the stream tests rely on: one rendered string holds exactly one SSE event.
// The checks are EXPECTs, so a badly framed string is reported with its text while the remaining
// events are still collected for the caller.
std::vector<SseEvent> events_of(const std::vector<std::string>& rendered) {
  std::vector<SseEvent> out;
  for (const auto& e : rendered) {
    // The size test must come first: for a string shorter than two bytes, size() - 2 would wrap
    // around and substr would throw instead of reporting a failed check.
    EXPECT_TRUE(e.size() >= 2 && e.substr(e.size() - 2) == "\n\n") << e;
    auto split = sse_test::split_sse(e);
    EXPECT_EQ(split.size(), 1u) << e;
    out.insert(out.end(), split.begin(), split.end());
  }
  return out;
}

// The fixture fills each kind of part at once. Its piece counts (3 text, 2 reasoning, 3 and 1
// argument fragments) come back as delta and fragment counts in the stream tests, so changing one
// here means changing the expectations there.
Reply full_reply() {
  Reply r;
  r.text = "Hello, wörld!";
  r.text_pieces = 3;
  r.reasoning = "thinking hard";
  r.reasoning_pieces = 2;
  // The empty id asks the renderer to make one up, while the next call's "my-id" must come through
  // untouched.
  r.tool_calls.push_back(ToolCall{"", "read", R"({"path":"src/a.cpp"})", 3});
  r.tool_calls.push_back(ToolCall{"my-id", "bash", R"({"command":"ls"})", 1});
  // The order is prompt size, output, cache reads, cache writes. The prompt size includes both
  // cache figures, so the Anthropic test expects 1000 - 900 - 60 = 40 uncached input tokens, and
  // the OpenAI body a total of 1000 + 50 = 1050.
  r.usage = Usage{1000, 50, 900, 60, CacheStyle::details};
  return r;
}

// The request number shows up in generated ids: 7 gives "call_7_0" for OpenAI and "toolu_7_0" for
// Anthropic, the last figure being the call's index in the reply. Usage is asked for by default;
// tests that need it off change their own copy.
RenderContext ctx_for(Dialect d) {
  RenderContext ctx;
  ctx.dialect = d;
  ctx.model = "req-model";
  ctx.include_usage = true;
  ctx.request_number = 7;
  ctx.request_bytes = 400;
  return ctx;
}

TEST(FakeLlmWire, SplitsOnCodePointsAsEvenlyAsPossible) {
  struct Case {
    std::string text;
    std::size_t n;
    std::vector<std::string> want;
  };
  // Zero pieces acts like one, empty text gives no piece at all, and asking for more pieces than
  // there are code points gives one piece per code point. When the division is uneven the later
  // piece is longer: five characters in two pieces are cut after the second, giving 2 and 3. The
  // seven-byte sample has four code points of 1, 2, 3 and 1 bytes, so a split by bytes would fail
  // it.
  const Case cases[] = {
      {"", 3, {}},
      {"abcdef", 0, {"abcdef"}},
      {"abcdef", 1, {"abcdef"}},
      {"abcdef", 3, {"ab", "cd", "ef"}},
      {"abcde", 2, {"ab", "cde"}},
      {"ab", 5, {"a", "b"}},
      {"h\xc3\xa9\xe2\x82\xac!", 4, {"h", "\xc3\xa9", "\xe2\x82\xac", "!"}},
      {"\xf0\x9f\x98\x80\xf0\x9f\x98\x80", 3, {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"}},
      // A stray continuation byte at the start stays with the first piece.
      {"\x80" "ab", 3, {"\x80", "a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_pieces(c.text, c.n), c.want) << c.text << " / " << c.n;
}

TEST(FakeLlmWire, OpenAiStreamCarriesEveryPartInOrder) {
  Reply r = full_reply();
  auto a = assemble_openai(events_of(render_stream(r, ctx_for(Dialect::openai))));
  EXPECT_EQ(a.text, r.text);
  EXPECT_EQ(a.text_deltas, 3u);
  EXPECT_EQ(a.reasoning, r.reasoning);
  EXPECT_EQ(a.reasoning_deltas, 2u);
  // This has to be an ASSERT, because the indexing below would read past the end of a shorter
  // vector.
  ASSERT_EQ(a.calls.size(), 2u);
  EXPECT_EQ(a.calls[0].id, "call_7_0");
  EXPECT_EQ(a.calls[0].name, "read");
  EXPECT_EQ(a.calls[0].arguments, R"({"path":"src/a.cpp"})");
  EXPECT_EQ(a.calls[0].fragments, 3u);
  EXPECT_EQ(a.calls[1].id, "my-id");
  EXPECT_EQ(a.finish, "tool_calls");
  EXPECT_EQ(a.usage["prompt_tokens"], 1000);
  EXPECT_EQ(a.usage["completion_tokens"], 50);
  EXPECT_EQ(a.usage["prompt_tokens_details"]["cached_tokens"], 900);
  EXPECT_EQ(a.usage["prompt_tokens_details"]["cache_write_tokens"], 60);
  EXPECT_TRUE(a.done);
  // Reasoning, text, tools, then the finish, the usage chunk and [DONE].
  std::vector<std::string> tail(a.order.end() - 3, a.order.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"finish", "usage", "done"}));
  EXPECT_EQ(a.order.front(), "reasoning_content");
}

TEST(FakeLlmWire, OpenAiStreamVariants) {
  RenderContext ctx = ctx_for(Dialect::openai);
  {
    Reply r;
    r.reasoning = "why";
    r.reasoning_field = ReasoningField::reasoning;
    r.text = "x";
    auto a = assemble_openai(events_of(render_stream(r, ctx)));
    EXPECT_EQ(a.order.at(0), "reasoning");
    // With no finish reason scripted, it is derived from the content: "stop" here, "tool_calls" in
    // the full reply.
    EXPECT_EQ(a.finish, "stop");
  }
  {
    // No usage chunk unless the request asked; no [DONE] and no finish when
    // left out.
    RenderContext no_usage = ctx;
    no_usage.include_usage = false;
    Reply r;
    r.text = "x";
    // An empty string differs from leaving the optional unset: unset means derive a reason, empty
    // means send none.
    r.finish_reason = "";
    r.omit_done = true;
    auto a = assemble_openai(events_of(render_stream(r, no_usage)));
    EXPECT_TRUE(a.usage.is_null());
    EXPECT_EQ(a.finish, "");
    EXPECT_FALSE(a.done);
  }
  {
    Reply r;
    r.text = "x";
    // In this cache style the misses are derived as prompt size less hits, 100 - 64 = 36, and the
    // details object is left out.
    r.usage = Usage{100, 5, 64, 0, CacheStyle::hit_tokens};
    auto a = assemble_openai(events_of(render_stream(r, ctx)));
    EXPECT_EQ(a.usage["prompt_cache_hit_tokens"], 64);
    EXPECT_EQ(a.usage["prompt_cache_miss_tokens"], 36);
    EXPECT_FALSE(a.usage.contains("prompt_tokens_details"));
  }
  {
    Reply r;
    r.text = "x";
    // Raw usage must be passed on exactly as given, even when its figures contradict each other,
    // as with 40 cached tokens in a prompt of 10. This lets a test script odd provider answers.
    r.raw_usage = json{{"prompt_tokens", 10},
                       {"prompt_tokens_details", {{"cached_tokens", 40}}},
                       {"prompt_cache_hit_tokens", 64}};
    auto a = assemble_openai(events_of(render_stream(r, ctx)));
    EXPECT_EQ(a.usage, *r.raw_usage);
  }
  {
    RenderContext no_usage = ctx;
    no_usage.include_usage = false;
    Reply r;
    r.text = "x";
    // This flag attaches usage to the finish chunk even though the request did not ask for usage.
    r.usage_in_finish = true;
    auto events = events_of(render_stream(r, no_usage));
    auto a = assemble_openai(events);
    ASSERT_GE(events.size(), 3u);
    // The last event is the [DONE] marker, which is not JSON, so the finish chunk is the one
    // before it. The size check above keeps this index valid.
    json finish = json::parse(events[events.size() - 2].data);
    EXPECT_EQ(finish["choices"][0]["finish_reason"], "stop");
    EXPECT_TRUE(finish["usage"].is_object());
    // Exactly one sighting shows that no separate usage chunk follows the finish chunk.
    EXPECT_EQ(std::count(a.order.begin(), a.order.end(), "usage"), 1);
  }
  {
    Reply r;
    r.text = "partial";
    // A stream error takes the place of the normal ending: the scripted content is still
    // delivered, then the error comes last, with neither a finish reason nor [DONE].
    auto a = assemble_openai(
        events_of(render_stream(r, ctx, json{{"message", "boom"}, {"code", "overloaded"}})));
    EXPECT_EQ(a.text, "partial");
    EXPECT_EQ(a.error["message"], "boom");
    EXPECT_EQ(a.finish, "");
    EXPECT_FALSE(a.done);
    EXPECT_EQ(a.order.back(), "error");
  }
}

TEST(FakeLlmWire, OpenAiBody) {
  Reply r = full_reply();
  json j = json::parse(render_body(r, ctx_for(Dialect::openai)));
  EXPECT_EQ(j["object"], "chat.completion");
  EXPECT_EQ(j["model"], "req-model");
  const json& msg = j["choices"][0]["message"];
  EXPECT_EQ(msg["content"], r.text);
  EXPECT_EQ(msg["reasoning_content"], r.reasoning);
  EXPECT_EQ(msg["tool_calls"][0]["id"], "call_7_0");
  EXPECT_EQ(msg["tool_calls"][0]["function"]["arguments"], R"({"path":"src/a.cpp"})");
  EXPECT_EQ(j["choices"][0]["finish_reason"], "tool_calls");
  EXPECT_EQ(j["usage"]["total_tokens"], 1050);

  Reply only_tools;
  only_tools.tool_calls.push_back(ToolCall{"", "read", "{}", 1});
  only_tools.omit_usage = true;
  // A model set on the reply wins over the one in the context; the full reply above sets none and
  // so echoes "req-model".
  only_tools.model = "answering-model";
  json t = json::parse(render_body(only_tools, ctx_for(Dialect::openai)));
  EXPECT_TRUE(t["choices"][0]["message"]["content"].is_null());
  EXPECT_FALSE(t.contains("usage"));
  EXPECT_EQ(t["model"], "answering-model");
}

TEST(FakeLlmWire, AnthropicStreamRebuildsBlocksAndUsage) {
  Reply r = full_reply();
  auto a = assemble_anthropic(events_of(render_stream(r, ctx_for(Dialect::anthropic))));
  // The assembler reports inconsistencies as entries in `order` that begin with "mismatch"; rfind
  // with position 0 is a prefix test.
  for (const auto& kind : a.order) EXPECT_EQ(kind.rfind("mismatch", 0), std::string::npos) << kind;
  EXPECT_EQ(a.order.at(0), "message_start");
  EXPECT_EQ(a.order.at(1), "ping");
  EXPECT_EQ(a.text, r.text);
  EXPECT_EQ(a.text_deltas, 3u);
  EXPECT_EQ(a.reasoning, r.reasoning);
  EXPECT_EQ(a.signature, "fake-signature");
  // Thinking is block 0, text block 1, the tool calls blocks 2 and 3.
  ASSERT_EQ(a.calls.size(), 2u);
  // Calls are looked up by content block index here, not by their position among the calls, so the
  // first is at 2.
  EXPECT_EQ(a.calls.at(2).id, "toolu_7_0");
  EXPECT_EQ(a.calls.at(2).arguments, R"({"path":"src/a.cpp"})");
  EXPECT_EQ(a.calls.at(2).fragments, 3u);
  EXPECT_EQ(a.calls.at(3).id, "my-id");
  EXPECT_EQ(a.finish, "tool_use");
  // input_tokens + cache reads + cache writes add up to the prompt size.
  EXPECT_EQ(a.start_usage["input_tokens"], 40);
  EXPECT_EQ(a.start_usage["cache_read_input_tokens"], 900);
  EXPECT_EQ(a.start_usage["cache_creation_input_tokens"], 60);
  EXPECT_EQ(a.usage["output_tokens"], 50);
  EXPECT_TRUE(a.done);
}

TEST(FakeLlmWire, AnthropicStopReasonsAndEndings) {
  struct Case {
    std::optional<std::string> finish;
    std::optional<std::string> stop;
    bool tools;
    std::string want;
  };
  // An explicit stop reason wins over the finish reason. Otherwise known finish reasons are
  // translated ("length" becomes "max_tokens"), unknown ones pass through unchanged, and an unset
  // one depends on whether there are tool calls.
  const Case cases[] = {
      {std::nullopt, std::nullopt, false, "end_turn"},
      {std::nullopt, std::nullopt, true, "tool_use"},
      {"length", std::nullopt, false, "max_tokens"},
      {"content_filter", std::nullopt, false, "refusal"},
      {"weird", std::nullopt, false, "weird"},
      {"stop", "stop_sequence", false, "stop_sequence"},
      {"", std::nullopt, false, ""},
  };
  for (const auto& c : cases) {
    Reply r;
    r.text = "x";
    r.finish_reason = c.finish;
    r.stop_reason = c.stop;
    if (c.tools) r.tool_calls.push_back(ToolCall{"", "t", "{}", 1});
    // Each case is checked along three paths: the mapping itself, the stream and the body. They
    // agree except in how they show "no reason", which is null in the body.
    EXPECT_EQ(stop_reason_of(r), c.want);
    auto a = assemble_anthropic(events_of(render_stream(r, ctx_for(Dialect::anthropic))));
    EXPECT_EQ(a.finish, c.want);
    json body = json::parse(render_body(r, ctx_for(Dialect::anthropic)));
    if (c.want.empty()) {
      EXPECT_TRUE(body["stop_reason"].is_null());
    } else {
      EXPECT_EQ(body["stop_reason"], c.want);
    }
  }

  Reply cut;
  cut.text = "x";
  cut.omit_done = true;
  auto a = assemble_anthropic(events_of(render_stream(cut, ctx_for(Dialect::anthropic))));
  EXPECT_FALSE(a.done);
  EXPECT_EQ(a.order.back(), "message_delta");

  // The same cut reply now ends in an error, which also displaces the message_delta that carried
  // the stop reason, so `finish` stays empty.
  auto e = assemble_anthropic(events_of(
      render_stream(cut, ctx_for(Dialect::anthropic), json{{"type", "overloaded_error"}})));
  EXPECT_EQ(e.error["type"], "overloaded_error");
  EXPECT_EQ(e.order.back(), "error");
  EXPECT_EQ(e.finish, "");
}

TEST(FakeLlmWire, AnthropicBody) {
  Reply r = full_reply();
  r.tool_calls[1].arguments = "[1,2]";
  json j = json::parse(render_body(r, ctx_for(Dialect::anthropic)));
  EXPECT_EQ(j["type"], "message");
  const json& content = j["content"];
  ASSERT_EQ(content.size(), 4u);
  EXPECT_EQ(content[0]["type"], "thinking");
  EXPECT_EQ(content[0]["signature"], "fake-signature");
  EXPECT_EQ(content[1]["text"], r.text);
  // Unlike the OpenAI body, which keeps arguments as a string, this dialect carries them as parsed
  // JSON.
  EXPECT_EQ(content[2]["input"], (json{{"path", "src/a.cpp"}}));
  // Arguments that are no JSON object become an empty input object.
  EXPECT_EQ(content[3]["input"], json::object());
  EXPECT_EQ(j["usage"]["output_tokens"], 50);
}

// The estimate works out at four bytes a token: 400 request bytes give 100 and 40 letters of text
// give 10. Both figures have a floor of 1, so an empty reply to an empty request still reports
// usage.
TEST(FakeLlmWire, UsageEstimateWhenNoneIsScripted) {
  Reply r;
  r.text = std::string(40, 'x');
  Usage u = reply_usage(r, 400);
  EXPECT_EQ(u.input, 100u);
  EXPECT_EQ(u.output, 10u);
  Usage tiny = reply_usage(Reply{}, 0);
  EXPECT_EQ(tiny.input, 1u);
  EXPECT_EQ(tiny.output, 1u);
}

TEST(FakeLlmWire, ReadsChatRequestsOfBothDialects) {
  json openai = json::parse(R"({
    "model": "gpt", "stream": true, "stream_options": {"include_usage": true},
    "messages": [
      {"role": "system", "content": "You are helpful."},
      {"role": "system", "content": "Be brief."},
      {"role": "user", "content": "first"},
      {"role": "assistant", "content": null, "tool_calls": [{"id": "a"}]},
      {"role": "tool", "tool_call_id": "a", "content": "out"},
      {"role": "user", "content": [{"type": "text", "text": "look"},
                                   {"type": "image_url", "image_url": {"url": "data:x"}},
                                   {"type": "text", "text": "here"}]},
      {"role": "tool", "tool_call_id": "b", "content": "out"}
    ]})");
  ChatRequest o = read_chat_request(openai, Dialect::openai);
  EXPECT_EQ(o.model, "gpt");
  EXPECT_TRUE(o.stream);
  EXPECT_TRUE(o.include_usage);
  EXPECT_EQ(o.system, "You are helpful.\n\nBe brief.");
  // Text parts are joined by a newline and the image part is skipped. The tool message that
  // follows does not replace the last user text.
  EXPECT_EQ(o.last_user, "look\nhere");
  // Tool results are counted over the whole conversation, so the one before the last user message
  // counts as well.
  EXPECT_EQ(o.tool_results, 2u);
  EXPECT_FALSE(o.role_probe);

  json anthropic = json::parse(R"({
    "model": "claude", "system": [{"type": "text", "text": "Sys A"}, {"type": "text", "text": "Sys B"}],
    "messages": [
      {"role": "user", "content": "do it"},
      {"role": "assistant", "content": [{"type": "tool_use", "id": "t1", "name": "x", "input": {}},
                                        {"type": "tool_use", "id": "t2", "name": "x", "input": {}}]},
      {"role": "user", "content": [{"type": "tool_result", "tool_use_id": "t1", "content": "a"},
                                   {"type": "tool_result", "tool_use_id": "t2", "content": "b"}]}
    ]})");
  ChatRequest a = read_chat_request(anthropic, Dialect::anthropic);
  EXPECT_EQ(a.model, "claude");
  EXPECT_FALSE(a.stream);
  EXPECT_EQ(a.system, "Sys A\n\nSys B");
  // The final user message holds nothing but tool results, so the earlier text stays the last user
  // text. Results are counted by block, giving 2 from that single message.
  EXPECT_EQ(a.last_user, "do it");
  EXPECT_EQ(a.tool_results, 2u);

  json probe = json::parse(R"({"model": "m", "stream": false, "messages": [
      {"role": "system", "content": "Reply to every message with exactly the word ARCHITECT."},
      {"role": "user", "content": "Say hello."}]})");
  EXPECT_TRUE(read_chat_request(probe, Dialect::openai).role_probe);

  // Odd shapes give empty facts, never an exception.
  for (const char* odd : {R"([])", R"({"messages": 3})", R"({"messages": [1, null, {"role": 5}]})",
                          R"({"model": 5, "stream": "yes", "system": 7})"}) {
    // Each odd shape is read in both dialects. Values of the wrong type count as absent: the
    // numeric model 5 reads as an empty string.
    ChatRequest x = read_chat_request(json::parse(odd), Dialect::anthropic);
    EXPECT_EQ(x.model, "");
    EXPECT_EQ(x.tool_results, 0u);
    ChatRequest y = read_chat_request(json::parse(odd), Dialect::openai);
    EXPECT_EQ(y.last_user, "");
  }
}

TEST(FakeLlmWire, DefaultTurnCallsTheToolUntilEnoughResults) {
  // The first field is the number of tool results wanted before the final text: 0 and 1 still
  // produce a call, 2 ends the loop.
  DefaultReply d{2, "read", R"({"path":"a"})", "all done"};
  for (std::size_t results : {0u, 1u}) {
    Reply r = default_turn(d, results);
    ASSERT_EQ(r.tool_calls.size(), 1u);
    EXPECT_EQ(r.tool_calls[0].name, "read");
    EXPECT_EQ(r.tool_calls[0].arguments, R"({"path":"a"})");
    EXPECT_TRUE(r.text.empty());
  }
  Reply last = default_turn(d, 2);
  EXPECT_TRUE(last.tool_calls.empty());
  EXPECT_EQ(last.text, "all done");
}

TEST(FakeLlmWire, ListsDecisionsAndErrors) {
  // The extra JSON of an entry is merged beside its id, nested objects included, so a test can
  // place a context length wherever a provider might.
  json models = json::parse(render_models(
      {ModelEntry{"a", json{{"context_length", 131072}}},
       ModelEntry{"b", json{{"top_provider", {{"context_length", 8192}}}}}}));
  EXPECT_EQ(models["object"], "list");
  EXPECT_EQ(models["data"][0]["id"], "a");
  EXPECT_EQ(models["data"][0]["context_length"], 131072);
  EXPECT_EQ(models["data"][1]["top_provider"]["context_length"], 8192);

  json ps = json::parse(render_running_models({RunningModel{"q:latest", json{{"context_length", 4096}}}}));
  EXPECT_EQ(ps["models"][0]["name"], "q:latest");
  EXPECT_EQ(ps["models"][0]["model"], "q:latest");
  EXPECT_EQ(ps["models"][0]["context_length"], 4096);

  DecisionAnswer d;
  d.kind = "build";
  d.kind_confidence = 0.8;
  d.size = "large";
  d.size_confidence = 0.95;
  d.output = "web_page";
  d.skill = "frontend";
  d.skill_probability = 0.7;
  d.cost = 0.0001;
  json dj = json::parse(render_decision(d, "req"));
  EXPECT_EQ(dj["answers"]["kind"]["choice"], "build");
  EXPECT_EQ(dj["answers"]["kind"]["confidence"], 0.8);
  EXPECT_EQ(dj["answers"]["size"]["confidence"], 0.95);
  EXPECT_EQ(dj["answers"]["output"]["choice"], "web_page");
  EXPECT_EQ(dj["answers"]["skill"]["probabilities"]["frontend"], 0.7);
  EXPECT_EQ(dj["model"], "req");
  EXPECT_EQ(dj["usage"]["cost"], 0.0001);
  // An answer left at its defaults omits the size and usage keys entirely. contains() is used
  // because operator[] on a non-const json would insert the missing key.
  json plain = json::parse(render_decision(DecisionAnswer{}, "req"));
  EXPECT_FALSE(plain["answers"].contains("size"));
  EXPECT_FALSE(plain.contains("usage"));

  json oe = json::parse(render_error_body(Dialect::openai, 429, std::nullopt));
  EXPECT_TRUE(oe["error"]["message"].is_string());
  json ae = json::parse(render_error_body(Dialect::anthropic, 529, std::nullopt));
  EXPECT_EQ(ae["type"], "error");
  EXPECT_EQ(ae["error"]["type"], "overloaded_error");
  // A supplied error object is used whole: the exact comparison shows that no default message or
  // status-based type is mixed in.
  json given = json::parse(render_error_body(Dialect::anthropic, 500, json{{"type", "x"}}));
  EXPECT_EQ(given["error"], (json{{"type", "x"}}));
}

}  // namespace
}  // namespace tarnwick::fake_llm
