/*
 * Appends crash records to a log file by two paths. Messages handed to the panic handler go
 * through append_crash_log_to, which may allocate and use the ordinary file helpers. Fatal signals
 * and std::terminate reach fatal_hook, which builds its record in fixed buffers and takes its path
 * from two global arrays. install_panic_hook fills those arrays, so it has to run before the hook
 * can write anything. Failures to create, open or write the log are dropped silently.
 */
#include "core/crash_log.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>

#include "core/config.h"
#include "core/core_log.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "util/task.h"

namespace tarnwick::main {

namespace {

// Filled once by install_crash_handling, read by the signal hook.
char g_crash_file[PATH_MAX];
char g_crash_dir[PATH_MAX];

// Bounded appends into a fixed buffer (async-signal-safe).
struct Buf {
  char* p;
  std::size_t cap, len = 0;
  // One byte is kept free for a terminator. Text that does not fit is cut off, and a cap of 0
  // stores nothing.
  void put(const char* s) {
    while (*s && len + 1 < cap) p[len++] = *s++;
  }
  // Negative values are written as 0. Digits come out lowest first, so 305 fills tmp with 5, 0, 3
  // and the last loop copies them backwards.
  void put_num(long long v) {
    char tmp[24];
    int n = 0;
    unsigned long long u = v < 0 ? 0 : static_cast<unsigned long long>(v);
    do {
      tmp[n++] = static_cast<char>('0' + u % 10);
      u /= 10;
    } while (u && n < 23);
    while (n && len + 1 < cap) p[len++] = tmp[--n];
  }
};

const char* signal_name(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    case SIGABRT: return "SIGABRT";
    default: return nullptr;
  }
}

// mkdir -p of the pre-computed folder, with mkdir(2) only.
void make_dirs_signal_safe(const char* dir) {
  char path[PATH_MAX];
  std::size_t n = 0;
  while (dir[n] && n + 1 < sizeof path) {
    path[n] = dir[n];
    ++n;
  }
  path[n] = '\0';
  // Starting at 1 keeps a leading slash from being cut to an empty path. For /a/b the cuts fall at
  // 2 and 4, making /a and then /a/b; mkdir failing on an existing folder is ignored.
  for (std::size_t i = 1; i <= n; ++i) {
    if (path[i] == '/' || path[i] == '\0') {
      const char saved = path[i];
      path[i] = '\0';
      ::mkdir(path, 0700);
      path[i] = saved;
    }
  }
}

void fatal_hook(int signo) {
  if (signo != 0 && !signal_name(signo)) return;  // SIGINT and friends are no crash
  if (!g_crash_file[0]) return;
  const char* detail = nullptr;
  char what[512];
  if (signo == 0) {
    // std::terminate, not a signal handler: the exception may be looked at.
    try {
      if (auto e = std::current_exception()) std::rethrow_exception(e);
    } catch (const std::exception& e) {
      // Copied because detail is used after the exception has left scope. The cut at 511
      // characters leaves room in record for the rest of the line.
      std::snprintf(what, sizeof what, "%s", e.what());
      detail = what;
    } catch (...) {
    }
  }
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  char record[1024];
  const std::size_t len = format_signal_record(record, sizeof record, ts.tv_sec, signo, detail);
  make_dirs_signal_safe(g_crash_dir);
  const int fd = ::open(g_crash_file, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, record, len);
  (void)ignored;
  ::close(fd);
}

}  // namespace

// Signal 11 at second 1700000000 gives "[1700000000] panic: fatal signal 11 (SIGSEGV)" and a line
// break.
std::size_t format_signal_record(char* buf, std::size_t cap, long long secs, int signo, const char* detail) {
  Buf b{buf, cap};
  b.put("[");
  b.put_num(secs);
  b.put("] panic: ");
  if (signo == 0) {
    b.put("terminate called");
    if (detail) {
      b.put(" after an uncaught exception: ");
      b.put(detail);
    }
  } else {
    b.put("fatal signal ");
    b.put_num(signo);
    if (const char* name = signal_name(signo)) {
      b.put(" (");
      b.put(name);
      b.put(")");
    }
  }
  b.put("\n");
  if (cap) buf[b.len] = '\0';
  return b.len;
}

std::filesystem::path crash_log_path() { return config::data_dir() / "crash.log"; }

void append_crash_log_to(const std::filesystem::path& file, std::string_view message,
                         std::chrono::system_clock::time_point now) {
  (void)platform::ensure_private_dir(file.parent_path());
  auto fd = platform::open_private_append(file);
  if (!fd) return;
  std::string record = corelog::format_line(corelog::unix_seconds(now), message);
  record += '\n';
  (void)platform::write_all(*fd, record);
  ::close(*fd);
}

void append_crash_log(std::string_view message) {
  append_crash_log_to(crash_log_path(), message, std::chrono::system_clock::now());
}

void crash_panic_hook(std::string_view description) {
  std::string line(description);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  append_crash_log(description);
}

void install_panic_hook(const std::filesystem::path& crash_file) {
  const std::string file = crash_file.string();
  const std::string dir = crash_file.parent_path().string();
  // A path too long for the arrays leaves them unchanged. On a first install g_crash_file then
  // stays empty and fatal_hook writes nothing, while the handler below still logs.
  if (file.size() < sizeof g_crash_file && dir.size() < sizeof g_crash_dir) {
    std::memcpy(g_crash_dir, dir.c_str(), dir.size() + 1);
    std::memcpy(g_crash_file, file.c_str(), file.size() + 1);
  }
  util::set_panic_handler([crash_file](std::string_view message) {
    std::string line(message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    append_crash_log_to(crash_file, message, std::chrono::system_clock::now());
  });
}

void install_fatal_signal_hook() {
  static bool hooked = false;  // the entry installs once; tests may call again
  if (!hooked) {
    hooked = true;
    platform::add_fatal_hook(&fatal_hook);
  }
  platform::install_fatal_handlers();
}

void install_crash_handling(const std::filesystem::path& crash_file) {
  // The path is stored first, because a signal caught before that would find g_crash_file empty
  // and leave no record.
  install_panic_hook(crash_file);
  install_fatal_signal_hook();
}

void install_crash_handling() { install_crash_handling(crash_log_path()); }

}  // namespace tarnwick::main
