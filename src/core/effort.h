// The effort prefix of a mission goal ("effort=max build the site") and the
// per-session review level of the embedded review discipline.
//
// `split_model_effort` is pure. `BrivaneLevels` is the map the shared core
// state holds; it is safe to use from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarnwick {

enum class EffortLevel : std::uint8_t { low = 0, medium = 1, high = 2, xhigh = 3, max = 4 };
enum class BrivaneLevel : std::uint8_t { off = 0, lite = 1, full = 2, ultra = 3 };

namespace effort {
// (level, rest) for a text that starts with "effort=" and a level word
// (low, medium/med, high, xhigh/x-high/xl, max; compared lower-cased);
// otherwise (high, the trimmed text) with any prefix left in place.
std::pair<EffortLevel, std::string> split_model_effort(std::string_view text);
}  // namespace effort

namespace app_context {

// Per-session review levels, in memory for the life of the process. A
// session without an entry falls back to the configured default.
class BrivaneLevels {
 public:
  void set(const std::string& session_id, BrivaneLevel level);
  std::optional<BrivaneLevel> get(const std::string& session_id) const;
  void forget(const std::string& session_id);

 private:
  mutable std::mutex mu_;
  std::map<std::string, BrivaneLevel> levels_;  // guarded by mu_
};

// Inserts or replaces the session's level.
void set_brivane_level(BrivaneLevels& levels, const std::string& session_id, BrivaneLevel level);

}  // namespace app_context
}  // namespace tarnwick
