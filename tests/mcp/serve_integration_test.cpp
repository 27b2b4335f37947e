// The MCP server mode end to end: the built `tarnwick --mcp-serve` program
// driven over pipes (and by the SDK's stdio client) against the fake model
// server, in a temporary project with real tools and a real store.
#include <cstdio>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mcp/serve.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using fake_llm::Endpoint;
using fake_llm::Match;
using fake_llm::Rule;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tests add one such rule for each model reply, in the order the replies are to come: usually a
// tool call first, then the closing text.
Rule once(fake_llm::Response r) { return fake_llm::chat_once(std::move(r)); }

// The server reads one message per line, so the dump must stay on a single line and the line feed
// at the end is what completes the message.
std::string call_line(int id, const std::string& tool, const json& arguments) {
  return util::json::dump(json{{"jsonrpc", "2.0"},
                               {"id", id},
                               {"method", "tools/call"},
                               {"params", {{"name", tool}, {"arguments", arguments}}}}) +
         "\n";
}

// Each test gets its own project folder, model server and program. The usual course is to add the
// model's replies, call start(), exchange lines through answer(), and check the project's files or
// the recorded model requests.
class McpServe : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = tmp_.path() / "project";
    fs::create_directories(project_);
    // The misspelt "helo" is what the scripted sed commands correct, so the file's content shows
    // whether a command really ran. Each unnamed stream closes at the end of its statement; that
    // has to happen before the file times are set back.
    std::ofstream(project_ / "greet.sh") << "echo helo world\n";
    std::ofstream(project_ / "greet.py") << "def greet(name):\n    return 'helo ' + name\n";
    // The project was there well before the run: a run counts files touched
    // in the second before it began as its own changes (and reviews them).
    for (const char* name : {"greet.sh", "greet.py"})
      fs::last_write_time(project_ / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
    // env() hands the model server's address to the program, so the server has to be up before a
    // test calls start(). A failure here keeps the test body from running.
    ASSERT_TRUE(llm_.start());
  }
  void TearDown() override { llm_.stop(); }

  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const {
    return testsupport::program_env(tmp_.path(), llm_.base_url(), extra);
  }

  // An empty `cwd` stands for the project folder. Port 0 lets the system pick a free port, so
  // programs running side by side do not collide.
  std::unique_ptr<testsupport::RunningProgram> start(const std::vector<std::string>& extra_env = {},
                                                     const fs::path& cwd = {}) {
    return std::make_unique<testsupport::RunningProgram>(std::vector<std::string>{"--port", "0", "--mcp-serve"},
                                                         env(extra_env), cwd.empty() ? project_ : cwd,
                                                         testsupport::Stdin::pipe);
  }

  // Writes `lines` and gives the next answer line (the `n`th of the run).
  static std::string answer(testsupport::RunningProgram& p, const std::string& lines, std::size_t n) {
    // An empty `lines` sends nothing and just waits for an answer that is still due. The checks
    // here are not fatal ones, because googletest allows those only in functions that return void.
    EXPECT_TRUE(p.write_in(lines));
    EXPECT_TRUE(p.wait_for_out_lines(n)) << p.out() << "\n--- stderr ---\n" << p.err();
    std::vector<std::string> all;
    std::istringstream in(p.out());
    for (std::string line; std::getline(in, line);) all.push_back(line);
    // `n` counts all output lines since the program started, not since the last call. If too few
    // came, the wait has already failed the test and the empty string only keeps the caller going.
    return all.size() >= n ? all[n - 1] : std::string();
  }

  // Returns null after a failed parse, so callers can go on to their own checks.
  static json parsed(const std::string& line) {
    auto v = util::json::parse(line);
    EXPECT_TRUE(v) << line;
    return v ? *v : json();
  }

  // The text and the error flag of a `tools/call` answer.
  static std::pair<std::string, bool> tool_text(const std::string& line) {
    const json v = parsed(line);
    // value() returns a temporary; binding it to a const reference keeps it alive to the end of
    // the function.
    const json& r = v.value("result", json::object());
    // An answer without content, such as a protocol error, is handed back as the raw line, so that
    // a failed comparison shows what really came.
    if (!r.contains("content") || !r["content"].is_array() || r["content"].empty()) return {line, false};
    return {r["content"][0].value("text", ""), r.value("isError", false)};
  }

  testsupport::TempDir tmp_;
  fs::path project_;
  // Must stay declared before `llm_`, which is built from it: members are constructed in the order
  // of declaration and destroyed in reverse.
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
};

TEST_F(McpServe, AnswersOnlyRequestsWithAnIdAndGoesOnAfterBrokenJson) {
  auto p = start();
  ASSERT_TRUE(p->wait_for_err("[mcp] serving on stdin/stdout: tools run_task, ask, repo_map\n")) << p->err();
  // A blank line, a line of blanks and a notification get no answer: the
  // first answer is the broken line's, the second the ping's.
  const std::string first = answer(*p,
                                   "\n   \r\n{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                                   "{\"jsonrpc\":\"2.0\",\"id\":4,\n",
                                   1);
  const json broken = parsed(first);
  // The id of a line that does not parse cannot be known, so JSON-RPC asks for null here. -32700
  // is its code for a parse error.
  EXPECT_EQ(broken["id"], nullptr) << first;
  EXPECT_EQ(broken["error"]["code"], -32700) << first;
  EXPECT_THAT(broken["error"]["message"].get<std::string>(), StartsWith("parse error: ")) << first;
  EXPECT_THAT(first, StartsWith("{\"error\":{\"code\":-32700,\"message\":")) << first;

  // String ids are fine, and a carriage return before the line feed is ignored. That this is
  // answer 2 proves that nothing was sent for the blank lines and the notification.
  EXPECT_EQ(answer(*p, "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"method\":\"ping\"}\r\n", 2),
            R"({"id":"a","jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(answer(*p, "{\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"resources/list\"}\n", 3),
            R"({"error":{"code":-32601,"message":"method not found: resources/list"},"id":9,"jsonrpc":"2.0"})");
  const auto o = p->finish();
  EXPECT_EQ(o.status, 0) << o.err;
  // The first and last positions agree only if the text occurs once. They would also agree if it
  // were absent, but the wait at the start has ruled that out.
  EXPECT_EQ(o.err.find("[mcp] serving"), o.err.rfind("[mcp] serving")) << "the start line is printed once\n" << o.err;
}

// The largest resident size the process has had, in KiB, from /proc.
long peak_rss_kib(pid_t pid) {
  // The process must still be running: its /proc entry is gone once it has ended and been waited
  // for.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  // The line looks like "VmHWM:   12345 kB"; stol skips the blanks in front and stops at the unit.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  // Reached when the file cannot be read or has no such line. The caller checks for a value above
  // zero, so this fails the test and does not pass as a small size.
  return -1;
}

// A line without a line feed is never held whole: past 8 MiB it is answered
// once as a parse error and its rest is dropped as it comes, so memory stays
// flat however long it runs; the next request is answered.
TEST_F(McpServe, ALineOverEightMibIsAnsweredOnceAndDroppedAsItComes) {
  auto p = start();
  ASSERT_TRUE(p->wait_for_err(std::string(mcp_serve::kStartLine))) << p->err();
  // 1 MiB without a line feed, sent 100 times: far past the limit of 8,388,608 bytes.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(p->write_in(chunk)) << i;
  // The line feed in front ends the long line, and the ping behind it must be read as a message of
  // its own. It is answer 2, so the long line got exactly one.
  EXPECT_EQ(answer(*p, "\n" R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n", 2),
            R"({"id":2,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(p->out().substr(0, p->out().find('\n')),
            R"({"error":{"code":-32700,"message":"parse error: the message is over 8388608 bytes; it was dropped"},)"
            R"("id":null,"jsonrpc":"2.0"})");
  // Held whole, the line alone took 100 MB and more.
  const long peak = peak_rss_kib(p->pid());
  // Without this check a failed reading of -1 would pass the upper bound below.
  EXPECT_GT(peak, 0);
  // 80 MiB lies below the 100 MiB that were sent, so a server that kept the whole line could not
  // stay under it.
  EXPECT_LT(peak, 80 * 1024) << "peak resident size " << peak << " KiB";
}

// Ids are copied as they were written, also numbers the JSON reader keeps as
// floats.
TEST_F(McpServe, IdsComeBackAsWritten) {
  auto p = start();
  // Reading these as numbers and writing them again would change them: 30 digits do not fit 64
  // bits, 1.50 would lose its zero and -2E3 its exponent. An id of null still counts as an id and
  // gets an answer, unlike a missing one.
  const std::string ids[] = {"123456789012345678901234567890", "1.50", "-2E3", "7", "\"a\"", "null"};
  std::size_t n = 0;
  for (const auto& id : ids) {
    EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","method":"ping","id":)" + id + "}\n", ++n),
              R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})");
  }
  // Error answers copy the id in the same way. The request has no "jsonrpc" member and is served
  // all the same.
  EXPECT_EQ(answer(*p, R"({"id":1.0e2,"method":"nope"})" "\n", ++n),
            R"({"error":{"code":-32601,"message":"method not found: nope"},"id":1.0e2,"jsonrpc":"2.0"})");
}

// A version the client names is sent back to it. Without params the server falls back to its own,
// and the request still succeeds.
TEST_F(McpServe, InitializeEchoesTheClientsVersionOrGivesItsOwn) {
  auto p = start();
  const json with = parsed(answer(
      *p, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})" "\n", 1));
  EXPECT_EQ(with["result"]["protocolVersion"], "2024-11-05");
  const std::string without_line = answer(*p, R"({"jsonrpc":"2.0","id":2,"method":"initialize"})" "\n", 2);
  const json without = parsed(without_line);
  EXPECT_EQ(without["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(without["result"]["serverInfo"], (json{{"name", "tarnwick"}, {"version", "0.2.5"}}));
  EXPECT_EQ(without["result"]["capabilities"], (json{{"tools", {{"listChanged", false}}}}));
  // The server shows its folder with symbolic links resolved, so the expected path needs the same
  // treatment; a temporary directory may lie behind a link.
  EXPECT_EQ(without["result"]["instructions"],
            "A coding agent working in " + fs::canonical(project_).string() +
                ". run_task changes code and runs commands there; ask only reads; repo_map lists the files that "
                "matter for a request.");
  EXPECT_THAT(without_line, StartsWith(R"({"id":2,"jsonrpc":"2.0","result":{"capabilities":)"));
}

// Members are in name order, but the tools keep their own order: run_task, ask, repo_map. The
// comparison covers the whole line, so any change to a description or schema has to be made here
// too.
TEST_F(McpServe, ToolListIsExactToTheByte) {
  auto p = start();
  const std::string want =
      R"({"id":2,"jsonrpc":"2.0","result":{"tools":[)"
      R"({"description":"Give the tarnwick agent a coding task in its project folder: it reads, edits files and runs commands, checks its work, and reports what it did. Risky actions are denied unless the server was started with TARNWICK_AUTO_APPROVE=1.",)"
      R"("inputSchema":{"properties":{"task":{"description":"What to do, in plain words.","type":"string"}},"required":["task"],"type":"object"},"name":"run_task"},)"
      R"({"description":"Ask the agent about the code in its project folder. Read-only (plan mode): it looks at the files and answers, changing nothing.",)"
      R"("inputSchema":{"properties":{"question":{"type":"string"}},"required":["question"],"type":"object"},"name":"ask"},)"
      R"({"description":"The project's files and their main parts (functions, types), most relevant to the request first. Fast: no model call.",)"
      R"("inputSchema":{"properties":{"request":{"description":"What you are about to work on (ranks the files).","type":"string"}},"type":"object"},"name":"repo_map"}]}})";
  EXPECT_EQ(answer(*p, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n", 1), want);
}

// A bad argument or an unknown tool is a normal result with the error flag set, not a JSON-RPC
// error, so the calling model gets to read the message. Blank, wrongly typed and missing arguments
// all give the same text.
TEST_F(McpServe, ToolCallsThatFailAreResultsWithIsError) {
  auto p = start();
  struct Case {
    std::string line;
    std::string want;
  };
  const Case cases[] = {
      {call_line(7, "run_task", json{{"task", "   "}}), "`task` is required"},
      {call_line(8, "run_task", json{{"task", 3}}), "`task` is required"},
      {call_line(9, "ask", json::object()), "`question` is required"},
      {call_line(10, "deploy", json::object()), "unknown tool `deploy` (run_task, ask, repo_map)"},
  };
  std::size_t n = 0;
  for (const auto& c : cases) {
    const std::string line = answer(*p, c.line, ++n);
    // The expected id is read back from the request, so each row needs to state it only once.
    const json id = parsed(c.line)["id"];
    EXPECT_EQ(parsed(line)["id"], id) << line;
    EXPECT_EQ(tool_text(line), std::make_pair(c.want, true)) << c.line;
  }
}

TEST_F(McpServe, RepoMapListsTheProjectAndSaysSoForAnEmptyFolder) {
  {
    // The block ends this program before the second one is started in another folder.
    auto p = start();
    const auto [text, is_error] = tool_text(answer(*p, call_line(1, "repo_map", json{{"request", "greet"}}), 1));
    EXPECT_FALSE(is_error) << text;
    EXPECT_THAT(text, HasSubstr("greet.py")) << text;
    EXPECT_THAT(text, HasSubstr("greet.sh")) << text;
    // The map comes back without blanks or line feeds at either end.
    EXPECT_EQ(text, std::string(util::utf8::trim(text)));
    // Without arguments: the whole map, ranked without a request.
    const auto [plain, plain_error] =
        tool_text(answer(*p, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"repo_map"}})" "\n", 2));
    EXPECT_FALSE(plain_error) << plain;
    EXPECT_THAT(plain, HasSubstr("greet.py")) << plain;
  }
  const fs::path empty = tmp_.path() / "empty";
  fs::create_directories(empty);
  auto p = start({}, empty);
  // Answer 1 despite the id 3: the count starts again with the new program. A folder without files
  // is not an error, only a different text.
  EXPECT_EQ(tool_text(answer(*p, call_line(3, "repo_map", json::object()), 1)),
            std::make_pair(std::string("The project has no files to map."), false));
}

// The model's first reply asks for a command, which really runs in the project; the second ends
// the turn. The answer holds the last reply, a blank line and a note naming the chat.
TEST_F(McpServe, RunTaskEditsWithAutoApproveAndAnswersWithTheReplyAndItsChat) {
  llm_.add_rule(once(fake_llm::tool_response("bash", R"({"command":"sed -i s/helo/hello/ greet.sh"})")));
  llm_.add_rule(once(fake_llm::text_response("Fixed the greeting.")));
  // The change is reviewed after the turn; the review's reply is the last one.
  llm_.add_rule(once(fake_llm::text_response("The greeting is right now.")));
  // The blanks around the 1 are deliberate: the value still has to count as approval.
  auto p = start({"TARNWICK_AUTO_APPROVE= 1 "});
  const auto [text, is_error] = tool_text(answer(*p, call_line(5, "run_task", json{{"task", "fix the greeting"}}), 1));
  EXPECT_FALSE(is_error) << text;
  EXPECT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo hello world\n");
  EXPECT_THAT(text, StartsWith("The greeting is right now.\n\n(chat ses")) << text;
  EXPECT_THAT(text, EndsWith(" in tarnwick)")) << text;
  EXPECT_THAT(text, Not(HasSubstr("[denied"))) << text;
  auto calls = llm_.requests_to(Endpoint::chat_completions);
  // Requests marked as role probes do not belong to the conversation; left in, one of them could
  // be the first and break the check below.
  std::erase_if(calls, [](const fake_llm::RequestRecord& r) { return r.role_probe; });
  ASSERT_FALSE(calls.empty());
  // The task reaches the model word for word as the user's message.
  EXPECT_EQ(calls.front().last_user(), "fix the greeting");
}

// The same command as in the approved run, but the file must stay as it was. Two replies are
// enough, since without a change there is no review.
TEST_F(McpServe, RunTaskWithoutApprovalDeniesAndSaysWhat) {
  llm_.add_rule(once(fake_llm::tool_response("bash", R"({"command":"sed -i s/helo/hello/ greet.sh"})")));
  llm_.add_rule(once(fake_llm::text_response("I could not change it.")));
  // Deny wins over approve.
  auto p = start({"TARNWICK_AUTO_APPROVE=1", "TARNWICK_AUTO_DENY=1"});
  const auto [text, is_error] = tool_text(answer(*p, call_line(5, "run_task", json{{"task", "fix the greeting"}}), 1));
  // A denied step does not make the call an error. The run ended normally, and the note between
  // the reply and the chat line names the tool and the command that were held back.
  EXPECT_FALSE(is_error) << text;
  EXPECT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo helo world\n");
  EXPECT_THAT(text, StartsWith("I could not change it.\n\n[denied, nobody to approve them (start with "
                               "TARNWICK_AUTO_APPROVE=1 to allow): bash: sed -i s/helo/hello/ greet.sh]\n\n(chat ses"))
      << text;
  EXPECT_THAT(text, EndsWith(" in tarnwick)")) << text;
}

// A long reply of many lines, past what a pipe holds at once, comes back
// whole in one answer line.
TEST_F(McpServe, LongMultiLineRepliesComeBackWhole) {
  // Tabs, quotes, backslashes and line feeds all need escaping in JSON. A single raw line feed
  // would split the answer into two broken lines.
  std::string reply;
  for (int i = 0; i < 3000; ++i)
    reply += fmt::format("line {}:\t\"quoted\" text, a backslash \\ and \u00e9 {}\n", i, std::string(i % 50, '-'));
  reply += "the end";
  llm_.add_rule(once(fake_llm::text_response(reply)));
  auto p = start();
  const std::string line = answer(*p, call_line(4, "ask", json{{"question", "say a lot"}}), 1);
  // Shows that the reply is large enough for the purpose: a Linux pipe holds 65,536 bytes by
  // default, so the server cannot hand over the line in one go.
  EXPECT_GT(line.size(), 200'000u);
  const auto [text, is_error] = tool_text(line);
  EXPECT_FALSE(is_error) << text.substr(0, 200);
  // Compares the whole reply byte for byte, so a lost or repeated piece in the middle is noticed
  // too.
  EXPECT_EQ(text.substr(0, reply.size()), reply);
  EXPECT_THAT(text.substr(reply.size()), StartsWith("\n\n(chat ses"));
  EXPECT_THAT(text, EndsWith(" in tarnwick)"));
}

// Approval is switched on and the model asks for the same edit, so plan mode alone is what keeps
// the file unchanged.
TEST_F(McpServe, AskRunsInPlanModeAndChangesNothing) {
  llm_.add_rule(once(fake_llm::tool_response("bash", R"({"command":"sed -i s/helo/hello/ greet.sh"})")));
  llm_.add_rule(once(fake_llm::text_response("It prints a greeting.")));
  auto p = start({"TARNWICK_AUTO_APPROVE=1"});
  const auto [text, is_error] = tool_text(answer(*p, call_line(2, "ask", json{{"question", "what does it do?"}}), 1));
  EXPECT_FALSE(is_error) << text;
  EXPECT_THAT(text, StartsWith("It prints a greeting.\n\n(chat ses")) << text;
  EXPECT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo helo world\n");
}

TEST_F(McpServe, ShellStepsGetEndOfInputAndLeaveTheProtocolStreamAlone) {
  // cat copies its input until the end of it. If the command's input stayed open, cat would never
  // finish and the echo with its status would not run.
  llm_.add_rule(once(fake_llm::tool_response("bash", R"({"command":"cat; echo \"cat ended: $?\""})")));
  llm_.add_rule(once(fake_llm::text_response("Read nothing.")));
  auto p = start({"TARNWICK_AUTO_APPROVE=1"});
  // The ping travels behind the call: a child reading the server's input
  // would swallow it, or keep the call from ending.
  const std::string both = call_line(1, "run_task", json{{"task", "read your input"}}) +
                           R"({"jsonrpc":"2.0","id":2,"method":"ping"})" "\n";
  const auto [text, is_error] = tool_text(answer(*p, both, 1));
  EXPECT_FALSE(is_error) << text;
  // The ping was already sent together with the call, so nothing is written here. Its answer
  // proves that the command left that line for the server.
  EXPECT_EQ(answer(*p, "", 2), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  auto calls = llm_.requests_to(Endpoint::chat_completions);
  std::erase_if(calls, [](const fake_llm::RequestRecord& r) { return r.role_probe; });
  // The first request brings the tool call, and the second carries the command's output back to
  // the model, which is where the check below finds it.
  ASSERT_GE(calls.size(), 2u);
  EXPECT_THAT(calls.back().body, HasSubstr("cat ended: 0"));
}

TEST_F(McpServe, ClosingStandardInputEndsWithStatusZeroAndOnlyJsonLinesOnStandardOutput) {
  llm_.add_rule(once(fake_llm::text_response("All good.")));
  auto p = start();
  // Three requests go out in one write. Waiting for the third answer makes sure that all are done
  // before the input is closed; the answer itself is not needed.
  answer(*p,
         R"({"jsonrpc":"2.0","id":1,"method":"initialize"})" "\n" R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
         "\n" + call_line(3, "ask", json{{"question", "what is here?"}}),
         3);
  const auto o = p->finish();
  EXPECT_EQ(o.status, 0) << o.err;
  std::istringstream in(o.out);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    auto v = util::json::parse(line);
    ASSERT_TRUE(v) << line;
    EXPECT_EQ((*v)["jsonrpc"], "2.0") << line;
  }
  // One line for each request and nothing else: a log line on standard output would break a client
  // that reads every line as JSON.
  EXPECT_EQ(lines, 3u) << o.out;
  EXPECT_THAT(o.out, EndsWith("}\n"));
  // Startup messages go to standard error, and the token's source is named there, not its value.
  EXPECT_THAT(o.err, HasSubstr("[api] API token: from $TARNWICK_API_TOKEN\n"));
}

TEST_F(McpServe, InputThatIsNotUtf8EndsTheLoopWithThatError) {
  auto p = start();
  // The byte 0xFF cannot occur in UTF-8. Unlike broken JSON, which is answered and survived, this
  // ends the program with an error and without any answer.
  ASSERT_TRUE(p->write_in("{\"id\":1,\"method\":\"ping\",\"x\":\"\xff\"}\n"));
  const auto o = p->finish();
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("stream did not contain valid UTF-8")) << o.err;
  EXPECT_EQ(o.out, "");
}

TEST_F(McpServe, ClosingStandardOutputEndsTheLoopWithTheWriteError) {
  auto p = start();
  // Waiting for the start line first makes sure that the server has got as far as serving before
  // its output is closed.
  ASSERT_TRUE(p->wait_for_err("[mcp] serving on stdin/stdout")) << p->err();
  // With the reading end gone, the next write fails with "Broken pipe". The message can only
  // appear because the program is not killed by SIGPIPE, whose default action would end it without
  // a word.
  p->close_out();
  ASSERT_TRUE(p->write_in(R"({"jsonrpc":"2.0","id":1,"method":"ping"})" "\n"));
  // Has to come before finish(): the failed write, not the end of the input, is to be what ends
  // the loop.
  ASSERT_TRUE(p->wait_for_err("Broken pipe")) << p->err();
  const auto o = p->finish();
  EXPECT_NE(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("writing standard output")) << o.err;
}

// Another MCP client, the SDK's own, uses the server end to end.
TEST_F(McpServe, TheSdkStdioClientListsAndCallsTheTools) {
  const fs::path sdk = fs::path(TARNWICK_FIXTURES_DIR) / "node_modules" / "@modelcontextprotocol" / "sdk";
  // Node and the SDK are optional on a developer's machine, so without them the test is skipped,
  // not failed.
  if (!platform::find_program("node")) GTEST_SKIP() << "node is not installed";
  if (!fs::exists(sdk / "package.json")) GTEST_SKIP() << "run scripts/setup to install " << sdk;
  llm_.add_rule(once(fake_llm::tool_response("bash", R"({"command":"sed -i s/helo/hello/ greet.sh"})")));
  llm_.add_rule(once(fake_llm::text_response("Fixed the greeting.")));
  llm_.add_rule(once(fake_llm::text_response("The greeting is right now.")));

  json child_env = json::object();
  for (const auto& e : env({"TARNWICK_AUTO_APPROVE=1"})) {
    // Splits at the first "=" only, so values that contain the sign stay whole.
    const auto eq = e.find('=');
    child_env[e.substr(0, eq)] = e.substr(eq + 1);
  }
  // The binary directory is a macro holding a string literal, joined with "/tarnwick" when
  // compiled.
  const json settings{{"command", TARNWICK_BINARY_DIR "/tarnwick"},
                      {"args", {"--port", "0", "--mcp-serve"}},
                      {"cwd", project_.string()},
                      {"env", child_env}};
  const fs::path settings_file = tmp_.path() / "settings.json";
  std::ofstream(settings_file) << util::json::dump(settings);
  const fs::path script = fs::path(TARNWICK_FIXTURES_DIR) / "mcp" / "sdk_client.mjs";
  // popen runs the command through a shell; the single quotes keep paths with blanks in one piece.
  const std::string command = "node '" + script.string() + "' '" + settings_file.string() + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  char buf[4096];
  // Reads until the script closes its output. Closing the pipe earlier could cut the report short.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  // pclose waits for the script and returns its wait status, which is 0 only for a normal exit
  // with status 0.
  EXPECT_EQ(::pclose(pipe), 0) << out;

  const json got = parsed(out);
  // Fatal, because the checks below use the members of a successful report.
  ASSERT_FALSE(got.contains("error")) << got.dump(2);
  EXPECT_EQ(got["server"], (json{{"name", "tarnwick"}, {"version", "0.2.5"}}));
  EXPECT_THAT(got["instructions"].get<std::string>(), StartsWith("A coding agent working in "));
  EXPECT_EQ(got["tools"], (json{"run_task", "ask", "repo_map"}));
  EXPECT_EQ(got["repo_map"]["isError"], false) << got["repo_map"];
  EXPECT_THAT(got["repo_map"]["content"][0]["text"].get<std::string>(), HasSubstr("greet.py"));
  EXPECT_EQ(got["run_task"]["isError"], false) << got["run_task"];
  EXPECT_THAT(got["run_task"]["content"][0]["text"].get<std::string>(), StartsWith("The greeting is right now.\n\n(chat "));
  EXPECT_EQ(got["ping"], json::object());
  // The reply text is scripted, so only the file shows that the call through the SDK really
  // changed the project.
  EXPECT_EQ(platform::read_file(project_ / "greet.sh").value_or(""), "echo hello world\n");
  EXPECT_THAT(got["stderr"].get<std::string>(), HasSubstr("[mcp] serving on stdin/stdout"));
}

}  // namespace
}  // namespace tarnwick
