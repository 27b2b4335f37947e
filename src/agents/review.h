// The code review after a run: a reviewer that may only read goes over the
// run's changes in the same session, with four read-only tools and a short
// step limit, and its report becomes part of the conversation.
//
// `review_changes` blocks the calling thread (a run task or the review
// command's run) for the reviewer's turn; the change digest is built on the
// blocking pool. The texts are constants; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core_state.h"
#include "engine/turn_options.h"
#include "util/abort.h"
#include "util/error.h"

namespace tarnwick::server::verify {

inline constexpr std::uint32_t kReviewMaxSteps = 10;

// The `brivane-review` skill document shipped inside the program: front
// matter, the four sections, and the rule that the reviewer lists findings
// and changes no code.
std::string_view review_skill_text();

// The user message that asks for the review, with the change digest or, when
// nothing was tracked, the form that asks the reviewer to find the changes.
std::string review_request(const std::optional<std::string>& digest);

// "{skill}\n\nWorkspace: {root}. …" naming the four tools.
std::string reviewer_system_prompt(const std::filesystem::path& root);

// The reviewer's settings for the agent loop: exactly list, read, glob and
// grep, min(`agent.max_steps`, 10) steps, the reviewer's system prompt, and
// the folder when it is not the core's default workspace.
agent_loop::TurnOptions reviewer_options(const CoreState& core, const std::filesystem::path& root);

// Gathers the changes made at or after `since` (none: every change the file
// tools ever made under the root), stores the review request and runs the
// reviewer. The reviewer's final text, or the agent loop's error.
Result<std::string> review_changes(CoreState& core, const std::string& session_id,
                                   std::optional<std::chrono::system_clock::time_point> since,
                                   const util::AbortFlag& abort);

}  // namespace tarnwick::server::verify
