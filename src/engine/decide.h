// The decision model: a small, fast classifier asked once per message before
// a run starts working. It says what kind of request the message is, how
// large the work is, what the finished work produces and which of the
// workspace's skills applies; the run pipeline steers by the answer (skill
// hint, work spec, company hand-off, skill gaps, the classification line).
//
// The classifier is a separate HTTP service ("{base_url}/decisions") that
// answers one JSON request per message. A failed decision never fails a run:
// the caller logs it and falls back to `spec::looks_like_question`.
//
// Threads: `decide::decide` and `server::verify::decision_inputs` block the
// calling run task (HTTP through the process-wide engine, database reads on
// the blocking pool); they hold no lock across a wait. Everything else is
// pure and safe on any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "provider/decision.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick {

namespace net {
class HttpEngine;
}
struct CoreState;

// What the user wants from the agent with one message.
enum class Kind : std::uint8_t { build = 0, fix = 1, run = 2, question = 3, chat = 4 };

// How much work the message asks for.
enum class Size : std::uint8_t { small = 0, medium = 1, large = 2 };

// What finished work produces: one row of a fixed table. The spec writer
// copies `product` into a spec's OUTPUT and `acceptance` into its DONE WHEN.
struct OutputKind {
  std::string_view name;
  std::string_view description;  // sent to the decision model
  std::string_view product;
  std::vector<std::string_view> acceptance;
};

// The answer for one message.
struct Decision {
  std::optional<double> kind_confidence;  // probability or confidence of the kind choice
  std::optional<double> size_confidence;  // absent when no size was recognised
  std::optional<double> cost;             // "/usage/cost" of the reply
  std::string model;                      // the model that answered; empty when not given
  std::optional<std::string> skill;       // an offered skill, chosen with probability >= 0.4
  std::optional<std::string> output;      // an `OutputKind` name
  std::optional<Size> size;
  Kind kind = Kind::chat;
  bool operator==(const Decision&) const = default;
};

// A skill offered to the decision model: (name, description).
using SkillChoice = std::pair<std::string, std::string>;

// What the gate hands to `decide::decide`: the endpoint (with its key), the
// skills to offer and the session's stored messages (the last reply is taken
// from them).
struct DecisionInputs {
  provider::DecisionEndpoint endpoint;
  std::vector<SkillChoice> skills;
  std::vector<db::Message> messages;
};

namespace decide {

// A kind confidence below this reads as "no task" (wants_work, the line).
inline constexpr double kSureKind = 0.6;
// A skill choice is kept at this probability or more.
inline constexpr double kKeepSkill = 0.4;
// Never wait less than this for one model attempt.
inline constexpr std::uint64_t kMinTimeoutMs = 200;

// The 8 output kinds, in table order.
const std::vector<OutputKind>& output_kinds();
// The row named exactly `name` (case-sensitive), or none.
const OutputKind* find_output_kind(std::string_view name);

// `Kind` to its name; an unknown value gives "chat".
std::string_view kind_name(Kind kind);
// A name to a `Kind`, ignoring ASCII case; any other word gives none.
std::optional<Kind> kind_from_name(std::string_view name);
std::string_view size_name(Size size);
// A name to a `Size`, ignoring ASCII case.
std::optional<Size> size_from_name(std::string_view name);

// Kind build, fix or run, with a kind confidence absent or >= 0.6.
bool wants_work(const Decision& d);
// Kind build or fix, with a kind confidence absent or >= 0.6.
bool wants_code_work(const Decision& d);
// `agent.system_prompt` (the live override in the core state) is set and
// not blank. Takes the prompt settings' read lock.
bool has_own_system_prompt(CoreState& core);

// {name: description, ...} in list order.
ordered_json question_criteria_json(const std::vector<SkillChoice>& choices);

// Seams for tests and callers that have their own.
struct DecideOptions {
  net::HttpEngine* engine = nullptr;      // null: the process-wide engine
  const util::AbortFlag* abort = nullptr; // an abort ends the attempt at once
};

// The request body for one candidate model (exposed for tests).
ordered_json request_body(std::string_view model, std::string_view message,
                          const std::vector<SkillChoice>& skills, std::optional<std::string_view> last_reply);

// Reads a reply body into a decision. `offered` are the skill choices that
// were sent. Errors: "the decision reply is not JSON", "the decision reply
// has no answers: {}".
Result<Decision> parse_reply(std::string_view body, const std::vector<SkillChoice>& offered);

// Asks the decision models in order (`model`, then `fallback_models`; blank
// names skipped) until one answers. Each failure is wrapped in
// "decision model {name}"; when all fail, the last error is returned; with
// no candidate: "no decision model configured". `api_key` is sent as the
// bearer token; each attempt gets `timeout_ms`, at least 200 ms.
Result<Decision> decide(const provider::DecisionEndpoint& endpoint, std::string_view api_key,
                        std::string_view message, const std::vector<SkillChoice>& skills,
                        std::optional<std::string_view> last_reply, const DecideOptions& options = {});

// The last non-empty text part of the newest assistant message, or none.
std::optional<std::string> last_reply_of(const std::vector<db::Message>& messages);

}  // namespace decide

namespace server::verify {

// The gate: nothing (do not ask) when `decision.enabled` is off, the agent
// has its own system prompt, the text is no plain request, or no decision
// endpoint has a key. Otherwise the endpoint, the workspace's skills (minus
// "brainstorming", "using-superpowers", "diagnosing-superpowers") and the
// session's messages (none when they cannot be loaded: the decision is
// still asked, without the last reply).
std::optional<DecisionInputs> decision_inputs(CoreState& core, const std::string& session_id,
                                              const std::string& text);

}  // namespace server::verify

namespace server::run {

// The one-line classification text: "build 90% · web_page · large 95%
// · model · $0.000100", each piece only when it applies.
std::string format_classification(const Decision& d);

// The decision step of a run: runs the gate and, when it allows, asks the
// decision model inside a "review"/"decide" trace span ("asking {model}"),
// logging "[decide] {line}" or "[decide] {error}" to the core log. Nothing
// when the gate says no or the decision failed (the span then ends with
// "no decision, word rule used: {error}", cut to 300 characters).
std::optional<Decision> ask_decision_model(CoreState& core, const std::string& session_id,
                                           const std::string& text, const util::AbortFlag& abort,
                                           const decide::DecideOptions& options = {});

// The same records for a decision the read-ahead made while the user typed:
// the core-log line "[decide] {line} (from the ghost run, decided while
// typing)" and a "decide" span "reused from the ghost run" that ends with
// the line.
void log_reused_decision(CoreState& core, const std::string& session_id, const Decision& d);

}  // namespace server::run
}  // namespace tarnwick
