// The work spec writer with the fake model: its gates, the built-in
// templates and the model's spec with its skills.
#include <gtest/gtest.h>

#include "agents/spec_writer.h"
#include "verify_support.h"

namespace tarnwick::server::verify {
namespace {

// The model's texts as the system gives them, word for word, so a change to
// the program's own constants shows here.
constexpr std::string_view kSpecSystemText =
    "You turn a request to a coding agent into a short work spec. You never do the work and never ask questions: "
    "where the request is unclear, choose what the user most likely means and say so under ASSUMING.";
// The form closes the user message of a spec request. Its length of 1203 is checked here and again
// for `spec_form_text()` in verify_test.cpp, so a change of wording has to update the text and
// both numbers.
constexpr std::string_view kFormText =
    "Reply in exactly this form:\n"
    "KIND: task | question | chat\n"
    "GOAL: <one sentence: what the user wants, in their words>\n"
    "OUTPUT: <what they get: which files, in which format, where>\n"
    "DESIGN: <only for something people look at: who it is for, the mood, and a visual direction that "
    "fits this business (palette, type, layout), not a default look>\n"
    "DONE WHEN:\n"
    "- <a check a tool call can prove: the file exists and opens as a PNG, a command prints X, "
    "check_page shows Y at phone and desktop width>\n"
    "ASSUMING:\n"
    "- <a choice you made where the request is unclear>\n"
    "\n"
    "Rules:\n"
    "- KIND question = they want an answer or an explanation, chat = small talk; then stop after the "
    "KIND line.\n"
    "- Read the request by its intent: an \"image\" is an image file (PNG or SVG) unless they ask for "
    "text; an \"app\" or \"website\" must work, not only look right; a fix must fix the cause the user "
    "saw.\n"
    "- A website or page: it must look like a professional designer made it for this business (a clear "
    "visual direction, real content, not a generic template), work on phones and desktops, and pass "
    "check_page.\n"
    "- Use the names from the request exactly. Add no features they did not ask for.\n"
    "- 2 to 5 DONE WHEN items, 0 to 3 ASSUMING items, each one line.";

// `sharpen` is switched on before `start()` hands `cfg_` to the core. A test that wants to change
// it after the start has to write to `core_->config` instead.
class SpecWriter : public VerifyCore {
 protected:
  void SetUp() override {
    VerifyCore::SetUp();
    cfg_.agent.sharpen = true;
  }
  // Without a decision the writer has only the text to go by; with one, its kind, output and skill
  // can settle the matter before the model is asked.
  std::optional<Spec> write(const std::string& text, const std::optional<Decision>& d = std::nullopt) {
    return write_work_spec(*core_, session_, text, d, abort_);
  }
  util::AbortFlag abort_;
};

TEST_F(SpecWriter, TheModelsSpecKeepsOnlyTheWorkspacesSkills) {
  start();
  put("index.html", "<p>x</p>");
  // Neither this file nor the `.tarnwick` folder may show up in the request: the expected "Project
  // folder:" line names index.html alone.
  put(".hidden", "");
  put(".tarnwick/skills/frontend-design/SKILL.md",
      "---\nname: frontend-design\ndescription: Pages that look designed.\n---\nMethod.\n");
  put(".tarnwick/skills/brainstorming/SKILL.md", "---\nname: brainstorming\ndescription: Ideas.\n---\nMethod.\n");
  // The reply names two skills. The workspace has no "nosuch", so it's dropped and the spec keeps
  // just "frontend-design".
  llm_.add_rule({.response = fake_llm::text_response(
                     "KIND: task\nGOAL: a menu page\nOUTPUT: menu.html\nDONE WHEN:\n- menu.html opens\nASSUMING:\n- "
                     "plain HTML\nSKILLS: nosuch, frontend-design")});

  auto spec = write("please build a menu page for the cafe");
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->goal, "a menu page");
  EXPECT_EQ(spec->skills, std::vector<std::string>{"frontend-design"});
  // The user sees the spec as well: its rendered form is sent as a note.
  EXPECT_TRUE(has_note(spec::render(*spec))) << all_notes();

  const auto reqs = llm_.requests_to(fake_llm::Endpoint::chat_completions);
  // This is an assert because the lines below read `reqs[0]`, which would be out of range if no
  // request had been made.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].system(), kSpecSystemText);
  const std::string user = reqs[0].last_user();
  // The order of the parts is fixed: folder listing, request, skills, and the form last.
  EXPECT_TRUE(user.starts_with("Project folder: index.html\n\nThe user's request:\nplease build a menu page for the "
                               "cafe\n\nThe agent's skills (a SKILL.md each, with the method for that kind of work):\n"))
      << user;
  EXPECT_NE(user.find("- frontend-design: "), std::string::npos);
  // The brainstorming skill is on disk, yet it isn't offered to the model for this request.
  EXPECT_EQ(user.find("brainstorming"), std::string::npos);
  EXPECT_EQ(kFormText.size(), 1203u);
  EXPECT_TRUE(user.ends_with(kFormText)) << user;
}

TEST_F(SpecWriter, GatesAndTemplatesNeedNoModelCall) {
  start();
  Decision question;
  // A decision of kind question ends the writer at once, although the text itself is long enough
  // to pass for a task.
  question.kind = Kind::question;
  EXPECT_EQ(write("how does the parser handle errors in detail", question), std::nullopt);

  // A build decision whose output has a built-in template is answered from that template. The
  // decision's skill goes into the spec even though this test puts no skill file into the
  // workspace.
  Decision tests;
  tests.kind = Kind::build;
  tests.output = "tests";
  tests.skill = "tdd";
  auto spec = write("add tests for the parser module please", tests);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->skills, std::vector<std::string>{"tdd"});
  EXPECT_EQ(spec->output, "tests in the project's test setup");

  // These two carry no decision, so the text alone turns them away: the first is a short command,
  // the second opens with the TURBO-CONTINUE mark.
  EXPECT_EQ(write("run the tests"), std::nullopt);
  EXPECT_EQ(write("TURBO-CONTINUE: keep going on the open todos now"), std::nullopt);
  // No request after four calls shows that the refusals and the template were all settled locally.
  EXPECT_EQ(llm_.requests_to(fake_llm::Endpoint::chat_completions).size(), 0u);

  // A reply that is no spec gives none; sharpen off asks nothing.
  llm_.add_rule({.response = fake_llm::text_response("KIND: question")});
  // This text passes the gates, so the model is asked, but a reply that holds just a KIND line of
  // question yields no spec.
  EXPECT_EQ(write("please build a menu page for the cafe"), std::nullopt);
  core_->config.agent.sharpen = false;
  EXPECT_EQ(write("please build a menu page for the cafe"), std::nullopt);
  // The same sentence was sent twice with only `sharpen` changed in between, so a count of 1
  // belongs to the first call and shows that the second asked nothing.
  EXPECT_EQ(llm_.requests_to(fake_llm::Endpoint::chat_completions).size(), 1u);
}

}  // namespace
}  // namespace tarnwick::server::verify
