// The Anthropic messages request: the engine's chat-completions-shaped
// conversation as an Anthropic-style /messages body.
//
// System texts move into the top-level "system" field, tool calls and tool
// answers become content blocks, consecutive turns of one role are merged
// (tool results first), the conversation is made to start and end with the
// user, and the thinking blocks of the current tool loop are replayed from
// the handle's thinking cache exactly as the server sent them (signatures
// included). Tool ids are sanitised the same way here and in the stream
// reader, so a call and its result always pair up.
//
// Thread-safety: `build_request` takes the handle's thinking-cache lock for
// the whole conversion; otherwise pure. Callable from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "provider/chat.h"
#include "provider/provider.h"
#include "util/json.h"

namespace tarnwick::provider::anthropic {

// ASCII letters, digits and '-' stay; every other character (code point)
// becomes one '_'; an empty result is "toolu_missing".
std::string tool_use_id(std::string_view id);

// The converted conversation: the collected system texts and the messages.
struct Converted {
  std::vector<std::string> system;
  ordered_json messages = ordered_json::array();
};

// Converts `messages`, replaying blocks from `cache` (may be null) for the
// assistant turns after the last user message. The caller holds the cache's
// lock when it passes one.
Converted convert_messages(const std::vector<ChatMsg>& messages, const ThinkingCache* cache);

// The prompt-cache markers: the last tool, the system text, the last user
// turn with a text block and the final message (at most four).
void add_cache_markers(ordered_json& body);

// URL (`base_url` + "/messages") and body of a call for `model`. The
// headers come from `apply_auth_headers` when the request is sent.
ChatRequest build_request(const Provider& p, std::string_view model, const std::vector<ChatMsg>& messages,
                          const std::vector<ToolSpec>& tools);

}  // namespace tarnwick::provider::anthropic
