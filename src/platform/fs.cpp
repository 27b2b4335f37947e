/*
 * Creates, checks and replaces files and folders meant for their owner alone. A private folder is
 * made if missing, then opened without following a symlink and judged by what the descriptor
 * shows, so the folder checked is the one whose mode gets changed. Replacing a file runs in a
 * fixed order through a temp file beside it: create, set the mode, write, sync, close, rename,
 * sync the folder. Where a clean-up call comes between a failed system call and its report, errno
 * is saved first, because the clean-up may overwrite it.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) { return std::strerror(err); }

// Takes the error number as an argument, so a caller can save errno, clean up, and still report
// the original cause.
tl::unexpected<Error> sys_fail(std::string_view what, const fs::path& p, int err) {
  return fail("{} {}: {}", what, p.string(), errno_text(err));
}

// Random lower-case hex for temp names. getrandom never blocks once the
// pool is initialised; a failure falls back to the address and pid mix,
// which is enough because the temp file is created exclusively anyway.
std::string random_hex(size_t bytes) {
  // The buffer caps a request at 16 bytes, which gives 32 hex digits; a larger request is cut down
  // to that, not refused.
  unsigned char buf[16];
  if (bytes > sizeof buf) bytes = sizeof buf;
  ssize_t got = getrandom(buf, bytes, GRND_NONBLOCK);
  // A failure (-1) and a short read both end up here, and the fallback then overwrites the whole
  // requested range.
  if (got != static_cast<ssize_t>(bytes)) {
    uint64_t mix = static_cast<uint64_t>(getpid()) * 0x9E3779B97F4A7C15ull ^
                   reinterpret_cast<uintptr_t>(&mix) ^ static_cast<uint64_t>(clock());
    // Takes one byte of the mix at a time; from the ninth byte on, the same eight bytes repeat.
    for (size_t i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(mix >> ((i % 8) * 8));
  }
  std::string out;
  out.reserve(bytes * 2);
  for (size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", buf[i]);
  return out;
}

// Opens an existing folder without following a symlink at its last
// component, and checks it with check_private_dir (tightening through the
// descriptor, so a swap between the check and the chmod cannot redirect it).
Result<void> open_and_check_private_dir(const fs::path& dir) {
  // This first lstat gives clear refusals for a symlink or a non-folder; O_NOFOLLOW on the open
  // below is what enforces the symlink rule if the path changes in between.
  struct stat lst {};
  if (::lstat(dir.c_str(), &lst) != 0) return sys_fail("inspecting", dir, errno);
  if (S_ISLNK(lst.st_mode)) return fail("refusing {}: it is a symbolic link", dir.string());
  if (!S_ISDIR(lst.st_mode)) return fail("refusing {}: it is not a folder", dir.string());
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail("refusing {}: it is a symbolic link", dir.string());
    return sys_fail("opening", dir, err);
  }
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_fail("inspecting", dir, errno);
  // Device and inode together identify a folder, so a difference means that the path named another
  // one by the time it was opened.
  if (st.st_dev != lst.st_dev || st.st_ino != lst.st_ino)
    return fail("refusing {}: it changed while being checked", dir.string());
  return check_private_dir(dir, st, ::geteuid(), [&]() -> Result<void> {
    if (::fchmod(fd, 0700) != 0) return sys_fail("tightening", dir, errno);
    return {};
  });
}

}  // namespace

// ---------------------------------------------------------------------------

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  // Releasing the source first leaves it at -1, so only this object closes the descriptor; reset
  // closes the one held before.
  if (this != &o) reset(o.release());
  return *this;
}

UniqueFd::~UniqueFd() { reset(); }

// Takes ownership of `fd`. It must not be the descriptor already held, since that one is closed
// before the new value is stored.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// A short write moves the pointer on and tries again with the rest: if 4 of 10 bytes are taken,
// the next call offers 6. The error holds only the strerror text, because this function knows no
// path; write_file_atomic_with adds it.
Result<void> write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("{}", errno_text(errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> check_private_dir(const fs::path& dir, const struct stat& st, uid_t uid,
                               const std::function<Result<void>()>& tighten) {
  if (S_ISLNK(st.st_mode)) return fail("refusing {}: it is a symbolic link", dir.string());
  if (!S_ISDIR(st.st_mode)) return fail("refusing {}: it is not a folder", dir.string());
  // Ownership is settled before the mode, so `tighten` is never called for a folder that belongs
  // to another user.
  if (st.st_uid != uid)
    return fail("refusing {}: it is owned by uid {}, not by uid {}", dir.string(), st.st_uid, uid);
  // The mask keeps the set-id and sticky bits too, so 01700 counts as different from 0700, and so
  // does a stricter mode such as 0500.
  mode_t mode = st.st_mode & 07777;
  if (mode != 0700) {
    // An empty `tighten` counts as a failed one: a folder with the wrong mode is then refused.
    auto r = tighten ? tighten() : fail("no way to change the mode");
    if (!r) {
      return fail(std::move(r.error())
                      .context(fmt::format("refusing {}: its mode {:04o} is not 0700 and cannot be changed",
                                           dir.string(), mode)));
    }
  }
  return {};
}

Result<void> ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return fail("creating a private folder: the path is empty");
  fs::path parent = dir.parent_path();
  // A bare relative name has an empty parent, and the root folder is its own parent; neither has
  // anything above it to create.
  if (!parent.empty() && parent != dir) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail("creating {}: {}", parent.string(), ec.message());
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    // EEXIST says only that something has this name, perhaps a file or a symlink. The check at the
    // end decides whether it will do.
    if (err != EEXIST) return sys_fail("creating", dir, err);
  }
  // Also for a folder just made: the umask may have left it at less than
  // 0700, which the owner could not use.
  return open_and_check_private_dir(dir);
}

Result<int> create_exclusive(const fs::path& file, mode_t mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
  if (fd < 0) return sys_fail("creating", file, errno);
  // The umask only takes bits away; set the mode exactly.
  if (::fchmod(fd, mode & 07777) != 0) {
    // Saved before close and unlink, which may change errno. The file is removed so that a failed
    // call leaves nothing behind to make the next exclusive create fail.
    int err = errno;
    ::close(fd);
    ::unlink(file.c_str());
    return sys_fail("setting the mode of", file, err);
  }
  return fd;
}

Result<int> open_private_append(const fs::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) return fail("refusing {}: it is a symbolic link", file.string());
    return sys_fail("opening", file, err);
  }
  // Owns the descriptor through the checks below, so each early return closes it; only the release
  // at the end hands it to the caller.
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_fail("inspecting", file, errno);
  if (!S_ISREG(st.st_mode)) return fail("refusing {}: it is not a regular file", file.string());
  if (st.st_uid != ::geteuid())
    return fail("refusing {}: it is owned by uid {}, not by uid {}", file.string(), st.st_uid, ::geteuid());
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
    return sys_fail("restricting", file, errno);
  // O_NONBLOCK only guarded the open against a FIFO planted at the path.
  int flags = ::fcntl(fd, F_GETFL);
  // Clears only this flag and keeps the others, O_APPEND among them, so later writes block as
  // usual.
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return guard.release();
}

Result<void> write_file_atomic(const fs::path& file, std::string_view bytes, mode_t mode) {
  return write_file_atomic_with(file, bytes, mode, write_all);
}

Result<void> write_file_atomic_with(const fs::path& file, std::string_view bytes, mode_t mode,
                                    const AtomicWriter& writer) {
  // A path that ends in a slash has no file name and is refused here.
  if (file.empty() || !file.has_filename()) return fail("writing {}: not a file path", file.string());
  fs::path dir = file.parent_path();
  // A bare file name means the current folder. The temp file has to share the target's folder
  // because rename does not work across file systems.
  if (dir.empty()) dir = ".";
  fs::path temp;
  UniqueFd fd;
  // Only a name collision is retried. The eighth attempt (number 7) returns on any error, so the
  // code after the loop always has an open descriptor.
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    // For "config.json" this gives ".config.json.tmp-" and 16 hex digits; the leading dot hides it
    // from plain listings.
    temp = dir / fmt::format(".{}.tmp-{}", file.filename().string(), random_hex(8));
    int f = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777);
    if (f >= 0) {
      fd.reset(f);
    } else if (errno != EEXIST || attempt == 7) {
      return fail("writing {}: creating {}: {}", file.string(), temp.string(), errno_text(errno));
    }
  }
  if (::fchmod(fd.get(), mode & 07777) != 0) {
    int err = errno;
    fd.reset();
    ::unlink(temp.c_str());
    return fail("writing {}: setting the mode of {}: {}", file.string(), temp.string(), errno_text(err));
  }
  // Serves the failures that happen while `fd` still owns the temp file. The later steps unlink by
  // themselves, as the descriptor has been released by then.
  auto cleanup = [&](Error e) -> Result<void> {
    fd.reset();
    ::unlink(temp.c_str());
    return fail(std::move(e).context(fmt::format("writing {}", file.string())));
  };
  Result<void> wrote;
  // The writer is the caller's code and may throw. Turning the exception into an error lets the
  // same clean-up remove the temp file.
  try {
    wrote = writer(fd.get(), bytes);
  } catch (...) {
    wrote = tl::unexpected(util::from_current_exception());
  }
  if (!wrote) return cleanup(std::move(wrote.error()));
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // a file without its content.
  if (::fsync(fd.get()) != 0) return cleanup(Error(fmt::format("syncing {}: {}", temp.string(), errno_text(errno))));
  // Released first so that `fd` does not close the same number again. The result of close matters
  // because some file systems report a failed write only there.
  int fdv = fd.release();
  if (::close(fdv) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail("writing {}: closing {}: {}", file.string(), temp.string(), errno_text(err));
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail("writing {}: replacing it: {}", file.string(), errno_text(err));
  }
  // Make the rename itself durable. Some file systems cannot sync a folder
  // (EINVAL); the data is in place then, so that is not a failure.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that cannot be opened for reading is passed over, since the rename has already
  // succeeded.
  if (dfd >= 0) {
    int rc = ::fsync(dfd);
    int err = errno;
    ::close(dfd);
    if (rc != 0 && err != EINVAL && err != ENOTSUP && err != EROFS)
      return fail("writing {}: syncing the folder {}: {}", file.string(), dir.string(), errno_text(err));
  }
  return {};
}

Result<void> restrict_to_owner(const fs::path& file) {
  if (::fchmodat(AT_FDCWD, file.c_str(), 0600, AT_SYMLINK_NOFOLLOW) != 0) {
    int err = errno;
    // Two cases give this error, and lstat tells them apart: the path is a symlink, or the C
    // library has no such chmod.
    if (err == EOPNOTSUPP || err == ENOTSUP) {
      struct stat st {};
      if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fail("refusing {}: it is a symbolic link", file.string());
      // Old C libraries cannot do a no-follow chmod at all: check, then chmod.
      if (::lstat(file.c_str(), &st) == 0 && !S_ISLNK(st.st_mode) && ::chmod(file.c_str(), 0600) == 0)
        return {};
    }
    return sys_fail("restricting", file, err);
  }
  return {};
}

Result<std::string> read_file(const fs::path& file, size_t max_bytes) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sys_fail("reading", file, errno);
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return sys_fail("reading", file, errno);
  if (!S_ISREG(st.st_mode)) return fail("reading {}: not a regular file", file.string());
  // Refuses by the reported size before any memory is reserved; the loop below counts the bytes
  // again as they arrive.
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return fail("reading {}: {} bytes is more than the limit of {} bytes", file.string(), st.st_size, max_bytes);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sys_fail("reading", file, errno);
    }
    if (n == 0) break;
    // The file may grow between fstat and the read.
    if (out.size() + static_cast<size_t>(n) > max_bytes)
      return fail("reading {}: more than the limit of {} bytes", file.string(), max_bytes);
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// An unset, empty or relative XDG_RUNTIME_DIR gives the /tmp form, where the uid in the name keeps
// users apart.
fs::path private_temp_dir_path(const char* xdg_runtime_dir, uid_t uid) {
  if (xdg_runtime_dir && xdg_runtime_dir[0] == '/') return fs::path(xdg_runtime_dir) / "tarnwick";
  return fs::path(fmt::format("/tmp/tarnwick-{}", uid));
}

// Makes only the last folder, so its parent must already exist, unlike with ensure_private_dir. An
// existing folder has to pass the same checks as a new one.
Result<fs::path> private_temp_dir_at(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0) {
    int err = errno;
    if (err != EEXIST) return sys_fail("creating", dir, err);
  }
  TRY_VOID(open_and_check_private_dir(dir));
  return dir;
}

Result<fs::path> private_temp_dir() {
  uid_t uid = ::geteuid();
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  // A runtime folder that is set but missing or not ours (a stale value
  // after su, say) is passed over for the /tmp form rather than trusted.
  if (xdg && xdg[0] == '/') {
    struct stat st {};
    if (::lstat(xdg, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid) {
      return private_temp_dir_at(private_temp_dir_path(xdg, uid));
    }
  }
  return private_temp_dir_at(private_temp_dir_path(nullptr, uid));
}

Result<fs::path> make_unique_dir(const fs::path& parent, std::string_view prefix) {
  // mkdtemp replaces the six X characters in place, so the name has to be a writable string, and
  // it holds the final path afterwards.
  std::string name = (parent / std::string(prefix)).string() + "XXXXXX";
  if (::mkdtemp(name.data()) == nullptr) return sys_fail("creating a folder in", parent, errno);
  return fs::path(name);
}

}  // namespace tarnwick::platform
