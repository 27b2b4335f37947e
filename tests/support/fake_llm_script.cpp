/*
 * Turns a JSON script into the Script, Rule and Response values that tell the fake server how to
 * answer, and maps request paths to endpoints. File text passes through load_script_file,
 * parse_script_text and parse_script, which hands each part to a helper along with its place, so
 * an error can start with "rules[2].status". Code built on ObjectReader checks for an object,
 * reads members into a default-built value, then calls finish to refuse leftovers. A member left
 * out keeps its field's default. TRY and TRY_VOID end the parse at the first error. The *_response
 * functions build a Response directly from C++ values, without JSON.
 */
#include "fake_llm_script.h"

#include <fstream>
#include <initializer_list>
#include <sstream>

#include <fmt/format.h>

namespace tarnwick::fake_llm {

// These spellings are also the ones scripts use in a rule's "endpoint" member, because
// endpoint_from_name searches through this function. Changing one changes the script format.
std::string_view endpoint_name(Endpoint e) {
  switch (e) {
    case Endpoint::chat_completions: return "chat_completions";
    case Endpoint::messages: return "messages";
    case Endpoint::decisions: return "decisions";
    case Endpoint::models: return "models";
    case Endpoint::running_models: return "running_models";
    case Endpoint::unknown: return "unknown";
  }
  // Reached only if e holds a value outside the enumerators above.
  return "unknown";
}

// Inverts endpoint_name by trying each endpoint in turn, with an exact, case-sensitive comparison.
// A new enumerator must be added to this list too, or scripts cannot name it; the error text in
// parse_match repeats the names as well.
std::optional<Endpoint> endpoint_from_name(std::string_view name) {
  for (Endpoint e : {Endpoint::chat_completions, Endpoint::messages, Endpoint::decisions,
                     Endpoint::models, Endpoint::running_models, Endpoint::unknown}) {
    if (endpoint_name(e) == name) return e;
  }
  return std::nullopt;
}

// Looks only at the end of the path, so any prefix is accepted: "/v1/chat/completions/" loses its
// last slash and then matches "/chat/completions". A lone "/" is kept and gives unknown. The path
// must come without a query, since "/messages?x=1" ends in none of the tails.
Endpoint endpoint_for_path(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // The size check comes first because the subtraction would wrap around for a path shorter than
  // the tail. No tail here is the end of another, so the order of the tests below does not affect
  // the result.
  auto ends = [&](std::string_view tail) {
    // The tail must start a path segment: "/xmessages" is not "/messages".
    return path.size() >= tail.size() && path.substr(path.size() - tail.size()) == tail;
  };
  if (ends("/chat/completions")) return Endpoint::chat_completions;
  if (ends("/api/ps")) return Endpoint::running_models;
  if (ends("/messages")) return Endpoint::messages;
  if (ends("/decisions")) return Endpoint::decisions;
  if (ends("/models")) return Endpoint::models;
  return Endpoint::unknown;
}

namespace {

// Reads one JSON object strictly: every member must be read (or be listed
// as known) and have the expected type. Errors name the member's place.
class ObjectReader {
 public:
  // Keeps a reference to the JSON value, so the value must outlive the reader. Nothing is checked
  // here; callers make sure it is an object before reading members.
  ObjectReader(const json& value, std::string where) : value_(value), where_(std::move(where)) {}

  Result<void> require_object() const {
    if (!value_.is_object()) {
      return fail("{}: expected an object, found {}", where_, util::json::type_name(value_));
    }
    return {};
  }

  // Marks the key as known even when it is absent, which is how finish later tells expected
  // members from misspelled ones. Returns null for an absent member; a member whose value is JSON
  // null still gives a non-null pointer.
  const json* find(std::string_view key) {
    seen_.emplace_back(key);
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }

  // Builds the dotted path for error messages: where "rules[0]" and key "usage" give
  // "rules[0].usage". The top-level reader has an empty where_, so there the key stands alone
  // without a leading dot.
  std::string place(std::string_view key) const {
    return where_.empty() ? std::string(key) : fmt::format("{}.{}", where_, key);
  }

  // An absent member is a success that leaves out untouched, so defaults survive. The other typed
  // readers below follow the same rule; an explicit null is a type error here, not an absence.
  Result<void> read_string(std::string_view key, std::string& out) {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return type_error(key, "a string", *v);
    out = v->get<std::string>();
    return {};
  }
  Result<void> read_string(std::string_view key, std::optional<std::string>& out) {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_string()) return type_error(key, "a string", *v);
    out = v->get<std::string>();
    return {};
  }
  Result<void> read_bool(std::string_view key, bool& out) {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return type_error(key, "true or false", *v);
    out = v->get<bool>();
    return {};
  }
  // Both tests are needed: parsed JSON text stores 3 as unsigned, but a json value built in C++
  // from an int is stored as signed. Negative numbers and fractions, including 3.0, are refused.
  template <typename T>
  Result<void> read_uint(std::string_view key, T& out) {
    const json* v = find(key);
    if (!v) return {};
    if (v->is_number_unsigned() ||
        (v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
      out = static_cast<T>(v->get<std::uint64_t>());
      return {};
    }
    return type_error(key, "a non-negative integer", *v);
  }
  // Presence is looked up separately because the plain overload reports success for an absent
  // member too. Without the check, out would be set to 0 instead of staying empty.
  template <typename T>
  Result<void> read_uint(std::string_view key, std::optional<T>& out) {
    T tmp{};
    bool present = value_.contains(key);
    TRY_VOID(read_uint(key, tmp));
    if (present) out = tmp;
    return {};
  }
  // Reads a count of milliseconds through read_uint, so negative delays are refused. As ms starts
  // at 0, the presence check keeps an absent member from overwriting a non-zero default.
  Result<void> read_millis(std::string_view key, Millis& out) {
    std::uint64_t ms = 0;
    bool present = value_.contains(key);
    TRY_VOID(read_uint(key, ms));
    if (present) out = Millis(static_cast<Millis::rep>(ms));
    return {};
  }
  // Whole numbers are accepted as well, so 1 is read as 1.0. No range is enforced, even for
  // members that hold a confidence or probability.
  Result<void> read_number(std::string_view key, std::optional<double>& out) {
    const json* v = find(key);
    if (!v) return {};
    if (!v->is_number()) return type_error(key, "a number", *v);
    out = v->get<double>();
    return {};
  }
  // Text as given, or any other JSON value written compactly.
  Result<void> read_text_or_json(std::string_view key, std::string& out) {
    // A string is copied without being checked as JSON, so a script can supply deliberately broken
    // argument text. An object such as {"a": 1} is serialized instead, and a JSON null counts as a
    // value to write, not as an absent member.
    const json* v = find(key);
    if (!v) return {};
    out = v->is_string() ? v->get<std::string>() : util::json::dump(*v);
    return {};
  }
  // Goes through a temporary so that an absent member leaves out empty, which differs from a
  // member present as the empty string.
  Result<void> read_text_or_json(std::string_view key, std::optional<std::string>& out) {
    std::string tmp;
    bool present = value_.contains(key);
    TRY_VOID(read_text_or_json(key, tmp));
    if (present) out = std::move(tmp);
    return {};
  }
  // Takes any JSON type, null included, so there is no type error to report. The member is copied
  // and does not depend on the script's JSON afterwards.
  Result<void> read_json(std::string_view key, std::optional<json>& out) {
    const json* v = find(key);
    if (v) out = *v;
    return {};
  }
  // Compares against each allowed name while collecting the names for the error text. With the
  // cut_style names and the value "shut", the message ends: expected one of "close", "reset",
  // found "shut". For a value that is not a string, the type name is shown instead.
  template <typename E>
  Result<void> read_enum(std::string_view key, E& out,
                         std::initializer_list<std::pair<std::string_view, E>> names) {
    const json* v = find(key);
    if (!v) return {};
    std::string allowed;
    for (const auto& [name, value] : names) {
      if (v->is_string() && v->get<std::string>() == name) {
        out = value;
        return {};
      }
      allowed += allowed.empty() ? "" : ", ";
      allowed += fmt::format("\"{}\"", name);
    }
    return fail("{}: expected one of {}, found {}", place(key), allowed,
                v->is_string() ? fmt::format("\"{}\"", v->get<std::string>())
                               : std::string(util::json::type_name(*v)));
  }

  // Fails on members nobody read; call last.
  Result<void> finish() const {
    // Compares each member with the keys passed to find, so a reader call skipped on some path
    // would make a valid member look unknown here. The first unknown member is reported; the top
    // level, whose where_ is empty, is called "script".
    for (auto it = value_.begin(); it != value_.end(); ++it) {
      bool known = false;
      for (const auto& k : seen_) known = known || k == it.key();
      if (!known) return fail("{}: unknown member \"{}\"", where_.empty() ? "script" : where_, it.key());
    }
    return {};
  }

  // Returns the bare unexpected value, not a Result of one type, so functions returning different
  // Result types can all return it directly.
  tl::unexpected<Error> type_error(std::string_view key, std::string_view want, const json& v) const {
    return fail("{}: expected {}, found {}", place(key), want, util::json::type_name(v));
  }

 private:
  const json& value_;
  std::string where_;
  // Holds copies of the keys, so finish does not depend on the lifetime of the views passed to
  // find.
  std::vector<std::string> seen_;
};

// Joins digits in pairs, high digit first: "4a:6F" gives 4*16+10 = 74 and 6*16+15 = 111, the text
// "Jo". Spaces, tabs, newlines and colons are skipped anywhere, even inside a pair, so "4 a" is
// one byte. Empty input gives an empty string.
Result<std::string> parse_hex(std::string_view hex, const std::string& where) {
  std::string out;
  int high = -1;
  for (char c : hex) {
    if (c == ' ' || c == '\n' || c == '\t' || c == ':') continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return fail("{}: '{}' is not a hex digit", where, c);
    // A high of -1 means that no digit is waiting for its partner. If one is still waiting after
    // the loop, the digit count was odd and the text is refused.
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<char>(high * 16 + v));
      high = -1;
    }
  }
  if (high >= 0) return fail("{}: odd number of hex digits", where);
  return out;
}

// The arguments may be written as a JSON object or as literal text; both end up as text in
// call.arguments.
Result<ToolCall> parse_tool_call(const json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY_VOID(r.require_object());
  ToolCall call;
  TRY_VOID(r.read_string("id", call.id));
  TRY_VOID(r.read_string("name", call.name));
  TRY_VOID(r.read_text_or_json("arguments", call.arguments));
  TRY_VOID(r.read_uint("pieces", call.pieces));
  TRY_VOID(r.finish());
  return call;
}

Result<Usage> parse_usage(const json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY_VOID(r.require_object());
  Usage u;
  TRY_VOID(r.read_uint("input", u.input));
  TRY_VOID(r.read_uint("output", u.output));
  TRY_VOID(r.read_uint("cached", u.cached));
  TRY_VOID(r.read_uint("cache_write", u.cache_write));
  // The names listed here are the full set a script may use; a new CacheStyle value needs an entry
  // before it can be selected.
  TRY_VOID(r.read_enum("cache_style", u.cache_style,
                       {{"details", CacheStyle::details}, {"hit_tokens", CacheStyle::hit_tokens}}));
  TRY_VOID(r.finish());
  return u;
}

Result<DecisionAnswer> parse_decision(const json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY_VOID(r.require_object());
  DecisionAnswer d;
  TRY_VOID(r.read_string("kind", d.kind));
  // An explicit null clears the confidence, while leaving the member out keeps the field's
  // default. read_number would refuse null, so this case is handled first. The find call is there
  // only to mark the key as known; without it finish would reject the member.
  if (v.contains("kind_confidence") && v["kind_confidence"].is_null()) {
    r.find("kind_confidence");
    d.kind_confidence.reset();
  } else {
    TRY_VOID(r.read_number("kind_confidence", d.kind_confidence));
  }
  TRY_VOID(r.read_string("size", d.size));
  TRY_VOID(r.read_number("size_confidence", d.size_confidence));
  TRY_VOID(r.read_string("output", d.output));
  TRY_VOID(r.read_string("skill", d.skill));
  TRY_VOID(r.read_number("skill_probability", d.skill_probability));
  TRY_VOID(r.read_string("model", d.model));
  TRY_VOID(r.read_number("cost", d.cost));
  TRY_VOID(r.finish());
  return d;
}

// Each list item is either a plain string, sent with no delay of its own, or an object with
// "bytes" or "hex" and an optional "delay_ms". The order of the list is the order of the chunks.
Result<std::vector<RawChunk>> parse_raw(const json& v, const std::string& where) {
  if (!v.is_array()) return fail("{}: expected a list, found {}", where, util::json::type_name(v));
  std::vector<RawChunk> chunks;
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::string here = fmt::format("{}[{}]", where, i);
    const json& item = v[i];
    if (item.is_string()) {
      chunks.push_back(RawChunk{item.get<std::string>(), Millis(0)});
      continue;
    }
    ObjectReader r(item, here);
    TRY_VOID(r.require_object());
    RawChunk chunk;
    // Optionals tell an absent member from an empty string, so giving both is refused even if one
    // is "". Giving neither is allowed and yields a chunk with no bytes that may still carry a
    // delay.
    std::optional<std::string> bytes, hex;
    TRY_VOID(r.read_string("bytes", bytes));
    TRY_VOID(r.read_string("hex", hex));
    TRY_VOID(r.read_millis("delay_ms", chunk.delay));
    TRY_VOID(r.finish());
    if (bytes && hex) return fail("{}: give either \"bytes\" or \"hex\", not both", here);
    // Hex can express bytes that JSON text cannot hold as a string, such as a lone ff, which is
    // not valid UTF-8.
    if (hex) {
      chunk.bytes = TRY(parse_hex(*hex, here + ".hex"));
    } else if (bytes) {
      chunk.bytes = std::move(*bytes);
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

// Reads the response members of `v` (a rule or a bare response) through `r`.
Result<Response> read_response(ObjectReader& r) {
  // Does not call finish, because a rule has further members ("match", "times", "repeat") on the
  // same reader. The caller must call it once all its own members are read.
  Response resp;
  // An alias into resp, so the reads below fill the value that is returned.
  Reply& reply = resp.reply;
  TRY_VOID(r.read_string("text", reply.text));
  TRY_VOID(r.read_uint("text_pieces", reply.text_pieces));
  TRY_VOID(r.read_string("reasoning", reply.reasoning));
  TRY_VOID(r.read_uint("reasoning_pieces", reply.reasoning_pieces));
  TRY_VOID(r.read_enum("reasoning_field", reply.reasoning_field,
                       {{"reasoning_content", ReasoningField::reasoning_content},
                        {"reasoning", ReasoningField::reasoning}}));
  TRY_VOID(r.read_string("signature", reply.signature));
  // Members with nested values are fetched with find and handed to their own parser, with place
  // supplying the path, so a bad call is reported as, say, "rules[0].tool_calls[1].name".
  if (const json* calls = r.find("tool_calls")) {
    if (!calls->is_array()) return r.type_error("tool_calls", "a list", *calls);
    for (std::size_t i = 0; i < calls->size(); ++i) {
      reply.tool_calls.push_back(
          TRY(parse_tool_call((*calls)[i], fmt::format("{}[{}]", r.place("tool_calls"), i))));
    }
  }
  // Null is stored as an empty string, which keeps it apart from an absent member, where the field
  // keeps its default.
  if (const json* f = r.find("finish_reason")) {
    if (f->is_null()) reply.finish_reason = std::string();
    else if (f->is_string()) reply.finish_reason = f->get<std::string>();
    else return r.type_error("finish_reason", "a string or null", *f);
  }
  TRY_VOID(r.read_string("stop_reason", reply.stop_reason));
  if (const json* u = r.find("usage")) reply.usage = TRY(parse_usage(*u, r.place("usage")));
  TRY_VOID(r.read_bool("omit_usage", reply.omit_usage));
  TRY_VOID(r.read_json("raw_usage", reply.raw_usage));
  TRY_VOID(r.read_bool("usage_in_finish", reply.usage_in_finish));
  TRY_VOID(r.read_bool("omit_done", reply.omit_done));
  TRY_VOID(r.read_string("model", reply.model));

  if (const json* d = r.find("decision")) resp.decision = TRY(parse_decision(*d, r.place("decision")));

  if (const json* s = r.find("status")) {
    // The integer test comes first so that get is not applied to a string or another type. 100 and
    // 599 are accepted, 99 and 600 are refused, and so is 200.0, because it is not an integer in
    // JSON terms.
    if (!s->is_number_integer() || s->get<std::int64_t>() < 100 || s->get<std::int64_t>() > 599) {
      return fail("{}: expected an HTTP status from 100 to 599", r.place("status"));
    }
    resp.status = static_cast<int>(s->get<std::int64_t>());
  }
  // Header values must be strings; a number such as 5 has to be written "5". The pairs are
  // appended to resp.headers.
  if (const json* h = r.find("headers")) {
    if (!h->is_object()) return r.type_error("headers", "an object", *h);
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it.value().is_string()) {
        return fail("{}.{}: expected a string, found {}", r.place("headers"), it.key(),
                    util::json::type_name(it.value()));
      }
      resp.headers.emplace_back(it.key(), it.value().get<std::string>());
    }
  }
  // An error body can be written in the script as a plain JSON object; it is turned into text
  // here.
  TRY_VOID(r.read_text_or_json("body", resp.body));
  TRY_VOID(r.read_string("content_type", resp.content_type));
  if (const json* raw = r.find("raw")) resp.raw = TRY(parse_raw(*raw, r.place("raw")));
  TRY_VOID(r.read_json("stream_error", resp.stream_error));

  TRY_VOID(r.read_millis("head_delay_ms", resp.head_delay));
  TRY_VOID(r.read_millis("chunk_delay_ms", resp.chunk_delay));
  TRY_VOID(r.read_uint("stall_after_bytes", resp.stall_after_bytes));
  TRY_VOID(r.read_millis("stall_ms", resp.stall_for));
  TRY_VOID(r.read_uint("cut_after_bytes", resp.cut_after_bytes));
  TRY_VOID(r.read_enum("cut_style", resp.cut_style,
                       {{"close", CutStyle::close}, {"reset", CutStyle::reset}}));
  TRY_VOID(r.read_enum("end", resp.end,
                       {{"complete", End::complete}, {"cut", End::cut}, {"hold", End::hold}}));
  return resp;
}

// Collects the conditions of a rule. Conditions left out keep the defaults of Match; no comparison
// with a request happens here.
Result<Match> parse_match(const json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY_VOID(r.require_object());
  Match m;
  if (const json* e = r.find("endpoint")) {
    // A value that is not a string becomes nullopt, so it gets the same message as an unknown
    // name.
    auto ep = e->is_string() ? endpoint_from_name(e->get<std::string>()) : std::nullopt;
    if (!ep) {
      return fail(
          "{}: expected one of \"chat_completions\", \"messages\", \"decisions\", \"models\", "
          "\"running_models\", \"unknown\"",
          r.place("endpoint"));
    }
    m.endpoint = ep;
  }
  TRY_VOID(r.read_string("path", m.path));
  TRY_VOID(r.read_string("model", m.model));
  TRY_VOID(r.read_uint("request_index", m.request_index));
  TRY_VOID(r.read_string("last_user", m.last_user));
  TRY_VOID(r.read_string("system", m.system));
  TRY_VOID(r.finish());
  return m;
}

// Reads the rule's own members and then the response members from the same object, through one
// reader, so both sets count as known when finish runs.
Result<Rule> parse_rule_at(const json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY_VOID(r.require_object());
  Rule rule;
  if (const json* m = r.find("match")) rule.match = TRY(parse_match(*m, r.place("match")));
  // Presence has to be noted separately, since rule.times has a value either way. "times" together
  // with "repeat": true is refused, even for "times": 0, while "repeat": false beside "times" is
  // accepted.
  bool has_times = v.contains("times");
  TRY_VOID(r.read_uint("times", rule.times));
  bool repeat = false;
  TRY_VOID(r.read_bool("repeat", repeat));
  if (repeat && has_times) return fail("{}: give either \"times\" or \"repeat\", not both", where);
  if (repeat) rule.times = Rule::forever;
  rule.response = TRY(read_response(r));
  TRY_VOID(r.finish());
  return rule;
}

Result<DefaultReply> parse_default(const json& v, const std::string& where) {
  ObjectReader r(v, where);
  TRY_VOID(r.require_object());
  DefaultReply d;
  TRY_VOID(r.read_uint("steps", d.steps));
  TRY_VOID(r.read_string("tool", d.tool));
  TRY_VOID(r.read_text_or_json("arguments", d.arguments));
  TRY_VOID(r.read_string("text", d.text));
  TRY_VOID(r.finish());
  return d;
}

// Entries of /models and /api/ps: a name member plus anything else.
Result<std::pair<std::string, json>> parse_named_entry(const json& v, const std::string& where,
                                                       std::string_view name_key) {
  // Unlike the ObjectReader parsers, this accepts unknown members: they are kept and returned as
  // the second part of the pair.
  if (!v.is_object()) return fail("{}: expected an object, found {}", where, util::json::type_name(v));
  auto it = v.find(name_key);
  if (it == v.end() || !it->is_string()) {
    return fail("{}: expected a string member \"{}\"", where, name_key);
  }
  // Works on a copy because v is const. With the name key "id", {"id": "m", "size": 3} gives the
  // name "m" and the rest {"size": 3}.
  json extra = v;
  extra.erase(std::string(name_key));
  return std::pair<std::string, json>(it->get<std::string>(), std::move(extra));
}

// Keeps the order of the list and puts the index, counted from 0, into the place used by errors.
// An empty list gives no rules.
Result<std::vector<Rule>> parse_rules(const json& list, const std::string& where) {
  if (!list.is_array()) return fail("{}: expected a list, found {}", where, util::json::type_name(list));
  std::vector<Rule> rules;
  for (std::size_t i = 0; i < list.size(); ++i) {
    rules.push_back(TRY(parse_rule_at(list[i], fmt::format("{}[{}]", where, i))));
  }
  return rules;
}

}  // namespace

Result<Script> parse_script(const json& value) {
  Script script;
  // A bare list is a short form of an object holding only "rules"; the rest of the script keeps
  // its defaults.
  if (value.is_array()) {
    script.rules = TRY(parse_rules(value, "rules"));
    return script;
  }
  ObjectReader r(value, "");
  // Checked here instead of with require_object, whose message would begin with the reader's empty
  // place.
  if (!value.is_object()) {
    return fail("script: expected a list of rules or an object, found {}",
                util::json::type_name(value));
  }
  if (const json* rules = r.find("rules")) script.rules = TRY(parse_rules(*rules, "rules"));
  if (const json* d = r.find("default")) script.default_reply = TRY(parse_default(*d, "default"));
  if (const json* models = r.find("models")) {
    if (!models->is_array()) return r.type_error("models", "a list", *models);
    // A given list replaces whatever models a Script starts with, so "models": [] leaves none.
    // Without the member, the defaults stay.
    script.models.clear();
    for (std::size_t i = 0; i < models->size(); ++i) {
      auto [id, extra] = TRY(parse_named_entry((*models)[i], fmt::format("models[{}]", i), "id"));
      script.models.push_back(ModelEntry{std::move(id), std::move(extra)});
    }
  }
  if (const json* running = r.find("running_models")) {
    if (!running->is_array()) return r.type_error("running_models", "a list", *running);
    for (std::size_t i = 0; i < running->size(); ++i) {
      auto [name, extra] =
          TRY(parse_named_entry((*running)[i], fmt::format("running_models[{}]", i), "name"));
      script.running_models.push_back(RunningModel{std::move(name), std::move(extra)});
    }
  }
  // This is the script-wide decision answer; a single response can carry its own through
  // read_response.
  if (const json* d = r.find("decision")) script.decision = TRY(parse_decision(*d, "decision"));
  TRY_VOID(r.read_enum("role_probe", script.role_probe,
                       {{"answer", RoleProbe::answer},
                        {"drop", RoleProbe::drop},
                        {"script", RoleProbe::script}}));
  TRY_VOID(r.finish());
  return script;
}

// The added context covers only JSON syntax errors. Errors from parse_script already name the
// member's place and pass through unchanged.
Result<Script> parse_script_text(std::string_view text) {
  json value = TRY(util::json::parse(text).map_error(add_context("reading the script")));
  return parse_script(value);
}

Result<Script> load_script_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open the script {}", path.string());
  std::ostringstream text;
  // For an empty file this sets the fail state on text, not on in, so the check below passes and
  // the empty text goes on to the JSON parser.
  text << in.rdbuf();
  if (in.bad()) return fail("cannot read the script {}", path.string());
  // Adds the file's path to any parse error, so the message shows which script was at fault.
  return with_context(parse_script_text(text.str()), fmt::format("script {}", path.string()));
}

// For a single rule outside a script; places in its errors start with "rule".
Result<Rule> parse_rule(const json& value) { return parse_rule_at(value, "rule"); }

// Parses a response without a rule around it, so "match", "times" and "repeat" are refused here as
// unknown members.
Result<Response> parse_response(const json& value) {
  ObjectReader r(value, "response");
  TRY_VOID(r.require_object());
  Response resp = TRY(read_response(r));
  TRY_VOID(r.finish());
  return resp;
}

Response text_response(std::string text, std::size_t pieces) {
  Response r;
  r.reply.text = std::move(text);
  r.reply.text_pieces = pieces;
  return r;
}

// Makes a response with one tool call and leaves its id empty. The arguments are taken as finished
// text and are not checked to be JSON.
Response tool_response(std::string name, std::string arguments, std::size_t pieces) {
  Response r;
  r.reply.tool_calls.push_back(ToolCall{{}, std::move(name), std::move(arguments), pieces});
  return r;
}

Response status_response(int status, std::string body,
                         std::vector<std::pair<std::string, std::string>> headers) {
  Response r;
  r.status = status;
  // An empty body leaves r.body at its default instead of setting it to an empty string.
  if (!body.empty()) r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// The chunks are stored in the order given, and end is set alongside them. The status and headers
// keep the defaults of Response.
Response raw_response(std::vector<RawChunk> chunks, End end) {
  Response r;
  r.raw = std::move(chunks);
  r.end = end;
  return r;
}

}  // namespace tarnwick::fake_llm
