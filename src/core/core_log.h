// The core log: core.log in the data folder, the system's one diagnostic
// file, rotated to core.log.1 once it reaches 2 MiB.
//
// Lines are "[{unix seconds}] {message}\n"; callers put their area prefix
// ("[core] ", "[provider] ", ...) into the message. Logging never fails and
// never stops the caller: a line that cannot be written is dropped.
//
// Thread-safety: every function may be called from any thread. One
// process-wide mutex covers a whole append (time stamp, path, rotation,
// write), so lines never interleave. Printing to standard error happens
// before the lock is taken.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace tarnwick::corelog {

inline constexpr std::uint64_t kRotateBytes = 2'097'152;

// Appends one line to the process's core log.
void append(std::string_view message);
// Writes the message and a line break to standard error, then appends it.
void log(std::string_view message);
// The same, printing only when `echo` is set.
void log_with_echo(bool echo, std::string_view message);

// One open log file. Only the writer's own lock may touch it.
struct WriterState {
  int fd = -1;             // -1: nothing open
  std::uint64_t size = 0;  // bytes found at opening plus bytes written since
  dev_t dev = 0;           // identity of the open file, to notice when the
  ino_t ino = 0;           // path now names another file or none
  WriterState() = default;
  WriterState(const WriterState&) = delete;
  WriterState& operator=(const WriterState&) = delete;
  ~WriterState();
};

// Appends `line` and "\n" to the file at `path`: opens it (0600, creating
// the folder 0700) when nothing is open; reopens it when the path no longer
// names the open file (rotated or deleted by someone else); first rotates
// to "<path>.1" when the size has reached `limit`. Failures only cost the
// line; a failed write closes the file so the next line opens it afresh.
void write_rotating(WriterState& state, const std::filesystem::path& path, std::uint64_t limit,
                    std::string_view line);

// Whole seconds since the Unix epoch; 0 for times before it.
std::int64_t unix_seconds(std::chrono::system_clock::time_point t);
// "[{secs}] {message}".
std::string format_line(std::int64_t secs, std::string_view message);

// Where `append` writes; looked up on every call. The default is the data
// folder's core.log. An empty function restores the default.
void set_path_source(std::function<std::filesystem::path()> source);

}  // namespace tarnwick::corelog
