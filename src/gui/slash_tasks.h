// The work behind the window's slash commands that must not run on the
// window thread: waiting for the provider lock, a model call, git work, or
// starting a run.
//
// The command table (slash.h) checks the arguments and writes the immediate
// lines, then calls one of these, which returns at once. Each gets copies of
// what it needs and never touches the view: what it has to tell the user
// goes out as a `note` of the chat on the core's bus, and the run-starting
// ones tell nothing themselves, as the run reports through its own events.
// A run-starting task registers the chat's run (aborting the one it had)
// before it returns.
//
// Call from the window thread (any thread works).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/core_state.h"
#include "gui/state.h"
#include "frontend/commands.h"

namespace tarnwick::gui::slash {

// The model of the shared provider, until the program ends.
void model_task(const std::shared_ptr<CoreState>& core, const std::string& model);
// Summarizes the chat's older messages, held as the chat's run; notes
// "Compacted: …" or "Not compacted: …".
void compact_task(const std::shared_ptr<CoreState>& core, const std::string& chat);
void review_task(const std::shared_ptr<CoreState>& core, const std::string& chat);
// Notes the chat's mission with its checklist and receipts, or that it has
// none.
void mission_status_task(const std::shared_ptr<CoreState>& core, const std::string& chat);
// Aborts the chat's run and its sub-agents.
void mission_stop_task(const std::shared_ptr<CoreState>& core, const std::string& chat);
void mission_resume_task(const std::shared_ptr<CoreState>& core, const std::string& chat);
// Explore: plan mode, then one ordinary run of the brief; any other kind: a
// mission run.
void mission_start_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& goal,
                        commands::MissionKind kind, std::uint8_t effort);
void deep_task(const std::shared_ptr<CoreState>& core, const std::string& chat, std::optional<unsigned> attempts,
               const std::string& task);
// Undo (or redo) in `folder`; `word` is the command as typed ("undo" or
// "redo"). Notes what was put back.
void undo_redo_task(const std::shared_ptr<CoreState>& core, const std::string& chat,
                    const std::filesystem::path& folder, std::string word, bool redo, bool force);
// Aborts the chat's run, asking again while none is registered yet; notes
// "Stopping…" or "Nothing is running."
void stop_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const GuiTimings& timings);
void company_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& goal);
void team_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& goal);
// A normal run of the prompt in the chat.
void turbo_prompt_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& prompt);
void skill_install_task(const std::shared_ptr<CoreState>& core, const std::string& chat, const std::string& source);

}  // namespace tarnwick::gui::slash
