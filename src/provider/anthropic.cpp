/*
 * Turns a chat-completions-shaped conversation into the JSON body of an Anthropic-style request.
 * build_request drives the work: convert_messages walks the history and hands blocks to add_turn,
 * which merges neighbours of one role. The body is then assembled, marked for caching where the
 * provider's settings ask for it, given its temperature and only then serialised. Tool ids pass
 * through tool_use_id for calls, for results and for the cache key, so all three agree. The one
 * piece of shared state is the thinking cache, read under its lock.
 */
#include "provider/anthropic.h"

#include <algorithm>

#include "util/utf8.h"

namespace tarnwick::provider::anthropic {

namespace {

ordered_json text_block(std::string_view text) {
  ordered_json b = ordered_json::object();
  b["type"] = "text";
  b["text"] = std::string(text);
  return b;
}

bool has_type(const ordered_json& block, std::string_view type) {
  if (!block.is_object()) return false;
  auto it = block.find("type");
  return it != block.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

// Matches by suffix, so "redacted_thinking" (17 characters, compared from offset 9) counts as well
// as "thinking".
bool type_ends_in_thinking(const ordered_json& block) {
  if (!block.is_object()) return false;
  auto it = block.find("type");
  if (it == block.end() || !it->is_string()) return false;
  const std::string& t = it->get_ref<const std::string&>();
  constexpr std::string_view kSuffix = "thinking";
  return t.size() >= kSuffix.size() && t.compare(t.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

bool is_role(const ordered_json& m, std::string_view role) {
  auto it = m.find("role");
  return it != m.end() && it->is_string() && it->get_ref<const std::string&>() == role;
}

ordered_json marker() { return ordered_json::object({{"type", "ephemeral"}}); }

// Appends one turn, merging it into the previous message of the same role.
void add_turn(ordered_json& out, const char* role, std::vector<ordered_json> blocks) {
  // A turn without blocks leaves no message, so a blank user text does not separate its
  // neighbours: the assistant turns on either side of it merge.
  if (blocks.empty()) return;
  if (!out.empty()) {
    ordered_json& last = out.back();
    auto content = last.find("content");
    if (is_role(last, role) && content != last.end() && content->is_array()) {
      for (auto& b : blocks) content->push_back(std::move(b));
      // Tool results must open a user turn: results first, order otherwise kept.
      std::vector<ordered_json> results, rest;
      // Stable partition of the whole merged content, earlier blocks included: [text A] joined by
      // [result R, text B] becomes [R, A, B]. Content without a tool_result keeps its order.
      for (auto& b : *content) (has_type(b, "tool_result") ? results : rest).push_back(std::move(b));
      ordered_json merged = ordered_json::array();
      for (auto& b : results) merged.push_back(std::move(b));
      for (auto& b : rest) merged.push_back(std::move(b));
      *content = std::move(merged);
      return;
    }
  }
  ordered_json msg = ordered_json::object();
  msg["role"] = role;
  ordered_json content = ordered_json::array();
  for (auto& b : blocks) content.push_back(std::move(b));
  msg["content"] = std::move(content);
  out.push_back(std::move(msg));
}

// Arguments that do not parse, or that parse to something else such as "[1]", become {}, so a
// call's input is an object in every case.
ordered_json tool_input(const std::string& arguments) {
  auto parsed = util::json::parse_ordered(arguments);
  if (parsed && parsed->is_object()) return std::move(*parsed);
  return ordered_json::object();
}

// Marks the last block of a message's content whose type does not end in
// "thinking".
void mark_last_block(ordered_json& msg) {
  auto content = msg.find("content");
  if (content == msg.end() || !content->is_array()) return;
  // The test runs before the decrement, so the unsigned index goes from size - 1 down to 0 and an
  // empty array gives no pass. If no block qualifies, the message stays unmarked.
  for (std::size_t i = content->size(); i-- > 0;) {
    ordered_json& b = (*content)[i];
    if (!b.is_object() || type_ends_in_thinking(b)) continue;
    b["cache_control"] = marker();
    return;
  }
}

}  // namespace

// Repairing first makes every non-continuation byte the start of one character: "a.é" is four
// bytes and gives "a__". An underscore maps to itself, so "call_1" is unchanged.
std::string tool_use_id(std::string_view id) {
  const std::string valid = util::utf8::repair(id);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(valid[i]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: same character
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    out.push_back(keep ? static_cast<char>(c) : '_');
  }
  if (out.empty()) return "toolu_missing";
  return out;
}

Converted convert_messages(const std::vector<ChatMsg>& messages, const ThinkingCache* cache) {
  Converted conv;
  ordered_json& out = conv.messages;

  // Marks where the current tool loop begins. With user, assistant, tool, assistant it is 0, and
  // the assistant messages at 1 and 3 may both be replayed.
  std::size_t last_user = 0;
  for (std::size_t i = 0; i < messages.size(); ++i)
    if (messages[i].role == "user") last_user = i;

  for (std::size_t i = 0; i < messages.size(); ++i) {
    const ChatMsg& m = messages[i];
    const std::string text = m.content.value_or("");
    std::vector<ordered_json> blocks;
    auto add_text = [&](std::string_view t) {
      if (!util::utf8::is_blank(t)) blocks.push_back(text_block(t));
    };
    if (m.role == "system") {
      // The test is on the turns produced, not on the message index: after a blank user message
      // that gave no turn, a system text still counts as leading. Later ones become user text to
      // keep their place in the conversation.
      if (out.empty()) {
        if (!util::utf8::is_blank(text)) conv.system.push_back(text);
        continue;
      }
      add_text("[system note]\n" + text);
      add_turn(out, "user", std::move(blocks));
    } else if (m.role == "user") {
      add_text(text);
      add_turn(out, "user", std::move(blocks));
    } else if (m.role == "assistant") {
      const bool has_calls = m.tool_calls && !m.tool_calls->empty();
      bool replayed = false;
      if (has_calls && i > last_user && cache) {
        // Must be built as remember_reply builds it: sanitised ids in call order, joined by
        // commas, such as "toolu_1,toolu_2". Another order or a missing call finds no entry, and
        // the blocks are rebuilt from the message instead.
        std::string key;
        for (const auto& c : *m.tool_calls) {
          if (!key.empty()) key += ',';
          key += tool_use_id(c.id);
        }
        for (auto it = cache->entries.rbegin(); it != cache->entries.rend(); ++it) {
          if (it->key != key) continue;
          // The cached blocks already include the reply's text and tool calls, so they replace the
          // rebuilt ones; adding both would send each call twice.
          for (const auto& b : it->blocks) blocks.emplace_back(b);
          replayed = true;
          break;
        }
      }
      if (!replayed) {
        add_text(text);
        if (m.tool_calls) {
          for (const auto& c : *m.tool_calls) {
            ordered_json b = ordered_json::object();
            b["type"] = "tool_use";
            b["id"] = tool_use_id(c.id);
            b["name"] = c.function.name;
            b["input"] = tool_input(c.function.arguments);
            blocks.push_back(std::move(b));
          }
        }
      }
      add_turn(out, "assistant", std::move(blocks));
    } else if (m.role == "tool") {
      ordered_json b = ordered_json::object();
      b["type"] = "tool_result";
      b["tool_use_id"] = tool_use_id(m.tool_call_id.value_or(""));
      b["content"] = text.empty() ? std::string("(no output)") : text;
      // rfind from position 0 can match only at the start, which makes this a prefix test.
      b["is_error"] = text.rfind("[error]", 0) == 0;
      blocks.push_back(std::move(b));
      add_turn(out, "user", std::move(blocks));
    }
    // Any other role is dropped.
  }

  // Checked after the loop, because blank turns have been dropped only by then. An empty history
  // becomes the single user message "(continued)".
  if (out.empty() || !is_role(out.front(), "user")) {
    ordered_json first = ordered_json::object();
    first["role"] = "user";
    first["content"] = ordered_json::array({text_block("(continued)")});
    out.insert(out.begin(), std::move(first));
  }
  if (is_role(out.back(), "assistant")) add_turn(out, "user", {text_block("Continue.")});
  return conv;
}

void add_cache_markers(ordered_json& body) {
  if (auto tools = body.find("tools"); tools != body.end() && tools->is_array() && !tools->empty()) {
    if (tools->back().is_object()) tools->back()["cache_control"] = marker();
  }
  // A marker has to sit on a block, so a plain system string is wrapped in an array of one text
  // block. An array already in place is left alone.
  if (auto sys = body.find("system"); sys != body.end() && sys->is_string()) {
    ordered_json b = text_block(sys->get_ref<const std::string&>());
    b["cache_control"] = marker();
    *sys = ordered_json::array({std::move(b)});
  }
  auto msgs = body.find("messages");
  if (msgs == body.end() || !msgs->is_array() || msgs->empty()) return;
  // Searches from the end and stops at the first user message with a text block; messages with
  // only tool results are passed over.
  std::optional<std::size_t> k;
  for (std::size_t i = msgs->size(); i-- > 0 && !k;) {
    const ordered_json& m = (*msgs)[i];
    if (!m.is_object() || !is_role(m, "user")) continue;
    auto content = m.find("content");
    if (content == m.end() || !content->is_array()) continue;
    for (const auto& b : *content)
      if (has_type(b, "text")) {
        k = i;
        break;
      }
  }
  const std::size_t last = msgs->size() - 1;
  if (k) mark_last_block((*msgs)[*k]);
  // An empty k compares unequal to last, so the final message is marked in that case too. When
  // both are the same message it is marked once.
  if (k != last && (*msgs)[last].is_object()) mark_last_block((*msgs)[last]);
}

ChatRequest build_request(const Provider& p, std::string_view model, const std::vector<ChatMsg>& messages,
                          const std::vector<ToolSpec>& tools) {
  Converted conv;
  if (p.thinking_cache) {
    // convert_messages iterates over the cache's entries and copies blocks out of them, so the
    // lock must cover the whole call, not just the lookup.
    std::lock_guard lk(p.thinking_cache->mu);
    conv = convert_messages(messages, p.thinking_cache.get());
  } else {
    conv = convert_messages(messages, nullptr);
  }

  ChatRequest req;
  req.url = p.base_url + "/messages";
  ordered_json& body = req.body;
  body = ordered_json::object();
  body["model"] = std::string(model);
  body["max_tokens"] = p.max_tokens;
  body["messages"] = std::move(conv.messages);
  body["stream"] = true;
  if (!conv.system.empty()) {
    std::string joined;
    for (const auto& s : conv.system) {
      if (!joined.empty()) joined += "\n\n";
      joined += s;
    }
    body["system"] = std::move(joined);
  }
  if (!tools.empty()) {
    ordered_json list = ordered_json::array();
    for (const auto& t : tools) {
      ordered_json j = ordered_json::object();
      j["name"] = t.function.name;
      j["description"] = t.function.description;
      j["input_schema"] = ordered_json(t.function.parameters);
      list.push_back(std::move(j));
    }
    body["tools"] = std::move(list);
  }
  // Has to follow the system, tools and messages fields, since it looks for all three in the body
  // and edits them in place.
  if (use_cache_markers(ApiKind::anthropic, p.prompt_cache, model)) add_cache_markers(body);
  apply_temperature(p, body);
  // Serialised last so that the text carries the markers and the temperature; a later change to
  // the body would not reach it.
  req.text = util::json::dump(body);
  return req;
}

}  // namespace tarnwick::provider::anthropic
