// Names, specs, folding, results and the texts the MCP client shows.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tool_exec.h"
#include "mcp/mcp.h"
#include "mcp/mcp_http.h"
#include "mcp/mcp_stdio.h"
#include "mcp/mcp_tools.h"
#include "util/hash.h"

namespace tarnwick::mcp {
namespace {

// Only ASCII letters, digits and hyphens come out; every other character turns into one hyphen.
// The mapping is not unique: "files one", "files_one" and "files-one" all give "files-one". The
// result is cut to 24 characters, so the 30-letter row stops at "x".
TEST(SanitizeServerName, KeepsAsciiLettersAndDigitsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {"files", "files"},
      {"files one", "files-one"},
      {"files_one", "files-one"},
      {"files-one", "files-one"},
      {"fs.v2", "fs-v2"},
      {"café", "caf-"},      // one hyphen per non-ASCII letter, not per byte
      {"日本", "--"},
      {"abcdefghijklmnopqrstuvwxyzabcd", "abcdefghijklmnopqrstuvwx"},
      {"ééééééééééééééééééééééééé", "------------------------"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitize_server_name(in), want) << in;
}

// A server needs a name plus either a command or a url that is more than blanks. A blank url
// counts as no url, so it fails alone but does no harm beside a command.
TEST(CheckServerCfg, NeedsANameAndACommandOrAUsableUrl) {
  struct Case {
    std::string name, command;
    std::optional<std::string> url;
    bool usable;
  };
  const Case cases[] = {
      {"a", "srv", std::nullopt, true},
      {"a", "", "http://127.0.0.1:1/mcp", true},
      {"a", "", "   ", false},
      {"a", "", "", false},
      {"a", "", std::nullopt, false},
      {"", "srv", std::nullopt, false},
      {"a", "srv", "  ", true},  // the command is used
  };
  for (const auto& c : cases) {
    McpServerCfg e;
    e.name = c.name;
    e.command = c.command;
    e.url = c.url;
    // The 3 is only the position in the configuration, repeated in the message. An empty optional
    // means the entry is usable, hence the negation in the comparison that follows.
    auto msg = check_server_cfg(3, e);
    EXPECT_EQ(!msg.has_value(), c.usable) << c.name << "/" << c.command << "/" << c.url.value_or("-");
    if (msg) {
      EXPECT_EQ(*msg, "[mcp] skipping mcp.servers[3]: needs a name and a command or url");
    }
  }
  // usable_url trims the blanks around the url and returns it even though a command is set too; a
  // missing name does not matter to it.
  McpServerCfg both;
  both.url = "  http://h/mcp ";
  both.command = "srv";
  EXPECT_EQ(usable_url(both), "http://h/mcp");
}

// Eight lower-case hex digits, padded with zeros, so a hash suffix with its underscore always
// takes nine characters.
std::string hex(std::string_view s) { return fmt::format("{:08x}", util::hash::fnv1a32(s)); }

// A tool name that has to be altered gets a hash of its original spelling appended. A changed
// server name gets none: "my server" becomes "my-server" and the tool part stays plain.
TEST(QualifiedToolName, PlainHashedAndLong) {
  EXPECT_EQ(qualified_tool_name("gh", "search"), "mcp__gh__search");
  EXPECT_EQ(qualified_tool_name("files", "read_file"), "mcp__files__read_file");
  EXPECT_EQ(qualified_tool_name("fs", "get.file"), "mcp__fs__get_file_" + hex("get.file"));
  EXPECT_EQ(qualified_tool_name("fs", ""), "mcp__fs___" + hex(""));
  EXPECT_EQ(qualified_tool_name("my server", "x"), "mcp__my-server__x");
  // The plain form would be 65 characters: the hashed form has exactly 64.
  const std::string prefix = "mcp__gh__";
  // The prefix has 9 characters, which leaves 56 letters here: one more than the plain form can
  // hold.
  const std::string long_tool(65 - prefix.size(), 'a');
  const std::string got = qualified_tool_name("gh", long_tool);
  EXPECT_EQ(got.size(), 64u);
  // 9 characters of prefix, 46 letters, an underscore and 8 hash digits make 64. The hash covers
  // the whole tool name, not the shortened one, so long names that differ only near their end
  // still get different suffixes.
  EXPECT_EQ(got, prefix + std::string(55 - prefix.size(), 'a') + "_" + hex(long_tool));
  EXPECT_EQ(qualified_tool_name("gh", std::string(64 - prefix.size(), 'a')).size(), 64u);
  // Names that map alike stay apart by their hash.
  EXPECT_NE(qualified_tool_name("fs", "a.b"), qualified_tool_name("fs", "a b"));
}

// A schema that is just `true` is turned into an open object schema. An object schema without a
// type gets "object" added, while a type that is already there stays, even "array". The server's
// name goes in front of the description, which has a fallback text when empty.
TEST(ToSpec, SchemaAndDescription) {
  McpTool t{"search", "Finds things", true};
  auto s = to_tool_spec("gh", t);
  EXPECT_EQ(s.type, "function");
  EXPECT_EQ(s.function.name, "mcp__gh__search");
  EXPECT_EQ(s.function.description, "[mcp:gh] Finds things");
  EXPECT_EQ(s.function.parameters, (json{{"additionalProperties", true}, {"type", "object"}}));
  t.description.clear();
  t.input_schema = json{{"properties", {{"q", {{"type", "string"}}}}}};
  s = to_tool_spec("gh", t);
  EXPECT_EQ(s.function.description, "[mcp:gh] no description");
  EXPECT_EQ(s.function.parameters["type"], "object");
  EXPECT_EQ(s.function.parameters["properties"]["q"]["type"], "string");
  t.input_schema = json{{"type", "array"}};
  EXPECT_EQ(to_tool_spec("gh", t).function.parameters, (json{{"type", "array"}}));
}

// Gives n distinct specs from the highest number down to 1, so the list starts out in reverse name
// order.
std::vector<provider::ToolSpec> specs(int n) {
  std::vector<provider::ToolSpec> out;
  for (int i = n; i > 0; --i) out.push_back(new_tool_spec(fmt::format("mcp__s__t{:02}", i), "d", json::object()));
  return out;
}

// Twelve specs are the most that pass through unchanged. One more replaces the whole list by two
// tools: one to search the names, one to run what was found.
TEST(FoldIntoMetaTools, TwelveStayThirteenFold) {
  EXPECT_EQ(fold_into_meta_tools(specs(12)).size(), 12u);
  auto folded = fold_into_meta_tools(specs(13));
  ASSERT_EQ(folded.size(), 2u);
  EXPECT_EQ(folded[0].function.name, "mcp_search");
  // The count in the text is that of the folded tools, so the model knows how many are behind the
  // search.
  EXPECT_EQ(folded[0].function.description,
            "Find tools among the 13 connected MCP tools; returns names and arguments for mcp_call.");
  EXPECT_EQ(folded[0].function.parameters,
            (json{{"type", "object"}, {"properties", {{"query", {{"type", "string"}}}}}, {"required", {"query"}}}));
  EXPECT_EQ(folded[1].function.name, "mcp_call");
  EXPECT_EQ(folded[1].function.description, "Run an MCP tool found with mcp_search.");
  // Only the name is required: a tool that takes no arguments can be called without an empty
  // object.
  EXPECT_EQ(folded[1].function.parameters["required"], json::array({"name"}));
  EXPECT_EQ(folded[1].function.parameters["properties"]["arguments"]["type"], "object");
}

// Servers and tools go in out of order, and the expected list is in byte order, where the capital
// "A" comes before "a_x". The hashed name of "a.x" is what takes part in the sorting.
TEST(Registry, SpecsSortedAcrossServers) {
  McpRegistry reg;
  for (std::string server : {"zeta", "alpha"}) {
    McpClient c;
    c.name = server;
    c.tools = {{"b", "", {}}, {"a.x", "", {}}, {"A", "", {}}};
    for (const auto& t : c.tools) c.specs.push_back(to_tool_spec(server, t));
    c.cfg = std::make_shared<const McpServerCfg>();
    // The slot has no transport behind it. That is enough here, since the test only looks names up
    // and both of its tool runs fail before a server would be asked.
    c.transport = std::make_shared<TransportSlot>(nullptr, c.cfg, McpOptions{});
    EXPECT_TRUE(reg.insert(std::move(c)));
  }
  std::vector<std::string> names;
  for (const auto& s : *tool_specs(reg)) names.push_back(s.function.name);
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__alpha__A", "mcp__alpha__a_x_" + hex("a.x"), "mcp__alpha__b",
                                             "mcp__zeta__A", "mcp__zeta__a_x_" + hex("a.x"), "mcp__zeta__b"}));
  // Six specs are few enough to be offered as they are, so both ways to ask for the model's tools
  // give the full list.
  EXPECT_EQ(try_model_tools(reg), *tool_specs(reg));
  EXPECT_EQ(model_tools(reg), *tool_specs(reg));
  // A model-facing name leads back to the tool's own name.
  auto f = reg.find("alpha", "a_x_" + hex("a.x"));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->own_name, "a.x");
  // A tool the server did not list is still passed on under the name given; only an unknown server
  // makes the lookup fail, and server names are case-sensitive.
  EXPECT_EQ(reg.find("alpha", "other")->own_name, "other");
  EXPECT_FALSE(reg.find("Alpha", "b"));
  // The two errors differ: a well-formed name with an unknown server names that server, while a
  // name without the MCP form is reported as no MCP tool at all.
  auto missing = run_mcp_tool(reg, "mcp__nosuch__x", json::object(), util::AbortFlag());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), "mcp server `nosuch` is not connected");
  auto bad = run_mcp_tool(reg, "read_file", json::object(), util::AbortFlag());
  EXPECT_EQ(bad.error().one_line(), "`read_file` is not an MCP tool");
  // Search over the registry's specs finds the tool the call can reach.
  const std::string text = server::tool_exec::mcp_search_text(*tool_specs(reg), {{"query", "zeta"}});
  EXPECT_THAT(text, ::testing::HasSubstr("mcp__zeta__b — [mcp:zeta] no description"));
}

// Parts that are not text, and text parts whose text is not a string, are left out. The others are
// joined by a line feed with none at the end.
TEST(ResultText, TextPartsOnly) {
  json r = {{"content",
             {{{"type", "image"}, {"data", "AAAA"}}, {{"type", "text"}, {"text", "one"}}, {{"type", "text"}, {"text", 5}},
              {{"type", "text"}, {"text", "two"}}}}};
  EXPECT_EQ(result_text(r), (std::pair<bool, std::string>{false, "one\ntwo"}));
  // Only a real boolean sets the error flag; the string "true" does not. Missing content gives an
  // empty text, not a failure.
  EXPECT_EQ(result_text({{"isError", "true"}, {"content", json::array()}}), (std::pair<bool, std::string>{false, ""}));
  EXPECT_EQ(result_text({{"isError", true}}), (std::pair<bool, std::string>{true, ""}));
  EXPECT_EQ(result_text(json()), (std::pair<bool, std::string>{false, ""}));
}

// The limit of 60,000 bytes is inclusive. The note is added on top of it and gives the size before
// the cut.
TEST(TruncateResult, CutsAtACharacterBoundary) {
  EXPECT_EQ(truncate_result(std::string(60'000, 'a')), std::string(60'000, 'a'));
  EXPECT_EQ(truncate_result(std::string(70'000, 'a')),
            std::string(60'000, 'a') + "\n… [mcp result truncated: 70000 bytes in total]");
  // "é" is two bytes; one straddles byte 60,000 and is left out whole.
  std::string s = std::string(59'999, 'a') + "é" + std::string(100, 'b');
  // 59,999 + 2 + 100 = 60,101 bytes in total, of which 59,999 are kept.
  EXPECT_EQ(truncate_result(s), std::string(59'999, 'a') + "\n… [mcp result truncated: 60101 bytes in total]");
}

// A tool may come as an object or as an array of name, description and schema in that order. A
// null or missing description reads as empty, and a missing schema as null.
TEST(ReadTool, ObjectAndArrayShapes) {
  EXPECT_EQ(read_tool({{"name", "a"}}).value(), (McpTool{"a", "", nullptr}));
  EXPECT_EQ(read_tool({{"name", "a"}, {"description", nullptr}, {"inputSchema", {{"type", "object"}}}}).value(),
            (McpTool{"a", "", {{"type", "object"}}}));
  EXPECT_EQ(read_tool(json::array({"a", "d", true})).value(), (McpTool{"a", "d", true}));
  // Rejected: values that are neither shape, arrays of the wrong length, a name that is missing or
  // not a string, and a description of another type.
  for (const json& bad : {json(5), json::array(), json::array({1}), json::array({"a", "b", 1, 2}),
                          json{{"description", "x"}}, json{{"name", 3}}, json{{"name", "a"}, {"description", 3}}})
    EXPECT_FALSE(read_tool(bad)) << bad.dump();
}

// A secret's value is replaced up to the next blank, which is why the closing brace in the JSON
// row goes too. Names match in either case, and "keyboard" shows that the letters "key" alone do
// not trigger it.
TEST(RedactStderr, UrlsAndSecretValues) {
  const std::pair<std::string, std::string> cases[] = {
      {"see https://u:p@host/path?key=1 now", "see https://host/path now"},
      {"token=abc123 rest", "token=[redacted] rest"},
      {"API_KEY: sk-1 x", "API_KEY: [redacted] x"},
      {"Password=hunter2", "Password=[redacted]"},
      {"{\"secret\": \"s\"}", "{\"secret\": [redacted]"},
      {"nothing here", "nothing here"},
      {"keyboard layout", "keyboard layout"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(redact_stderr(in), want) << in;
}

// The port stays, and a dropped query leaves "?..." as a trace. Text that is no url is not echoed,
// as it could hold anything.
TEST(ShownUrl, HidesUserinfoAndQuery) {
  EXPECT_EQ(shown_url("http://u:p@127.0.0.1:9/mcp?token=x"), "http://127.0.0.1:9/mcp?...");
  EXPECT_EQ(shown_url("http://127.0.0.1:9/mcp"), "http://127.0.0.1:9/mcp");
  EXPECT_EQ(shown_url("not a url"), "(the configured url)");
}

TEST(RpcObjects, MembersInNameOrder) {
  EXPECT_EQ(util::json::dump(rpc_request(7, "tools/list", json::object())),
            R"({"id":7,"jsonrpc":"2.0","method":"tools/list","params":{}})");
  EXPECT_EQ(util::json::dump(initialize_params("2024-11-05")),
            R"({"capabilities":{},"clientInfo":{"name":"tarnwick","version":"0.2.5"},"protocolVersion":"2024-11-05"})");
  // Ids compare as numbers, so 3.0 matches 3, but a string or null never does.
  EXPECT_TRUE(id_matches(json(3), 3));
  EXPECT_TRUE(id_matches(json(3.0), 3));
  EXPECT_FALSE(id_matches(json("3"), 3));
  EXPECT_FALSE(id_matches(json(), 3));
}

// The second argument is the number of tools kept so far; it only feeds the log line. The first
// two pages add up to 16,777,216 bytes, which still fits, so a single byte more is refused and
// logged.
TEST(ListingBudget, StopsAtThePageThatPassesSixteenMebibytes) {
  std::vector<std::string> logged;
  McpOptions options;
  options.log = [&logged](std::string_view line) { logged.emplace_back(line); };
  ListingBudget budget("fx");
  EXPECT_TRUE(budget.admit(8'000'000, 0, options));
  EXPECT_TRUE(budget.admit(kMaxListingBytes - 8'000'000, 10, options));  // exactly the limit
  EXPECT_TRUE(logged.empty());
  EXPECT_FALSE(budget.admit(1, 20, options));
  EXPECT_EQ(logged, (std::vector<std::string>{
                        "[mcp] fx: the tool listing passed 16777216 bytes; kept the 20 tool(s) of its first 2 page(s)"}));
}

// Valid JSON of exactly `depth` levels, made of empty brackets.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// read_refused gives a value only for JSON that is nested too deeply, and refused_fate then
// decides. With a method, the message is the server's own: it gets an error answer if its id can
// be read, else it is skipped. Without one it is an answer: a different readable id, null
// included, is skipped, and anything else fails the pending request, which would otherwise wait
// for nothing.
TEST(RefusedMessage, TopLevelIdAndMethodDecideItsFate) {
  const std::string deep = nested(513);
  struct Case {
    std::string text;
    std::optional<RefusedFate> want;  // for the pending request 5; none: not a refused message
  };
  const Case cases[] = {
      // The object counts as a level, as it does for the JSON reader.
      {R"({"id":5,"result":)" + nested(512) + "}", RefusedFate::fail_pending},
      {R"({"id":5,"result":)" + nested(511) + "}", std::nullopt},  // 512 levels: read as usual
      {"[" + deep, std::nullopt},                                    // not JSON
      {R"({"id":5,"result":)" + deep + "} x", std::nullopt},         // not JSON either
      {R"({"result":)" + deep + R"(,"id":5})", RefusedFate::fail_pending},
      {R"({"id":5.0,"result":)" + deep + "}", RefusedFate::fail_pending},
      {R"({"id":6,"result":)" + deep + "}", RefusedFate::skip},  // a late answer
      {R"({"id":null,"error":)" + deep + "}", RefusedFate::skip},
      {R"({"result":)" + deep + "}", RefusedFate::fail_pending},  // no id: it may be the answer
      {R"({"id":)" + deep + "}", RefusedFate::fail_pending},      // an id that cannot be read
      {R"({"result":{"id":6,"x":)" + deep + "}}", RefusedFate::fail_pending},  // a nested id is not the id
      {deep, RefusedFate::fail_pending},
      {R"({"method":"notifications/progress","params":)" + deep + "}", RefusedFate::skip},
      {R"({"method":"ping","id":"a","params":)" + deep + "}", RefusedFate::answer_error},
      {R"({"method":"ping","id":)" + deep + "}", RefusedFate::skip},
  };
  for (const auto& c : cases) {
    auto refused = read_refused(c.text);
    // Fatal on purpose: going on after a mismatch would read an empty optional below.
    ASSERT_EQ(refused.has_value(), c.want.has_value()) << c.text.substr(0, 40);
    if (refused) {
      EXPECT_EQ(refused_fate(*refused, 5), *c.want) << c.text.substr(0, 40);
    }
  }
}

}  // namespace
}  // namespace tarnwick::mcp
