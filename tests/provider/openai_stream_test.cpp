/*
 * Feeds scripted byte chunks to the OpenAI reply stream and compares the events that come out,
 * written as short strings, with expected lists. Most stream cases go through run(), which joins a
 * chunk script, an ending for the body and a set of short limits, then drains the stream to its
 * end. Other tests call the layers below directly: the line reader that cuts bytes into lines, the
 * check for field lines, and the parser that turns one line into events. The log sink and the
 * count of unreadable lines outlive a single test, so the test that uses them resets the count
 * first and puts the quiet sink back afterwards.
 */
#include "provider/openai_stream.h"

#include <gtest/gtest.h>

#include "quiet_log.h"

#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "provider/provider_log.h"
#include "test_body_source.h"

namespace tarnwick::provider {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedBody;
using testing::ScriptedChunk;
using testing::scripted;
using testing::drain;
using testing::show;


// The order of the limits matters. Keep-alive-only (300 ms) is below idle (400 ms), and the grace
// after a finish (150 ms) is below both, so a finished reply on an open connection ends as
// complete before either stall limit can fire.
OpenAiStreamLimits fast_limits() {
  OpenAiStreamLimits l;
  l.stream_idle_limit = 400ms;
  l.keepalive_only_limit = 300ms;
  l.finish_grace = 150ms;
  return l;
}

// The chunks are taken by value because the script is moved into the body; callers can pass a
// const case and keep it. The argument then says what the body does once the chunks are used up:
// close, stay silent or fail.
std::vector<std::string> run(std::deque<ScriptedChunk> chunks, ScriptedBody::Then then = ScriptedBody::Then::end,
                             OpenAiStreamLimits limits = fast_limits()) {
  auto s = openai_event_stream(scripted(std::move(chunks), then), limits);
  return drain(*s);
}

const std::string kText = R"(data: {"choices":[{"delta":{"content":"Hi"}}]})" "\n\n";
const std::string kStop = R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})" "\n\n";
// Carries no choices and comes after the finish, which is why the stream has to hold a finish back
// for a while. It shows as usage:10/0/0/2: prompt, cache read, cache write and completion tokens.
const std::string kUsage = R"(data: {"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":2}})" "\n\n";
const std::string kDone = "data: [DONE]\n\n";

// One scripted reply. Each chunk is a separate delivery from the body, so where the chunks are cut
// is part of the case, and expected lists the events in exact order, closing with "end".
struct StreamCase {
  const char* name;
  std::deque<ScriptedChunk> chunks;
  ScriptedBody::Then then;
  std::vector<std::string> expected;
};

// The finish is held until [DONE], the close or the grace, so usage comes out ahead of it even
// when it arrives later: text, stop, usage gives text, usage, finish. Once a finish is held,
// further text and a second finish are dropped. A close with no finish is an error, but [DONE]
// alone ends the reply cleanly, as the CRLF case shows. An error ends the stream too, and usage
// seen before it is still handed out after it.
TEST(OpenAiStream, ScriptedBodies) {
  const std::vector<StreamCase> cases = {
      {"normal", {{kText}, {kStop}, {kUsage}, {kDone}}, ScriptedBody::Then::end,
       {"text:Hi", "usage:10/0/0/2", "finish:stop", "end"}},
      {"no [DONE], connection held open: ends after the grace",
       {{kText}, {kStop}, {kUsage}}, ScriptedBody::Then::hang,
       {"text:Hi", "usage:10/0/0/2", "finish:stop", "end"}},
      {"usage before finish in one chunk",
       {{R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":1}})"
         "\n"},
        {kDone}},
       ScriptedBody::Then::end, {"usage:3/0/0/1", "finish:stop", "end"}},
      {"pieces and a second finish after the finish are dropped",
       {{kStop}, {kText}, {R"(data: {"choices":[{"delta":{},"finish_reason":"length"}]})" "\n"}, {kDone}},
       ScriptedBody::Then::end, {"finish:stop", "end"}},
      {"close before finish: text first, then the error",
       {{kText}}, ScriptedBody::Then::end,
       {"text:Hi", "error:provider stream ended early: the connection closed before the reply was finished", "end"}},
      {"close after finish without [DONE] is complete", {{kText}, {kStop}}, ScriptedBody::Then::end,
       {"text:Hi", "finish:stop", "end"}},
      {"last line without line feed carries the finish",
       {{kText}, {R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"}}, ScriptedBody::Then::end,
       {"text:Hi", "finish:stop", "end"}},
      {"in-stream error object after text; usage seen so far follows",
       {{kText}, {kUsage}, {R"(data: {"error":{"message":"overloaded","code":"server_busy"}})" "\n"}},
       ScriptedBody::Then::hang, {"text:Hi", "error:provider error: server_busy: overloaded", "usage:10/0/0/2", "end"}},
      {"body error", {{kText}}, ScriptedBody::Then::fail, {"text:Hi", "error:stream error: connection reset", "end"}},
      {"tool call from three pieces",
       {{R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"call_1","function":{"name":"bash"}}]}}]})" "\n"},
        {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"{\"cmd\":"}}]}}]})" "\n"},
        {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"ls\"}"}}]}}]})" "\n"},
        {R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})" "\n"},
        {kDone}},
       ScriptedBody::Then::end,
       {"tool:0:call_1:bash:", R"(tool:0:-:-:{"cmd":)", R"(tool:0:-:-:"ls"})", "finish:tool_calls", "end"}},
      {"event and id lines count as data and yield nothing",
       {{"event: message\nid: 7\n"}, {kText}, {kStop}, {kDone}}, ScriptedBody::Then::end,
       {"text:Hi", "finish:stop", "end"}},
      {"CRLF line ends", {{"data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n\r\n"}, {"data: [DONE]\r\n"}},
       ScriptedBody::Then::end, {"text:a", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.chunks, c.then), c.expected);
  }
}

TEST(OpenAiStream, LinesSplitAtEveryPosition) {
  const std::string body = kText + std::string("data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"r\\u00e9\"}}]}\r\n") +
                           kStop + kUsage + kDone;
  const std::vector<std::string> expected = {"text:Hi", "reasoning:ré", "usage:10/0/0/2", "finish:stop", "end"};
  // The first and last cut leave one chunk empty, which must not be taken for the end of the body.
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SCOPED_TRACE(cut);
    // ASSERT stops at the first cut that goes wrong; otherwise one fault could be reported for
    // nearly every position.
    ASSERT_EQ(run({{body.substr(0, cut)}, {body.substr(cut)}}), expected);
  }
  // And one byte at a time.
  std::deque<ScriptedChunk> bytes;
  for (char ch : body) bytes.push_back({std::string(1, ch)});
  EXPECT_EQ(run(bytes), expected);
}

// The messages say 0s because the limits under test are fractions of a second and the text gives
// whole seconds.
TEST(OpenAiStream, Stalls) {
  // Silence: the idle limit.
  EXPECT_EQ(run({{kText}}, ScriptedBody::Then::hang),
            (std::vector<std::string>{"text:Hi", "error:provider stream stalled: no data for 0s", "end"}));
  // Keep-alive comments only, past the keep-alive limit.
  std::deque<ScriptedChunk> pings = {{kText}};
  // Each 60 ms gap is far below the 400 ms idle limit, so only the keep-alive limit can fire. The
  // fifth ping reaches 300 ms, and eight pings (480 ms) leave some margin.
  for (int i = 0; i < 8; ++i) pings.push_back({": ping\n", 60ms});
  EXPECT_EQ(run(pings, ScriptedBody::Then::hang),
            (std::vector<std::string>{"text:Hi",
                                      "error:provider stream stalled: only keep-alive messages for 0s, no reply data",
                                      "end"}));
  // An unreadable data line in between counts as reply data and resets the
  // clock: the 180 ms on each side of it stay clear of the 300 ms limit,
  // while the 360 ms in all would pass it.
  std::deque<ScriptedChunk> mixed = {{kText}};
  for (int i = 0; i < 2; ++i) mixed.push_back({": ping\n", 60ms});
  mixed.push_back({"data: {not json\n", 60ms});
  for (int i = 0; i < 2; ++i) mixed.push_back({": ping\n", 60ms});
  // This gap completes the second stretch: two pings and the finish, 3 x 60 = 180 ms after the
  // unreadable line. That line itself is skipped because no tool call has started.
  mixed.push_back({kStop, 60ms});
  mixed.push_back({kDone});
  EXPECT_EQ(run(mixed), (std::vector<std::string>{"text:Hi", "finish:stop", "end"}));
}

TEST(OpenAiStream, SlowBytesNeverTimeOutWhileEachGapIsShort) {
  // One line, one byte every 40 ms against a 400 ms idle limit: ~1.6 s in total.
  std::deque<ScriptedChunk> drip;
  const std::string body = R"(data: {"choices":[{"delta":{"content":"slow"}}]})" "\n" + kStop + kDone;
  // The first 40 bytes all belong to the first line, so for 1.6 s no whole line arrives. That is
  // past the keep-alive limit of 300 ms as well, so neither limit may run from the last complete
  // line. The rest of the body then follows in one chunk.
  for (std::size_t i = 0; i < 40; ++i) drip.push_back({body.substr(i, 1), 40ms});
  drip.push_back({body.substr(40)});
  EXPECT_EQ(run(drip), (std::vector<std::string>{"text:slow", "finish:stop", "end"}));
}

// No value means the line gave nothing to read: another field, or data of the wrong shape. An
// empty list means a readable data line without events. A null content counts as absent, while a
// null delta or tool_calls makes the line unreadable. When reasoning_content is present it wins
// over reasoning, even if empty. Of the two cache counts the larger is used: 40 and 64 give 64 in
// either order. All-zero usage gives no event, and events within a line come as text, usage,
// finish.
TEST(OpenAiStream, ParseLineRules) {
  struct Case {
    const char* line;
    std::optional<std::vector<std::string>> events;  // none: nothing / unreadable
    bool done = false;
  };
  const std::vector<Case> cases = {
      {"event: x", std::nullopt},
      {"Data: {}", std::nullopt},
      {"data:", std::vector<std::string>{}},
      {"data: [DONE]", std::vector<std::string>{}, true},
      {R"(data: {"choices":[{"delta":{"reasoning_content":"","reasoning":"r"}}]})", std::vector<std::string>{}},
      {R"(data: {"choices":[{"delta":{"reasoning":"r"}}]})", std::vector<std::string>{"reasoning:r"}},
      {R"(data: {"choices":[{"delta":{"content":null,"reasoning":null}}]})", std::vector<std::string>{}},
      {R"(data: {"choices":[{"delta":null}]})", std::nullopt},
      {R"(data: {"choices":[{"delta":{"tool_calls":null}}]})", std::nullopt},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"id":"x"}]}}]})", std::nullopt},
      {R"(data: {"choices":[{"delta":{"content":5}}]})", std::nullopt},
      {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":1}]}}]})", std::vector<std::string>{"tool:1:-:-:"}},
      {R"(data: {"usage":{"prompt_tokens":0,"completion_tokens":0}})", std::vector<std::string>{}},
      {R"(data: {"usage":{"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":40},"prompt_cache_hit_tokens":64}})",
       std::vector<std::string>{"usage:5/64/0/0"}},
      {R"(data: {"usage":{"prompt_tokens":5,"prompt_tokens_details":{"cached_tokens":64,"cache_write_tokens":3},"prompt_cache_hit_tokens":40}})",
       std::vector<std::string>{"usage:5/64/3/0"}},
      {R"(data: {"choices":[{"delta":{"content":"a"},"finish_reason":"stop"}],"usage":{"prompt_tokens":1,"completion_tokens":1}})",
       std::vector<std::string>{"text:a", "usage:1/0/0/1", "finish:stop"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parse_openai_sse_line(c.line);
    // Without a value there are no events to compare, and going on would dereference an empty
    // optional.
    if (!c.events) {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value());
    std::vector<std::string> got;
    for (const auto& e : parsed->events) got.push_back(show(e));
    EXPECT_EQ(got, *c.events);
    // "data:" and "data: [DONE]" both give an empty event list; only this flag tells them apart.
    EXPECT_EQ(parsed->done, c.done);
  }
}

// The text is a label, then the message. The label is code if that is a string, else type: code
// 429 with type throttle gives throttle. It is left out when the message already contains it.
// Without a message member the whole error value is used as JSON, and 500 characters of message
// are cut to 400.
TEST(OpenAiStream, InStreamErrorDetails) {
  const std::string long_msg(500, 'x');
  struct Case {
    std::string error;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {R"({"message":"slow down","code":"rate_limit"})", "provider error: rate_limit: slow down"},
      {R"({"message":"slow down","code":429,"type":"throttle"})", "provider error: throttle: slow down"},
      {R"({"message":"rate_limit hit","code":"rate_limit"})", "provider error: rate_limit hit"},
      // The whole object is the message, so it already holds the label.
      {R"({"code":"x"})", R"(provider error: {"code":"x"})"},
      {"\"plain\"", "provider error: \"plain\""},
      {"{\"message\":\"" + long_msg + "\"}", "provider error: " + long_msg.substr(0, 400)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The body stays open after the error line, so the stream has to end on the error itself;
    // waiting for more would add a stall or never reach the expected end.
    auto got = run({{"data: {\"error\":" + c.error + "}\n"}}, ScriptedBody::Then::hang);
    EXPECT_EQ(got, (std::vector<std::string>{"error:" + c.expected, "end"}));
  }
  // A null error member is an ordinary line.
  EXPECT_EQ(run({{R"(data: {"error":null,"choices":[{"delta":{"content":"a"}}]})" "\n"}, {kStop}, {kDone}}),
            (std::vector<std::string>{"text:a", "finish:stop", "end"}));
}

TEST(OpenAiStream, UnreadableLinesAreLoggedFiveTimesAtMost) {
  std::mutex mu;
  std::vector<std::string> lines;
  // The sink holds references to mu and lines, both locals of this test, so it must be replaced
  // before the test returns.
  set_log_sink([&](std::string_view line, bool) {
    std::lock_guard lk(mu);
    lines.emplace_back(line);
  });
  // The count is shared by every parse in the process. Without this reset, unreadable lines from
  // earlier tests could use up the five log entries.
  reset_bad_sse_line_count();
  const std::string data(500, 'z');
  // Seven bad lines go past the limit of five: each one is still refused, only the logging stops.
  // The log entry gives the full size, 500 bytes, but quotes just the first 200.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(parse_openai_sse_line("data: " + data).has_value());
  // The quiet sink goes back before the checks, because a failing ASSERT_EQ returns at once and
  // would leave a sink that points at dead locals.
  testing::quiet_log();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0], "[provider] unreadable SSE data line (500 bytes): " + data.substr(0, 200));
}

// The pieces of one tool call, `echo step 3`, and the error of a reply
// that lost one of them.
const std::string kBroken = "error:provider stream broken: a data line of a reply that calls a tool could not be read";
// Puts members into a tool call piece of index 0 and ends the line. Doubled braces are fmt's way
// to write one brace; members is an argument, so its own braces pass through untouched. For
// example, "id":"c" gives data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c"}]}}]}.
std::string call_line(std::string_view members) {
  return fmt::format(R"(data: {{"choices":[{{"delta":{{"tool_calls":[{{"index":0,{}}}]}}}}]}})" "\n", members);
}
// Only this piece names the call. The later ones are tied to it by index 0 alone and show a dash
// for id and name, as in tool:0:-:-:ho.
const std::string kCallOpen = call_line(R"("id":"call_1","function":{"name":"bash","arguments":""})");
// Head, middle and tail join to {"command":"echo step 3"}. Without the middle they give
// {"command":"ecstep 3"}, which is still valid JSON, so a check of the joined arguments could not
// notice the loss.
const std::string kCallHead = call_line(R"("function":{"arguments":"{\"command\":\"ec"})");
const std::string kCallMiddle = call_line(R"("function":{"arguments":"ho "})");
const std::string kCallTail = call_line(R"("function":{"arguments":"step 3\"}"})");
const std::string kCallsDone = R"(data: {"choices":[{"delta":{},"finish_reason":"tool_calls"}]})" "\n";

// A data line that cannot be read is skipped in a text reply, and breaks a
// reply that streams a tool call: the pieces left around a lost one could
// still parse into a call the model never made ("ec" + "step 3").
TEST(OpenAiStream, UnreadableLineInsideAToolCallBreaksTheReply) {
  const std::string& broken = kBroken;
  const std::string& open = kCallOpen;
  const std::string& head = kCallHead;
  const std::string& tail = kCallTail;
  // The middle piece cut short, and the same piece with a member of the
  // wrong type: both are unreadable.
  const std::string cut = R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"function":{"arguments":"ho )" "\n";
  // Valid JSON, unlike the cut piece, but arguments must be a string, so the parser refuses the
  // whole line.
  const std::string mistyped = call_line(R"("function":{"arguments":7})");
  const std::string& calls_done = kCallsDone;
  // A reply breaks when it has both a lost line and a tool call piece before the finish, in either
  // order. With the loss first, the reply goes on as text until a call piece arrives, and that
  // piece is not handed out. With the call first, pieces already given out stay out and the tail
  // after the break yields nothing. Once the finish is held the call is complete, so a lost line
  // is skipped again.
  const std::vector<StreamCase> cases = {
      {"text reply: the line is skipped", {{kText}, {cut}, {kText}, {kStop}, {kDone}}, ScriptedBody::Then::end,
       {"text:Hi", "text:Hi", "finish:stop", "end"}},
      {"a cut piece while the call streams",
       {{kText}, {open}, {head}, {cut}, {tail}, {calls_done}, {kDone}}, ScriptedBody::Then::end,
       {"text:Hi", "tool:0:call_1:bash:", R"(tool:0:-:-:{"command":"ec)", broken, "end"}},
      {"a mistyped piece while the call streams", {{open}, {head}, {mistyped}, {tail}, {calls_done}, {kDone}},
       ScriptedBody::Then::end, {"tool:0:call_1:bash:", R"(tool:0:-:-:{"command":"ec)", broken, "end"}},
      {"a call that starts after a skipped line (its opening line may be the lost one)",
       {{kText}, {cut}, {head}, {tail}, {calls_done}, {kDone}}, ScriptedBody::Then::end, {"text:Hi", broken, "end"}},
      {"the same with the call and its finish on the last line, without a line feed",
       {{cut}, {R"(data: {"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c","function":{"name":"bash"}}]},)"
                R"("finish_reason":"tool_calls"}]})"}},
       ScriptedBody::Then::end, {broken, "end"}},
      {"after the finish a call reply skips as before",
       {{open}, {tail}, {calls_done}, {cut}, {kUsage}, {kDone}}, ScriptedBody::Then::end,
       {"tool:0:call_1:bash:", R"(tool:0:-:-:step 3"})", "usage:10/0/0/2", "finish:tool_calls", "end"}},
      {"usage seen before the break still follows the error",
       {{open}, {kUsage}, {cut}}, ScriptedBody::Then::end, {"tool:0:call_1:bash:", broken, "usage:10/0/0/2", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.chunks, c.then), c.expected);
  }
}

// Stray bytes without a line break fused to the front of a data line make
// a line that is no field line: the data line inside it is lost, so while a
// call streams the reply breaks as for an unreadable data line, and a text
// reply skips it as before. Field lines that carry no data do neither.
TEST(OpenAiStream, ALineThatIsNoFieldLineInsideAToolCallBreaksTheReply) {
  // The lone \x9c is not valid UTF-8, so the line reader turns it into U+FFFD. The text before the
  // first colon then ends in "qdata", which matches no field name.
  const std::string garbage = "\x9c\x07q";  // no line break: fused to what follows
  // Chunk borders do not matter: garbage at the end of one chunk still fuses with the line that
  // opens the next. "x:" in front gives the line a field name of x, so the data behind it is lost
  // as well. Comments, blank lines and a bare data or event line leave the call whole. After the
  // finish the fused usage line is skipped, which is why that case expects no usage event.
  const std::vector<StreamCase> cases = {
      {"stray bytes fused to a piece of the call's arguments",
       {{kCallOpen}, {kCallHead}, {garbage + kCallMiddle}, {kCallTail}, {kCallsDone}, {kDone}},
       ScriptedBody::Then::end, {"tool:0:call_1:bash:", R"(tool:0:-:-:{"command":"ec)", kBroken, "end"}},
      {"the same in the piece's chunk, behind the line before it",
       {{kCallOpen + kCallHead + garbage}, {kCallMiddle + kCallTail + kCallsDone + kDone}}, ScriptedBody::Then::end,
       {"tool:0:call_1:bash:", R"(tool:0:-:-:{"command":"ec)", kBroken, "end"}},
      {"a garbage name with a colon of its own",
       {{kCallOpen}, {kCallHead}, {"x:" + kCallMiddle}, {kCallTail}, {kCallsDone}, {kDone}}, ScriptedBody::Then::end,
       {"tool:0:call_1:bash:", R"(tool:0:-:-:{"command":"ec)", kBroken, "end"}},
      {"a stray line of its own while the call streams",
       {{kCallOpen}, {kCallHead}, {"ecstep 3\n"}, {kCallMiddle}, {kCallTail}, {kCallsDone}, {kDone}},
       ScriptedBody::Then::end, {"tool:0:call_1:bash:", R"(tool:0:-:-:{"command":"ec)", kBroken, "end"}},
      {"the call's opening piece lost: the call breaks the reply when it starts",
       {{kText}, {garbage + kCallOpen}, {kCallHead}, {kCallTail}, {kCallsDone}, {kDone}}, ScriptedBody::Then::end,
       {"text:Hi", kBroken, "end"}},
      {"field lines without data inside the call",
       {{kCallOpen}, {"event: delta\nid: 7\nretry: 1000\n: keep-alive\n\ndata\nevent\n"}, {kCallHead},
        {kCallMiddle}, {kCallTail}, {kCallsDone}, {kDone}},
       ScriptedBody::Then::end,
       {"tool:0:call_1:bash:", R"(tool:0:-:-:{"command":"ec)", "tool:0:-:-:ho ", R"(tool:0:-:-:step 3"})",
        "finish:tool_calls", "end"}},
      {"text reply: the fused line is skipped", {{kText}, {garbage + kText}, {kText}, {kStop}, {kDone}},
       ScriptedBody::Then::end, {"text:Hi", "text:Hi", "finish:stop", "end"}},
      {"after the finish a call reply skips it",
       {{kCallOpen}, {kCallTail}, {kCallsDone}, {garbage + kUsage}, {kDone}}, ScriptedBody::Then::end,
       {"tool:0:call_1:bash:", R"(tool:0:-:-:step 3"})", "finish:tool_calls", "end"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.chunks, c.then), c.expected);
  }
}

// A line passes if it is blank, starts with a colon, or has exactly data, event, id or retry
// before its first colon, or as the whole line when there is none. The match is on the full name
// and on case, so "dat", "datas", "Data" and "data " with a space all fail.
TEST(SseFieldLine, BlankCommentsAndTheFourFieldsOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"", true},           {":", true},           {": keep-alive", true}, {"data:", true},
      {"data: {}", true},   {"data:{}", true},     {"data", true},         {"event: ping", true},
      {"event", true},      {"id: 7", true},       {"id", true},           {"retry: 1000", true},
      {"retry", true},      {"x7data: {}", false}, {"\uFFFDdata: {}", false}, {"x:data: {}", false},
      {"Data: {}", false},  {"data : {}", false},  {"datas: {}", false},   {"dat", false},
      {"ids: 7", false},    {"ecstep 3", false},   {"{\"choices\":[]}", false},
  };
  for (const auto& [line, field] : cases) EXPECT_EQ(is_sse_field_line(line), field) << '"' << line << '"';
}

TEST(SseLineReader, LinesAndEnd) {
  // The chunks are cut across the lines on purpose. "b" waits in the buffer until "c" arrives and
  // they come out as "bc" without the CR. The second line feed gives an empty line, and "tail",
  // which has no line feed, is handed over with the end itself, so a last line is not lost.
  SseLineReader r(scripted({{"a\nb"}, {"c\r\n\n"}, {"tail"}}));
  auto l1 = r.read_line(1s);
  EXPECT_EQ(l1.kind, SseLine::line);
  EXPECT_EQ(l1.text, "a");
  auto l2 = r.read_line(1s);
  EXPECT_EQ(l2.text, "bc");
  auto l3 = r.read_line(1s);
  EXPECT_EQ(l3.kind, SseLine::line);
  EXPECT_EQ(l3.text, "");
  auto l4 = r.read_line(1s);
  EXPECT_EQ(l4.kind, SseLine::ended);
  EXPECT_EQ(l4.text, "tail");
}

TEST(SseLineReader, TimeoutKeepsBufferedBytes) {
  // "par" is there at once and the rest 200 ms later, so the 50 ms read runs out in the middle of
  // the line. The next read has to join both parts.
  SseLineReader r(scripted({{"par"}, {"tial\n", 200ms}}));
  EXPECT_EQ(r.read_line(50ms).kind, SseLine::timed_out);
  auto l = r.read_line(1s);
  EXPECT_EQ(l.kind, SseLine::line);
  EXPECT_EQ(l.text, "partial");
  // Invalid UTF-8 is replaced, never fatal.
  SseLineReader bad(scripted({{"x\xff\n"}}));
  // The single byte 0xFF becomes the three bytes of U+FFFD, and the x before it is kept.
  EXPECT_EQ(bad.read_line(1s).text, "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tarnwick::provider
