// Front-end starters: every front end turns a slash command into background
// work the same way. A starter registers the work as the session's run
// (aborting the run it had), spawns it and returns at once; the work ends by
// releasing its run. Only `undo_redo` waits for its result.
//
// This module also owns the mission brief, the prompt a mission of a given
// kind and effort starts from, and the display names of kinds and efforts.
//
// Thread-safety: free functions, callable from any thread. `undo_redo`
// blocks its caller until the git work on the blocking pool is done; call it
// from a task of its own, never from an event loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core_state.h"
#include "frontend/commands.h"
#include "workspace/undo.h"

namespace tarnwick::frontend {

// A mission's effort, 0 ("Low") to 4 ("Max"); a kind typed on the command
// line without an effort gets `kDefaultMissionEffort`.
inline constexpr std::uint8_t kDefaultMissionEffort = 2;

void start_team(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& goal);
void start_company(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& goal);
void start_deep(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& task,
                std::optional<unsigned> attempts);
void start_review(const std::shared_ptr<CoreState>& core, const std::string& session_id);
// A stored, step-by-step mission; no goal: resume the session's mission.
void start_mission_run(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                       const std::optional<std::string>& goal);
// The skill installation of `source` as the session's run; it reports
// through its own events.
void start_skill_install(const std::shared_ptr<CoreState>& core, const std::string& session_id,
                         const std::string& source);
// Explore: plan mode (with a note when `announce`), then one ordinary run of
// the brief. Any other kind: a mission run of `mission_prompt`.
void start_mission(const std::shared_ptr<CoreState>& core, const std::string& session_id, const std::string& goal,
                   commands::MissionKind kind, std::uint8_t effort, bool announce);

// Undo (or redo) of the last run's file changes, on the blocking pool; a
// task that dies gives its failure as the error.
gitsnap::RestoreResult undo_redo(const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                                 bool redo, bool force);

std::string mission_brief(std::string_view goal, commands::MissionKind kind, std::uint8_t effort);
// The goal alone for Custom; the brief otherwise.
std::string mission_prompt(std::string_view goal, commands::MissionKind kind, std::uint8_t effort);
std::string_view mission_kind_name(commands::MissionKind kind);
std::string_view mission_effort_name(std::uint8_t effort);

}  // namespace tarnwick::frontend
