/*
 * Turns request JSON into a ChatRequest and scripted values into the text of an answer, by
 * building JSON objects and dumping them. render_stream and render_body choose a builder by
 * dialect, and the builders take ids, usage and finish reasons from the same helpers, so the
 * streamed and whole forms of a reply agree. Objects are ordered_json, which writes members in the
 * order they were added. Nothing is kept between calls: request numbers and times come from
 * RenderContext, so equal inputs give equal output.
 */
#include "fake_llm_wire.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarnwick::fake_llm {

namespace {

// The system text of the start-up probe that asks whether system messages
// reach the model.
constexpr std::string_view kRoleProbeMarker = "exactly the word ARCHITECT";

// Gives null for a missing key and also when obj is not an object, so lookups can be chained
// without a type check. A member whose value is JSON null still gives a pointer. The pointer
// refers into obj and must not outlive it.
const json* member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A missing member and one of another type both give an empty string; callers that must tell them
// apart use member.
std::string string_member(const json& obj, std::string_view key) {
  const json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Text of a content value: a string, or the "text" of its text parts.
std::string content_text(const json& content, bool* has_text = nullptr) {
  // Lets the caller tell content without text from content whose text is empty. It is cleared
  // first because content of another type returns early.
  if (has_text) *has_text = false;
  if (content.is_string()) {
    if (has_text) *has_text = true;
    return content.get<std::string>();
  }
  std::string out;
  if (!content.is_array()) return out;
  // A flag and not out.empty(), so that an empty first part still gets its separator: "" and "b"
  // give "\nb".
  bool first = true;
  for (const json& part : content) {
    if (string_member(part, "type") != "text") continue;
    const json* t = member(part, "text");
    if (!t || !t->is_string()) continue;
    if (has_text) *has_text = true;
    if (!first) out += "\n";
    out += t->get<std::string>();
    first = false;
  }
  return out;
}

// Empty pieces add no separator, unlike in content_text: "a", "" and "b" give "a\n\nb".
void join_into(std::string& out, const std::string& piece) {
  if (piece.empty()) return;
  if (!out.empty()) out += "\n\n";
  out += piece;
}

// An id from the script wins. Otherwise request 3 and position 1 give "call_3_1" or "toolu_3_1",
// which is the same whether the reply is streamed or whole, and unique among the generated ids of
// one reply.
std::string generated_id(const ToolCall& call, Dialect dialect, std::size_t request,
                         std::size_t position) {
  if (!call.id.empty()) return call.id;
  return fmt::format("{}_{}_{}", dialect == Dialect::anthropic ? "toolu" : "call", request,
                     position);
}

std::string model_of(const Reply& reply, const RenderContext& ctx) {
  return reply.model.empty() ? ctx.model : reply.model;
}

ordered_json openai_usage(const Reply& reply, const RenderContext& ctx) {
  // A scripted raw object replaces the whole usage value, so neither the counts nor the estimate
  // are looked at.
  if (reply.raw_usage) return ordered_json(*reply.raw_usage);
  Usage u = reply_usage(reply, ctx.request_bytes);
  ordered_json j;
  j["prompt_tokens"] = u.input;
  j["completion_tokens"] = u.output;
  j["total_tokens"] = u.input + u.output;
  if (u.cache_style == CacheStyle::hit_tokens) {
    j["prompt_cache_hit_tokens"] = u.cached;
    // With input 100 and cached 40 the miss count is 60. The comparison keeps the unsigned
    // subtraction from wrapping when a script sets cached above input.
    j["prompt_cache_miss_tokens"] = u.input > u.cached ? u.input - u.cached : 0;
  } else {
    j["prompt_tokens_details"] = {{"cached_tokens", u.cached}, {"cache_write_tokens", u.cache_write}};
  }
  return j;
}

// The Anthropic usage object; `output` is sent as given so message_start can
// carry a small count like the real service does.
ordered_json anthropic_usage(const Usage& u, std::uint64_t output) {
  // Usage::input is the whole prompt, while this format reports its parts apart: input 100, cached
  // 40 and cache_write 5 become 55, 40 and 5. Each part is capped by what is left, so the
  // subtractions cannot wrap; input 10 with cached 40 gives 0, 10 and 0.
  std::uint64_t cached = std::min(u.cached, u.input);
  std::uint64_t written = std::min(u.cache_write, u.input - cached);
  ordered_json j;
  j["input_tokens"] = u.input - cached - written;
  j["cache_creation_input_tokens"] = written;
  j["cache_read_input_tokens"] = cached;
  j["output_tokens"] = output;
  return j;
}

// The blank line ends the event. The dumped JSON has to stay on one line, since a raw newline
// would break the data field.
std::string sse_data(const ordered_json& j) { return "data: " + util::json::dump(j) + "\n\n"; }

std::string sse_event(std::string_view name, const ordered_json& j) {
  return fmt::format("event: {}\ndata: {}\n\n", name, util::json::dump(j));
}

// A whole message holds the tool input as an object, so text that does not parse, or parses to
// something else, becomes {}. The stream sends the same arguments as raw text instead.
ordered_json parsed_input(const std::string& arguments) {
  auto parsed = util::json::parse_ordered(arguments);
  if (parsed && parsed->is_object()) return *parsed;
  return ordered_json::object();
}

// Used when the script gives no error value of its own. A status without a case, such as 500,
// falls back to api_error.
std::string anthropic_error_type(int status) {
  switch (status) {
    case 400: return "invalid_request_error";
    case 401: return "authentication_error";
    case 403: return "permission_error";
    case 404: return "not_found_error";
    case 413: return "request_too_large";
    case 429: return "rate_limit_error";
    case 529: return "overloaded_error";
    default: return "api_error";
  }
}

// --- OpenAI ------------------------------------------------------------------

ordered_json openai_chunk(const Reply& reply, const RenderContext& ctx, ordered_json delta,
                          const std::string& finish) {
  ordered_json choice;
  choice["index"] = 0;
  choice["delta"] = std::move(delta);
  // An empty finish means the answer goes on, which the format shows as null.
  choice["finish_reason"] = finish.empty() ? ordered_json(nullptr) : ordered_json(finish);
  ordered_json j;
  j["id"] = fmt::format("chatcmpl-fake-{}", ctx.request_number);
  j["object"] = "chat.completion.chunk";
  j["created"] = ctx.created;
  j["model"] = model_of(reply, ctx);
  // array() makes the list explicit, because this library may read bare nested braces as an object
  // or a plain copy.
  j["choices"] = ordered_json::array({std::move(choice)});
  return j;
}

std::string reasoning_key(const Reply& reply) {
  return reply.reasoning_field == ReasoningField::reasoning ? "reasoning" : "reasoning_content";
}

// Events go out as role, reasoning, text and tool calls, followed either by the error or by the
// finish chunk, usage and end marker.
std::vector<std::string> openai_stream(const Reply& reply, const RenderContext& ctx,
                                       const std::optional<json>& stream_error) {
  std::vector<std::string> events;
  // Sent even for an empty reply, so the stream opens with the role.
  events.push_back(sse_data(openai_chunk(reply, ctx, {{"role", "assistant"}, {"content", ""}}, "")));
  // No check for empty reasoning is needed, since split_pieces gives no pieces for it. The same
  // holds for text and arguments below.
  for (const auto& piece : split_pieces(reply.reasoning, reply.reasoning_pieces)) {
    events.push_back(sse_data(openai_chunk(reply, ctx, {{reasoning_key(reply), piece}}, "")));
  }
  for (const auto& piece : split_pieces(reply.text, reply.text_pieces)) {
    events.push_back(sse_data(openai_chunk(reply, ctx, {{"content", piece}}, "")));
  }
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const ToolCall& call = reply.tool_calls[i];
    // The opener alone carries the id and name, with empty arguments. The fragments after it
    // repeat only the index, which is how a client joins them to their call.
    ordered_json opener;
    opener["index"] = i;
    opener["id"] = generated_id(call, Dialect::openai, ctx.request_number, i);
    opener["type"] = "function";
    opener["function"] = {{"name", call.name}, {"arguments", ""}};
    events.push_back(
        sse_data(openai_chunk(reply, ctx, {{"tool_calls", ordered_json::array({opener})}}, "")));
    for (const auto& piece : split_pieces(call.arguments, call.pieces)) {
      ordered_json frag;
      frag["index"] = i;
      frag["function"] = {{"arguments", piece}};
      events.push_back(
          sse_data(openai_chunk(reply, ctx, {{"tool_calls", ordered_json::array({frag})}}, "")));
    }
  }
  // The error takes the place of the finish chunk, the usage and [DONE].
  if (stream_error) {
    events.push_back(sse_data(ordered_json{{"error", ordered_json(*stream_error)}}));
    return events;
  }
  std::string finish = finish_reason_of(reply);
  // A script that sets the finish reason to null gets no finish chunk at all, and with
  // usage_in_finish that means no usage either.
  if (!finish.empty()) {
    ordered_json chunk = openai_chunk(reply, ctx, ordered_json::object(), finish);
    // This form sends usage even if the request did not ask for it, and it suppresses the separate
    // chunk below.
    if (reply.usage_in_finish && !reply.omit_usage) chunk["usage"] = openai_usage(reply, ctx);
    events.push_back(sse_data(chunk));
  }
  if (ctx.include_usage && !reply.omit_usage && !reply.usage_in_finish) {
    ordered_json j;
    j["id"] = fmt::format("chatcmpl-fake-{}", ctx.request_number);
    j["object"] = "chat.completion.chunk";
    j["created"] = ctx.created;
    j["model"] = model_of(reply, ctx);
    // The usage chunk carries an empty list of choices, not a missing member.
    j["choices"] = ordered_json::array();
    j["usage"] = openai_usage(reply, ctx);
    events.push_back(sse_data(j));
  }
  if (!reply.omit_done) events.push_back("data: [DONE]\n\n");
  return events;
}

std::string openai_body(const Reply& reply, const RenderContext& ctx) {
  ordered_json message;
  message["role"] = "assistant";
  // Content is null only when tool calls stand in for the text. A reply with neither has an empty
  // string.
  message["content"] = reply.text.empty() && !reply.tool_calls.empty() ? ordered_json(nullptr)
                                                                       : ordered_json(reply.text);
  if (!reply.reasoning.empty()) message[reasoning_key(reply)] = reply.reasoning;
  if (!reply.tool_calls.empty()) {
    ordered_json calls = ordered_json::array();
    for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
      const ToolCall& call = reply.tool_calls[i];
      ordered_json c;
      c["id"] = generated_id(call, Dialect::openai, ctx.request_number, i);
      c["type"] = "function";
      // Arguments stay a string inside the JSON, so malformed ones reach the client unchanged.
      c["function"] = {{"name", call.name}, {"arguments", call.arguments}};
      calls.push_back(std::move(c));
    }
    message["tool_calls"] = std::move(calls);
  }
  std::string finish = finish_reason_of(reply);
  ordered_json choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = finish.empty() ? ordered_json(nullptr) : ordered_json(finish);
  ordered_json j;
  j["id"] = fmt::format("chatcmpl-fake-{}", ctx.request_number);
  j["object"] = "chat.completion";
  j["created"] = ctx.created;
  j["model"] = model_of(reply, ctx);
  j["choices"] = ordered_json::array({std::move(choice)});
  // include_usage concerns streams only; a whole body has usage unless the reply omits it.
  if (!reply.omit_usage) j["usage"] = openai_usage(reply, ctx);
  return util::json::dump(j);
}

// --- Anthropic ---------------------------------------------------------------

std::string signature_of(const Reply& reply) {
  // Thinking blocks carry a signature in both the streamed and the whole form, so an unset one
  // gets a placeholder.
  return reply.signature.empty() ? "fake-signature" : reply.signature;
}

// Events go out as message_start, ping, one block each for thinking, text and every tool call, and
// then either the error or message_delta and message_stop.
std::vector<std::string> anthropic_stream(const Reply& reply, const RenderContext& ctx,
                                          const std::optional<json>& stream_error) {
  std::vector<std::string> events;
  // Omitting usage here means default counts, not a missing member: the usage objects below are
  // still sent.
  Usage usage = reply.omit_usage ? Usage{} : reply_usage(reply, ctx.request_bytes);

  ordered_json message;
  message["id"] = fmt::format("msg_fake_{}", ctx.request_number);
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = model_of(reply, ctx);
  message["content"] = ordered_json::array();
  message["stop_reason"] = nullptr;
  message["stop_sequence"] = nullptr;
  // The start reports at most one output token and message_delta the full count, so an output of 7
  // is sent as 1 and then 7.
  message["usage"] = anthropic_usage(usage, std::min<std::uint64_t>(usage.output, 1));
  events.push_back(sse_event("message_start", {{"type", "message_start"}, {"message", message}}));
  events.push_back(sse_event("ping", {{"type", "ping"}}));

  // Shared by the three lambdas: start and delta use the current index and stop moves it on. Each
  // start therefore needs its stop before the next block begins.
  std::size_t index = 0;
  auto start = [&](ordered_json block) {
    events.push_back(sse_event("content_block_start", {{"type", "content_block_start"},
                                                       {"index", index},
                                                       {"content_block", std::move(block)}}));
  };
  auto delta = [&](ordered_json d) {
    events.push_back(sse_event("content_block_delta",
                               {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}}));
  };
  auto stop = [&] {
    events.push_back(
        sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}}));
    ++index;
  };

  // Empty reasoning or text opens no block, so indexes count only blocks that are sent. With
  // reasoning and one tool call but no text, the call has block index 1 while its generated id
  // still uses position 0.
  if (!reply.reasoning.empty()) {
    start({{"type", "thinking"}, {"thinking", ""}});
    for (const auto& piece : split_pieces(reply.reasoning, reply.reasoning_pieces)) {
      delta({{"type", "thinking_delta"}, {"thinking", piece}});
    }
    // The signature is a delta of the thinking block, so it has to come before that block is
    // stopped.
    delta({{"type", "signature_delta"}, {"signature", signature_of(reply)}});
    stop();
  }
  if (!reply.text.empty()) {
    start({{"type", "text"}, {"text", ""}});
    for (const auto& piece : split_pieces(reply.text, reply.text_pieces)) {
      delta({{"type", "text_delta"}, {"text", piece}});
    }
    stop();
  }
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const ToolCall& call = reply.tool_calls[i];
    // The input starts as an empty object, and the arguments follow as pieces of JSON text that
    // the client joins and parses. They are not parsed here, so broken arguments can be streamed.
    start({{"type", "tool_use"},
           {"id", generated_id(call, Dialect::anthropic, ctx.request_number, i)},
           {"name", call.name},
           {"input", ordered_json::object()}});
    for (const auto& piece : split_pieces(call.arguments, call.pieces)) {
      delta({{"type", "input_json_delta"}, {"partial_json", piece}});
    }
    stop();
  }
  // The blocks are all closed by now; the error replaces message_delta and message_stop.
  if (stream_error) {
    events.push_back(
        sse_event("error", {{"type", "error"}, {"error", ordered_json(*stream_error)}}));
    return events;
  }
  std::string reason = stop_reason_of(reply);
  ordered_json md;
  md["type"] = "message_delta";
  // Unlike the OpenAI finish chunk, this event is sent even without a stop reason, as null,
  // because it also carries the final output count.
  md["delta"] = {{"stop_reason", reason.empty() ? ordered_json(nullptr) : ordered_json(reason)},
                 {"stop_sequence", nullptr}};
  md["usage"] = {{"output_tokens", usage.output}};
  events.push_back(sse_event("message_delta", md));
  if (!reply.omit_done) events.push_back(sse_event("message_stop", {{"type", "message_stop"}}));
  return events;
}

// Blocks keep the order of the stream: thinking, text, tool calls. An empty reply gives an empty
// content list.
std::string anthropic_body(const Reply& reply, const RenderContext& ctx) {
  Usage usage = reply.omit_usage ? Usage{} : reply_usage(reply, ctx.request_bytes);
  ordered_json content = ordered_json::array();
  if (!reply.reasoning.empty()) {
    content.push_back(
        {{"type", "thinking"}, {"thinking", reply.reasoning}, {"signature", signature_of(reply)}});
  }
  if (!reply.text.empty()) content.push_back({{"type", "text"}, {"text", reply.text}});
  for (std::size_t i = 0; i < reply.tool_calls.size(); ++i) {
    const ToolCall& call = reply.tool_calls[i];
    content.push_back({{"type", "tool_use"},
                       {"id", generated_id(call, Dialect::anthropic, ctx.request_number, i)},
                       {"name", call.name},
                       {"input", parsed_input(call.arguments)}});
  }
  std::string reason = stop_reason_of(reply);
  ordered_json j;
  j["id"] = fmt::format("msg_fake_{}", ctx.request_number);
  j["type"] = "message";
  j["role"] = "assistant";
  j["model"] = model_of(reply, ctx);
  j["content"] = std::move(content);
  j["stop_reason"] = reason.empty() ? ordered_json(nullptr) : ordered_json(reason);
  j["stop_sequence"] = nullptr;
  j["usage"] = anthropic_usage(usage, usage.output);
  return util::json::dump(j);
}

}  // namespace

Dialect dialect_for(Endpoint e) {
  return e == Endpoint::messages ? Dialect::anthropic : Dialect::openai;
}

ChatRequest read_chat_request(const json& body, Dialect dialect) {
  ChatRequest req;
  req.model = string_member(body, "model");
  // Only a real boolean counts; "stream": "true" leaves it false.
  if (const json* s = member(body, "stream"); s && s->is_boolean()) req.stream = s->get<bool>();
  if (const json* opts = member(body, "stream_options")) {
    if (const json* u = member(*opts, "include_usage"); u && u->is_boolean()) {
      req.include_usage = u->get<bool>();
    }
  }
  const json* messages = member(body, "messages");
  if (dialect == Dialect::anthropic) {
    if (const json* sys = member(body, "system")) {
      if (sys->is_string()) {
        req.system = sys->get<std::string>();
      } else if (sys->is_array()) {
        for (const json& block : *sys) {
          if (string_member(block, "type") == "text") join_into(req.system, string_member(block, "text"));
        }
      }
    }
    if (messages && messages->is_array()) {
      for (const json& m : *messages) {
        const json* content = member(m, "content");
        if (!content) continue;
        // Tool results are blocks inside messages here, so one message can add several. They are
        // counted whatever the role of the message.
        if (content->is_array()) {
          for (const json& block : *content) {
            if (string_member(block, "type") == "tool_result") ++req.tool_results;
          }
        }
        if (string_member(m, "role") == "user") {
          // A turn with only tool results leaves last_user as it was: after "hello" and then a
          // tool_result it is still "hello". A text block that is empty does count as text and
          // replaces it.
          bool has_text = false;
          std::string text = content_text(*content, &has_text);
          if (has_text) req.last_user = std::move(text);
        }
      }
    }
  } else if (messages && messages->is_array()) {
    for (const json& m : *messages) {
      std::string role = string_member(m, "role");
      const json* content = member(m, "content");
      if (role == "tool") {
        ++req.tool_results;
      } else if (role == "system" && content) {
        join_into(req.system, content_text(*content));
      } else if (role == "user" && content) {
        // Tool results have a role of their own in this dialect, so a later user message replaces
        // the earlier one even if it has no text.
        req.last_user = content_text(*content);
      }
    }
    // Tested once all system messages are joined, so the marker may stand in any of them. The
    // match is case-sensitive, and the Anthropic branch leaves the flag false.
    req.role_probe = req.system.find(kRoleProbeMarker) != std::string::npos;
  }
  return req;
}

std::vector<std::string> render_stream(const Reply& reply, const RenderContext& ctx,
                                       const std::optional<json>& stream_error) {
  return ctx.dialect == Dialect::anthropic ? anthropic_stream(reply, ctx, stream_error)
                                           : openai_stream(reply, ctx, stream_error);
}

std::string render_body(const Reply& reply, const RenderContext& ctx) {
  return ctx.dialect == Dialect::anthropic ? anthropic_body(reply, ctx) : openai_body(reply, ctx);
}

std::string render_error_body(Dialect dialect, int status, const std::optional<json>& error) {
  if (dialect == Dialect::anthropic) {
    // A scripted error value is used whole inside the envelope; nothing is filled in from the
    // status.
    ordered_json e = error ? ordered_json(*error)
                           : ordered_json{{"type", anthropic_error_type(status)},
                                          {"message", fmt::format("fake-llm: scripted HTTP {}", status)}};
    return util::json::dump(ordered_json{{"type", "error"}, {"error", std::move(e)}});
  }
  // Statuses from 500 up are server errors and all others, 429 included, are invalid requests. The
  // code goes out as a string, such as "503".
  ordered_json e = error ? ordered_json(*error)
                         : ordered_json{{"message", fmt::format("fake-llm: scripted HTTP {}", status)},
                                        {"type", status >= 500 ? "server_error" : "invalid_request_error"},
                                        {"code", std::to_string(status)}};
  return util::json::dump(ordered_json{{"error", std::move(e)}});
}

// The kind is written every time, the other answers only when set. A confidence or probability
// sits inside its own answer, so a size_confidence without a size is not sent.
std::string render_decision(const DecisionAnswer& a, std::string_view request_model) {
  ordered_json answers;
  ordered_json kind{{"choice", a.kind}};
  if (a.kind_confidence) kind["confidence"] = *a.kind_confidence;
  answers["kind"] = std::move(kind);
  if (a.size) {
    ordered_json size{{"choice", *a.size}};
    if (a.size_confidence) size["confidence"] = *a.size_confidence;
    answers["size"] = std::move(size);
  }
  if (a.output) answers["output"] = {{"choice", *a.output}};
  if (a.skill) {
    ordered_json skill{{"choice", *a.skill}};
    // The double braces make an object keyed by the skill's name: skill "s" with 0.5 gives {"s":
    // 0.5}.
    if (a.skill_probability) skill["probabilities"] = {{*a.skill, *a.skill_probability}};
    answers["skill"] = std::move(skill);
  }
  ordered_json j;
  j["answers"] = std::move(answers);
  j["model"] = a.model.empty() ? std::string(request_model) : a.model;
  if (a.cost) j["usage"] = {{"cost", *a.cost}};
  return util::json::dump(j);
}

std::string render_models(const std::vector<ModelEntry>& models) {
  ordered_json data = ordered_json::array();
  for (const auto& m : models) {
    ordered_json e;
    e["id"] = m.id;
    e["object"] = "model";
    e["owned_by"] = "fake-llm";
    // Extra members are copied last, so one named "owned_by" or "object" replaces the value set
    // above. An extra that is not an object adds nothing.
    if (m.extra.is_object()) {
      for (auto it = m.extra.begin(); it != m.extra.end(); ++it) e[it.key()] = ordered_json(it.value());
    }
    data.push_back(std::move(e));
  }
  return util::json::dump(ordered_json{{"object", "list"}, {"data", std::move(data)}});
}

std::string render_running_models(const std::vector<RunningModel>& models) {
  ordered_json list = ordered_json::array();
  for (const auto& m : models) {
    ordered_json e;
    e["name"] = m.name;
    // The name is given under both keys, and extra members can replace either one.
    e["model"] = m.name;
    if (m.extra.is_object()) {
      for (auto it = m.extra.begin(); it != m.extra.end(); ++it) e[it.key()] = ordered_json(it.value());
    }
    list.push_back(std::move(e));
  }
  return util::json::dump(ordered_json{{"models", std::move(list)}});
}

Reply default_turn(const DefaultReply& d, std::size_t tool_results) {
  Reply r;
  // Progress is read from the request, not from a counter: with steps 2, requests holding 0 or 1
  // tool results get a tool call and one holding 2 gets the final text. A client that drops old
  // results from its history would start the loop again.
  if (tool_results < d.steps) {
    // The id is left empty so that generated_id makes one from the request number.
    r.tool_calls.push_back(ToolCall{{}, d.tool, d.arguments, 1});
  } else {
    r.text = d.text;
  }
  return r;
}

std::vector<std::string> split_pieces(std::string_view text, std::size_t n) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Start offsets of code points; a leading run of stray continuation bytes
  // belongs to the first piece.
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a UTF-8 code point, and any other byte starts one.
    // Offset 0 is added regardless, so starts is never empty and the pieces cover the text from
    // its first byte.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 || i == 0) starts.push_back(i);
  }
  std::size_t count = starts.size();
  // The upper bound is at least 1 here, which clamp needs. Asking for more pieces than there are
  // code points gives one piece per code point.
  n = std::clamp<std::size_t>(n, 1, count);
  for (std::size_t k = 0; k < n; ++k) {
    // Rounding down spreads the remainder: "hello" in 2 pieces splits at 5 / 2 = 2 into "he" and
    // "llo". As n is at most count, each start lies beyond the previous one and no piece is empty.
    std::size_t begin = starts[k * count / n];
    // The last piece runs to the end of the text, because starts has no entry at count.
    std::size_t end = k + 1 == n ? text.size() : starts[(k + 1) * count / n];
    out.emplace_back(text.substr(begin, end - begin));
  }
  return out;
}

// Without scripted usage a token is taken as four bytes, rounded down but at least 1: a 400-byte
// request and 30 bytes of output give 100 and 7. Tool names and arguments count as output;
// generated ids do not.
Usage reply_usage(const Reply& reply, std::size_t request_bytes) {
  if (reply.usage) return *reply.usage;
  std::size_t out_bytes = reply.text.size() + reply.reasoning.size();
  for (const auto& c : reply.tool_calls) out_bytes += c.name.size() + c.arguments.size();
  Usage u;
  u.input = std::max<std::uint64_t>(1, request_bytes / 4);
  u.output = std::max<std::uint64_t>(1, out_bytes / 4);
  return u;
}

std::string finish_reason_of(const Reply& reply) {
  // A set but empty reason is returned as it is, which is how a script asks for none. Only an
  // unset one is derived from the tool calls.
  if (reply.finish_reason) return *reply.finish_reason;
  return reply.tool_calls.empty() ? "stop" : "tool_calls";
}

// A scripted stop reason wins; otherwise the finish reason is translated, so one "finish_reason"
// in a script serves both dialects. A reason without a counterpart passes through unchanged, and
// an empty one stays empty and is sent as null.
std::string stop_reason_of(const Reply& reply) {
  if (reply.stop_reason) return *reply.stop_reason;
  std::string finish = finish_reason_of(reply);
  if (finish == "stop") return "end_turn";
  if (finish == "length") return "max_tokens";
  if (finish == "tool_calls") return "tool_use";
  if (finish == "content_filter") return "refusal";
  return finish;
}

}  // namespace tarnwick::fake_llm
