// Inline edit proposals against the fake model server on a temp workspace.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/db.h"
#include "core/sessions.h"
#include "engine/core_state.h"
#include "frontend/inline_edit_proposal.h"
#include "provider/provider.h"
#include "support/fake_llm.h"
#include "tools/permissions.h"

namespace tarnwick::inline_edit {
namespace {

TEST(InlineEdit, StripFences) {
  struct Case {
    const char* reply;
    const char* old_text;
    const char* expected;
  };
  // The newline before the closing fence goes with it, so "fn a() {}" comes back without a line
  // end. A fence of four backticks may hold a line of three, since the closing one must have the
  // same length. A reply that is not stripped comes back unchanged.
  const std::vector<Case> cases = {
      {"```rust\nfn a() {}\n```\n", "fn b() {}\n", "fn a() {}"},
      {"Here it is:\r\n```\r\nx = 1\r\n```", "y = 2", "x = 1"},
      {"````\na\n```\nb\n````\n\n", "", "a\n```\nb"},
      {"no fence at all", "", "no fence at all"},
      {"```\nonly opening", "", "```\nonly opening"},
      {"```\na\n````", "", "```\na\n````"},                      // closing fence of another length
      {"```\na\n```", "```md\nold", "```\na\n```"},              // the file itself starts with a fence
      {"# Title\n```\na\n```", "# Title\nbody", "# Title\n```\na\n```"},  // preamble is the file's start
  };
  for (const auto& c : cases) EXPECT_EQ(strip_fences(c.reply, c.old_text), c.expected) << c.reply;
  // A short lead-in such as "Here it is:" is dropped with the fence, but 101 characters before it
  // are too many to count as one, and the whole reply is kept.
  const std::string long_preamble(101, 'p');
  const std::string reply = long_preamble + "\n```\na\n```";
  EXPECT_EQ(strip_fences(reply, "x"), reply);
}

TEST(InlineEdit, LineEndingsAndFirstChangedLine) {
  // The second argument is the old text, which decides the style of the line ends and whether the
  // result ends with one. Three trailing newlines shrink to one after "x\n", and a single one is
  // removed after "x". Mixed ends all become CRLF if the old text uses it.
  EXPECT_EQ(keep_line_endings("a\nb\n\n\n", "x\n"), "a\nb\n");
  EXPECT_EQ(keep_line_endings("a\nb", "x\r\ny\r\n"), "a\r\nb\r\n");
  EXPECT_EQ(keep_line_endings("a\r\nb\n", "x\r\n"), "a\r\nb\r\n");
  EXPECT_EQ(keep_line_endings("a\n", "x"), "a");
  EXPECT_EQ(split_lines("a\nb\n"), (std::vector<std::string>{"a", "b", ""}));
  // Lines count from 1, and a final newline leaves an empty last piece. With c appended, the
  // pieces a, b, "" and a, b, c, "" first differ at 3; cut down to a, "", the text differs from a,
  // b, c, "" at 2.
  EXPECT_EQ(first_changed_line(split_lines("a\nb\nc\n"), split_lines("a\nB\nc\n")), 2u);
  EXPECT_EQ(first_changed_line(split_lines("a\nb\n"), split_lines("a\nb\nc\n")), 3u);
  EXPECT_EQ(first_changed_line(split_lines("a\nb\nc\n"), split_lines("a\n")), 2u);
}

class ProposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int counter = 0;
    // The process id separates test programs running at once, and the counter separates the tests
    // within one program.
    dir_ = std::filesystem::temp_directory_path() / fmt::format("tarnwick-inline-{}-{}", ::getpid(), counter++);
    std::filesystem::create_directories(dir_ / "ws" / "src");
    ASSERT_TRUE(llm_.start());
  }
  // Builds the core by hand and is called by each test, because the permission rules differ
  // between them. The server must already be running, since its address goes into the provider.
  void make_core(const std::vector<std::pair<std::string, std::string>>& rules = {}) {
    Config cfg = config::default_config();
    for (const auto& [pattern, action] : rules) {
      RuleCfg r;
      // A rule is written as tool and pattern with a space between: "read src/secret.txt" gives
      // the tool read and the pattern src/secret.txt. The split is at the first space, so a
      // pattern may contain more of them.
      r.tool = pattern.substr(0, pattern.find(' '));
      r.pattern = pattern.substr(pattern.find(' ') + 1);
      r.action = action;
      cfg.permissions.rules.push_back(r);
    }
    core_ = new_core_state(cfg);
    core_->permissions = permissions::compile_policy(cfg.permissions);
    core_->data_dir = dir_ / "data";
    core_->workspace = dir_ / "ws";
    auto db = db::open_store(core_->data_dir);
    ASSERT_TRUE(db);
    core_->db = *db;
    auto pcfg = provider::default_provider_cfg();
    pcfg.model = "m";
    auto p = provider::from_config(llm_.base_url() + "/v1", pcfg);
    ASSERT_TRUE(p);
    core_->provider = std::make_shared<provider::ProviderSlot>(std::move(*p));
  }
  void TearDown() override {
    llm_.stop();
    std::error_code ec;
    // With an error code the removal reports a failure there instead of throwing out of TearDown.
    std::filesystem::remove_all(dir_, ec);
  }
  void write(const std::string& rel, const std::string& text) {
    // Binary mode keeps \r\n and bytes that are not text exactly as given.
    std::ofstream(dir_ / "ws" / rel, std::ios::binary) << text;
  }
  // The rule sets no match of its own, so a test queues each reply directly before the call that
  // should get it.
  void reply(std::string text) {
    fake_llm::Rule rule;
    rule.response = fake_llm::text_response(std::move(text));
    llm_.add_rule(rule);
  }
  Result<EditProposal> propose(const std::string& path, const std::string& instruction) {
    // The flag is local and never raised, so no proposal in these tests is aborted.
    util::AbortFlag abort;
    return propose_edit(*core_, "", path, instruction, abort);
  }

  std::filesystem::path dir_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
};

TEST_F(ProposeTest, FencedReplyBecomesCrLfProposal) {
  make_core();
  write("src/a.rs", "fn a() {}\r\nfn b() {}\r\n");
  // The reply has plain \n ends and no newline after its last line. The proposal must take both
  // from the file, which gives \r\n throughout, including at the end.
  reply("```rust\nfn a() {}\nfn c() {}\n```");
  auto p = propose("src/a.rs", "rename b to c");
  ASSERT_TRUE(p) << p.error().one_line();
  EXPECT_EQ(p->path, "src/a.rs");
  EXPECT_EQ(p->old, "fn a() {}\r\nfn b() {}\r\n");
  EXPECT_EQ(p->new_text, "fn a() {}\r\nfn c() {}\r\n");
  EXPECT_EQ(p->line, 2u);
  EXPECT_FALSE(p->diff.empty());
  const json body = *llm_.requests().at(0).body_json;
  EXPECT_EQ(body.at("messages").at(0).at("content"), kInlineEditPrompt);
  // The file goes to the model with its own line ends. One more newline follows before the closing
  // tag, which leaves an empty line because the text already ends with one.
  EXPECT_EQ(body.at("messages").at(1).at("content"),
            "FILE: src/a.rs\n\n<file>\nfn a() {}\r\nfn b() {}\r\n\n</file>\n\nINSTRUCTION: rename b to c");
}

TEST_F(ProposeTest, FailuresInOrder) {
  make_core({{"read src/secret.txt", "deny"}, {"edit src/ask.txt", "ask"}});
  write("src/secret.txt", "s");
  write("src/ask.txt", "a\n");
  write("src/same.txt", "same\n");
  // This file and the next lie on either side of the size limit: exactly the limit is accepted at
  // the end of the test, one byte more is refused.
  write("src/exact.txt", std::string(kMaxInlineEditBytes, 'x'));
  write("src/big.txt", std::string(kMaxInlineEditBytes + 1, 'x'));
  // These two bytes are not valid UTF-8. The length is passed explicitly, so exactly two are
  // written.
  write("src/bin.dat", std::string("\xff\xfe", 2));
  // The file does not exist, so this message shows that the instruction is checked before the file
  // is read. An instruction of blanks counts as empty.
  EXPECT_EQ(propose("src/nothing.txt", "   ").error().one_line(), "edit instruction is empty");
  EXPECT_EQ(propose("../x", "do").error().one_line(), "path may not contain `..`");
  const auto denied = propose("src/secret.txt", "do");
  ASSERT_FALSE(denied);
  // rfind from position 0 tests for a prefix, since the text after "(rule " is not pinned here.
  EXPECT_EQ(denied.error().one_line().rfind("a permission rule denies `read` for src/secret.txt (rule ", 0), 0u)
      << denied.error().one_line();
  EXPECT_EQ(propose("src/big.txt", "do").error().one_line(), "file is 100001 bytes; inline /edit caps at 100000 bytes");
  EXPECT_EQ(propose("src/bin.dat", "do").error().one_line().rfind("reading ", 0), 0u);
  reply("same\n");
  EXPECT_EQ(propose("src/same.txt", "do").error().one_line(), "model returned the file unchanged");
  reply("b");
  // An ask rule does not stop a proposal, unlike the deny rule above. The reply "b" gains a
  // newline because the file ends with one.
  auto ask = propose("src/ask.txt", "do");
  ASSERT_TRUE(ask) << ask.error().one_line();
  EXPECT_EQ(ask->new_text, "b\n");
  reply("y");
  EXPECT_TRUE(propose("src/exact.txt", "do"));
}

}  // namespace
}  // namespace tarnwick::inline_edit
