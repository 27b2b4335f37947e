// The verification chain in the shape of the run pipeline's hooks
// (`run::PipelineHooks`), so the start-up seam wires each with one
// assignment, or all of them with `fill_verify_hooks`.
//
// Each blocks the run task like the call it wraps. The request text the
// checks and the design review need is the run's own (`CheckInputs::text`).
#pragma once

#include <optional>
#include <string>

#include "engine/pipeline.h"

namespace tarnwick::server::verify::hooks {

std::optional<Spec> write_work_spec(CoreState& core, const std::string& session_id, const std::string& text,
                                    const std::optional<Decision>& decision, const util::AbortFlag& abort);
void check_and_fix(CoreState& core, const run::CheckInputs& in);
void final_check(CoreState& core, const run::CheckInputs& in);
void design_review(CoreState& core, const run::CheckInputs& in);
// The review after a run covers the changes made since the run started.
Result<void> review_changes(CoreState& core, const run::CheckInputs& in);

}  // namespace tarnwick::server::verify::hooks

namespace tarnwick::server::verify {

// Sets the five members above on `hooks`.
void fill_verify_hooks(run::PipelineHooks& hooks);

}  // namespace tarnwick::server::verify
