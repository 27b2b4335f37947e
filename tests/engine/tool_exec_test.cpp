// The dispatcher's routing, its own tools (ask_user, todo, mcp_search) and
// the two error forms, against a core state with a real todo store.
#include "engine/tool_exec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "engine/subagent_link.h"
#include "tools/tool_helpers.h"

namespace tarnwick::server::tool_exec {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Each test gets a fresh temp folder with a workspace and a separate worker folder, plus a core
// state with an open store. `call` sends a tool name and its arguments through `run_tool_call` as
// session `ses_1`, sharing one abort flag, so once a test sets that flag its later calls see it
// too.
class Dispatcher : public testing::Test {
 protected:
  // A failed ASSERT here returns at once, and gtest then skips the test body but still runs
  // TearDown.
  void SetUp() override {
    // The pid keeps test processes running side by side apart; the counter separates the tests
    // within one process.
    dir_ = fs::temp_directory_path() / fmt::format("tarnwick-dispatch-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_ / "ws");
    fs::create_directories(dir_ / "worker");
    // `canonical` throws on a missing path, so it runs after the folders are made. It resolves
    // links in the temp path, and the expected error texts below are built from the resolved form.
    dir_ = fs::canonical(dir_);
    core_ = new_core_state(config::default_config());
    core_->workspace = dir_ / "ws";
    auto db = db::open_store(dir_ / "data");
    ASSERT_TRUE(db) << db.error().one_line();
    core_->db = *db;
    auto todos = db::open_todo_store(dir_ / "data");
    ASSERT_TRUE(todos) << todos.error().one_line();
    core_->todos = *todos;
    // Subscribed before the test body, so what a call sends can be read after the call has
    // returned.
    events_ = core_->events.subscribe();
  }
  void TearDown() override {
    std::error_code ec;
    // The `error_code` overload keeps a failed cleanup from throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  // With the default options no worker folder is named, and the file and shell tools work in `ws`.
  ToolOutcome call(std::string_view name, const json& args, agent_loop::TurnOptions opts = {}) {
    return run_tool_call(*core_, "ses_1", opts, name, args, abort_);
  }

  // Static because gtest builds a new fixture object for each test; a plain member would restart
  // at 0 and reuse the folder name.
  static inline int counter_ = 0;
  fs::path dir_;
  std::shared_ptr<CoreState> core_;
  util::BroadcastReceiver<ServerEvent> events_;
  util::AbortFlag abort_;
};

// After the `mcp__` prefix, the first `__` ends the server name and the rest is the tool, so
// `files__deep__name` gives `files` and `deep__name`. An empty part on either side means no match:
// in `mcp____x` the separator follows the prefix directly, which leaves the server empty.
TEST(SplitMcpToolName, Cases) {
  using P = std::pair<std::string, std::string>;
  const std::pair<std::string_view, std::optional<P>> cases[] = {
      {"mcp__files__read_file", P{"files", "read_file"}},
      {"mcp__files__deep__name", P{"files", "deep__name"}},
      {"mcp__files", std::nullopt},
      {"mcp____x", std::nullopt},
      {"mcp__files__", std::nullopt},
      {"mcp_files__x", std::nullopt},
      {"bash", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(split_mcp_tool_name(name), want) << name;
}

TEST(AskUser, Items) {
  const json eight = json::array({"a", "b", "c", "d", "e", "f", "g", "h"});
  // Options may be plain strings or objects with a label, and their texts are trimmed. The number
  // 3, the empty string and the blank label are dropped, so five entries leave two.
  const auto item = parse_ask_item({{"question", "  Which? "},
                                    {"header", " H "},
                                    {"options", {" x ", {{"label", " y "}, {"description", " why "}}, 3, "", {{"label", " "}}}},
                                    {"multi_select", true}});
  EXPECT_EQ(item, (AskItem{"Which?", "H", {{"x", ""}, {"y", "why"}}, true}));
  // Options are capped at six in their given order: of `a` to `h`, `a` to `f` stay.
  EXPECT_EQ(parse_ask_item({{"question", "q"}, {"options", eight}}).options.size(), 6u);
  EXPECT_EQ(parse_ask_item({{"question", "q"}, {"options", eight}}).options.back().label, "f");
  // A string is not taken for a boolean, so `"true"` leaves multi-select off.
  EXPECT_FALSE(parse_ask_item({{"question", "q"}, {"multi_select", "true"}}).multi);
  EXPECT_TRUE(parse_ask_item({{"question", "q"}, {"options", {{{"label", ""}}, {{"label", " "}}}}}).options.empty());

  // An empty "questions" falls back to the top level; six questions keep four.
  EXPECT_EQ(parse_ask_user({{"questions", json::array()}, {"question", "top"}}).at(0).question, "top");
  json six = json::array();
  for (int i = 1; i <= 6; ++i) six.push_back({{"question", fmt::format("q{}", i)}});
  // The blank question goes in front to show that blanks are dropped before the cap of four
  // applies. If it took up a place, the last item would be `q3` rather than `q4`.
  six.insert(six.begin(), json{{"question", "  "}});
  const auto items = parse_ask_user({{"questions", six}, {"question", "ignored"}});
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items.front().question, "q1");
  EXPECT_EQ(items.back().question, "q4");
  EXPECT_TRUE(parse_ask_user({{"question", " \n "}}).empty());
  // Arguments that are not an object give an empty list instead of throwing.
  EXPECT_TRUE(parse_ask_user(json::array()).empty());
}

TEST_F(Dispatcher, AskUserSendsTheQuestionEvent) {
  const auto out = call("ask_user", {{"questions", {{{"question", "Colour?"}, {"options", {"red", {{"label", "blue"}}}}},
                                                    {{"question", "Size?"}}}}});
  // The call does not wait for the user. It succeeds at once, and its text tells the model to end
  // its turn.
  EXPECT_EQ(out, (ToolOutcome{"The question is on the user's screen. Stop now; their answer comes as the next message.",
                              true}));
  auto r = events_.recv(util::deadline_after(5s));
  ASSERT_TRUE(r.ok());
  // The event carries the first question twice: flattened into `question` and `options`, where an
  // option is just its label, and again as the first of `items`, which holds them all.
  const auto* q = r.item->get<ev::Question>();
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->session_id, "ses_1");
  EXPECT_EQ(q->question, "Colour?");
  EXPECT_EQ(q->options, (std::vector<std::string>{"red", "blue"}));
  ASSERT_EQ(q->items.size(), 2u);
  EXPECT_EQ(q->items[1].question, "Size?");

  EXPECT_EQ(call("ask_user", {{"question", "   "}}), (ToolOutcome{"error: ask_user needs a `question`", false}));
  // The short wait covers both calls: the refused one sent no event, and the first sent nothing
  // beyond the one event already read.
  EXPECT_TRUE(events_.recv(util::deadline_after(50ms)).is_timeout());
}

TEST_F(Dispatcher, TodoThroughTheStore) {
  EXPECT_EQ(call("todo", {{"op", "list"}}), (ToolOutcome{R"({"op":"listed","items":[]})", true}));
  const auto added = call("todo", {{"op", "add"}, {"content", "write tests"}});
  ASSERT_TRUE(added.ok);
  const auto j = json::parse(added.text);
  EXPECT_EQ(j["op"], "added");
  EXPECT_EQ(j["item"]["content"], "write tests");
  // The search starts 30 characters past the start of the `content` key. The key, the colon and
  // the quoted value take 9 + 1 + 13 = 23, so the space inside `write tests` is skipped and a
  // space used as JSON padding further on would be found.
  EXPECT_EQ(added.text.find(' ', added.text.find("\"content\"") + 30), std::string::npos) << "compact JSON";
  // The id `1` reaches the single item in the list, so the test need not take an id from the add
  // reply.
  const auto done = call("todo", {{"op", "complete"}, {"id", "1"}});
  EXPECT_EQ(json::parse(done.text)["item"]["completed"], true);
  // A report of not_found is still a result the tool gave.
  EXPECT_EQ(call("todo", {{"op", "remove"}, {"id", "todo_nope"}}),
            (ToolOutcome{R"({"op":"not_found","id":"todo_nope"})", true}));
  const auto bad = call("todo", {{"op", "finish"}});
  EXPECT_FALSE(bad.ok);
  // Just the start is compared, which leaves the rest of the parser's message free to change.
  EXPECT_THAT(bad.text, testing::StartsWith("error: invalid todo args: unknown variant `finish`"));
  EXPECT_FALSE(call("todo", json::array()).ok);
}

TEST_F(Dispatcher, RoutesAndErrorForms) {
  // A name with the `mcp__` prefix that does not split, such as `mcp__files`, is an unknown tool,
  // while one that splits is looked up as a server. Browser names get the no-panel text whether or
  // not such a tool exists. A search without hits still counts as a success.
  const std::pair<std::string_view, ToolOutcome> cases[] = {
      {"mcp__nosuch__x", {"error: mcp server `nosuch` is not connected", false}},
      {"mcp__files", {"error: unknown tool: mcp__files", false}},
      {"mcp____x", {"error: unknown tool: mcp____x", false}},
      {"mcp_call", {"error: mcp_call needs the `name` of an MCP tool (mcp__<server>__<tool>) from mcp_search", false}},
      {"browser_navigate", {std::string(kNoPanelText), false}},
      {"browser_nosuch", {std::string(kNoPanelText), false}},
      {"run", {"error: unknown tool: run", false}},
      {"check_page", {"error: index.html does not exist, and this project has no .html pages yet", false}},
      {"spawn", {"error: " + std::string(kNoSubagentsText), false}},
      {"agent", {"error: " + std::string(kNoSubagentsText), false}},
      {"mcp_search", {"no MCP tool matches \"x y\". Available: ", true}},
  };
  // One set of arguments serves all rows. It has no `name`, which is what makes `mcp_call` fail,
  // and its `query` shows up in the `mcp_search` text.
  for (const auto& [name, want] : cases) EXPECT_EQ(call(name, {{"query", "x y"}}), want) << name;
}

TEST_F(Dispatcher, SubagentRoutesGoThroughTheCoresLink) {
  auto link = std::make_shared<SubagentLink>();
  std::vector<std::string> seen;
  // The stubs hold `seen` by reference, so it has to outlive the calls made through this link.
  link->spawn = [&seen](CoreState&, const std::string& session_id, const json& args,
                        const util::AbortFlag&) -> Result<std::string> {
    seen.push_back("spawn " + session_id + " " + args.dump());
    return "started";
  };
  link->agent = [&seen](CoreState&, const std::string& session_id, const json& args,
                        const util::AbortFlag&) -> Result<std::string> {
    seen.push_back("agent " + session_id + " " + args.dump());
    return tl::unexpected(Error("no agent `x` in this chat"));
  };
  core_->subagents = link;
  // A value from the link becomes the result text as it is; an error gets the `error: ` prefix and
  // `ok` false.
  EXPECT_EQ(call("spawn", {{"task", "t"}}), (ToolOutcome{"started", true}));
  EXPECT_EQ(call("agent", {{"action", "stop"}}), (ToolOutcome{"error: no agent `x` in this chat", false}));
  EXPECT_EQ(seen, (std::vector<std::string>{R"(spawn ses_1 {"task":"t"})", R"(agent ses_1 {"action":"stop"})"}));

  // A link without the member answers like no link at all.
  core_->subagents = std::make_shared<SubagentLink>();
  EXPECT_EQ(call("spawn", {{"task", "t"}}), (ToolOutcome{"error: " + std::string(kNoSubagentsText), false}));
}

TEST_F(Dispatcher, WorkerFolderReplacesTheWorkspaceForItsTools) {
  std::ofstream(dir_ / "ws" / "where.txt") << "workspace\n";
  std::ofstream(dir_ / "worker" / "where.txt") << "worker\n";
  agent_loop::TurnOptions worker{dir_ / "worker"};
  // The same relative path gives different text depending on the folder in the options. The line
  // number is padded to six columns and followed by a tab.
  EXPECT_EQ(call("read", {{"path", "where.txt"}}, worker), (ToolOutcome{"     1\tworker", true}));
  EXPECT_EQ(call("read", {{"path", "where.txt"}}), (ToolOutcome{"     1\tworkspace", true}));
  EXPECT_EQ(call("bash", {{"command", "cat where.txt"}}, worker),
            (ToolOutcome{"exit code: 0\n--- stdout ---\nworker\n", true}));

  // A built-in failure keeps its cause, in the worker's folder too.
  agent_loop::TurnOptions gone{dir_ / "no-such-folder"};
  // The folder is never created, so the shell cannot start; the text names both the folder and the
  // system's reason.
  EXPECT_EQ(call("bash", {{"command", "true"}}, gone).text,
            "error: spawning shell: working folder " + (dir_ / "no-such-folder").string() +
                " is not usable: No such file or directory");
}

// The model tells one failure from another by the system's reason after the
// context: every cause of a built-in tool's failure reaches it.
TEST_F(Dispatcher, BuiltinFailuresShowTheSystemReason) {
  const fs::path ws = dir_ / "ws";
  std::ofstream(ws / "file.txt") << "x\n";
  std::ofstream(ws / "ro.txt") << "old\n";
  fs::permissions(ws / "ro.txt", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Opening a FIFO for reading normally blocks until a writer appears, so the file tools must turn
  // it down by its type instead of waiting on it.
  ASSERT_EQ(::mkfifo((ws / "fifo").c_str(), 0600), 0);
  // The byte 0xE9 opens a three-byte UTF-8 sequence, but a newline follows, so the text is
  // invalid.
  std::ofstream(ws / "latin1.txt") << "caf\xe9\n";
  // Common file systems allow 255 bytes in a name; 256 is one too many.
  const std::string long_name(256, 'n');
  const auto at = [&](const std::string& rel) { return (ws / rel).string(); };
  struct Case {
    std::string_view tool;
    json args;
    std::string want;
  };
  // The word after `error: ` names the step that failed. Writing `file.txt/inner.txt` stops while
  // creating the parent, so that text names `file.txt`, whereas reading the same path names the
  // full path.
  const Case cases[] = {
      {"read", {{"path", "nope.txt"}}, "error: reading " + at("nope.txt") + ": No such file or directory"},
      {"list", {{"path", "nope"}}, "error: listing " + at("nope") + ": No such file or directory"},
      {"write", {{"path", "ro.txt"}, {"content", "new"}}, "error: writing " + at("ro.txt") + ": the file is read-only"},
      {"edit",
       {{"path", "ro.txt"}, {"old_str", "old"}, {"new_str", "new"}},
       "error: writing " + at("ro.txt") + ": the file is read-only"},
      {"read", {{"path", "file.txt/inner.txt"}}, "error: reading " + at("file.txt/inner.txt") + ": Not a directory"},
      {"write",
       {{"path", "file.txt/inner.txt"}, {"content", "x"}},
       "error: creating " + at("file.txt") + ": Not a directory"},
      {"read", {{"path", "fifo"}}, "error: reading " + at("fifo") + ": not a regular file"},
      {"edit",
       {{"path", "fifo"}, {"old_str", "a"}, {"new_str", "b"}},
       "error: reading " + at("fifo") + ": not a regular file"},
      {"edit",
       {{"path", "latin1.txt"}, {"old_str", "caf"}, {"new_str", "cafe"}},
       "error: reading " + at("latin1.txt") + ": the file is not valid UTF-8"},
      {"read", {{"path", long_name}}, "error: reading " + at(long_name) + ": File name too long"},
      {"grep", {{"pattern", "("}}, "error: invalid regex `(`: missing ): ("},
  };
  for (const auto& c : cases) EXPECT_EQ(call(c.tool, c.args), (ToolOutcome{c.want, false})) << c.tool << " " << c.args;
  // Both the write and the edit were refused, so the old content must still be there.
  std::ifstream ro(ws / "ro.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(ro), {}), "old\n");
}

TEST_F(Dispatcher, AbortedCallsRunNothing) {
  abort_.abort();
  // `run` is an unknown tool, yet it gets the abort text too, so the flag is checked before the
  // name is routed. Either `bash` or `write` would have created `x`.
  for (const char* name : {"bash", "write", "run"})
    EXPECT_EQ(call(name, {{"command", "touch x"}, {"path", "x"}, {"content", ""}}),
              (ToolOutcome{"error: not run: the run was aborted", false}))
        << name;
  EXPECT_FALSE(fs::exists(dir_ / "ws" / "x"));
}

TEST(McpSearch, HitsAndTheirArguments) {
  const std::vector<provider::ToolSpec> defs = {
      tools::tool_spec("mcp__git__log", "Show the commit history",
                       json{{"type", "object"},
                            {"properties", {{"path", {{"type", "string"}}}, {"limit", json::object()}}},
                            {"required", {"path"}}}),
      tools::tool_spec("mcp__git__commit", "Record a commit " + std::string(300, 'x'), json{{"type", "object"}}),
      tools::tool_spec("mcp__git__amend", "Change the last commit", json{{"type", "object"}}),
      tools::tool_spec("mcp__web__fetch", "Fetch a page", json::object()),
  };
  // Words are lower-cased, split at punctuation and dropped when one letter long. Non-ASCII
  // letters belong to the word, so `élan` stays whole.
  EXPECT_EQ(query_words("Git commit!"), (std::vector<std::string>{"git", "commit"}));
  EXPECT_EQ(query_words("a b élan"), (std::vector<std::string>{"élan"}));
  EXPECT_TRUE(query_words("a").empty());

  // commit: 4 (name and description); amend and log: 1 each, in name order.
  const std::string want = "mcp__git__commit — Record a commit " + std::string(184, 'x') +
                           "\n  arguments: {}\n"
                           "mcp__git__amend — Change the last commit\n  arguments: {}\n"
                           "mcp__git__log — Show the commit history\n  arguments: {limit?: any, path: string}\n"
                           "Run one with mcp_call {\"name\": <name>, \"arguments\": {...}}.";
  EXPECT_EQ(mcp_search_text(defs, {{"query", "commit!"}}), want);
  // The one-letter query leaves no words to match, so the reply lists the tool names in sorted
  // order and quotes the query as it was given.
  EXPECT_EQ(mcp_search_text(defs, {{"query", "a"}}),
            "no MCP tool matches \"a\". Available: mcp__git__amend, mcp__git__commit, mcp__git__log, mcp__web__fetch");
  EXPECT_EQ(mcp_search_text(defs, json::object()),
            "no MCP tool matches \"\". Available: mcp__git__amend, mcp__git__commit, mcp__git__log, mcp__web__fetch");
}

}  // namespace
}  // namespace tarnwick::server::tool_exec
