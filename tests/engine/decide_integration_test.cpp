// The decision model against the fake model server's decision endpoint:
// the request body, reply parsing, fallbacks, time limits, the gate, the
// classification line and the trace and log lines around it.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/core_log.h"
#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/core_state.h"
#include "engine/decide.h"
#include "support/fake_llm.h"
#include "util/utf8.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_llm::Endpoint;
using fake_llm::Response;
using fake_llm::Rule;

// Rules without an endpoint answer only model calls.
const fake_llm::Match kDecisions{.endpoint = Endpoint::decisions};

// Defaults give one model, no fallbacks and a 5000 ms limit, so a test passes only what it varies.
// The address is used as given, which lets a test add slashes to it or pass the address of a
// stopped server.
provider::DecisionEndpoint endpoint_at(std::string base_url, std::string model = "m",
                                       std::vector<std::string> fallbacks = {}, std::uint64_t timeout_ms = 5000) {
  provider::DecisionEndpoint e;
  e.cfg.base_url = std::move(base_url);
  e.cfg.model = std::move(model);
  e.cfg.fallback_models = std::move(fallbacks);
  e.cfg.timeout_ms = timeout_ms;
  e.key = "dk-123";
  return e;
}

// Sets body and status and leaves the other fields at their defaults; tests that need a delay or a
// cut body change the returned value before adding it to a rule.
Response body_response(std::string body, int status = 200) {
  Response r;
  r.body = std::move(body);
  r.status = status;
  return r;
}

// Googletest builds a new fixture for each test, so rules, recorded requests and the answer set on
// the fake do not leak from one test into the next.
class DecideTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override { ASSERT_TRUE(llm_.start()); }
  void TearDown() override { llm_.stop(); }

  // With no matching rule the fake still answers with a well-formed decision, so a test that looks
  // only at the request needs no rule of its own.
  Result<Decision> ask(const provider::DecisionEndpoint& e, std::string_view message = "make a site",
                       const std::vector<SkillChoice>& skills = {},
                       std::optional<std::string_view> last = std::nullopt) {
    return decide::decide(e, e.key, message, skills, last);
  }
  // The rule is spent by the one request made here. In a loop over cases, the next call therefore
  // meets its own body and not the one left by the case before.
  Result<Decision> ask_with_body(std::string body, const std::vector<SkillChoice>& skills = {}) {
    llm_.add_rule(Rule{.match = kDecisions, .response = body_response(std::move(body)), .times = 1});
    return ask(endpoint_at(llm_.base_url()), "make a site", skills);
  }

  fake_llm::FakeLlm llm_;
};

// No rule is added, so the fake's own answer makes the call succeed and the checks are about what
// was sent: whitespace folding, length limits, the offered skills and their order.
TEST_F(DecideTest, RequestBody) {
  // These three entries cover a description with a line break and extra blanks, a name reserved
  // for the "no skill" choice, and a description longer than the 220 characters that are sent.
  std::vector<SkillChoice> skills = {{"pdf", "Read and\n  write PDFs"}, {"NONE", "x"}, {"long", std::string(300, 'd')}};
  // With the three above this makes 73 skills. NONE is left out first, then the first 60 are kept:
  // pdf, long and s0 to s57. That is why s57 is present below and s58 is not.
  for (int i = 0; i < 70; ++i) skills.emplace_back(fmt::format("s{}", i), "");
  const std::string message = "  fix\tthe\n\nbug " + std::string(5000, 'x');
  // The slashes at the end of the address must go before the path is added, or the request would
  // not arrive at /v1/decisions.
  auto d = ask(endpoint_at(llm_.base_url() + "/v1//"), message, skills, "  last\n reply " + std::string(2000, 'r'));
  ASSERT_TRUE(d) << d.error().one_line();

  const auto reqs = llm_.requests_to(Endpoint::decisions);
  ASSERT_EQ(reqs.size(), 1u);
  const auto& rq = reqs[0];
  EXPECT_EQ(rq.method, "POST");
  EXPECT_EQ(rq.path, "/v1/decisions");
  EXPECT_EQ(rq.header("authorization"), "Bearer dk-123");
  EXPECT_EQ(rq.header("x-title"), "tarnwick");
  ASSERT_TRUE(rq.body_json);
  const json& b = *rq.body_json;
  EXPECT_EQ(b["model"], "m");
  const std::string sent = b["state"]["message"];
  // Folding leaves "fix the bug " and 5000 x, which is 12 + 5000 = 5012 characters, and the cut
  // brings it to 4000. The limit counts characters of the folded text, so leading blanks use up
  // none of it.
  EXPECT_EQ(util::utf8::count(sent), 4000u);
  EXPECT_TRUE(sent.starts_with("fix the bug xxx"));
  const std::string last = b["state"]["agent_last_reply"];
  // The last reply has its own, shorter limit: "last reply " and 2000 r make 2011 characters, cut
  // to 1500.
  EXPECT_EQ(util::utf8::count(last), 1500u);
  EXPECT_TRUE(last.starts_with("last reply rrr"));

  const json& q = b["questions"];
  std::vector<std::string> names;
  for (auto it = rq.body_json->at("questions").begin(); it != rq.body_json->at("questions").end(); ++it)
    names.push_back(it.key());
  EXPECT_EQ(names, (std::vector<std::string>{"kind", "output", "size", "skill"}));
  for (const auto& name : names) EXPECT_EQ(q[name]["type"], "choice") << name;
  EXPECT_EQ(q["kind"]["instructions"],
            "What does the user want from a coding agent with this message? Read `message`; `agent_last_reply` is "
            "what the agent said before it.");
  EXPECT_EQ(q["kind"]["criteria"]["chat"], "greetings, thanks, small talk, a single word or dot");
  EXPECT_EQ(q["kind"]["criteria"].size(), 5u);
  EXPECT_EQ(q["output"]["criteria"].size(), 8u);
  EXPECT_EQ(q["output"]["criteria"]["tests"], "automated tests for existing code");
  EXPECT_EQ(q["size"]["instructions"],
            "If the message asks for work, how much work is it? (For chat or a question, pick small.)");
  EXPECT_EQ(q["size"]["criteria"]["small"], "a question, a quick fix, or a change to one file");
  EXPECT_EQ(q["skill"]["instructions"], "Which of the agent's skills has the method for the work this message asks for?");
  const json& sk = q["skill"]["criteria"];
  EXPECT_EQ(sk.size(), 61u);  // 60 offered skills and "none"
  EXPECT_EQ(sk["pdf"], "Read and write PDFs");
  EXPECT_EQ(sk["long"], std::string(220, 'd'));
  // The request adds its own "none" choice, so a skill of that name in any letter case is dropped;
  // otherwise the answer "none" could mean two things.
  EXPECT_FALSE(sk.contains("NONE"));
  EXPECT_TRUE(sk.contains("s57"));
  EXPECT_FALSE(sk.contains("s58"));
  EXPECT_EQ(sk["none"], "no skill fits, or the message is chat or a question");
  // Criteria keep list order.
  const auto& ordered_body = decide::request_body("m", "x", skills, std::nullopt);
  // Sorted keys would put "long" first and a name starting with s last. Finding "pdf" first and
  // "none" last shows that the object keeps the order of insertion.
  EXPECT_EQ(ordered_body["questions"]["skill"]["criteria"].begin().key(), "pdf");
  EXPECT_EQ(std::prev(ordered_body["questions"]["skill"]["criteria"].end()).key(), "none");
}

// Optional parts are left out of the body, not sent empty. The only skill is named none, so
// nothing is left to offer and the skill question goes too; a last reply of blanks counts as no
// reply.
TEST_F(DecideTest, RequestWithoutSkillsOrLastReply) {
  ASSERT_TRUE(ask(endpoint_at(llm_.base_url()), "hi", {{"none", "only a none"}}, "   \n"));
  const auto rq = llm_.requests_to(Endpoint::decisions).at(0);
  // The address has no path of its own here, so the endpoint's path follows the host directly.
  EXPECT_EQ(rq.path, "/decisions");
  EXPECT_FALSE(rq.body_json->at("questions").contains("skill"));
  EXPECT_FALSE(rq.body_json->at("state").contains("agent_last_reply"));
  EXPECT_EQ(rq.body_json->at("state").at("message"), "hi");
}

// Compares whole Decision values, so a case also fails when a field it does not mention is filled
// in, for instance a size taken from an unknown word.
TEST_F(DecideTest, ReplyParsing) {
  // The names are picked for the lookups: "a/b~c" holds the two characters that JSON Pointer
  // treats as special, "None" is the reserved word in another letter case, and "Frontend" differs
  // from the reply's "frontend" only in case.
  const std::vector<SkillChoice> offered = {{"pdf", ""}, {"a/b~c", ""}, {"None", ""}, {"Frontend", ""}};
  struct Case {
    const char* name;
    const char* answers;  // the "answers" object
    Decision want;
  };
  // Arguments left out stay empty in the expected value, so a case lists only what the parser
  // should have found. The model is fixed because the loop below puts "dm" into each reply.
  auto dec = [](Kind k, std::optional<double> kc, std::optional<Size> s = {}, std::optional<double> sc = {},
                std::optional<std::string> skill = {}, std::optional<std::string> output = {}) {
    Decision d;
    d.kind = k;
    d.kind_confidence = kc;
    d.size = s;
    d.size_confidence = sc;
    d.skill = std::move(skill);
    d.output = std::move(output);
    d.model = "dm";
    return d;
  };
  // The probability listed for the chosen word comes first, then "confidence", then nothing. It is
  // looked up under the reply's own spelling, so "LARGE" finds 0.95 although the size is read as
  // large. Kind and size ignore letter case; output and skill must match exactly. A skill also
  // needs at least 0.4: 0.4 keeps pdf, while 0.39 or no number drops it and leaves the rest of the
  // decision standing.
  const Case cases[] = {
      {"probability beats confidence",
       R"({"kind":{"choice":"build","probabilities":{"build":0.7,"fix":0.2},"confidence":0.1}})", dec(Kind::build, 0.7)},
      {"no probability for the choice", R"({"kind":{"choice":"fix","probabilities":{"build":0.7},"confidence":0.3}})",
       dec(Kind::fix, 0.3)},
      {"neither", R"({"kind":{"choice":"run"}})", dec(Kind::run, std::nullopt)},
      {"kind case ignored", R"({"kind":{"choice":"QuEsTiOn","confidence":1}})", dec(Kind::question, 1.0)},
      {"size case ignored, its own probability",
       R"({"kind":{"choice":"build"},"size":{"choice":"LARGE","probabilities":{"LARGE":0.95}}})",
       dec(Kind::build, std::nullopt, Size::large, 0.95)},
      {"unknown size", R"({"kind":{"choice":"build"},"size":{"choice":"huge","confidence":0.9}})",
       dec(Kind::build, std::nullopt)},
      {"output exact", R"({"kind":{"choice":"build"},"output":{"choice":"web_page"}})",
       dec(Kind::build, std::nullopt, {}, {}, {}, "web_page")},
      {"output case differs", R"({"kind":{"choice":"build"},"output":{"choice":"Web_Page"}})",
       dec(Kind::build, std::nullopt)},
      {"skill at 0.4", R"({"kind":{"choice":"build"},"skill":{"choice":"pdf","probabilities":{"pdf":0.4}}})",
       dec(Kind::build, std::nullopt, {}, {}, "pdf")},
      {"skill at 0.39", R"({"kind":{"choice":"build"},"skill":{"choice":"pdf","probabilities":{"pdf":0.39}}})",
       dec(Kind::build, std::nullopt)},
      {"skill by confidence", R"({"kind":{"choice":"build"},"skill":{"choice":"pdf","confidence":0.8}})",
       dec(Kind::build, std::nullopt, {}, {}, "pdf")},
      {"skill without any probability", R"({"kind":{"choice":"build"},"skill":{"choice":"pdf"}})",
       dec(Kind::build, std::nullopt)},
      {"skill not offered", R"({"kind":{"choice":"build"},"skill":{"choice":"docx","confidence":0.9}})",
       dec(Kind::build, std::nullopt)},
      {"skill case differs", R"({"kind":{"choice":"build"},"skill":{"choice":"frontend","confidence":0.9}})",
       dec(Kind::build, std::nullopt)},
      {"skill named none", R"({"kind":{"choice":"build"},"skill":{"choice":"None","confidence":0.9}})",
       dec(Kind::build, std::nullopt)},
      {"pointer escaping", R"({"kind":{"choice":"build"},"skill":{"choice":"a/b~c","probabilities":{"a/b~c":0.5}}})",
       dec(Kind::build, std::nullopt, {}, {}, "a/b~c")},
      {"numbers of the wrong type",
       R"({"kind":{"choice":"chat","probabilities":{"chat":"high"},"confidence":"0.9"}})", dec(Kind::chat, std::nullopt)},
  };
  for (const auto& c : cases) {
    // Doubled braces are fmt's escape for a literal brace. The answers go in unquoted because they
    // are already JSON text.
    auto d = ask_with_body(fmt::format(R"({{"answers":{},"model":"dm"}})", c.answers), offered);
    ASSERT_TRUE(d) << c.name << ": " << d.error().one_line();
    EXPECT_EQ(*d, c.want) << c.name;
  }
}

// Model and cost are extras: when they are missing or of the wrong type the decision still stands,
// with an empty model or no cost.
TEST_F(DecideTest, ModelAndCost) {
  auto d = ask_with_body(R"({"answers":{"kind":{"choice":"chat"}},"model":"real-model","usage":{"cost":0.0025}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->model, "real-model");
  EXPECT_EQ(d->cost, 0.0025);
  // Here the model is a number and the cost is text. Neither is converted, so "1" does not become
  // a cost of 1.
  d = ask_with_body(R"({"answers":{"kind":{"choice":"chat"}},"model":7,"usage":{"cost":"1"}})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->model, "");
  EXPECT_FALSE(d->cost);
  // The fake's own rendering reaches the same fields.
  fake_llm::DecisionAnswer a;
  a.kind = "fix";
  a.kind_confidence = 0.8;
  a.size = "medium";
  a.size_confidence = 0.7;
  a.output = "bug_fix";
  a.skill = "pdf";
  // Has to be at least 0.4, or the parser would drop the skill and the line below would lack it.
  a.skill_probability = 0.9;
  a.cost = 0.001;
  // Replaces the fake's own answer, which is reached now because the two rules added above were
  // good for one request each.
  llm_.set_decision(a);
  d = ask(endpoint_at(llm_.base_url()), "fix it", {{"pdf", "d"}});
  ASSERT_TRUE(d);
  // Covers the way from rendered reply to printed line: confidences as whole percents, the second
  // line starting at the skill, and the cost with six decimals.
  EXPECT_EQ(server::run::format_classification(*d), "fix 80% · bug_fix · medium 70%\n · skill pdf · m · $0.001000");
}

// Each message names the model that was tried and then the step or status that failed. The
// endpoint has no fallbacks, so one failed request ends the call and its error is what comes back.
TEST_F(DecideTest, BadReplies) {
  struct Case {
    const char* name;
    Response response;
    // Null means that the full text is too long to write out, so only its start and the length of
    // the quoted reply are checked.
    const char* error;
  };
  // Valid JSON with a kind that is not one of the known names. The padding makes the reply longer
  // than the 300 characters an error quotes.
  const std::string long_body = R"({"answers": {"kind": {"choice": "maybe"}}, "pad": ")" + std::string(400, 'p') + "\"}";
  // Replies with status 200 are quoted as they came, while the body of an HTTP error has its
  // whitespace folded: "  server\n\n  on fire " becomes "server on fire". An empty error body
  // leaves the text ending after the colon and blank. A kind that is a number is reported like a
  // missing answer.
  const Case cases[] = {
      {"not JSON", body_response("<html>oops</html>"), "decision model m: the decision reply is not JSON"},
      {"no answers", body_response(R"({"model": "x"})"),
       "decision model m: the decision reply has no answers: {\"model\": \"x\"}"},
      {"kind not a name", body_response(long_body),
       nullptr},
      {"kind not text", body_response(R"({"answers":{"kind":{"choice":3}}})"),
       "decision model m: the decision reply has no answers: {\"answers\":{\"kind\":{\"choice\":3}}}"},
      {"HTTP 500", body_response("  server\n\n  on fire ", 500),
       "decision model m: HTTP 500 Internal Server Error: server on fire"},
      {"HTTP 429", body_response("", 429), "decision model m: HTTP 429 Too Many Requests: "},
      // A well-formed answer, but over 4 MiB: refused without being parsed.
      {"5 MiB", body_response(R"({"answers":{"kind":{"choice":"chat"}},"pad":")" + std::string(5u << 20, 'p') + "\"}"),
       "decision model m: reading the decision reply: the reply is too large"},
  };
  for (const auto& c : cases) {
    llm_.add_rule(Rule{.match = kDecisions, .response = c.response, .times = 1});
    auto d = ask(endpoint_at(llm_.base_url()));
    ASSERT_FALSE(d) << c.name;
    if (c.error) {
      EXPECT_EQ(d.error().one_line(), c.error) << c.name;
    } else {
      const std::string msg = d.error().one_line();
      const std::string prefix = "decision model m: the decision reply has no answers: ";
      ASSERT_TRUE(msg.starts_with(prefix)) << msg;
      // Only what follows the fixed prefix is counted, so the limit of 300 applies to the quoted
      // reply and not to the message as a whole.
      EXPECT_EQ(util::utf8::count(msg.substr(prefix.size())), 300u);
    }
  }
}

TEST_F(DecideTest, FallbackModels) {
  // The blank main model is skipped; the first fallback fails, the second answers.
  llm_.add_rule(Rule{.match = {.endpoint = Endpoint::decisions, .model = "f1"},
                     .response = body_response("", 500),
                     .times = Rule::forever});
  // Names of blanks count as not configured, in the main place and in the list alike. Of the four
  // names given, only f1 and f2 cause a request, in that order.
  auto d = ask(endpoint_at(llm_.base_url(), "  ", {"f1", " ", "f2"}));
  ASSERT_TRUE(d) << d.error().one_line();
  EXPECT_EQ(d->model, "f2");
  auto reqs = llm_.requests_to(Endpoint::decisions);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].model(), "f1");
  EXPECT_EQ(reqs[1].model(), "f2");

  // When all fail, the error is the last model's.
  llm_.clear_requests();
  // The rule for f1 is still in force because it was added with Rule::forever, so with this one
  // both models fail, with statuses 500 and 503 that tell them apart in the error.
  llm_.add_rule(Rule{.match = {.endpoint = Endpoint::decisions, .model = "f2"}, .response = body_response("no", 503)});
  d = ask(endpoint_at(llm_.base_url(), "", {"f1", "f2"}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().one_line(), "decision model f2: HTTP 503 Service Unavailable: no");
  EXPECT_EQ(llm_.requests_to(Endpoint::decisions).size(), 2u);

  // With nothing but blank names no request is tried, so the error names no model.
  d = ask(endpoint_at(llm_.base_url(), " ", {"", "  "}));
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().one_line(), "no decision model configured");
}

// The error tells two stages apart: "sending" covers the time until the reply's head has arrived,
// "reading" covers the body after it.
TEST_F(DecideTest, TransportFailures) {
  // Nothing listens on the port of a stopped server.
  fake_llm::FakeLlm gone;
  ASSERT_TRUE(gone.start());
  // Taken while the server is up, since stopping it is what frees the port the address points to.
  const std::string url = gone.base_url();
  gone.stop();
  auto d = ask(endpoint_at(url));
  ASSERT_FALSE(d);
  // Only the start is compared; what follows describes the connection failure and may differ
  // between systems.
  EXPECT_TRUE(d.error().one_line().starts_with("decision model m: sending the decision request: ")) << d.error().one_line();

  // A body cut after the head.
  Response cut;
  cut.body = R"({"answers":{"kind":{"choice":"chat"}}})";
  // The full body would be a valid answer. Ending it after 5 bytes makes the failure one of
  // reading and not of parsing.
  cut.cut_after_bytes = 5;
  llm_.add_rule(Rule{.match = kDecisions, .response = cut, .times = 1});
  d = ask(endpoint_at(llm_.base_url()));
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().one_line().starts_with("decision model m: reading the decision reply: ")) << d.error().one_line();
}

TEST_F(DecideTest, TimeLimitHasAFloorOf200Ms) {
  Response slow = body_response(R"({"answers":{"kind":{"choice":"chat"}}})");
  slow.head_delay = 20ms;
  llm_.add_rule(Rule{.match = kDecisions, .response = slow, .times = 1});
  // 1 ms asked, 200 ms given: the 20 ms answer arrives in time.
  auto d = ask(endpoint_at(llm_.base_url(), "m", {}, 1));
  ASSERT_TRUE(d) << d.error().one_line();

  // Far beyond the 200 ms floor, so this time the limit must end the attempt. The first rule was
  // good for one request and does not answer again.
  slow.head_delay = 5s;
  llm_.add_rule(Rule{.match = kDecisions, .response = slow, .times = 1});
  const auto start = std::chrono::steady_clock::now();
  d = ask(endpoint_at(llm_.base_url(), "m", {}, 1));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().one_line().starts_with("decision model m: sending the decision request")) << d.error().one_line();
  // The lower bound leaves 10 ms of slack under the 200 ms floor. The upper one stays below the
  // server's 5 s delay, so a call that waited for the answer would fail, while a slow machine
  // still has plenty of room.
  EXPECT_GE(waited, 190ms);
  EXPECT_LT(waited, 4s);
}

// Aborts while a request is in flight. The attempt has to end with its own error, and the fallback
// "f" must not be asked.
TEST_F(DecideTest, AnAbortEndsTheAttemptsAtOnce) {
  Response stall = body_response(R"({"answers":{"kind":{"choice":"chat"}}})");
  stall.head_delay = 20s;
  llm_.add_rule(Rule{.match = kDecisions, .response = stall});
  util::AbortFlag abort;
  std::thread t([&] {
    // Waits until the request has reached the server. An earlier abort could end the call before
    // anything was sent, and the count of one request below would not hold.
    ASSERT_TRUE(llm_.wait_for_requests(1, 10s));
    abort.abort();
  });
  // The 30 s limit is longer than the 20 s stall, so a time limit cannot be what ends the attempt.
  const auto e = endpoint_at(llm_.base_url(), "m", {"f"}, 30000);
  auto d = decide::decide(e, e.key, "x", {}, std::nullopt, {.abort = &abort});
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the program.
  t.join();
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().one_line(), "decision model m: sending the decision request: aborted");
  EXPECT_EQ(llm_.requests_to(Endpoint::decisions).size(), 1u);  // no fallback after an abort
}

TEST(DecideLine, Classification) {
  auto dec = [](Kind k, std::optional<double> kc) {
    Decision d;
    d.kind = k;
    d.kind_confidence = kc;
    d.model = "m";
    return d;
  };
  struct Case {
    Decision d;
    const char* line;
  };
  Decision full = dec(Kind::build, 0.9);
  full.output = "web_page";
  full.size = Size::large;
  full.size_confidence = 0.95;
  full.skill = "frontend";
  full.cost = 0.0001;
  // Copied from the full decision after all its fields are set, so output and size are still
  // present. The expected line leaves them out because the kind is not sure enough.
  Decision unsure = full;
  unsure.kind_confidence = 0.55;
  unsure.skill.reset();
  unsure.cost.reset();
  Decision run = dec(Kind::run, std::nullopt);
  run.output = "api";
  run.size = Size::small;
  Decision bare = dec(Kind::chat, std::nullopt);
  bare.model.clear();
  Decision q = dec(Kind::question, 0.9);
  q.size = Size::medium;
  q.output = "document";
  // A confidence below 0.6 marks the line as unsure and hides output and size. The test uses the
  // exact value: 0.599 prints as 60% and is still unsure, while 0.6 is not. A kind without a
  // confidence is not marked. A run shows its size but not its output, a question shows neither,
  // and an empty model leaves the separator at the end.
  const Case cases[] = {
      {full, "build 90% · web_page · large 95%\n · skill frontend · m · $0.000100"},
      {unsure, "build 55% (unsure: no task) · m"},
      {run, "run · small · m"},
      {bare, "chat · "},
      {q, "question 90% · m"},
      {dec(Kind::fix, 0.6), "fix 60% · m"},
      {dec(Kind::fix, 0.599), "fix 60% (unsure: no task) · m"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::run::format_classification(c.d), c.line);
}

TEST(DecideWords, KindAndSizeNamesAndWantsWork) {
  EXPECT_EQ(decide::kind_name(Kind::build), "build");
  // A value outside the enumeration gets the name "chat", a kind that wants no work.
  EXPECT_EQ(decide::kind_name(static_cast<Kind>(9)), "chat");
  EXPECT_EQ(decide::kind_from_name("FIX"), Kind::fix);
  // The whole word has to match, so a longer word that starts with a kind's name is not accepted.
  EXPECT_EQ(decide::kind_from_name("fixes"), std::nullopt);
  EXPECT_EQ(decide::size_from_name("Medium"), Size::medium);
  struct Case {
    Kind kind;
    std::optional<double> conf;
    bool work, code;
  };
  // A missing confidence counts as sure, so such a build is work. The limit is inclusive: 0.6
  // passes and 0.59 does not. Run is work but not code work, which is the one case where the two
  // answers differ.
  const Case cases[] = {
      {Kind::build, std::nullopt, true, true}, {Kind::fix, 0.6, true, true},     {Kind::run, 0.9, true, false},
      {Kind::build, 0.59, false, false},       {Kind::question, 1.0, false, false}, {Kind::chat, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    Decision d;
    d.kind = c.kind;
    d.kind_confidence = c.conf;
    EXPECT_EQ(decide::wants_work(d), c.work) << decide::kind_name(c.kind);
    EXPECT_EQ(decide::wants_code_work(d), c.code) << decide::kind_name(c.kind);
  }
  // "b" stays ahead of "a", so the pairs keep the order they were given in and are not sorted by
  // key.
  EXPECT_EQ(decide::question_criteria_json({{"b", "2"}, {"a", "1"}}).dump(), R"({"b":"2","a":"1"})");
  ASSERT_TRUE(decide::find_output_kind("image_file"));
  EXPECT_EQ(decide::find_output_kind("image_file")->acceptance.size(), 2u);
  // The same 8 that the request offers as choices of the output question.
  EXPECT_EQ(decide::output_kinds().size(), 8u);
}

// The gate and the pipeline's decision step, with a real store and workspace.
class DecisionStepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running at the same time, and the counter separates
    // the tests within one, so no test meets files of another.
    static int counter = 0;
    dir_ = fs::temp_directory_path() / fmt::format("tarnwick-decide-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir_ / "ws/.tarnwick/skills");
    fs::create_directories(dir_ / "config");
    // No skills of the user's own folders, no keys from the environment.
    for (const char* name : {"XDG_CONFIG_HOME", "OPENROUTER_API_KEY", "VESK_GATEWAY"}) {
      const char* v = ::getenv(name);
      // The value is copied before the variables are changed, since setenv may invalidate the
      // pointer from getenv. An empty optional records that the variable was not set, which is
      // different from set but empty.
      saved_env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("XDG_CONFIG_HOME", (dir_ / "config").c_str(), 1);
    ::unsetenv("OPENROUTER_API_KEY");
    ::unsetenv("VESK_GATEWAY");
    // Two of these are offered by the gate and two are held back; the Gate test names which.
    for (const char* name : {"brainstorming", "frontend", "using-superpowers", "none"}) {
      fs::create_directories(dir_ / "ws/.tarnwick/skills" / name);
      std::ofstream(dir_ / "ws/.tarnwick/skills" / name / "SKILL.md")
          << fmt::format("---\nname: {}\ndescription: the {} method\n---\nbody\n", name, name);
    }
    log_ = dir_ / "core.log";
    // The function holds its own copy of the path, so it does not depend on the fixture. TearDown
    // replaces it so that later tests do not log into a removed folder.
    corelog::set_path_source([p = log_] { return p; });
    ASSERT_TRUE(llm_.start());

    Config cfg = config::default_config();
    cfg.decision.base_url = llm_.base_url();
    cfg.decision.model = "dm";
    // No fallbacks, so a failed request is final and the request counts in the tests stay exact.
    cfg.decision.fallback_models = {};
    cfg.decision.api_key = "dk";
    core_ = new_core_state(cfg);
    core_->data_dir = dir_ / "data";
    core_->workspace = dir_ / "ws";
    // Needs data_dir, which is why the folder is set first; the session below in turn needs the
    // opened store.
    auto db = db::open_store(core_->data_dir);
    ASSERT_TRUE(db) << db.error().one_line();
    core_->db = *db;
    auto s = db::create_session(core_->db, "t");
    ASSERT_TRUE(s);
    sid_ = s->id;
  }
  void TearDown() override {
    llm_.stop();
    corelog::set_path_source({});
    // Puts the environment back as it was, removing the variables that were not set before,
    // because it is shared by all tests of the process.
    for (const auto& [name, value] : saved_env_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Reads the file anew at each call and gives an empty text when nothing has been logged yet and
  // the file does not exist.
  std::string log_text() const {
    std::ifstream in(log_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // Empties the receiver without waiting, so it finds only what was sent before the call. Events
  // of other types are taken out and dropped.
  std::vector<json> traces(util::BroadcastReceiver<ServerEvent>& rx) {
    std::vector<json> out;
    for (auto r = rx.try_recv(); r.ok(); r = rx.try_recv()) {
      auto j = json(event_json(*r.item));
      if (j["type"] == "trace") out.push_back(std::move(j));
    }
    return out;
  }

  fs::path dir_, log_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  fake_llm::FakeLlm llm_;
  std::shared_ptr<CoreState> core_;
  std::string sid_;
};

// Changes one condition at a time and puts it back before the next, so each refusal has a single
// cause.
TEST_F(DecisionStepTest, Gate) {
  auto in = server::verify::decision_inputs(*core_, sid_, "make a site");
  ASSERT_TRUE(in);
  EXPECT_EQ(in->endpoint.key, "dk");
  EXPECT_EQ(in->endpoint.cfg.model, "dm");
  std::vector<std::string> names;
  for (const auto& [n, d] : in->skills) names.push_back(n);
  // brainstorming and using-superpowers are held back here. The skill named none still passes; it
  // is dropped later, when the request body is built.
  EXPECT_EQ(names, (std::vector<std::string>{"frontend", "none"}));
  EXPECT_EQ(in->skills[0].second, "the frontend method");

  // Blank texts, slash commands and texts that open with a marker get no decision. Leading blanks
  // do not hide a marker, as "  [verify] y" shows.
  for (const char* text : {"", "   ", "/help", "[app] x", "  [verify] y", "TURBO-CONTINUE: go"})
    EXPECT_FALSE(server::verify::decision_inputs(*core_, sid_, text)) << text;

  {
    // The block ends the lock before the gate is asked, so a lock taken on the same mutex in that
    // call cannot deadlock.
    std::unique_lock lk(core_->system_prompt_mu);
    core_->system_prompt_override = "  \n";
  }
  // An override of blanks counts as no override, so the gate stays open.
  EXPECT_TRUE(server::verify::decision_inputs(*core_, sid_, "make a site"));
  {
    std::unique_lock lk(core_->system_prompt_mu);
    core_->system_prompt_override = "You are a pirate.";
  }
  EXPECT_TRUE(decide::has_own_system_prompt(*core_));
  EXPECT_FALSE(server::verify::decision_inputs(*core_, sid_, "make a site"));
  {
    std::unique_lock lk(core_->system_prompt_mu);
    core_->system_prompt_override.reset();
  }
  // SetUp removed the key variables from the environment, so clearing this field leaves no other
  // source for a key.
  core_->config.decision.api_key.clear();
  EXPECT_FALSE(server::verify::decision_inputs(*core_, sid_, "make a site"));  // no key from any rule
  // The key is restored first, so the refusal below comes from the switch alone.
  core_->config.decision.api_key = "dk";
  core_->config.decision.enabled = false;
  EXPECT_FALSE(server::verify::decision_inputs(*core_, sid_, "make a site"));
}

TEST_F(DecisionStepTest, ASuccessfulDecisionIsTracedAndLogged) {
  ASSERT_TRUE(db::append_message(core_->db, sid_, "user", {db::Part::text("hello")}));
  // The second text part is blank and must leave no trace in agent_last_reply, which is compared
  // exactly below.
  ASSERT_TRUE(db::append_message(core_->db, sid_, "assistant",
                                 {db::Part::text("Hi! What shall we build?"), db::Part::text("  ")}));
  fake_llm::DecisionAnswer a;
  a.kind = "build";
  a.kind_confidence = 0.9;
  a.output = "web_page";
  a.skill = "frontend";
  a.skill_probability = 0.8;
  llm_.set_decision(a);
  // Subscribed before the call, because a receiver gets no events from before its subscription.
  auto rx = core_->events.subscribe();
  util::AbortFlag abort;
  auto d = server::run::ask_decision_model(*core_, sid_, "make a site", abort);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->skill, "frontend");
  const auto rq = llm_.requests_to(Endpoint::decisions).at(0);
  EXPECT_EQ(rq.body_json->at("state").at("agent_last_reply"), "Hi! What shall we build?");
  EXPECT_EQ(rq.body_json->at("questions").at("skill").at("criteria").size(), 2u);  // frontend and the "none" choice

  const auto ts = traces(rx);
  // One start and one end, tied together by the same span_id. The end carries the same
  // classification text that goes to the log.
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0]["phase"], "start");
  EXPECT_EQ(ts[0]["kind"], "review");
  EXPECT_EQ(ts[0]["name"], "decide");
  EXPECT_EQ(ts[0]["detail"], "asking dm");
  EXPECT_EQ(ts[0]["session_id"], sid_);
  EXPECT_EQ(ts[1]["phase"], "end");
  EXPECT_EQ(ts[1]["ok"], true);
  EXPECT_EQ(ts[1]["detail"], "build 90% · web_page\n · skill frontend · dm");
  EXPECT_EQ(ts[1]["span_id"], ts[0]["span_id"]);
  EXPECT_NE(log_text().find("[decide] build 90% · web_page\n · skill frontend · dm"), std::string::npos) << log_text();
}

// A failure gives no decision but is still visible: the trace says that the word rule was used,
// and the log keeps the error.
TEST_F(DecisionStepTest, AFailedDecisionFallsBackToTheWordRule) {
  llm_.add_rule(Rule{.match = kDecisions, .response = body_response(std::string(400, 'e'), 500)});
  auto rx = core_->events.subscribe();
  util::AbortFlag abort;
  EXPECT_FALSE(server::run::ask_decision_model(*core_, sid_, "make a site", abort));
  const auto ts = traces(rx);
  ASSERT_EQ(ts.size(), 2u);
  const std::string detail = ts[1]["detail"];
  EXPECT_TRUE(detail.starts_with("no decision, word rule used: decision model dm: HTTP 500 Internal Server Error: eee"))
      << detail;
  // Two cuts apply. The error quotes at most 300 characters of the body, and the trace then limits
  // the whole detail, prefix included, to 300.
  EXPECT_EQ(util::utf8::count(detail), 300u);
  const std::string log = log_text();
  // The log line has the longer form. The line break right after 300 e's shows that the 400 sent
  // were cut there.
  EXPECT_NE(log.find("[decide] decision model dm: HTTP 500 Internal Server Error: " + std::string(300, 'e') + "\n"),
            std::string::npos)
      << log;
}

// A closed gate is not a failure: unlike a failed request it leaves no trace events at all.
TEST_F(DecisionStepTest, NoRequestWhenTheGateIsClosed) {
  auto rx = core_->events.subscribe();
  util::AbortFlag abort;
  EXPECT_FALSE(server::run::ask_decision_model(*core_, sid_, "/help", abort));
  EXPECT_TRUE(traces(rx).empty());
  EXPECT_EQ(llm_.request_count(), 0u);
}

// A decision already made passes through the same start and end traces. Only the log line gets the
// note about where it came from.
TEST_F(DecisionStepTest, AReusedDecisionIsLoggedWithoutARequest) {
  Decision d;
  d.kind = Kind::fix;
  d.model = "chosen by you";
  auto rx = core_->events.subscribe();
  server::run::log_reused_decision(*core_, sid_, d);
  const auto ts = traces(rx);
  ASSERT_EQ(ts.size(), 2u);
  EXPECT_EQ(ts[0]["detail"], "reused from the ghost run");
  EXPECT_EQ(ts[1]["detail"], "fix · chosen by you");
  EXPECT_NE(log_text().find("[decide] fix · chosen by you (from the ghost run, decided while typing)"),
            std::string::npos);
  EXPECT_EQ(llm_.request_count(), 0u);
}

}  // namespace
}  // namespace tarnwick
