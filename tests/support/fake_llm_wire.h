// Wire formats of the fake model server: reading what a chat request asks
// for, and writing replies as OpenAI chat completions or Anthropic messages,
// streamed (server-sent events) or whole (one JSON body).
//
// Pure functions over values; no I/O. The server (fake_llm.cpp) uses them,
// and tests may call them to see exactly what would be sent.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fake_llm_script.h"
#include "util/json.h"

namespace tarnwick::fake_llm {

enum class Dialect { openai, anthropic };

// The dialect of a model-call endpoint (messages is Anthropic, everything
// else OpenAI).
Dialect dialect_for(Endpoint e);

// What a chat request asks for. Read leniently: members with another shape
// give empty values, never an error.
struct ChatRequest {
  std::string model{};           // "model"
  bool stream = false;         // "stream": true
  bool include_usage = false;  // "stream_options": {"include_usage": true}
  // OpenAI: the "system" messages' text joined by "\n\n"; Anthropic: the
  // "system" member (a text, or its text blocks joined by "\n\n").
  std::string system{};
  // The text of the last user message (text parts joined by "\n"). For
  // Anthropic, user turns that hold only tool results are passed over.
  std::string last_user{};
  // OpenAI: messages with role "tool"; Anthropic: "tool_result" blocks.
  std::size_t tool_results = 0;
  // The system-role start-up probe: a chat completion whose system text
  // asks to reply with exactly the word ARCHITECT.
  bool role_probe = false;
};

ChatRequest read_chat_request(const json& body, Dialect dialect);

// Everything besides the reply that shapes the rendered answer.
struct RenderContext {
  Dialect dialect = Dialect::openai;
  // The request's model; used when the reply names none.
  std::string model{};
  // OpenAI: whether the request asked for a final usage chunk.
  bool include_usage = false;
  // The request's log index, used in generated ids ("chatcmpl-fake-N",
  // "msg_fake_N", "call_N_I", "toolu_N_I").
  std::size_t request_number = 0;
  // Size of the request body; the base of the usage estimate.
  std::size_t request_bytes = 0;
  // The "created" member of OpenAI answers (Unix seconds).
  std::int64_t created = 0;
};

// The streamed answer: one complete server-sent event per element, each
// ending with a blank line ("data: {...}\n\n" for OpenAI,
// "event: NAME\ndata: {...}\n\n" for Anthropic). With `stream_error`, the
// events end with that error after the content deltas.
std::vector<std::string> render_stream(const Reply& reply, const RenderContext& ctx,
                                       const std::optional<json>& stream_error = std::nullopt);

// The non-streamed answer body (a chat completion or a message).
std::string render_body(const Reply& reply, const RenderContext& ctx);

// The body of an error answer in the dialect's shape. `error` is the value
// of the "error" member; unset builds {"message": ..., "type": ...} from the
// status.
std::string render_error_body(Dialect dialect, int status, const std::optional<json>& error);

std::string render_decision(const DecisionAnswer& answer, std::string_view request_model);
std::string render_models(const std::vector<ModelEntry>& models);
std::string render_running_models(const std::vector<RunningModel>& models);

// The default tool-calling loop's reply for a request with
// `tool_results` tool results.
Reply default_turn(const DefaultReply& d, std::size_t tool_results);

// `text` cut into at most `n` pieces on code-point boundaries, as evenly as
// possible (no empty pieces; an empty text gives none; 0 counts as 1).
std::vector<std::string> split_pieces(std::string_view text, std::size_t n);

// The usage a reply reports: its own, or the estimate described at
// `Reply::usage`.
Usage reply_usage(const Reply& reply, std::size_t request_bytes);

// The finish reason and the Anthropic stop reason a reply ends with (empty:
// none).
std::string finish_reason_of(const Reply& reply);
std::string stop_reason_of(const Reply& reply);

}  // namespace tarnwick::fake_llm
