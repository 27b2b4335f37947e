// Whether a shared library is mapped into this process, read from
// /proc/self/maps: for tests that check what a start or a call loads.
#pragma once

#include <fstream>
#include <string>
#include <string_view>

namespace testsupport {

// True when a mapping's file name holds `name` (e.g. "libcrypto.so").
inline bool library_is_mapped(std::string_view name) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);)
    if (line.find(name) != std::string::npos) return true;
  return false;
}

}  // namespace testsupport
