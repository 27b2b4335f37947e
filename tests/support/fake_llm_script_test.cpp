/*
 * Checks the script parser from JSON text or a file down to the structs it fills, and the mapping
 * between endpoints, paths and names. Most cases hand a literal to the parser and then either read
 * the parsed values back field by field or look for a fragment in the error message. A result is
 * asserted before its value or error is used, so an unexpected outcome ends that test instead of
 * reading something absent. The tests share no state; the one that needs files makes its own
 * temporary directory and removes it at the end.
 */
#include "fake_llm_script.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace tarnwick::fake_llm {
namespace {

// Matching works on whole trailing segments: a prefix such as /api/v1 is accepted and a final
// slash is ignored. "/v1/xmessages" must stay unknown although it ends in the letters "messages",
// and so must "/v1/models/gpt-4", where "models" is not the last segment.
TEST(FakeLlmScript, EndpointIsToldFromTheEndOfThePath) {
  struct Case {
    const char* path;
    Endpoint want;
  };
  const Case cases[] = {
      {"/chat/completions", Endpoint::chat_completions},
      {"/v1/chat/completions", Endpoint::chat_completions},
      {"/api/v1/chat/completions/", Endpoint::chat_completions},
      {"/messages", Endpoint::messages},
      {"/v1/messages", Endpoint::messages},
      {"/v1/xmessages", Endpoint::unknown},
      {"/decisions", Endpoint::decisions},
      {"/api/v1/decisions", Endpoint::decisions},
      {"/models", Endpoint::models},
      {"/v1/models", Endpoint::models},
      {"/api/ps", Endpoint::running_models},
      {"/", Endpoint::unknown},
      {"/v1/models/gpt-4", Endpoint::unknown},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint_for_path(c.path), c.want) << c.path;
  // Names must survive a round trip through both functions, and that includes unknown. The list is
  // written by hand, so a new endpoint is covered only once it is added here.
  for (Endpoint e : {Endpoint::chat_completions, Endpoint::messages, Endpoint::decisions,
                     Endpoint::models, Endpoint::running_models, Endpoint::unknown}) {
    EXPECT_EQ(endpoint_from_name(endpoint_name(e)), e);
  }
  // A name has to match in full. A failed lookup gives nullopt, which differs from
  // Endpoint::unknown, a value with a name of its own.
  EXPECT_EQ(endpoint_from_name("chat"), std::nullopt);
}

// Related members get different numbers so that a value stored in the wrong field fails:
// head_delay_ms to cut_after_bytes run from 1 to 5. The second rule covers the null forms and the
// decision members.
TEST(FakeLlmScript, ParsesEveryMember) {
  // In a raw string the \n sequences are JSON escapes. The parser, not the C++ compiler, turns
  // them into newlines.
  auto script = parse_script_text(R"({
    "rules": [
      {"match": {"endpoint": "messages", "path": "/v1/messages", "model": "m",
                 "request_index": 2, "last_user": "hello", "system": "You are"},
       "times": 3,
       "text": "hi", "text_pieces": 4, "reasoning": "hmm", "reasoning_pieces": 2,
       "reasoning_field": "reasoning", "signature": "sig",
       "tool_calls": [{"id": "c1", "name": "read", "arguments": {"path": "a"}, "pieces": 3},
                      {"name": "bash", "arguments": "{not json"}],
       "finish_reason": "length", "stop_reason": "max_tokens",
       "usage": {"input": 100, "output": 7, "cached": 40, "cache_write": 5,
                 "cache_style": "hit_tokens"},
       "omit_usage": true, "raw_usage": {"prompt_tokens": 1}, "usage_in_finish": true,
       "omit_done": true, "model": "other",
       "status": 429, "headers": {"retry-after": "5"}, "body": {"error": "x"},
       "content_type": "text/plain",
       "raw": ["data: a\n\n", {"bytes": "b", "delay_ms": 7}, {"hex": "e2 82"}],
       "stream_error": {"type": "overloaded_error"},
       "head_delay_ms": 1, "chunk_delay_ms": 2, "stall_after_bytes": 3, "stall_ms": 4,
       "cut_after_bytes": 5, "cut_style": "reset", "end": "hold"},
      {"repeat": true, "finish_reason": null,
       "decision": {"kind": "build", "kind_confidence": null, "size": "large",
                    "size_confidence": 0.95, "output": "web_page", "skill": "s",
                    "skill_probability": 0.5, "model": "dm", "cost": 0.001}}
    ],
    "default": {"steps": 2, "tool": "write", "arguments": {"path": "x"}, "text": "bye"},
    "models": [{"id": "m", "context_length": 131072}],
    "running_models": [{"name": "m:latest", "context_length": 4096}],
    "decision": {"kind": "fix"},
    "role_probe": "drop"
  })");
  ASSERT_TRUE(script) << script.error().one_line();
  ASSERT_EQ(script->rules.size(), 2u);

  const Rule& r = script->rules[0];
  EXPECT_EQ(r.match.endpoint, Endpoint::messages);
  EXPECT_EQ(r.match.path, "/v1/messages");
  EXPECT_EQ(r.match.model, "m");
  EXPECT_EQ(r.match.request_index, 2u);
  EXPECT_EQ(r.match.last_user, "hello");
  EXPECT_EQ(r.match.system, "You are");
  EXPECT_EQ(r.times, 3u);
  const Response& resp = r.response;
  EXPECT_EQ(resp.reply.text, "hi");
  EXPECT_EQ(resp.reply.text_pieces, 4u);
  EXPECT_EQ(resp.reply.reasoning, "hmm");
  EXPECT_EQ(resp.reply.reasoning_pieces, 2u);
  EXPECT_EQ(resp.reply.reasoning_field, ReasoningField::reasoning);
  EXPECT_EQ(resp.reply.signature, "sig");
  ASSERT_EQ(resp.reply.tool_calls.size(), 2u);
  EXPECT_EQ(resp.reply.tool_calls[0].id, "c1");
  // Arguments written as an object are stored as compact JSON text. Those written as a string are
  // kept as they are, which lets a script send malformed arguments such as "{not json".
  EXPECT_EQ(resp.reply.tool_calls[0].arguments, R"({"path":"a"})");
  EXPECT_EQ(resp.reply.tool_calls[0].pieces, 3u);
  EXPECT_EQ(resp.reply.tool_calls[1].arguments, "{not json");
  EXPECT_EQ(resp.reply.finish_reason, "length");
  EXPECT_EQ(resp.reply.stop_reason, "max_tokens");
  ASSERT_TRUE(resp.reply.usage);
  EXPECT_EQ(resp.reply.usage->input, 100u);
  EXPECT_EQ(resp.reply.usage->cached, 40u);
  EXPECT_EQ(resp.reply.usage->cache_write, 5u);
  EXPECT_EQ(resp.reply.usage->cache_style, CacheStyle::hit_tokens);
  EXPECT_TRUE(resp.reply.omit_usage);
  // The extra parentheses keep the macro from splitting its argument at the commas inside the
  // braces.
  EXPECT_EQ(resp.reply.raw_usage, (json{{"prompt_tokens", 1}}));
  EXPECT_TRUE(resp.reply.usage_in_finish);
  EXPECT_TRUE(resp.reply.omit_done);
  EXPECT_EQ(resp.reply.model, "other");
  EXPECT_EQ(resp.status, 429);
  ASSERT_EQ(resp.headers.size(), 1u);
  EXPECT_EQ(resp.headers[0], (std::pair<std::string, std::string>{"retry-after", "5"}));
  EXPECT_EQ(resp.body, R"({"error":"x"})");
  EXPECT_EQ(resp.content_type, "text/plain");
  ASSERT_TRUE(resp.raw);
  ASSERT_EQ(resp.raw->size(), 3u);
  // A plain string in "raw" is a piece of bytes by itself; the object form can also carry a delay
  // or give its bytes in hex.
  EXPECT_EQ((*resp.raw)[0].bytes, "data: a\n\n");
  EXPECT_EQ((*resp.raw)[1].delay, Millis(7));
  // Spaces between hex digits are skipped. These two bytes are the start of a three-byte UTF-8
  // sequence, which a JSON string could not express.
  EXPECT_EQ((*resp.raw)[2].bytes, "\xe2\x82");
  EXPECT_EQ(resp.stream_error, (json{{"type", "overloaded_error"}}));
  EXPECT_EQ(resp.head_delay, Millis(1));
  EXPECT_EQ(resp.chunk_delay, Millis(2));
  EXPECT_EQ(resp.stall_after_bytes, 3u);
  EXPECT_EQ(resp.stall_for, Millis(4));
  EXPECT_EQ(resp.cut_after_bytes, 5u);
  EXPECT_EQ(resp.cut_style, CutStyle::reset);
  EXPECT_EQ(resp.end, End::hold);

  const Rule& r2 = script->rules[1];
  // "repeat" has no field of its own here: it is stored as a special value of times.
  EXPECT_EQ(r2.times, Rule::forever);
  // A null finish reason becomes a set but empty string. That differs from leaving it out, where
  // finish_reason_of derives one from the reply.
  EXPECT_EQ(r2.response.reply.finish_reason, "");
  ASSERT_TRUE(r2.response.decision);
  EXPECT_EQ(r2.response.decision->kind, "build");
  // Null is stored as no value, and render_decision then leaves the confidence out of the answer.
  EXPECT_EQ(r2.response.decision->kind_confidence, std::nullopt);
  EXPECT_EQ(r2.response.decision->size_confidence, 0.95);
  EXPECT_EQ(r2.response.decision->cost, 0.001);

  EXPECT_EQ(script->default_reply.steps, 2u);
  EXPECT_EQ(script->default_reply.tool, "write");
  EXPECT_EQ(script->default_reply.arguments, R"({"path":"x"})");
  EXPECT_EQ(script->default_reply.text, "bye");
  ASSERT_EQ(script->models.size(), 1u);
  EXPECT_EQ(script->models[0].id, "m");
  // Members other than "id" are collected in extra, which render_models copies into the model's
  // entry.
  EXPECT_EQ(script->models[0].extra, (json{{"context_length", 131072}}));
  ASSERT_EQ(script->running_models.size(), 1u);
  EXPECT_EQ(script->running_models[0].name, "m:latest");
  EXPECT_EQ(script->decision.kind, "fix");
  EXPECT_EQ(script->role_probe, RoleProbe::drop);
}

// A top-level list stands for an object that has only "rules". A rule without "times" applies
// once, while an explicit 0 is kept and not taken as unset. With 0 default steps, default_turn
// answers with the text straight away.
TEST(FakeLlmScript, AListIsTheRulesAndDefaultsStay) {
  auto script = parse_script_text(R"([{"text": "a"}, {"text": "b", "times": 0}])");
  ASSERT_TRUE(script) << script.error().one_line();
  ASSERT_EQ(script->rules.size(), 2u);
  EXPECT_EQ(script->rules[0].times, 1u);
  EXPECT_EQ(script->rules[1].times, 0u);
  EXPECT_EQ(script->default_reply.steps, 0u);
  EXPECT_EQ(script->default_reply.text, "Done.");
  ASSERT_EQ(script->models.size(), 1u);
  EXPECT_EQ(script->models[0].id, "fake-model");
  EXPECT_EQ(script->role_probe, RoleProbe::answer);
}

// Messages start with the place of the mistake, written as a path such as
// rules[0].tool_calls[0].pieces. Unknown members are errors too, so a misspelt key cannot be
// ignored silently.
TEST(FakeLlmScript, MistakesAreNamedWithTheirPlace) {
  struct Case {
    const char* text;
    // A fragment that may stand anywhere in the one-line message, so rows can leave out the tail
    // of a long one.
    const char* error;
  };
  const Case cases[] = {
      {R"({"rulez": []})", "script: unknown member \"rulez\""},
      {R"([{"txt": "a"}])", "rules[0]: unknown member \"txt\""},
      {R"([{}, {"text_pieces": -1}])", "rules[1].text_pieces: expected a non-negative integer"},
      {R"([{"text_pieces": 1.5}])", "rules[0].text_pieces: expected a non-negative integer"},
      {R"([{"tool_calls": [{"name": "x", "pieces": "2"}]}])",
       "rules[0].tool_calls[0].pieces: expected a non-negative integer, found string"},
      {R"([{"match": {"endpoint": "chat"}}])", "rules[0].match.endpoint: expected one of"},
      {R"([{"match": {"last_user": 3}}])", "rules[0].match.last_user: expected a string"},
      {R"([{"end": "never"}])", "rules[0].end: expected one of \"complete\", \"cut\", \"hold\""},
      {R"([{"status": 42}])", "rules[0].status: expected an HTTP status"},
      {R"([{"headers": {"retry-after": 5}}])", "rules[0].headers.retry-after: expected a string"},
      {R"([{"raw": [{"hex": "abc"}]}])", "rules[0].raw[0].hex: odd number of hex digits"},
      {R"([{"raw": [{"hex": "zz"}]}])", "rules[0].raw[0].hex: 'z' is not a hex digit"},
      {R"([{"raw": [{"bytes": "a", "hex": "61"}]}])", "rules[0].raw[0]: give either"},
      {R"([{"times": 2, "repeat": true}])", "rules[0]: give either \"times\" or \"repeat\""},
      {R"([{"usage": {"inputs": 1}}])", "rules[0].usage: unknown member \"inputs\""},
      {R"({"models": [{"context_length": 5}]})", "models[0]: expected a string member \"id\""},
      {R"({"role_probe": "maybe"})", "role_probe: expected one of"},
      {R"("text")", "script: expected a list of rules or an object, found string"},
      {R"([{"text": "a")", "reading the script: invalid JSON"},
  };
  for (const auto& c : cases) {
    auto script = parse_script_text(c.text);
    // Stops at the first script that parses by mistake, because the next lines need an error to
    // read.
    ASSERT_FALSE(script) << c.text;
    EXPECT_NE(script.error().one_line().find(c.error), std::string::npos)
        << c.text << "\n  got: " << script.error().one_line();
  }
}

TEST(FakeLlmScript, LoadsAFileAndNamesItInErrors) {
  // mkdtemp replaces the six X characters in place, so the name must end with them and the string
  // must be writable.
  std::string tmpl = (std::filesystem::temp_directory_path() / "fake-llm-script-XXXXXX").string();
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  // Built only after mkdtemp has put the real name into tmpl.
  std::filesystem::path dir = tmpl;
  auto good = dir / "good.json";
  auto bad = dir / "bad.json";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before it is loaded.
  std::ofstream(good) << R"({"rules": [{"text": "from file"}]})";
  std::ofstream(bad) << R"({"rules": [{"text": 1}]})";

  auto loaded = load_script_file(good);
  ASSERT_TRUE(loaded) << loaded.error().one_line();
  EXPECT_EQ(loaded->rules.at(0).response.reply.text, "from file");

  auto broken = load_script_file(bad);
  ASSERT_FALSE(broken);
  // The error has to carry both the file's path and the place inside the script.
  EXPECT_TRUE(broken.error().mentions(bad.string()));
  EXPECT_TRUE(broken.error().mentions("rules[0].text: expected a string"));

  auto missing = load_script_file(dir / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().mentions("cannot open the script"));

  std::filesystem::remove_all(dir);
}

// These entry points take parsed JSON instead of text, and accept one rule or one response without
// the surrounding script.
TEST(FakeLlmScript, SingleRulesAndResponsesParseAlone) {
  auto rule = parse_rule(json::parse(R"({"match": {"model": "m"}, "text": "x"})"));
  ASSERT_TRUE(rule) << rule.error().one_line();
  EXPECT_EQ(rule->match.model, "m");

  auto resp = parse_response(json::parse(R"({"status": 503, "headers": {"retry-after": "1"}})"));
  ASSERT_TRUE(resp) << resp.error().one_line();
  EXPECT_EQ(resp->status, 503);

  // "match" belongs to a rule, so a bare response rejects it, and the place in the message starts
  // at "response".
  auto wrong = parse_response(json::parse(R"({"match": {}})"));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().mentions("response: unknown member \"match\""));
}

}  // namespace
}  // namespace tarnwick::fake_llm
