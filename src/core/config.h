// The configuration record and its loader.
//
// `Config` is the whole configuration: seven sections read once at start-up
// from config.toml (every key optional, with the defaults below), completed
// by a few environment variables and, in the entry, by the command line.
// After loading it is shared read-only by every subsystem.
//
// `config::load` runs once, on the main thread, before any other thread
// exists. The readers of the TOML text live in config_reader.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config_env.h"
#include "util/error.h"

namespace tarnwick {

// The chat API dialect. Written in the file as "openai" or "anthropic".
enum class ApiKind : std::uint8_t { openai = 0, anthropic = 1 };

// Prompt-cache markers in requests. Written as "auto", "on", "off"
// (`auto_` because `auto` is a keyword).
enum class PromptCache : std::uint8_t { auto_ = 0, on = 1, off = 2 };

struct FallbackProvider {
  std::string base_url;
  std::string model;
  std::string api_key;
  bool operator==(const FallbackProvider&) const = default;
};

// Fields in the file's key order.
struct ProviderCfg {
  std::string base_url;
  std::string api_key;
  std::string model;
  ApiKind api = ApiKind::openai;
  std::uint32_t max_tokens = 8192;
  std::optional<std::string> small_model;
  std::vector<std::string> fallback_models;
  std::vector<FallbackProvider> fallback;
  std::uint64_t request_timeout_secs = 600;
  std::uint64_t first_byte_timeout_secs = 90;
  std::uint32_t max_retries = 3;
  std::uint64_t rate_limit_wait_secs = 300;
  std::optional<std::string> reasoning_effort;
  std::optional<float> temperature;
  std::string images = "auto";
  PromptCache prompt_cache = PromptCache::auto_;
  bool stream_usage = true;
  // Never read from the file: set by the loader's key choice.
  // The endpoint label the chosen key belongs to (absent for the
  // TARNWICK_API_KEY key and when no key was found).
  std::optional<std::string> key_owner;
  // When no key fits the endpoint: the label of the first non-blank
  // candidate key, for the 401/403 hint.
  std::optional<std::string> saved_key_owner;
  bool operator==(const ProviderCfg&) const = default;
};

struct RuleCfg {
  std::string tool;
  std::string pattern;
  std::string action;
  bool operator==(const RuleCfg&) const = default;
};

struct PermissionsCfg {
  // Tool name (or glob) -> action word; the built-in map merged with the file's.
  std::map<std::string, std::string> defaults;
  std::vector<RuleCfg> rules;
  std::uint64_t approval_timeout_secs = 300;
  bool operator==(const PermissionsCfg&) const = default;
};

struct ServerCfg {
  std::uint16_t port = 0;
  bool operator==(const ServerCfg&) const = default;
};

struct AgentCfg {
  std::size_t max_steps = 40;
  std::optional<std::string> system_prompt;
  std::optional<std::string> extra_prompt;
  bool brivane = true;
  bool auto_review = true;
  bool auto_company = true;
  bool sharpen = false;
  bool final_check = true;
  bool design_review = true;
  bool isolate_workers = false;
  std::size_t max_subagents = 8;
  std::size_t deep_attempts = 3;
  std::size_t repo_map_tokens = 1000;
  std::size_t mission_max_steps = 50;
  std::optional<std::string> verify_command;
  bool auto_verify = true;
  bool check_pages = true;
  std::uint32_t verify_max_rounds = 2;
  std::uint64_t verify_timeout_secs = 600;
  bool reuse_gate = true;
  bool edit_check = true;
  std::size_t context_tokens = 0;
  std::uint64_t spec_timeout_secs = 90;
  bool operator==(const AgentCfg&) const = default;
};

struct McpServerCfg {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::map<std::string, std::string> headers;
  bool operator==(const McpServerCfg&) const = default;
};

struct McpCfg {
  std::vector<McpServerCfg> servers;
  bool operator==(const McpCfg&) const = default;
};

struct BrowserCfg {
  bool enabled = true;
  std::string home_url;
  bool allow_remote = true;
  std::optional<std::string> profile_dir;
  bool operator==(const BrowserCfg&) const = default;
};

struct DecisionCfg {
  bool enabled = true;
  std::string model = "perplexity/pplx-decider-flash-v1.3:free";
  std::vector<std::string> fallback_models = {"~perplexity/pplx-decider-flash-latest",
                                              "~typesafe/jev-latest"};
  std::string base_url = "https://openrouter.ai/api/alpha";
  std::string api_key;
  std::uint64_t timeout_ms = 6000;
  bool while_typing = true;
  std::uint64_t typing_pause_ms = 700;
  // No maker's site is deployed here: empty means "not configured", and the
  // features that need it say so.
  std::string vesk_url;
  bool operator==(const DecisionCfg&) const = default;
};

struct Config {
  ProviderCfg provider;
  PermissionsCfg permissions;
  ServerCfg server;
  AgentCfg agent;
  McpCfg mcp;
  BrowserCfg browser;
  DecisionCfg decision;
  bool operator==(const Config&) const = default;
};

namespace provider {
// The provider defaults: empty texts and lists, images "auto", 600/90/300 s,
// 8192 tokens, 3 retries, openai, usage streamed, prompt cache auto.
ProviderCfg default_provider_cfg();
}  // namespace provider

namespace subagent {
// $XDG_CONFIG_HOME/tarnwick/config.toml, else (USERPROFILE, else HOME,
// else ".")/.config/tarnwick/config.toml.
std::filesystem::path config_file_path(const config::Env& env = config::process_env());
}  // namespace subagent

namespace config {

// The built-in per-tool actions (24 entries).
std::map<std::string, std::string> builtin_permission_defaults();

// Every section at its default. A missing config.toml gives exactly this
// (before the environment overrides).
Config default_config();

// (APPDATA, else XDG_DATA_HOME, else (HOME, else ".")/.local/share)/tarnwick.
// Not created here.
std::filesystem::path data_dir(const Env& env = process_env());

// True when the word, trimmed and ASCII-lowered, is "allow", "ask" or "deny".
bool parse_action(std::string_view word);

// A text in double quotes with backslash, double quote and control
// characters escaped, as the loader's messages show configured values.
std::string quote(std::string_view text);

// Receives each warning line (without its line break).
using WarningSink = std::function<void(std::string_view line)>;

// Where the loader looks and what it reports to. The defaults are the real
// environment, standard error and the saved keys of the data folder.
struct LoadOptions {
  const Env* env = nullptr;          // null: process_env()
  WarningSink warn;                  // empty: standard error
};

// Finds, reads and checks config.toml, applies the environment overrides
// and chooses the API key. Prints warnings; the error of a failed load
// names the file.
Result<Config> load();
Result<Config> load(const LoadOptions& options);

// What the API key choice needs, as the load found it: plain values, so the
// choice can be made later on the same inputs. Choosing works out endpoint
// labels (they parse the address through libcurl) and opens the saved keys
// (libcrypto); start-up makes it once the store is open, while libcurl loads
// beside that work.
struct KeyChoiceInputs {
  std::string file_address;                 // the file's provider.base_url, trimmed, before any override
  std::string base_url;                     // provider.base_url after the environment overrides
  std::string file_key;                     // the file's provider.api_key, as written
  std::optional<std::string> explicit_key;  // TARNWICK_API_KEY, as set
  std::filesystem::path data_dir;           // the folder of the saved keys
  bool operator==(const KeyChoiceInputs&) const = default;
};

struct LoadWithoutKey {
  Config config;  // provider.api_key empty, key_owner and saved_key_owner absent
  KeyChoiceInputs key_choice;
};

// `load` up to the key choice: the same file, checks, warnings, errors and
// values, but the key is left to `choose_key`. Reads no saved key and
// parses no address.
Result<LoadWithoutKey> load_without_key(const LoadOptions& options);

// The choice `load` makes: TARNWICK_API_KEY when not blank; else the file's
// key and the saved keys (read only then), the first one owned by the
// address's endpoint. Sets `provider`'s api_key, key_owner and
// saved_key_owner. Never fails.
void choose_key(const KeyChoiceInputs& inputs, ProviderCfg& provider);

}  // namespace config
}  // namespace tarnwick
