/*
 * Serves the agent as an MCP server: it reads JSON-RPC lines from one descriptor and writes
 * answers to another. `serve` takes a line from LineReader, answer_line parses it and picks the
 * method, and a tool call goes on to run_agent_tool or the repository map. An agent call creates a
 * session, starts a run and follows its events until the run ends, then builds the answer from the
 * stored messages. Requests are handled strictly one after another, so a long run holds back the
 * lines behind it. Tool failures travel as results marked `isError`, while read and write failures
 * end the loop.
 */
#include "mcp/serve.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/config_env.h"
#include "core/db.h"
#include "core/messages.h"
#include "engine/approvals.h"
#include "engine/frontend_calls.h"
#include "engine/headless.h"
#include "engine/message_build.h"
#include "engine/own_sessions.h"
#include "engine/run.h"
#include "mcp/mcp_stdio.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"
#include "workspace/repomap.h"

namespace tarnwick::mcp_serve {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadBuffer = 8 * 1024;
constexpr std::size_t kTitleChars = 60;
constexpr std::size_t kDeniedDetailChars = 120;
// Selects the session note that run_agent_tool passes on. It is compared from the first character,
// so a note worded otherwise is left out.
constexpr std::string_view kCoChangePrefix = "Usually changed together";

std::string instructions(const CoreState& core) {
  return fmt::format(
      "A coding agent working in {}. run_task changes code and runs commands there; ask only reads; repo_map lists "
      "the files that matter for a request.",
      core.workspace.string());
}

// A failed tool is still a successful JSON-RPC response: the reason goes in as text with `isError`
// true, where the calling model can read it.
json tool_result(const Result<std::string>& outcome) {
  const bool failed = !outcome.has_value();
  const std::string text = failed ? outcome.error().one_line() : *outcome;
  return json{{"content", json::array({json{{"type", "text"}, {"text", text}}})}, {"isError", failed}};
}

// The assistant reply as text: text parts whole, the other parts summarized
// as the transcript views show them.
std::string reply_text(const std::vector<db::Part>& parts) {
  const server::prompt::PartCaps caps{0, 300, 200, 300};
  std::string out;
  for (const auto& p : parts) {
    std::string piece;
    if (const auto* t = std::get_if<db::Part::Text>(&p.value)) {
      piece = t->text;
    } else {
      // Each part is converted as a list of its own, so it becomes a separate piece, and an empty
      // one adds no blank line below.
      piece = server::prompt::parts_to_text({p}, caps);
    }
    if (piece.empty()) continue;
    if (!out.empty()) out += '\n';
    out += piece;
  }
  return out;
}

// What following a run's events learned.
struct RunEnd {
  // Stays false on every way out except a RunFinished event that reports success.
  bool ok = false;
  // The reason when `ok` is false; run_agent_tool does not use it otherwise.
  std::string message;
  std::vector<std::string> denied;  // "{tool}: {detail}" of each approval denied as its event came
  std::vector<std::string> notes;   // the session's own notes, in order
};

// Blocks until the run ends, and stands in for the user meanwhile by answering each approval with
// `options.allow`. `rx` must be subscribed before the run starts, or an early approval or the end
// itself could be missed.
RunEnd follow_run(CoreState& core, const std::string& session_id, util::BroadcastReceiver<ServerEvent>& rx,
                  const AgentToolOptions& options) {
  server::OwnSessions own(core, session_id);
  RunEnd end;
  // The quiet time counts from the last event of our own sessions. Events of other chats do not
  // move it, so a busy neighbour cannot hide that our run is gone.
  Clock::time_point last_own = Clock::now();
  for (;;) {
    auto r = rx.recv(last_own + options.quiet);
    if (r.is_timeout()) {
      // Silence alone is no failure: while the run is still registered, a new quiet period starts.
      // When it is no longer there, its final event did not arrive and waiting on would not end.
      if (core.runs.lookup(session_id)) {
        last_own = Clock::now();
        continue;
      }
      end.message = fmt::format("the run ended but its result was lost; see chat {} for the transcript", session_id);
      return end;
    }
    if (r.is_lagged()) {
      // The approvals whose events were dropped still wait for an answer.
      for (const auto& e : server::frontend::pending_approval_events(core)) {
        // Other chats' approvals are pending in the same list and are left to whoever runs them. A
        // RunFinished among the dropped events is not recovered here; the timeout above notices
        // that the run is gone.
        const auto* a = e.get<ev::ApprovalNeeded>();
        if (a && own.contains(a->session_id)) server::frontend::answer_approval(core, a->approval_id, options.allow, false);
      }
      continue;
    }
    if (r.is_closed()) {
      end.message = "the agent stopped";
      return end;
    }
    if (!r.ok() || !r.item) continue;
    const ServerEvent& event = *r.item;
    // Sub-agent sessions count as our own, so their approvals are answered too; without that a
    // sub-agent could wait for an answer while our run waits for it.
    if (!own.contains(event.session_id())) continue;
    last_own = Clock::now();
    if (const auto* a = event.get<ev::ApprovalNeeded>()) {
      server::frontend::answer_approval(core, a->approval_id, options.allow, false);
      if (!options.allow)
        end.denied.push_back(fmt::format("{}: {}", a->tool, util::utf8::prefix(a->detail, kDeniedDetailChars)));
    } else if (const auto* f = event.get<ev::RunFinished>()) {
      if (f->session_id != session_id) continue;  // a sub-agent's run ends inside ours
      end.ok = f->ok;
      end.message = f->message.value_or("");
      return end;
    } else if (const auto* n = event.get<ev::Note>()) {
      if (n->session_id == session_id) end.notes.push_back(n->text);
    }
  }
}

// Checks the arguments itself instead of relying on the client to follow the schemas. A missing or
// non-text name stays empty and ends as an unknown tool; null arguments count as none given.
Result<std::string> call_tool(const std::shared_ptr<CoreState>& core, const json& params,
                              const AgentToolOptions& options) {
  std::string name;
  json arguments = json::object();
  if (params.is_object()) {
    if (auto it = params.find("name"); it != params.end() && it->is_string()) name = it->get<std::string>();
    if (auto it = params.find("arguments"); it != params.end() && !it->is_null()) arguments = *it;
  }
  if (name == "run_task") {
    auto task = string_arg(arguments, "task");
    if (!task) return fail("`task` is required");
    return run_agent_tool(core, *task, false, options);
  }
  if (name == "ask") {
    auto question = string_arg(arguments, "question");
    if (!question) return fail("`question` is required");
    return run_agent_tool(core, *question, true, options);
  }
  if (name == "repo_map") {
    const std::string request = string_arg(arguments, "request").value_or("");
    // The paths and the request are captured by value, so the task on the other thread refers to
    // nothing in this frame.
    auto map = util::run_blocking([workspace = core->workspace, data_dir = core->data_dir, request] {
      return repomap::project_map_task(workspace, data_dir, request);
    });
    std::string text;
    // An exception from the task comes out of get(); caught here, it fails this one call and the
    // server goes on.
    try {
      text = map.get();
    } catch (const std::exception& e) {
      return tl::unexpected(Error(e.what()).context("project map task failed"));
    }
    const std::string_view trimmed = util::utf8::trim(text);
    if (trimmed.empty()) return std::string("The project has no files to map.");
    return std::string(trimmed);
  }
  return fail("unknown tool `{}` (run_task, ask, repo_map)", name);
}

json initialize_result(const CoreState& core, const json& params) {
  // A version sent as text is returned unchanged, without being compared with any list; the
  // default serves a client that sends none.
  json version = kDefaultProtocolVersion;
  if (params.is_object()) {
    if (auto it = params.find("protocolVersion"); it != params.end() && it->is_string()) version = *it;
  }
  return json{{"protocolVersion", version},
              {"capabilities", {{"tools", {{"listChanged", false}}}}},
              {"serverInfo", {{"name", kServerName}, {"version", kServerVersion}}},
              {"instructions", instructions(core)}};
}

// Writes all of `text`; the error is the system's reason.
Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take part of the text: if 4 of 10 bytes go out, the loop continues with the
    // other 6. An interrupted call is simply repeated.
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(Error(std::strerror(errno)).context("writing standard output"));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// One line of input: its text, or the mark of a line over the limit.
struct InputLine {
  // Empty when `oversized` is set.
  std::string text;
  bool oversized = false;
};

// Lines of a file descriptor, read through a fixed buffer. A line over
// `kMaxLine` bytes is never held whole: it is given once as `oversized`, and
// its bytes up to the next line feed are dropped as they come.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line without its "\n"; none at the end of input. A last line
  // without a line end counts as a line.
  Result<std::optional<InputLine>> next() {
    // The order of the steps matters: lines already buffered are given out first, then the limit
    // is checked, then the end of input, and a read comes last. Reading earlier could block while
    // a complete line is waiting.
    for (;;) {
      // Searching from scanned_ keeps a long line linear: when it arrives in 8 KiB pieces, each
      // piece is searched once.
      if (const auto nl = pending_.find('\n', scanned_); nl != std::string::npos) {
        const bool dropped = discarding_;
        // Catches a line whose last read brought both the excess and its line feed. The position
        // equals the line's length, so 8,388,608 bytes pass and one more does not.
        const bool over = nl > kMaxLine;
        std::string line = dropped || over ? std::string() : pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        // The remaining bytes may hold further lines, so the next search starts at the front.
        scanned_ = 0;
        discarding_ = false;
        if (dropped) continue;  // the end of a line already answered
        if (over) return std::optional<InputLine>(InputLine{{}, true});
        return std::optional<InputLine>(InputLine{std::move(line), false});
      }
      scanned_ = pending_.size();
      if (discarding_ || pending_.size() > kMaxLine) {
        // True for the read that first passes the limit, so the line is reported once. Later
        // rounds empty the buffer again without reporting, which keeps at most one read's bytes in
        // memory.
        const bool first = !discarding_;
        std::string().swap(pending_);  // gives the memory back
        scanned_ = 0;
        discarding_ = true;
        if (first) return std::optional<InputLine>(InputLine{{}, true});
      }
      if (ended_) {
        // Also the way out when input ends inside an oversized line: its bytes are gone from the
        // buffer and it was reported before.
        if (pending_.empty()) return std::optional<InputLine>();
        std::string line = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        return std::optional<InputLine>(InputLine{std::move(line), false});
      }
      char buf[kReadBuffer];
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return tl::unexpected(Error(std::strerror(errno)).context("reading standard input"));
      }
      if (n == 0) {
        // Does not return yet: the next round hands out a last line without a line feed, and the
        // call after that finds the buffer empty.
        ended_ = true;
      } else {
        pending_.append(buf, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  static constexpr std::size_t kMaxLine = mcp::kStdioMaxMessage;

  // Borrowed: the reader does not close it.
  int fd_;
  // Bytes read but not yet given out; one read can leave several lines here.
  std::string pending_;
  std::size_t scanned_ = 0;   // bytes of pending_ known to hold no "\n"
  bool discarding_ = false;   // the bytes up to the next "\n" belong to an oversized line
  bool ended_ = false;
};

// The answer's line. Its members are written in name order as a dump does,
// but the `id`, when given as text, is written as it came: a number the JSON
// reader keeps as a float would otherwise come back changed.
std::string answer_text(const json& answer, const std::optional<std::string>& id_text) {
  if (!id_text || !answer.is_object()) return util::json::dump(answer);
  std::string out = "{";
  for (const auto& [key, value] : answer.items()) {
    // Longer than the opening brace means a member is already written, so a comma is due.
    if (out.size() > 1) out += ',';
    out += util::json::dump(json(key));
    out += ':';
    out += key == "id" ? *id_text : util::json::dump(value);
  }
  out += '}';
  return out;
}

}  // namespace

// Missing, not text and blank all give none, so callers need one check. Otherwise the trimmed text
// is returned: "  fix it " becomes "fix it".
std::optional<std::string> string_arg(const json& arguments, std::string_view key) {
  if (!arguments.is_object()) return std::nullopt;
  const auto it = arguments.find(key);
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  const std::string_view text = util::utf8::trim(it->get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

json tool_list() {
  // The names and required arguments listed below must agree with call_tool, which compares and
  // checks them separately. A schema without `required` matches an argument that call_tool lets
  // default, as `request` does.
  const auto schema = [](json properties, std::optional<std::string> required) {
    json s{{"type", "object"}, {"properties", std::move(properties)}};
    if (required) s["required"] = json::array({*required});
    return s;
  };
  return json::array({
      json{{"name", "run_task"},
           {"description",
            "Give the tarnwick agent a coding task in its project folder: it reads, edits files and runs commands, "
            "checks its work, and reports what it did. Risky actions are denied unless the server was started with "
            "TARNWICK_AUTO_APPROVE=1."},
           {"inputSchema",
            schema({{"task", {{"type", "string"}, {"description", "What to do, in plain words."}}}}, "task")}},
      json{{"name", "ask"},
           {"description",
            "Ask the agent about the code in its project folder. Read-only (plan mode): it looks at the files and "
            "answers, changing nothing."},
           {"inputSchema", schema({{"question", {{"type", "string"}}}}, "question")}},
      json{{"name", "repo_map"},
           {"description",
            "The project's files and their main parts (functions, types), most relevant to the request first. Fast: "
            "no model call."},
           {"inputSchema",
            schema({{"request",
                     {{"type", "string"}, {"description", "What you are about to work on (ranks the files)."}}}},
                   std::nullopt)}},
  });
}

bool approval_policy_from_env() {
  // Denying wins when both variables are set, and with neither set the answer is also to deny.
  return config::env_flag("TARNWICK_AUTO_APPROVE") && !config::env_flag("TARNWICK_AUTO_DENY");
}

// Every call gets a new session, so nothing said in one call is known to the next. A run that did
// not succeed still returns what the agent wrote, as the error's text.
Result<std::string> run_agent_tool(const std::shared_ptr<CoreState>& core, std::string_view prompt, bool plan,
                                   const AgentToolOptions& options) {
  const std::string title = fmt::format("mcp: {}", util::utf8::prefix(prompt, kTitleChars));
  const db::Session session = TRY(main::create_startup_session(core->db, title));
  // Must come before the run starts, so that a plan run is in its read-only mode from its first
  // step.
  server::set_session_mode(*core, session.id, !plan);
  // Subscribed before the run starts, so none of its events is missed.
  auto rx = core->events.subscribe();
  server::run::start_run(core, session.id, prompt);
  const RunEnd end = follow_run(*core, session.id, rx, options);

  // The reply is taken from the database, not from events, so events dropped on the way do not
  // leave gaps in it.
  const auto messages =
      TRY(db::with_db(core->db, [id = session.id](const db::Db& d) { return db::load_messages(d, id); }));
  std::string answer;
  // Goes backwards to the newest assistant message and stops there, even if its text turns out
  // empty; earlier messages of the run are not reported.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role != "assistant") continue;
    answer = std::string(util::utf8::trim(reply_text(it->parts)));
    break;
  }
  if (!end.ok) answer += fmt::format("\n\n[the run did not finish: {}]", end.message);
  if (!end.denied.empty()) {
    answer += fmt::format(
        "\n\n[denied, nobody to approve them (start with TARNWICK_AUTO_APPROVE=1 to allow): {}]",
        fmt::join(end.denied, "; "));
  }
  for (const auto& note : end.notes) {
    // rfind with position 0 tests just the start of the note. The first match is added and the
    // rest are skipped.
    if (note.rfind(kCoChangePrefix, 0) != 0) continue;
    answer += "\n\n" + note;
    break;
  }
  answer += fmt::format("\n\n(chat {} in tarnwick)", session.id);
  // Decided last, so the error carries the same additions as a good answer: denials, note and chat
  // id.
  if (!end.ok) return tl::unexpected(Error(std::move(answer)));
  return answer;
}

// None means that nothing may be written for this line. The trimmed text parsed here is the same
// text `serve` searches for a float id, so the two must stay in step.
std::optional<json> answer_line(const std::shared_ptr<CoreState>& core, std::string_view line,
                                const AgentToolOptions& options) {
  const std::string_view text = util::utf8::trim(line);
  if (text.empty()) return std::nullopt;
  auto parsed = util::json::parse(text);
  // The id is null because an unparsed line has no id to give back.
  if (!parsed) return error_response(nullptr, kParseError, fmt::format("parse error: {}", parsed.error().one_line()));
  const json& request = *parsed;
  if (!request.is_object() || !request.contains("id")) return std::nullopt;  // a notification
  // Indexing a const object needs the key to be there; the `contains` test above ensures it.
  const json& id = request["id"];
  std::string method;
  if (auto it = request.find("method"); it != request.end() && it->is_string()) method = it->get<std::string>();
  // Stays null when absent, which the functions taking it treat like any other value that is not
  // an object.
  json params;
  if (auto it = request.find("params"); it != request.end()) params = *it;

  if (method == "initialize") return result_response(id, initialize_result(*core, params));
  if (method == "ping") return result_response(id, json::object());
  if (method == "tools/list") return result_response(id, json{{"tools", tool_list()}});
  if (method == "tools/call") return result_response(id, tool_result(call_tool(core, params, options)));
  return error_response(id, kMethodNotFound, fmt::format("method not found: {}", method));
}

Result<void> serve(const std::shared_ptr<CoreState>& core, int in, int out, const AgentToolOptions& options) {
  // Goes to standard error because standard output carries protocol lines, and a client would try
  // to parse this one.
  std::fprintf(stderr, "%s\n", std::string(kStartLine).c_str());
  std::fflush(stderr);
  LineReader reader(in);
  for (;;) {
    auto line = TRY(reader.next());
    // The end of input is the normal way to stop and counts as success.
    if (!line) return {};
    if (line->oversized) {
      const json answer = error_response(
          nullptr, kParseError,
          fmt::format("parse error: the message is over {} bytes; it was dropped", mcp::kStdioMaxMessage));
      TRY_VOID(write_all(out, util::json::dump(answer) + "\n"));
      // The oversized line costs one error answer; the reader drops the rest of it, and the next
      // message is served as usual.
      continue;
    }
    std::string& text = line->text;
    // Unlike a parse error, this is not answered: it ends the loop with an error.
    if (!util::utf8::is_valid(text)) return fail("stream did not contain valid UTF-8");
    // The reader removes "\n" alone, so a client that ends lines with "\r\n" leaves this byte
    // behind.
    if (!text.empty() && text.back() == '\r') text.pop_back();
    auto answer = answer_line(core, text, options);
    if (!answer) continue;
    // Filled just for ids parsed as floats; integers and strings come back through the normal
    // dump. The original text is needed because the parsed value no longer shows how the number
    // was written.
    std::optional<std::string> id_text;
    if (answer->is_object())
      if (auto id = answer->find("id"); id != answer->end() && id->is_number_float())
        id_text = mcp::float_id_text(util::utf8::trim(text));
    TRY_VOID(write_all(out, answer_text(*answer, id_text) + "\n"));
  }
}

// The approval policy is read once here and holds for the whole life of the server; the other
// options keep their defaults.
Result<void> run_front_end(const server::FrontEndContext& context) {
  AgentToolOptions options;
  options.allow = approval_policy_from_env();
  return serve(context.core, STDIN_FILENO, STDOUT_FILENO, options);
}

}  // namespace tarnwick::mcp_serve
