// Small shell helpers for tests that drive outside programs (tmux): a word
// quoted for sh, and a command's standard output.
#pragma once

#include <cstdio>
#include <string>

namespace tarnwick::testsupport {

// `s` as one sh word, in single quotes.
inline std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Runs `command` through sh and gives what it wrote to standard output
// (empty when it could not be started).
inline std::string shell_output(const std::string& command) {
  std::string out;
  std::FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace tarnwick::testsupport
