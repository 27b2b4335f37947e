// Test helpers for the fake server's own tests: split a server-sent-event
// body into events and fold the events of either dialect back into one
// reply, so that tests can compare what was sent with what was scripted.
// Deliberately simple (it trusts the fake server's framing); the real stream
// readers live in src/provider/.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tarnwick::fake_llm::sse_test {

struct SseEvent {
  std::string event;  // the "event:" name, empty when none
  std::string data;   // the "data:" text
};

// Splits a body made of "event: X\ndata: Y\n\n" / "data: Y\n\n" blocks.
inline std::vector<SseEvent> split_sse(std::string_view body) {
  std::vector<SseEvent> out;
  SseEvent cur;
  bool any = false;
  while (!body.empty()) {
    std::size_t nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    body = nl == std::string_view::npos ? std::string_view() : body.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      if (any) out.push_back(cur);
      cur = {};
      any = false;
    } else if (line.rfind("event: ", 0) == 0) {
      cur.event = std::string(line.substr(7));
      any = true;
    } else if (line.rfind("data: ", 0) == 0) {
      cur.data = std::string(line.substr(6));
      any = true;
    }
  }
  if (any) out.push_back(cur);
  return out;
}

struct AssembledCall {
  std::string id;
  std::string name;
  std::string arguments;
  std::size_t fragments = 0;  // argument pieces with content
};

struct Assembled {
  std::string text;
  std::size_t text_deltas = 0;
  std::string reasoning;
  std::size_t reasoning_deltas = 0;
  std::string signature;
  std::map<std::uint64_t, AssembledCall> calls;  // by index
  std::string finish;                            // finish or stop reason
  json usage;                                    // the last usage object seen
  json start_usage;                              // Anthropic message_start usage
  json error;                                    // in-stream error value
  bool done = false;                             // [DONE] or message_stop
  std::vector<std::string> order;                // event kinds in order
};

inline Assembled assemble_openai(const std::vector<SseEvent>& events) {
  Assembled a;
  for (const auto& e : events) {
    if (e.data == "[DONE]") {
      a.done = true;
      a.order.push_back("done");
      continue;
    }
    json j = json::parse(e.data);
    if (j.contains("error")) {
      a.error = j["error"];
      a.order.push_back("error");
      continue;
    }
    if (j.contains("usage") && !j["usage"].is_null()) {
      a.usage = j["usage"];
      a.order.push_back("usage");
    }
    for (const auto& choice : j.value("choices", json::array())) {
      const json& delta = choice["delta"];
      for (const char* key : {"reasoning_content", "reasoning"}) {
        if (delta.contains(key)) {
          a.reasoning += delta[key].get<std::string>();
          ++a.reasoning_deltas;
          a.order.push_back(key);
        }
      }
      if (delta.contains("content") && !delta["content"].get<std::string>().empty()) {
        a.text += delta["content"].get<std::string>();
        ++a.text_deltas;
        a.order.push_back("text");
      }
      for (const auto& tc : delta.value("tool_calls", json::array())) {
        auto& call = a.calls[tc["index"].get<std::uint64_t>()];
        if (tc.contains("id")) call.id = tc["id"];
        if (tc.contains("function")) {
          const json& f = tc["function"];
          if (f.contains("name")) call.name = f["name"];
          std::string piece = f.value("arguments", "");
          if (!piece.empty()) ++call.fragments;
          call.arguments += piece;
        }
        a.order.push_back("tool");
      }
      if (!choice["finish_reason"].is_null()) {
        a.finish = choice["finish_reason"];
        a.order.push_back("finish");
      }
    }
  }
  return a;
}

inline Assembled assemble_anthropic(const std::vector<SseEvent>& events) {
  Assembled a;
  std::map<std::uint64_t, std::string> kinds;
  for (const auto& e : events) {
    json j = json::parse(e.data);
    std::string type = j.value("type", "");
    if (type != e.event) a.order.push_back("mismatch:" + e.event + "/" + type);
    a.order.push_back(type);
    if (type == "message_start") {
      a.start_usage = j["message"]["usage"];
    } else if (type == "content_block_start") {
      std::uint64_t index = j["index"];
      const json& block = j["content_block"];
      kinds[index] = block["type"];
      if (block["type"] == "tool_use") {
        a.calls[index].id = block["id"];
        a.calls[index].name = block["name"];
      }
    } else if (type == "content_block_delta") {
      std::uint64_t index = j["index"];
      const json& d = j["delta"];
      std::string dt = d["type"];
      if (dt == "text_delta") {
        a.text += d["text"].get<std::string>();
        ++a.text_deltas;
      } else if (dt == "thinking_delta") {
        a.reasoning += d["thinking"].get<std::string>();
        ++a.reasoning_deltas;
      } else if (dt == "signature_delta") {
        a.signature = d["signature"];
      } else if (dt == "input_json_delta") {
        a.calls[index].arguments += d["partial_json"].get<std::string>();
        ++a.calls[index].fragments;
      }
    } else if (type == "message_delta") {
      if (!j["delta"]["stop_reason"].is_null()) a.finish = j["delta"]["stop_reason"];
      a.usage = j["usage"];
    } else if (type == "message_stop") {
      a.done = true;
    } else if (type == "error") {
      a.error = j["error"];
    }
  }
  return a;
}

}  // namespace tarnwick::fake_llm::sse_test
