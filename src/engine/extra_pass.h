// The extra-pass budget of one user message: every pass that runs after the
// agent's turn (checks, fix rounds, final check, reviews, turbo rounds) takes
// one pass, 12 per message in all. A fresh message creates the budget; its
// turbo follow-up rounds share the same record.
//
// Thread-safe: passes of one message may ask at the same time. The count is
// taken by compare-and-swap and the "skipping" note is sent at most once per
// budget.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tarnwick {

struct CoreState;

inline constexpr std::uint32_t kExtraPassLimit = 12;

struct ExtraPassBudget {
  explicit ExtraPassBudget(std::uint32_t passes = kExtraPassLimit) : remaining(passes) {}
  std::atomic<std::uint32_t> remaining;  // passes left; changed only by compare-and-swap
  std::atomic<std::uint8_t> notified{0};  // 1 once the "skipping" note went out
};

// A fresh budget of 12 passes.
std::shared_ptr<ExtraPassBudget> new_extra_pass_budget();

// The note sent once when the budget is spent.
std::string extra_pass_note(std::string_view label);

namespace server::verify {

// True when a pass was taken (a missing budget always grants). At zero it
// sends, once per budget, the note "skipping {label}: this message already
// used its 12 extra passes (…). Send a message to go on." to the session and
// refuses.
bool take_extra_pass(const std::shared_ptr<ExtraPassBudget>& budget, const CoreState& core,
                     std::string_view session_id, std::string_view label);

}  // namespace server::verify
}  // namespace tarnwick
