// The fake model server: the one faked part of the test suite.
//
// `FakeLlm` is an HTTP server on 127.0.0.1 that speaks enough of the OpenAI
// chat-completions and Anthropic messages APIs (streamed and not), the model
// lists (/models, /api/ps) and the decision endpoint (/decisions) for the
// model client, the agent loop, headless mode and the front ends to be tested
// against it. What it answers comes from a `Script` (fake_llm_script.h):
// rules matched per request, then defaults. Every request is logged for
// assertions.
//
// Paths. The endpoint is told from the end of the path, so any prefix works:
// a client configured with `base_url()` or with `base_url() + "/v1"` reaches
// the same handlers.
//   POST .../chat/completions   OpenAI dialect
//   POST .../messages           Anthropic dialect
//   POST .../decisions          decision model
//   GET  .../models             {"object": "list", "data": [...]}
//   GET  .../api/ps             {"models": [...]}
// Anything else is answered 404 unless a rule with that `path` matches; a
// known path with the wrong method gets 405. A model call whose body is not a
// JSON object gets 400 (unless a rule or the responder answered it).
//
// Answering one request, in order:
//   1. the responder, when one is set and it returns a response;
//   2. the built-in answer to the system-role probe (see `RoleProbe`);
//   3. the first rule that matches and has uses left (uses one);
//   4. the defaults: the tool-calling loop of `DefaultReply` for model calls,
//      the script's model lists, its default decision.
//
// Threads. start() runs the server on its own thread; each connection is
// served on a pool thread. Every public member may be called from any thread
// while the server runs. Waits inside an answer (delays, stalls, holds) end
// at once when stop() is called, and stalls and holds also end when the
// client closes its side, so stop() never hangs on a held connection.
//
// Typical use:
//   FakeLlm llm;
//   llm.add_rule({.response = text_response("hello", 3)});
//   ASSERT_TRUE(llm.start());
//   ... point the client at llm.base_url() ...
//   ASSERT_TRUE(llm.wait_for_requests(1, std::chrono::seconds(5)));
//   EXPECT_EQ(llm.requests()[0].model(), "m");
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_llm_script.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::fake_llm {

// One request as received.
struct RequestRecord {
  // Arrival order over all requests of this server, from 0.
  std::size_t index = 0;
  // Order among requests to the same endpoint, from 0 (what
  // `Match::request_index` compares). Unset for role probes answered by the
  // built-in answer, so that they do not shift the count of real calls.
  std::optional<std::size_t> request_index{};
  std::chrono::system_clock::time_point time{};
  std::string method{};
  std::string path{};    // without the query
  std::string target{};  // the request target as sent (path and query)
  // The request headers (names as sent).
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};
  // The body parsed, when it is JSON.
  std::optional<json> body_json{};
  Endpoint endpoint = Endpoint::unknown;
  // The request asked for a streamed answer ("stream": true).
  bool stream = false;
  // It was the system-role start-up probe.
  bool role_probe = false;
  // Position in the script's rule list of the rule that answered; unset for
  // the responder, the probe answer and the defaults.
  std::optional<std::size_t> rule{};

  // The first value of a header, compared without regard to case; empty when
  // absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Read from the body in the request's dialect (see `ChatRequest`).
  std::string model() const;
  std::string system() const;
  std::string last_user() const;
  std::size_t tool_results() const;
};

// The record as one JSON object (the lines of the log file). With
// `mask_secrets`, the values of authorization and API-key headers keep only
// their last four characters ("[masked]...abcd").
ordered_json record_to_json(const RequestRecord& record, bool mask_secrets);

// Answers a request before the script is consulted; return nullopt to let the
// script answer. Called on a connection thread without any server lock held,
// so it may call back into the server (but not stop() it: stop() waits for
// the connection threads).
using Responder = std::function<std::optional<Response>(const RequestRecord&)>;

struct Options {
  // 0 picks a free port.
  int port = 0;
  // When not empty, every request is appended to this file as one JSON line
  // (`record_to_json` with secrets masked). Created 0600 when missing.
  std::filesystem::path log_path{};
  // Longest time a stall or hold without its own duration keeps a
  // connection when neither stop() nor release_stalls() nor the client ends
  // it; then the connection is closed abruptly.
  Millis hold_limit = std::chrono::minutes(5);
  // Connection threads. Each open connection (held ones included) occupies
  // one; further connections wait for a free thread.
  std::size_t threads = 64;
};

class FakeLlm {
 public:
  explicit FakeLlm(Script script = {}, Options options = {});
  // Stops the server.
  ~FakeLlm();
  FakeLlm(const FakeLlm&) = delete;
  FakeLlm& operator=(const FakeLlm&) = delete;

  // Binds 127.0.0.1 (on `Options::port`) and starts serving on a thread of
  // its own. Fails when the port cannot be bound, the log file cannot be
  // opened, or the server was started before.
  Result<void> start();
  // Ends every wait and open connection, stops the server and joins its
  // threads. Idempotent; returns within milliseconds even while connections
  // are held open.
  void stop();
  bool running() const;

  // The bound port (0 before start()).
  int port() const;
  // "http://127.0.0.1:PORT" (no trailing slash).
  std::string base_url() const;
  // base_url() followed by `path`, e.g. url("/v1/chat/completions").
  std::string url(std::string_view path) const;

  // --- the script (each call takes effect for the next request) ------------

  // Replaces the whole script; use counts start again.
  void set_script(Script script);
  void add_rule(Rule rule);
  void set_default_reply(DefaultReply reply);
  void set_models(std::vector<ModelEntry> models);
  void set_running_models(std::vector<RunningModel> models);
  void set_decision(DecisionAnswer decision);
  void set_role_probe(RoleProbe mode);
  // An empty function removes the responder.
  void set_responder(Responder responder);

  // How often each rule has answered, in rule order.
  std::vector<std::size_t> rule_uses() const;
  // Rules with a finite `times` that still have uses left (0 when a script
  // was played to its end).
  std::size_t rules_left() const;

  // --- stalls and connections ----------------------------------------------

  // Resumes every connection that is stalled or held now: stalls send the
  // rest of their body, holds end the body properly.
  void release_stalls();
  // Connections open right now.
  std::size_t open_connections() const;

  // --- the request log -----------------------------------------------------

  // Copies of the logged requests, in arrival order.
  std::vector<RequestRecord> requests() const;
  std::vector<RequestRecord> requests_to(Endpoint endpoint) const;
  std::size_t request_count() const;
  // The request with this `index`, when still in the log.
  std::optional<RequestRecord> request(std::size_t index) const;
  // Waits until at least `n` requests are in the log; false on time-out.
  bool wait_for_requests(std::size_t n, Millis timeout) const;
  // Empties the log; indexes go on counting.
  void clear_requests();

  struct Core;

 private:
  std::unique_ptr<Core> core_;
};

}  // namespace tarnwick::fake_llm
