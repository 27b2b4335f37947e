/*
 * Builds the system prompt of a session out of fixed sections and what the session's workspace
 * supplies. `compose_for_run` gathers the mode, folder, skills, instructions, lessons, first
 * request and project map, and `compose` joins them in a fixed order, leaving out what is missing
 * or blank. The map and the lessons are kept per session in the core state, so a later prompt of
 * the same session reuses them. A non-blank override from the core state takes a shorter path with
 * only the skills and tools sections after it. When gathering throws, a prompt without the
 * project's sections is composed instead.
 */
#include "engine/system_prompt.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_map>

#include "core/markers.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "core/span.h"
#include "engine/brivane.h"
#include "engine/core_state.h"
#include "engine/instructions.h"
#include "engine/scratch.h"
#include "tools/file_tools.h"
#include "util/utf8.h"
#include "workspace/changes.h"
#include "workspace/repomap.h"

namespace tarnwick::system_prompt {
namespace fs = std::filesystem;
namespace utf8 = util::utf8;

namespace {

// The `{}` takes the workspace path. The text goes through fmt at run time, so a literal brace
// added here must be doubled, and a mistake throws during composing instead of failing the build.
constexpr std::string_view kHeader =
    "You are Vesk Code, a coding agent running in {}. Be concise. When done with the user's request, reply with a "
    "short summary of what you did.";

// Appended as it stands, without formatting. The folder named here has to stay the one
// `scratch_dir` gives, since the run's clean-up removes that folder and no other.
constexpr std::string_view kActAndScratch =
    "\n\n## When to act\n\nReply directly in chat, with no tool calls, when the user greets you, makes small talk, "
    "thanks you, or asks something you can answer from what you already know. Tools and file changes are for "
    "requests that ask for work. If a request is ambiguous, ask one short clarifying question instead of "
    "guessing.\n\n## Temporary files\n\nScratch scripts, test data and manual test runs go in `.tarnwick/scratch/` "
    "(git ignores it; it is deleted when the run ends). Run manual checks from inside it, not in the project "
    "folder. Leave no temporary files in the project.";

// Never passed through fmt, which is why the braces of the JSON examples stand single. Both
// `compose` and the override path append it, so the call format reaches the model either way.
constexpr std::string_view kTools =
    "\n\n## Tools\n\n"
    "Call tools for real — never write \"I'll use X\" without calling it, never ask the user to paste files (you "
    "can read them). Code changes go straight into write/edit: never draft them first in a think block or in a "
    "code block in chat. Answer in chat only when you are showing or explaining code, or when no write tools are "
    "available. One call per step; read its result before the next. Tools: list(path) · "
    "read(path,offset,limit,outline) · glob(pattern) · grep(pattern,path) · write(path,content) · "
    "edit(path,old_str,new_str) · bash(command; background,job,stop) · webfetch(url|query) · todo(op,content,id) · "
    "ask_user(question,options) · check_page(path,expect_text) · spawn(subagent: "
    "explore|research|plan|worker|review, task) · browser_navigate(url)/snapshot · mcp_call(server,tool,args)."
    "\n\nThe argument names above are the ones that work (`path`, not `file_path`). Some servers carry no tool "
    "parser; there a call only happens when you write it as text on ONE line:\n\n"
    "CALL {\"name\":\"read\",\"arguments\":{\"path\":\"a.md\"}}\n\n"
    "Start the line with CALL, put the tool name under \"name\" and the arguments under \"arguments\" as JSON. The "
    "name is what makes it a call: bare arguments (`{\"path\":\"a.md\"}`) call nothing, and `read(a.md)` is only "
    "text.";

// Also appended unformatted, so the CSS braces stand single. It is added only when `is_web_task`
// matched the request, which keeps other prompts shorter.
constexpr std::string_view kWebPages =
    "\n\n## Web pages\n\n"
    "- Start from a reset: `*{box-sizing:border-box}`, `img,svg{max-width:100%}`, "
    "`nav ul{list-style:none;margin:0;padding:0}`.\n"
    "- Mobile first, with layouts that wrap (flex-wrap, grid with minmax(0,1fr)); no fixed width over 320px; no "
    "sideways scrolling anywhere from 360 to 1440px.\n"
    "- 4-6 colour tokens on :root with one accent, a type scale, spacing on an 8px grid, text contrast of at least "
    "4.5:1, touch targets of at least 44px.\n"
    "- A phone menu is a button with aria-controls and aria-expanded and a visible three-bar icon, toggled by the "
    "script.\n"
    "- Use names from the request exactly as written. After building, run check_page and fix everything it "
    "reports.\n"
    "- Design it as a studio would for this business, not as a template: one visual direction (palette, a display "
    "and a body font, image style) held everywhere; real, specific copy; never lorem ipsum, \"Welcome to our "
    "website\" or a generic three-icon feature row.\n"
    "- One message and one main action per section; a large display size in the type scale; generous space; varied "
    "section layouts (split, grid, full-bleed) instead of stacked centred blocks; hover and focus states, a "
    "consistent radius and shadow, a title element, alt text.\n"
    "- The smallest-change rule is about code, never about this finish: lean code, full design.\n"
    "- Never the AI look (one coloured italic word in the headline, an uppercase label above it, round stamp "
    "badges, cream and serif as the default, \"Made with love\" copy). An app opens on its working screen, not a "
    "marketing hero. check_page with look: true shows the page.";

// Goes through fmt with the workspace as its one argument. The `In …` line it speaks of is the
// group heading `skills_section` writes, so the two wordings must change together.
constexpr std::string_view kSkillsPreamble =
    "\n\n## Skills\n\nAll of your skills, each with what it is for; the list is complete, so answer questions about "
    "what you can do from it and do not run commands to look for skills. Pick by the summary; read a skill's file "
    "only when you are about to do the work it covers (build, review, research, audit and the like). A question "
    "about a skill (what is it, what does it do) is answered from its summary, without opening the file. The file: "
    "`<folder>/<name>/SKILL.md` (the folder is the `In …` line above it, else `{}/.tarnwick/skills`), or the file "
    "in brackets. Files a skill mentions sit next to it. Skills written for other agents name their tools: Skill "
    "tool = read that SKILL.md, TodoWrite = todo, Task/subagent = spawn, Bash = bash, Read/Write/Edit/Grep/Glob = "
    "read/write/edit/grep/glob.\n\n";

// Takes back what the tools section allows, such as writing files and spawning, so `compose`
// places it after that section.
constexpr std::string_view kPlanMode =
    "\n\n## Mode\n\nYou are in PLAN MODE: read-only. Investigate with read/list/glob/grep/webfetch and produce a "
    "concrete implementation proposal. Do not modify files, do not run shell commands, do not spawn subagents. End "
    "with a numbered plan.";

// Entries must be lower case, because they are looked for in a lower-cased copy of the request.
constexpr std::string_view kWebWords[] = {
    "website", "web site", "homepage", "home page", "landing page", "web page", "webpage", "web app",
    "storefront", "online store", "portfolio", "dashboard", "html", "css", "frontend", "front-end",
};

// Compares whole components, so "/h/skills2/a" is not under "/h/skills", while the folder counts
// as under itself. The test is on the text of the paths: symbolic links are not resolved.
bool under_folder(const fs::path& path, const fs::path& folder) {
  auto p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi) {
    // A folder written with a trailing slash ends in an empty component. Without the skip,
    // "/h/skills/" would compare that empty part with "a" of "/h/skills/a" and reject it.
    if (fi->empty()) continue;
    if (pi == p.end() || *pi != *fi) return false;
    ++pi;
  }
  return true;
}

// The outline of the `read` tool, in its own words, from the project map's outliner.
std::vector<tools::OutlinePart> read_outline(std::string_view path, std::string_view text) {
  std::vector<tools::OutlinePart> out;
  for (auto& part : repomap::outline(path, text))
    out.push_back({part.line, std::move(part.kind), std::move(part.name)});
  return out;
}

}  // namespace

namespace {
// Declared ahead because `compose_for_run`, which catches what it throws, stands before the
// definition.
std::string compose_for_run_inner(CoreState& core, const std::string& session_id);
}  // namespace

// The view refers to a constant, so it stays valid for the whole program.
std::string_view tools_section() { return kTools; }
std::string_view web_pages_section() { return kWebPages; }

// Plain substring search without word boundaries: "Fix index.HTML" matches through "html", and
// "dashboards" through "dashboard". An empty request matches nothing.
bool is_web_task(std::string_view request) {
  const std::string lower = utf8::to_lower(request);
  for (std::string_view word : kWebWords)
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

// Skills outside every global folder come first without a heading, then one group per global
// folder. With skill a in the workspace, b in "/h/skills", and global folders "/h/skills" and
// "/h/other", the lines are a's, "In /h/skills:", then b's.
std::string skills_section(std::string_view workspace, const std::vector<Skill>& skills,
                           const std::vector<fs::path>& global_dirs) {
  if (skills.empty()) return {};
  std::vector<std::string> lines;
  for (const auto& skill : skills) {
    bool global = false;
    for (const auto& dir : global_dirs)
      if (under_folder(skill.path, dir)) global = true;
    if (!global) lines.push_back(skills::skill_list_line(skill));
  }
  for (const auto& dir : global_dirs) {
    // The position carries over from call to call, so the loop below goes on after the first
    // skill. That one is fetched ahead of the heading so that a folder with nothing to list gets
    // no heading.
    std::size_t pos = 0;
    auto first = skills::next_listed_skill(skills, dir, pos);
    if (!first) continue;
    lines.push_back(fmt::format("In {}:", dir.string()));
    lines.push_back(std::move(*first));
    while (auto line = skills::next_listed_skill(skills, dir, pos)) lines.push_back(std::move(*line));
  }
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined += '\n';
    joined += lines[i];
  }
  // The lines are joined on after formatting, so braces in a skill's name or summary are never
  // read as format fields.
  return fmt::format(fmt::runtime(kSkillsPreamble), workspace) + joined;
}

std::string skills_section(std::string_view workspace, const std::vector<Skill>& skills) {
  // Leaves before the global folders are asked for when there is nothing to list.
  if (skills.empty()) return {};
  return skills_section(workspace, skills, skills::skill_dirs());
}

// The order of the appends is the order the model reads. Null skill pointers count as empty lists,
// and the vectors they point to must live until the call returns.
std::string compose(const SystemPromptInputs& in) {
  static const std::vector<Skill> kNone;
  const auto& skills = in.skills ? *in.skills : kNone;
  const auto& always = in.always_active ? *in.always_active : kNone;

  std::string out;
  // Replaces only the opening text. It is appended unformatted, so braces in it stay and no
  // workspace path is filled in.
  if (in.custom_header) {
    out.append(*in.custom_header);
  } else {
    out += fmt::format(fmt::runtime(kHeader), in.workspace);
  }
  out += kActAndScratch;
  if (in.project_instructions) {
    // Trimmed before the test, so a file of blanks adds no heading without text under it.
    std::string_view text = utf8::trim(*in.project_instructions);
    if (!text.empty()) {
      out += "\n\n## Project instructions (AGENTS.md)\n\n";
      out += text;
    }
  }
  out += skills_section(in.workspace, skills);
  out += brivane_section(in.brivane);
  // These skills enter with their whole body, unlike the listed ones, whose files the model opens
  // when needed.
  for (const auto& skill : always) {
    out += fmt::format("\n\n## Skill: {} — always active\n\n", skill.name);
    out += utf8::trim(skill.body);
  }
  out += kTools;
  if (in.web_task) out += kWebPages;
  // Only the end is trimmed: blank lines at the start of the map's text are what separates it from
  // the section before.
  if (in.project_map && !utf8::is_blank(*in.project_map)) out += utf8::trim_right(*in.project_map);
  if (in.lessons) {
    std::string_view text = utf8::trim(*in.lessons);
    if (!text.empty()) {
      out +=
          "\n\n## Lessons from earlier runs in this project\n\nProblems the checks found before, and what fixed "
          "them. Do not repeat them.\n";
      out += text;
    }
  }
  if (!in.build_mode) out += kPlanMode;
  return out;
}

// The map is made once per session, for the request given at that time; later calls return the
// stored text even if request or budget differ. A budget of zero gives nothing and leaves the
// stored map alone.
std::string project_map_section(CoreState& core, const std::string& session_id, const fs::path& workspace,
                                const fs::path& data_dir, std::string_view request, std::size_t budget_tokens) {
  if (budget_tokens == 0) return {};
  if (auto hit = core.project_maps.get(session_id)) return *hit;
  // The run may have asked git already, beside its pre-run snapshot: that
  // answer is taken (once) when it is for this workspace.
  const auto ahead = core.map_changes_ahead.with([&](auto& map) -> std::optional<MapChangesAhead> {
    auto it = map.find(session_id);
    if (it == map.end()) return std::nullopt;
    // Moved out and erased in one step, so the answer is used at most once. It is gone even when
    // the workspace check below then turns it down.
    MapChangesAhead taken = std::move(it->second);
    map.erase(it);
    return taken;
  });
  const auto files = repomap::scan(workspace, data_dir);
  // Null-separated status with the workspace's place in the repository
  // taken off, so a package below the repository's top and names with
  // unusual bytes still match the map's paths.
  std::optional<std::vector<std::string>> asked;
  // An answer for another folder is dropped, since its paths are relative to that folder and could
  // mark the wrong files here.
  if (ahead && ahead->paths && ahead->workspace == workspace) {
    try {
      asked = ahead->paths->get();
    } catch (const std::exception&) {  // the task did not run: ask here
    }
  }
  // An empty list still counts as an answer, meaning no changes, and git is not asked again. Only
  // a missing answer leads to the call here.
  const auto changed = asked ? std::move(*asked) : changes::changed_paths_for_map(workspace);
  std::string text = repomap::render(files, request, changed, budget_tokens);
  core.project_maps.set(session_id, text);
  return text;
}

// Gives the first text part of the session's first user message that the program did not write
// itself. With a marked message, then "build a homepage", then "now in blue", the result is "build
// a homepage". It is empty when loading fails or no such message exists.
std::string request_text(CoreState& core, const std::string& session_id) {
  auto messages = db::load_messages(core.db, session_id);
  if (!messages) return {};
  for (const auto& msg : *messages) {
    if (msg.role != "user") continue;
    const std::string* first = nullptr;
    bool app = false;
    for (const auto& part : msg.parts) {
      const auto* text = std::get_if<db::Part::Text>(&part.value);
      if (!text) continue;
      // All parts are looked at, since a marker at the start of a later text part rules out the
      // whole message too.
      if (text->text.starts_with(markers::kApp)) app = true;
      if (!first) first = &text->text;
    }
    if (app) continue;
    // A message without a text part ends the search with an empty request; later messages are not
    // tried.
    return first ? *first : std::string();
  }
  return {};
}

std::string compose_for_run(CoreState& core, const std::string& session_id) {
  try {
    return compose_for_run_inner(core, session_id);
  } catch (const std::exception&) {
    // A library that threw (a file-system or allocation failure): the run
    // still gets the built-in prompt without the project's sections.
    SystemPromptInputs in;
    const std::string shown = core.workspace.string();
    in.workspace = shown;
    // Asked for again here, so a session in plan mode keeps its read-only section in the fallback
    // prompt.
    in.build_mode = server::session_is_build_mode(core, session_id);
    return compose(in);
  }
}

namespace {
std::string compose_for_run_inner(CoreState& core, const std::string& session_id) {
  const bool build = server::session_is_build_mode(core, session_id);
  const fs::path workspace = db::session_workspace(core.db, core.workspace_roots, core.workspace, session_id);
  const std::string shown = workspace.string();
  const std::vector<Skill> skills = server::run::discover_skills(workspace);
  const auto instructions = load_project_instructions(workspace);
  const std::vector<Skill> baked = load_baked_skills(core.config_dir);

  std::optional<std::string> lessons;
  // Two levels of optional: the outer one says whether the lessons were looked up, the inner one
  // whether there are some. Storing "none" as well spares a second look-up, and lessons saved
  // after it do not show while the entry stays.
  if (auto cached = core.lessons.get(session_id)) {
    lessons = std::move(*cached);
  } else {
    lessons = load_lessons(core.data_dir, workspace);
    core.lessons.set(session_id, lessons);
  }

  // Read before the map because the map is rendered for this request; the web-page test further
  // down uses the same text.
  const std::string request = request_text(core, session_id);

  auto span = spans::start_span(core.trace_sink(), session_id, "memory", "project map + skills", "");
  const std::string map =
      project_map_section(core, session_id, workspace, core.data_dir, request, core.config.agent.repo_map_tokens);
  spans::end_span(std::move(span), fmt::format("{} skills, AGENTS.md {}, map {} chars", skills.size(),
                                               instructions ? "found" : "none", map.size()));

  std::optional<std::string> custom, extra;
  {
    // Both texts are copied under one shared lock, so they belong to the same moment, and the lock
    // is free again before the prompt is put together.
    std::shared_lock lk(core.system_prompt_mu);
    custom = core.system_prompt_override;
    extra = core.extra_prompt;
  }

  // A blank override counts as none. Otherwise it stands in for the built-in text and is returned
  // with the skills and tools sections alone.
  if (custom && !utf8::is_blank(*custom)) {
    std::string out(utf8::trim(*custom));
    out += skills_section(shown, skills);
    out += kTools;
    return out;
  }

  SystemPromptInputs in;
  if (instructions) in.project_instructions = *instructions;
  if (lessons) in.lessons = *lessons;
  in.project_map = map;
  in.workspace = shown;
  // Pointers to the locals above, which outlive the `compose` call.
  in.skills = &skills;
  in.always_active = &baked;
  in.brivane = brivane_level(core, session_id);
  in.build_mode = build;
  in.web_task = is_web_task(request);
  std::string out = compose(in);
  // Added after `compose` has returned, so the user's text follows every built-in section, the
  // plan-mode one included.
  if (extra && !utf8::is_blank(*extra)) {
    out += "\n\n## The user's own instructions\n\n";
    out += utf8::trim(*extra);
  }
  return out;
}
}  // namespace

// Goes through `compose_for_run`, so the report measures the text a run would get. A call for a
// session without a stored map or lessons also fills those entries.
std::function<std::string(const std::string&)> usage_prompt_provider(const std::shared_ptr<CoreState>& core) {
  // A weak link: the report's providers must not keep the state alive.
  return [weak = std::weak_ptr<CoreState>(core)](const std::string& session_id) -> std::string {
    // The shared pointer keeps the state alive until composing ends; once the state is gone, the
    // answer is an empty prompt.
    auto held = weak.lock();
    if (!held) return {};
    return compose_for_run(*held, session_id);
  };
}

// Hands the file tools their outliner and the list of global skill folders as plain function
// pointers, replacing whatever `files` held before.
void install(CoreState& core) { core.tool_runner.files = {&read_outline, &skills::skill_dirs}; }

}  // namespace tarnwick::system_prompt
