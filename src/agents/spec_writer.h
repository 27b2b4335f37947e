// The work spec writer: before the agent's turn, turns a request into a
// short work spec (goal, output, design, DONE WHEN checks, assumptions,
// skills) from a built-in template when the decision model classified the
// task, else by one model call without tools under a time limit.
//
// `write_work_spec` blocks the run task for at most the time limit; the
// pure pieces are safe on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core_state.h"
#include "engine/decide.h"
#include "engine/work_spec.h"
#include "util/abort.h"

namespace tarnwick::server::verify {

inline constexpr std::string_view kSpecSystem =
    "You turn a request to a coding agent into a short work spec. You never do the work and never ask questions: "
    "where the request is unclear, choose what the user most likely means and say so under ASSUMING.";
// The reply form that ends the spec model's user message.
std::string_view spec_form_text();
inline constexpr std::string_view kWebPageDesign =
    "before building, choose who it is for, the mood and a visual direction (palette, type, layout) that fits this "
    "product; follow the skill's method when one is named";

// The 23 short-command words and the skills never offered to the spec model.
const std::vector<std::string_view>& short_command_words();
bool never_offered_skill(std::string_view name);

// The gates that need no decision and no model: true when the request may
// get a spec (sharpen on, no own system prompt, not a command or marker, at
// least 4 words, not a question, not a short command).
bool spec_wanted(CoreState& core, std::string_view request);
bool spec_wanted_text(std::string_view request);

// The built-in spec for a decision whose output kind names a template.
std::optional<Spec> builtin_spec(std::string_view request, const Decision& decision);

// The spec model's user message.
std::string spec_user_message(const std::optional<std::string>& last_reply, const std::vector<std::string>& entries,
                              std::string_view request, const std::optional<std::string>& skills);

// The folder's entries that do not start with ".", sorted, at most 30.
std::vector<std::string> visible_entries(const std::filesystem::path& root);

// `agent.spec_timeout_secs`, at least 5.
std::chrono::seconds spec_time_limit(const Config& config);

// Decides whether a spec is wanted and writes it; sends it as a note. The
// shape of the pipeline's `write_work_spec` hook.
std::optional<Spec> write_work_spec(CoreState& core, const std::string& session_id, const std::string& text,
                                    const std::optional<Decision>& decision, const util::AbortFlag& abort);

}  // namespace tarnwick::server::verify
