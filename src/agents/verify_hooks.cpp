/*
 * Adapts the verification calls to the signatures the run pipeline expects, unpacking one
 * CheckInputs into the separate arguments each call takes. Results of the checks and the design
 * review are dropped here, since those calls report to the session themselves; only the spec and a
 * review error travel back.
 */
#include "agents/verify_hooks.h"

#include "agents/review.h"
#include "agents/spec_writer.h"
#include "agents/verify.h"

namespace tarnwick::server::verify {
namespace hooks {

std::optional<Spec> write_work_spec(CoreState& core, const std::string& session_id, const std::string& text,
                                    const std::optional<Decision>& decision, const util::AbortFlag& abort) {
  // The verify:: prefix is needed: inside hooks the bare name would find this wrapper first.
  return verify::write_work_spec(core, session_id, text, decision, abort);
}

void check_and_fix(CoreState& core, const run::CheckInputs& in) {
  (void)verify::check_and_fix(core, in.session_id, in.text, in.start_wall,
                              in.commands_ran, in.budget, in.abort);
}

void final_check(CoreState& core, const run::CheckInputs& in) {
  // The spec can be missing in two ways, a null pointer or an empty optional, and both must be
  // ruled out before the double dereference.
  if (!in.spec || !*in.spec) return;
  (void)verify::final_check(core, in.session_id, **in.spec, in.budget, in.abort);
}

void design_review(CoreState& core, const run::CheckInputs& in) {
  const Spec* spec = in.spec && *in.spec ? &**in.spec : nullptr;
  (void)verify::design_review(core, in.session_id, in.text, spec, in.start_wall,
                              in.commands_ran, in.budget, in.abort);
}

Result<void> review_changes(CoreState& core, const run::CheckInputs& in) {
  auto text = verify::review_changes(core, in.session_id, in.start_wall, in.abort);
  if (!text) return tl::unexpected(std::move(text.error()));
  return {};
}

}  // namespace hooks

void fill_verify_hooks(run::PipelineHooks& h) {
  h.write_work_spec = hooks::write_work_spec;
  h.check_and_fix = hooks::check_and_fix;
  h.final_check = hooks::final_check;
  h.design_review = hooks::design_review;
  h.review_changes = hooks::review_changes;
}

}  // namespace tarnwick::server::verify
