#include "engine/reply_repair.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/agent_loop.h"
#include "engine/tool_aliases.h"
#include "provider/text_tools.h"
#include "util/ids.h"
#include "util/utf8.h"

namespace tarnwick::server::agent_loop {

namespace {

constexpr std::array<std::string_view, 5> kInvisible = {"\u200B", "\u200C", "\u200D", "\u2060", "\uFEFF"};

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

template <std::size_t N>
bool contains_any(std::string_view hay, const std::array<std::string_view, N>& needles) {
  return std::any_of(needles.begin(), needles.end(), [&](std::string_view n) { return contains(hay, n); });
}

// Lower-cased, with the typographic apostrophe as a plain one.
std::string fold_for_phrases(std::string_view text) {
  std::string lower = util::utf8::to_lower(text);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    if (lower.compare(i, 3, "\u2019") == 0) {
      out += '\'';
      i += 3;
    } else {
      out += lower[i++];
    }
  }
  return out;
}

std::optional<AssembledCall> as_call(const std::optional<provider::TextToolCall>& parsed, std::size_t position) {
  if (!parsed) return std::nullopt;
  auto input = util::json::parse_ordered(util::json::dump(parsed->arguments));
  return AssembledCall{provider::text_call_id(position), parsed->name,
                       input ? std::move(*input) : ordered_json::object()};
}

}  // namespace

std::string mend_json(std::string_view args) {
  bool in_string = false;
  bool escaped = false;
  std::vector<char> closers;
  for (char c : args) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[') {
      closers.push_back(']');
    } else if (c == '{') {
      closers.push_back('}');
    } else if ((c == ']' || c == '}') && !closers.empty()) {
      closers.pop_back();
    }
  }
  std::string out(args);
  if (!in_string && closers.empty()) return out;
  if (in_string && escaped) out.pop_back();  // a backslash that escapes nothing
  if (in_string) out += '"';
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t' || out.back() == '\n' || out.back() == '\r'))
    out.pop_back();
  if (!out.empty() && out.back() == ',') out.pop_back();
  for (auto it = closers.rbegin(); it != closers.rend(); ++it) out += *it;
  return out;
}

ordered_json call_input(std::string_view name, std::string_view args, bool cut_off) {
  if (util::utf8::is_blank(args)) return ordered_json::object();
  if (auto v = util::json::parse_ordered(args)) return std::move(*v);
  static constexpr std::array<std::string_view, 5> kMendable = {"ask_user", "read", "list", "glob", "grep"};
  if (cut_off && std::find(kMendable.begin(), kMendable.end(), name) != kMendable.end()) {
    if (auto v = util::json::parse_ordered(mend_json(args))) return std::move(*v);
  }
  ordered_json raw = ordered_json::object();
  raw["raw"] = std::string(args);
  return raw;
}

std::vector<AssembledCall> assemble_calls(const std::vector<CallSlot>& slots, bool cut_off) {
  std::vector<AssembledCall> calls;
  calls.reserve(slots.size());
  for (const auto& s : slots) {
    calls.push_back({s.id.empty() ? db::new_id("call") : s.id, s.name, call_input(s.name, s.arguments, cut_off)});
  }
  return calls;
}

std::string without_invisible(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool skipped = false;
    for (auto inv : kInvisible) {
      if (text.substr(i, inv.size()) == inv) {
        i += inv.size();
        skipped = true;
        break;
      }
    }
    if (!skipped) out += text[i++];
  }
  return out;
}

bool is_error_reply(std::string_view text) {
  const std::string_view t = util::utf8::trim(text);
  return t.starts_with("[Error: HTTP") && t.ends_with(']');
}

bool is_raw_input(const ordered_json& input) {
  return input.is_object() && input.size() == 1 && input.contains("raw");
}

std::optional<TextCalls> take_text_calls(std::string_view text,
                                         const std::function<bool(std::string_view)>& offered) {
  constexpr std::string_view kOpen = "<tool_call>";
  constexpr std::string_view kClose = "</tool_call>";
  std::vector<AssembledCall> calls;
  std::string rest;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find(kOpen, pos);
    if (open == std::string_view::npos) {
      rest.append(text.substr(pos));
      break;
    }
    const std::size_t body_start = open + kOpen.size();
    const std::size_t close = text.find(kClose, body_start);
    const std::size_t body_end = close == std::string_view::npos ? text.size() : close;
    const std::size_t block_end = close == std::string_view::npos ? text.size() : close + kClose.size();
    rest.append(text.substr(pos, open - pos));
    if (auto call = as_call(provider::parse_text_tool_calls(text.substr(body_start, body_end - body_start), offered),
                            calls.size())) {
      calls.push_back(std::move(*call));
    } else {
      rest.append(text.substr(open, block_end - open));  // stays as it stood
    }
    pos = block_end;
  }
  if (calls.empty()) {
    rest.assign(text);
    std::size_t from = 0;
    for (;;) {
      const std::size_t marker = rest.find("CALL", from);
      if (marker == std::string::npos) break;
      const std::size_t line_end = std::min(rest.find('\n', marker), rest.size());
      const std::size_t brace = rest.find('{', marker + 4);
      std::optional<AssembledCall> call;
      std::size_t obj_end = 0;
      if (brace != std::string::npos && brace < line_end) {
        if (auto obj = provider::find_json_object(rest, brace)) {
          call = as_call(provider::parse_text_tool_calls(*obj, offered), calls.size());
          obj_end = brace + obj->size();
        }
      }
      if (!call) {
        from = marker + 4;
        continue;
      }
      calls.push_back(std::move(*call));
      rest.erase(marker, obj_end - marker);
      from = 0;
    }
    const std::string_view trimmed = util::utf8::trim(rest);
    if (!trimmed.empty() && trimmed.front() == '{') {
      if (auto obj = provider::find_json_object(trimmed, 0); obj && obj->size() == trimmed.size()) {
        if (auto call = as_call(provider::parse_text_tool_calls(*obj, offered), calls.size())) {
          calls.push_back(std::move(*call));
          rest.clear();
        }
      }
    }
  }
  if (calls.empty()) return std::nullopt;
  TextCalls out;
  const std::string_view trimmed = util::utf8::trim(rest);
  out.untrimmed_lead = trimmed.empty() ? rest.size() : static_cast<std::size_t>(trimmed.data() - rest.data());
  out.text = std::string(trimmed);
  out.calls = std::move(calls);
  return out;
}

std::string cut_off_result(const ordered_json& input) {
  if (input.is_object() && input.contains("raw") && input["raw"].is_string()) {
    return fmt::format(
        "not run, nothing was saved: this call's arguments stopped after {} characters, before they were complete "
        "(your reply hit the output token limit). The call format was fine; the call was too big. Send less per "
        "call: split big content into several files, each written in its own call of at most about 250 lines, and "
        "for a file that is still too big write its first part, then add the rest with edit.",
        util::utf8::count(input["raw"].get_ref<const std::string&>()));
  }
  return "not run: another call in the same reply was cut off by the output token limit. Send it again on its own.";
}

bool announced_not_done(std::string_view text) {
  static constexpr std::array<std::string_view, 14> kAnnounce = {
      "i'll ",       "i will ",   "let me ",      "let's ",      "i'm going to ", "i am going to ", "now i'll ",
      "now i will ", "next, i",   "next i",       "first, i",    "now let me ",   "now, let me ",   "i'll now "};
  static constexpr std::array<std::string_view, 3> kQuestion = {"let me know", "would you like", "do you want"};
  const std::string cleaned = without_invisible(text);
  const std::string_view t = util::utf8::trim(cleaned);
  if (t.empty() || t.back() == '?' || util::utf8::count(t) > 1500) return false;
  const std::string lower = fold_for_phrases(t);
  if (contains_any(lower, kQuestion)) return false;
  if (lower.back() == ':') return true;
  auto starts_announcing = [&](std::string_view s) {
    return std::any_of(kAnnounce.begin(), kAnnounce.end(), [&](std::string_view p) { return s.starts_with(p); });
  };
  auto piece_matches = [&](std::string_view piece) {
    const std::string_view p = util::utf8::trim(piece);
    if (starts_announcing(p)) return true;
    std::size_t cut = std::string_view::npos;
    for (std::string_view sep : {std::string_view(","), std::string_view(";"), std::string_view("\u2014")}) {
      const std::size_t at = p.rfind(sep);
      if (at != std::string_view::npos && (cut == std::string_view::npos || at + sep.size() > cut))
        cut = at + sep.size();
    }
    return cut != std::string_view::npos && starts_announcing(util::utf8::trim(p.substr(cut)));
  };
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  const std::string_view all = lower;
  for (std::size_t i = 0; i <= all.size(); ++i) {
    if (i == all.size() || all[i] == '.' || all[i] == '!' || all[i] == '\n') {
      pieces.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  const std::size_t n = pieces.size();
  if (n >= 1 && piece_matches(pieces[n - 1])) return true;
  return n >= 2 && piece_matches(pieces[n - 2]);
}

bool claims_no_access(std::string_view text) {
  static constexpr std::array<std::string_view, 11> kNoAccess = {
      "can't see",         "cannot see",     "can't read",      "cannot read",  "can't access", "cannot access",
      "don't have access", "do not have access", "unable to access", "unable to read", "no access to"};
  static constexpr std::array<std::string_view, 8> kObject = {"file",   "folder",  "director", "local",
                                                              "computer", "system", "project",  "repo"};
  static constexpr std::array<std::string_view, 5> kRequest = {"paste", "upload", "share", "provide", "send me"};
  const std::string lower = fold_for_phrases(without_invisible(text));
  if (util::utf8::count(lower) > 2500) return false;
  return contains_any(lower, kNoAccess) && contains_any(lower, kObject) && contains_any(lower, kRequest);
}

Nudge choose_nudge(std::string_view text, bool cut_off, bool build_mode, bool tools_offered, std::uint32_t nudges) {
  if (nudges >= kMaxNudges) return Nudge::none;
  if (cut_off) return util::utf8::is_blank(text) ? Nudge::none : Nudge::cut_off;
  if (build_mode && announced_not_done(text)) return Nudge::go_ahead;
  if (tools_offered && claims_no_access(text)) return Nudge::files_reminder;
  return Nudge::none;
}

std::string files_reminder_text(const std::filesystem::path& folder) {
  return fmt::format(
      "[app] You can see the files: you have tools (list, glob, grep, read) that work in the project folder {}. Do "
      "not ask the user to paste or upload anything. Use the tools now to do what was asked.",
      folder.string());
}

RepairedReply repair_reply(CoreState& core, const std::string& session_id, RawReply raw,
                           const std::vector<std::string>& offered, std::uint32_t& retries) {
  RepairedReply out;
  out.cut_off = raw.finish && *raw.finish == "length";
  out.broke_off = raw.broke_off;
  out.reasoning = std::move(raw.reasoning);
  out.calls = assemble_calls(raw.slots, out.cut_off);
  out.text = std::move(raw.text);
  out.sent = std::min(raw.sent, out.text.size());

  if (std::any_of(kInvisible.begin(), kInvisible.end(), [&](std::string_view c) { return contains(out.text, c); })) {
    const std::size_t sent = without_invisible(std::string_view(out.text).substr(0, out.sent)).size();
    out.text = without_invisible(out.text);
    out.sent = std::min(sent, out.text.size());
  }

  if (out.calls.empty()) {
    if (is_error_reply(out.text)) {
      out.error_reply = true;
      return out;
    }
    if (auto found = take_text_calls(out.text, tool_aliases::offered_names_predicate(offered))) {
      // What is shown stays shown when the kept text begins with it; a call
      // that was already shown as text is taken back and the kept text shown.
      const std::string_view shown = util::utf8::trim(std::string_view(out.text).substr(0, out.sent));
      if (found->text.starts_with(shown)) {
        if (found->text.size() > shown.size()) emit_assistant_delta(core, session_id, found->text.substr(shown.size()));
      } else {
        emit_reply_retracted(core, session_id, out.text, out.sent);
        if (!found->text.empty()) emit_assistant_delta(core, session_id, found->text);
      }
      out.text = std::move(found->text);
      out.calls = std::move(found->calls);
      out.sent = out.text.size();
    }
  }
  // Held-back text is stored, so it is shown too (also beside native calls).
  if (out.sent < out.text.size()) {
    emit_assistant_delta(core, session_id, out.text.substr(out.sent));
    out.sent = out.text.size();
  }

  bool marked = false;
  if (out.cut_off) {
    emit_note(core, session_id, "the model's reply was cut off by its output token limit");
    if (out.calls.empty()) out.text += "\n\n[reply cut off: the model reached its output token limit]";
    marked = true;
  }
  if (out.broke_off) {
    emit_note(core, session_id,
              fmt::format("the connection broke off {} time(s) — keeping the part of the reply that arrived",
                          retries == 0 ? 1u : retries));
    if (out.calls.empty()) out.text += "\n\n[reply broke off: the connection dropped mid-reply; the part that arrived is kept]";
    marked = true;
  } else {
    retries = 0;
  }
  out.cut_off_args = std::any_of(out.calls.begin(), out.calls.end(), [](const auto& c) { return is_raw_input(c.input); });
  if (out.cut_off_args && !marked) {
    emit_note(core, session_id, "a tool call arrived with cut-off arguments — asking the model for smaller pieces");
  }
  return out;
}

std::vector<db::Part> assistant_parts(const RepairedReply& reply) {
  std::vector<db::Part> parts;
  if (!reply.reasoning.empty()) parts.push_back(db::Part::reasoning(reply.reasoning));
  if (!reply.text.empty()) parts.push_back(db::Part::text(reply.text));
  for (const auto& c : reply.calls) parts.push_back(db::Part::tool_call(c.id, c.name, c.input));
  return parts;
}

Result<void> save_cut_off_calls(CoreState& core, const std::string& session_id, const RepairedReply& reply) {
  TRY_VOID(save_message(core, session_id, "assistant", assistant_parts(reply)));
  for (const auto& c : reply.calls) {
    TRY_VOID(save_message(core, session_id, "tool", {db::Part::tool_result(c.id, cut_off_result(c.input), true)}));
  }
  return {};
}

Result<void> save_files_reminder(CoreState& core, const std::string& session_id, const std::filesystem::path& folder) {
  return save_message(core, session_id, "user", {db::Part::text(files_reminder_text(folder))});
}

}  // namespace tarnwick::server::agent_loop
