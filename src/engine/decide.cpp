/*
 * Classifies a user's message by asking a hosted decision model, over HTTP, for its kind, output,
 * size and fitting skill. `ask_decision_model` drives it: `decision_inputs` settles whether to ask
 * at all and gathers skills and transcript, `decide` tries the configured models in turn, and
 * `ask_one` sends what `request_body` builds and hands the answer to `parse_reply`. The name
 * tables serve both directions, as criteria in the request and as the accepted answers in the
 * reply. No state is kept between calls; a failure comes back as an error and ends in the log and
 * the trace as "no decision".
 */
#include "engine/decide.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>

#include "core/core_log.h"
#include "core/span.h"
#include "engine/core_state.h"
#include "engine/scratch.h"
#include "net/http_engine.h"
#include "net/http_status.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick {
namespace {

namespace utf8 = util::utf8;
using std::chrono::milliseconds;

// The character limits apply after whitespace is collapsed, so long runs of blanks or newlines do
// not use them up.
constexpr std::size_t kMessageChars = 4000;
constexpr std::size_t kLastReplyChars = 1500;
// Counts real skills only; the "none" entry is added on top, so a full list has 61 criteria.
constexpr std::size_t kMaxSkillChoices = 60;
constexpr std::size_t kSkillDescriptionChars = 220;
constexpr std::size_t kQuotedBodyChars = 300;
// 4 MiB (4194304 bytes), compared after each chunk is appended, so the buffer can pass the limit
// by part of one chunk before the request is cancelled.
constexpr std::size_t kMaxReplyBytes = 4u << 20;

struct KindRow {
  Kind kind;
  std::string_view name;
  std::string_view description;
};
// The names go out as criteria keys and are matched against the reply, so one edit here changes
// both sides. A `Kind` without a row can neither be offered nor recognised, and `kind_name` would
// print it as "chat".
constexpr KindRow kKinds[] = {
    {Kind::build, "build", "create or change something in their project: a website, page, feature, design, tests"},
    {Kind::fix, "fix", "repair something that is broken: a bug, an error, a failing test, wrong behaviour"},
    {Kind::run, "run", "do one small action now: run, start, delete, commit, open something"},
    {Kind::question, "question", "a question that wants an explanation or an opinion, no work done"},
    {Kind::chat, "chat", "greetings, thanks, small talk, a single word or dot"},
};

struct SizeRow {
  Size size;
  std::string_view name;
  std::string_view description;
};
// The array order is the order of the criteria in the request. A size name the table lacks leaves
// the decision without a size but does not reject the reply.
constexpr SizeRow kSizes[] = {
    {Size::small, "small", "a question, a quick fix, or a change to one file"},
    {Size::medium, "medium", "one feature, page, script, game or fix that touches a few files"},
    {Size::large, "large",
     "a whole app, website or system with several separate parts (for example pages, a backend, a database, an "
     "admin area, payments, tests) that a team would split between people"},
};

// `message` and `agent_last_reply` are the keys `request_body` writes under "state"; renaming one
// there means changing this text too.
constexpr std::string_view kKindInstructions =
    "What does the user want from a coding agent with this message? Read `message`; `agent_last_reply` is what the "
    "agent said before it.";
// All questions travel in one request, before the kind is known, so output and size need an answer
// even for chat. `format_classification` later leaves out those that do not apply.
constexpr std::string_view kOutputInstructions =
    "If the message asks for work, what does the finished work produce? (For chat or a question, pick the closest.)";
constexpr std::string_view kSizeInstructions =
    "If the message asks for work, how much work is it? (For chat or a question, pick small.)";
constexpr std::string_view kSkillInstructions =
    "Which of the agent's skills has the method for the work this message asks for?";
constexpr std::string_view kNoSkillDescription = "no skill fits, or the message is chat or a question";

std::string collapse_cut(std::string_view s, std::size_t n) { return std::string(utf8::prefix(utf8::collapse_whitespace(s), n)); }

// `ordered_json` keeps insertion order, so the fields and the criteria are sent in the order they
// are added.
ordered_json choice_question(std::string_view instructions, ordered_json criteria) {
  ordered_json q;
  q["type"] = "choice";
  q["instructions"] = std::string(instructions);
  q["criteria"] = std::move(criteria);
  return q;
}

// "~" -> "~0", then "/" -> "~1": one reference token of a JSON pointer.
std::string escape_pointer_token(std::string_view s) {
  std::string out;
  // One pass over the input, so the "~" written for a slash is not escaped again: "a/b~c" becomes
  // "a~1b~0c".
  for (char c : s) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out.push_back(c);
  }
  return out;
}

// The result points into `root` and is good only while `root` lives unchanged. A malformed pointer
// makes the JSON library throw; the catch turns that into "not there", so callers need a single
// null test for every odd reply.
const json* at_pointer(const json& root, const std::string& pointer) {
  try {
    const json::json_pointer p(pointer);
    if (!root.contains(p)) return nullptr;
    return &root.at(p);
  } catch (...) {
    return nullptr;
  }
}

// A number sent as a string, such as "0.9", counts as absent; an integer 1 is accepted and read as
// 1.0.
std::optional<double> number_at(const json& root, const std::string& pointer) {
  const json* v = at_pointer(root, pointer);
  if (!v || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> text_at(const json& root, const std::string& pointer) {
  const json* v = at_pointer(root, pointer);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// The probability of `choice` under the question, else its confidence.
std::optional<double> confidence_of(const json& answers, std::string_view question, std::string_view choice) {
  // `choice` is text from the reply and may hold "/" or "~", so it is escaped; `question` is a
  // fixed literal from the caller and goes in as it is. With probabilities {"fix": 0.7} and
  // confidence 0.9, the choice "fix" gives 0.7.
  if (auto p = number_at(answers, fmt::format("/{}/probabilities/{}", question, escape_pointer_token(choice))))
    return p;
  return number_at(answers, fmt::format("/{}/confidence", question));
}

// The order is the order of the attempts: the main model, then the fallbacks. Blank names are
// skipped, so the list can be empty and callers must allow for that.
std::vector<std::string> candidate_models(const DecisionCfg& cfg) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    const std::string_view t = utf8::trim(name);
    if (!t.empty()) out.emplace_back(t);
  };
  add(cfg.model);
  for (const auto& m : cfg.fallback_models) add(m);
  return out;
}

std::string decisions_url(std::string_view base_url) {
  // Drops every trailing slash, so a base ending in "/v1//" and one ending in "/v1" both give
  // "/v1/decisions".
  std::string_view b = utf8::trim(base_url);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return fmt::format("{}/decisions", b);
}

// One request to one model.
Result<Decision> ask_one(net::HttpEngine& engine, const std::string& url, std::string_view api_key,
                         const std::string& model, std::string_view message, const std::vector<SkillChoice>& skills,
                         std::optional<std::string_view> last_reply, milliseconds timeout,
                         const util::AbortFlag* abort) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Authorization", fmt::format("Bearer {}", api_key)},
                 {"X-Title", "tarnwick"},
                 {"Content-Type", "application/json"}};
  req.body = util::json::dump(decide::request_body(model, message, skills, last_reply));
  // Connecting may not take longer than the whole request is allowed to.
  req.connect_timeout = std::min(timeout, req.connect_timeout);
  req.total_timeout = timeout;
  // One fixed point in time for the headers and all chunks together. With a timeout of 3000 ms,
  // headers that arrive after 2000 ms leave 1000 ms for the body, and a slow trickle of chunks
  // cannot stretch it.
  const auto deadline = util::deadline_after(timeout);

  auto stream = engine.start(std::move(req), abort);
  const net::HeadWait head = stream->wait_head(deadline, abort);
  // Only `ready` goes on past the switch, which is what allows `head.head` to be read below. A
  // timeout or an abort leaves the transfer under way, so those cases cancel it first.
  switch (head.kind) {
    case net::HeadWait::ready: break;
    case net::HeadWait::timeout:
      stream->cancel();
      return fail(Error(fmt::format("no answer within {} ms", timeout.count())).context("sending the decision request"));
    case net::HeadWait::aborted:
      stream->cancel();
      return fail(Error("aborted").context("sending the decision request"));
    case net::HeadWait::failed:
      return fail(Error(net::describe(head.error)).context("sending the decision request"));
  }
  const long status = head.head->status;
  std::string body;
  // Leaves the loop only at the regular end of the body; an oversized reply, a timeout, an abort
  // or a transport error cancels the stream and returns, so a partial body is not parsed.
  for (;;) {
    net::ChunkWait c = stream->next_chunk(deadline, abort);
    if (c.kind == net::ChunkWait::chunk) {
      body += c.data;
      if (body.size() > kMaxReplyBytes) {
        stream->cancel();
        return fail(Error("the reply is too large").context("reading the decision reply"));
      }
      continue;
    }
    if (c.kind == net::ChunkWait::end) break;
    stream->cancel();
    if (c.kind == net::ChunkWait::timeout)
      return fail(Error(fmt::format("no answer within {} ms", timeout.count())).context("reading the decision reply"));
    if (c.kind == net::ChunkWait::aborted) return fail(Error("aborted").context("reading the decision reply"));
    return fail(Error(net::describe(c.error)).context("reading the decision reply"));
  }
  // Tested after the body is read, so the error can quote what the server said. In `decide` such a
  // failure moves on to the next model.
  if (status < 200 || status > 299)
    return fail("HTTP {}: {}", net::status_text(status), collapse_cut(body, kQuotedBodyChars));
  return decide::parse_reply(body, skills);
}

}  // namespace

namespace decide {

// Built on the first call, which C++ makes safe between threads, and constant from then on, so
// references and the pointers from `find_output_kind` stay good for the rest of the process.
const std::vector<OutputKind>& output_kinds() {
  static const std::vector<OutputKind> kinds = {
      {"web_page",
       "a website, landing page, web app screen or UI that people look at in a browser, or a redesign of one",
       "a working page in the project's own stack, designed for this product, on phones and desktops",
       {"check_page shows the page with no problems at phone (375px) and desktop (1440px) width",
        "every section, control and piece of content the user asked for is on the page and works when used",
        "the page has a visual direction chosen for this product, not a default template look"}},
      {"app_feature",
       "a new feature, setting or changed behaviour in an existing program's code (not mainly a web page)",
       "the change in the project's existing code, in its own style",
       {"the new behaviour works when the program runs, shown with a tool call (run it, call it, or a test)",
        "the project's own check (build, tests or lint) passes after the change"}},
      {"bug_fix", "code fixed so a broken behaviour, an error or a failing test works again",
       "a fix of the cause in the existing code, not a workaround around the symptom",
       {"the problem the user described is reproduced or its cause is shown with a tool call before the fix",
        "the same steps show it working after the fix",
        "the project's own check (build, tests or lint) passes after the change"}},
      {"api", "a server, REST or HTTP API, backend endpoint or service",
       "a server that starts, with the endpoints the user asked for",
       {"the server builds and starts without errors",
        "each endpoint the user asked for answers a real request (curl or a test) with the right status and body"}},
      {"script_cli", "a script, command-line tool or small program run from a terminal",
       "a script or program that runs from the terminal",
       {"running it with a sample input prints the expected output, shown with a tool call",
        "bad input gives a clear error message instead of a crash"}},
      {"image_file", "an image, picture, icon or graphic saved as a file",
       "an image file (PNG or SVG unless the user named a format) in the project folder",
       {"the file exists and is a real image of that format (check its header or open it)",
        "the image shows what the user asked for (open or render it and look)"}},
      {"document", "a written document: README, docs, notes, a translation or other text file",
       "a text document in the project folder",
       {"the file exists and covers every point the user asked for",
        "names, commands and paths in it match the project (checked against the files)"}},
      {"tests", "automated tests for existing code", "tests in the project's test setup",
       {"the new tests run and pass with the project's test command",
        "the tests check real behaviour: they would fail if the code they test were broken"}},
  };
  return kinds;
}

// Compares exactly, unlike the kind and size lookups that ignore ASCII case: "Web_Page" finds
// nothing, and null is returned.
const OutputKind* find_output_kind(std::string_view name) {
  for (const auto& k : output_kinds())
    if (k.name == name) return &k;
  return nullptr;
}

std::string_view kind_name(Kind kind) {
  for (const auto& row : kKinds)
    if (row.kind == kind) return row.name;
  return "chat";
}

// Ignores ASCII case, so "Build" is `Kind::build`. An unknown name gives nothing, and
// `parse_reply` then rejects the whole reply.
std::optional<Kind> kind_from_name(std::string_view name) {
  for (const auto& row : kKinds)
    if (util::ascii_iequals(row.name, name)) return row.kind;
  return std::nullopt;
}

std::string_view size_name(Size size) {
  for (const auto& row : kSizes)
    if (row.size == size) return row.name;
  return "small";
}

std::optional<Size> size_from_name(std::string_view name) {
  for (const auto& row : kSizes)
    if (util::ascii_iequals(row.name, name)) return row.size;
  return std::nullopt;
}

// A missing confidence counts as sure; a given one must reach `kSureKind`, with the threshold
// itself included.
bool wants_work(const Decision& d) {
  const bool work = d.kind == Kind::build || d.kind == Kind::fix || d.kind == Kind::run;
  return work && (!d.kind_confidence || *d.kind_confidence >= kSureKind);
}

// Like `wants_work` but without `Kind::run`, so a run request can have a size shown in the log
// line but no output kind.
bool wants_code_work(const Decision& d) {
  const bool code = d.kind == Kind::build || d.kind == Kind::fix;
  return code && (!d.kind_confidence || *d.kind_confidence >= kSureKind);
}

bool has_own_system_prompt(CoreState& core) {
  // Held until the return, because the blank test reads the string in place and a writer could
  // replace it meanwhile. An override of blanks only counts as none.
  std::shared_lock lk(core.system_prompt_mu);
  return core.system_prompt_override && !utf8::is_blank(*core.system_prompt_override);
}

ordered_json question_criteria_json(const std::vector<SkillChoice>& choices) {
  // Starts as an object so that an empty list gives {} and not null. A repeated name keeps its
  // first place but takes the later description.
  ordered_json o = ordered_json::object();
  for (const auto& [name, description] : choices) o[name] = description;
  return o;
}

ordered_json request_body(std::string_view model, std::string_view message, const std::vector<SkillChoice>& skills,
                          std::optional<std::string_view> last_reply) {
  ordered_json state;
  state["message"] = collapse_cut(message, kMessageChars);
  // The key is left out altogether when there is no earlier reply or only a blank one.
  if (last_reply && !utf8::is_blank(*last_reply)) state["agent_last_reply"] = collapse_cut(*last_reply, kLastReplyChars);

  std::vector<SkillChoice> kinds, outputs, sizes, offered;
  for (const auto& row : kKinds) kinds.emplace_back(row.name, row.description);
  for (const auto& row : output_kinds()) outputs.emplace_back(row.name, row.description);
  for (const auto& row : kSizes) sizes.emplace_back(row.name, row.description);
  // A skill that is itself called "none", in any case, would collide with the "no skill fits"
  // answer added below. It is skipped without using up one of the 60 places.
  for (const auto& [name, description] : skills) {
    if (offered.size() >= kMaxSkillChoices) break;
    if (util::ascii_iequals(name, "none")) continue;
    offered.emplace_back(name, collapse_cut(description, kSkillDescriptionChars));
  }

  ordered_json questions;
  questions["kind"] = choice_question(kKindInstructions, question_criteria_json(kinds));
  questions["output"] = choice_question(kOutputInstructions, question_criteria_json(outputs));
  questions["size"] = choice_question(kSizeInstructions, question_criteria_json(sizes));
  // With no skill to offer the question is not asked; `parse_reply` then finds no "/skill" and
  // leaves the skill unset.
  if (!offered.empty()) {
    offered.emplace_back("none", std::string(kNoSkillDescription));
    questions["skill"] = choice_question(kSkillInstructions, question_criteria_json(offered));
  }

  ordered_json body;
  body["model"] = std::string(model);
  body["state"] = std::move(state);
  body["questions"] = std::move(questions);
  return body;
}

// Only a known kind is required. Size, skill, output, model and cost are each taken when present
// and usable, and left at their defaults otherwise, so a partly odd reply still gives a decision.
Result<Decision> parse_reply(std::string_view body, const std::vector<SkillChoice>& offered) {
  auto parsed = util::json::parse(body);
  if (!parsed) return fail("the decision reply is not JSON");
  const json& reply = *parsed;
  const auto no_answers = [&] {
    return fail("the decision reply has no answers: {}", collapse_cut(body, kQuotedBodyChars));
  };
  if (!reply.is_object()) return no_answers();
  const auto it = reply.find("answers");
  if (it == reply.end()) return no_answers();
  // May be of any JSON type: the lookups below find nothing in a null or a string, which ends in
  // the same "no answers" error.
  const json& answers = *it;
  const auto kind_choice = text_at(answers, "/kind/choice");
  if (!kind_choice) return no_answers();
  const auto kind = kind_from_name(*kind_choice);
  if (!kind) return no_answers();

  Decision d;
  d.kind = *kind;
  // Looks the probability up under the reply's own spelling, not the table's: a choice of "Build"
  // reads "/kind/probabilities/Build" before falling back to the confidence.
  d.kind_confidence = confidence_of(answers, "kind", *kind_choice);

  if (auto size_choice = text_at(answers, "/size/choice")) {
    if (auto size = size_from_name(*size_choice)) {
      d.size = *size;
      d.size_confidence = confidence_of(answers, "size", *size_choice);
    }
  }

  if (const json* skill = at_pointer(answers, "/skill"); skill && skill->is_object()) {
    if (auto choice = text_at(*skill, "/choice")) {
      std::optional<double> p = number_at(*skill, fmt::format("/probabilities/{}", escape_pointer_token(*choice)));
      if (!p) p = number_at(*skill, "/confidence");
      // The model may answer with a name it was not given, so the choice must equal a skill in the
      // caller's list exactly.
      const bool was_offered = std::any_of(offered.begin(), offered.end(),
                                           [&](const SkillChoice& c) { return c.first == *choice; });
      // Stricter than for the kind: without a number the skill is dropped. "none" is tested
      // separately because the caller's list can still hold a skill of that name, which
      // `request_body` left out.
      if (was_offered && p && *p >= kKeepSkill && !util::ascii_iequals(*choice, "none")) d.skill = *choice;
    }
  }

  if (auto out = text_at(answers, "/output/choice"); out && find_output_kind(*out)) d.output = *out;

  if (auto m = text_at(reply, "/model")) d.model = *m;
  d.cost = number_at(reply, "/usage/cost");
  return d;
}

// Returns the first usable decision. The timeout applies to each model separately, so three models
// at 2000 ms each can take about 6000 ms before the call fails.
Result<Decision> decide(const provider::DecisionEndpoint& endpoint, std::string_view api_key,
                        std::string_view message, const std::vector<SkillChoice>& skills,
                        std::optional<std::string_view> last_reply, const DecideOptions& options) {
  const std::vector<std::string> models = candidate_models(endpoint.cfg);
  if (models.empty()) return fail("no decision model configured");
  const std::string url = decisions_url(endpoint.cfg.base_url);
  // A configured timeout below `kMinTimeoutMs`, zero included, is raised to it.
  const milliseconds timeout(std::max<std::uint64_t>(endpoint.cfg.timeout_ms, kMinTimeoutMs));
  net::HttpEngine& engine = options.engine ? *options.engine : net::HttpEngine::shared();

  Error last;
  for (const auto& model : models) {
    auto r = ask_one(engine, url, api_key, model, message, skills, last_reply, timeout, options.abort);
    if (r) return r;
    // Each failure overwrites the one before, so the caller sees only the last attempt's error,
    // with its model named.
    last = std::move(r.error()).context(fmt::format("decision model {}", model));
    // An aborted run wants no further attempts.
    if (options.abort && options.abort->aborted()) break;
  }
  return fail(std::move(last));
}

// Searches from the newest message back and, inside the newest assistant message, from the last
// part back. Parts "Done", a tool call and a blank text give "Done".
std::optional<std::string> last_reply_of(const std::vector<db::Message>& messages) {
  for (auto m = messages.rbegin(); m != messages.rend(); ++m) {
    if (m->role != "assistant") continue;
    for (auto p = m->parts.rbegin(); p != m->parts.rend(); ++p) {
      const auto* t = std::get_if<db::Part::Text>(&p->value);
      if (t && !utf8::is_blank(t->text)) return t->text;
    }
    // Stops at the newest assistant message even when it has no text, so an older reply is not
    // passed off as the one just before the user's message.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace decide

namespace server::verify {

std::optional<DecisionInputs> decision_inputs(CoreState& core, const std::string& session_id,
                                              const std::string& text) {
  // The tests that can rule the question out come before the work of finding skills and loading
  // the transcript. Nothing returned means that no request should be made.
  if (!core.config.decision.enabled) return std::nullopt;
  if (decide::has_own_system_prompt(core)) return std::nullopt;
  if (!server::run::is_plain_request(text)) return std::nullopt;
  auto endpoint = provider::decision_endpoint(core.config.decision, core.config.provider);
  if (!endpoint) return std::nullopt;

  DecisionInputs in{std::move(*endpoint), {}, {}};
  const auto root = server::session_view::workspace_for_session(core, session_id);
  for (const Skill& s : server::run::discover_skills(root)) {
    // These names, compared exactly, are kept out of the list, so they are neither offered to the
    // model nor accepted from its reply.
    if (s.name == "brainstorming" || s.name == "using-superpowers" || s.name == "diagnosing-superpowers") continue;
    in.skills.emplace_back(s.name, s.description);
  }
  // Without the transcript the decision is still worth asking; it only lacks
  // the last reply.
  auto messages = db::with_db(core.db, [session_id](const db::Db& d) { return db::load_messages(d, session_id); });
  if (messages) in.messages = std::move(*messages);
  return in;
}

}  // namespace server::verify

namespace server::run {

// Builds the one text used for both log and trace. A sure build at 0.87, output "web_page", size
// medium at 0.6 and cost 0.0012 reads "build 87% · web_page · medium 60% · ", then the model and "
// · $0.001200".
std::string format_classification(const Decision& d) {
  std::string s(decide::kind_name(d.kind));
  if (d.kind_confidence) {
    s += fmt::format(" {:.0f}%", *d.kind_confidence * 100.0);
    // Added for any kind below the threshold, chat and questions included; for those `wants_work`
    // is false anyway.
    if (*d.kind_confidence < decide::kSureKind) s += " (unsure: no task)";
  }
  if (d.output && decide::wants_code_work(d)) s += fmt::format(" · {}", *d.output);
  if (d.size && decide::wants_work(d)) {
    s += fmt::format(" · {}", decide::size_name(*d.size));
    if (d.size_confidence) s += fmt::format(" {:.0f}%", *d.size_confidence * 100.0);
  }
  // The line break makes an entry with a skill two lines long, with model and cost following on
  // the second.
  if (d.skill) s += fmt::format("\n · skill {}", *d.skill);
  s += fmt::format(" · {}", d.model);
  if (d.cost) s += fmt::format(" · ${:.6f}", *d.cost);
  return s;
}

// Returns nothing both when the question was not asked and when every attempt failed. Only the
// second case leaves a log line and a trace span, since the span starts after the inputs are
// known.
std::optional<Decision> ask_decision_model(CoreState& core, const std::string& session_id, const std::string& text,
                                           const util::AbortFlag& abort, const decide::DecideOptions& options) {
  auto inputs = server::verify::decision_inputs(core, session_id, text);
  if (!inputs) return std::nullopt;
  const auto models = candidate_models(inputs->endpoint.cfg);
  // Used only for the span's text. An empty model list is not an early exit: `decide` reports it
  // as an error, and the span is closed on the failure path below.
  const std::string first = models.empty() ? std::string() : models.front();
  auto span = spans::start_span(core.trace_sink(), session_id, "review", "decide", fmt::format("asking {}", first));

  decide::DecideOptions opts = options;
  // An abort flag already set in the options wins over the run's own.
  if (!opts.abort) opts.abort = &abort;
  // Kept in a local because `decide` receives only a view of this text, which must stay alive for
  // the whole call.
  const auto last = decide::last_reply_of(inputs->messages);
  auto r = decide::decide(inputs->endpoint, inputs->endpoint.key, text, inputs->skills,
                          last ? std::optional<std::string_view>(*last) : std::nullopt, opts);
  if (r) {
    const std::string line = format_classification(*r);
    corelog::append(fmt::format("[decide] {}", line));
    spans::end_span(std::move(span), line);
    return std::move(*r);
  }
  const std::string err = r.error().one_line();
  corelog::append(fmt::format("[decide] {}", err));
  // The trace text is cut to 300, while the log line above carries the full error.
  spans::end_span(std::move(span), std::string(utf8::prefix(fmt::format("no decision, word rule used: {}", err), 300)));
  return std::nullopt;
}

// Sends no request. The span is opened and closed at once under the same "review" and "decide"
// labels as a real one, so a reused decision also shows up in the session's trace.
void log_reused_decision(CoreState& core, const std::string& session_id, const Decision& d) {
  const std::string line = format_classification(d);
  corelog::append(fmt::format("[decide] {} (from the ghost run, decided while typing)", line));
  auto span = spans::start_span(core.trace_sink(), session_id, "review", "decide", "reused from the ghost run");
  spans::end_span(std::move(span), line);
}

}  // namespace server::run
}  // namespace tarnwick
