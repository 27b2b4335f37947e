/*
 * Remembers what files held before the writes of a scope, in one map guarded by one mutex.
 * open_records puts an empty entry under a (root, scope) key, record_before_write fills the
 * entries whose scope is current, and the lookups hand out a copy or move the entry out. Opening
 * has to come before the writes: record_before_write creates no entry itself, so a write made
 * earlier leaves no trace.
 */
#include "tools/keepbest.h"

#include <mutex>

#include "platform/fs.h"
#include "tools/workspace_paths.h"
#include "util/task.h"

namespace tarnwick::keepbest {
namespace fs = std::filesystem;

namespace {

struct Store {
  std::mutex mu;
  std::map<std::pair<fs::path, std::string>, Records> by_key;  // (root, scope)
  std::uint64_t next_generation = 1;
};

Store& store() {
  static Store* s = new Store();  // never destroyed: writers may run during exit
  return *s;
}

PriorState read_prior(const fs::path& file) {
  // symlink_status does not follow a link, so a link whose target is gone still counts as existing
  // and is told apart from a path with nothing at it.
  std::error_code ec;
  auto st = fs::symlink_status(file, ec);
  if (ec || !fs::exists(st)) return PriorState{.existed = false, .bytes = {}, .read_error = "not found"};
  auto bytes = platform::read_file(file);
  if (!bytes) return PriorState{.existed = true, .bytes = {}, .read_error = bytes.error().one_line()};
  return PriorState{.existed = true, .bytes = std::move(*bytes), .read_error = {}};
}

}  // namespace

namespace detail {
std::optional<std::string>& thread_slot() {
  thread_local std::optional<std::string> slot;
  return slot;
}
}  // namespace detail

std::optional<std::string> current_scope() {
  const auto& ctx = util::current_context();
  // An empty scope in the task context counts as unset and lets the thread's slot decide. The slot
  // may hold an empty string too, which is why record_before_write tests for that again.
  if (!ctx.keep_best_scope.empty()) return ctx.keep_best_scope;
  return detail::thread_slot();
}

std::uint64_t open_records(const fs::path& root, std::string scope) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  // The key copies `scope` before the next line moves it away. An entry already there is reused:
  // its files are dropped and it gets a new generation.
  auto& rec = s.by_key[{root, scope}];
  rec.scope = std::move(scope);
  rec.files.clear();
  rec.generation = s.next_generation++;
  return rec.generation;
}

std::optional<Records> records_for(const fs::path& root, const std::string& scope) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.by_key.find({root, scope});
  if (it == s.by_key.end()) return std::nullopt;
  return it->second;
}

std::optional<Records> take_records(const fs::path& root, const std::string& scope) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.by_key.find({root, scope});
  if (it == s.by_key.end()) return std::nullopt;
  Records out = std::move(it->second);
  s.by_key.erase(it);
  return out;
}

std::optional<Records> take_records(const fs::path& root, const std::string& scope, std::uint64_t generation) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  auto it = s.by_key.find({root, scope});
  // If one caller opened the pair as generation 3 and another reopened it as 4, taking with 3
  // gives nothing and leaves the newer entry in place.
  if (it == s.by_key.end() || it->second.generation != generation) return std::nullopt;
  Records out = std::move(it->second);
  s.by_key.erase(it);
  return out;
}

namespace {
// The only entry of `root`; the map's end when there is none or several.
template <class Map>
auto only_entry(Map& by_key, const fs::path& root) {
  // Keys sort by root and then by scope, so the smallest possible scope leads to the first entry
  // of `root`, and a second one would be its direct neighbour.
  auto first = by_key.lower_bound({root, std::string()});
  if (first == by_key.end() || first->first.first != root) return by_key.end();
  auto next = std::next(first);
  if (next != by_key.end() && next->first.first == root) return by_key.end();
  return first;
}
}  // namespace

std::optional<Records> records_for(const fs::path& root) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  auto it = only_entry(s.by_key, root);
  if (it == s.by_key.end()) return std::nullopt;
  return it->second;
}

std::optional<Records> take_records(const fs::path& root) {
  auto& s = store();
  std::lock_guard lock(s.mu);
  auto it = only_entry(s.by_key, root);
  if (it == s.by_key.end()) return std::nullopt;
  Records out = std::move(it->second);
  s.by_key.erase(it);
  return out;
}

void record_before_write(const fs::path& file) {
  auto scope = current_scope();
  if (!scope || scope->empty()) return;
  auto& s = store();
  // The lock is held across the read of the previous state so two writers
  // of one path in one scope cannot both record (and the second record the
  // first one's bytes).
  std::lock_guard lock(s.mu);
  // Read at most once, and only when a record needs it. Nested roots opened under the same scope
  // each store their own copy of this one state.
  std::optional<PriorState> prior;
  for (auto& [key, rec] : s.by_key) {
    const auto& [root, owner] = key;
    if (owner != *scope) continue;
    if (!workspace_paths::relative_below(file, root)) continue;
    // A second write finds the path already held and must not replace it, or the record would show
    // the scope's own output as the earlier state.
    if (rec.files.count(file)) continue;
    if (!prior) prior = read_prior(file);
    rec.files.emplace(file, *prior);
  }
}

}  // namespace tarnwick::keepbest
