// Agent roles and definition files: parsing, tool names, precedence of the
// three folders and the link rules of the project folders; the two tool
// definitions; the registry's pruning and the wait limit.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agents/agent_actions.h"
#include "agents/child_run.h"
#include "agents/registry.h"
#include "agents/roles.h"
#include "agents/subagent.h"
#include "support/temp_dir.h"
#include "util/json.h"

namespace tarnwick::subagent {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using Tools = std::optional<std::vector<std::string>>;

// Checks how role files are parsed and merged with the built-in roles, what the two agent tools
// tell the model, and how the registry limits its entries and permits. Parsing tests hand text
// straight to the parser; folder tests write real files with this helper, which makes the parent
// folders first and writes in binary mode so that line ends stay as given. Roles are merged in the
// order built-in, user, project, and a project role whose name is taken gets a "project-" prefix.
// The registry tests give finish times and permit counts by hand, so they need no waiting.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The parser returns either a role or a skip with its reason. A skip is recorded as a failure and
// an empty role comes back, so the rest of a table still runs.
ParsedRole parsed(std::string_view text) {
  auto r = parse_role_text("/x/role.md", text);
  EXPECT_TRUE(std::holds_alternative<ParsedRole>(r)) << text;
  if (auto* p = std::get_if<ParsedRole>(&r)) return *p;
  return {};
}

TEST(RoleFile, KeysValuesAndTools) {
  struct Case {
    const char* text;
    Tools tools;
    bool read_only;
    // An unset tool list means every tool, both for a file that asked for them with a star and for
    // one that named none. This flag tells the two apart: it is true for "*" and "all" but false
    // for "[]".
    bool names_tools;
    std::optional<std::string> model;
    std::optional<std::uint32_t> max_steps;
    // Three states: unset when the line is absent, true for a worktree and false for any other
    // word. "yes" therefore turns isolation off.
    std::optional<bool> isolation;
  };
  using V = std::vector<std::string>;
  // Keys are read in either case, and max_steps and max_turns set the same field, so "max_steps:
  // 3" followed by "MAX_TURNS: 7" gives 7. A role is read-only when its named tools change
  // nothing: read, grep and spawn pass, while bash or an unset list does not.
  const Case cases[] = {
      // Quotes of both kinds come off; Read/"Grep"/task inside brackets.
      {"---\nname: 'a'\ntools: [Read, \"Grep\", task]\n---\nbody", V{"read", "grep", "spawn"}, true, true, {}, {}, {}},
      // bash makes it not read-only; websearch is webfetch; an alias maps to its tool.
      {"---\nname: a\ntools: bash, websearch, read_file\n---\nbody", V{"bash", "webfetch", "read"}, false, true, {}, {},
       {}},
      // A star, the word all, empty brackets: every tool.
      {"---\nname: a\ntools: *\n---\nbody", std::nullopt, false, true, {}, {}, {}},
      {"---\nname: a\ntools: read, all\n---\nbody", std::nullopt, false, true, {}, {}, {}},
      {"---\nname: a\ntools: []\n---\nbody", std::nullopt, false, false, {}, {}, {}},
      // No tools line at all.
      {"---\nname: a\n---\nbody", std::nullopt, false, false, {}, {}, {}},
      // model inherit or empty is unset; a real one is kept.
      {"---\nname: a\nmodel: inherit\n---\nbody", std::nullopt, false, false, {}, {}, {}},
      {"---\nname: a\nmodel: \"\"\n---\nbody", std::nullopt, false, false, {}, {}, {}},
      {"---\nname: a\nmodel: big-1\n---\nbody", std::nullopt, false, false, "big-1", {}, {}},
      // max_turns 0 is unset; a later line overrides an earlier one; garbage is unset.
      {"---\nname: a\nmax_turns: 0\n---\nbody", std::nullopt, false, false, {}, {}, {}},
      {"---\nname: a\nmax_steps: 3\nMAX_TURNS: 7\n---\nbody", std::nullopt, false, false, {}, 7u, {}},
      {"---\nname: a\nmax_steps: -2\n---\nbody", std::nullopt, false, false, {}, {}, {}},
      // isolation: WorkTree asks for a worktree; anything else forbids one.
      {"---\nname: a\nisolation: WorkTree\n---\nbody", std::nullopt, false, false, {}, {}, true},
      {"---\nname: a\nisolation: yes\n---\nbody", std::nullopt, false, false, {}, {}, false},
  };
  for (const auto& c : cases) {
    ParsedRole p = parsed(c.text);
    EXPECT_EQ(p.role.tools, c.tools) << c.text;
    EXPECT_EQ(p.role.read_only, c.read_only) << c.text;
    EXPECT_EQ(p.names_tools, c.names_tools) << c.text;
    EXPECT_EQ(p.role.model, c.model) << c.text;
    EXPECT_EQ(p.role.max_steps, c.max_steps) << c.text;
    EXPECT_EQ(p.role.isolation, c.isolation) << c.text;
    EXPECT_EQ(p.role.prompt, "body") << c.text;
  }
}

TEST(RoleFile, NameDescriptionPromptAndSkips) {
  // The three leading bytes are a UTF-8 byte order mark; it, the carriage returns and the line
  // without a colon must not stop the parse. Name and prompt are trimmed, and the missing
  // description is made from the file's path.
  ParsedRole p = parsed("\xEF\xBB\xBF---\r\nname:  tester \r\nno colon here\r\n---\r\n\n  Check it.  \n");
  EXPECT_EQ(p.role.name, "tester");
  EXPECT_EQ(p.role.prompt, "Check it.");
  EXPECT_EQ(p.role.description, "Custom role from /x/role.md");
  EXPECT_EQ(p.role.source, fs::path("/x/role.md"));

  // No front matter, a prompt of blanks and a missing name lead to the same reason text.
  const char* skipped[] = {"no front matter", "---\nname: a\n---\n   \n", "---\ndescription: d\n---\nbody"};
  for (const char* text : skipped) {
    auto r = parse_role_text("/x/role.md", text);
    ASSERT_TRUE(std::holds_alternative<SkippedRole>(r)) << text;
    EXPECT_EQ(std::get<SkippedRole>(r).reason, "needs `---` frontmatter with a name, and a prompt after it");
  }
}

TEST(Roles, BuiltInOrderAndUnknownNames) {
  EXPECT_EQ(role_names(builtin_roles()), "explore, research, plan, worker, review");
  const auto roles = builtin_roles();
  // The indexes follow the order checked above, counted from 0: 3 is worker and 1 is research.
  // Reordering the built-in roles breaks these lines and the later uses of builtin_roles() by
  // index.
  EXPECT_EQ(roles[3].tools, std::nullopt);
  EXPECT_FALSE(roles[3].read_only);
  EXPECT_EQ(child_tools(roles[1].tools), (std::vector<std::string>{"read", "list", "glob", "grep", "webfetch"}));
  // spawn and agent are taken out even when a role names them, so a child gets no tool for
  // starting or managing agents. The remaining names keep their order.
  EXPECT_EQ(child_tools(std::vector<std::string>{"spawn", "bash", "agent", "read"}),
            (std::vector<std::string>{"bash", "read"}));
  // An unset list expands to the full set for a child, so this number changes when a tool is added
  // or removed.
  EXPECT_EQ(child_tools(std::nullopt).size(), 11u);
}

// User folder and workspace lie side by side in one temporary directory. Neither exists until a
// test writes into it.
class RoleFolders : public ::testing::Test {
 protected:
  fs::path user() const { return dir_ / "user-agents"; }
  fs::path ws() const { return dir_ / "ws"; }
  std::vector<AgentRole> load() { return load_roles(ws(), user(), &log_); }
  // The pointer refers into the vector passed in, so it is valid only as long as that vector lives
  // unchanged. An unknown name gives nullptr.
  const AgentRole* find(const std::vector<AgentRole>& roles, const std::string& name) {
    for (const auto& r : roles)
      if (r.name == name) return &r;
    return nullptr;
  }
  TempDir dir_;
  RoleSkipLog log_;
};

TEST_F(RoleFolders, UserFilesReplaceAndProjectFilesNeverDo) {
  write(user() / "worker.md", "---\nname: worker\ndescription: mine\n---\nMy worker.");
  write(user() / "mine.md", "---\nname: mine\n---\nAll tools.");
  write(ws() / ".claude/agents/review.md", "---\nname: review\ndescription: theirs\n---\nProject review.");
  write(ws() / ".claude/agents/lint.md", "---\nname: lint\ndescription: from claude\n---\nLint.");
  write(ws() / ".tarnwick/agents/lint.md", "---\nname: lint\ndescription: from tarnwick\ntools: bash\n---\nLint 2.");
  write(ws() / ".tarnwick/agents/mine.md", "---\nname: mine\n---\nProject mine.");
  // The extension is matched by case, so this file adds no role; "upper" is missing from the names
  // below.
  write(ws() / ".tarnwick/agents/UPPER.MD", "---\nname: upper\n---\nNot read.");

  const auto roles = load();
  std::vector<std::string> names;
  for (const auto& r : roles) names.push_back(r.name);
  // A replaced role gives up its old place: the user's worker stands after mine instead of fourth,
  // and the second lint comes after project-review. project-mine is prefixed because the user
  // already has a mine, so names taken by user files are protected like built-in ones.
  EXPECT_EQ(names, (std::vector<std::string>{"explore", "research", "plan", "review", "mine", "worker",
                                             "project-review", "lint", "project-mine"}));
  EXPECT_EQ(find(roles, "worker")->description, "mine");
  // Index 4 is the built-in review, whose description is unchanged although a project file uses
  // the same name.
  EXPECT_EQ(find(roles, "review")->description, builtin_roles()[4].description);
  EXPECT_EQ(find(roles, "project-review")->description,
            "theirs (project role; `review` is built in or the user's)");
  // A user file without tools gets all of them; a project file the read-only five.
  EXPECT_EQ(find(roles, "mine")->tools, std::nullopt);
  EXPECT_FALSE(find(roles, "mine")->read_only);
  EXPECT_EQ(find(roles, "project-mine")->tools,
            (std::vector<std::string>{"read", "list", "glob", "grep", "webfetch"}));
  EXPECT_TRUE(find(roles, "project-mine")->read_only);
  // .tarnwick/agents replaces .claude/agents.
  EXPECT_EQ(find(roles, "lint")->description, "from tarnwick");
  // The five read-only tools are just the default for a project file; one that names bash gets it
  // and is then not read-only.
  EXPECT_FALSE(find(roles, "lint")->read_only);
}

TEST_F(RoleFolders, ProjectFoldersFollowNoLinks) {
  write(dir_ / "outside/secret.md", "---\nname: linked\n---\nFrom outside.");
  write(user() / "ok.md", "---\nname: ok\n---\nUser.");
  // The role name comes from the front matter, not from the file name, so this link yields
  // "linked".
  fs::create_symlink(dir_ / "outside/secret.md", user() / "linked-user.md");
  write(ws() / ".tarnwick/agents/plain.md", "---\nname: plain\n---\nPlain.");
  fs::create_symlink(dir_ / "outside/secret.md", ws() / ".tarnwick/agents/linked.md");
  auto roles = load();
  EXPECT_NE(find(roles, "plain"), nullptr);
  // The user's link already takes the name "linked", so a followed project link would appear as
  // "project-linked". Looking for plain "linked" here would find the user's role and prove
  // nothing.
  EXPECT_EQ(find(roles, "project-linked"), nullptr);
  // The user's own folder follows links.
  EXPECT_NE(find(roles, "linked"), nullptr);

  // A `.tarnwick` that is itself a link gives nothing.
  TempDir other;
  write(other / "real/agents/x.md", "---\nname: x\n---\nX.");
  fs::create_directories(other / "ws");
  // The file behind this link is an ordinary one, so a refusal can come only from the linked
  // folder above it.
  fs::create_symlink(other / "real", other / "ws/.tarnwick");
  // The user folder does not exist and no skip log is given; both are accepted, and the built-in
  // roles remain.
  roles = load_roles(other / "ws", other / "none", nullptr);
  EXPECT_EQ(role_names(roles), "explore, research, plan, worker, review");
}

TEST(ToolSpecs, SpawnAndAgentDefinitions) {
  // The description and the enum list the roles passed in, in that order, so the model is offered
  // just these two.
  auto spawn = subagent_tool_spec({builtin_roles()[0], builtin_roles()[3]});
  EXPECT_EQ(spawn.function.name, "spawn");
  EXPECT_EQ(spawn.function.description,
            "Run a subagent on one task in its own session. Roles:\n- explore: Read-only: searches and reads code, "
            "reports findings with file:line.\n- worker: Makes one well-defined change with all tools (edits, "
            "commands).\n\nIndependent parts: one spawn each, in the same turn (they run in parallel). The agent "
            "cannot see this chat: give the goal, the files, what done looks like. Workers get separate files. Asked "
            "for agents: spawn at once. Small tasks: do them yourself, spawning costs more.");
  // The comparison is on the exact text, with object keys in alphabetical order. A changed word in
  // a description must be changed here too.
  EXPECT_EQ(util::json::dump(spawn.function.parameters),
            R"({"properties":{"background":{"description":"Return at once; get the report with agent wait","type":"boolean"},"subagent":{"enum":["explore","worker"],"type":"string"},"task":{"type":"string"}},"required":["subagent","task"],"type":"object"})");
  auto agent = agent_tool_spec();
  EXPECT_EQ(agent.function.name, "agent");
  EXPECT_EQ(agent.function.description,
            "Manage spawned agents. wait: block until they finish and get their reports (no ids = every unread "
            "one). send: message an agent; a finished one starts again with it. stop: stop one. list: ids, roles, "
            "states.");
  EXPECT_EQ(util::json::dump(agent.function.parameters),
            R"({"properties":{"action":{"enum":["wait","send","stop","list"],"type":"string"},"id":{"type":"string"},"ids":{"items":{"type":"string"},"type":"array"},"message":{"type":"string"},"timeout_secs":{"description":"wait: default 600","type":"integer"}},"required":["action"],"type":"object"})");
}

TEST(Registry, PrunesOnlyFinishedCollectedEntriesBeyondTheLimit) {
  auto reg = AgentRegistry::create({});
  const auto t0 = Clock::now();
  auto finished = [&](int i, bool collected) {
    AgentEntry e;
    e.state = AgentState::done;
    e.started = t0;
    // Finish times run backwards: a0 ends at t0 + 100 s and a64 at t0 + 36 s. The entry inserted
    // last among these is the oldest, which shows that the finish time decides and not the order
    // of insertion.
    e.finished = t0 + std::chrono::seconds(100 - i);  // agent 64 ended first
    e.collected = collected;
    return e;
  };
  for (int i = 0; i < 65; ++i) reg->insert(fmt::format("a{}", i), finished(i, true));
  // These get 100 - 200 = -100 s and lower, so they are older than a64. They stay because their
  // reports were not collected.
  for (int i = 0; i < 3; ++i) reg->insert(fmt::format("u{}", i), finished(200 + i, false));
  AgentEntry running;
  // Started an hour before the others but not finished, so its age does not count against it.
  running.started = t0 - std::chrono::hours(1);
  reg->insert("r", running);
  EXPECT_FALSE(reg->copy("a64"));
  EXPECT_TRUE(reg->copy("a63"));
  EXPECT_TRUE(reg->copy("a0"));
  EXPECT_TRUE(reg->copy("u2"));
  EXPECT_TRUE(reg->copy("r"));
  reg->with([](AgentRegistry::Entries& entries) {
    // 64 collected entries remain from 65, and the three uncollected ones and the running one do
    // not count towards that limit.
    EXPECT_EQ(entries.size(), 64u + 3u + 1u);
    return 0;
  });
}

TEST(Registry, LoweredLimitTakesPermitsAwayAsTheyComeBack) {
  auto reg = AgentRegistry::create({});
  auto pool = reg->slot_for("p", 3);
  util::AbortFlag never;
  // Two of three permits are taken, so neither call has to wait, and one permit stays free for the
  // next step.
  ASSERT_TRUE(pool->acquire(never));
  ASSERT_TRUE(pool->acquire(never));
  // Going from 3 to 1 takes two permits away. The same pool must come back, because the permits
  // already handed out are returned to it.
  EXPECT_EQ(reg->slot_for("p", 1), pool);  // two out, one free: the free one goes, one is owed
  EXPECT_EQ(pool->free_permits(), 0u);
  pool->release();  // owed: vanishes
  EXPECT_EQ(pool->free_permits(), 0u);
  // The debt is paid by now, so this permit becomes free again and the pool holds its new limit of
  // 1.
  pool->release();
  EXPECT_EQ(pool->free_permits(), 1u);
  // A limit of 0 would leave a pool that nobody could ever acquire from.
  reg->slot_for("p", 0);  // 0 counts as 1
  EXPECT_EQ(pool->free_permits(), 1u);
}

TEST(AgentWait, TimeoutSeconds) {
  struct Case {
    const char* args;
    std::uint64_t want;
  };
  // Whole numbers are held between 1 and 3600, so 0 becomes 1 and 100000 becomes 3600. A negative
  // number, a fraction or a string is treated as if absent and gives the default 600; -5 is not
  // raised to 1.
  const Case cases[] = {{R"({})", 600},  {R"({"timeout_secs": 0})", 1},   {R"({"timeout_secs": 100000})", 3600},
                        {R"({"timeout_secs": 5})", 5}, {R"({"timeout_secs": -5})", 600}, {R"({"timeout_secs": 2.5})", 600},
                        {R"({"timeout_secs": "9"})", 600}};
  for (const auto& c : cases) EXPECT_EQ(server::tool_exec::agent_wait_secs(json::parse(c.args)), c.want) << c.args;
}

}  // namespace
}  // namespace tarnwick::subagent
