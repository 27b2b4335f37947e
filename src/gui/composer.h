// The composer and work actions of the window: sending a message to the
// agent, sending the comments of a change review, the file search of the
// composer's "@" picker, opening the project in a code editor, and the
// check of a new branch's name.
//
// Window thread only; the run itself and the file walk start elsewhere (a
// run task, the blocking pool) and report back as events and tasks.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/protocol.h"
#include "gui/state.h"

namespace tarnwick::gui::dispatch {

// `send`: a slash command of the window's table runs as one; any other text
// goes to the agent in a run of the chat on screen.
bool send(GuiState& state, const std::string& text);

// `review_comments`: one prompt made of every comment, sent like a message.
bool review_comments(GuiState& state, const std::vector<msg::ReviewComment>& comments);
// "Review comments on your changes — address each one:\n" and a
// "- {path}:{line}: {text}\n" line per comment, its text trimmed.
std::string review_prompt(const std::vector<msg::ReviewComment>& comments);

// `find_files`: searches the current folder on the blocking pool; the answer
// comes back as a task and is kept only while no newer search was asked.
bool find_files(GuiState& state, const std::string& query);
// The search itself (blocking): at most 12 files under `folder`, 12 levels
// deep, looking at no more than 20,000 walked entries, whose relative path
// contains the query (lower-cased, "\" read as "/"), in match order.
std::vector<std::string> find_file_matches(const std::filesystem::path& folder, std::string_view query);
// Shorter paths (in bytes) first; paths of one length in byte order.
bool file_match_before(const std::string& a, const std::string& b);

// `open_in_editor`: the named editor when it is found on the PATH, else the
// first one found, started detached on the current folder.
bool open_in_editor(GuiState& state, const std::optional<std::string>& editor);

// `new_branch`: a name that breaks a rule gets a note with the reason; a
// good one goes to the branch job.
bool new_branch(GuiState& state, const std::string& name);
// The reason the name is no usable branch name; none when it is usable.
std::optional<std::string> branch_name_problem(std::string_view name);

}  // namespace tarnwick::gui::dispatch
