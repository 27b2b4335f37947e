// The model's side of a company run for the fake model server: who asks is
// told from the system prompt (the CEO's and the directors' own texts, the
// worker role's) and what is asked from the last user message, so the order
// in which parallel agents ask does not matter.
//
// The plan it gives: orders "A" (a.txt) and "B" (./A.TXT, the same file
// written another way, so B runs in the second wave). Worker A writes a.txt
// (unless `workers_write` is off);
// the engineering director approves A and sends B back at every review, so B
// ends open after two rework rounds. Every reply uses 100 + 10 tokens.
#pragma once

#include <optional>
#include <string>

#include "support/fake_llm.h"
#include "util/json.h"

namespace tarnwick::company_test {

namespace fl = fake_llm;

inline constexpr const char* kCeo = "You are the CEO of a small software company.";
inline constexpr const char* kProduct = "You are the Product director";
inline constexpr const char* kEngineering = "You are the Engineering director";
inline constexpr const char* kQa = "You are the QA director";
inline constexpr const char* kWorker = "focused worker subagent";
inline constexpr const char* kStaffAll =
    R"({"company": true, "departments": ["product", "engineering", "qa"], "why": "a real project"})";
inline constexpr const char* kOrders =
    R"(Orders: [{"title": "A", "files": ["a.txt"], "instructions": "Write A into a.txt.", "done_when": "a.txt holds A"},)"
    R"( {"title": "B", "files": "./A.TXT", "instructions": "Append B."}])";
inline constexpr const char* kReview =
    R"([{"title": "A", "verdict": "APPROVE"}, {"title": "B", "verdict": "REWORK", "notes": "B is missing"}])";

inline bool has(const std::string& text, const char* needle) { return text.find(needle) != std::string::npos; }

inline fl::Response counted(fl::Response r) {
  r.reply.usage = fl::Usage{100, 10, 0, 0};
  return r;
}

inline fl::Response text(std::string t) { return counted(fl::text_response(std::move(t))); }

struct CompanyModel {
  std::string ceo = kStaffAll;
  bool hold_workers = false;   // worker answers stall until released
  bool hold_advisers = false;  // the product director's answer stalls until released
  bool workers_write = true;  // worker A writes a.txt with a tool call first
  // When the engineering director answers its planning task with orders:
  // at once, only when asked again with the bare work-order instruction, or
  // never (prose every time).
  enum class Planner { at_once, when_asked_again, never } planner = Planner::at_once;

  std::optional<fl::Response> operator()(const fl::RequestRecord& r) const {
    if (r.endpoint != fl::Endpoint::chat_completions || r.role_probe) return std::nullopt;
    const std::string system = r.system();
    const std::string user = r.last_user();
    if (has(system, kCeo)) return text(ceo);
    if (has(system, kProduct)) {
      fl::Response out = text("1. a.txt holds A\n2. the tests pass");
      if (hold_advisers) out.stall_after_bytes = 0;
      return out;
    }
    if (has(system, kEngineering)) {
      if (has(user, "Your workers reported")) return text(kReview);
      const bool asked_again = user.starts_with("Reply ONLY with a JSON array of 1-6 work orders");
      if (planner == Planner::never || (planner == Planner::when_asked_again && !asked_again))
        return text("I looked at the code; it is a small change.");
      return text(kOrders);
    }
    if (has(system, kQa)) return text("VERDICT: PASS\n\n- a.txt:1 holds A\n- nothing else broke");
    if (has(system, kWorker)) {
      fl::Response out;
      if (has(user, "sent it back")) {
        out = text("tried B again");
      } else if (workers_write && has(user, "Your work order: A") && r.tool_results() == 0) {
        fl::ToolCall call;
        call.name = "write";
        call.arguments = json{{"path", "a.txt"}, {"content", "A\n"}}.dump();
        out.reply.tool_calls = {call};
        out = counted(std::move(out));
      } else {
        out = text(has(user, "Your work order: A") ? "wrote A into a.txt" : "appended B");
      }
      if (hold_workers) out.stall_after_bytes = 0;
      return out;
    }
    // A normal turn of the session itself.
    return text("answered as one agent");
  }
};

}  // namespace tarnwick::company_test
