// File-mode helpers: private folders, owner-only files, exclusive creation,
// atomic replacement and the private per-user temp folder.
//
// Everything the program keeps that another local user must not read (the
// API token, keys, the database, logs, snapshots, screenshots) is written
// through these. Every descriptor returned is O_CLOEXEC so children never
// inherit it. Errors carry the path and the strerror text.
//
// Free functions without shared state; safe to call from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace tarnwick::platform {

// mkdir -p. The final folder ends up 0700: a new one is created so, an
// existing one owned by us is tightened. Intermediate folders are created
// with the default mode (0755 before umask). Refuses when the final path is
// a symlink or not a folder.
Result<void> ensure_private_dir(const std::filesystem::path& dir);

// Creates a new file with O_CREAT|O_EXCL|O_NOFOLLOW|O_CLOEXEC and opens it
// for writing. The mode is applied exactly (independent of the umask).
// Refuses an existing file and a symlink. Returns the descriptor; the
// caller closes it.
Result<int> create_exclusive(const std::filesystem::path& file, mode_t mode = 0600);

// Opens for appending, creating the file 0600 when missing
// (O_WRONLY|O_APPEND|O_CREAT|O_NOFOLLOW|O_CLOEXEC). An existing file with a
// looser mode is tightened to 0600. Refuses a symlink and a non-regular file.
Result<int> open_private_append(const std::filesystem::path& file);

// Replaces `file` atomically: the bytes go to a temp file in the same folder
// (created exclusively with `mode`), which is fsynced and renamed over the
// target, then the folder is fsynced. On any failure the old content stays
// and the temp file is removed.
Result<void> write_file_atomic(const std::filesystem::path& file, std::string_view bytes,
                               mode_t mode = 0600);

// chmod 0600 (does not follow a symlink at the final component).
Result<void> restrict_to_owner(const std::filesystem::path& file);

// Reads a whole regular file (a symlink is followed: config files often
// are links). Fails when it is larger than `max_bytes`, and for anything
// but a regular file (a FIFO would block).
Result<std::string> read_file(const std::filesystem::path& file, size_t max_bytes = SIZE_MAX);

// The private per-user temp folder: $XDG_RUNTIME_DIR/tarnwick when
// XDG_RUNTIME_DIR is set to an absolute path, else /tmp/tarnwick-<uid>.
// Created 0700; refused when it is a symlink, is not a folder, is owned by
// someone else, or has a looser mode that cannot be tightened.
Result<std::filesystem::path> private_temp_dir();

// A new folder of its own inside `parent` (which must exist), named
// `prefix` and six random characters, created 0700 (mkdtemp). Two callers
// never get the same folder; the caller removes it.
Result<std::filesystem::path> make_unique_dir(const std::filesystem::path& parent, std::string_view prefix);

// ---------------------------------------------------------------------------
// Seams for tests and for callers that need the pieces.

// Checks that an existing folder is fit to be a private folder: `st` is
// what lstat said about `dir`, `uid` the effective uid. When the folder is
// ours but looser than 0700, `tighten` is called (chmod) and its failure is
// the refusal. Separated from the syscalls so a foreign owner can be tested.
Result<void> check_private_dir(const std::filesystem::path& dir, const struct stat& st, uid_t uid,
                               const std::function<Result<void>()>& tighten);

// The folder private_temp_dir() would use for these inputs (no syscalls).
std::filesystem::path private_temp_dir_path(const char* xdg_runtime_dir, uid_t uid);

// private_temp_dir() with explicit inputs.
Result<std::filesystem::path> private_temp_dir_at(const std::filesystem::path& dir);

// write_file_atomic with a hook that writes the bytes to the temp file's
// descriptor (tests use it to fail midway). The default writes all bytes.
using AtomicWriter = std::function<Result<void>(int fd, std::string_view bytes)>;
Result<void> write_file_atomic_with(const std::filesystem::path& file, std::string_view bytes,
                                    mode_t mode, const AtomicWriter& writer);

// Writes every byte to `fd`, retrying on EINTR and short writes.
Result<void> write_all(int fd, std::string_view bytes);

// An fd that closes itself. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

}  // namespace tarnwick::platform
