// The system prompt every run sends the model.
//
// `compose` is the pure assembler of fixed sections in a fixed order;
// `compose_for_run` gathers the inputs for one session (mode, workspace,
// skills, project instructions, always-active skills, lessons, project map,
// review-discipline level, web-task flag), applies the user's own prompt
// settings and gives the final text. Sub-agents and team workers call
// `compose` with inputs of their own.
//
// `compose_for_run` blocks (files, git, the database): callers run it on the
// blocking pool; any number may run at once. Nothing here fails: a missing
// or unreadable input is an absent section.
//
// The core state keeps, per session id, the project map and the lessons of
// the session's first composition (`project_maps`, `lessons`); later turns
// reuse them, and forgetting the session drops them. Each map's mutex is
// held for one lookup or insert, never across a scan.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/effort.h"
#include "workspace/skills.h"

namespace tarnwick {
struct CoreState;

namespace system_prompt {

// The inputs of one composition; views into texts and lists the caller owns.
struct SystemPromptInputs {
  std::optional<std::string_view> custom_header;         // replaces the built-in first paragraph
  std::optional<std::string_view> project_instructions;  // load_project_instructions
  std::optional<std::string_view> lessons;               // load_lessons
  std::optional<std::string_view> project_map;           // project_map_section
  std::string_view workspace;                            // the workspace as displayed
  const std::vector<Skill>* skills = nullptr;            // every skill the session can use
  const std::vector<Skill>* always_active = nullptr;     // load_baked_skills
  BrivaneLevel brivane = BrivaneLevel::off;
  bool build_mode = true;  // false: plan mode
  bool web_task = false;
};

std::string compose(const SystemPromptInputs& in);

// The prompt of the session's next run.
std::string compose_for_run(CoreState& core, const std::string& session_id);

// The skills section; empty without skills. Skills under one of the global
// folders are listed under an "In {folder}:" line of their folder.
std::string skills_section(std::string_view workspace, const std::vector<Skill>& skills);
std::string skills_section(std::string_view workspace, const std::vector<Skill>& skills,
                           const std::vector<std::filesystem::path>& global_dirs);

// The "## Tools" section, present in every prompt.
std::string_view tools_section();
// The "## Web pages" section, added for web tasks.
std::string_view web_pages_section();

// Whether the request asks for web work (a plain substring test on the
// lower-cased request).
bool is_web_task(std::string_view request);

// The project map of the session: empty for a budget of 0; else the cached
// text, or a scan rendered for the request with the working tree's changed
// paths favoured, then cached.
std::string project_map_section(CoreState& core, const std::string& session_id, const std::filesystem::path& workspace,
                                const std::filesystem::path& data_dir, std::string_view request,
                                std::size_t budget_tokens);

// The request text that ranks the map and drives the web-task test: the
// first text part of the session's first "user" message none of whose text
// parts starts with "[app] "; empty when there is none or the messages
// cannot be loaded.
std::string request_text(CoreState& core, const std::string& session_id);

// The `/usage` report's estimate of the prompt each request starts with:
// `compose_for_run` for the session (empty once the core state is gone).
// Set it as usage::ReportProviders::system_prompt where the report is built.
std::function<std::string(const std::string& session_id)> usage_prompt_provider(
    const std::shared_ptr<CoreState>& core);

// Points the core's `read` and `list` tools at the workspace module's
// outliner and global skill folders (`tool_runner.files`).
void install(CoreState& core);

}  // namespace system_prompt
}  // namespace tarnwick
