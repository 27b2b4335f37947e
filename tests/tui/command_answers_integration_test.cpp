// Every slash command through the one command runner, from the terminal's
// side (the line as the key map sends it, run with the run loop's context)
// and from headless mode's (run with its context), on one core: both sides
// get the same answer, except where what the front end is makes them differ
// (switching sessions, a level that outlives the command, a skill install
// that is a run of its own) and where the terminal's view answers the line
// itself.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include "core/config.h"
#include "engine/frontend_calls.h"
#include "engine/test_core.h"
#include "frontend/command_runner.h"
#include "frontend/headless_commands.h"
#include "provider/models.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"
#include "tui/keymap.h"
#include "tui/run_loop.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
namespace answer = frontend::answer;
using namespace std::chrono_literals;
using frontend::Answer;

// The alternative of Answer that `A` is.
template <class A, std::size_t I = 0>
constexpr std::size_t kind_of() {
  if constexpr (std::is_same_v<std::variant_alternative_t<I, Answer>, A>) {
    return I;
  } else {
    return kind_of<A, I + 1>();
  }
}
// The terminal's view answers the line itself; nothing reaches the runner.
constexpr std::size_t kView = std::variant_size_v<Answer>;

// The one answer a command gives, whichever way it comes.
class Recorder {
 public:
  frontend::AnswerSink sink() {
    return [this](const commands::Command&, const std::string&, Answer a) {
      std::lock_guard lk(mu_);
      got_.push_back(std::move(a));
      cv_.notify_all();
    };
  }
  std::optional<Answer> wait() {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 30s, [&] { return !got_.empty(); })) return std::nullopt;
    return got_.front();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> got_;
};

class CommandAnswers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(llm_.start());
    llm_.add_rule({.response = fake_llm::text_response("two\n"), .times = fake_llm::Rule::forever});
    auto cfg = config::default_config();
    cfg.decision.enabled = false;
    auto made = ::testsupport::make_core(cfg, tmp_.path() / "data", tmp_.path() / "ws", llm_.base_url() + "/v1");
    ASSERT_TRUE(made) << made.error().one_line();
    core_ = *made;
    core_->config_dir = tmp_.path() / "cfg";
    std::ofstream(core_->workspace / "a.txt") << "one\n";
    std::ofstream(core_->workspace / "s.md") << "---\nname: careful\ndescription: d\n---\n\n" << std::string(130, 'w') << "\n";
    auto s = db::create_session(core_->db, "tui");
    auto r = db::create_session(core_->db, "runs");
    ASSERT_TRUE(s && r);
    session_ = s->id;
    runs_ = r->id;
    // Runs started from the table end at once: their starting is the answer.
    core_->run_body_probe = [runs = runs_](const std::string& id) {
      if (id == runs) throw std::runtime_error("not run here");
    };
  }
  void TearDown() override { llm_.stop(); }

  // The key map's request for the line, through the terminal's context.
  std::optional<Answer> terminal(const std::string& line, const std::string& session, bool& sent) {
    tui::state::TuiState view;
    view.session = session;
    view.input = line;
    std::vector<tui::TuiRequest> out;
    tui::keys::submit_line(view, out);
    const commands::Command* command = nullptr;
    for (const auto& r : out)
      if (const auto* c = std::get_if<commands::Command>(&r)) command = c;
    sent = command != nullptr;
    if (!command) return std::nullopt;
    tui_run::RunLoop loop{core_, session};
    Recorder got;
    auto context = tui_run::command_context(loop);
    context.answer = context.later = got.sink();
    frontend::run_command(context, *command);
    return got.wait();
  }

  // The parsed line, through headless mode's context.
  std::optional<Answer> headless(const std::string& line, const std::string& session) {
    bin_cli::headless::SlashRequest request;
    request.core = core_;
    request.session_id = session;
    request.line = line;
    request.deadline = util::kNoDeadline;
    Recorder got;
    auto command = commands::parse_command(line);
    if (!command) return std::nullopt;
    frontend::run_command(bin_cli::headless::command_context(request, got.sink()), *command);
    return got.wait();
  }

  testsupport::TempDir tmp_;
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
  std::shared_ptr<CoreState> core_;
  std::string session_, runs_;
};

TEST_F(CommandAnswers, BothFrontEndsGetTheRunnersAnswer) {
  using A = Answer;
  struct Case {
    std::string line;
    std::size_t terminal;  // the answer's kind there, or kView
    std::size_t headless;
    bool runs = false;            // starts a run: done in the session whose runs end at once
    std::function<void()> reset = nullptr;  // takes back what the terminal's side changed
  };
  const auto turbo_off = [this] { (void)server::frontend::set_permission_mode(*core_, PermissionMode::default_mode); };
  const auto build = [this] { server::set_session_mode(*core_, session_, true); };
  const std::string model = server::session_view::current_model(*core_->provider);
  const Case cases[] = {
      {"/build", kind_of<answer::ModeSet>(), kind_of<answer::ModeSet>()},
      {"/clear", kView, kind_of<answer::ViewCleared>()},
      {"/compact", kind_of<answer::Compacted>(), kind_of<answer::Compacted>()},
      {"/company build it all", kind_of<answer::Started>(), kind_of<answer::Started>(), true},
      {"/debt", kind_of<answer::Report>(), kind_of<answer::Report>()},
      {"/deep 2 try it", kind_of<answer::Started>(), kind_of<answer::Started>(), true},
      {"/diff", kind_of<answer::Diffed>(), kind_of<answer::SwitchingNeeded>()},
      {"/edit a.txt say two", kind_of<answer::EditProposed>(), kind_of<answer::EditProposed>()},
      {"/export", kind_of<answer::Exported>(), kind_of<answer::Exported>()},
      {"/fork", kind_of<answer::Forked>(), kind_of<answer::SwitchingNeeded>()},
      {"/gaps", kind_of<answer::Report>(), kind_of<answer::Report>()},
      {"/help", kView, kind_of<answer::Help>()},
      {"/?", kView, kind_of<answer::Help>()},
      {"/init", kind_of<answer::AgentsMd>(), kind_of<answer::AgentsMd>(), false,
       [this] { fs::remove(core_->workspace / "AGENTS.md"); }},
      {"/mission fix it", kView, kind_of<answer::Started>(), true},
      {"/mission commit fix it", kind_of<answer::Started>(), kind_of<answer::Started>(), true},
      {"/mission status", kind_of<answer::Report>(), kind_of<answer::Report>()},
      {"/mission stop", kind_of<answer::Stopped>(), kind_of<answer::Stopped>()},
      {"/mission resume", kind_of<answer::Started>(), kind_of<answer::Started>(), true},
      {"/model", kind_of<answer::ModelsListed>(), kind_of<answer::ModelsListed>()},
      {"/models", kind_of<answer::ModelsListed>(), kind_of<answer::ModelsListed>()},
      {"/model other-model", kind_of<answer::ModelSet>(), kind_of<answer::ModelSet>(), false,
       [this, model] { server::session_view::set_model(*core_->provider, model); }},
      {"/new", kind_of<answer::NewSession>(), kind_of<answer::OneSession>()},
      {"/parallel try it", kind_of<answer::Started>(), kind_of<answer::Started>(), true},
      {"/permissions", kind_of<answer::Report>(), kind_of<answer::Report>()},
      {"/plan", kind_of<answer::ModeSet>(), kind_of<answer::ModeSet>(), false, build},
      {"/brivane", kind_of<answer::BrivaneShown>(), kind_of<answer::BrivaneShown>()},
      {"/quit", kView, kind_of<answer::Quit>()},
      {"/q", kView, kind_of<answer::Quit>()},
      {"/redo", kind_of<answer::Restored>(), kind_of<answer::Restored>()},
      {"/resume 1", kind_of<answer::Resumed>(), kind_of<answer::SwitchingNeeded>()},
      {"/review", kind_of<answer::Started>(), kind_of<answer::Started>(), true},
      {"/sessions", kind_of<answer::SessionsListed>(), kind_of<answer::SessionsListed>()},
      {"/skill install s.md", kind_of<answer::Started>(), kind_of<answer::SkillInstalled>(), true},
      {"/skills", kind_of<answer::SkillsListed>(), kind_of<answer::SkillsListed>()},
      {"/stop", kind_of<answer::Stopped>(), kind_of<answer::Stopped>()},
      {"/team build it", kind_of<answer::Started>(), kind_of<answer::Started>(), true},
      {"/todos", kind_of<answer::Report>(), kind_of<answer::Report>()},
      {"/turbo", kind_of<answer::TurboSet>(), kind_of<answer::TurboSet>(), false, turbo_off},
      {"/turbo keep going", kind_of<answer::TurboSet>(), kind_of<answer::TurboSet>(), true, turbo_off},
      {"/undo", kind_of<answer::Restored>(), kind_of<answer::Restored>()},
      {"/undo force", kind_of<answer::Restored>(), kind_of<answer::Restored>()},
      {"/usage", kind_of<answer::UsageReport>(), kind_of<answer::UsageReport>()},
  };
  std::set<std::string> words;
  for (const auto& c : cases) {
    const std::string& session = c.runs ? runs_ : session_;
    bool sent = false;
    const std::optional<A> there = terminal(c.line, session, sent);
    if (c.reset) c.reset();
    const std::optional<A> here = headless(c.line, session);
    if (c.reset) c.reset();
    words.insert(c.line.substr(1, c.line.find(' ') - 1));

    ASSERT_TRUE(here) << c.line;
    EXPECT_EQ(here->index(), c.headless) << c.line;
    if (c.terminal == kView) {
      EXPECT_FALSE(sent) << c.line;
      continue;
    }
    ASSERT_TRUE(there) << c.line;
    EXPECT_EQ(there->index(), c.terminal) << c.line;
    if (c.terminal == c.headless) {
      EXPECT_TRUE(*there == *here) << c.line;
    }
  }
  for (const auto& row : commands::command_table()) EXPECT_TRUE(words.contains(row.name)) << row.name;
}

// A level given to /brivane lasts in the terminal's session; headless mode
// only shows the level, which stays as configured.
TEST_F(CommandAnswers, ALevelIsSetWhereTheSessionLasts) {
  bool sent = false;
  const auto there = terminal("/brivane lite", session_, sent);
  ASSERT_TRUE(there);
  EXPECT_EQ(*there, Answer(answer::BrivaneShown{BrivaneLevel::lite, true}));
  server::frontend::forget_session(*core_, session_);
  const auto here = headless("/brivane lite", session_);
  ASSERT_TRUE(here);
  EXPECT_EQ(*here, Answer(answer::BrivaneShown{BrivaneLevel::full, true}));
}

}  // namespace
}  // namespace tarnwick
