// The prompt-cache diagnostics: fingerprints, reasons and log lines.
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <gtest/gtest.h>
#include <unistd.h>

#include "engine/provider_failures.h"

#include "core/core_log.h"
#include "engine/frontend_calls.h"
#include "provider/provider.h"
#include "temp_dir.h"

namespace tarnwick::server::agent_loop {
namespace {

using provider::ChatMsg;

// Checks what is recorded about the prompt cache and about provider switches. The cache reason
// compares a request with the previous one remembered in the core for that session, so the calls
// in its test build on each other and their order matters. Fingerprints, line formats and the log
// file are then tested apart from that state, and the last test reads a switch both from the event
// stream and from the core log. The tool specs built here differ only in their names.
std::vector<provider::ToolSpec> tools(std::vector<std::string> names) {
  std::vector<provider::ToolSpec> out;
  for (auto& n : names) out.push_back({"function", {n, "d", json::object()}});
  return out;
}

TEST(CacheReason, ComparesWithThePreviousRequestOfTheSession) {
  const std::string sid = fmt::format("ses_cache_{}", ::getpid());
  auto core = new_core_state(Config{});
  std::vector<ChatMsg> msgs = {ChatMsg::system("sys"), ChatMsg::user("hi")};
  EXPECT_EQ(cache_reason(*core, sid, tools({"read"}), msgs), "first request");
  msgs.push_back(ChatMsg::assistant("ok"));
  // The new message is at the end and the two already sent are unchanged, so the earlier request
  // is still a prefix of this one.
  EXPECT_EQ(cache_reason(*core, sid, tools({"read"}), msgs), "same start");
  EXPECT_EQ(cache_reason(*core, sid, tools({"read", "browser_navigate"}), msgs), "tool list changed");
  // Messages are counted from zero, so the third one is reported as message 2, along with its
  // role.
  msgs[2] = ChatMsg::assistant("changed");
  EXPECT_EQ(cache_reason(*core, sid, tools({"read", "browser_navigate"}), msgs), "message 2 (assistant) changed");
  msgs[0] = ChatMsg::system("other");
  EXPECT_EQ(cache_reason(*core, sid, tools({"read", "browser_navigate"}), msgs), "system prompt changed");
  // The two messages left equal those of the previous request, so the length is the only
  // difference to report.
  msgs.pop_back();
  EXPECT_EQ(cache_reason(*core, sid, tools({"read", "browser_navigate"}), msgs), "history got shorter (compacted or undone)");
  // Forgetting the session drops the remembered request. The tool list also differs from the last
  // call, yet the answer is "first request" because there is nothing left to compare with.
  server::frontend::forget_session(*core, sid);
  EXPECT_EQ(cache_reason(*core, sid, tools({"read"}), msgs), "first request");
}

TEST(CacheReason, FingerprintFollowsTheMessageAndNothingElse) {
  const auto base = [] {
    return ChatMsg{"assistant", std::string("look"), std::vector<provider::ToolCallReq>{{"c1", "function", {"read", "{}"}}},
                   std::nullopt};
  };
  // Built apart, from its own strings: the same message prints the same.
  const ChatMsg a = base();
  const auto kept = std::make_unique<ChatMsg>(base());
  EXPECT_EQ(message_fingerprint(a), message_fingerprint(*kept));

  // Each field that reaches the model changes the print.
  const std::pair<const char*, std::function<void(ChatMsg&)>> changes[] = {
      {"role", [](ChatMsg& m) { m.role = "user"; }},
      {"content", [](ChatMsg& m) { m.content = "look!"; }},
      {"no content", [](ChatMsg& m) { m.content.reset(); }},
      {"call id", [](ChatMsg& m) { (*m.tool_calls)[0].id = "c2"; }},
      {"call name", [](ChatMsg& m) { (*m.tool_calls)[0].function.name = "list"; }},
      {"call arguments", [](ChatMsg& m) { (*m.tool_calls)[0].function.arguments = R"({"path":"x"})"; }},
      {"another call", [](ChatMsg& m) { m.tool_calls->push_back({"c2", "function", {"read", "{}"}}); }},
      {"no calls", [](ChatMsg& m) { m.tool_calls.reset(); }},
      {"a result's call id", [](ChatMsg& m) { m = ChatMsg::tool("c1", "look"); }},
  };
  for (const auto& [name, change] : changes) {
    // A fresh copy for each row keeps the changes from adding up, so every row differs from the
    // base by its own change alone.
    ChatMsg b = base();
    change(b);
    EXPECT_NE(message_fingerprint(a), message_fingerprint(b)) << name;
  }
  // The last row of the table also turns an assistant message into a tool result. Here role and
  // content are equal, so only the call id can make the difference.
  EXPECT_NE(message_fingerprint(ChatMsg::tool("c1", "x")), message_fingerprint(ChatMsg::tool("c2", "x")));
}

TEST(CacheLog, LineForms) {
  usage::Usage u;
  u.input = 1000;
  u.cached = 250;
  u.output = 7;
  // The share is cached over input, 250 of 1000 giving 25%, and the session is shown by the last
  // eight characters of its id.
  EXPECT_EQ(cache_log_line(1700000000, "ses_0123456789abcdef", u, "same start"),
            "1700000000 89abcdef in=1000 cached=250 (25%) out=7 same start");
  EXPECT_EQ(cache_log_line(5, "ses_ab", std::nullopt, "first request"), "5 ses_ab no usage reported first request");
  usage::Usage none;
  // With no input tokens the share is given as 0%, so there must be no division by the zero input.
  EXPECT_EQ(cache_log_line(5, "ses_ab", none, "x"), "5 ses_ab in=0 cached=0 (0%) out=0 x");
  // Eight bytes that would cut a character: the whole id.
  EXPECT_EQ(short_session_id("ses_\xC3\xA9" "1234567"), "ses_\xC3\xA9" "1234567");
  // The last eight bytes start on a whole character here, so they are enough. In the check above
  // they would start at \xA9, the second byte of the é.
  EXPECT_EQ(short_session_id("ses_12345678"), "12345678");
}

TEST(CacheLog, AppendsToTheDataFolderAndSkipsEmptySessions) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tarnwick-cachelog-{}", ::getpid());
  // Lines are appended, so a log left in a folder of the same name would put an old line first,
  // and the read below would pick that one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  log_cache_line(dir, "", std::nullopt, "first request");
  EXPECT_FALSE(std::filesystem::exists(dir / "cache.log"));
  log_cache_line(dir, "ses_0123456789abcdef", std::nullopt, "first request");
  std::ifstream in(dir / "cache.log");
  std::string line;
  std::getline(in, line);
  // The line starts with the current time, so only the part after it is compared.
  EXPECT_TRUE(line.ends_with(" 89abcdef no usage reported first request")) << line;
  std::filesystem::remove_all(dir);
}

// The switch a turn takes is told as a note for the session and a core-log
// line; a fallback endpoint is named by its model and host and port.
TEST(AnnounceSwitch, NotesAndLogsTheTarget) {
  testsupport::TempDir tmp;
  const auto log_file = tmp.path() / "core.log";
  corelog::set_path_source([log_file] { return log_file; });
  auto core = new_core_state(Config{});
  auto rx = core->events.subscribe();
  ProviderCfg pcfg = provider::default_provider_cfg();
  pcfg.model = "second-model";
  auto endpoint = provider::from_config("http://127.0.0.1:4321/v1", pcfg);
  ASSERT_TRUE(endpoint) << endpoint.error().one_line();
  const std::string err = "provider returned 503 Service Unavailable: busy";
  struct Case {
    provider::FallbackChoice choice;
    std::string note, log;
  };
  // Each kind of target names its own config key, provider.fallback_models for a model and
  // provider.fallback for an endpoint. The endpoint's address appears without its scheme and
  // without the /v1 path.
  const Case cases[] = {
      {provider::FallbackModel{"b"},
       "a failed (" + err + "). Switching to b for the rest of this run (provider.fallback_models).",
       "[fallback] a -> b: " + err},
      {provider::clone_provider(*endpoint),
       "a failed (" + err +
           "). Switching to second-model at 127.0.0.1:4321 for the rest of this run (provider.fallback).",
       "[fallback] a -> second-model at 127.0.0.1:4321: " + err},
  };
  for (const auto& c : cases) {
    announce_switch(*core, "ses_1", "a", Error(err), c.choice);
    // There is no waiting here: the note must already be in the channel when the call returns.
    auto r = rx.try_recv();
    ASSERT_TRUE(r.ok()) << c.note;
    const auto* note = r.item->get<ev::Note>();
    ASSERT_TRUE(note) << c.note;
    EXPECT_EQ(note->session_id, "ses_1");
    EXPECT_EQ(note->text, c.note);
    std::ifstream in(log_file);
    // Both cases write to the same log file, so the line of the current case is the last one.
    std::string line, last;
    while (std::getline(in, line)) last = line;
    EXPECT_TRUE(last.ends_with("] " + c.log)) << last;
  }
  corelog::set_path_source({});
}

}  // namespace
}  // namespace tarnwick::server::agent_loop
