/*
 * Decides whether a session is the root or descends from it, asking the cached links first and the
 * store only when one is missing.
 */
#include "engine/own_sessions.h"

#include <variant>

#include "core/db.h"

namespace tarnwick::server {

bool OwnSessions::contains(std::string_view id) {
  if (id.empty()) return false;
  const std::string key(id);
  if (key == root_ || own_.count(key)) return true;
  if (foreign_.count(key)) return false;
  auto answer = session_chain_contains(core_, {root_}, key);
  if (auto* missing = std::get_if<std::string>(&answer)) {
    auto rows = db::with_db(core_.db, [m = *missing](const db::Db& d) { return db::session_ancestors(d, m); });
    if (!rows) return false;
    cache_parent_links(core_, *rows);
    answer = session_chain_contains(core_, {root_}, key);
  }
  // A chain still incomplete after the reload counts as foreign, and that answer is remembered.
  const bool yes = std::holds_alternative<bool>(answer) && std::get<bool>(answer);
  (yes ? own_ : foreign_).insert(key);
  return yes;
}

}  // namespace tarnwick::server
