// The conversation records shared with the engine and the tools, and the
// request body of the OpenAI-compatible chat-completions dialect.
//
// The engine composes the message list; `build_chat_body` turns it into the
// JSON body, adding what depends on the endpoint, the model and the handle's
// settings (reasoning, temperature, images, prompt-cache markers and the
// output-token room), in a fixed field order.
//
// Pure functions apart from reading attached image files; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"
#include "util/json.h"

namespace tarnwick::provider {

struct FunctionCall {
  std::string name;
  std::string arguments;  // the JSON argument text exactly as the model produced it
  bool operator==(const FunctionCall&) const = default;
};

struct ToolCallReq {
  std::string id;
  std::string type = "function";
  FunctionCall function;
  bool operator==(const ToolCallReq&) const = default;
};

struct ChatMsg {
  std::string role;  // "system", "user", "assistant" or "tool"
  std::optional<std::string> content;
  std::optional<std::vector<ToolCallReq>> tool_calls;
  std::optional<std::string> tool_call_id;
  bool operator==(const ChatMsg&) const = default;

  static ChatMsg system(std::string text) { return {"system", std::move(text), {}, {}}; }
  static ChatMsg user(std::string text) { return {"user", std::move(text), {}, {}}; }
  static ChatMsg assistant(std::string text) { return {"assistant", std::move(text), {}, {}}; }
  static ChatMsg tool(std::string call_id, std::string output) {
    return {"tool", std::move(output), {}, std::move(call_id)};
  }
};

struct ToolFnSpec {
  std::string name;
  std::string description;
  json parameters = json::object();
  bool operator==(const ToolFnSpec&) const = default;
};

struct ToolSpec {
  std::string type = "function";
  ToolFnSpec function;
  bool operator==(const ToolSpec&) const = default;
};

// Wire forms.
ordered_json to_json(const ToolCallReq& call);
ordered_json to_json(const ChatMsg& msg);
ordered_json to_json(const ToolSpec& spec);
// The tool definition as JSON text (the engine measures tool lists with it).
std::string serialize_tool_spec(const ToolSpec& spec);

// The host whose endpoints take a top-level "reasoning_effort".
inline constexpr std::string_view kOpenAiHost = "api.openai.com";

// "on" yes, "off" no (trimmed, lower-cased); otherwise yes when the model id
// names a model family known to take images.
bool images_enabled(std::string_view images, std::string_view model);

// on yes, off no; auto: always for anthropic, for openai only Claude models
// (reached through a router).
bool use_cache_markers(ApiKind api, PromptCache setting, std::string_view model);

// Adds "temperature" (clamped to the dialect's range, rounded to two
// decimals) unless the handle has none, it is not finite or the provider
// refused it before.
void apply_temperature(const Provider& p, ordered_json& body);

// The two image stages on a body's "messages": screenshots named by tool
// results after the last assistant message, else the attachments of the
// last user message that is not a program note.
void attach_images(ordered_json& messages);

// Prompt-cache markers on the first system, the last user and the last
// message, where their content is a plain non-blank string.
void add_cache_markers(ordered_json& messages);

// The "max_tokens" for a body as it stands, or none when the handle's
// context window is unknown or leaves no room. `body_len` is the length of
// the body's JSON text (`util::json::dump(body).size()`); the first form
// measures it.
std::optional<std::uint64_t> max_tokens_for(const Provider& p, const ordered_json& body);
std::optional<std::uint64_t> max_tokens_for(const Provider& p, const ordered_json& body, std::size_t body_len);

// A model request: `text` is `util::json::dump(body)`, made once by the
// builder and sent as it stands by every attempt of the call.
struct ChatRequest {
  std::string url;
  ordered_json body;
  std::string text;
};

// URL and body of a chat-completions call for `model`.
ChatRequest build_chat_body(const Provider& p, std::string_view model, const std::vector<ChatMsg>& messages,
                            const std::vector<ToolSpec>& tools);

}  // namespace tarnwick::provider
