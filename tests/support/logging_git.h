// A `git` that logs its calls: a script in a folder of its own that appends
// its arguments (one call a line, joined by blanks) to a log file and then
// runs the real git, for tests that count the git processes some work starts.
// Put its folder first on PATH: on this process's (`OnPath`) or on a child's
// (`path_value`).
//
// Thread-safety: one test thread; the script itself may run from any number
// of processes at once (each call appends one short line).
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process.h"

namespace tarnwick::testsupport {

class LoggingGit {
 public:
  // Writes `dir`/bin/git and logs to `dir`/git.log.
  explicit LoggingGit(const std::filesystem::path& dir) : bin_(dir / "bin"), log_(dir / "git.log") {
    namespace fs = std::filesystem;
    auto real = platform::find_program("git");
    EXPECT_TRUE(real) << "no git on PATH";
    fs::create_directories(bin_);
    {
      std::ofstream w(bin_ / "git");
      w << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << log_.string() << "'\nexec '"
        << (real ? real->string() : std::string("/usr/bin/git")) << "' \"$@\"\n";
    }
    ::chmod((bin_ / "git").c_str(), 0755);
  }

  const std::filesystem::path& bin() const { return bin_; }
  // PATH with this git first, for a child's environment.
  std::string path_value() const {
    const char* old = std::getenv("PATH");
    return bin_.string() + ":" + (old ? old : "/usr/bin:/bin");
  }

  // The calls logged so far, oldest first.
  std::vector<std::string> calls() const {
    std::ifstream in(log_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  // How many calls ran the git command `command` (their first argument that
  // is not an option, so "--literal-pathspecs checkout" counts as checkout).
  std::size_t count(std::string_view command) const {
    const auto all = calls();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& call) {
      std::istringstream words(call);
      for (std::string w; words >> w;)
        if (!w.starts_with("-")) return w == command;
      return false;
    }));
  }
  void clear() const { std::ofstream(log_, std::ios::trunc); }

  // This git first on this process's PATH while the object lives.
  class OnPath {
   public:
    explicit OnPath(const LoggingGit& git) {
      const char* old = std::getenv("PATH");
      had_ = old != nullptr;
      if (old) old_ = old;
      ::setenv("PATH", git.path_value().c_str(), 1);
    }
    OnPath(const OnPath&) = delete;
    OnPath& operator=(const OnPath&) = delete;
    ~OnPath() {
      if (had_) {
        ::setenv("PATH", old_.c_str(), 1);
      } else {
        ::unsetenv("PATH");
      }
    }

   private:
    bool had_ = false;
    std::string old_;
  };

 private:
  std::filesystem::path bin_, log_;
};

}  // namespace tarnwick::testsupport
