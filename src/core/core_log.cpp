/*
 * Appends time-stamped lines to a log file that is kept open between calls and moved aside when it
 * grows too large. log and log_with_echo may print first; then append takes the lock, picks the
 * path and passes the line to write_rotating, which reopens or rotates the file as needed. The
 * open file and the path source share one mutex.
 */
#include "core/core_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "core/config.h"
#include "platform/fs.h"
#include "platform/terminal.h"

namespace tarnwick::corelog {

namespace {

struct ProcessLog {
  std::mutex mu;
  WriterState state;                             // guarded by mu
  std::function<std::filesystem::path()> source;  // guarded by mu
};

ProcessLog& process_log() {
  // Never destroyed: threads may still log while the process exits.
  static ProcessLog* log = new ProcessLog();
  return *log;
}

void close_file(WriterState& s) {
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  s.size = 0;
}

void open_file(WriterState& s, const std::filesystem::path& path) {
  (void)platform::ensure_private_dir(path.parent_path());
  auto fd = platform::open_private_append(path);
  if (!fd) return;
  struct stat st {};
  s.fd = *fd;
  s.size = 0;
  if (::fstat(s.fd, &st) == 0) {
    // Counting from the existing length makes a file left by an earlier run rotate at the same
    // limit.
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.dev = st.st_dev;
    s.ino = st.st_ino;
  }
}

// True when `path` still names the open file.
bool still_at_path(const WriterState& s, const std::filesystem::path& path) {
  struct stat st {};
  // Device and inode together identify a file, so a new file under the same name is noticed.
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_dev == s.dev && st.st_ino == s.ino;
}

// While the terminal UI holds the console, standard error is the live
// screen: log lines then go to the log file only.
void write_stderr(std::string_view message) {
  if (platform::terminal::console_active()) return;
  std::string s(message);
  s += '\n';
  std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace

WriterState::~WriterState() {
  if (fd >= 0) ::close(fd);
}

void write_rotating(WriterState& s, const std::filesystem::path& path, std::uint64_t limit, std::string_view line) {
  if (s.fd >= 0 && !still_at_path(s, path)) close_file(s);
  if (s.fd < 0) open_file(s, path);
  // Tested before writing, so a file can pass the limit by one line: with limit 100 and size 99, a
  // 20-byte line still goes in and the next call rotates.
  if (s.fd >= 0 && s.size >= limit) {
    close_file(s);
    std::filesystem::path old = path;
    old += ".1";
    ::unlink(old.c_str());
    ::rename(path.c_str(), old.c_str());
    open_file(s, path);
    // If the rename failed, this is still the full file; counting from zero puts off the next
    // attempt instead of rotating at every line.
    if (s.fd >= 0) s.size = 0;
  }
  if (s.fd < 0) return;
  std::string buf(line);
  buf += '\n';
  if (platform::write_all(s.fd, buf)) {
    s.size += buf.size();
  } else {
    close_file(s);
  }
}

std::int64_t unix_seconds(std::chrono::system_clock::time_point t) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::int64_t>(secs);
}

std::string format_line(std::int64_t secs, std::string_view message) { return fmt::format("[{}] {}", secs, message); }

void set_path_source(std::function<std::filesystem::path()> source) {
  auto& pl = process_log();
  std::lock_guard lock(pl.mu);
  pl.source = std::move(source);
}

void append(std::string_view message) {
  auto& pl = process_log();
  std::lock_guard lock(pl.mu);
  const std::int64_t secs = unix_seconds(std::chrono::system_clock::now());
  // The source runs with the mutex held, so it must not log or call set_path_source itself, or it
  // would deadlock.
  const std::filesystem::path path = pl.source ? pl.source() : config::data_dir() / "core.log";
  write_rotating(pl.state, path, kRotateBytes, format_line(secs, message));
}

void log(std::string_view message) {
  write_stderr(message);
  append(message);
}

void log_with_echo(bool echo, std::string_view message) {
  if (echo) write_stderr(message);
  append(message);
}

}  // namespace tarnwick::corelog
