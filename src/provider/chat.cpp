/*
 * Turns conversation records and tool specs into the JSON body of a streaming chat-completions
 * request. build_chat_body drives the other functions in a fixed order: convert messages and
 * tools, add reasoning and temperature, rewrite contents for images and then for cache markers,
 * dump the text, and derive the output limit from its length. The image and cache steps edit the
 * "messages" array in place and act only on contents that are still plain strings, so their order
 * matters. The limit comes last because it has to count the images added before it.
 */
#include "provider/chat.h"

#include <cmath>

#include <fmt/format.h>

#include "core/markers.h"
#include "provider/attachments.h"
#include "util/utf8.h"
#include "util/ascii.h"

namespace tarnwick::provider {

namespace {

// The type checks come first because get_ref throws on a value of another type; a message without
// a string role matches no role.
bool is_role(const ordered_json& m, std::string_view role) {
  if (!m.is_object()) return false;
  auto it = m.find("role");
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

// The pointer refers into `m` and dies when its content is reassigned. Null covers a missing
// content, a JSON null and a content already turned into an array of parts.
const std::string* string_content(const ordered_json& m) {
  if (!m.is_object()) return nullptr;
  auto it = m.find("content");
  if (it == m.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

ordered_json image_part(const std::string& url) {
  ordered_json part = ordered_json::object();
  part["type"] = "image_url";
  part["image_url"] = ordered_json::object({{"url", url}});
  return part;
}

ordered_json text_part(const std::string& text) {
  ordered_json part = ordered_json::object();
  part["type"] = "text";
  part["text"] = text;
  return part;
}

}  // namespace

ordered_json to_json(const ToolCallReq& call) {
  ordered_json j = ordered_json::object();
  j["id"] = call.id;
  j["type"] = call.type;
  ordered_json fn = ordered_json::object();
  fn["name"] = call.function.name;
  fn["arguments"] = call.function.arguments;
  j["function"] = std::move(fn);
  return j;
}

ordered_json to_json(const ChatMsg& msg) {
  ordered_json j = ordered_json::object();
  j["role"] = msg.role;
  // An unset content is written as an explicit null, while the two tool fields below are left out
  // when unset.
  j["content"] = msg.content ? ordered_json(*msg.content) : ordered_json(nullptr);
  if (msg.tool_calls) {
    ordered_json calls = ordered_json::array();
    for (const auto& c : *msg.tool_calls) calls.push_back(to_json(c));
    j["tool_calls"] = std::move(calls);
  }
  if (msg.tool_call_id) j["tool_call_id"] = *msg.tool_call_id;
  return j;
}

ordered_json to_json(const ToolSpec& spec) {
  ordered_json j = ordered_json::object();
  j["type"] = spec.type;
  ordered_json fn = ordered_json::object();
  fn["name"] = spec.function.name;
  fn["description"] = spec.function.description;
  fn["parameters"] = ordered_json(spec.function.parameters);
  j["function"] = std::move(fn);
  return j;
}

// Uses the same to_json as build_chat_body, so a measured tool has the same fields as the one in
// the request.
std::string serialize_tool_spec(const ToolSpec& spec) { return util::json::dump(to_json(spec)); }

bool images_enabled(std::string_view images, std::string_view model) {
  const std::string setting = util::ascii_lower(util::utf8::trim(images));
  if (setting == "on") return true;
  if (setting == "off") return false;
  static constexpr std::string_view kFragments[] = {"vl",      "vision", "gpt-4o", "gpt-4.1", "gpt-5",
                                                    "gpt-6",   "gpt-7",  "claude", "gemini",  "llava",
                                                    "pixtral", "gemma-3", "omni"};
  // Reached for every setting other than on and off, an empty one included. A fragment may stand
  // anywhere in the id, so "openai/GPT-4o-mini" matches through "gpt-4o".
  const std::string id = util::ascii_lower(model);
  for (auto f : kFragments)
    if (id.find(f) != std::string::npos) return true;
  return false;
}

bool use_cache_markers(ApiKind api, PromptCache setting, std::string_view model) {
  switch (setting) {
    case PromptCache::on: return true;
    case PromptCache::off: return false;
    case PromptCache::auto_: break;
  }
  if (api == ApiKind::anthropic) return true;
  const std::string id = util::ascii_lower(model);
  return id.find("claude") != std::string::npos || id.find("anthropic/") != std::string::npos;
}

void apply_temperature(const Provider& p, ordered_json& body) {
  // The flag is read at each build, so a refusal recorded after one request keeps the field out of
  // the next body.
  if (p.temperature_rejected && p.temperature_rejected->load()) return;
  if (!p.temperature) return;
  const double t = static_cast<double>(*p.temperature);
  // NaN would pass through std::clamp unchanged, so it has to be stopped here.
  if (!std::isfinite(t)) return;
  const double hi = p.api == ApiKind::anthropic ? 1.0 : 2.0;
  const double clamped = std::clamp(t, 0.0, hi);
  // Rounding also removes the noise of a widened float: 0.7f is about 0.69999999 as a double,
  // times 100 rounds to 70, and 70 / 100 is written as 0.7.
  body["temperature"] = std::round(clamped * 100.0) / 100.0;
}

void attach_images(ordered_json& messages) {
  if (!messages.is_array()) return;
  // Stage 1: screenshots named by the tool results after the last assistant
  // message.
  std::optional<std::size_t> last_assistant;
  // The test runs before the decrement, so the unsigned index reaches 0 without wrapping and an
  // empty array gets no pass.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (is_role(messages[i], "assistant")) {
      last_assistant = i;
      break;
    }
  }
  if (last_assistant) {
    std::vector<std::string> urls;
    for (std::size_t i = *last_assistant + 1; i < messages.size(); ++i) {
      if (!is_role(messages[i], "tool")) continue;
      // URLs are only gathered in this loop; appending to `messages` here could move its elements
      // and leave `text` dangling.
      if (const auto* text = string_content(messages[i]))
        for (auto& u : attachments::loaded_images(attachments::image_refs(*text))) urls.push_back(std::move(u));
    }
    if (!urls.empty()) {
      ordered_json content = ordered_json::array();
      content.push_back(text_part("[app] The screenshots from the tool results above, so you can see them:"));
      for (const auto& u : urls) content.push_back(image_part(u));
      ordered_json msg = ordered_json::object();
      msg["role"] = "user";
      msg["content"] = std::move(content);
      messages.push_back(std::move(msg));
      // Stage 2 runs only when stage 1 loaded nothing, so one call adds either screenshots or user
      // attachments.
      return;
    }
  }
  // Stage 2: the attachments of the user's own latest message; the
  // program's "[app]" notes are passed over.
  for (std::size_t i = messages.size(); i-- > 0;) {
    auto& m = messages[i];
    if (!is_role(m, "user")) continue;
    const auto* text = string_content(m);
    if (text && text->starts_with(markers::kApp)) continue;
    // A user message with null or array content ends the search; older messages are not tried in
    // its place. The same holds below when no named image loads.
    if (!text) return;
    auto urls = attachments::loaded_images(attachments::image_refs(*text));
    if (urls.empty()) return;
    ordered_json content = ordered_json::array();
    // The new content is completed before it is assigned, because the assignment destroys the
    // string that `text` points to.
    content.push_back(text_part(*text));
    for (const auto& u : urls) content.push_back(image_part(u));
    m["content"] = std::move(content);
    return;
  }
}

void add_cache_markers(ordered_json& messages) {
  if (!messages.is_array() || messages.empty()) return;
  // Indexes are kept unique so that no message is handled twice: for a system message followed by
  // one user message the picks are 0, 1 and 1 again, which leaves two.
  std::vector<std::size_t> chosen;
  auto choose = [&](std::size_t i) {
    for (auto c : chosen)
      if (c == i) return;
    chosen.push_back(i);
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (is_role(messages[i], "system")) {
      choose(i);
      break;
    }
  }
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (is_role(messages[i], "user")) {
      choose(i);
      break;
    }
  }
  choose(messages.size() - 1);
  for (auto i : chosen) {
    auto& m = messages[i];
    const auto* text = string_content(m);
    // Contents that attach_images made into arrays are passed over here too, so fewer markers than
    // chosen indexes may result.
    if (!text || util::utf8::is_blank(*text)) continue;
    ordered_json part = text_part(*text);
    // The marker is a member of a content part, so the plain string becomes an array holding one
    // text part.
    part["cache_control"] = ordered_json::object({{"type", "ephemeral"}});
    m["content"] = ordered_json::array({std::move(part)});
  }
}

std::optional<std::uint64_t> max_tokens_for(const Provider& p, const ordered_json& body) {
  const std::uint64_t window = p.context_window ? p.context_window->load() : 0;
  // Tested here as well as in the second form, so an unknown window does not cost a dump of the
  // whole body.
  if (window == 0) return std::nullopt;
  return max_tokens_for(p, body, util::json::dump(body).size());
}

std::optional<std::uint64_t> max_tokens_for(const Provider& p, const ordered_json& body, std::size_t body_len) {
  const std::uint64_t window = p.context_window ? p.context_window->load() : 0;
  if (window == 0) return std::nullopt;
  const std::uint64_t len = body_len;
  std::uint64_t images = 0, url_bytes = 0;
  if (auto it = body.find("messages"); it != body.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (!m.is_object()) continue;
      auto c = m.find("content");
      if (c == m.end() || !c->is_array()) continue;
      for (const auto& part : *c) {
        if (!part.is_object()) continue;
        auto iu = part.find("image_url");
        if (iu == part.end() || !iu->is_object()) continue;
        auto url = iu->find("url");
        if (url == iu->end() || !url->is_string()) continue;
        ++images;
        url_bytes += url->get_ref<const std::string&>().size();
      }
    }
  }
  // Text is estimated at four bytes per token, with image URLs taken out and charged at a flat
  // 1600 each. With 41000 bytes, of which one URL takes 1000, the estimate is 10000 and the use
  // 11600. The comparison keeps the unsigned subtraction from wrapping.
  const std::uint64_t estimate = url_bytes > len ? 0 : (len - url_bytes) / 4;
  const std::uint64_t used = 1600 * images + estimate;
  const std::uint64_t room = used >= window ? 0 : window - used;
  // Holds back 256 tokens and still leaves at least one: a room of 256 gives none, 257 gives a
  // limit of 1. The configured max_tokens stays the upper bound.
  if (room < 257) return std::nullopt;
  return std::min<std::uint64_t>(room - 256, p.max_tokens);
}

ChatRequest build_chat_body(const Provider& p, std::string_view model, const std::vector<ChatMsg>& messages,
                            const std::vector<ToolSpec>& tools) {
  ChatRequest req;
  req.url = p.base_url + "/chat/completions";
  ordered_json& body = req.body;
  body = ordered_json::object();
  body["model"] = std::string(model);
  ordered_json msgs = ordered_json::array();
  for (const auto& m : messages) msgs.push_back(to_json(m));
  body["messages"] = std::move(msgs);
  body["stream"] = true;
  if (!tools.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& t : tools) list.push_back(to_json(t));
    body["tools"] = std::move(list);
  }
  if (p.stream_usage) body["stream_options"] = ordered_json::object({{"include_usage", true}});
  if (p.reasoning_effort) {
    if (p.base_url.find(kOpenAiHost) != std::string::npos) {
      body["reasoning_effort"] = *p.reasoning_effort;
    } else {
      body["reasoning"] = ordered_json::object({{"effort", *p.reasoning_effort}});
    }
  }
  apply_temperature(p, body);
  // Images must come before cache markers: a marked user message has array content, and
  // attach_images would then stop at it without reading its image names.
  if (images_enabled(p.images, model)) attach_images(body["messages"]);
  if (use_cache_markers(ApiKind::openai, p.prompt_cache, model)) add_cache_markers(body["messages"]);
  // Dumped before the limit is known, since the limit is computed from this length.
  req.text = util::json::dump(body);
  if (auto mt = max_tokens_for(p, body, req.text.size())) {
    // The field goes last (the body keeps insertion order), so the text
    // gains it in place of a second dump: the closing brace becomes
    // `,"max_tokens":N}`.
    body["max_tokens"] = *mt;
    req.text.pop_back();
    req.text += fmt::format(",\"max_tokens\":{}}}", *mt);
  }
  return req;
}

}  // namespace tarnwick::provider
