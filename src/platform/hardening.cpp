#include "platform/hardening.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs.h"

extern char** environ;

namespace tarnwick::platform {

namespace {

// The environment's own entry for `name` (what getenv reads), or null.
char* environ_entry(std::string_view name) {
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') return *e;
  }
  return nullptr;
}

}  // namespace

std::optional<AddressRange> parse_env_range(std::string_view stat_text) {
  // Field 2 (the command name) may hold blanks and parentheses; the fields
  // after its closing parenthesis start at field 3.
  const auto close = stat_text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat_text.substr(close + 1);
  std::uintptr_t values[2] = {0, 0};
  int field = 2;
  while (!rest.empty() && field < 51) {
    const auto start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const auto stop = std::min(rest.find(' '), rest.size());
    const std::string_view word = rest.substr(0, stop);
    rest.remove_prefix(stop);
    ++field;
    if (field == 50 || field == 51) {
      auto& v = values[field - 50];
      auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
      if (ec != std::errc() || ptr != word.data() + word.size()) return std::nullopt;
    }
  }
  if (field < 51 || values[0] == 0 || values[1] <= values[0]) return std::nullopt;
  return AddressRange{values[0], values[1]};
}

std::size_t wipe_env_block_values(char* begin, char* end, std::string_view name) {
  std::size_t changed = 0;
  char* p = begin;
  while (p < end) {
    const std::size_t len = ::strnlen(p, static_cast<std::size_t>(end - p));
    const std::string_view entry(p, len);
    if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
      std::memset(p + name.size() + 1, 0, len - name.size() - 1);
      ++changed;
    }
    p += len + 1;
  }
  return changed;
}

Result<void> hide_env_values(std::span<const std::string_view> names) {
  auto stat = read_file("/proc/self/stat");
  if (!stat) return tl::unexpected(std::move(stat.error()));
  const auto range = parse_env_range(*stat);
  if (!range) return fail("reading /proc/self/stat: no environment block in its fields");
  char* const begin = reinterpret_cast<char*>(range->begin);
  char* const end = reinterpret_cast<char*>(range->end);
  for (const auto name : names) {
    const std::string key(name);
    // Move the live value out of the block first: setenv of a set variable
    // stores a new "NAME=value" copy and points the environment's entry at
    // it, leaving the block's bytes unused.
    if (char* entry = environ_entry(name); entry && entry >= begin && entry < end) {
      const std::string value(entry + name.size() + 1);
      if (::setenv(key.c_str(), value.c_str(), 1) != 0)
        return fail("keeping {} out of the environment block: {}", key, std::strerror(errno));
    }
    wipe_env_block_values(begin, end, name);
  }
  return {};
}

Result<void> forbid_inspection() {
  if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) return fail("making the process non-dumpable: {}", std::strerror(errno));
  return {};
}

}  // namespace tarnwick::platform
