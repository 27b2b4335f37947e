// The Anthropic stream reader over scripted bodies: block reassembly,
// usage accumulation, stop reasons, errors, stalls and the thinking cache.
#include "provider/anthropic_stream.h"

#include <gtest/gtest.h>

#include "quiet_log.h"

#include <fmt/format.h>

#include "test_body_source.h"

namespace tarnwick::provider {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedBody;
using testing::ScriptedChunk;
using testing::scripted;
using testing::drain;
using testing::show;


// One server-sent event line block.
std::string sse(std::string_view json_text) { return fmt::format("data: {}\n\n", json_text); }

constexpr auto kIdle = 300ms;

std::vector<std::string> run(std::vector<std::string> lines, ScriptedBody::Then then = ScriptedBody::Then::end,
                             std::shared_ptr<ThinkingCache> cache = nullptr) {
  std::deque<ScriptedChunk> chunks;
  for (auto& l : lines) chunks.push_back({std::move(l), 0ms});
  auto s = anthropic::event_stream(scripted(std::move(chunks), then), kIdle, std::move(cache));
  return drain(*s);
}

const std::string kStop = sse(R"j({"type":"message_stop"})j");
std::string delta_stop(std::string_view reason, std::string_view usage = "{}") {
  return sse(fmt::format(R"j({{"type":"message_delta","delta":{{"stop_reason":"{}"}},"usage":{}}})j", reason, usage));
}

TEST(AnthropicStream, UsageAccumulatesAcrossStartAndDelta) {
  EXPECT_EQ(run({"event: message_start\n",
                 sse(R"j({"type":"message_start","message":{"usage":{"input_tokens":100,)j"
                      R"j("cache_read_input_tokens":900,"cache_creation_input_tokens":50,"output_tokens":1}}})j"),
                 sse(R"j({"type":"message_delta","delta":{},"usage":{"output_tokens":7}})j"),
                 delta_stop("end_turn", R"j({"output_tokens":20})j"), kStop}),
            (std::vector<std::string>{"usage:1050/900/50/20", "finish:stop", "end"}));
}

TEST(AnthropicStream, StopReasonsMap) {
  const std::pair<const char*, const char*> table[] = {
      {"end_turn", "stop"},           {"stop_sequence", "stop"},
      {"max_tokens", "length"},       {"model_context_window_exceeded", "length"},
      {"tool_use", "tool_calls"},     {"refusal", "content_filter"},
      {"pause_turn", "pause_turn"},
  };
  for (auto [reason, finish] : table) {
    SCOPED_TRACE(reason);
    EXPECT_EQ(run({delta_stop(reason), kStop}), (std::vector<std::string>{fmt::format("finish:{}", finish), "end"}));
  }
}

TEST(AnthropicStream, MessageStopWithoutReasonFinishesOnce) {
  EXPECT_EQ(run({sse(R"j({"type":"message_start","message":{"usage":{"input_tokens":3}}})j"), kStop,
                 delta_stop("end_turn")}),
            (std::vector<std::string>{"usage:3/0/0/0", "finish:-", "end"}));
  // Nothing counted: no usage event.
  EXPECT_EQ(run({kStop}), (std::vector<std::string>{"finish:-", "end"}));
}

TEST(AnthropicStream, BlocksTextThinkingAndTools) {
  EXPECT_EQ(
      run({sse(R"j({"type":"ping"})j"),
           sse(R"j({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"He"}})j"),
           sse(R"j({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"llo"}})j"),
           sse(R"j({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":""}})j"),
           sse(R"j({"type":"content_block_stop","index":0})j"),
           sse(R"j({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"bash","input":{}}})j"),
           sse(R"j({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"a\""}})j"),
           sse(R"j({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":""}})j"),
           sse(R"j({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":":1}"}})j"),
           sse(R"j({"type":"content_block_stop","index":1})j"),
           sse(R"j({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"t2","name":"noargs"}})j"),
           sse(R"j({"type":"content_block_stop","index":2})j"),
           sse(R"j({"type":"content_block_delta","index":5,"delta":{"type":"thinking_delta","thinking":"late"}})j"),
           sse(R"j({"type":"content_block_delta","index":5,"delta":{"type":"mystery"}})j"),
           delta_stop("tool_use"), kStop}),
      (std::vector<std::string>{"text:He", "text:llo", "tool:1:t1:bash:", "tool:1:-:-:{\"a\"", "tool:1:-:-::1}",
                                "tool:2:t2:noargs:", "tool:2:-:-:{}", "reasoning:late", "finish:tool_calls", "end"}));
}

TEST(AnthropicStream, ErrorsStallsAndEarlyClose) {
  EXPECT_EQ(run({sse(R"j({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"x"}})j"),
                 sse(R"j({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})j")}),
            (std::vector<std::string>{"text:x", "error:provider stream error: overloaded_error: Overloaded", "end"}));
  EXPECT_EQ(run({sse(R"j({"type":"error","error":{"type":"api_error"}})j")}),
            (std::vector<std::string>{"error:provider stream error: api_error: (no message)", "end"}));
  EXPECT_EQ(run({sse(R"j({"type":"error"})j")}),
            (std::vector<std::string>{"error:provider stream error: error: (no message)", "end"}));
  // The body ends before any finish.
  EXPECT_EQ(run({sse(R"j({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"x"}})j")}),
            (std::vector<std::string>{"text:x", "error:provider closed the stream before the reply was complete", "end"}));
  // The body ends after the finish but before message_stop: a normal end.
  EXPECT_EQ(run({delta_stop("end_turn")}), (std::vector<std::string>{"finish:stop", "end"}));
  // Silence before the finish, and after it while message_stop is missing.
  EXPECT_EQ(run({}, ScriptedBody::Then::hang),
            (std::vector<std::string>{"error:provider stream stalled: no data for 0s", "end"}));
  EXPECT_EQ(run({delta_stop("end_turn")}, ScriptedBody::Then::hang),
            (std::vector<std::string>{"finish:stop", "error:provider stream stalled: no data for 0s", "end"}));
  // A body error.
  EXPECT_EQ(run({}, ScriptedBody::Then::fail),
            (std::vector<std::string>{"error:stream error: connection reset", "end"}));
}

TEST(AnthropicStream, UnreadableLinesAreSkipped) {
  reset_bad_sse_line_count();
  EXPECT_EQ(run({"data: {not json\n", ": comment\n", "event: ping\n", delta_stop("end_turn"), kStop}),
            (std::vector<std::string>{"finish:stop", "end"}));
}

// A text block at index 0, then one tool call at index 1, `echo step 3`,
// and the error of a reply that lost one of its pieces.
const std::string kBroken = "error:provider stream broken: a data line of a reply that calls a tool could not be read";
const std::string kTextOpen =
    sse(R"j({"type":"content_block_start","index":0,"content_block":{"type":"text","text":"Hi"}})j");
const std::string kTextStop = sse(R"j({"type":"content_block_stop","index":0})j");
const std::string kCallOpen =
    sse(R"j({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"bash","input":{}}})j");
std::string call_piece(std::string_view json_text) {
  return sse(fmt::format(R"j({{"type":"content_block_delta","index":1,"delta":{{"type":"input_json_delta","partial_json":{}}}}})j",
                         json_text));
}
const std::string kCallHead = call_piece(R"j("{\"command\":\"ec")j");
const std::string kCallMiddle = call_piece(R"j("ho ")j");
const std::string kCallTail = call_piece(R"j("step 3\"}")j");
const std::string kCallStop = sse(R"j({"type":"content_block_stop","index":1})j");

struct LinesCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::string> expected;
};

// As in the chat-completions reader: an unreadable line is skipped in a
// text reply and breaks a reply that streams a tool call.
TEST(AnthropicStream, UnreadableLineInsideAToolCallBreaksTheReply) {
  const std::string& broken = kBroken;
  const std::string& text = kTextOpen;
  const std::string& text_stop = kTextStop;
  const std::string& open = kCallOpen;
  const std::string& head = kCallHead;
  const std::string& tail = kCallTail;
  const std::string cut = "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_d\n";
  const std::string& call_stop = kCallStop;
  const std::vector<LinesCase> cases = {
      {"text reply: the line is skipped",
       {text, cut, sse(R"j({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"!"}})j"),
        text_stop, delta_stop("end_turn"), kStop},
       {"text:Hi", "text:!", "finish:stop", "end"}},
      {"a cut piece while the call streams",
       {text, text_stop, open, head, cut, tail, call_stop, delta_stop("tool_use"), kStop},
       {"text:Hi", "tool:1:t1:bash:", R"(tool:1:-:-:{"command":"ec)", broken, "end"}},
      {"a cut piece after the call's block stopped, before the finish",
       {open, head, tail, call_stop, cut, delta_stop("tool_use"), kStop},
       {"tool:1:t1:bash:", R"(tool:1:-:-:{"command":"ec)", R"(tool:1:-:-:step 3"})", broken, "end"}},
      {"a call that starts after a skipped line",
       {text, cut, text_stop, open, head, tail, call_stop, delta_stop("tool_use"), kStop}, {"text:Hi", broken, "end"}},
      {"a lost block start: its pieces alone break the reply too",
       {cut, head, tail, call_stop, delta_stop("tool_use"), kStop}, {broken, "end"}},
      {"after the finish the line is skipped",
       {open, tail, call_stop, delta_stop("tool_use"), cut, kStop},
       {"tool:1:t1:bash:", R"(tool:1:-:-:step 3"})", "finish:tool_calls", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.lines), c.expected);
  }
}

// As in the chat-completions reader: stray bytes fused to the front of a
// data line make a line that is no field line, which breaks a reply that
// streams a tool call and is skipped in a text reply; "event:" lines,
// comments and blank lines inside a call are the dialect's own.
TEST(AnthropicStream, ALineThatIsNoFieldLineInsideAToolCallBreaksTheReply) {
  const std::string garbage = "\x9c\x07q";  // no line break: fused to what follows
  const std::vector<LinesCase> cases = {
      {"stray bytes fused to a piece of the call's arguments",
       {kCallOpen, kCallHead, garbage + kCallMiddle, kCallTail, kCallStop, delta_stop("tool_use"), kStop},
       {"tool:1:t1:bash:", R"(tool:1:-:-:{"command":"ec)", kBroken, "end"}},
      {"stray bytes fused to an event line before a piece",
       {kCallOpen, kCallHead, garbage + "event: content_block_delta\n" + kCallMiddle, kCallTail, kCallStop,
        delta_stop("tool_use"), kStop},
       {"tool:1:t1:bash:", R"(tool:1:-:-:{"command":"ec)", kBroken, "end"}},
      {"stray bytes fused to the call's block stop",
       {kCallOpen, kCallHead, kCallMiddle, kCallTail, garbage + kCallStop, delta_stop("tool_use"), kStop},
       {"tool:1:t1:bash:", R"(tool:1:-:-:{"command":"ec)", "tool:1:-:-:ho ", R"(tool:1:-:-:step 3"})", kBroken, "end"}},
      {"the call's block start lost: its first piece breaks the reply",
       {kTextOpen, kTextStop, garbage + kCallOpen, kCallHead, kCallTail, kCallStop, delta_stop("tool_use"), kStop},
       {"text:Hi", kBroken, "end"}},
      {"the dialect's own lines inside the call",
       {kCallOpen, "event: content_block_delta\n", kCallHead, ": keep-alive\n\nid: 4\nretry: 100\nevent\n",
        kCallMiddle, kCallTail, kCallStop, "event: message_delta\n", delta_stop("tool_use"), kStop},
       {"tool:1:t1:bash:", R"(tool:1:-:-:{"command":"ec)", "tool:1:-:-:ho ", R"(tool:1:-:-:step 3"})",
        "finish:tool_calls", "end"}},
      {"text reply: the fused line is skipped",
       {kTextOpen, garbage + sse(R"j({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"?"}})j"),
        sse(R"j({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"!"}})j"), kTextStop,
        delta_stop("end_turn"), kStop},
       {"text:Hi", "text:!", "finish:stop", "end"}},
      {"after the finish a call reply skips it",
       {kCallOpen, kCallTail, kCallStop, delta_stop("tool_use"), garbage + kStop},
       {"tool:1:t1:bash:", R"(tool:1:-:-:step 3"})", "finish:tool_calls", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.lines), c.expected);
  }
}

std::vector<std::string> thinking_reply(const std::vector<std::string>& ids, std::string_view block0_type = "thinking") {
  std::vector<std::string> lines;
  lines.push_back(sse(fmt::format(R"j({{"type":"content_block_start","index":0,"content_block":{{"type":"{}","thinking":""}}}})j",
                                   block0_type)));
  lines.push_back(sse(R"j({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"let me "}})j"));
  lines.push_back(sse(R"j({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"think"}})j"));
  lines.push_back(sse(R"j({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"SIG"}})j"));
  lines.push_back(sse(R"j({"type":"content_block_stop","index":0})j"));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    lines.push_back(sse(fmt::format(
        R"j({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"{}","name":"bash","input":{{}}}}}})j",
        i + 1, ids[i])));
    lines.push_back(sse(fmt::format(
        R"j({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{{\"n\":{}}}"}}}})j",
        i + 1, i)));
    lines.push_back(sse(fmt::format(R"j({{"type":"content_block_stop","index":{}}})j", i + 1)));
  }
  lines.push_back(delta_stop(ids.empty() ? "end_turn" : "tool_use"));
  lines.push_back(kStop);
  return lines;
}

TEST(AnthropicStream, ThinkingCacheStoresRebuiltBlocks) {
  auto cache = std::make_shared<ThinkingCache>();
  run(thinking_reply({"a1", "b.2"}), ScriptedBody::Then::end, cache);
  ASSERT_EQ(cache->entries.size(), 1u);
  EXPECT_EQ(cache->entries[0].key, "a1,b_2");
  ASSERT_EQ(cache->entries[0].blocks.size(), 3u);
  EXPECT_EQ(util::json::dump(cache->entries[0].blocks[0]),
            R"j({"signature":"SIG","thinking":"let me think","type":"thinking"})j");
  EXPECT_EQ(util::json::dump(cache->entries[0].blocks[2]),
            R"j({"id":"b.2","input":{"n":1},"name":"bash","type":"tool_use"})j");

  // Same key again: replaced, not duplicated.
  run(thinking_reply({"a1", "b.2"}), ScriptedBody::Then::end, cache);
  EXPECT_EQ(cache->entries.size(), 1u);
  // No tool call, or no block typed exactly "thinking": nothing stored.
  run(thinking_reply({}), ScriptedBody::Then::end, cache);
  run(thinking_reply({"z"}, "redacted_thinking"), ScriptedBody::Then::end, cache);
  EXPECT_EQ(cache->entries.size(), 1u);
}

TEST(AnthropicStream, ThinkingCacheKeepsAtMost256) {
  auto cache = std::make_shared<ThinkingCache>();
  for (int i = 0; i < 257; ++i) cache->store({fmt::format("k{}", i), {}});
  ASSERT_EQ(cache->entries.size(), 256u);
  EXPECT_EQ(cache->entries.front().key, "k1");
  EXPECT_EQ(cache->entries.back().key, "k256");
}

TEST(AnthropicStream, LongTextIsReassembledInPlace) {
  // Many small pieces into one block: the stored block holds them all.
  std::vector<std::string> lines = {
      sse(R"j({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})j")};
  std::string expected;
  for (int i = 0; i < 5000; ++i) {
    lines.push_back(sse(R"j({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"ab"}})j"));
    expected += "ab";
  }
  lines.push_back(sse(R"j({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t","name":"x"}})j"));
  lines.push_back(delta_stop("tool_use"));
  auto cache = std::make_shared<ThinkingCache>();
  auto out = run(lines, ScriptedBody::Then::end, cache);
  EXPECT_EQ(out.size(), 5000u + 3u);
  ASSERT_EQ(cache->entries.size(), 1u);
  EXPECT_EQ(cache->entries[0].blocks[0]["thinking"], expected);
}

}  // namespace
}  // namespace tarnwick::provider
