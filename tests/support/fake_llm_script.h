// Scripts for the fake model server: what it answers, and when.
//
// A `Script` is an ordered list of `Rule`s plus the defaults used when no
// rule matches. Each incoming request is matched against the rules in order;
// the first rule whose conditions all hold and that still has uses left
// answers it with its `Response` and uses one of its `times`. A rule that is
// used up stays in the list (so tests can inspect it) but matches nothing.
//
// One `Response` describes an answer independently of the wire format: the
// same reply is rendered as an OpenAI chat completion or an Anthropic message
// (the request's path decides), streamed as server-sent events or sent as one
// JSON body (the request's "stream" member decides).
//
// Scripts are plain values built in C++ (designated initialisers work) or
// loaded from JSON with `parse_script`; the JSON form is described at
// `parse_script` below and uses the field names of these structs.
//
// Plain value types; copy them freely. Nothing here is thread-aware: the
// server (fake_llm.h) keeps its script under its own lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"
#include "util/json.h"

namespace tarnwick::fake_llm {

using Millis = std::chrono::milliseconds;

// The resource a request asks for, told from the end of its path so that any
// prefix works: "/chat/completions", "/v1/chat/completions" and
// "/openai/v1/chat/completions" all are `chat_completions`.
enum class Endpoint {
  chat_completions,  // POST .../chat/completions (OpenAI dialect)
  messages,          // POST .../messages (Anthropic dialect)
  decisions,         // POST .../decisions (the decision model)
  models,            // GET .../models (model list)
  running_models,    // GET .../api/ps (Ollama-style running models)
  unknown,           // anything else: answered 404
};

// "chat_completions", "messages", "decisions", "models", "running_models",
// "unknown": the names used in JSON scripts and in the request log.
std::string_view endpoint_name(Endpoint e);
std::optional<Endpoint> endpoint_from_name(std::string_view name);
// The endpoint for a request path (without query).
Endpoint endpoint_for_path(std::string_view path);

// ---------------------------------------------------------------------------
// Replies of the model.

// One tool call of a reply.
struct ToolCall {
  // The call id sent to the client. Empty: generated as "call_<R>_<I>"
  // (OpenAI) or "toolu_<R>_<I>" (Anthropic), R being the request's log index
  // and I the call's position in the reply.
  std::string id{};
  // The tool (function) name.
  std::string name{};
  // The argument text exactly as the model would produce it. It need not be
  // valid JSON; the Anthropic non-streamed form, which needs an object, sends
  // {} when it is not a JSON object.
  std::string arguments = "{}";
  // Into how many fragments the argument text is split when streamed (cut on
  // code-point boundaries, as evenly as possible; never more fragments than
  // code points). 0 counts as 1.
  std::size_t pieces = 1;
};

// How cached prompt tokens are reported in the OpenAI dialect.
enum class CacheStyle {
  // "prompt_tokens_details": {"cached_tokens": cached, "cache_write_tokens":
  // cache_write} (OpenAI and most routers).
  details,
  // Top-level "prompt_cache_hit_tokens" and "prompt_cache_miss_tokens"
  // (DeepSeek style); `cache_write` is not reported.
  hit_tokens,
};

// Token counts of one reply.
struct Usage {
  // Every prompt token, cached ones included (OpenAI "prompt_tokens"). The
  // Anthropic form sends input - cached - cache_write as "input_tokens" plus
  // the two cache counts, so a client that adds them up gets `input` back.
  std::uint64_t input = 0;
  // Generated tokens ("completion_tokens" / "output_tokens").
  std::uint64_t output = 0;
  // Prompt tokens read from the provider's cache.
  std::uint64_t cached = 0;
  // Prompt tokens written to the provider's cache.
  std::uint64_t cache_write = 0;
  // OpenAI dialect only.
  CacheStyle cache_style = CacheStyle::details;
};

// Which delta member carries reasoning in the OpenAI dialect.
enum class ReasoningField { reasoning_content, reasoning };

// A model turn: what a successful chat call answers.
struct Reply {
  // Visible text; empty sends no text. Streamed in `text_pieces` deltas
  // (code-point boundaries; 0 counts as 1).
  std::string text{};
  std::size_t text_pieces = 1;

  // Reasoning ("thinking"); empty sends none. Streamed in `reasoning_pieces`
  // deltas. OpenAI: the delta (or message) member named by
  // `reasoning_field`. Anthropic: a "thinking" block at index 0, followed by
  // a signature delta with `signature` ("fake-signature" when empty).
  std::string reasoning{};
  std::size_t reasoning_pieces = 1;
  ReasoningField reasoning_field = ReasoningField::reasoning_content;
  std::string signature{};

  // Tool calls, in order, after the text.
  std::vector<ToolCall> tool_calls{};

  // The finish reason in OpenAI words ("stop", "length", "tool_calls",
  // "content_filter", or anything else, passed through). Unset: "tool_calls"
  // when the reply calls tools, else "stop". The empty string sends no
  // finish at all (OpenAI: no chunk with a finish_reason, null when not
  // streamed; Anthropic: "stop_reason": null).
  std::optional<std::string> finish_reason{};
  // The Anthropic stop reason. Unset: mapped from the finish reason (stop ->
  // end_turn, length -> max_tokens, tool_calls -> tool_use, content_filter ->
  // refusal, anything else unchanged).
  std::optional<std::string> stop_reason{};

  // Token counts. Unset: an estimate (input = request body bytes / 4,
  // output = reply bytes / 4, each at least 1). Streamed OpenAI replies carry
  // usage only when the request asked for it with
  // "stream_options": {"include_usage": true}, as a last chunk with an empty
  // "choices" list.
  std::optional<Usage> usage{};
  // Send no usage at all.
  bool omit_usage = false;
  // OpenAI dialect only: the "usage" object written exactly as given instead
  // of one built from `usage` (for odd shapes such as both cache counts).
  std::optional<json> raw_usage{};
  // OpenAI streamed only: put the usage into the finish chunk (whether or not
  // the request asked for usage, as some servers do) instead of a chunk of
  // its own. With no finish, no usage is sent.
  bool usage_in_finish = false;

  // Streamed only: leave out the closing "data: [DONE]" (OpenAI) or the
  // "message_stop" event (Anthropic).
  bool omit_done = false;

  // The "model" member of the answer. Empty: the request's model.
  std::string model{};
};

// The answer of the decision endpoint. Rendered as
//   {"answers": {"kind": {"choice", "confidence"}, "size": {"choice",
//    "confidence"}, "output": {"choice"}, "skill": {"choice",
//    "probabilities": {skill: p}}}, "model": ..., "usage": {"cost": ...}}
// with every unset member left out. Shapes beyond this are sent with
// `Response::body`.
struct DecisionAnswer {
  std::string kind = "chat";
  std::optional<double> kind_confidence = 0.9;
  std::optional<std::string> size{};
  std::optional<double> size_confidence{};
  std::optional<std::string> output{};
  std::optional<std::string> skill{};
  std::optional<double> skill_probability{};
  // Empty: the request's model.
  std::string model{};
  std::optional<double> cost{};
};

// ---------------------------------------------------------------------------
// Responses: the reply plus status, headers, raw bytes, timing and faults.

// One piece of a raw body: `bytes` written as given after waiting `delay`.
struct RawChunk {
  std::string bytes{};
  Millis delay{0};
};

// What happens after the last byte of a body.
enum class End {
  complete,  // a proper end (final chunk, or the full Content-Length)
  cut,       // the connection is closed without a proper end (see CutStyle)
  hold,      // the connection stays open with no further bytes until
             // release_stalls() (then a proper end), stop(), the client
             // leaving or the server's hold limit (then closed abruptly)
};

// How a connection is cut.
enum class CutStyle {
  close,  // FIN before the body is complete: the client sees a truncated
          // transfer (curl: CURLE_PARTIAL_FILE)
  reset,  // RST (SO_LINGER 0): the client sees a reset
          // (curl: CURLE_RECV_ERROR); bytes still in flight may be lost
};

struct Response {
  // -- what is answered ---------------------------------------------------

  // The model turn, for 2xx answers of chat_completions and messages.
  Reply reply{};

  // The answer of the decisions endpoint (unset: the script's default).
  std::optional<DecisionAnswer> decision{};

  // HTTP status. A non-2xx status without `body` sends a JSON error object
  // in the request's dialect (OpenAI {"error": {...}}, Anthropic
  // {"type": "error", "error": {...}}).
  int status = 200;

  // Extra response headers, e.g. {"retry-after", "5"}.
  std::vector<std::pair<std::string, std::string>> headers{};

  // When set, sent as the body instead of a rendered reply, whatever the
  // status and endpoint.
  std::optional<std::string> body{};
  // Content type of `body` and `raw` ("application/json" for `body` and
  // "text/event-stream" for `raw` when empty).
  std::string content_type{};

  // When set, the body is exactly these bytes (sent with chunked transfer
  // encoding, each chunk after its delay), whatever the endpoint; `body`
  // and `reply` are not used.
  std::optional<std::vector<RawChunk>> raw{};

  // Streamed replies only: after the content deltas, instead of the finish,
  // send this value as an in-stream error and end the body (OpenAI:
  // `data: {"error": VALUE}`; Anthropic: `event: error` with
  // {"type": "error", "error": VALUE}). A non-streamed request gets HTTP 500
  // with the same error object instead.
  std::optional<json> stream_error{};

  // -- timing and faults (any kind of answer) ------------------------------

  // Wait before the status line and headers are sent.
  Millis head_delay{0};
  // Wait between two body pieces (SSE events of a rendered stream; raw
  // chunks add this to their own delay).
  Millis chunk_delay{0};

  // After this many body bytes, stop sending and hold the connection open
  // (the piece that crosses the mark is split there).
  std::optional<std::size_t> stall_after_bytes{};
  // How long the stall lasts before the rest is sent; 0 means until
  // release_stalls() (then the rest is sent), stop(), the client leaving or
  // the server's hold limit (then the connection is closed abruptly).
  Millis stall_for{0};

  // After this many body bytes, cut the connection (the piece that crosses
  // the mark is split there).
  std::optional<std::size_t> cut_after_bytes{};
  CutStyle cut_style = CutStyle::close;

  // What follows the last byte.
  End end = End::complete;
};

// ---------------------------------------------------------------------------
// Rules.

// Conditions of a rule; every one that is set must hold.
//
// A rule without `endpoint` and `path` only matches model calls
// (chat_completions and messages), so start-up probes of /models, /api/ps or
// /decisions never use up a rule written for a chat turn.
struct Match {
  std::optional<Endpoint> endpoint{};
  // The exact request path, e.g. "/v1/chat/completions".
  std::optional<std::string> path{};
  // The exact "model" member of the request body.
  std::optional<std::string> model{};
  // The request's index among the requests to the same endpoint, from 0
  // (`RequestRecord::request_index`).
  std::optional<std::size_t> request_index{};
  // A substring of the last user message's text (OpenAI: the last "user"
  // message; Anthropic: the last user message that has text blocks;
  // decisions: the request's "state"."message").
  std::optional<std::string> last_user{};
  // A substring of the system prompt (OpenAI: the "system" messages joined
  // by "\n\n"; Anthropic: the "system" member, text blocks joined).
  std::optional<std::string> system{};
};

struct Rule {
  static constexpr std::size_t forever = std::numeric_limits<std::size_t>::max();

  Match match{};
  Response response{};
  // How many requests this rule answers; `forever` repeats it.
  std::size_t times = 1;
};

// A rule for one chat call: rules answer in the order they were added, each
// once (the start-up probes are answered apart and use none).
inline Rule chat_once(Response r) {
  Rule rule;
  rule.match = Match{.endpoint = Endpoint::chat_completions};
  rule.response = std::move(r);
  return rule;
}

// ---------------------------------------------------------------------------
// Defaults, used when no rule matches.

// The default model turn: a tool-calling loop. It counts the tool results in
// the request (OpenAI "tool" messages, Anthropic "tool_result" blocks);
// while there are fewer than `steps`, it calls `tool` with `arguments`,
// otherwise it answers `text`.
struct DefaultReply {
  std::size_t steps = 0;
  std::string tool = "bash";
  std::string arguments = "{}";
  std::string text = "Done.";
};

// One entry of the /models list: {"id": id, "object": "model",
// "owned_by": "fake-llm"} with the members of `extra` merged in (e.g.
// {"context_length": 131072}, {"max_model_len": 4096} or
// {"top_provider": {"context_length": 8192}}).
struct ModelEntry {
  std::string id{};
  json extra = json::object();
};

// One entry of /api/ps: {"name": name, "model": name} with `extra` merged in
// (e.g. {"context_length": 32768}).
struct RunningModel {
  std::string name{};
  json extra = json::object();
};

// What to do with the system-role start-up probe: a non-streamed chat
// completion whose system message asks for "exactly the word ARCHITECT".
enum class RoleProbe {
  answer,  // reply "ARCHITECT" (system messages reach the model)
  drop,    // reply "Hello!" (the server drops system messages)
  script,  // no special case: rules and defaults answer it like any call
};

struct Script {
  std::vector<Rule> rules{};
  DefaultReply default_reply{};
  // GET /models answers {"object": "list", "data": [entries]}.
  std::vector<ModelEntry> models = {ModelEntry{"fake-model"}};
  // GET /api/ps answers {"models": [entries]}.
  std::vector<RunningModel> running_models{};
  // POST /decisions answers this unless a rule matches.
  DecisionAnswer decision{};
  // With `answer` or `drop`, probe requests are answered by the built-in
  // reply without consulting the rules and get no `request_index`; use
  // `script` to answer them with rules.
  RoleProbe role_probe = RoleProbe::answer;
};

// ---------------------------------------------------------------------------
// JSON form.
//
// A script is either a list of rules or an object:
//   {"rules": [RULE...],
//    "default": {"steps": 2, "tool": "bash", "arguments": {...} or "text",
//                "text": "Done."},
//    "models": [{"id": "m", "context_length": 131072}, ...],
//    "running_models": [{"name": "m", "context_length": 32768}, ...],
//    "decision": DECISION,
//    "role_probe": "answer" | "drop" | "script"}
//
// RULE:
//   {"match": {"endpoint": "chat_completions", "path": "/v1/messages",
//              "model": "m", "request_index": 0, "last_user": "substring",
//              "system": "substring"},
//    "times": 2, "repeat": true,           (repeat: forever)
//    ...RESPONSE members, at the rule's top level}
//
// RESPONSE members (all optional):
//   reply:   "text", "text_pieces", "reasoning", "reasoning_pieces",
//            "reasoning_field" ("reasoning_content" | "reasoning"),
//            "signature",
//            "tool_calls": [{"id", "name", "arguments" (text or JSON value,
//                            which is written compactly), "pieces"}],
//            "finish_reason" (text; null sends no finish), "stop_reason",
//            "usage": {"input", "output", "cached", "cache_write",
//                      "cache_style": "details" | "hit_tokens"},
//            "omit_usage", "raw_usage" (any JSON), "usage_in_finish",
//            "omit_done", "model"
//   decision: DECISION = {"kind", "kind_confidence" (null leaves out the
//            default 0.9), "size",
//            "size_confidence", "output", "skill", "skill_probability",
//            "model", "cost"}
//   HTTP:    "status", "headers": {"name": "value"}, "body" (text, or any
//            other JSON value, which is written compactly), "content_type"
//   raw:     "raw": [{"bytes": "data: x\n\n", "delay_ms": 10} or
//                    {"hex": "e2 82", "delay_ms": 0} or "plain text"]
//   stream:  "stream_error": any JSON value
//   timing:  "head_delay_ms", "chunk_delay_ms", "stall_after_bytes",
//            "stall_ms", "cut_after_bytes", "cut_style" ("close" | "reset"),
//            "end" ("complete" | "cut" | "hold")
//
// Unknown members and wrong types are errors (a typo in a script should not
// silently change a test), named with their place, e.g.
// "rules[2].tool_calls[0].pieces: expected a non-negative integer".
Result<Script> parse_script(const json& value);
Result<Script> parse_script_text(std::string_view text);
Result<Script> load_script_file(const std::filesystem::path& path);

// The same reader for a single rule or response (for tests that build a
// script from C++ and JSON parts).
Result<Rule> parse_rule(const json& value);
Result<Response> parse_response(const json& value);

// Conveniences for C++ scripts.
Response text_response(std::string text, std::size_t pieces = 1);
Response tool_response(std::string name, std::string arguments, std::size_t pieces = 1);
Response status_response(int status, std::string body = {},
                         std::vector<std::pair<std::string, std::string>> headers = {});
Response raw_response(std::vector<RawChunk> chunks, End end = End::complete);

}  // namespace tarnwick::fake_llm
