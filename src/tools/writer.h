// The file writer shared by the `write` and `edit` tools and the inline
// edit: refuses read-only files, records the previous state for the
// keep-best scope, logs the write, and replaces the file through a
// temporary file in the same folder so a crash never leaves it half written.
//
// Thread-safe: the recent-writes log has its own lock (held only to trim and
// append, or to copy); the temporary-name counter is atomic. Two writes of
// one file at once are not serialised: the later rename wins.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/test_access.h"

namespace tarnwick::tools::edit {

// Writes `content` to `path` (already resolved inside the workspace).
// Errors: "the file is read-only" when the target exists and its mode has no
// write bit or the caller could not write it in place; else the system's
// reason. Callers add "writing {}".
Result<void> write_file(const std::filesystem::path& path, std::string_view content);

struct WriteLogEntry {
  std::string path;  // the written path as text (invalid UTF-8 replaced)
  std::chrono::system_clock::time_point at;
};

inline constexpr std::size_t kWriteLogMax = 2000;
inline constexpr std::size_t kWriteLogDrop = 1000;

// A copy of the recent-writes log, oldest first.
std::vector<WriteLogEntry> write_log();
// The paths under `folder` written at or after `since`, newest first, each
// once.
std::vector<std::string> files_written_since(const std::filesystem::path& folder,
                                             std::chrono::system_clock::time_point since);
// For tests: empties the log.
void clear_write_log();
// For tests: replaces rename(2) (a failing one shows the direct-write
// fallback); an empty function restores it. Not for concurrent use.
void set_rename_for_tests(const util::TestAccess&, std::function<int(const char* from, const char* to)> rename_fn);

// The temporary file's name for a target file name, process id and counter:
// ".{}.tnwk-{}-{}.tmp".
std::string temp_name(std::string_view file_name, long pid, unsigned long long counter);

// The process id in a name `temp_name` makes: exactly a ".", the target's
// name, ".tnwk-", the pid's digits, "-", the counter's digits and ".tmp",
// both numbers written without leading zeros and the pid a valid one. None
// for any other name.
std::optional<long> temp_name_pid(std::string_view name);

// Removes the entry `name` of the open folder `dir_fd` when it is a
// temporary file left by a writer that is gone: a regular file (not a link)
// whose name `temp_name_pid` reads, and whose pid is certainly not a live
// process of this program (`platform::proc::may_run_same_program`), so a
// live writer's file is never taken. True when it was removed. A write that
// was killed between creating its temporary file and renaming it leaves
// such a file; project walks call this to tidy them away.
bool remove_stale_temp_file(int dir_fd, std::string_view name);

}  // namespace tarnwick::tools::edit
