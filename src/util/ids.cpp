#include "util/ids.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <fmt/format.h>

#include "util/hash.h"

namespace tarnwick::db {

namespace {

struct KeyPair {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// Fills `buf` from the kernel's random source. False when neither
// getrandom(2) nor /dev/urandom gives the bytes.
bool os_random(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t r = ::getrandom(buf + got, len - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  if (got == len) return true;

  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (got < len) {
    const ssize_t r = ::read(fd, buf + got, len - got);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
    } else if (r < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return got == len;
}

KeyPair draw_keys() {
  unsigned char buf[16];
  KeyPair k;
  if (os_random(buf, sizeof buf)) {
    std::memcpy(&k.k0, buf, 8);
    std::memcpy(&k.k1, buf + 8, 8);
    return k;
  }
  // No random source at all (a locked-down sandbox). Ids must still be made,
  // and they are names, not secrets: fall back to what tells this process
  // apart from others (time, pid, an address under ASLR).
  const auto nanos = static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  const auto wall = unix_nanos(WallClock::now());
  const auto pid = static_cast<std::uint64_t>(::getpid());
  const auto addr = reinterpret_cast<std::uintptr_t>(&k);
  k.k0 = util::hash::fnv1a64(std::string_view(reinterpret_cast<const char*>(&nanos), 8)) ^ (pid << 32);
  k.k1 = util::hash::fnv1a64(std::string_view(reinterpret_cast<const char*>(&wall), 8)) ^ addr;
  return k;
}

const KeyPair& process_keys() {
  // A function-local static: the first caller draws, concurrent first
  // callers wait for it, later calls take no lock.
  static const KeyPair keys = draw_keys();
  return keys;
}

std::atomic<std::uint64_t> g_id_counter{0};
std::atomic<std::uint64_t> g_todo_counter{0};
std::atomic<std::uint64_t> g_thread_numbers{0};

// A number for the calling thread, unique for the life of the process
// (kernel thread ids are reused once a thread ends).
std::uint64_t thread_number() {
  thread_local const std::uint64_t n = g_thread_numbers.fetch_add(1, std::memory_order_relaxed) + 1;
  return n;
}

inline void put_le64(unsigned char* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void put_le32(unsigned char* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

std::int64_t signed_nanos(WallClock::time_point t) noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::uint64_t unix_nanos(WallClock::time_point t) noexcept {
  const std::int64_t ns = signed_nanos(t);
  return ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::int64_t unix_ms(WallClock::time_point t) noexcept {
  const std::int64_t ns = signed_nanos(t);
  if (ns < 0) return 0;
  return (ns / kNanosPerSecond) * 1000 + (ns % kNanosPerSecond) / 1'000'000;
}

std::int64_t now_ms() { return unix_ms(WallClock::now()); }

std::string format_id(std::string_view prefix, std::uint64_t value) {
  return fmt::format("{}_{:016x}", prefix, value);
}

std::string new_id_at(std::string_view prefix, WallClock::time_point t) {
  const KeyPair& k = process_keys();
  // Time as an unsigned 128-bit little-endian integer (the high half is
  // zero for any clock a 64-bit nanosecond count can hold), then the counter.
  unsigned char msg[24] = {};
  put_le64(msg, unix_nanos(t));
  put_le64(msg + 16, g_id_counter.fetch_add(1, std::memory_order_relaxed));
  return format_id(prefix, util::hash::siphash13(k.k0, k.k1, {msg, sizeof msg}));
}

std::string new_id(std::string_view prefix) { return new_id_at(prefix, WallClock::now()); }

std::string new_todo_id_at(WallClock::time_point t) {
  const std::int64_t ns = signed_nanos(t);
  const auto subsec = ns < 0 ? 0u : static_cast<std::uint32_t>(ns % kNanosPerSecond);
  unsigned char msg[20] = {};
  put_le32(msg, subsec);
  put_le64(msg + 4, thread_number());
  put_le64(msg + 12, g_todo_counter.fetch_add(1, std::memory_order_relaxed));
  return format_id("todo", util::hash::siphash13(0, 0, {msg, sizeof msg}));
}

std::string new_todo_id() { return new_todo_id_at(WallClock::now()); }

}  // namespace tarnwick::db
