/*
 * Builds the message list for a model request from a session's stored messages, and renders
 * message parts as short text. `build_messages` loads the rows, the limit and the role setting;
 * `build_from_stored` converts the rows and passes one list through steps that change it.
 * `pair_and_merge` comes before the trimming and the reminder, which work on its paired results
 * and joined user texts. `cut_line` and `parts_to_text` stand apart from that path. Nothing is
 * kept between calls, and the stored messages stay unchanged.
 */
#include "engine/message_build.h"

#include <fmt/format.h>

#include <map>
#include <optional>

#include "core/markers.h"
#include "engine/core_state.h"
#include "provider/probes.h"
#include "util/ascii.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::server::prompt {

using provider::ChatMsg;
using provider::ToolCallReq;

namespace {

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Step 2: one stored message becomes zero or more chat messages.
Result<void> convert(const db::Message& m, std::vector<ChatMsg>& out) {
  // Text parts are joined without a separator, and a user message without text still yields an
  // empty one.
  if (m.role == "user") {
    std::string text;
    for (const auto& p : m.parts)
      if (const auto* t = std::get_if<db::Part::Text>(&p.value)) text += t->text;
    out.push_back(ChatMsg::user(std::move(text)));
  } else if (m.role == "assistant") {
    // Only text and tool calls are picked up here, so reasoning parts do not go back to the model.
    ChatMsg msg{"assistant", {}, {}, {}};
    std::string text;
    std::vector<ToolCallReq> calls;
    for (const auto& p : m.parts) {
      if (const auto* t = std::get_if<db::Part::Text>(&p.value)) {
        text += t->text;
      } else if (const auto* c = std::get_if<db::Part::ToolCall>(&p.value)) {
        ToolCallReq req;
        req.id = c->id;
        req.function.name = c->name;
        try {
          req.function.arguments = util::json::dump(c->input);
        } catch (const std::exception& e) {
          // One call that cannot be written fails the whole build, not just this message.
          return fail("tool call input could not be written as JSON: {}", e.what());
        }
        calls.push_back(std::move(req));
      }
    }
    // Content and calls stay unset when empty, so a message that only calls tools has no content
    // at all.
    if (!text.empty()) msg.content = std::move(text);
    if (!calls.empty()) msg.tool_calls = std::move(calls);
    out.push_back(std::move(msg));
  } else if (m.role == "system") {
    for (const auto& p : m.parts)
      if (const auto* t = std::get_if<db::Part::Text>(&p.value)) out.push_back(ChatMsg::system(t->text));
  } else if (m.role == "tool") {
    // One stored tool message may hold several results; each becomes a message of its own.
    // `drop_followed_skills` later recognises failures by the "[error]" prefix set here.
    for (const auto& p : m.parts)
      if (const auto* r = std::get_if<db::Part::ToolResult>(&p.value))
        out.push_back(ChatMsg::tool(r->tool_id, r->is_error ? "[error]\n" + r->output : r->output));
  }
  return {};
}

// Step 3.
std::vector<ChatMsg> pair_and_merge(std::vector<ChatMsg>&& converted) {
  std::vector<ChatMsg> result;
  result.reserve(converted.size() + 1);
  // Ids of calls still waiting for a result. Chat APIs expect every tool call to be answered
  // before the conversation goes on, so any message other than a tool result first closes the open
  // ones.
  std::vector<std::string> pending;
  bool only_system = true;
  for (auto& msg : converted) {
    if (msg.role != "tool") flush_interrupted_calls(result, pending);
    if (msg.role == "tool") {
      const std::string& id = msg.tool_call_id.value();
      auto it = std::find(pending.begin(), pending.end(), id);
      // A result without an open call is dropped. That covers a second result for the same id, and
      // one that arrives after its call was closed as interrupted.
      if (it == pending.end()) continue;
      pending.erase(it);
      result.push_back(std::move(msg));
    } else if (msg.role == "assistant") {
      const bool has_calls = msg.tool_calls.has_value() && !msg.tool_calls->empty();
      // A blank assistant message without calls disappears, so the user messages around it become
      // neighbours and are merged.
      if (!has_calls && util::utf8::trim(msg.content.value_or("")).empty()) continue;
      if (has_calls)
        for (const auto& c : *msg.tool_calls) pending.push_back(c.id);
      result.push_back(std::move(msg));
    } else if (msg.role == "system") {
      // System messages at the start fold into the first one. Later ones become user text marked
      // "[system note]", so the result holds at most one system message, at its front.
      if (only_system) {
        if (result.empty()) {
          result.push_back(std::move(msg));
        } else {
          auto& first = result.front();
          first.content = fmt::format("{}\n\n{}", first.content.value_or(""), msg.content.value_or(""));
        }
        continue;  // still only system messages
      }
      append_user_text(result, fmt::format("[system note]\n{}", msg.content.value_or("")));
    } else if (msg.role == "user") {
      append_user_text(result, msg.content.value_or(""));
    }
    // Judged by what was kept: a dropped message does not end the opening run of system messages.
    if (!result.empty() && result.back().role != "system") only_system = false;
  }
  // Closes calls left open by a conversation that ends in the middle of a tool round.
  flush_interrupted_calls(result, pending);
  return result;
}

// Step 4: the normalised path when a "read" call reads a skill file.
std::optional<std::string> skill_path(const ToolCallReq& call) {
  if (call.function.name != "read") return std::nullopt;
  auto args = util::json::parse(call.function.arguments);
  if (!args || !args->is_object()) return std::nullopt;
  auto it = args->find("path");
  if (it == args->end() || !it->is_string()) return std::nullopt;
  std::string path = it->get<std::string>();
  // Makes both path styles comparable: "C:\Skills\Git\SKILL.md" becomes "c:/skills/git/skill.md"
  // and matches "/skill.md".
  for (char& c : path) c = c == '\\' ? '/' : util::ascii_lower(c);
  const bool skill = ends_with(path, "/skill.md") || path == "skill.md" ||
                     (path.find("/skills/") != std::string::npos && ends_with(path, ".md"));
  if (!skill) return std::nullopt;
  return path;
}

void drop_followed_skills(std::vector<ChatMsg>& list) {
  std::map<std::string, std::string> reads;  // call id -> normalised path
  for (const auto& m : list) {
    if (m.role != "assistant" || !m.tool_calls) continue;
    for (const auto& c : *m.tool_calls)
      if (auto p = skill_path(c)) reads.insert_or_assign(c.id, std::move(*p));
  }
  if (reads.empty()) return;
  // Walk backwards, counting the assistant messages after each position and
  // whether a real user message follows.
  std::size_t assistants_after = 0;
  bool user_after = false;
  for (std::size_t i = list.size(); i-- > 0;) {
    auto& m = list[i];
    if (m.role == "tool" && m.tool_call_id) {
      auto it = reads.find(*m.tool_call_id);
      // A failed read keeps its text. A successful one is replaced once three assistant messages
      // or a user message follow it; with only two assistant messages after it, the text stays.
      if (it != reads.end() && !starts_with(m.content.value_or(""), "[error]") &&
          (assistants_after >= 3 || user_after)) {
        m.content = fmt::format(
            "[app] The skill file {} was read here and followed in the steps after it. Its text is left out now to "
            "save tokens: read it again if you need its details.",
            it->second);
      }
    }
    // Counted after the check above, so the numbers cover only messages behind the current
    // position.
    if (m.role == "assistant") ++assistants_after;
    // Texts opening with the app's own marker do not count as the user moving on.
    if (m.role == "user" && !starts_with(m.content.value_or(""), markers::kApp)) user_after = true;
  }
}

bool above_90(const std::vector<ChatMsg>& list, std::uint64_t limit) {
  // Tool specs are not measured here; a fixed 2500 is added instead. With a limit of 10000 the
  // threshold is 9000, so trimming starts when the messages alone are estimated above 6500.
  const std::uint64_t est = estimate_tokens(list, {}) + 2500;
  return est * 10 > limit * 9;
}

void fit_tool_output(std::vector<ChatMsg>& list, std::uint64_t limit) {
  // A limit of 0 means that no context size is known, and nothing is cut.
  if (limit == 0 || !above_90(list, limit)) return;
  std::vector<std::size_t> tools;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i].role == "tool") tools.push_back(i);
  struct Round {
    std::size_t keep_newest;
    std::size_t cap;
  };
  // The first round spares the five newest outputs, the second none. With eight tool messages, the
  // oldest three are cut to 1500 characters, and only if that is not enough are all eight cut to
  // 600.
  for (const Round r : {Round{5, 1500}, Round{0, 600}}) {
    const std::size_t n = tools.size() > r.keep_newest ? tools.size() - r.keep_newest : 0;
    for (std::size_t k = 0; k < n; ++k) {
      auto& content = list[tools[k]].content;
      if (!content || util::utf8::count(*content) <= r.cap) continue;
      std::string cut(util::utf8::prefix(*content, r.cap));
      cut += kShortenedNote;
      content = std::move(cut);
    }
    if (!above_90(list, limit)) return;
  }
}

void add_reminder(std::vector<ChatMsg>& list) {
  std::optional<std::size_t> newest;
  for (std::size_t i = list.size(); i-- > 0;)
    if (list[i].role == "user") {
      newest = i;
      break;
    }
  // At least 13 messages must follow the newest user message, the app's own included. In a list of
  // 20, a user message at index 6 has 13 after it and triggers the reminder; at index 7 it does
  // not.
  if (!newest || list.size() - *newest - 1 < 13) return;
  for (std::size_t i = list.size(); i-- > 0;) {
    if (list[i].role != "user") continue;
    const std::string_view content = list[i].content ? std::string_view(*list[i].content) : std::string_view();
    // The quoted task comes from the newest user message that is not the app's own; when there is
    // none, no reminder is added.
    if (starts_with(util::utf8::trim_left(content), markers::kApp)) continue;
    const std::string task(util::utf8::prefix(util::utf8::trim(content), 240));
    list.push_back(ChatMsg::user(
        fmt::format("[app] Reminder of the task you are working on: \"{}\". Continue it; do not start over.", task)));
    return;
  }
}

void add_summary_marker(std::vector<ChatMsg>& list) {
  for (const auto& m : list)
    if (m.role == "user") return;
  // The marker goes behind a leading system message, which has to stay first.
  const auto pos = !list.empty() && list.front().role == "system" ? 1 : 0;
  list.insert(list.begin() + pos, ChatMsg::user(std::string(kSummaryMarker)));
}

}  // namespace

void flush_interrupted_calls(std::vector<ChatMsg>& messages, std::vector<std::string>& pending) {
  // The ids are moved out, so the list must be cleared before `pending` is used again.
  for (auto& id : pending) messages.push_back(ChatMsg::tool(std::move(id), std::string(kInterruptedResult)));
  pending.clear();
}

void append_user_text(std::vector<ChatMsg>& messages, const std::string& text) {
  // Joining to the last user message keeps two user messages from standing side by side.
  if (!messages.empty() && messages.back().role == "user") {
    auto& last = messages.back();
    last.content = fmt::format("{}\n\n{}", last.content.value_or(""), text);
    return;
  }
  messages.push_back(ChatMsg::user(text));
}

std::uint64_t estimate_tokens(const std::vector<ChatMsg>& messages, const std::vector<provider::ToolSpec>& tools) {
  std::uint64_t bytes = 0;
  try {
    ordered_json list = ordered_json::array();
    for (const auto& t : tools) list.push_back(provider::to_json(t));
    bytes += util::json::dump(list).size();
  } catch (const std::exception&) {
    // a list that cannot be written counts 0
  }
  for (const auto& m : messages) {
    // Counts bytes, not characters, plus a fixed share per message: a user message of 88 bytes
    // counts 4 + 88 + 8 = 100. Three bytes make one token, so text outside ASCII weighs more.
    bytes += m.role.size() + (m.content ? m.content->size() : 0) + 8;
    if (m.tool_calls)
      for (const auto& c : *m.tool_calls) bytes += c.function.name.size() + c.function.arguments.size() + 16;
  }
  return bytes / 3;
}

void apply_no_system_role(std::vector<ChatMsg>& messages, provider::SystemRole role) {
  system_to_user_note(messages, role);
}

void apply_no_system_role(std::vector<ChatMsg>& messages, const CoreState& core) {
  apply_no_system_role(messages, core.provider ? core.provider->system_role.load() : provider::SystemRole::untested);
}

std::uint64_t context_limit(const CoreState& core) {
  // A configured size wins over the provider's. Without either the answer is 0, which turns off
  // `fit_tool_output`.
  if (core.config.agent.context_tokens != 0) return core.config.agent.context_tokens;
  return core.provider ? core.provider->context_window.load() : 0;
}

BuildContext build_context(const CoreState& core) {
  // Limit and role are read once here, so one build works with the same values throughout.
  BuildContext ctx;
  ctx.limit = context_limit(core);
  ctx.system_role = core.provider ? core.provider->system_role.load() : provider::SystemRole::untested;
  return ctx;
}

Result<std::vector<ChatMsg>> build_from_stored(const std::vector<db::Message>& stored, const std::string& system_prompt,
                                               const BuildContext& ctx) {
  std::vector<ChatMsg> converted;
  converted.reserve(stored.size() + 1);
  // The prompt goes in first, so system messages at the start of the stored ones are appended to
  // it.
  converted.push_back(ChatMsg::system(system_prompt));
  for (const auto& m : stored) TRY_VOID(convert(m, converted));
  auto list = pair_and_merge(std::move(converted));
  // Runs before the size check, since leaving out old skill texts may already bring the list under
  // the limit.
  drop_followed_skills(list);
  fit_tool_output(list, ctx.limit);
  // Must come before the summary marker, which is itself a user message and would be taken as the
  // newest one.
  add_reminder(list);
  add_summary_marker(list);
  apply_no_system_role(list, ctx.system_role);
  return list;
}

Result<std::vector<ChatMsg>> build_messages(CoreState& core, const std::string& session_id,
                                            const std::string& system_prompt) {
  auto stored = db::with_db(core.db, [session_id](const db::Db& db) { return db::load_messages(db, session_id); });
  if (!stored) return tl::unexpected(std::move(stored.error()));
  return build_from_stored(*stored, system_prompt, build_context(core));
}

std::string cut_line(std::string_view text, std::size_t n) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\n') c = ' ';
  if (util::utf8::count(flat) <= n) return flat;
  std::string out(util::utf8::prefix(flat, n));
  // The ellipsis is added to the `n` characters: "ab\ncdef" with `n` = 5 gives "ab cd…".
  out += "…";
  return out;
}

std::string parts_to_text(const std::vector<db::Part>& parts, const PartCaps& caps) {
  std::string out;
  bool first = true;
  auto add = [&](std::string piece) {
    // A flag rather than a test for empty output, so an empty first piece still gets its
    // separator.
    if (!first) out += ' ';
    first = false;
    out += piece;
  };
  for (const auto& p : parts) {
    if (const auto* t = std::get_if<db::Part::Text>(&p.value)) {
      add(cut_line(t->text, caps.text));
    } else if (const auto* r = std::get_if<db::Part::Reasoning>(&p.value)) {
      // A cap of 0 leaves reasoning out altogether, where the other caps only shorten.
      if (caps.reasoning != 0) add("✻ " + cut_line(r->text, caps.reasoning));
    } else if (const auto* c = std::get_if<db::Part::ToolCall>(&p.value)) {
      // The cap covers the whole bracketed text, so a long call can lose its closing bracket. For
      // results below, only the output is cut and the bracket stays.
      add(cut_line(fmt::format("[call {} {}]", c->name, util::json::dump(c->input)), caps.call));
    } else if (const auto* res = std::get_if<db::Part::ToolResult>(&p.value)) {
      add(fmt::format("[result {} {}]", res->is_error ? "err" : "ok", cut_line(res->output, caps.result)));
    }
  }
  return out;
}

}  // namespace tarnwick::server::prompt
