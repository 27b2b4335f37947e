// The environment as the configuration reads it.
//
// Every reader of an environment variable in the entry and configuration
// code goes through an `Env`, so tests hand in a map instead of changing the
// process environment. A value that is not valid UTF-8 counts as unset.
//
// `process_env()` reads the real environment with getenv; it is safe to call
// from any thread as long as nobody calls setenv at the same time (the
// program never does after start-up).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::config {

class Env {
 public:
  virtual ~Env() = default;
  // The variable's value when it is set and valid UTF-8 (it may be empty).
  virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The real process environment.
const Env& process_env();

// A fixed set of variables, for tests and for callers that build their own.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  MapEnv(std::initializer_list<std::pair<const std::string, std::string>> vars) : vars_(vars) {}
  void set(std::string name, std::string value) { vars_[std::move(name)] = std::move(value); }
  void unset(const std::string& name) { vars_.erase(name); }
  std::optional<std::string> get(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> vars_;
};

// The value when the variable is set, valid UTF-8 and not empty. Not trimmed:
// a value of blanks counts as set.
std::optional<std::string> env_nonempty(std::string_view name, const Env& env = process_env());

// True exactly when the variable is set and its value, trimmed, is "1".
bool env_flag(std::string_view name, const Env& env = process_env());

}  // namespace tarnwick::config
