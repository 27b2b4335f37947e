/*
 * Runs the file helpers against real temporary folders and looks at the disk afterwards, not just
 * at the returned Result. A typical test builds a state in a fresh TempDir, calls one helper under
 * a chosen umask, then compares mode bits, content and entry counts. Refusals are matched on error
 * text, and the object behind a link or the old file is checked for being unchanged. The ownership
 * check gets a hand-made stat so no second user is needed, and the read-only folder case may fork
 * to get rid of root's rights.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include "temp_dir.h"

namespace tarnwick::platform {
namespace {
namespace fs = std::filesystem;

using testsupport::TempDir;

// The umask belongs to the whole process, so a test that changed it and left early through an
// ASSERT would affect later tests; the destructor prevents that. umask() sets and returns the
// previous mask in one call, which is how the old value is captured.
class UmaskScope {
 public:
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// Uses lstat so a link reports on itself and not on its target. The 07777 mask keeps the setuid,
// setgid and sticky bits, so a stray one breaks a comparison with 0700. The failure value has bits
// outside that mask and can't equal a real mode.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

// A file that can't be opened reads as an empty string, so comparing with non-empty text also
// proves the file is there.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Counts direct entries without descending; a leftover temp file shows up as one too many.
size_t count_entries(const fs::path& dir) {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// ---------------------------------------------------------------------------

TEST(EnsurePrivateDir, CreatesNestedFolderWith0700WhateverTheUmask) {
  // A plain mkdir asking for 0777 would give 0777, 0755 and 0700 under these masks, so only an
  // explicit mode passes all three.
  for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
    TempDir t;
    fs::path dir = t / "a/b/data";
    UmaskScope u(mask);
    auto r = ensure_private_dir(dir);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(mode_of(dir), 0700u) << "umask " << std::oct << mask;
    EXPECT_TRUE(ensure_private_dir(dir)) << "idempotent";
  }
  // A umask that takes the owner's bits away still gives a usable folder.
  TempDir t;
  // 0700 filtered through 0377 leaves 0400, a folder its owner can't enter, so the mode has to be
  // set again after creation. The TempDir is declared first so that it isn't made under this mask.
  UmaskScope u(0377);
  ASSERT_TRUE(ensure_private_dir(t / "data"));
  EXPECT_EQ(mode_of(t / "data"), 0700u);
}

TEST(EnsurePrivateDir, TightensOurLooseFolderAndRefusesLinksAndFiles) {
  TempDir t;
  fs::path loose = t / "loose";
  // mkdir filters its mode through the inherited umask; the chmod after it pins 0755, so there is
  // surely something to tighten.
  ASSERT_EQ(::mkdir(loose.c_str(), 0755), 0);
  ::chmod(loose.c_str(), 0755);
  ASSERT_TRUE(ensure_private_dir(loose));
  EXPECT_EQ(mode_of(loose), 0700u);

  fs::path target = t / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0755), 0);
  ::chmod(target.c_str(), 0755);
  fs::create_directory_symlink(target, t / "link");
  // The target is our own folder and could be tightened, so a helper that followed the link would
  // succeed and leave 0700 behind.
  auto r = ensure_private_dir(t / "link");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mentions("symbolic link")) << r.error().one_line();
  EXPECT_EQ(mode_of(target), 0755u) << "the link's target must not be touched";

  spit(t / "file", "x");
  r = ensure_private_dir(t / "file");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mentions("not a folder")) << r.error().one_line();

  r = ensure_private_dir("");
  EXPECT_FALSE(r);
}

TEST(CreateExclusive, AppliesTheModeExactlyAndRefusesWhatExists) {
  TempDir t;
  {
    UmaskScope u(0);
    auto fd = create_exclusive(t / "a", 0600);
    ASSERT_TRUE(fd) << fd.error().one_line();
    EXPECT_GE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 1);
    ::close(*fd);
  }
  EXPECT_EQ(mode_of(t / "a"), 0600u);
  {
    // Opening with 0644 under 077 creates the file as 0600; reading back 0644 shows the mode is
    // applied again after creation.
    UmaskScope u(077);
    auto fd = create_exclusive(t / "b", 0644);
    ASSERT_TRUE(fd);
    ::close(*fd);
  }
  EXPECT_EQ(mode_of(t / "b"), 0644u);

  spit(t / "existing", "keep");
  // The error has to carry both the path and the system's reason, and the content check below
  // shows the file wasn't truncated on the way to failing.
  auto r = create_exclusive(t / "existing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mentions((t / "existing").string())) << r.error().one_line();
  EXPECT_TRUE(r.error().mentions("File exists")) << r.error().one_line();
  EXPECT_EQ(slurp(t / "existing"), "keep");

  // A symlink, dangling or not, is never written through.
  fs::create_symlink(t / "existing", t / "link");
  // A creating open without O_EXCL follows a dangling link and makes its target, hence the later
  // check that "nowhere" still doesn't exist.
  fs::create_symlink(t / "nowhere", t / "dangling");
  EXPECT_FALSE(create_exclusive(t / "link"));
  EXPECT_FALSE(create_exclusive(t / "dangling"));
  EXPECT_FALSE(fs::exists(t / "nowhere"));
  EXPECT_EQ(slurp(t / "existing"), "keep");
}

TEST(OpenPrivateAppend, CreatesAppendsAndTightens) {
  TempDir t;
  fs::path log = t / "core.log";
  // The first pass creates the log and the second opens the existing one; seeing both lines in
  // order proves that reopening doesn't truncate.
  for (const char* line : {"one\n", "two\n"}) {
    UmaskScope u(0);
    auto fd = open_private_append(log);
    ASSERT_TRUE(fd) << fd.error().one_line();
    ASSERT_TRUE(write_all(*fd, line));
    ::close(*fd);
  }
  EXPECT_EQ(slurp(log), "one\ntwo\n");
  EXPECT_EQ(mode_of(log), 0600u);

  ::chmod(log.c_str(), 0644);
  // Nothing is written here: opening alone must bring a loosened log back to 0600.
  auto fd = open_private_append(log);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_EQ(mode_of(log), 0600u);
}

TEST(OpenPrivateAppend, RefusesLinksFoldersAndFifos) {
  TempDir t;
  spit(t / "real", "x");
  ::chmod((t / "real").c_str(), 0644);
  fs::create_symlink(t / "real", t / "link");
  auto r = open_private_append(t / "link");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mentions("symbolic link")) << r.error().one_line();
  EXPECT_EQ(mode_of(t / "real"), 0644u);

  fs::create_directory(t / "dir");
  EXPECT_FALSE(open_private_append(t / "dir"));

  // A write-only open of a FIFO normally waits for a reader, so a wrong open would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(open_private_append(t / "fifo")) << "must not block or write into a FIFO";
}

TEST(WriteFileAtomic, ReplacesContentWithTheMode) {
  TempDir t;
  fs::path f = t / "api-token";
  spit(f, "old");
  ::chmod(f.c_str(), 0644);
  UmaskScope u(0);
  // No mode is passed, so the default 0600 applies; the old file's 0644 must not carry over to the
  // replacement.
  ASSERT_TRUE(write_file_atomic(f, "new content"));
  EXPECT_EQ(slurp(f), "new content");
  EXPECT_EQ(mode_of(f), 0600u);
  ASSERT_TRUE(write_file_atomic(t / "fresh", std::string(100000, 'z'), 0640));
  EXPECT_EQ(slurp(t / "fresh").size(), 100000u);
  EXPECT_EQ(mode_of(t / "fresh"), 0640u);
  EXPECT_EQ(count_entries(t.path()), 2u) << "no temp file may stay behind";
}

TEST(WriteFileAtomic, KeepsTheOldContentWhenTheWriteFailsMidway) {
  TempDir t;
  fs::path f = t / "keys";
  spit(f, "precious");
  // Stands in for the write step. Of the 16 bytes in "replacement text" it writes 8, then fails,
  // so the temp file is partly filled when cleanup starts.
  auto half_then_fail = [](int fd, std::string_view bytes) -> Result<void> {
    TRY_VOID(write_all(fd, bytes.substr(0, bytes.size() / 2)));
    return fail("disk full");
  };
  auto r = write_file_atomic_with(f, "replacement text", 0600, half_then_fail);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mentions("disk full"));
  EXPECT_TRUE(r.error().mentions(f.string())) << r.error().one_line();
  EXPECT_EQ(slurp(f), "precious");
  EXPECT_EQ(count_entries(t.path()), 1u) << "the temp file must be removed";

  // An exception from the writer has to come back as a failed Result, with the same cleanup as an
  // ordinary error.
  auto throws = [](int, std::string_view) -> Result<void> { throw std::runtime_error("boom"); };
  r = write_file_atomic_with(f, "x", 0600, throws);
  ASSERT_FALSE(r);
  EXPECT_EQ(slurp(f), "precious");
  EXPECT_EQ(count_entries(t.path()), 1u);
}

// Root writes into read-only folders, so as root the write runs in a child
// that has dropped to an unprivileged uid. Gives fn's text.
std::string as_unprivileged(const std::function<std::string()>& fn) {
  if (::geteuid() != 0) return fn();
  // After fork the child works on its own copy of memory, so its text can only come back through a
  // pipe.
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(fds[0]);
    // The group goes first, because once the uid is dropped the process may no longer change its
    // gid. If either call fails, the text returned makes the caller's check fail and print it.
    std::string out = (::setgid(65534) == 0 && ::setuid(65534) == 0) ? fn() : "cannot drop privileges";
    if (::write(fds[1], out.data(), out.size()) < 0) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's write end is closed by now; otherwise read would never report the end and the
  // loop would hang. Longer texts arrive in pieces of up to 512 bytes.
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // The child is collected after the pipe is drained. Waiting first could deadlock if its text
  // filled the pipe.
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

TEST(WriteFileAtomic, ReadOnlyFolderFailsAndKeepsTheOldFile) {
  TempDir t;
  fs::path dir = t / "ro";
  fs::create_directory(dir);
  // The file has to exist before the folder loses its write bit. The outer folder is opened to
  // 0755 so the unprivileged uid can reach this one.
  spit(dir / "f", "old");
  ::chmod(t.path().c_str(), 0755);
  ::chmod((dir / "f").c_str(), 0644);
  ::chmod(dir.c_str(), 0555);
  std::string got = as_unprivileged([&] {
    auto r = write_file_atomic(dir / "f", "new");
    return r ? std::string("written") : r.error().one_line();
  });
  ::chmod(dir.c_str(), 0700);
  EXPECT_NE(got.find("Permission denied"), std::string::npos) << got;
  EXPECT_EQ(slurp(dir / "f"), "old");
  EXPECT_EQ(count_entries(dir), 1u);
}

TEST(WriteFileAtomic, ReplacesALinkInsteadOfWritingThroughIt) {
  TempDir t;
  spit(t / "elsewhere", "untouched");
  fs::create_symlink(t / "elsewhere", t / "f");
  ASSERT_TRUE(write_file_atomic(t / "f", "mine"));
  EXPECT_FALSE(fs::is_symlink(t / "f"));
  EXPECT_EQ(slurp(t / "f"), "mine");
  EXPECT_EQ(slurp(t / "elsewhere"), "untouched");

  fs::create_directory(t / "adir");
  spit(t / "adir" / "x", "x");
  // A file can't take the place of a folder. The three remaining entries are "elsewhere", "f" and
  // "adir", so this failure leaves no temp file either.
  EXPECT_FALSE(write_file_atomic(t / "adir", "y"));
  EXPECT_EQ(count_entries(t.path()), 3u);
}

TEST(RestrictToOwner, ChmodsFilesAndRefusesLinks) {
  TempDir t;
  spit(t / "f", "x");
  ::chmod((t / "f").c_str(), 0666);
  ASSERT_TRUE(restrict_to_owner(t / "f"));
  EXPECT_EQ(mode_of(t / "f"), 0600u);

  spit(t / "target", "x");
  ::chmod((t / "target").c_str(), 0644);
  fs::create_symlink(t / "target", t / "link");
  // A plain chmod follows links and would have turned the target's 0644 into 0600.
  EXPECT_FALSE(restrict_to_owner(t / "link"));
  EXPECT_EQ(mode_of(t / "target"), 0644u);

  auto r = restrict_to_owner(t / "missing");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mentions("No such file or directory")) << r.error().one_line();
}

TEST(ReadFile, ReadsWithinTheLimitAndReportsPathAndReason) {
  TempDir t;
  // The length is given because the text holds a NUL; without it the string would end after "a".
  std::string bytes("a\0b\xff", 4);
  spit(t / "f", bytes);
  auto r = read_file(t / "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, bytes);
  // The limit is inclusive: 4 bytes pass a limit of 4 and fail a limit of 3.
  EXPECT_TRUE(read_file(t / "f", 4));
  auto big = read_file(t / "f", 3);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().mentions("limit")) << big.error().one_line();

  auto missing = read_file(t / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(), fmt::format("reading {}: No such file or directory", (t / "nope").string()));

  // A folder can be opened for reading, so a successful open isn't enough to accept a path.
  EXPECT_FALSE(read_file(t.path()));
  ASSERT_EQ(::mkfifo((t / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(read_file(t / "fifo")) << "must not block on a FIFO";
}

TEST(PrivateTempDir, PathPrefersAnAbsoluteRuntimeFolder) {
  // Only computes a path from the variable's value and the uid. Null, empty and relative values
  // all fall back to /tmp with the uid in the name.
  EXPECT_EQ(private_temp_dir_path("/run/user/1000", 1000), fs::path("/run/user/1000/tarnwick"));
  EXPECT_EQ(private_temp_dir_path(nullptr, 1000), fs::path("/tmp/tarnwick-1000"));
  EXPECT_EQ(private_temp_dir_path("", 42), fs::path("/tmp/tarnwick-42"));
  EXPECT_EQ(private_temp_dir_path("relative/dir", 42), fs::path("/tmp/tarnwick-42"));
}

TEST(PrivateTempDir, CreatesTightensAndRefusesLinks) {
  TempDir t;
  fs::path dir = t / "tarnwick-1";
  {
    UmaskScope u(0);
    auto r = private_temp_dir_at(dir);
    ASSERT_TRUE(r) << r.error().one_line();
    EXPECT_EQ(*r, dir);
  }
  EXPECT_EQ(mode_of(dir), 0700u);
  ::chmod(dir.c_str(), 0777);
  ASSERT_TRUE(private_temp_dir_at(dir));
  EXPECT_EQ(mode_of(dir), 0700u);

  // Someone planted a link where our folder should be.
  fs::path planted = t / "attacker";
  fs::create_directory(planted);
  fs::create_directory_symlink(planted, t / "tarnwick-2");
  auto r = private_temp_dir_at(t / "tarnwick-2");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mentions("symbolic link")) << r.error().one_line();

  spit(t / "tarnwick-3", "");
  EXPECT_FALSE(private_temp_dir_at(t / "tarnwick-3"));
}

TEST(PrivateTempDir, CheckRefusesAForeignOwnerAndAnUntightenableMode) {
  struct stat st {};
  st.st_mode = S_IFDIR | 0700;
  st.st_uid = 1234;
  bool tightened = false;
  // Replaces the real chmod with a flag, so the decision can be tested without touching the disk.
  auto tighten = [&]() -> Result<void> {
    tightened = true;
    return {};
  };
  auto r = check_private_dir("/tmp/tarnwick-99", st, 99, tighten);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().one_line(), "refusing /tmp/tarnwick-99: it is owned by uid 1234, not by uid 99");
  EXPECT_FALSE(tightened) << "a foreign folder must not be touched";

  // The flag is never reset, so the cases that expect no tightening must come before the 0755 one.
  st.st_uid = 99;
  EXPECT_TRUE(check_private_dir("/d", st, 99, tighten));
  EXPECT_FALSE(tightened) << "0700 needs no change";

  st.st_mode = S_IFDIR | 0755;
  EXPECT_TRUE(check_private_dir("/d", st, 99, tighten));
  EXPECT_TRUE(tightened);

  auto cannot = []() -> Result<void> { return fail("Operation not permitted"); };
  r = check_private_dir("/d", st, 99, cannot);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().mentions("0755")) << r.error().one_line();
  EXPECT_TRUE(r.error().mentions("Operation not permitted"));

  // Right owner, wrong type: permission bits can't make a link or a regular file pass as a folder.
  st.st_mode = S_IFLNK | 0777;
  EXPECT_FALSE(check_private_dir("/d", st, 99, tighten));
  st.st_mode = S_IFREG | 0700;
  EXPECT_FALSE(check_private_dir("/d", st, 99, tighten));
}

TEST(UniqueFd, ClosesOnceAndMoves) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[1]);
  {
    UniqueFd a(fds[0]);
    UniqueFd b(std::move(a));
    EXPECT_FALSE(a);
    EXPECT_EQ(b.get(), fds[0]);
  }
  // F_GETFD fails on a closed descriptor. The moved-from object held nothing, so the close came
  // from b alone.
  EXPECT_EQ(::fcntl(fds[0], F_GETFD), -1);
}

}  // namespace
}  // namespace tarnwick::platform
