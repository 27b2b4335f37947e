// Keep-best scope: ties file writes to the fix round that made them, so a
// round that did not help can be undone.
//
// A scope id is carried in the task context (util::TaskContext
// keep_best_scope), which spawn_task and run_blocking carry into their
// workers. The blocking-thread slot covers file tools handed a scope
// explicitly (run_file_tool_blocking); it is set only for one call and then
// restored, so a pooled thread never keeps a stale scope.
//
// The records are one process-wide map guarded by one lock: from a
// (workspace root, scope) pair to, per file, the state before the first
// write in that scope. Two sessions' fix rounds in one workspace keep apart
// records, so neither can take back what the other recorded. The verification pipeline opens,
// reads and drops records; the file writer fills them (record_before_write).
// Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::keepbest {

// A file as it was before the first write of a scope: its bytes, or the
// failure to read it (for a file that did not exist, `existed` is false).
struct PriorState {
  bool existed = false;
  std::string bytes;       // when readable
  std::string read_error;  // empty when the bytes were read
  bool operator==(const PriorState&) const = default;
};

struct Records {
  std::string scope;
  std::map<std::filesystem::path, PriorState> files;  // first write of each path wins
  std::uint64_t generation = 0;
};

// The task-local scope when set, else this thread's slot, else none.
std::optional<std::string> current_scope();

// Runs one file tool with `scope` in this thread's slot, restoring the slot
// afterwards (also when `tool` throws).
template <class F>
auto run_file_tool_blocking(std::optional<std::string> scope, F&& tool) -> decltype(tool());

// Starts (or restarts) recording for `root` under `scope`: an empty file map
// and the next generation number, which it returns.
std::uint64_t open_records(const std::filesystem::path& root, std::string scope);
// A copy of the records of (`root`, `scope`), if any.
std::optional<Records> records_for(const std::filesystem::path& root, const std::string& scope);
// Removes and returns the records of (`root`, `scope`).
std::optional<Records> take_records(const std::filesystem::path& root, const std::string& scope);
// The same, only while the entry still has `generation` (a later opening
// for the same pair replaced it otherwise, and it is left alone).
std::optional<Records> take_records(const std::filesystem::path& root, const std::string& scope,
                                    std::uint64_t generation);
// The root's entry when exactly one scope records there (callers that know
// only the folder); none when there is no entry or several.
std::optional<Records> records_for(const std::filesystem::path& root);
std::optional<Records> take_records(const std::filesystem::path& root);

// Called by the file writer before it replaces `file`: when a scope is
// current, every record of that scope whose root contains `file` and that
// does not hold it yet stores the file's present state. Roots are compared
// lexically by whole components.
void record_before_write(const std::filesystem::path& file);

namespace detail {
std::optional<std::string>& thread_slot();
}

template <class F>
auto run_file_tool_blocking(std::optional<std::string> scope, F&& tool) -> decltype(tool()) {
  struct Restore {
    std::optional<std::string> saved;
    ~Restore() { detail::thread_slot() = std::move(saved); }
  } restore{std::exchange(detail::thread_slot(), std::move(scope))};
  return tool();
}

}  // namespace tarnwick::keepbest
