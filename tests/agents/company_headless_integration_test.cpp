// Company mode end to end: the built `tarnwick --headless "/company …"` in a
// small project against the fake model server.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/company_model.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "run_program.h"
#include "support/fake_llm.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using namespace company_test;

// The program run headless with `command` in a small project, the model
// answering through `model`; what it wrote and the model's requests.
struct CompanyRun {
  testsupport::Outcome outcome;
  std::vector<fl::RequestRecord> requests;
};
// The model is a template parameter so that a test can pass its own responder type, which is moved
// into the fake. The program gets an environment built from `tmp`, and its store ends up below it
// in data/tarnwick, so a caller can open the store and the project files after the run for as long
// as it keeps `tmp` alive.
template <class Model>
CompanyRun run_headless(const testsupport::TempDir& tmp, Model model, const std::string& command) {
  const auto project = tmp.path() / "project";
  std::filesystem::create_directories(project);
  std::ofstream(project / "README.md") << "a tiny project\n";
  // The script stays without rules because the replies come from the responder. It is declared
  // before `llm`, which is built from it, and so is destroyed after it.
  fl::Script script;
  fl::FakeLlm llm{script};
  llm.set_responder(std::move(model));
  CompanyRun run;
  // The function returns a value, so a fatal ASSERT_ cannot be used here. The failure is recorded
  // by hand and the caller gets an outcome that was never filled in.
  if (!llm.start()) {
    ADD_FAILURE() << "the fake model did not start";
    return run;
  }
  const auto env = testsupport::program_env(tmp.path(), llm.base_url());
  // Port 0 lets the system pick a free port, so runs side by side do not collide. The command is
  // one argument, spaces included, as a shell would pass it in quotes.
  run.outcome = testsupport::run_program({"--port", "0", "--headless", "--yes", command}, env, project);
  // The requests are collected once the program has ended, so none can still be added, and before
  // the fake is stopped.
  run.requests = llm.requests_to(fl::Endpoint::chat_completions);
  llm.stop();
  return run;
}

TEST(CompanyHeadless, TheCompanyCommandEndsWithTheStoredSummaryAndStatusZero) {
  testsupport::TempDir tmp;
  const auto project = tmp.path() / "project";
  const auto o = run_headless(tmp, CompanyModel{}, "/company make a.txt").outcome;
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;

  // Each line is looked for on its own, so this loop does not check their order.
  for (const char* line : {"[company] staffing: make a.txt\n", "[company] rework round 2: 1 order(s)\n",
                           "[company] QA: VERDICT: PASS\n", "- [approved] A: wrote A into a.txt\n",
                           "- [open] B: B is missing\n"})
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
  // A file that cannot be read turns into an empty string and fails the comparison instead of
  // ending the test.
  EXPECT_EQ(platform::read_file(project / "a.txt").value_or(""), "A\n");

  // The chat (the one session without a parent) holds the command and the summary.
  auto store = db::open_store(tmp.path() / "data" / "tarnwick");
  ASSERT_TRUE(store) << store.error().one_line();
  auto sessions = db::list_sessions(*store);
  ASSERT_TRUE(sessions);
  std::vector<std::string> roots;
  for (const auto& s : *sessions)
    if (!s.parent_id) roots.push_back(s.id);
  // Directors and workers have sessions in the same store, each with a parent, so exactly one root
  // shows that the command opened no second chat.
  ASSERT_EQ(roots.size(), 1u);
  auto messages = db::load_messages(*store, roots.front());
  ASSERT_TRUE(messages);
  std::vector<std::pair<std::string, std::string>> texts;
  for (const auto& m : *messages) {
    std::string t;
    // A message is a list of parts of several kinds. The text parts are joined and the rest
    // skipped, so the comparison sees what a reader would.
    for (const auto& p : m.parts)
      if (const auto* x = std::get_if<db::Part::Text>(&p.value)) t += x->text;
    texts.emplace_back(m.role, t);
  }
  ASSERT_EQ(texts.size(), 2u) << o.out;
  EXPECT_EQ(texts[0], (std::pair<std::string, std::string>{"user", "/company make a.txt"}));
  EXPECT_EQ(texts[1].first, "assistant");
  // The expected start ends before the summary's third line, which holds the elapsed seconds and
  // differs from run to run.
  EXPECT_TRUE(texts[1].second.starts_with("[company] results for: make a.txt\n[company] QA: VERDICT: PASS\n"))
      << texts[1].second;
  // Nine calls are booked to engineering, four by its director and five by its workers, at 110
  // tokens each: 9 * 110 = 990.
  EXPECT_NE(texts[1].second.find("\nengineering — 990 tokens\n"), std::string::npos) << texts[1].second;
}

// A company whose engineering director writes six detailed orders of about
// 900 characters each and reviews them at the same length: its replies are
// longer than a sub-agent's report keeps, and every order is still made and
// every verdict read.
struct LongOrdersModel {
  // Six is the upper end of the range that the planning prompt asks for, "1-6 work orders".
  static constexpr int kOrders = 6;
  // Each order gets a letter of its own, 'b' for order 1 up to 'g' for order 6, so the text of one
  // order cannot be mistaken for that of another.
  static std::string padding(int k) { return std::string(900, static_cast<char>('a' + k)); }

  // The reply depends on the request alone and no state is kept, so workers may ask in any order
  // or at the same time. The system text tells which role is asking.
  std::optional<fl::Response> operator()(const fl::RequestRecord& r) const {
    if (r.endpoint != fl::Endpoint::chat_completions || r.role_probe) return std::nullopt;
    const std::string system = r.system();
    const std::string user = r.last_user();
    if (has(system, kCeo)) return text(kStaffAll);
    if (has(system, kProduct)) return text("1. every order is done");
    if (has(system, kEngineering)) {
      json list = json::array();
      for (int k = 1; k <= kOrders; ++k) {
        // The director has the same system text when it plans and when it reviews. Just the user
        // message differs, and this phrase marks the review.
        if (has(user, "Your workers reported")) {
          list.push_back({{"title", fmt::format("O{}", k)}, {"verdict", "APPROVE"}, {"notes", padding(k)}});
        } else {
          // Every order names a file of its own, so no order shares a file with another.
          list.push_back({{"title", fmt::format("O{}", k)},
                          {"files", {fmt::format("o{}.txt", k)}},
                          {"instructions", fmt::format("Write o{}.txt. {}", k, padding(k))},
                          {"done_when", fmt::format("o{}.txt exists", k)}});
        }
      }
      return text(list.dump());
    }
    if (has(system, kQa)) return text("VERDICT: PASS\n\n- every order is there");
    if (has(system, kWorker)) {
      // The newline in the searched text closes the title, so a title such as O1 would not match a
      // longer one that begins the same way.
      for (int k = 1; k <= kOrders; ++k)
        if (has(user, fmt::format("Your work order: O{}\n", k).c_str())) return text(fmt::format("made o{}.txt", k));
    }
    return text("answered as one agent");
  }
};

TEST(CompanyHeadless, SixLongOrdersAreAllMadeAndReviewed) {
  testsupport::TempDir tmp;
  const auto run = run_headless(tmp, LongOrdersModel{}, "/company make six files");
  const auto& o = run.outcome;
  const auto& reqs = run.requests;
  ASSERT_EQ(o.status, 0) << o.out << "\n--- stderr ---\n" << o.err;

  EXPECT_NE(o.out.find("[company] plan: 6 work order(s)\n"), std::string::npos) << o.out;
  // An array cut short would lack its closing bracket and could not be read as JSON, so this line
  // in the output would point to a shortened plan.
  EXPECT_EQ(o.out.find("gave no work orders"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("[company] engineering director reviewed 6 order(s): 0 sent back\n"), std::string::npos)
      << o.out;
  // An approved line needs both ends of the chain: the worker's report for this order and the
  // director's verdict under the same title.
  for (int k = 1; k <= LongOrdersModel::kOrders; ++k) {
    const std::string line = fmt::format("- [approved] O{}: made o{}.txt\n", k, k);
    EXPECT_NE(o.out.find(line), std::string::npos) << line << "\n" << o.out;
    // The worker got the whole order.
    const std::string order =
        fmt::format("Your work order: O{}\n\nWrite o{}.txt. {}", k, k, LongOrdersModel::padding(k));
    // The requests of different workers have no fixed order, so all are searched. The text looked
    // for ends with the 900 letters of padding, so an order that lost its tail does not match.
    EXPECT_TRUE(std::any_of(reqs.begin(), reqs.end(), [&](const auto& r) { return has(r.last_user(), order.c_str()); }))
        << "O" << k;
  }
}

}  // namespace
}  // namespace tarnwick
