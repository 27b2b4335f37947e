// The launcher run from a folder of its own, beside a stand-in `tarnwick`
// that records its arguments: what it passes on, that it does not wait, its
// texts on standard error without a display, and what an install puts where.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run_program.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using tarnwick::testsupport::Outcome;
using tarnwick::testsupport::run_program;
using tarnwick::testsupport::TempDir;

namespace {

const std::string kBuiltVesk = TARNWICK_BINARY_DIR "/launcher/Vesk";

// Records its pid, then its arguments (NUL-separated) with one rename, then
// keeps running, so a test can see that the launcher did not wait for it.
// It lets go of the standard streams it inherits, so the test's reading of
// the launcher's output ends when the launcher does.
constexpr const char kStandIn[] = R"(#!/bin/sh
exec > /dev/null 2>&1
here=$(dirname "$0")
echo $$ > "$here/pid.tmp" && mv "$here/pid.tmp" "$here/pid"
for a in "$@"; do printf '%s\0' "$a"; done > "$here/argv.tmp" && mv "$here/argv.tmp" "$here/argv"
exec sleep 30
)";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text, fs::perms perms) {
  std::ofstream(path, std::ios::binary) << text;
  fs::permissions(path, perms);
}

// Waits for a file the stand-in renames into place.
bool wait_for_file(const fs::path& path) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(path)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// An installation: a copy of the launcher in a folder of its own.
class Install {
 public:
  Install() { fs::copy_file(kBuiltVesk, vesk()); }
  ~Install() {
    // The stand-in runs in a session of its own, so nothing else ends it.
    if (const std::string pid = read_file(dir_ / "pid"); !pid.empty()) ::kill(std::stoi(pid), SIGKILL);
  }

  const fs::path& dir() const { return dir_.path(); }
  fs::path vesk() const { return dir_ / "Vesk"; }
  fs::path program() const { return dir_ / "tarnwick"; }
  void put_stand_in() const { write_file(program(), kStandIn, fs::perms::owner_all); }

  Outcome run(const std::vector<std::string>& args) const {
    return run_program(args, {"PATH=/usr/bin:/bin", "HOME=" + dir().string()}, {}, vesk().string());
  }

  // The arguments the stand-in was started with.
  std::vector<std::string> received() const {
    std::vector<std::string> args;
    if (!wait_for_file(dir_ / "argv")) return {"(the stand-in never wrote its arguments)"};
    const std::string text = read_file(dir_ / "argv");
    for (std::size_t at = 0; at < text.size();) {
      const auto end = text.find('\0', at);
      args.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return args;
  }

 private:
  TempDir dir_{"vesk"};
};

TEST(Launcher, PassesItsArgumentsUnchangedAfterGui) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"a", "b c", "d"},
      {"", "say \"hi\"", "it's", "--gui", "*", "tab\there", "back\\slash", "\xc3\xbcnic\xc3\xb6" "de"},
  };
  for (const auto& args : cases) {
    Install install;
    install.put_stand_in();
    const Outcome out = install.run(args);
    EXPECT_EQ(out.status, 0) << testing::PrintToString(args);
    EXPECT_EQ(out.err, "") << testing::PrintToString(args);
    std::vector<std::string> want = {"--gui"};
    want.insert(want.end(), args.begin(), args.end());
    EXPECT_EQ(install.received(), want);
  }
}

TEST(Launcher, ReturnsAtOnceAndLeavesTheProgramRunningInItsOwnSession) {
  Install install;
  install.put_stand_in();
  ASSERT_EQ(install.run({}).status, 0);
  ASSERT_TRUE(wait_for_file(install.dir() / "pid"));
  const pid_t pid = std::stoi(read_file(install.dir() / "pid"));
  EXPECT_EQ(::kill(pid, 0), 0) << "the program ended with the launcher";
  EXPECT_EQ(::getsid(pid), pid) << "the program does not lead a session of its own";
}

TEST(Launcher, FollowsALinkToTheProgram) {
  Install install;
  write_file(install.dir() / "real-tarnwick", kStandIn, fs::perms::owner_all);
  fs::create_symlink("real-tarnwick", install.program());
  EXPECT_EQ(install.run({"x"}).status, 0);
  EXPECT_EQ(install.received(), (std::vector<std::string>{"--gui", "x"}));
}

TEST(Launcher, SaysWhyItCouldNotStartTheProgram) {
  struct Case {
    const char* name;
    void (*lay_out)(const Install&);
    std::string want;  // "{}" stands for the program's full path
  };
  const std::string not_found = "tarnwick was not found next to Vesk. Reinstall Vesk Code.\n";
  const std::string could_not = "Vesk Code could not start {}: ";
  const Case cases[] = {
      {"missing", [](const Install&) {}, not_found},
      {"a folder of that name", [](const Install& i) { fs::create_directory(i.program()); }, not_found},
      {"a link to nothing", [](const Install& i) { fs::create_symlink("gone", i.program()); }, not_found},
      {"no execute bit",
       [](const Install& i) { write_file(i.program(), kStandIn, fs::perms::owner_read | fs::perms::owner_write); },
       could_not + "Permission denied\n"},
      {"a text file that is not a program",
       [](const Install& i) { write_file(i.program(), "just words\n", fs::perms::owner_all); },
       could_not + "Exec format error\n"},
      {"a broken program",
       [](const Install& i) { write_file(i.program(), std::string("\x7f" "ELF\x02\x01\x01", 7) + "junk", fs::perms::owner_all); },
       could_not + "Exec format error\n"},
  };
  for (const auto& c : cases) {
    Install install;
    c.lay_out(install);
    const Outcome out = install.run({"a"});
    std::string want = c.want;
    if (const auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, install.program().string());
    EXPECT_EQ(out.status, 0) << c.name;
    EXPECT_EQ(out.err, want) << c.name;
    EXPECT_EQ(out.out, "") << c.name;
  }
}

// `cmake --install` into a prefix puts both programs in one bin folder, the
// desktop entry (naming that prefix's launcher) and the icon.
TEST(LauncherInstall, PutsTheProgramsTheEntryAndTheIconInThePrefix) {
  TempDir prefix("vesk-prefix");
  const std::string command = std::string("'") + TARNWICK_CMAKE_COMMAND + "' --install '" TARNWICK_BINARY_DIR
                              "' --prefix '" + prefix.path().string() + "' > /dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin/tarnwick"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "bin/Vesk"));
  EXPECT_TRUE(fs::is_regular_file(prefix / "share/icons/hicolor/64x64/apps/vesk.png"));
  const fs::path entry = prefix / "share/applications/vesk.desktop";
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("\nExec=\"" + (prefix / "bin/Vesk").string() + "\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nIcon=vesk\n"), std::string::npos) << text;
  if (::access("/usr/bin/desktop-file-validate", X_OK) == 0) {
    const std::string validate = "desktop-file-validate '" + entry.string() + "'";
    EXPECT_EQ(std::system(validate.c_str()), 0) << validate;
  }
}

}  // namespace
