/*
 * Parses TOML text and copies it into a Config that starts out filled with defaults. Control runs
 * from parse_config to Reader::document, which hands each known top-level key to a section method;
 * those pass single values on to small typed readers. The key path grows on the way down, so an
 * error or an unknown key can name its place. Errors travel back up as results and the first one
 * ends the walk, while unknown keys only add to a list shared by reference with the caller.
 */
#include "core/config_reader.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>

#include <toml++/toml.h>

namespace tarnwick::config {

namespace reader_text {

// Fixed notation without a precision gives the shortest digits that read back as the same double,
// so 2.5 stays "2.5" and 1e20 is written out in full. The longest results run to roughly 330
// characters, for values near the smallest double, which the 400-byte buffer holds. NaN and
// infinities are answered first so that their spelling does not depend on to_chars.
std::string float_value(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // A whole number comes out of to_chars as "3"; it becomes "3.0" so the message does not make it
  // look like an integer.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

// Works on the float itself, not on a widened double, so 0.1f gives "0.1" and not the longer
// digits of its double value. Unlike float_value it adds no ".0": 3.0f gives "3". The longest
// outputs, for tiny values, stay around 50 characters, below the 80 reserved.
std::string shortest_f32(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace reader_text

namespace {

using toml::node;
using toml::node_type;

// An empty prefix yields the bare key without a leading dot; otherwise "provider" and "model" give
// "provider.model".
std::string key_path(const std::string& prefix, std::string_view key) {
  if (prefix.empty()) return std::string(key);
  std::string out = prefix;
  out += '.';
  out += key;
  return out;
}

// Indexes count from zero, so the second fallback entry is "provider.fallback[1]".
std::string index_path(const std::string& prefix, std::size_t i) {
  return fmt::format("{}[{}]", prefix, i);
}

// The reader's message with the key path and position appended.
tl::unexpected<Error> error_at(const node& n, const std::string& path, std::string message) {
  const auto& src = n.source();
  if (src.begin.line > 0)
    return fail("{} for key `{}` at line {} column {}", message, path, src.begin.line,
                src.begin.column);
  return fail("{} for key `{}`", message, path);
}

// What the file holds, as the invalid-type message names it.
std::string describe(const node& n) {
  // Each as_...() call returns null for another type, so a pointer may be dereferenced only under
  // the case label that matches it.
  switch (n.type()) {
    case node_type::string:
      return "string " + quote(n.as_string()->get());
    case node_type::integer:
      return fmt::format("integer `{}`", n.as_integer()->get());
    case node_type::floating_point:
      return fmt::format("floating point `{}`", reader_text::float_value(n.as_floating_point()->get()));
    case node_type::boolean:
      return fmt::format("boolean `{}`", n.as_boolean()->get() ? "true" : "false");
    case node_type::array:
      return "sequence";
    case node_type::table:
      return "map";
    case node_type::date:
    case node_type::time:
    case node_type::date_time: {
      std::ostringstream os;
      // Three node types share this case, and just one of the pointers is non-null, so one value
      // is printed.
      if (auto* d = n.as_date()) os << *d;
      if (auto* t = n.as_time()) os << *t;
      if (auto* dt = n.as_date_time()) os << *dt;
      return fmt::format("date-time `{}`", os.str());
    }
    default:
      return "value";
  }
}

// With `model = 5` under provider this reads: invalid type: integer `5`, expected a string for key
// `provider.model`, followed by the position when there is one.
tl::unexpected<Error> invalid_type(const node& n, const std::string& path, std::string_view expected) {
  return error_at(n, path, fmt::format("invalid type: {}, expected {}", describe(n), expected));
}

// The readers for single values, lists and string maps are static because they cannot meet an
// unknown key. The section methods need an instance, since they report such keys through skip. The
// vector given to the constructor must outlive the Reader.
class Reader {
 public:
  explicit Reader(std::vector<std::string>& unknown) : unknown_(unknown) {}

  void skip(const std::string& path) { unknown_.push_back(path); }

  // Nothing is converted: an integer or boolean where a string belongs is an error, not its
  // printed form.
  static Result<std::string> text(const node& n, const std::string& path) {
    if (auto* s = n.as_string()) return s->get();
    return invalid_type(n, path, "a string");
  }

  static Result<bool> flag(const node& n, const std::string& path) {
    if (auto* b = n.as_boolean()) return b->get();
    return invalid_type(n, path, "a boolean");
  }

  // TOML integers arrive as signed 64-bit values, so even the u64 and usize readers accept nothing
  // above 9223372036854775807. A number outside the range of U is reported as an invalid value, a
  // node that is no integer as an invalid type; `type` is the wording used in both messages.
  template <class U>
  static Result<U> unsigned_int(const node& n, const std::string& path, std::string_view type) {
    if (auto* i = n.as_integer()) {
      const std::int64_t v = i->get();
      // The sign test must come first: cast to uint64, -1 turns into 18446744073709551615, which
      // would pass the limit check for a 64-bit U. For u16, 65535 passes and 65536 is refused.
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<U>::max())
        return error_at(n, path, fmt::format("invalid value: integer `{}`, expected {}", v, type));
      return static_cast<U>(v);
    }
    return invalid_type(n, path, type);
  }
  static Result<std::uint16_t> u16(const node& n, const std::string& p) { return unsigned_int<std::uint16_t>(n, p, "u16"); }
  static Result<std::uint32_t> u32(const node& n, const std::string& p) { return unsigned_int<std::uint32_t>(n, p, "u32"); }
  static Result<std::uint64_t> u64(const node& n, const std::string& p) { return unsigned_int<std::uint64_t>(n, p, "u64"); }
  static Result<std::size_t> usize(const node& n, const std::string& p) { return unsigned_int<std::size_t>(n, p, "usize"); }

  // Integers are accepted too, so `temperature = 1` reads as 1.0. A double is narrowed to the
  // nearest float, so 0.7 loses its lower digits here.
  static Result<float> f32(const node& n, const std::string& path) {
    if (auto* f = n.as_floating_point()) return static_cast<float>(f->get());
    if (auto* i = n.as_integer()) return static_cast<float>(i->get());
    return invalid_type(n, path, "f32");
  }

  // Builds a fresh list, so a list in the file replaces the default one instead of extending it.
  // One bad element fails the whole list under its own index: for ["a", 3] the error names element
  // [1].
  static Result<std::vector<std::string>> texts(const node& n, const std::string& path) {
    auto* arr = n.as_array();
    if (!arr) return invalid_type(n, path, "a sequence");
    std::vector<std::string> out;
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) out.push_back(TRY(text(*arr->get(i), index_path(path, i))));
    return out;
  }

  // A table whose values are all strings, inserted into `into`.
  static Result<void> text_map(const node& n, const std::string& path, std::map<std::string, std::string>& into) {
    auto* t = n.as_table();
    if (!t) return invalid_type(n, path, "a map");
    // Entries already in `into` stay unless the file uses the same key, which then overwrites
    // them. A bad value leaves the earlier insertions in place, so the caller has to drop the map
    // on failure.
    for (auto&& [k, v] : *t) into[std::string(k.str())] = TRY(text(v, key_path(path, k.str())));
    return {};
  }

  // The returned pointer refers into the parsed document and is valid only while that document
  // lives. `name` appears only in the error text.
  static Result<const toml::table*> record(const node& n, const std::string& path, std::string_view name) {
    if (auto* t = n.as_table()) return t;
    return invalid_type(n, path, fmt::format("struct {}", name));
  }

  // Matches a word against a fixed list, exactly and with case. `"on"` and `{on = 1}` select the
  // same value, because only the key of the table form is read and what it maps to is ignored.
  // `expected` is separate text for the message, so a word added to `words` must be added there as
  // well.
  template <class E>
  static Result<E> variant(const node& n, const std::string& path,
                           std::initializer_list<std::pair<std::string_view, E>> words,
                           std::string_view expected) {
    // Returns an empty optional for a word not in the list, which keeps "not found" apart from
    // every enum value.
    auto lookup = [&](std::string_view w) -> std::optional<E> {
      for (auto& [word, value] : words)
        if (word == w) return value;
      return std::nullopt;
    };
    std::string word;
    if (auto* s = n.as_string()) {
      word = s->get();
    } else if (auto* t = n.as_table()) {
      // The one-key table form {word = ...}; the string form is the usual one.
      if (t->empty()) return error_at(n, path, "wanted exactly 1 element, found 0 elements");
      if (t->size() > 1) return error_at(n, path, "wanted exactly 1 element, more than 1 element");
      word = std::string(t->begin()->first.str());
    } else {
      return error_at(n, path, "wanted string or table");
    }
    // "On" does not match "on" and ends here as an unknown variant, with the allowed words listed.
    if (auto v = lookup(word)) return *v;
    return error_at(n, path, fmt::format("unknown variant `{}`, expected {}", word, expected));
  }

  // No key is required here: one that is absent keeps the value FallbackProvider starts with, and
  // an empty table is accepted.
  Result<FallbackProvider> fallback_provider(const node& n, const std::string& path) {
    const toml::table* t = TRY(record(n, path, "FallbackProvider"));
    FallbackProvider r;
    for (auto&& [k, v] : *t) {
      const std::string_view key = k.str();
      const std::string p = key_path(path, key);
      if (key == "base_url") r.base_url = TRY(text(v, p));
      else if (key == "model") r.model = TRY(text(v, p));
      else if (key == "api_key") r.api_key = TRY(text(v, p));
      else skip(p);
    }
    return r;
  }

  // Fills a copy of the provider defaults key by key, so a table holding only `model` changes
  // nothing else. Adding a setting means adding a branch here; without one its key lands in the
  // unknown list.
  Result<ProviderCfg> provider(const node& n, const std::string& path) {
    const toml::table* t = TRY(record(n, path, "ProviderCfg"));
    // `provider::` means the namespace: name lookup before `::` passes over the method of the same
    // name.
    ProviderCfg r = provider::default_provider_cfg();
    for (auto&& [k, v] : *t) {
      const std::string_view key = k.str();
      const std::string p = key_path(path, key);
      if (key == "base_url") r.base_url = TRY(text(v, p));
      else if (key == "api_key") r.api_key = TRY(text(v, p));
      else if (key == "model") r.model = TRY(text(v, p));
      else if (key == "api")
        r.api = TRY(variant<ApiKind>(v, p, {{"openai", ApiKind::openai}, {"anthropic", ApiKind::anthropic}},
                                     "`openai` or `anthropic`"));
      else if (key == "max_tokens") r.max_tokens = TRY(u32(v, p));
      else if (key == "small_model") r.small_model = TRY(text(v, p));
      else if (key == "fallback_models") r.fallback_models = TRY(texts(v, p));
      else if (key == "fallback") {
        // Each element is read with its own index in the path, so a bad key in the second entry
        // shows as `provider.fallback[1].api_key`.
        auto* arr = v.as_array();
        if (!arr) return invalid_type(v, p, "a sequence");
        for (std::size_t i = 0; i < arr->size(); ++i)
          r.fallback.push_back(TRY(fallback_provider(*arr->get(i), index_path(p, i))));
      } else if (key == "request_timeout_secs") r.request_timeout_secs = TRY(u64(v, p));
      else if (key == "first_byte_timeout_secs") r.first_byte_timeout_secs = TRY(u64(v, p));
      else if (key == "max_retries") r.max_retries = TRY(u32(v, p));
      else if (key == "rate_limit_wait_secs") r.rate_limit_wait_secs = TRY(u64(v, p));
      else if (key == "reasoning_effort") r.reasoning_effort = TRY(text(v, p));
      else if (key == "temperature") r.temperature = TRY(f32(v, p));
      else if (key == "images") r.images = TRY(text(v, p));
      else if (key == "prompt_cache")
        r.prompt_cache = TRY(variant<PromptCache>(
            v, p, {{"auto", PromptCache::auto_}, {"on", PromptCache::on}, {"off", PromptCache::off}},
            "one of `auto`, `on`, `off`"));
      else if (key == "stream_usage") r.stream_usage = TRY(flag(v, p));
      else skip(p);
    }
    return r;
  }

  // Here, unlike in the other sections, all three keys are mandatory. The optionals tell a missing
  // key from an empty one: `pattern = ""` is accepted, while leaving pattern out is an error.
  Result<RuleCfg> rule(const node& n, const std::string& path) {
    const toml::table* t = TRY(record(n, path, "RuleCfg"));
    std::optional<std::string> tool, pattern, action;
    for (auto&& [k, v] : *t) {
      const std::string_view key = k.str();
      const std::string p = key_path(path, key);
      if (key == "tool") tool = TRY(text(v, p));
      else if (key == "pattern") pattern = TRY(text(v, p));
      else if (key == "action") action = TRY(text(v, p));
      else skip(p);
    }
    // Checked after the loop, so a value of the wrong type is reported before a missing field.
    // With several fields missing, only the first in the order tool, pattern, action is named, at
    // the position of the rule's table.
    if (!tool) return error_at(n, path, "missing field `tool`");
    if (!pattern) return error_at(n, path, "missing field `pattern`");
    if (!action) return error_at(n, path, "missing field `action`");
    return RuleCfg{std::move(*tool), std::move(*pattern), std::move(*action)};
  }

  // Starts from the permissions in default_config(), and both collections add to that start:
  // `defaults` merges by key and `rules` appends.
  Result<PermissionsCfg> permissions(const node& n, const std::string& path) {
    const toml::table* t = TRY(record(n, path, "PermissionsCfg"));
    PermissionsCfg r = default_config().permissions;
    for (auto&& [k, v] : *t) {
      const std::string_view key = k.str();
      const std::string p = key_path(path, key);
      if (key == "defaults") {
        TRY_VOID(text_map(v, p, r.defaults));
      } else if (key == "rules") {
        auto* arr = v.as_array();
        if (!arr) return invalid_type(v, p, "a sequence");
        // File rules follow any rules the default configuration holds, in the order they are
        // written.
        for (std::size_t i = 0; i < arr->size(); ++i) r.rules.push_back(TRY(rule(*arr->get(i), index_path(p, i))));
      } else if (key == "approval_timeout_secs") {
        r.approval_timeout_secs = TRY(u64(v, p));
      } else {
        skip(p);
      }
    }
    return r;
  }

  // The port goes through the u16 reader, so 0 to 65535 is accepted and 0 is not singled out.
  Result<ServerCfg> server(const node& n, const std::string& path) {
    const toml::table* t = TRY(record(n, path, "ServerCfg"));
    ServerCfg r;
    for (auto&& [k, v] : *t) {
      const std::string p = key_path(path, k.str());
      if (k.str() == "port") r.port = TRY(u16(v, p));
      else skip(p);
    }
    return r;
  }

  // Starts from a plain AgentCfg, so a key left out of the table takes the struct's own initial
  // value. Counts and time limits are checked only for type and range; zero passes.
  Result<AgentCfg> agent(const node& n, const std::string& path) {
    const toml::table* t = TRY(record(n, path, "AgentCfg"));
    AgentCfg r;
    for (auto&& [k, v] : *t) {
      const std::string_view key = k.str();
      const std::string p = key_path(path, key);
      if (key == "max_steps") r.max_steps = TRY(usize(v, p));
      else if (key == "system_prompt") r.system_prompt = TRY(text(v, p));
      else if (key == "extra_prompt") r.extra_prompt = TRY(text(v, p));
      else if (key == "brivane") r.brivane = TRY(flag(v, p));
      else if (key == "auto_review") r.auto_review = TRY(flag(v, p));
      else if (key == "auto_company") r.auto_company = TRY(flag(v, p));
      else if (key == "sharpen") r.sharpen = TRY(flag(v, p));
      else if (key == "final_check") r.final_check = TRY(flag(v, p));
      else if (key == "design_review") r.design_review = TRY(flag(v, p));
      else if (key == "isolate_workers") r.isolate_workers = TRY(flag(v, p));
      else if (key == "max_subagents") r.max_subagents = TRY(usize(v, p));
      else if (key == "deep_attempts") r.deep_attempts = TRY(usize(v, p));
      else if (key == "repo_map_tokens") r.repo_map_tokens = TRY(usize(v, p));
      else if (key == "mission_max_steps") r.mission_max_steps = TRY(usize(v, p));
      else if (key == "verify_command") r.verify_command = TRY(text(v, p));
      else if (key == "auto_verify") r.auto_verify = TRY(flag(v, p));
      else if (key == "check_pages") r.check_pages = TRY(flag(v, p));
      else if (key == "verify_max_rounds") r.verify_max_rounds = TRY(u32(v, p));
      else if (key == "verify_timeout_secs") r.verify_timeout_secs = TRY(u64(v, p));
      else if (key == "reuse_gate") r.reuse_gate = TRY(flag(v, p));
      else if (key == "edit_check") r.edit_check = TRY(flag(v, p));
      else if (key == "context_tokens") r.context_tokens = TRY(usize(v, p));
      else if (key == "spec_timeout_secs") r.spec_timeout_secs = TRY(u64(v, p));
      else skip(p);
    }
    return r;
  }

  // No field is required and no combination is checked: an entry with neither command nor url is
  // still returned, so callers cannot rely on either being set.
  Result<McpServerCfg> mcp_server(const node& n, const std::string& path) {
    const toml::table* t = TRY(record(n, path, "McpServerCfg"));
    McpServerCfg r;
    for (auto&& [k, v] : *t) {
      const std::string_view key = k.str();
      const std::string p = key_path(path, key);
      if (key == "name") r.name = TRY(text(v, p));
      else if (key == "command") r.command = TRY(text(v, p));
      else if (key == "args") r.args = TRY(texts(v, p));
      else if (key == "url") r.url = TRY(text(v, p));
      else if (key == "headers") TRY_VOID(text_map(v, p, r.headers));
      else skip(p);
    }
    return r;
  }

  // Servers keep their file order, and two entries with the same name are both kept.
  Result<McpCfg> mcp(const node& n, const std::string& path) {
    const toml::table* t = TRY(record(n, path, "McpCfg"));
    McpCfg r;
    for (auto&& [k, v] : *t) {
      const std::string p = key_path(path, k.str());
      if (k.str() == "servers") {
        auto* arr = v.as_array();
        if (!arr) return invalid_type(v, p, "a sequence");
        for (std::size_t i = 0; i < arr->size(); ++i)
          r.servers.push_back(TRY(mcp_server(*arr->get(i), index_path(p, i))));
      } else {
        skip(p);
      }
    }
    return r;
  }

  // The address and folder are stored as written, without checking their form.
  Result<BrowserCfg> browser(const node& n, const std::string& path) {
    const toml::table* t = TRY(record(n, path, "BrowserCfg"));
    BrowserCfg r;
    for (auto&& [k, v] : *t) {
      const std::string_view key = k.str();
      const std::string p = key_path(path, key);
      if (key == "enabled") r.enabled = TRY(flag(v, p));
      else if (key == "home_url") r.home_url = TRY(text(v, p));
      else if (key == "allow_remote") r.allow_remote = TRY(flag(v, p));
      else if (key == "profile_dir") r.profile_dir = TRY(text(v, p));
      else skip(p);
    }
    return r;
  }

  // Like permissions, this starts from default_config(), so absent keys keep the values set there.
  // A `fallback_models` list replaces the default list as a whole.
  Result<DecisionCfg> decision(const node& n, const std::string& path) {
    const toml::table* t = TRY(record(n, path, "DecisionCfg"));
    DecisionCfg r = default_config().decision;
    for (auto&& [k, v] : *t) {
      const std::string_view key = k.str();
      const std::string p = key_path(path, key);
      if (key == "enabled") r.enabled = TRY(flag(v, p));
      else if (key == "model") r.model = TRY(text(v, p));
      else if (key == "fallback_models") r.fallback_models = TRY(texts(v, p));
      else if (key == "base_url") r.base_url = TRY(text(v, p));
      else if (key == "api_key") r.api_key = TRY(text(v, p));
      else if (key == "timeout_ms") r.timeout_ms = TRY(u64(v, p));
      else if (key == "while_typing") r.while_typing = TRY(flag(v, p));
      else if (key == "typing_pause_ms") r.typing_pause_ms = TRY(u64(v, p));
      else if (key == "vesk_url") r.vesk_url = TRY(text(v, p));
      else skip(p);
    }
    return r;
  }

  // toml++ keeps a table's keys in byte order, which is the order both the
  // first failing key and the unknown-key report follow.
  Result<Config> document(const toml::table& doc) {
    // Sections absent from the file keep these defaults. A section that is present is replaced by
    // its method's result, so that method decides what its missing keys become.
    Config c = default_config();
    for (auto&& [k, v] : doc) {
      const std::string_view key = k.str();
      // At the top level the path is the key alone, with no prefix.
      const std::string p(key);
      if (key == "provider") c.provider = TRY(provider(v, p));
      else if (key == "permissions") c.permissions = TRY(permissions(v, p));
      else if (key == "server") c.server = TRY(server(v, p));
      else if (key == "agent") c.agent = TRY(agent(v, p));
      else if (key == "mcp") c.mcp = TRY(mcp(v, p));
      else if (key == "browser") c.browser = TRY(browser(v, p));
      else if (key == "decision") c.decision = TRY(decision(v, p));
      else skip(p);
    }
    return c;
  }

 private:
  // Borrowed from the caller of parse_config; skip appends to it during the walk.
  std::vector<std::string>& unknown_;
};

}  // namespace

Result<Config> parse_config(std::string_view text, std::string_view source_name,
                            std::vector<std::string>& unknown) {
  toml::table doc;
  // toml++ reports syntax errors by throwing, and they are turned into error results here.
  // parse_error derives from std::exception, so its handler has to come first or its position
  // would be lost.
  try {
    doc = toml::parse(text, source_name);
  } catch (const toml::parse_error& e) {
    const auto& src = e.source();
    if (src.begin.line > 0)
      return fail("{} at line {} column {}", e.description(), src.begin.line, src.begin.column);
    return fail("{}", e.description());
  } catch (const std::exception& e) {
    return fail(util::from_exception(e));
  }
  // Drops paths left by an earlier call, so a reused vector lists only this document's keys.
  unknown.clear();
  Reader reader(unknown);
  auto result = reader.document(doc);
  // The walk may have collected some paths before it met the bad value; a partial list is not
  // handed out.
  if (!result) unknown.clear();
  return result;
}

}  // namespace tarnwick::config
