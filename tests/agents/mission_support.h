// The fake model's part in a mission, for the mission tests: the planner's
// reply, the coordinator's verdicts from a queue per step, step workers that
// write the file their step names ("Write a.txt") and report, and final
// checks that list the folder and answer PASS.
#pragma once

#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fake_llm.h"
#include "util/json.h"

namespace tarnwick::server::mission_run {

namespace fl = fake_llm;

// The fake model's part in a mission.
struct World {
  std::mutex mu;
  std::string plan;
  std::map<int, std::deque<std::string>> verdicts;  // step number -> coordinator replies, oldest first
  std::size_t failing_worker_calls = 0;             // worker calls answered with an error
  std::function<void(int step)> on_step_start;      // the first worker call of every step try
  std::string spec;                                 // the spec writer's reply
  std::function<void()> on_final_check;             // the first call of every final check
  std::vector<std::string> step_prompts;
  std::vector<std::string> coordinator_prompts;
};

inline bool last_message_is_tool(const fl::RequestRecord& rec) {
  if (!rec.body_json || !rec.body_json->contains("messages")) return false;
  const json& msgs = (*rec.body_json)["messages"];
  return !msgs.empty() && msgs.back().value("role", "") == "tool";
}

inline int number_after(const std::string& text, const std::string& lead) {
  const auto at = text.find(lead);
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + lead.size());
}

inline std::optional<fl::Response> answer(World& w, const fl::RequestRecord& rec) {
  if (rec.role_probe || rec.endpoint != fl::Endpoint::chat_completions) return std::nullopt;
  const std::string sys = rec.system();
  const std::string user = rec.last_user();
  std::lock_guard lk(w.mu);
  if (sys.find("You coordinate an autonomous coding mission") != std::string::npos) {
    if (user.find("Split the mission") != std::string::npos) return fl::text_response(w.plan);
    w.coordinator_prompts.push_back(user);
    auto& queue = w.verdicts[number_after(user, "Report of step ")];
    std::string reply = queue.empty() ? "NEXT" : queue.front();
    if (!queue.empty()) queue.pop_front();
    return fl::text_response(reply);
  }
  // A deep step that fell back to a normal run leaves the deep run's own
  // "[deep mode, …]" message just before the step prompt.
  if (user.starts_with("[mission step ") || user.starts_with("[deep mode, ")) {
    const int n = number_after(user, "[mission step ");
    if (last_message_is_tool(rec)) return fl::text_response(fmt::format("Step {} report: wrote the file\nmore", n));
    w.step_prompts.push_back(user);
    if (w.on_step_start) w.on_step_start(n);
    if (w.failing_worker_calls > 0) {
      --w.failing_worker_calls;
      fl::Response r;
      r.status = 400;
      r.body = R"({"error":{"message":"the worker broke","type":"invalid_request_error"}})";
      r.content_type = "application/json";
      return r;
    }
    std::smatch m;
    const std::string file = std::regex_search(user, m, std::regex(R"(Write (\S+))")) ? m[1].str() : "out.txt";
    return fl::tool_response("write", json{{"path", file}, {"content", fmt::format("step {}\n", n)}}.dump());
  }
  if (sys.find("You turn a request to a coding agent") != std::string::npos) return fl::text_response(w.spec);
  if (user.find("[final check]") != std::string::npos) {
    if (last_message_is_tool(rec)) return fl::text_response("PASS: 1 — listed the folder\nPASS: 2 — listed it too");
    if (w.on_final_check) w.on_final_check();
    return fl::tool_response("list", json{{"path", "."}}.dump());
  }
  return std::nullopt;
}

}  // namespace tarnwick::server::mission_run
