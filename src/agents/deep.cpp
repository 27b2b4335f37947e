#include "agents/deep.h"

#include <fmt/format.h>

namespace tarnwick::server::deep {

std::optional<Error> refuse_in_plan_mode(const CoreState& core, const std::string& session_id,
                                         std::string_view command_word) {
  if (http::session_is_build_mode(core, session_id)) return std::nullopt;
  return Error(fmt::format("{} is not available in plan mode: it edits files. Switch with /build first.",
                           command_word));
}

Result<std::string> run_deep(CoreState&, const std::string&, const std::string&, unsigned, const util::AbortFlag&) {
  return fail("deep mode is not available yet");
}

}  // namespace tarnwick::server::deep
