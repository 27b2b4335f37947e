/*
 * Turns config.toml and the environment into a checked Config. Loading has two halves:
 * load_without_key picks the path, parses and checks the file, applies the overrides and sets
 * aside the inputs of the key choice. Then choose_key works only from those inputs, so a caller
 * may run it later, but it must run before anything reads provider.api_key. Errors travel back as
 * Result values with the file named in their context, while milder findings go to the warning sink
 * and loading continues.
 */
#include "core/config.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "core/config_reader.h"
#include "core/saved_keys.h"
#include "platform/fs.h"
#include "core/endpoint.h"
#include "util/utf8.h"
#include "util/ascii.h"

namespace tarnwick {

namespace provider {
ProviderCfg default_provider_cfg() { return ProviderCfg{}; }
}  // namespace provider

namespace subagent {
// With none of the three variables usable the path starts at ".", so it depends on the folder the
// process was started in.
std::filesystem::path config_file_path(const config::Env& env) {
  std::filesystem::path base;
  if (auto xdg = config::env_nonempty("XDG_CONFIG_HOME", env)) {
    base = *xdg;
  } else {
    auto home = config::env_nonempty("USERPROFILE", env);
    if (!home) home = config::env_nonempty("HOME", env);
    base = std::filesystem::path(home.value_or(".")) / ".config";
  }
  return base / "tarnwick" / "config.toml";
}
}  // namespace subagent

namespace config {

namespace {

// The error_code overload does not throw: a missing path, a folder and a failed lookup all give
// false, and callers cannot tell them apart.
bool is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

void print_warning(std::string_view line) {
  std::string s(line);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace

// The two lists share no name. A name put in both would end up as "ask", because the second loop
// overwrites the first.
std::map<std::string, std::string> builtin_permission_defaults() {
  std::map<std::string, std::string> m;
  for (const char* t : {"read", "list", "glob", "grep", "check_page", "mcp_search", "ask_user", "todo", "webfetch",
                        "browser_navigate", "browser_snapshot", "browser_wait", "browser_screenshot",
                        "browser_scroll", "browser_console", "spawn", "agent"})
    m[t] = "allow";
  for (const char* t : {"bash", "write", "edit", "browser_click", "browser_type", "browser_press", "browser_eval"})
    m[t] = "ask";
  return m;
}

// Only the permission map needs filling here; the other defaults are the member initialisers in
// config.h.
Config default_config() {
  Config c;
  c.permissions.defaults = builtin_permission_defaults();
  return c;
}

std::filesystem::path data_dir(const Env& env) {
  auto base = env_nonempty("APPDATA", env);
  if (!base) base = env_nonempty("XDG_DATA_HOME", env);
  if (base) return std::filesystem::path(*base) / "tarnwick";
  return std::filesystem::path(env_nonempty("HOME", env).value_or(".")) / ".local" / "share" / "tarnwick";
}

// Normalises a copy for the test only. " Allow " passes, and the configuration keeps it exactly as
// written.
bool parse_action(std::string_view word) {
  const std::string w = util::ascii_lower(util::utf8::trim(word));
  return w == "allow" || w == "ask" || w == "deny";
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto u = util::utf8::decode(text, i);
    // A zero length would leave the index where it is and loop forever, so at least one byte is
    // always consumed.
    const std::size_t len = u.len ? u.len : 1;
    const char32_t c = u.valid ? u.cp : util::utf8::kReplacement;
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else if (u.valid)
          out.append(text.substr(i, len));
        else
          util::utf8::append(out, c);
    }
    i += len;
  }
  out += '"';
  return out;
}

Result<Config> load() { return load(LoadOptions{}); }

// The key choice cannot fail, so every error returned here comes from load_without_key.
Result<Config> load(const LoadOptions& options) {
  auto loaded = TRY(load_without_key(options));
  choose_key(loaded.key_choice, loaded.config.provider);
  return std::move(loaded.config);
}

void choose_key(const KeyChoiceInputs& in, ProviderCfg& provider) {
  // A label parses the address, which opens libcurl; a blank key is never
  // chosen, so its owner is never read and is only worked out for keys
  // that can be chosen.
  std::optional<std::string> owner_label;
  // A key without a recorded owner is taken to belong to the address in the file, not to the
  // overridden one. If the file names host A and TARNWICK_BASE_URL names host B, the file's key is
  // labelled A and so is not presented as B's key. The override's address serves only when the
  // file gave none. The label is worked out at most once per call.
  const auto owner_of = [&](const std::string& key) -> std::string {
    if (util::utf8::is_blank(key)) return {};
    if (!owner_label)
      owner_label = provider::endpoint_label(in.file_address.empty() ? std::string_view(in.base_url)
                                                                     : std::string_view(in.file_address));
    return *owner_label;
  };
  std::vector<gui::settings::KeyCandidate> candidates;
  // An explicit key wins over every candidate, so the candidates (and the
  // key file) are looked at only when they can matter.
  if (!in.explicit_key || util::utf8::is_blank(*in.explicit_key)) {
    // The file's key goes in before the saved ones; the order matters because the first fitting
    // candidate is chosen.
    candidates.push_back({in.file_key, owner_of(in.file_key)});
    for (auto& saved : gui::settings::load_saved_keys(in.data_dir)) {
      // The owner must be worked out before the next line moves saved.key away, since owner_of
      // still reads the key.
      std::string owner = saved.provider ? std::move(*saved.provider) : owner_of(saved.key);
      candidates.push_back({std::move(saved.key), std::move(owner)});
    }
  }
  auto choice = gui::settings::pick_saved_key(
      in.base_url, in.explicit_key ? std::optional<std::string_view>(*in.explicit_key) : std::nullopt, candidates);
  // All three fields are overwritten, whatever they held before.
  provider.api_key = std::move(choice.key);
  provider.key_owner = std::move(choice.key_origin);
  provider.saved_key_owner = std::move(choice.other_key_origin);
}

Result<LoadWithoutKey> load_without_key(const LoadOptions& options) {
  const Env& env = options.env ? *options.env : process_env();
  const WarningSink warn = options.warn ? options.warn : WarningSink(print_warning);

  // The path.
  std::filesystem::path path;
  auto explicit_path = env.get("TARNWICK_CONFIG");
  // A blank variable counts as unset. A path given explicitly must be a file, otherwise loading
  // fails, whereas a missing file at the standard path quietly means the defaults.
  if (explicit_path && !util::utf8::is_blank(*explicit_path)) {
    path = *explicit_path;
    if (!is_file(path)) return fail("TARNWICK_CONFIG points to {}, which is not a file", path.string());
  } else {
    path = subagent::config_file_path(env);
  }
  const std::string shown = path.string();

  Config cfg;
  if (!is_file(path)) {
    // No file: the defaults, without any report or check.
    cfg = default_config();
  } else {
    // Read.
    auto text = platform::read_file(path);
    if (!text) return fail(std::move(text.error()).context(fmt::format("reading config {}", shown)));
    if (!util::utf8::is_valid(*text))
      return fail(Error("stream did not contain valid UTF-8").context(fmt::format("reading config {}", shown)));
    // Parse and read; the unknown keys are collected on the way.
    std::vector<std::string> unknown;
    // Unknown keys are only gathered during parsing and reported afterwards, so a file that fails
    // to parse gives its error without these warnings.
    auto parsed = parse_config(*text, shown, unknown);
    if (!parsed) return fail(std::move(parsed.error()).context(fmt::format("parsing {}", shown)));
    cfg = std::move(*parsed);
    for (const auto& name : unknown) warn(fmt::format("warning: {}: unknown key `{}` (ignored)", shown, name));
    // Value warnings.
    const std::string images = util::ascii_lower(util::utf8::trim(cfg.provider.images));
    // An unknown word is only warned about, and cfg.provider.images keeps the text as written.
    if (images != "auto" && images != "on" && images != "off")
      warn(fmt::format("warning: {}: provider.images = {} is not \"auto\", \"on\" or \"off\" (\"auto\" is used)",
                       shown, quote(cfg.provider.images)));
    if (cfg.browser.profile_dir)
      warn(fmt::format("warning: {}: browser.profile_dir is not used yet and has no effect", shown));
    // Temperature (a NaN fails the comparison too).
    if (cfg.provider.temperature) {
      const float t = *cfg.provider.temperature;
      // Both ends are allowed: 0.0 and 2.0 pass, 2.1 fails. Keep the negated form, because t < 0
      // || t > 2 would let a NaN through.
      if (!(t >= 0.0f && t <= 2.0f))
        return fail(Error(fmt::format("provider.temperature = {} is out of range (use 0.0 to 2.0)",
                                      reader_text::shortest_f32(t)))
                        .context(fmt::format("checking {}", shown)));
    }
  }

  // The address the file gave, before any override.
  const std::string file_address(util::utf8::trim(cfg.provider.base_url));

  // Environment overrides.
  if (auto v = env_nonempty("TARNWICK_BASE_URL", env)) cfg.provider.base_url = *v;
  // Overrides apply on top of the defaults as well, when there is no file. They come before the
  // gateway step below, so a model set here is also reduced to its bare name when the final
  // address is the gateway's.
  if (auto v = env_nonempty("TARNWICK_MODEL", env)) cfg.provider.model = *v;
  if (auto v = env_nonempty("TARNWICK_REASONING_EFFORT", env)) cfg.provider.reasoning_effort = *v;

  // What the API key choice needs (choose_key makes it).
  KeyChoiceInputs key_choice{file_address, cfg.provider.base_url, std::move(cfg.provider.api_key),
                             env.get("TARNWICK_API_KEY"), data_dir(env)};
  // A moved-from string has an unspecified value, so the clear is what guarantees the empty key
  // promised to callers.
  cfg.provider.api_key.clear();

  // Permission words.
  {
    // Bad entries are collected instead of stopping at the first, so one error lists them all:
    // defaults in name order, then rules by index from 0, joined with "; ".
    std::vector<std::string> bad;
    for (const auto& [tool, action] : cfg.permissions.defaults)  // std::map: byte order
      if (!parse_action(action)) bad.push_back(fmt::format("permissions.defaults.{} = {}", tool, quote(action)));
    for (std::size_t i = 0; i < cfg.permissions.rules.size(); ++i) {
      const auto& r = cfg.permissions.rules[i];
      if (!parse_action(r.action))
        bad.push_back(fmt::format("permissions.rules[{}].action = {} (tool {}, pattern {})", i, quote(r.action),
                                  quote(r.tool), quote(r.pattern)));
    }
    if (!bad.empty()) {
      std::string joined;
      for (std::size_t i = 0; i < bad.size(); ++i) {
        if (i) joined += "; ";
        joined += bad[i];
      }
      return fail(Error(fmt::format("invalid permission action (use \"allow\", \"ask\" or \"deny\"): {}", joined))
                      .context(fmt::format("checking [permissions] in {}", shown)));
    }
  }

  // The gateway takes bare model names.
  if (provider::is_vesk_gateway(cfg.provider.base_url, env))
    if (auto name = gui::settings::model_base_name(cfg.provider.model)) cfg.provider.model = *name;

  return LoadWithoutKey{std::move(cfg), std::move(key_choice)};
}

}  // namespace config
}  // namespace tarnwick
