#include "tools/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <set>

#include "platform/fs.h"
#include "platform/proc.h"
#include "tools/keepbest.h"
#include "tools/workspace_paths.h"
#include "util/utf8.h"

namespace tarnwick::tools::edit {
namespace fs = std::filesystem;

namespace {

struct WriteLog {
  std::mutex mu;
  std::vector<WriteLogEntry> entries;
};

WriteLog& log() {
  static WriteLog* l = new WriteLog();  // never destroyed: writes may run during exit
  return *l;
}

std::atomic<unsigned long long> g_counter{0};

std::function<int(const char*, const char*)>& rename_hook() {
  static std::function<int(const char*, const char*)> hook;
  return hook;
}

Error errno_error(int err) { return Error(std::strerror(err)); }

void add_log_entry(const fs::path& path) {
  auto& l = log();
  std::lock_guard lock(l.mu);
  if (l.entries.size() >= kWriteLogMax) {
    l.entries.erase(l.entries.begin(), l.entries.begin() + kWriteLogDrop);
  }
  l.entries.push_back({util::utf8::repair(path.native()), std::chrono::system_clock::now()});
}

// The file exists and must not be replaced by this caller: no write bit at
// all (which also stops root), or no write access in place. A rename needs
// only the folder's write access, so without this check the tool could
// replace a file the user may not write.
bool read_only(const fs::path& path, const struct stat& st) {
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return true;
  if (faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == EACCES || errno == EPERM || errno == EROFS;
  }
  return false;
}

Result<void> write_direct(const fs::path& path, std::string_view content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_error(errno));
  platform::UniqueFd guard(fd);
  TRY_VOID(platform::write_all(fd, content));
  if (::fsync(fd) != 0) return fail(errno_error(errno));
  return {};
}

void fsync_folder(const fs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::string temp_name(std::string_view file_name, long pid, unsigned long long counter) {
  return fmt::format(".{}.tnwk-{}-{}.tmp", file_name, pid, counter);
}

std::optional<long> temp_name_pid(std::string_view name) {
  static constexpr std::string_view kMark = ".tnwk-";
  static constexpr std::string_view kEnd = ".tmp";
  if (!name.starts_with('.') || !name.ends_with(kEnd)) return std::nullopt;
  const std::size_t mark = name.rfind(kMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  std::string_view rest = name.substr(mark + kMark.size());
  if (rest.size() < kEnd.size()) return std::nullopt;
  rest.remove_suffix(kEnd.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid = rest.substr(0, dash), counter = rest.substr(dash + 1);
  const auto plain_number = [](std::string_view digits, std::size_t max_len) {
    if (digits.empty() || digits.size() > max_len || (digits.size() > 1 && digits[0] == '0')) return false;
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!plain_number(pid, 10) || !plain_number(counter, 20)) return std::nullopt;
  const long value = std::stol(std::string(pid));
  if (value <= 0 || value > std::numeric_limits<pid_t>::max()) return std::nullopt;
  return value;
}

bool remove_stale_temp_file(int dir_fd, std::string_view name) {
  const auto pid = temp_name_pid(name);
  if (!pid) return false;
  const std::string file(name);
  struct stat st {};
  if (::fstatat(dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return false;
  if (platform::proc::may_run_same_program(static_cast<pid_t>(*pid))) return false;
  // A writer whose pid is gone cannot come back: a new process given the
  // same pid makes the same name only with O_EXCL, which this file blocks
  // until it is removed.
  return ::unlinkat(dir_fd, file.c_str(), 0) == 0;
}

Result<void> write_file(const fs::path& path, std::string_view content) {
  add_log_entry(path);
  keepbest::record_before_write(path);

  struct stat st {};
  const bool existed = ::lstat(path.c_str(), &st) == 0;
  if (existed && S_ISREG(st.st_mode) && read_only(path, st)) return fail("the file is read-only");
  if (existed && S_ISDIR(st.st_mode)) return fail(errno_error(EISDIR));

  const unsigned long long n = g_counter.fetch_add(1);
  const std::string name = util::utf8::is_valid(path.filename().native()) ? path.filename().native() : "";
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const fs::path temp = folder / temp_name(name, static_cast<long>(::getpid()), n);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return fail(errno_error(errno));
  {
    platform::UniqueFd guard(fd);
    auto wrote = platform::write_all(fd, content);
    if (wrote && ::fsync(fd) != 0) wrote = fail(errno_error(errno));
    if (!wrote) {
      ::unlink(temp.c_str());
      return fail(std::move(wrote).error());
    }
    if (existed && S_ISREG(st.st_mode)) {
      // Owner first: changing it clears set-id bits that the mode then restores.
      if (::geteuid() == 0) (void)::fchown(fd, st.st_uid, st.st_gid);
      (void)::fchmod(fd, st.st_mode & 07777);
    }
  }

  const auto& hook = rename_hook();
  if ((hook ? hook(temp.c_str(), path.c_str()) : ::rename(temp.c_str(), path.c_str())) == 0) {
    fsync_folder(folder);
    return {};
  }
  // A rename can fail where a write in place works (a bind-mounted file, a
  // busy target): write the content directly, never through a link.
  ::unlink(temp.c_str());
  return write_direct(path, content);
}

std::vector<WriteLogEntry> write_log() {
  auto& l = log();
  std::lock_guard lock(l.mu);
  return l.entries;
}

std::vector<std::string> files_written_since(const fs::path& folder, std::chrono::system_clock::time_point since) {
  std::vector<WriteLogEntry> copy = write_log();
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto it = copy.rbegin(); it != copy.rend(); ++it) {
    if (it->at < since) continue;
    if (!workspace_paths::relative_below(fs::path(it->path), folder)) continue;
    if (seen.insert(it->path).second) out.push_back(it->path);
  }
  return out;
}

void set_rename_for_tests(const util::TestAccess&, std::function<int(const char*, const char*)> rename_fn) {
  rename_hook() = std::move(rename_fn);
}

void clear_write_log() {
  auto& l = log();
  std::lock_guard lock(l.mu);
  l.entries.clear();
}

}  // namespace tarnwick::tools::edit
