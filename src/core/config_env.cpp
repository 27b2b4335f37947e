/*
 * Looks variables up in the real environment or in a map, and drops values that are not valid
 * UTF-8 in both, so callers see one kind of absence.
 */
#include "core/config_env.h"

#include <cstdlib>

#include "util/utf8.h"

namespace tarnwick::config {

namespace {

class ProcessEnv final : public Env {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    // getenv needs a terminated string, which a string_view does not promise.
    const std::string key(name);
    const char* v = std::getenv(key.c_str());
    if (!v) return std::nullopt;
    std::string value(v);
    if (!util::utf8::is_valid(value)) return std::nullopt;
    return value;
  }
};

}  // namespace

const Env& process_env() {
  static const ProcessEnv env;
  return env;
}

std::optional<std::string> MapEnv::get(std::string_view name) const {
  // The map's std::less<> lets find take the string_view without building a string.
  auto it = vars_.find(name);
  if (it == vars_.end() || !util::utf8::is_valid(it->second)) return std::nullopt;
  return it->second;
}

std::optional<std::string> env_nonempty(std::string_view name, const Env& env) {
  auto v = env.get(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

bool env_flag(std::string_view name, const Env& env) {
  auto v = env.get(name);
  return v && util::utf8::trim(*v) == "1";
}

}  // namespace tarnwick::config
