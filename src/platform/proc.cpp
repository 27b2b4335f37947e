/*
 * Reads process facts and listening TCP ports out of /proc. A single process goes from a path
 * built on the stack through one bounded read into a parser that works on plain text, and a full
 * listing first gathers the numeric folder names and then reads each one. The pid listing and the
 * stat reader use stack buffers and raw system calls and allocate nothing themselves; the
 * snapshot, port and program-comparison functions do allocate. No state is shared between calls,
 * and a process may end between any two steps, so each result describes a moment already past.
 */
#include "platform/proc.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace tarnwick::platform::proc {

namespace {

// Reads an unsigned decimal at *p (after blanks); advances *p. False when no
// digit is there.
bool read_u64(const char*& p, const char* end, std::uint64_t& out) noexcept {
  while (p < end && *p == ' ') ++p;
  bool neg = false;
  if (p < end && *p == '-') {
    neg = true;
    ++p;
  }
  if (p >= end || *p < '0' || *p > '9') return false;
  std::uint64_t v = 0;
  while (p < end && *p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  // A negative field is kept as its two's complement, so "-1" becomes 2^64-1 and the caller's cast
  // to pid_t turns it back into -1.
  out = neg ? static_cast<std::uint64_t>(-static_cast<std::int64_t>(v)) : v;
  return true;
}

// At a line break this returns true without advancing; in a line that is too short, the read_u64
// after the skips then finds no digit and refuses it.
bool skip_field(const char*& p, const char* end) noexcept {
  while (p < end && *p == ' ') ++p;
  if (p >= end) return false;
  while (p < end && *p != ' ' && *p != '\n') ++p;
  return true;
}

// Formats "/proc/<pid>/stat" into buf without allocating.
void stat_path(pid_t pid, char* buf, std::size_t cap) noexcept {
  static const char kPrefix[] = "/proc/";
  static const char kSuffix[] = "/stat";
  char digits[16];
  int n = 0;
  auto v = static_cast<unsigned long>(pid);
  do {
    // Digits come out lowest first and are copied back from the end: pid 407 is stored as "704"
    // and written as "407".
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0 && n < 15);
  std::size_t i = 0;
  for (const char* c = kPrefix; *c && i + 1 < cap; ++c) buf[i++] = *c;
  while (n > 0 && i + 1 < cap) buf[i++] = digits[--n];
  for (const char* c = kSuffix; *c && i + 1 < cap; ++c) buf[i++] = *c;
  buf[i] = '\0';
}

}  // namespace

// Works on text that need not end in NUL; `len` bounds every read. On false, `out` may already
// hold the fields parsed before the failure.
bool parse_stat(const char* text, std::size_t len, Stat& out) noexcept {
  const char* end = text + len;
  const char* p = text;
  std::uint64_t v = 0;
  if (!read_u64(p, end, v)) return false;
  out.pid = static_cast<pid_t>(v);
  // The command name is in parentheses and may itself hold blanks and
  // parentheses: the fields go on after the last ')'.
  const char* close = nullptr;
  // Searches backwards from the end, so for "12 (a) b) S 1" the name ends at the second
  // parenthesis and the state is S.
  for (const char* c = end; c > p;) {
    --c;
    if (*c == ')') {
      close = c;
      break;
    }
  }
  if (close == nullptr) return false;
  p = close + 1;
  while (p < end && *p == ' ') ++p;
  if (p >= end) return false;
  out.state = *p++;
  // Fields after the state, numbered as in proc(5): 4 ppid, 5 pgrp,
  // 6 session, ... 22 starttime.
  if (!read_u64(p, end, v)) return false;
  out.ppid = static_cast<pid_t>(v);
  if (!read_u64(p, end, v)) return false;
  out.pgrp = static_cast<pid_t>(v);
  if (!read_u64(p, end, v)) return false;
  out.session = static_cast<pid_t>(v);
  // Passes over fields 7 to 21, fifteen in all, which leaves `p` in front of field 22.
  for (int field = 7; field < 22; ++field) {
    if (!skip_field(p, end)) return false;
  }
  if (!read_u64(p, end, v)) return false;
  out.start_time = v;
  return true;
}

bool read_stat(pid_t pid, Stat& out) noexcept {
  if (pid <= 0) return false;
  char path[40];
  stat_path(pid, path, sizeof path);
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  std::size_t len = 0;
  // One read may return only part of the text, so it repeats until end of file or a full buffer.
  // Text beyond 1024 bytes is dropped, which does no harm as long as the first 22 fields fit.
  while (len < sizeof buf) {
    ssize_t n = ::read(fd, buf + len, sizeof buf - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (len == 0) return false;
  return parse_stat(buf, len, out);
}

// False also when the stat file cannot be opened or parsed, so a process hidden from this user
// counts as not alive here; may_run_same_program treats that case differently.
bool is_alive(pid_t pid) noexcept {
  Stat st;
  return read_stat(pid, st) && !state_is_gone(st.state);
}

// Calls `fn` while the folder is still open, passing `ctx` through untouched. False means only
// that /proc could not be opened.
bool for_each_pid(void (*fn)(pid_t pid, void* ctx), void* ctx) noexcept {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  // linux_dirent64 records; aligned for the kernel's 8-byte fields.
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64 { u64 d_ino; s64 d_off; u16 d_reclen; u8 d_type; char d_name[]; }
      unsigned short reclen;
      // The length sits after two 8-byte fields, at offset 16; the type byte follows at 18 and the
      // name at 19. memcpy reads it without type-punning the char buffer.
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      off += reclen;
      if (reclen == 0) break;
      pid_t pid = 0;
      // /proc also lists names such as "self" and "net"; only names made wholly of digits are
      // processes.
      bool numeric = name[0] != '\0';
      for (const char* c = name; *c; ++c) {
        if (*c < '0' || *c > '9') {
          numeric = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
      }
      if (numeric && pid > 0) fn(pid, ctx);
    }
  }
  ::close(dir);
  return true;
}

std::vector<Stat> snapshot() {
  std::vector<pid_t> pids;
  pids.reserve(512);
  for_each_pid([](pid_t pid, void* ctx) { static_cast<std::vector<pid_t>*>(ctx)->push_back(pid); },
               &pids);
  std::vector<Stat> out;
  out.reserve(pids.size());
  for (pid_t pid : pids) {
    Stat st;
    // A process that ended since the listing fails here and is left out. Zombies that still have a
    // stat file are kept, so callers must check the state.
    if (read_stat(pid, st)) out.push_back(st);
  }
  return out;
}

namespace {

// The next blank-separated word of `line`, removed from it.
std::string_view next_word(std::string_view& line) {
  const auto start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const auto stop = std::min(line.find(' '), line.size());
  const std::string_view word = line.substr(0, stop);
  line.remove_prefix(stop);
  return word;
}

// The whole text must be a number that fits T: trailing characters, an empty text or a port above
// FFFF are refused.
template <class T>
bool parse_number(std::string_view text, T& out, int base) {
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
  return ec == std::errc() && ptr == text.data() + text.size() && !text.empty();
}

}  // namespace

std::vector<std::uint16_t> parse_tcp_listen_ports(std::string_view table, uid_t uid) {
  // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid ..."
  // with the local address as hex "ADDR:PORT" and the state 0A for LISTEN.
  std::vector<std::uint16_t> ports;
  bool header = true;
  while (!table.empty()) {
    const auto eol = std::min(table.find('\n'), table.size());
    std::string_view line = table.substr(0, eol);
    // The last line may lack its line break; eol + 1 would then pass the end, hence the min.
    table.remove_prefix(std::min(eol + 1, table.size()));
    if (header) {
      header = false;
      continue;
    }
    std::string_view words[8];
    int n = 0;
    for (; n < 8; ++n) {
      words[n] = next_word(line);
      if (words[n].empty()) break;
    }
    if (n < 8 || words[3] != "0A") continue;
    // Takes the text after the last colon, so "0100007F:1F90" gives 1F90, port 8080.
    const auto colon = words[1].rfind(':');
    std::uint16_t port = 0;
    unsigned long owner = 0;
    if (colon == std::string_view::npos || !parse_number(words[1].substr(colon + 1), port, 16) ||
        !parse_number(words[7], owner, 10))
      continue;
    if (owner == static_cast<unsigned long>(uid)) ports.push_back(port);
  }
  return ports;
}

// None means that neither table could be read, while an empty list means that no listening socket
// of `uid` was found. A port listed in both tables appears twice.
std::optional<std::vector<std::uint16_t>> tcp_listen_ports(uid_t uid) {
  std::optional<std::vector<std::uint16_t>> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = read_file(table);
    if (!text) continue;
    if (!out) out.emplace();
    for (auto port : parse_tcp_listen_ports(*text, uid)) out->push_back(port);
  }
  return out;
}

namespace {

// The command name without its line break; none when it cannot be read.
std::optional<std::string> read_comm(const std::string& proc_dir) {
  int fd = ::open((proc_dir + "/comm").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[64];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string comm(buf, static_cast<std::size_t>(n));
  if (comm.back() == '\n') comm.pop_back();
  return comm;
}

// Compares device and inode rather than the link's text, so two paths to the same file count as
// equal.
bool same_executable(const std::string& proc_dir) {
  struct stat mine {}, theirs {};
  if (::stat("/proc/self/exe", &mine) != 0) return false;
  if (::stat((proc_dir + "/exe").c_str(), &theirs) != 0) return false;  // another user's or non-dumpable
  return mine.st_dev == theirs.st_dev && mine.st_ino == theirs.st_ino;
}

}  // namespace

// Leans towards true when the process exists but cannot be examined. Equal command names are
// enough; with different names, as after a process renames itself, the executables decide.
bool may_run_same_program(pid_t pid) {
  if (pid <= 0) return false;
  if (pid == ::getpid()) return true;
  Stat st;
  if (!read_stat(pid, st)) {
    // Not listed for us: gone, or hidden from this user (hidepid).
    return !(::kill(pid, 0) != 0 && errno == ESRCH);
  }
  if (state_is_gone(st.state)) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  const auto theirs = read_comm(dir);
  if (!theirs) return is_alive(pid);  // vanished meanwhile, or not to be inspected
  const auto mine = read_comm("/proc/self");
  if (!mine || *mine == *theirs) return true;
  return same_executable(dir);
}

}  // namespace tarnwick::platform::proc
