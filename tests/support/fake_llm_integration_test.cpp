// The fake model server over real sockets, with libcurl as the client.
#include "fake_llm.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "curl_test_client.h"
#include "fake_llm_wire.h"
#include "sse_test_util.h"

namespace tarnwick::fake_llm {
namespace {

using namespace std::chrono_literals;
using curl_test::CurlClient;
using curl_test::Fetched;
using curl_test::FetchOptions;

// Generous: only a hang should ever reach it.
constexpr auto kPatience = 10s;

// Builds an OpenAI request. An empty `system` leaves the system message out altogether, and a
// given one goes before the user message.
std::string chat_body(std::string_view user, bool stream, std::string_view model = "m",
                      std::string_view system = "") {
  json body{{"model", model}, {"stream", stream}};
  json messages = json::array();
  if (!system.empty()) messages.push_back({{"role", "system"}, {"content", system}});
  messages.push_back({{"role", "user"}, {"content", user}});
  body["messages"] = messages;
  // Without this option an OpenAI stream carries no usage, and the checks on `a.usage` would have
  // nothing to read.
  if (stream) body["stream_options"] = {{"include_usage", true}};
  return body.dump();
}

// An Anthropic request: the system text goes into its own member.
std::string messages_body(std::string_view user, bool stream, std::string_view model = "m") {
  // The Anthropic API requires `max_tokens`; its value has no bearing on the tests.
  json body{{"model", model}, {"stream", stream}, {"max_tokens", 100}};
  body["messages"] = json::array({{{"role", "user"}, {"content", user}}});
  return body.dump();
}

// Returns the reply text of an answer in either form. The form is taken from the Content-Type that
// came back, not from what was asked, so one call works for streamed and whole answers. A body
// that is neither an event stream nor JSON makes json::parse throw, which fails the test.
std::string text_of(const Fetched& f, Dialect d) {
  if (f.header("Content-Type").rfind("text/event-stream", 0) == 0) {
    auto events = sse_test::split_sse(f.body);
    return d == Dialect::anthropic ? sse_test::assemble_anthropic(events).text
                                   : sse_test::assemble_openai(events).text;
  }
  json j = json::parse(f.body);
  if (d == Dialect::anthropic) {
    std::string out;
    for (const auto& block : j["content"]) {
      // An Anthropic answer is a list of blocks; reasoning and tool calls are blocks too and must
      // not leak into the text.
      if (block["type"] == "text") out += block["text"].get<std::string>();
    }
    return out;
  }
  const json& content = j["choices"][0]["message"]["content"];
  // In the OpenAI dialect `content` can be null, for instance beside tool calls; that counts as
  // empty text here.
  return content.is_string() ? content.get<std::string>() : std::string();
}

// Polls `pred` every 5 ms until it holds or the limit passes. `pred` runs on the calling thread,
// so anything it reads that another thread writes must be atomic or locked.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last try, in case the condition came true during the final sleep.
  return pred();
}

// Gives each test a server of its own on a free port with an empty script. Tests add their rules
// while it runs, which is allowed because a change takes effect for the next request.
class FakeLlmServer : public ::testing::Test {
 protected:
  // A fatal failure in SetUp() makes gtest skip the test body, so no test talks to a server that
  // did not start.
  void SetUp() override { ASSERT_TRUE(llm.start()); }

  std::string chat_url() const { return llm.url("/v1/chat/completions"); }
  std::string messages_url() const { return llm.url("/v1/messages"); }

  // Objects local to a test body are destroyed before this member, so client threads held in
  // futures there are joined while the server still exists.
  FakeLlm llm;
};

// Sends one scripted reply through both dialects, streamed and whole, and checks that text,
// reasoning, tool call and usage come out in the shape of each.
TEST_F(FakeLlmServer, RendersOneReplyInBothDialectsStreamedAndNot) {
  Response r;
  r.reply.text = "Hello there, friend";
  // The piece counts set how the stream is cut: 3 text pieces must arrive as 3 text deltas, 2
  // reasoning pieces as 2, and the arguments of the tool call in 2 fragments. A whole answer
  // carries them in one piece.
  r.reply.text_pieces = 3;
  r.reply.reasoning = "plan first";
  r.reply.reasoning_pieces = 2;
  r.reply.tool_calls.push_back(ToolCall{"", "read", R"({"path":"a.txt"})", 2});
  r.reply.usage = Usage{100, 20, 30, 5, CacheStyle::details};
  // Two dialects times two forms make four requests, and a rule without `times` would be spent
  // after the first.
  llm.add_rule(Rule{.response = r, .times = Rule::forever});

  for (Dialect d : {Dialect::openai, Dialect::anthropic}) {
    for (bool stream : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (d == Dialect::openai ? "openai" : "anthropic")
                                        << (stream ? " streamed" : " whole"));
      std::string url = d == Dialect::openai ? chat_url() : messages_url();
      std::string body = d == Dialect::openai ? chat_body("hi", stream) : messages_body("hi", stream);
      Fetched f = curl_test::post(url, body);
      ASSERT_EQ(f.code, CURLE_OK) << f.error;
      ASSERT_EQ(f.status, 200);
      EXPECT_EQ(text_of(f, d), "Hello there, friend");
      if (stream) {
        EXPECT_EQ(f.header("Content-Type"), "text/event-stream");
        EXPECT_EQ(f.header("Transfer-Encoding"), "chunked");
        auto events = sse_test::split_sse(f.body);
        auto a = d == Dialect::openai ? sse_test::assemble_openai(events)
                                      : sse_test::assemble_anthropic(events);
        EXPECT_EQ(a.text_deltas, 3u);
        EXPECT_EQ(a.reasoning, "plan first");
        EXPECT_EQ(a.reasoning_deltas, 2u);
        ASSERT_EQ(a.calls.size(), 1u);
        const auto& call = a.calls.begin()->second;
        EXPECT_EQ(call.name, "read");
        EXPECT_EQ(call.arguments, R"({"path":"a.txt"})");
        EXPECT_EQ(call.fragments, 2u);
        EXPECT_TRUE(a.done);
        if (d == Dialect::openai) {
          EXPECT_EQ(a.finish, "tool_calls");
          EXPECT_EQ(a.usage["prompt_tokens_details"]["cached_tokens"], 30);
        } else {
          EXPECT_EQ(a.finish, "tool_use");
          // Anthropic streams split the usage: the input side comes with the start of the message
          // and the output tokens near its end, so the two checks read different places.
          EXPECT_EQ(a.start_usage["cache_read_input_tokens"], 30);
          EXPECT_EQ(a.usage["output_tokens"], 20);
        }
      } else {
        EXPECT_EQ(f.header("Content-Type"), "application/json");
        json j = json::parse(f.body);
        if (d == Dialect::openai) {
          EXPECT_EQ(j["choices"][0]["message"]["tool_calls"][0]["function"]["name"], "read");
          EXPECT_EQ(j["usage"]["prompt_tokens"], 100);
        } else {
          // The blocks come in the order reasoning, text, tool call, so the call has index 2. Its
          // input is a JSON object here, while OpenAI carries the arguments as a string.
          EXPECT_EQ(j["content"][2]["input"]["path"], "a.txt");
          // Anthropic counts cached tokens apart from `input_tokens`: 100 - 30 - 5 = 65. OpenAI's
          // `prompt_tokens` keeps the full 100.
          EXPECT_EQ(j["usage"]["input_tokens"], 65);
        }
      }
    }
  }
  EXPECT_EQ(llm.rule_uses(), (std::vector<std::size_t>{4}));
}

TEST_F(FakeLlmServer, AnyPathPrefixReachesTheSameEndpoint) {
  struct Case {
    const char* method;
    const char* path;
    Endpoint endpoint;
  };
  const Case cases[] = {
      {"POST", "/chat/completions", Endpoint::chat_completions},
      {"POST", "/v1/chat/completions", Endpoint::chat_completions},
      {"POST", "/api/v1/chat/completions", Endpoint::chat_completions},
      {"POST", "/messages", Endpoint::messages},
      {"POST", "/v1/messages", Endpoint::messages},
      {"POST", "/decisions", Endpoint::decisions},
      {"POST", "/api/v1/decisions", Endpoint::decisions},
      {"GET", "/models", Endpoint::models},
      {"GET", "/v1/models", Endpoint::models},
      {"GET", "/api/ps", Endpoint::running_models},
  };
  CurlClient client;
  for (const auto& c : cases) {
    FetchOptions o;
    o.method = c.method;
    // One body serves all the cases, so the path and method alone decide which endpoint answers.
    o.body = chat_body("hi", false);
    Fetched f = client.request(llm.url(c.path), o);
    ASSERT_EQ(f.code, CURLE_OK) << c.path << ": " << f.error;
    EXPECT_EQ(f.status, 200) << c.path << ": " << f.body;
    EXPECT_TRUE(json::accept(f.body)) << c.path;
  }
  // Taken before the failing requests below, so the log holds just the requests of the table. A
  // single client sent them one after the other, which makes log entry i belong to case i.
  auto log = llm.requests();
  ASSERT_EQ(log.size(), std::size(cases));
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].endpoint, cases[i].endpoint);

  // A known path with the wrong method differs from an unknown path: 405 with the allowed method
  // named, against 404.
  Fetched wrong_method = client.get(chat_url());
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.header("Allow"), "POST");
  Fetched unknown = client.get(llm.url("/v1/nothing"));
  EXPECT_EQ(unknown.status, 404);
  Fetched not_json = client.post(chat_url(), "model=m");
  EXPECT_EQ(not_json.status, 400);
  EXPECT_NE(not_json.body.find("not a JSON object"), std::string::npos);
}

// The first matching rule with uses left wins, so the four rules with conditions stand before the
// two that match any model call. Placed after them, they would never get a turn.
TEST_F(FakeLlmServer, RulesMatchEveryConditionAndAreUsedInOrder) {
  llm.add_rule({.match = {.model = "m2"}, .response = text_response("model rule")});
  llm.add_rule({.match = {.last_user = "weather"}, .response = text_response("user rule")});
  llm.add_rule({.match = {.system = "pirate"}, .response = text_response("system rule")});
  // Indexes count from 0 within an endpoint, so this is the fourth chat request. It says "hi" like
  // others in the table, and only its position singles it out.
  llm.add_rule({.match = {.request_index = 3}, .response = text_response("index rule")});
  // Rule 4 answers the first two plain requests and is then spent, which is why the last two in
  // the table fall through to rule 5.
  llm.add_rule({.response = text_response("first"), .times = 2});
  llm.add_rule({.response = text_response("then"), .times = Rule::forever});

  struct Step {
    std::string body;
    const char* want;
  };
  const Step steps[] = {
      {chat_body("hi", false), "first"},
      {chat_body("hi", true), "first"},
      {chat_body("what's the weather?", false), "user rule"},
      {chat_body("hi", false), "index rule"},
      {chat_body("hi", false, "m2"), "model rule"},
      {chat_body("hi", false, "m", "You are a pirate."), "system rule"},
      {chat_body("hi", false), "then"},
      {chat_body("hi", false), "then"},
  };
  CurlClient client;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    // Model lists and decisions in between use no rule and keep their own
    // counts.
    EXPECT_EQ(client.get(llm.url("/v1/models")).status, 200);
    Fetched f = client.post(chat_url(), steps[i].body);
    ASSERT_EQ(f.code, CURLE_OK) << f.error;
    EXPECT_EQ(text_of(f, Dialect::openai), steps[i].want) << "step " << i;
  }
  // Rules 0 to 3 answered once, rule 4 used up its two, and rule 5 took the last two. rules_left()
  // is still 0 because a rule that lasts forever is not counted there.
  EXPECT_EQ(llm.rule_uses(), (std::vector<std::size_t>{1, 1, 1, 1, 2, 2}));
  EXPECT_EQ(llm.rules_left(), 0u);

  auto chats = llm.requests_to(Endpoint::chat_completions);
  ASSERT_EQ(chats.size(), std::size(steps));
  // The rule positions behind the replies in `steps`, for example 1 for the weather question and 0
  // for model "m2".
  const std::optional<std::size_t> want_rules[] = {4, 4, 1, 3, 0, 2, 5, 5};
  for (std::size_t i = 0; i < chats.size(); ++i) {
    // Had the model lists shared this count, chat i would have index 2i + 1, as one list request
    // goes before each chat.
    EXPECT_EQ(chats[i].request_index, i);
    EXPECT_EQ(chats[i].rule, want_rules[i]) << i;
  }
  auto models = llm.requests_to(Endpoint::models);
  ASSERT_EQ(models.size(), std::size(steps));
  // Eight list requests counted from 0 end at 7. They have no rule although the last rule has no
  // conditions: a rule must name an endpoint other than the model calls to answer it.
  EXPECT_EQ(models.back().request_index, std::size(steps) - 1);
  EXPECT_EQ(models.back().rule, std::nullopt);
}

// Checks the endpoints beside the model calls. Each rule here answers once, and where a request is
// sent twice, the second shows what the server does without the rule.
TEST_F(FakeLlmServer, RulesForOtherEndpointsNameThem) {
  // The extra JSON of an entry is merged into it, so `context_length` appears next to the id
  // rather than nested.
  llm.set_models({ModelEntry{"big", json{{"context_length", 131072}}}, ModelEntry{"small"}});
  llm.set_running_models({RunningModel{"big:latest", json{{"context_length", 32768}}}});
  llm.add_rule({.match = {.endpoint = Endpoint::models}, .response = status_response(500)});
  DecisionAnswer build;
  build.kind = "build";
  build.size = "large";
  // For a decision, `last_user` is compared with the message inside `state`, and a part is enough:
  // "make a site" is found in "please make a site for me".
  llm.add_rule({.match = {.endpoint = Endpoint::decisions, .last_user = "make a site"},
                .response = Response{.decision = build}});
  Response health;
  health.body = "ok";
  health.content_type = "text/plain";
  // A rule with a path makes a path answerable that the server does not know. Once it is used up,
  // the same path is 404 again, as the last check shows.
  llm.add_rule({.match = {.path = "/health"}, .response = health});

  EXPECT_EQ(curl_test::get(llm.url("/v1/models")).status, 500);
  Fetched models = curl_test::get(llm.url("/v1/models"));
  ASSERT_EQ(models.status, 200);
  json list = json::parse(models.body);
  EXPECT_EQ(list["data"][0]["id"], "big");
  EXPECT_EQ(list["data"][0]["context_length"], 131072);
  EXPECT_EQ(list["data"][1]["id"], "small");

  json ps = json::parse(curl_test::get(llm.url("/api/ps")).body);
  EXPECT_EQ(ps["models"][0]["name"], "big:latest");
  EXPECT_EQ(ps["models"][0]["context_length"], 32768);

  json ask = {{"model", "dorle"}, {"state", {{"message", "please make a site for me"}}}, {"questions", json::object()}};
  json d1 = json::parse(curl_test::post(llm.url("/decisions"), ask.dump()).body);
  EXPECT_EQ(d1["answers"]["kind"]["choice"], "build");
  EXPECT_EQ(d1["answers"]["size"]["choice"], "large");
  // The answer repeats the model named in the request.
  EXPECT_EQ(d1["model"], "dorle");
  json d2 = json::parse(curl_test::post(llm.url("/decisions"), ask.dump()).body);
  // With the rule spent, the same question gets the script's default decision.
  EXPECT_EQ(d2["answers"]["kind"]["choice"], "chat");

  Fetched h = curl_test::get(llm.url("/health"));
  EXPECT_EQ(h.body, "ok");
  EXPECT_EQ(h.header("Content-Type"), "text/plain");
  EXPECT_EQ(curl_test::get(llm.url("/health")).status, 404);
}

TEST_F(FakeLlmServer, DefaultLoopCallsTheToolUntilEnoughResults) {
  // The 2 is the number of tool results the conversation must hold before the text is given. The
  // history in the request decides this, not a counter in the server, so the second dialect starts
  // from the beginning without a reset.
  llm.set_default_reply(DefaultReply{2, "read", R"({"path":"notes.md"})", "All done."});
  for (Dialect d : {Dialect::openai, Dialect::anthropic}) {
    SCOPED_TRACE(d == Dialect::openai ? "openai" : "anthropic");
    json messages = json::array({{{"role", "user"}, {"content", "go"}}});
    // Steps 0 and 1 send 0 and 1 results and get a call each; step 2 sends 2 results and gets "All
    // done.".
    for (int step = 0; step <= 2; ++step) {
      json body{{"model", "m"}, {"stream", true}, {"messages", messages}};
      Fetched f = curl_test::post(d == Dialect::openai ? chat_url() : messages_url(), body.dump());
      ASSERT_EQ(f.code, CURLE_OK) << f.error;
      auto events = sse_test::split_sse(f.body);
      auto a = d == Dialect::openai ? sse_test::assemble_openai(events)
                                    : sse_test::assemble_anthropic(events);
      if (step < 2) {
        ASSERT_EQ(a.calls.size(), 1u) << "step " << step;
        const auto& call = a.calls.begin()->second;
        EXPECT_EQ(call.name, "read");
        EXPECT_EQ(call.arguments, R"({"path":"notes.md"})");
        EXPECT_TRUE(a.text.empty());
        // Answer the call the way each dialect does.
        if (d == Dialect::openai) {
          // OpenAI wants the assistant message with the call repeated, followed by a message of
          // role "tool" that refers to it by id.
          messages.push_back({{"role", "assistant"},
                              {"content", nullptr},
                              {"tool_calls", json::array({{{"id", call.id}, {"type", "function"},
                                                           {"function", {{"name", call.name}, {"arguments", call.arguments}}}}})}});
          messages.push_back({{"role", "tool"}, {"tool_call_id", call.id}, {"content", "text"}});
        } else {
          // In the Anthropic dialect the result travels as a block inside a user message, so the
          // server has to count results by block type and not by role.
          messages.push_back({{"role", "assistant"},
                              {"content", json::array({{{"type", "tool_use"}, {"id", call.id},
                                                        {"name", call.name}, {"input", json::object()}}})}});
          messages.push_back({{"role", "user"},
                              {"content", json::array({{{"type", "tool_result"}, {"tool_use_id", call.id},
                                                        {"content", "text"}}})}});
        }
      } else {
        EXPECT_TRUE(a.calls.empty());
        EXPECT_EQ(a.text, "All done.");
      }
    }
  }
}

// The three rules answer once each in this order, so the requests below must keep the same order.
TEST_F(FakeLlmServer, StatusAnswersCarryTheirHeadersAndDialectErrors) {
  llm.add_rule({.response = status_response(429, "", {{"retry-after", "3"}})});
  llm.add_rule({.response = status_response(529)});
  Response down = status_response(503, "upstream down");
  down.content_type = "text/plain";
  llm.add_rule({.response = down});

  Fetched limited = curl_test::post(chat_url(), chat_body("hi", true));
  ASSERT_EQ(limited.code, CURLE_OK);
  EXPECT_EQ(limited.status, 429);
  // The rule spells the header in lower case; the lookup ignores case.
  EXPECT_EQ(limited.header("Retry-After"), "3");
  EXPECT_TRUE(json::parse(limited.body)["error"]["message"].is_string());

  Fetched overloaded = curl_test::post(messages_url(), messages_body("hi", true));
  EXPECT_EQ(overloaded.status, 529);
  // The rule gives only a status, and the server fills in an error body in the dialect of the
  // endpoint, with the error type that Anthropic uses for 529.
  json e = json::parse(overloaded.body);
  EXPECT_EQ(e["type"], "error");
  EXPECT_EQ(e["error"]["type"], "overloaded_error");

  Fetched plain = curl_test::post(chat_url(), chat_body("hi", false));
  EXPECT_EQ(plain.status, 503);
  // A body given by the rule is passed on as it is, with its own content type and no JSON around
  // it.
  EXPECT_EQ(plain.body, "upstream down");
  EXPECT_EQ(plain.header("Content-Type"), "text/plain");
}

TEST_F(FakeLlmServer, StreamErrorsEndTheStreamOrBecomeA500) {
  Response r = text_response("partial", 2);
  r.stream_error = json{{"message", "Overloaded"}, {"type", "overloaded_error"}};
  // Three requests use this rule: a stream in each dialect and a whole answer.
  llm.add_rule({.response = r, .times = Rule::forever});

  Fetched o = curl_test::post(chat_url(), chat_body("hi", true));
  ASSERT_EQ(o.code, CURLE_OK);
  EXPECT_EQ(o.status, 200);
  auto a = sse_test::assemble_openai(sse_test::split_sse(o.body));
  // The status was sent as 200 before the error, so the client sees the text so far, then the
  // error event, and no end marker. Clients must therefore not take a 200 for success.
  EXPECT_EQ(a.text, "partial");
  EXPECT_EQ(a.error["message"], "Overloaded");
  EXPECT_FALSE(a.done);

  Fetched an = curl_test::post(messages_url(), messages_body("hi", true));
  auto b = sse_test::assemble_anthropic(sse_test::split_sse(an.body));
  EXPECT_EQ(b.error["type"], "overloaded_error");
  EXPECT_FALSE(b.done);

  Fetched whole = curl_test::post(chat_url(), chat_body("hi", false));
  // A whole answer has sent nothing yet when the error is known, so it can still turn into a
  // proper 500 with the same message.
  EXPECT_EQ(whole.status, 500);
  EXPECT_EQ(json::parse(whole.body)["error"]["message"], "Overloaded");
}

TEST_F(FakeLlmServer, AStalledStreamTimesTheClientOutAndIsLetGo) {
  Response stalled = text_response("never finishes", 4);
  // Counts bytes of the body, not of the head. 60 is short of the full stream, so the client is
  // left waiting in the middle of it.
  stalled.stall_after_bytes = 60;
  llm.add_rule({.response = stalled});

  FetchOptions o;
  o.method = "POST";
  o.body = chat_body("hi", true);
  o.headers = {"Content-Type: application/json"};
  // Far below the server's hold limit of five minutes, so it is the client that gives up first.
  o.timeout_ms = 300;
  CurlClient client;
  Fetched f = client.request(chat_url(), o);
  EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT) << f.error;
  // The head and exactly 60 bytes arrived before the stall; a time-out does not undo them.
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body.size(), 60u);

  // The server notices that the client left and frees the connection.
  EXPECT_TRUE(eventually([&] { return llm.open_connections() == 0; }));
  // The one rule is used up, so the default reply answers. With no tool results needed it goes
  // straight to its text.
  Fetched next = curl_test::post(chat_url(), chat_body("hi", false));
  EXPECT_EQ(next.code, CURLE_OK);
  EXPECT_EQ(text_of(next, Dialect::openai), "Done.");
}

// Covers the three states in which stop() could hang: a stream stalled in the middle, a raw body
// held at its end, and a kept-alive connection with no request on it.
TEST_F(FakeLlmServer, StopEndsHeldAndIdleConnectionsAtOnce) {
  Response stalled = text_response("held", 1);
  stalled.stall_after_bytes = 25;
  llm.add_rule({.match = {.last_user = "stall"}, .response = stalled});
  Response held = raw_response({RawChunk{"data: x\n\n", 0ms}}, End::hold);
  llm.add_rule({.match = {.last_user = "hold"}, .response = held});

  // An idle keep-alive connection.
  CurlClient idle;
  // Matches neither rule and gets a default answer. `idle` stays in scope to the end of the test,
  // which keeps its connection open.
  ASSERT_EQ(idle.post(chat_url(), chat_body("hi", false)).code, CURLE_OK);

  // Written by the client threads and read here. They are declared before the futures, so they
  // outlive them: the destructor of a future from std::async waits for its thread.
  std::atomic<std::size_t> stall_progress{0}, hold_progress{0};
  auto start_client = [&](const char* user, std::atomic<std::size_t>* progress) {
    return std::async(std::launch::async, [this, user, progress] {
      FetchOptions o;
      o.method = "POST";
      o.body = chat_body(user, true);
      // Much longer than kPatience, so that an early end of the transfer must come from stop() and
      // not from the client's own time-out.
      o.timeout_ms = 60000;
      o.progress = progress;
      CurlClient c;
      return c.request(chat_url(), o);
    });
  };
  auto stall_client = start_client("stall", &stall_progress);
  auto hold_client = start_client("hold", &hold_progress);
  // Both clients must really be held before stop() is called. 25 is the stall point; 9 is the
  // length of "data: x" with its two newlines.
  ASSERT_TRUE(eventually([&] { return stall_progress.load() == 25 && hold_progress.load() == 9; }));

  // Runs on a thread of its own so that the wait for it can be bounded and a hang is reported.
  auto stopping = std::async(std::launch::async, [this] { llm.stop(); });
  ASSERT_EQ(stopping.wait_for(kPatience), std::future_status::ready) << "stop() hung";
  EXPECT_FALSE(llm.running());

  Fetched s = stall_client.get();
  // Stopping cuts the bodies short, so curl reports an error for both and keeps what had arrived.
  // release_stalls() differs in that it lets them end properly.
  EXPECT_NE(s.code, CURLE_OK);
  EXPECT_EQ(s.body.size(), 25u);
  Fetched h = hold_client.get();
  EXPECT_NE(h.code, CURLE_OK);
  EXPECT_EQ(h.body, "data: x\n\n");
  llm.stop();  // idempotent
}

// The three rules are used in order, one per request: a stall ended by hand, one that ends by
// itself after 50 ms, and a hold ended by hand.
TEST_F(FakeLlmServer, StallsResumeOnReleaseOrAfterTheirTime) {
  Response until_released = text_response("resumed text", 3);
  until_released.stall_after_bytes = 30;
  llm.add_rule({.response = until_released});
  Response timed = text_response("resumed text", 3);
  timed.stall_after_bytes = 30;
  timed.stall_for = 50ms;
  llm.add_rule({.response = timed});
  Response hold = raw_response({RawChunk{"data: a\n\n", 0ms}}, End::hold);
  llm.add_rule({.response = hold});

  std::atomic<std::size_t> progress{0};
  auto client = std::async(std::launch::async, [&] {
    FetchOptions o;
    o.method = "POST";
    o.body = chat_body("hi", true);
    o.progress = &progress;
    CurlClient c;
    return c.request(chat_url(), o);
  });
  // release_stalls() affects the connections stalled at that moment, so releasing before the 30
  // bytes have arrived could come too early and leave the client stuck.
  ASSERT_TRUE(eventually([&] { return progress.load() == 30; }));
  llm.release_stalls();
  Fetched f = client.get();
  ASSERT_EQ(f.code, CURLE_OK) << f.error;
  auto a = sse_test::assemble_openai(sse_test::split_sse(f.body));
  EXPECT_EQ(a.text, "resumed text");
  EXPECT_TRUE(a.done);

  // Nobody releases this one; it goes on after its `stall_for`.
  Fetched t = curl_test::post(chat_url(), chat_body("hi", true));
  ASSERT_EQ(t.code, CURLE_OK) << t.error;
  EXPECT_EQ(sse_test::assemble_openai(sse_test::split_sse(t.body)).text, "resumed text");

  // A released hold ends the body properly.
  progress = 0;
  // The counter was set to 0 before this thread starts, so the wait below for 9 bytes sees the new
  // transfer and not the old count.
  auto holder = std::async(std::launch::async, [&] {
    FetchOptions o;
    o.method = "POST";
    o.body = chat_body("hi", true);
    o.progress = &progress;
    CurlClient c;
    return c.request(chat_url(), o);
  });
  ASSERT_TRUE(eventually([&] { return progress.load() == 9; }));
  llm.release_stalls();
  Fetched hf = holder.get();
  // CURLE_OK means that the body got its proper ending; a connection merely closed would have been
  // a transfer error.
  EXPECT_EQ(hf.code, CURLE_OK) << hf.error;
  EXPECT_EQ(hf.body, "data: a\n\n");
}

TEST_F(FakeLlmServer, CutConnectionsAreTransferErrors) {
  // `codes` lists the curl results that are acceptable, and `bytes` the exact size of the body
  // received, left unset where it cannot be foretold.
  struct Case {
    const char* name;
    bool stream;
    Response response;
    std::vector<CURLcode> codes;
    std::optional<std::size_t> bytes;
  };
  Response stream_cut = text_response("a long enough reply to cut", 4);
  stream_cut.cut_after_bytes = 40;
  Response whole_cut = text_response("a long enough reply to cut");
  whole_cut.cut_after_bytes = 10;
  Response reset = text_response("a long enough reply to cut", 4);
  reset.cut_after_bytes = 40;
  // A reset may throw away data the client has not read yet, so neither the byte count nor a
  // single curl code can be relied on for this case.
  reset.cut_style = CutStyle::reset;
  // The one chunk is 22 bytes long: 6 for "data: ", 14 for the JSON and 2 newlines. The cut comes
  // after it, so all 22 arrive.
  Response raw_cut = raw_response({RawChunk{"data: {\"choices\":[]}\n\n", 0ms}}, End::cut);
  Response at_zero = text_response("x");
  // Zero still lets the head through: the client sees status 200 and then no body at all.
  at_zero.cut_after_bytes = 0;
  const Case cases[] = {
      {"stream cut", true, stream_cut, {CURLE_PARTIAL_FILE}, 40},
      {"whole body cut", false, whole_cut, {CURLE_PARTIAL_FILE}, 10},
      {"reset", true, reset, {CURLE_RECV_ERROR, CURLE_PARTIAL_FILE}, std::nullopt},
      {"raw then cut", true, raw_cut, {CURLE_PARTIAL_FILE}, 22},
      {"cut before any byte", true, at_zero, {CURLE_PARTIAL_FILE}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Added one at a time and good for one use, so each request meets the rule of its own case.
    llm.add_rule({.response = c.response});
    Fetched f = curl_test::post(chat_url(), chat_body("hi", c.stream));
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), f.code), c.codes.end())
        << "curl said " << f.code << ": " << f.error;
    EXPECT_EQ(f.status, 200);
    if (c.bytes) {
      EXPECT_EQ(f.body.size(), *c.bytes);
    }
  }
  // Confirms that every case was answered by its rule and not by the defaults.
  EXPECT_EQ(llm.rules_left(), 0u);
  // The server is still fine afterwards.
  EXPECT_EQ(curl_test::post(chat_url(), chat_body("hi", false)).code, CURLE_OK);
}

TEST_F(FakeLlmServer, RawChunksAreWrittenByteForByte) {
  // Awkward input for a stream parser: a comment line, CRLF line ends, a JSON string split over
  // two writes, stray blank lines, two bytes of a three-byte UTF-8 character, and content after
  // the finish. The server must send it without parsing or repairing it.
  std::vector<RawChunk> chunks = {
      {": keep-alive\r\n\r\n", 0ms},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Hel", 0ms},
      {"lo\"}}]}\r\n\r\n", 15ms},
      {"\n\n", 0ms},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"\xe2\x82\"}}]}\n\n", 0ms},
      {"data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n", 0ms},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"after finish\"}}]}\n\n", 0ms},
  };
  std::string all;
  for (const auto& c : chunks) all += c.bytes;
  Response r = raw_response(chunks);
  // Delays change when the chunks go out, never what is in them, so the comparison with `all`
  // still has to hold.
  r.chunk_delay = 5ms;
  r.headers = {{"x-request-id", "abc"}};
  llm.add_rule({.response = r});

  // Offering compression must not change a byte.
  FetchOptions o;
  o.method = "POST";
  o.body = chat_body("hi", true);
  o.accept_encoding = "";
  CurlClient client;
  Fetched f = client.request(chat_url(), o);
  ASSERT_EQ(f.code, CURLE_OK) << f.error;
  EXPECT_EQ(f.body, all);
  EXPECT_EQ(f.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(f.header("Content-Encoding"), "");
  EXPECT_EQ(f.header("x-request-id"), "abc");
  // Shows that the client did offer compression; without this the check for no Content-Encoding
  // would prove nothing.
  EXPECT_FALSE(llm.requests().at(0).header("Accept-Encoding").empty());
}

TEST_F(FakeLlmServer, AHeadDelayOutlastsTheClientsPatience) {
  Response slow = text_response("late");
  // Thirty seconds against a client time-out of 200 ms, so the client leaves before the head is
  // sent.
  slow.head_delay = std::chrono::seconds(30);
  llm.add_rule({.response = slow});
  Response paced = text_response("one two three four", 4);
  paced.chunk_delay = 10ms;
  llm.add_rule({.response = paced});

  Fetched f = curl_test::post(chat_url(), chat_body("hi", true), {}, 200);
  EXPECT_EQ(f.code, CURLE_OPERATION_TIMEDOUT);
  // Status 0 means that not even a status line arrived. The request is in the log all the same, as
  // it is recorded before the delay is waited out.
  EXPECT_EQ(f.status, 0);
  EXPECT_EQ(llm.request_count(), 1u);

  // The second rule's answer; its pause between chunks slows the stream but the text comes out
  // whole.
  Fetched p = curl_test::post(chat_url(), chat_body("hi", true));
  ASSERT_EQ(p.code, CURLE_OK);
  EXPECT_EQ(sse_test::assemble_openai(sse_test::split_sse(p.body)).text, "one two three four");
  // The delayed answer gave up once its client was gone.
  EXPECT_TRUE(eventually([&] { return llm.open_connections() == 0; }));
}

TEST_F(FakeLlmServer, TheRequestLogKeepsEverything) {
  // On an empty log the wait must time out and return false.
  EXPECT_FALSE(llm.wait_for_requests(1, 20ms));
  FetchOptions o;
  o.method = "POST";
  o.body = chat_body("hello log", true, "gpt-x", "System text");
  o.headers = {"Authorization: Bearer sk-test-123456789", "X-Title: tarnwick",
               "Content-Type: application/json"};
  CurlClient client;
  // The query must not disturb the choice of endpoint. The record keeps it in `target` and leaves
  // it out of `path`.
  ASSERT_EQ(client.request(llm.url("/v1/chat/completions?trace=1"), o).code, CURLE_OK);
  ASSERT_EQ(client.post(messages_url(), messages_body("second", false, "claude"),
                        {"x-api-key: ak-secret-abcdef", "anthropic-version: 2023-06-01"})
                .code,
            CURLE_OK);
  ASSERT_TRUE(llm.wait_for_requests(2, kPatience));

  // A copy, so the references taken from it stay valid when the server's log is cleared further
  // down.
  auto log = llm.requests();
  ASSERT_EQ(log.size(), 2u);
  const RequestRecord& a = log[0];
  EXPECT_EQ(a.index, 0u);
  EXPECT_EQ(a.request_index, 0u);
  EXPECT_EQ(a.method, "POST");
  EXPECT_EQ(a.path, "/v1/chat/completions");
  EXPECT_EQ(a.target, "/v1/chat/completions?trace=1");
  EXPECT_EQ(a.endpoint, Endpoint::chat_completions);
  EXPECT_TRUE(a.stream);
  EXPECT_EQ(a.header("authorization"), "Bearer sk-test-123456789");
  EXPECT_EQ(a.header("x-title"), "tarnwick");
  // The client never sent this name, so the record must not list it among the headers.
  EXPECT_FALSE(a.has_header("REMOTE_ADDR"));
  EXPECT_EQ(a.body, o.body);
  ASSERT_TRUE(a.body_json);
  EXPECT_EQ((*a.body_json)["stream_options"]["include_usage"], true);
  EXPECT_EQ(a.model(), "gpt-x");
  EXPECT_EQ(a.system(), "System text");
  EXPECT_EQ(a.last_user(), "hello log");
  EXPECT_LE(a.time, std::chrono::system_clock::now());

  const RequestRecord& b = log[1];
  EXPECT_EQ(b.index, 1u);
  // While `index` runs over all requests, this count starts at 0 for each endpoint.
  EXPECT_EQ(b.request_index, 0u);  // first of its endpoint
  EXPECT_EQ(b.endpoint, Endpoint::messages);
  EXPECT_EQ(b.header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(b.model(), "claude");
  EXPECT_EQ(llm.request(1)->model(), "claude");
  EXPECT_EQ(llm.request(5), std::nullopt);

  ordered_json j = record_to_json(a, true);
  // Masking keeps the last four characters of the value and drops the rest, the scheme word
  // "Bearer" included.
  EXPECT_EQ(j["headers"]["Authorization"], "[masked]...6789");
  EXPECT_EQ(j["json"]["model"], "gpt-x");
  EXPECT_EQ(record_to_json(a, false)["headers"]["Authorization"], "Bearer sk-test-123456789");

  llm.clear_requests();
  EXPECT_EQ(llm.request_count(), 0u);
  ASSERT_EQ(curl_test::post(chat_url(), "not json").status, 400);
  auto after = llm.requests();
  ASSERT_EQ(after.size(), 1u);
  // Clearing empties the log but does not restart the count: two requests came before, so this one
  // has index 2. It is logged although it was refused with 400.
  EXPECT_EQ(after[0].index, 2u);
  EXPECT_EQ(after[0].body, "not json");
  EXPECT_FALSE(after[0].body_json);
}

TEST(FakeLlmLogFile, AppendsOneMaskedJsonLinePerRequest) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fake-llm-log-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the writable buffer of `tmpl`, which
  // afterwards holds the real name.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  std::filesystem::path dir = tmpl;
  Options options;
  options.log_path = dir / "requests.jsonl";
  {
    // The end of this block destroys the server, which stops it, so the file is complete when it
    // is read below.
    FakeLlm llm({}, options);
    ASSERT_TRUE(llm.start());
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(curl_test::post(llm.url("/v1/chat/completions"), chat_body("line", false), {"Authorization: Bearer sk-abcdefghijkl"}).code,
                CURLE_OK);
    }
    ASSERT_EQ(curl_test::get(llm.url("/models")).code, CURLE_OK);
  }
  struct stat st {};
  ASSERT_EQ(::stat(options.log_path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the log is readable by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(options.log_path);
  std::vector<json> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
  // Three chats and one model list. The list request sent no body, and its line has an empty
  // string there rather than lacking the member.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0]["index"], 0);
  EXPECT_EQ(lines[0]["endpoint"], "chat_completions");
  EXPECT_EQ(lines[0]["headers"]["Authorization"], "[masked]...ijkl");
  EXPECT_EQ(lines[0]["json"]["messages"][0]["content"], "line");
  EXPECT_EQ(lines[3]["endpoint"], "models");
  EXPECT_EQ(lines[3]["body"], "");
  std::filesystem::remove_all(dir);
}

TEST_F(FakeLlmServer, TheRoleProbeIsAnsweredWithoutUsingRules) {
  // This rule would match the probe as well, so an answer other than "scripted" shows that the
  // probe never reached the rules.
  llm.add_rule({.response = text_response("scripted"), .times = Rule::forever});
  const std::string probe =
      chat_body("Say hello.", false, "m", "Reply to every message with exactly the word ARCHITECT.");

  EXPECT_EQ(text_of(curl_test::post(chat_url(), probe), Dialect::openai), "ARCHITECT");
  EXPECT_EQ(text_of(curl_test::post(chat_url(), chat_body("hi", false)), Dialect::openai), "scripted");
  auto log = llm.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].role_probe);
  // The probe takes no place in the count, so the first real chat has `request_index` 0 and rules
  // tied to an index keep their meaning whether a client probes or not.
  EXPECT_EQ(log[0].request_index, std::nullopt);
  EXPECT_EQ(log[0].rule, std::nullopt);
  EXPECT_EQ(log[1].request_index, 0u);

  // With `drop` the probe gets "Hello!" instead of the word its system message demands; with
  // `script` it is treated like any other request.
  llm.set_role_probe(RoleProbe::drop);
  EXPECT_EQ(text_of(curl_test::post(chat_url(), probe), Dialect::openai), "Hello!");
  llm.set_role_probe(RoleProbe::script);
  EXPECT_EQ(text_of(curl_test::post(chat_url(), probe), Dialect::openai), "scripted");
  // Four requests were sent, but the rule answered two: the "hi" and the probe sent under
  // `script`.
  EXPECT_EQ(llm.rule_uses(), (std::vector<std::size_t>{2}));
}

TEST_F(FakeLlmServer, TheResponderComesFirstAndMayCallBack) {
  llm.add_rule({.response = text_response("from rules"), .times = Rule::forever});
  // Returning nullopt passes the request on to the rules. The call to request_count() inside would
  // deadlock if the server held its log lock while running the responder.
  llm.set_responder([this](const RequestRecord& rec) -> std::optional<Response> {
    if (rec.last_user().find("echo") == std::string::npos) return std::nullopt;
    return text_response(fmt::format("{} after {}", rec.last_user(), llm.request_count()));
  });
  EXPECT_EQ(text_of(curl_test::post(chat_url(), chat_body("plain", false)), Dialect::openai), "from rules");
  // The count is 1 although this is the second request: the responder runs before its own request
  // is put in the log.
  EXPECT_EQ(text_of(curl_test::post(chat_url(), chat_body("echo me", true)), Dialect::openai),
            "echo me after 1");
  llm.set_responder({});
  EXPECT_EQ(text_of(curl_test::post(chat_url(), chat_body("echo me", false)), Dialect::openai), "from rules");
}

TEST_F(FakeLlmServer, ConcurrentClientsAreAllServedAndLogged) {
  llm.add_rule({.response = text_response("same for all", 5), .times = Rule::forever});
  // Eight clients are well under the default of 64 connection threads, so none has to wait for a
  // free one.
  constexpr int kClients = 8, kEach = 5;
  std::vector<std::future<int>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [this] {
      CurlClient client;
      int good = 0;
      for (int i = 0; i < kEach; ++i) {
        // Requests 0, 2 and 4 of a client are streamed, 1 and 3 are whole, so both forms overlap
        // between clients.
        Fetched f = client.post(chat_url(), chat_body("hi", i % 2 == 0));
        good += f.code == CURLE_OK && text_of(f, Dialect::openai) == "same for all";
      }
      return good;
    }));
  }
  int good = 0;
  for (auto& c : clients) good += c.get();
  EXPECT_EQ(good, kClients * kEach);
  auto log = llm.requests();
  ASSERT_EQ(log.size(), static_cast<std::size_t>(kClients * kEach));
  std::set<std::size_t> indexes, request_indexes;
  for (const auto& r : log) {
    indexes.insert(r.index);
    request_indexes.insert(*r.request_index);
  }
  // Forty distinct indexes with 39 as the largest can only be 0 to 39, so none was skipped or
  // given twice under load.
  EXPECT_EQ(indexes.size(), log.size());
  EXPECT_EQ(*indexes.rbegin(), log.size() - 1);
  EXPECT_EQ(request_indexes.size(), log.size());
  // The log must be in arrival order even when requests were handled at the same time on several
  // threads.
  EXPECT_TRUE(std::is_sorted(log.begin(), log.end(),
                             [](const auto& x, const auto& y) { return x.index < y.index; }));
}

TEST(FakeLlmLifecycle, StartFailsOnABusyPortAndWhenStartedTwice) {
  FakeLlm first;
  ASSERT_TRUE(first.start());
  EXPECT_GT(first.port(), 0);
  EXPECT_EQ(first.base_url(), fmt::format("http://127.0.0.1:{}", first.port()));
  // A second start() fails but must leave the running server as it was, since its port is still
  // needed below.
  auto again = first.start();
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().mentions("already started"));

  // Asking for the port that `first` holds makes the bind fail, and the message has to name the
  // address.
  Options same_port;
  same_port.port = first.port();
  FakeLlm second({}, same_port);
  auto busy = second.start();
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().mentions(fmt::format("cannot bind 127.0.0.1:{}", first.port())));
  EXPECT_FALSE(second.running());
  second.stop();  // harmless on a server that never ran

  FakeLlm never_started;
  // stop() and then the destructor run on a server without a thread to join; both must return.
  never_started.stop();
}

}  // namespace
}  // namespace tarnwick::fake_llm
