// The system prompt: golden prompts composed for real sessions of a small
// fixture project (real store, real files), and the pieces around them.
#include "engine/system_prompt.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "core/usage.h"
#include "engine/brivane.h"
#include "engine/core_state.h"
#include "engine/frontend_calls.h"
#include "engine/instructions.h"
#include "engine/scratch.h"
#include "platform/fs.h"
#include "tools/file_tools.h"
#include "util/json.h"
#include "temp_dir.h"

namespace tarnwick {
namespace {
namespace fs = std::filesystem;

// Creates the missing parent folders first, so one call can place a nested file such as
// `.cursor/rules/a.md`. An existing file is overwritten whole. The stream is a temporary, so it is
// flushed and closed before the next statement reads the file.
void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Continues behind each inserted text, so a replacement that contains `from` is not matched again.
// `from` must not be empty: an empty text is found at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
    text.replace(pos, from.size(), to);
  return text;
}

using testsupport::TempDir;

// A core state over a real store, with the fixture project as its workspace
// and the user's configuration folder pointed at an empty temp folder.
class PromptTest : public ::testing::Test {
 protected:
  // Puts the environment variable and the project files in place before the core exists. A store
  // that fails to open ends the setup at the assertion, and googletest then skips the test body.
  void SetUp() override {
    ::setenv("XDG_CONFIG_HOME", (tmp_.path() / "xdg").c_str(), 1);
    ws_ = tmp_.path() / "project";
    write(ws_ / "AGENTS.md", "\n  Run `make test` before you finish.\n\n");
    write(ws_ / ".tarnwick/skills/review/SKILL.md",
          "---\nname: review\ndescription: Review a change for bugs before it lands.\n---\nRead the diff.\n");
    write(ws_ / "src/main.py", "def main():\n    pass\n\nclass Shop:\n    pass\n");
    write(ws_ / "README.md", "# Shop\n\n## Usage\n");
    core_ = new_core_state(config::default_config());
    core_->data_dir = tmp_.path() / "data";
    core_->config_dir = tmp_.path() / "config";
    core_->workspace = ws_;
    auto db = db::open_store(core_->data_dir);
    ASSERT_TRUE(db) << db.error().one_line();
    core_->db = *db;
    system_prompt::install(*core_);
  }
  // The variable belongs to the whole process; left set, it would point later tests at this test's
  // folder.
  void TearDown() override { ::unsetenv("XDG_CONFIG_HOME"); }

  // Stores the messages in the given order, each as a `user` message with one text part. The order
  // matters, because the request is picked from the start of the session.
  std::string new_session(std::vector<std::string> user_messages) {
    auto s = db::create_session(core_->db, "t");
    EXPECT_TRUE(s);
    for (auto& m : user_messages) EXPECT_TRUE(db::append_message(core_->db, s->id, "user", {db::Part::text(m)}));
    return s->id;
  }

  // Compares with tests/fixtures/prompts/{name}.txt, the workspace written
  // as {{WS}}. TARNWICK_UPDATE_GOLDEN=1 rewrites the file instead.
  void expect_golden(const std::string& name, const std::string& prompt) {
    const fs::path file = fs::path(TARNWICK_FIXTURES_DIR) / "prompts" / (name + ".txt");
    // Only the workspace path is masked. Other absolute paths, such as the `xdg` folder beside the
    // project, would go into the golden text as they are.
    const std::string shown = replace_all(prompt, ws_.string(), "{{WS}}");
    // Needs exactly "1"; another value still compares. An update run returns before the
    // comparison, so it cannot fail on changed text.
    if (const char* update = std::getenv("TARNWICK_UPDATE_GOLDEN"); update && std::string_view(update) == "1") {
      write(file, shown);
      return;
    }
    // A golden file that cannot be read counts as empty text, so it fails against the composed
    // prompt instead of being passed over.
    EXPECT_EQ(platform::read_file(file).value_or(""), shown) << "golden " << file;
  }

  // Declared first and so destroyed last: `core_` lets go of the store before the folder that
  // holds it is given up.
  TempDir tmp_;
  fs::path ws_;
  std::shared_ptr<CoreState> core_;
};

TEST_F(PromptTest, GoldenBuildAndPlanMode) {
  const std::string id = new_session({"fix the Shop class in main.py"});
  const std::string build = system_prompt::compose_for_run(*core_, id);
  expect_golden("build", build);
  // False selects plan mode. The session stays the same, so the mode is the one thing that differs
  // between the two prompts.
  server::set_session_mode(*core_, id, false);
  const std::string plan = system_prompt::compose_for_run(*core_, id);
  expect_golden("plan", plan);
  // Holds only if the build prompt is an unchanged prefix of the plan prompt, so plan mode may
  // append text but not alter what comes before it. A shorter plan prompt makes `substr` throw,
  // which also fails the test.
  EXPECT_EQ(plan, build + plan.substr(build.size()));
  EXPECT_TRUE(plan.ends_with("End with a numbered plan."));
  EXPECT_EQ(build.find("## Mode"), std::string::npos);
}

TEST_F(PromptTest, GoldenCustomSystemPromptReplacesEverythingButSkillsAndTools) {
  const std::string id = new_session({"hello"});
  {
    // Both prompt fields are written under this mutex. The inner block releases it before
    // `compose_for_run`, which reads the same fields.
    std::unique_lock lk(core_->system_prompt_mu);
    core_->system_prompt_override = "  You are a terse helper.\n";
    core_->extra_prompt = "Always answer in French.";
  }
  const std::string prompt = system_prompt::compose_for_run(*core_, id);
  expect_golden("custom", prompt);
  // The custom text is trimmed, and the skills follow it directly, so no standard section can
  // stand between them. The extra prompt is dropped too, as the search for "French" shows.
  EXPECT_TRUE(prompt.starts_with("You are a terse helper.\n\n## Skills"));
  EXPECT_TRUE(prompt.ends_with(system_prompt::tools_section()));
  EXPECT_EQ(prompt.find("French"), std::string::npos);
}

TEST_F(PromptTest, GoldenExtraPromptWithBlankCustomPrompt) {
  const std::string id = new_session({"hello"});
  {
    std::unique_lock lk(core_->system_prompt_mu);
    // An override of nothing but white space counts as no override: the standard opening returns
    // and the extra prompt is used again, trimmed and placed last.
    core_->system_prompt_override = "   \n";
    core_->extra_prompt = "\n Always answer in French. \n";
  }
  const std::string prompt = system_prompt::compose_for_run(*core_, id);
  expect_golden("extra", prompt);
  EXPECT_TRUE(prompt.starts_with("You are Vesk Code, a coding agent running in "));
  EXPECT_TRUE(prompt.ends_with("\n\n## The user's own instructions\n\nAlways answer in French."));
}

TEST_F(PromptTest, GoldenWebTask) {
  // The first message starts with `[app]` and says nothing about a page, so the web section can
  // only come from the second one. Such app notes are passed over when the request is looked for.
  const std::string id = new_session({"[app] the project was opened", "build a landing page for my bakery"});
  const std::string prompt = system_prompt::compose_for_run(*core_, id);
  expect_golden("web", prompt);
  EXPECT_NE(prompt.find(system_prompt::web_pages_section()), std::string::npos);
}

TEST_F(PromptTest, RequestTextIsTheFirstUserMessageNotTheLatest) {
  // "hi" is no web task, and the later message does not change that: the choice of sections stays
  // tied to the opening request.
  const std::string id = new_session({"hi", "now build me a landing page"});
  EXPECT_EQ(system_prompt::request_text(*core_, id), "hi");
  const std::string prompt = system_prompt::compose_for_run(*core_, id);
  EXPECT_EQ(prompt.find("## Web pages"), std::string::npos);
}

TEST_F(PromptTest, GoldenInstructionFallbackFilesAndTheCut) {
  // While AGENTS.md has text, the other instruction files are not used, so it has to go before the
  // fallbacks can show.
  fs::remove(ws_ / "AGENTS.md");
  write(ws_ / "CLAUDE.md", "Use tabs.\n");
  write(ws_ / ".cursor/rules/style.mdc", "---\nglobs: *.py\n---\n\nPrefer dataclasses.\n");
  const std::string id = new_session({"hello"});
  expect_golden("fallback", system_prompt::compose_for_run(*core_, id));

  write(ws_ / "AGENTS.md", std::string(7990, 'a') + "ééééééééééééé");  // 8003 characters, 8016 bytes
  const std::string cut_id = new_session({"hello"});
  const std::string prompt = system_prompt::compose_for_run(*core_, cut_id);
  // Of the 8003 characters the first 8000 stay: 7990 times `a` and ten of the thirteen `é`. The
  // notice takes a line of its own, and the next section follows after one blank line.
  const std::string cut =
      std::string(7990, 'a') + "éééééééééé\n[… project instructions cut at 8000 characters]\n\n## Skills";
  EXPECT_NE(prompt.find(cut), std::string::npos);
  // CLAUDE.md is still on disk here, but the rewritten AGENTS.md shuts it out again.
  EXPECT_EQ(prompt.find("From CLAUDE.md"), std::string::npos);
}

TEST_F(PromptTest, MapAndLessonsAreFixedAtTheFirstCompositionUntilForgotten) {
  write(lessons::lessons_path(core_->data_dir, ws_), "\n- The build needs `make gen` first.\n");
  const std::string id = new_session({"hello"});
  const std::string first = system_prompt::compose_for_run(*core_, id);
  EXPECT_NE(first.find("Do not repeat them.\n- The build needs `make gen` first."), std::string::npos);

  // Changes both sources after the first composition. The whole prompt must still be equal, so
  // neither the new file nor the new lesson may reach a session that already has its prompt.
  write(ws_ / "src/zebra_module.py", "def zebra():\n    pass\n");
  write(lessons::lessons_path(core_->data_dir, ws_), "- Something else.\n");
  EXPECT_EQ(system_prompt::compose_for_run(*core_, id), first);

  // Drops what was kept for the session in the core. The stored session remains, so the same id
  // can be composed again and now picks up both changes.
  server::frontend::forget_session(*core_, id);
  const std::string fresh = system_prompt::compose_for_run(*core_, id);
  EXPECT_NE(fresh.find("zebra_module.py"), std::string::npos);
  EXPECT_NE(fresh.find("Do not repeat them.\n- Something else."), std::string::npos);
}

TEST_F(PromptTest, ZeroMapBudgetGivesNoMapAndReportsZeroChars) {
  core_->config.agent.repo_map_tokens = 0;
  // Subscribes before composing, so that the report sent during the composition reaches this
  // receiver.
  auto rx = core_->events.subscribe();
  const std::string id = new_session({"hello"});
  const std::string prompt = system_prompt::compose_for_run(*core_, id);
  EXPECT_EQ(prompt.find("## Project map"), std::string::npos);
  std::string details;
  // Takes what is already queued without waiting and joins it into one text, so the check does not
  // depend on which event carries the details or on its place in the queue.
  for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) details += util::json::dump(event_json(*r.item));
  // The one skill and the AGENTS.md come from `SetUp`. A budget of zero leaves out the map's
  // heading as well, not just its content.
  EXPECT_NE(details.find("1 skills, AGENTS.md found, map 0 chars"), std::string::npos) << details;
}

TEST_F(PromptTest, BakedSkillsAreAlwaysActiveAndGlobalSkillsListedByFolder) {
  // Names are trimmed, and "nothing" matches no skill file. The repeated name is kept, so the
  // skill's text appears again.
  write(core_->config_dir / "baked.txt", "  tidy  \nTidy\nnothing\ntidy\n");
  write(core_->config_dir / "skills/tidy.md", "---\ndescription: Keep things tidy.\n---\n\n  Remove dead code.  \n");
  write(tmp_.path() / "xdg/tarnwick/skills/deploy/SKILL.md", "---\ndescription: Ship it.\n---\nSteps.\n");
  const std::string id = new_session({"hello"});
  const std::string prompt = system_prompt::compose_for_run(*core_, id);
  const std::string baked = "\n\n## Skill: tidy — always active\n\nRemove dead code.";
  // The second search starts one character behind the first hit, so it can only succeed on another
  // full copy of the section.
  const std::size_t at = prompt.find(baked);
  ASSERT_NE(at, std::string::npos);
  EXPECT_NE(prompt.find(baked, at + 1), std::string::npos) << "a name listed twice gives two entries";
  // The prompt shows the resolved folder, which differs from the plain path where the temp folder
  // is reached through a link. `canonical` needs an existing path, so the skill file is written
  // first.
  const fs::path global = fs::canonical(tmp_.path() / "xdg/tarnwick/skills");
  // Project skills come first without a heading, then global ones under their folder. The full
  // stop at the end of a description is dropped: "Ship it." is listed as "Ship it".
  EXPECT_NE(prompt.find(fmt::format("- review: Review a change for bugs before it lands\nIn {}:\n- deploy: Ship it",
                                    global.string())),
            std::string::npos)
      << prompt;
}

TEST_F(PromptTest, UsageReportEstimatesThePromptFromTheComposition) {
  const std::string id = new_session({"hello"});
  usage::ReportProviders providers;
  // Only the prompt provider is set, which is why the report gives the tool list as 0.
  providers.system_prompt = system_prompt::usage_prompt_provider(core_);
  const std::string report = usage::usage_report_text(core_->db, id, core_->data_dir, providers);
  // The estimate is bytes divided by four, rounded down: 4003 bytes give 1000 tokens. Composing
  // again gives the same size because the session's map and lessons are already fixed.
  const std::size_t tokens = system_prompt::compose_for_run(*core_, id).size() / 4;
  EXPECT_NE(report.find(fmt::format("instructions {}, tool list 0", usage::token_form(tokens))), std::string::npos)
      << report;
}

TEST_F(PromptTest, ReadFindsAGlobalSkillThroughTheSkillFolderHook) {
  write(tmp_.path() / "xdg/tarnwick/skills/deploy/SKILL.md", "---\ndescription: Ship it.\n---\nSteps.\n");
  // The project has no `deploy` skill, so the path names a file that is missing from the
  // workspace. The hook set by `install` finds it in the user's global skill folder instead.
  auto out =
      tools::read_tool(ws_, nlohmann::json{{"path", ".tarnwick/skills/deploy/SKILL.md"}}, core_->tool_runner.files);
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_NE(out->find("Steps."), std::string::npos) << *out;
}

// --- pieces ----------------------------------------------------------------

TEST(WebTask, PlainSubstringOfTheLowerCasedRequest) {
  // Matching ignores case but not punctuation or word limits: "XHTML" counts because it contains
  // "html", while the hyphen in "web-app" prevents a match.
  const std::pair<const char*, bool> cases[] = {
      {"Build a Landing Page", true}, {"convert this to XHTML", true}, {"make a web-app", false},
      {"my Front-End is slow", true}, {"fix the parser", false},      {"", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(system_prompt::is_web_task(text), want) << text;
}

TEST(ComposeSections, OrderAndBlankInputs) {
  const std::vector<Skill> none;
  const std::vector<Skill> always = {Skill{"tidy", "", "", "  body  ", "/c/skills/tidy.md"}};
  system_prompt::SystemPromptInputs in;
  in.custom_header = "HEADER";
  in.project_instructions = " \n\t ";
  in.lessons = "   ";
  // Brings its own heading and three closing line breaks. The trailing ones are trimmed, so
  // exactly one blank line separates the map from the mode section.
  in.project_map = "\n\n## Project map\n\nx.py\n\n\n";
  in.workspace = "/p";
  // The inputs hold pointers to both skill lists, so the vectors must outlive the call to
  // `compose`.
  in.skills = &none;
  in.always_active = &always;
  in.build_mode = false;
  in.web_task = true;
  const std::string out = system_prompt::compose(in);
  EXPECT_TRUE(out.starts_with("HEADER\n\n## When to act\n\n"));
  EXPECT_EQ(out.find("## Project instructions"), std::string::npos);
  EXPECT_EQ(out.find("## Lessons"), std::string::npos);
  EXPECT_EQ(out.find("## Brivane"), std::string::npos);
  const std::size_t skill = out.find("## Skill: tidy — always active\n\nbody\n\n## Tools");
  const std::size_t web = out.find("## Web pages");
  const std::size_t map = out.find("\n\n## Project map\n\nx.py\n\n## Mode");
  // A missing section gives `npos`, the largest value. Without the web section `map > web` is
  // therefore false, so this one condition proves that all three are present as well as in order.
  EXPECT_TRUE(skill != std::string::npos && web > skill && map > web && map != std::string::npos) << out;
}

TEST(Brivane, BodyAndLevels) {
  const std::string& body = system_prompt::brivane_body();
  EXPECT_TRUE(body.starts_with("A lazy senior developer")) << body;
  // These pieces of the source text must not reach the model: comments, front matter, the title,
  // the levels table and carriage returns.
  for (const char* gone : {"<!--", "name: brivane", "# Brivane", "Active for the whole session", "## Levels", "\r"})
    EXPECT_EQ(body.find(gone), std::string::npos) << gone;
  EXPECT_NE(body.find("## Before you write"), std::string::npos);
  EXPECT_NE(body.find("## The smallest complete change"), std::string::npos);
  EXPECT_EQ(body.find("\n\n\n"), std::string::npos);

  EXPECT_EQ(system_prompt::brivane_section(BrivaneLevel::off), "");
  // Full is the plain body without a level line. Lite and ultra start with the same text and add
  // their line at the end.
  const std::string full = system_prompt::brivane_section(BrivaneLevel::full);
  EXPECT_EQ(full, "\n\n## Brivane — lazy senior dev discipline\n\n" + body);
  EXPECT_EQ(system_prompt::brivane_section(BrivaneLevel::lite),
            full + "\n\nBrivane level: lite — Keep edits focused and skip unrelated changes; explain trade-offs only "
                   "when asked.");
  EXPECT_TRUE(system_prompt::brivane_section(BrivaneLevel::ultra).starts_with(full + "\n\nBrivane level: ultra — "));
  // A table without the level's row: the level line alone.
  const std::string text = "x\n---\n---\nbody\n## Levels\n| **full** | f |\n";
  // The given body "B" is used as it stands; the text serves only to look up the level's row. It
  // has a row for full alone, so lite gets no explanation.
  EXPECT_EQ(system_prompt::brivane_section_from(BrivaneLevel::lite, text, "B"),
            "\n\n## Brivane — lazy senior dev discipline\n\nB\n\nBrivane level: lite");
  // Four Windows line breaks become three plain ones: carriage returns go and a long run is
  // shortened, though not down to a single blank line.
  EXPECT_EQ(system_prompt::prepare_brivane_body("no markers\r\n\r\n\r\n\r\nhere"), "no markers\n\n\nhere");
}

TEST(Brivane, SessionLevelFallsBackToTheConfiguration) {
  auto core = new_core_state(config::default_config());
  EXPECT_EQ(system_prompt::brivane_level(*core, "s"), BrivaneLevel::full);
  app_context::set_brivane_level(*core, "s", BrivaneLevel::lite);
  EXPECT_EQ(system_prompt::brivane_level(*core, "s"), BrivaneLevel::lite);
  // The setting is read at each call, so changing it after the core was built takes effect for a
  // session without a level of its own.
  core->config.agent.brivane = false;
  EXPECT_EQ(system_prompt::brivane_level(*core, "t"), BrivaneLevel::off);
}

// Setting twice keeps the second level; another session keeps its own, and
// a deleted session's level goes with it.
TEST(Brivane, ReviewLevelsArePerSession) {
  auto core = new_core_state(config::default_config());
  // With the configured fallback off, `ultra` can only come from the session's own entry, and
  // `off` after forgetting shows that the entry is gone.
  core->config.agent.brivane = false;
  app_context::set_brivane_level(*core, "a", BrivaneLevel::lite);
  app_context::set_brivane_level(*core, "a", BrivaneLevel::ultra);
  EXPECT_EQ(system_prompt::brivane_level(*core, "a"), BrivaneLevel::ultra);
  EXPECT_EQ(system_prompt::brivane_level(*core, "b"), BrivaneLevel::off);
  server::frontend::forget_session(*core, "a");
  EXPECT_EQ(system_prompt::brivane_level(*core, "a"), BrivaneLevel::off);
}

TEST(ProjectInstructions, FallbacksAsATable) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> files;
    std::optional<std::string> want;
  };
  // Front matter is removed from cursor rules but kept in AGENTS.md. Rules are read from `.md` and
  // `.mdc` files, not `.txt`, and sorted by name: `z.md` is written first and still comes last. A
  // rule with no text left adds no heading, and with no text at all the result is `nullopt`, not
  // an empty string.
  const std::vector<Case> cases = {
      {"blank AGENTS.md falls through", {{"AGENTS.md", "\n\n  \n"}, {"GEMINI.md", "g"}}, "From GEMINI.md:\ng"},
      {"AGENTS.md keeps its front matter", {{"AGENTS.md", "---\na: b\n---\nx"}, {"CLAUDE.md", "c"}},
       "---\na: b\n---\nx"},
      {"claude and a cursor rule",
       {{"CLAUDE.md", "c"}, {".cursor/rules/b.mdc", "---\nk: v\n---\n rule b "}, {".cursor/rules/a.txt", "no"}},
       "From CLAUDE.md:\nc\n\nFrom .cursor/rules/b.mdc:\nrule b"},
      {"all four plus sorted rules",
       {{"CLAUDE.md", "1"},
        {"GEMINI.md", "2"},
        {".github/copilot-instructions.md", "3"},
        {".cursorrules", "4"},
        {".cursor/rules/z.md", "6"},
        {".cursor/rules/a.md", "5"}},
       "From CLAUDE.md:\n1\n\nFrom GEMINI.md:\n2\n\nFrom .github/copilot-instructions.md:\n3\n\n"
       "From .cursorrules:\n4\n\n"
       "From .cursor/rules/a.md:\n5\n\nFrom .cursor/rules/z.md:\n6"},
      {"a rule of front matter only", {{".cursor/rules/a.md", "---\nk: v\n---\n"}}, std::nullopt},
      {"nothing", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // A new folder for each case, so files from one row cannot serve as a fallback in the next.
    TempDir dir;
    for (const auto& [rel, text] : c.files) write(dir.path() / rel, text);
    EXPECT_EQ(system_prompt::load_project_instructions(dir.path()), c.want) << c.name;
  }
}

TEST(ProjectInstructions, CutCountsCharactersNotBytes) {
  // 8000 characters but 8001 bytes, so counting bytes would already cut it. One more character
  // crosses the limit, and just that character is dropped.
  const std::string exact = std::string(7999, 'x') + "é";
  EXPECT_EQ(system_prompt::cap_instructions(exact), exact);
  EXPECT_EQ(system_prompt::cap_instructions(exact + "y"),
            exact + "\n[… project instructions cut at 8000 characters]");
}

TEST(ProjectInstructions, LinksOutOfTheProjectAreNotRead) {
  TempDir outside, project;
  write(outside.path() / "secret.txt", "private key");
  // This link leads out of the project, so AGENTS.md counts as absent and the fallbacks are tried.
  // The CLAUDE.md link stays inside and is followed, and the heading shows the link's name, not
  // `notes.md`.
  fs::create_symlink(outside.path() / "secret.txt", project.path() / "AGENTS.md");
  write(project.path() / "notes.md", "in the project");
  fs::create_symlink(project.path() / "notes.md", project.path() / "CLAUDE.md");
  EXPECT_EQ(system_prompt::load_project_instructions(project.path()), "From CLAUDE.md:\nin the project");
}

TEST(Lessons, PathIsStableAcrossSpellingsAndShapedAsHex) {
  TempDir dir;
  fs::create_directories(dir.path() / "ws");
  const fs::path data = "/data";
  const fs::path a = lessons::lessons_path(data, dir.path() / "ws");
  // Leads back to the same folder, so both spellings must share one lessons file.
  const fs::path b = lessons::lessons_path(data, dir.path() / "ws/./../ws/");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.parent_path(), fs::path("/data/lessons"));
  // Sixteen characters of hash and three of extension, whatever the length of the workspace path.
  EXPECT_EQ(a.filename().string().size(), 16u + 3u);
  // The separator counts in the hash, so paths with the same letters but other folder limits stay
  // apart, while a `.` step makes no difference.
  EXPECT_NE(lessons::path_hash("/p/ab"), lessons::path_hash("/p/a/b"));
  EXPECT_EQ(lessons::path_hash("/p/./a"), lessons::path_hash("/p/a"));
  EXPECT_EQ(system_prompt::load_lessons(data, dir.path() / "ws"), std::nullopt);
}

TEST(ReadOutlineHook, ReadToolOutlinesThroughTheProjectMap) {
  auto core = new_core_state(config::default_config());
  // This core is built without the fixture, so the outline hook has to be installed here before
  // the tool can use it.
  system_prompt::install(*core);
  TempDir dir;
  write(dir.path() / "a.py", "def one():\n    pass\nclass Two:\n    pass\n");
  auto out = tools::read_tool(dir.path(), nlohmann::json{{"path", "a.py"}, {"outline", true}}, core->tool_runner.files);
  ASSERT_TRUE(out) << out.error().one_line();
  EXPECT_TRUE(out->starts_with("a.py: 4 lines, 2 parts (line, kind, name). Read a part with offset:<line>.\n"))
      << *out;
  EXPECT_NE(out->find("     1  "), std::string::npos) << *out;
}

}  // namespace
}  // namespace tarnwick
