/*
 * Grants or refuses follow-up passes from a shared atomic counter. The caller that first finds it
 * empty also emits the skip note; later refusals stay silent.
 */
#include "engine/extra_pass.h"

#include <fmt/format.h>

#include "engine/core_state.h"

namespace tarnwick {

std::shared_ptr<ExtraPassBudget> new_extra_pass_budget() { return std::make_shared<ExtraPassBudget>(); }

std::string extra_pass_note(std::string_view label) {
  return fmt::format(
      "skipping {}: this message already used its {} extra passes (checks, fix rounds, reviews, turbo rounds). "
      "Send a message to go on.",
      label, kExtraPassLimit);
}

namespace server::verify {

bool take_extra_pass(const std::shared_ptr<ExtraPassBudget>& budget, const CoreState& core,
                     std::string_view session_id, std::string_view label) {
  if (!budget) return true;
  std::uint32_t left = budget->remaining.load(std::memory_order_relaxed);
  while (left > 0) {
    // A failed exchange reloads `left`, so the loop tests zero again. With one pass left and two
    // callers, one stores 0 and the other reads 0 and leaves; a plain decrement would wrap.
    if (budget->remaining.compare_exchange_weak(left, left - 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return true;
  }
  if (budget->notified.exchange(1, std::memory_order_acq_rel) == 0)
    server::emit_note(core, session_id, extra_pass_note(label));
  return false;
}

}  // namespace server::verify
}  // namespace tarnwick
