// History compaction against the fake model server and a real store.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/compact.h"
#include "engine/core_state.h"
#include "engine/message_build.h"
#include "provider/provider.h"
#include "support/fake_llm.h"

namespace tarnwick::compact {
namespace {

using db::Message;
using db::Part;

// Tests compaction first through its pure functions, which pick the split point, recognise
// overflow errors, and render and trim the transcript, then end to end through compact_session.
// The end-to-end tests share a fixture that gives each one its own store, session and fake model.
// They fill the session with alternating messages, queue a model reply, and compare the stored
// rows before and after.
Message row(std::string role, std::string text = "x") {
  Message m;
  m.role = std::move(role);
  if (m.role == "tool")
    m.parts = {Part::tool_result("c", std::move(text), false)};
  else
    m.parts = {Part::text(std::move(text))};
  return m;
}

// A history from a pattern: 'u' user, 'a' assistant, 't' tool.
std::vector<Message> pattern(std::string_view p) {
  std::vector<Message> out;
  // Any letter other than 'u' and 'a' becomes a tool message.
  for (char c : p) out.push_back(row(c == 'u' ? "user" : c == 'a' ? "assistant" : "tool"));
  return out;
}

TEST(Compact, SplitPoint) {
  struct Case {
    const char* history;
    // Index of the first message that is kept; everything before it is summarized. Empty means
    // there is nothing to compact.
    std::optional<std::size_t> cut;
  };
  const std::vector<Case> cases = {
      {"uauauauaua", std::nullopt},                    // 10 messages: too short
      {"uauauauauau", 5},                              // 11: cut at n-6
      {"uauauauauatttttauaua", 9},                     // 20, tools at 10..14: moves down
      {"uaaattttttttuaua", 12},                        // tools from 4 to n-6... walk down reaches 3 < 4: walk up
      {"uaatttttttttttt", std::nullopt},               // no non-tool at or after n-6
  };
  // In the 20-message case n-6 is 14, a tool result, so the cut walks down past 10 to the
  // assistant message at 9. That keeps the tool results together with the message before them.
  for (const auto& c : cases) EXPECT_EQ(split_point(pattern(c.history)), c.cut) << c.history;
}

TEST(Compact, OverflowPhrases) {
  // The odd capitals show that matching ignores case, and the longer sentences that a phrase may
  // sit anywhere in the error.
  EXPECT_TRUE(is_context_overflow("This model's MAXIMUM Context length is 8192 tokens"));
  EXPECT_TRUE(is_context_overflow("provider returned 400: Prompt is too long"));
  EXPECT_TRUE(is_context_overflow("No user query found in messages"));
  EXPECT_FALSE(is_context_overflow("provider returned 429: rate limit exceeded"));
}

TEST(Compact, TranscriptKeepsSummariesWholeAndCutsTheRest) {
  Message old_summary;
  old_summary.role = "system";
  // At over 5000 characters this would lose its end under the 4000-character cut that the user
  // message gets below.
  old_summary.parts = {Part::text("[context compacted] (4 earlier messages summarized)\n" + std::string(5000, 's')),
                       Part::text("more")};
  Message big = row("user", std::string(5000, 'u'));
  Message calls;
  calls.role = "assistant";
  // The reasoning part must leave no trace in the transcript; only the call is rendered.
  calls.parts = {Part::reasoning("secret"), Part::tool_call("c", "bash", {{"command", "ls"}})};
  const auto lines = transcript_lines({old_summary, big, calls});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "system: [context compacted] (4 earlier messages summarized)\n" + std::string(5000, 's') + "\nmore");
  EXPECT_EQ(lines[1], "user: " + std::string(4000, 'u') + "…");
  EXPECT_EQ(lines[2], R"(assistant: [call bash {"command":"ls"}])");
}

TEST(Compact, CutTranscriptKeepsTheTailOnACharacterBoundary) {
  // The joined text is exactly 3 bytes, newline included, so a transcript that just fits is left
  // whole.
  EXPECT_EQ(cut_transcript({"a", "b"}, 3), "a\nb");
  // 70000 bytes, a two-byte character straddling the cut.
  std::string head(9999, 'h');
  std::string line = head + "é" + std::string(60000 - 1, 't');
  ASSERT_EQ(line.size(), 70000u);
  // A budget of 60000 would start the tail at offset 10000, the second byte of "é". The cut moves
  // on past that byte, leaving 59999 of the 't's.
  const auto out = cut_transcript({line}, transcript_budget(0));
  EXPECT_EQ(out, "… [older transcript truncated]\n" + std::string(59999, 't'));
  // The budget is twice the argument, capped at 60000: 1000 gives 2000, while 40000 would give
  // 80000 and is capped. The largest 64-bit value must reach the cap too, not wrap around when
  // doubled.
  EXPECT_EQ(transcript_budget(1000), 2000u);
  EXPECT_EQ(transcript_budget(40000), 60000u);
  EXPECT_EQ(transcript_budget(~std::uint64_t{0}), 60000u);
}

class CompactStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id separates test processes running at once, and the counter separates tests
    // within one process.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tarnwick-compact-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_);
    ASSERT_TRUE(llm_.start());
    // The core is put together by hand instead of through start-up: the store, then a provider
    // pointed at the fake model, then a session in that store.
    core_ = new_core_state(config::default_config());
    core_->data_dir = dir_ / "data";
    auto db = db::open_store(core_->data_dir);
    ASSERT_TRUE(db) << db.error().one_line();
    core_->db = *db;
    auto pcfg = provider::default_provider_cfg();
    pcfg.model = "m";
    auto p = provider::from_config(llm_.base_url() + "/v1", pcfg);
    ASSERT_TRUE(p);
    core_->provider = std::make_shared<provider::ProviderSlot>(std::move(*p));
    auto s = db::create_session(core_->db, "t");
    ASSERT_TRUE(s);
    session_ = s->id;
  }
  void TearDown() override {
    llm_.stop();
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing out of the teardown.
    std::filesystem::remove_all(dir_, ec);
  }
  // Even positions are user messages, odd ones assistant. Numbering restarts at 0 on each call, so
  // a second fill repeats earlier texts.
  void fill(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      const bool user = i % 2 == 0;
      ASSERT_TRUE(db::append_message(core_->db, session_, user ? "user" : "assistant",
                                     {Part::text(fmt::format("{} {}", user ? "ask" : "answer", i))}));
    }
  }
  std::vector<Message> stored() { return db::load_messages(core_->db, session_).value(); }
  void reply(fake_llm::Response r) {
    fake_llm::Rule rule;
    rule.response = std::move(r);
    llm_.add_rule(rule);
  }

  std::filesystem::path dir_;
  // Must stay declared before llm_, which is constructed from it; members are initialized in
  // declaration order.
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  std::string session_;
};

TEST_F(CompactStoreTest, SummaryReplacesOlderRowsAtTheOldestTime) {
  fill(12);
  const auto before = stored();
  auto rx = core_->events.subscribe();
  // The padding around the text must be gone from the stored summary.
  reply(fake_llm::text_response("  the summary \n", 2));
  util::AbortFlag abort;
  auto n = compact_session(*core_, session_, abort);
  ASSERT_TRUE(n) << n.error().one_line();
  EXPECT_EQ(*n, 6u);
  const auto after = stored();
  ASSERT_EQ(after.size(), 7u);
  EXPECT_EQ(after[0].role, "system");
  // Taking the oldest replaced row's time keeps the summary ahead of the messages that remain.
  EXPECT_EQ(after[0].created_at, before[0].created_at);
  EXPECT_EQ(after[0].parts, std::vector<Part>{Part::text("[context compacted] (6 earlier messages summarized)\nthe summary")});
  EXPECT_EQ(after[0].id.substr(0, 4), "msg_");
  // Rows 6 to 11 move to positions 1 to 6 and must otherwise be identical.
  for (std::size_t i = 1; i < 7; ++i) EXPECT_EQ(after[i], before[i + 5]);

  // The summarizer saw the prompt and the transcript.
  const json body = *llm_.requests().at(0).body_json;
  EXPECT_EQ(body.at("messages").at(0).at("content"), kSummarizerPrompt);
  EXPECT_EQ(body.at("messages").at(1).at("content"),
            "user: ask 0\nassistant: answer 1\nuser: ask 2\nassistant: answer 3\nuser: ask 4\nassistant: answer 5");
  EXPECT_FALSE(body.contains("tools"));

  // The next build puts the summary into the system prompt.
  auto msgs = server::prompt::build_messages(*core_, session_, "SYS");
  ASSERT_TRUE(msgs);
  EXPECT_EQ(msgs->at(0).content, "SYS\n\n[context compacted] (6 earlier messages summarized)\nthe summary");

  // The span ended with its counts.
  std::vector<ev::Trace> trace;
  // A lagged result means events were missed, not that the queue is empty, so draining continues
  // past it.
  for (auto e = rx.try_recv(); e.ok() || e.is_lagged(); e = rx.try_recv())
    if (e.ok())
      if (const auto* t = e.item->get<ev::Trace>()) trace.push_back(*t);
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].detail, "summarizing older messages");
  EXPECT_EQ(trace[1].kind, "memory");
  EXPECT_EQ(trace[1].name, "compact chat");
  EXPECT_EQ(trace[1].detail, "6 messages summarized, 6 kept");
  EXPECT_TRUE(trace[1].ok);
}

TEST_F(CompactStoreTest, FailuresChangeNothing) {
  util::AbortFlag abort;
  // Ten messages sit right at the limit, since compaction needs more than ten.
  fill(10);
  auto short_session = compact_session(*core_, session_, abort);
  ASSERT_FALSE(short_session);
  EXPECT_EQ(short_session.error().one_line(),
            "nothing to compact — only 10 message(s) (need > 10), or no safe split point");
  // With twelve messages the length check passes, so the failures below come from the summarizing
  // step.
  fill(2);
  const auto before = stored();

  auto cut = fake_llm::text_response("half a summ");
  // This finish reason means the model ran out of output tokens, and half a summary must not
  // replace real messages.
  cut.reply.finish_reason = "length";
  reply(cut);
  auto r1 = compact_session(*core_, session_, abort);
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().one_line(), kSummaryCutOff);
  EXPECT_EQ(stored(), before);

  reply(fake_llm::text_response(" \n "));
  auto r2 = compact_session(*core_, session_, abort);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().one_line(), "summarizer returned an empty summary — compaction cancelled");
  EXPECT_EQ(stored(), before);

  reply(fake_llm::status_response(500, "boom"));
  // The flag is raised before the call, and the abort is reported rather than the queued 500. This
  // case comes last because the earlier ones share the same flag.
  abort.abort();
  auto r3 = compact_session(*core_, session_, abort);
  ASSERT_FALSE(r3);
  EXPECT_EQ(r3.error().one_line(), "aborted");
  EXPECT_EQ(stored(), before);
}

TEST_F(CompactStoreTest, StoreSkipsVanishedRowsAndFailsWhenAllAreGone) {
  fill(3);
  const auto before = stored();
  // The unknown id is skipped, and the summary takes the time of the first id that still exists.
  auto ok = store_summary(core_->db, session_, {"msg_gone", before[1].id, before[2].id}, "S");
  ASSERT_TRUE(ok) << ok.error().one_line();
  auto after = stored();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[1].created_at, before[1].created_at);
  EXPECT_EQ(after[1].role, "system");
  // The previous call already replaced before[1], so neither id is left.
  auto none = store_summary(core_->db, session_, {"msg_gone", before[1].id}, "S");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().one_line(), "the messages to compact no longer exist — nothing changed");
  EXPECT_EQ(stored(), after);
}

}  // namespace
}  // namespace tarnwick::compact
