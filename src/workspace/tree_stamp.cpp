#include "workspace/tree_stamp.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>

#include "platform/fs.h"
#include "util/utf8.h"
#include "workspace/snapshot.h"

namespace tarnwick::gitsnap {

namespace fs = std::filesystem;

namespace {

std::int64_t ns_of(const struct timespec& t) { return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

std::int64_t now_ns() {
  struct timespec t {};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return ns_of(t);
}

// File systems whose times come from another machine's clock or from a
// user-space server.
bool remote_file_system(const fs::path& top) {
  struct statfs s {};
  if (::statfs(top.c_str(), &s) != 0) return true;
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0x6969UL:      // NFS
    case 0x517BUL:      // SMB
    case 0xFF534D42UL:  // CIFS
    case 0xFE534D42UL:  // SMB2
    case 0x65735546UL:  // FUSE
    case 0x01021997UL:  // 9P
    case 0x00C36400UL:  // Ceph
    case 0x5346414FUL:  // AFS
      return true;
    default:
      return false;
  }
}

// The files outside the tree that `git status` reads, HEAD's own files
// after the first (see `take`).
struct GitFiles {
  fs::path common;  // the shared git folder of linked work trees
  std::vector<fs::path> files;
};
GitFiles files_git_reads(const fs::path& git_dir) {
  GitFiles g{git_dir, {}};
  if (auto named = platform::read_file(git_dir / "commondir", 4096)) {
    const fs::path p(std::string(util::utf8::trim(*named)));
    g.common = p.is_absolute() ? p : git_dir / p;
  }
  const fs::path& common = g.common;
  g.files = {git_dir / "HEAD",          common / "packed-refs",           common / "reftable" / "tables.list",
             git_dir / "index",         git_dir / "config.worktree",      common / "config",
             common / "info" / "exclude", common / "info" / "attributes", common / "info" / "sparse-checkout"};
  const char* home = std::getenv("HOME");
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  const char* global = std::getenv("GIT_CONFIG_GLOBAL");
  const char* system = std::getenv("GIT_CONFIG_SYSTEM");
  if (global) g.files.emplace_back(global);
  if (home && !global) g.files.push_back(fs::path(home) / ".gitconfig");
  const fs::path config_home = xdg && *xdg ? fs::path(xdg) : home ? fs::path(home) / ".config" : fs::path();
  if (!config_home.empty()) {
    for (const char* name : {"config", "ignore", "attributes"}) g.files.push_back(config_home / "git" / name);
  }
  g.files.emplace_back(system ? system : "/etc/gitconfig");
  return g;
}

// The branch file a symbolic HEAD names ("ref: refs/heads/…"): nothing for
// a detached HEAD, none for one that names anything else.
std::optional<std::optional<fs::path>> branch_file(const fs::path& common, std::string_view head) {
  head = util::utf8::trim(head);
  if (!head.starts_with("ref: ")) return std::optional<fs::path>();
  const std::string_view ref = util::utf8::trim(head.substr(5));
  if (!ref.starts_with("refs/heads/") || !is_plain_relative(ref)) return std::nullopt;
  return std::optional(common / std::string(ref));
}

// A folder's names, sorted and joined by NUL; none when it cannot be read.
std::optional<std::string> names_of(int dir_fd) {
  const int fd = ::dup(dir_fd);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return std::nullopt;
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& n : names) (joined += n) += '\0';
  return joined;
}

// The content an entry changed within a tick is compared by; none when it
// cannot be read (or a file is too large to hash every time).
std::optional<std::string> content_of(const fs::path& full, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) {
    platform::UniqueFd fd(::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    return names_of(fd.get());
  }
  if (S_ISLNK(st.st_mode)) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlink(full.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
  }
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > kMaxFileBytes) return std::nullopt;
    return file_fingerprint(full);
  }
  return std::string();  // sockets, pipes, devices: their times tell
}

bool same_stat(const struct stat& st, mode_t mode, dev_t dev, ino_t ino, off_t size, std::int64_t mtime_ns,
               std::int64_t ctime_ns) {
  return st.st_mode == mode && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
         ns_of(st.st_mtim) == mtime_ns && ns_of(st.st_ctim) == ctime_ns;
}

}  // namespace

std::optional<TreeStamp> TreeStamp::take(const fs::path& top, const fs::path& git_dir,
                                         std::chrono::nanoseconds racy_window) {
  if (remote_file_system(top)) return std::nullopt;
  const std::int64_t racy_from = now_ns() - racy_window.count();
  platform::UniqueFd top_fd(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top_fd.get() < 0) return std::nullopt;
  TreeStamp stamp;
  stamp.top_ = top;

  const auto add = [&](const std::string& path, bool inside, const struct stat& st, bool by_content = false) -> bool {
    Entry e;
    e.path = path;
    e.inside = inside;
    e.mode = st.st_mode;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.size = st.st_size;
    e.mtime_ns = ns_of(st.st_mtim);
    e.ctime_ns = ns_of(st.st_ctim);
    if (by_content || e.mtime_ns >= racy_from || e.ctime_ns >= racy_from) {
      e.content = content_of(inside ? top / path : fs::path(path), st);
      if (!e.content) return false;
    }
    stamp.entries_.push_back(std::move(e));
    return stamp.entries_.size() <= kMaxStampEntries;
  };

  // HEAD is kept by its content, so the branch file watched is the one it
  // named when git was asked: HEAD, then that branch's loose file or the
  // packed references, is where git finds the commit.
  auto git_files = files_git_reads(git_dir);
  for (std::size_t i = 0; i < git_files.files.size(); ++i) {
    const fs::path& file = git_files.files[i];
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) {
      if (i == 0 || (errno != ENOENT && errno != ENOTDIR)) return std::nullopt;
      Entry e;
      e.path = file.string();
      e.inside = false;
      e.exists = false;
      stamp.entries_.push_back(std::move(e));
      continue;
    }
    if (i == 0 && !S_ISREG(st.st_mode)) return std::nullopt;
    if (!add(file.string(), false, st, i == 0)) return std::nullopt;
    if (i == 0) {
      // Read after its fingerprint: a HEAD that moves in between differs
      // from the fingerprint kept, so the stamp never holds for it.
      auto text = platform::read_file(file, 4096);
      if (!text) return std::nullopt;
      const auto branch = branch_file(git_files.common, *text);
      if (!branch) return std::nullopt;
      if (*branch) git_files.files.push_back(**branch);
    }
  }

  struct stat top_st {};
  if (::fstat(top_fd.get(), &top_st) != 0 || !add("", true, top_st)) return std::nullopt;
  // Breadth first, by paths relative to the top; a folder is opened without
  // following a link, so a link is recorded as itself and never walked into.
  std::deque<std::string> folders = {""};
  while (!folders.empty()) {
    const std::string folder = std::move(folders.front());
    folders.pop_front();
    platform::UniqueFd fd(folder.empty() ? ::dup(top_fd.get())
                                         : ::openat(top_fd.get(), folder.c_str(),
                                                    O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) return std::nullopt;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return std::nullopt;
    (void)fd.release();
    struct Closer {
      DIR* d;
      ~Closer() { ::closedir(d); }
    } closer{d};
    while (const dirent* de = ::readdir(d)) {
      const std::string_view name = de->d_name;
      if (name == "." || name == "..") continue;
      if (name == ".git") {
        if (folder.empty()) continue;  // the repository's own
        return std::nullopt;           // a nested repository or a submodule
      }
      struct stat st {};
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
      std::string path = folder.empty() ? std::string(name) : folder + "/" + std::string(name);
      if (!add(path, true, st)) return std::nullopt;
      if (S_ISDIR(st.st_mode)) folders.push_back(std::move(path));
    }
  }
  return stamp;
}

bool TreeStamp::unchanged() const {
  platform::UniqueFd top_fd(::open(top_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (top_fd.get() < 0) return false;
  for (const auto& e : entries_) {
    const int at_fd = e.inside ? top_fd.get() : AT_FDCWD;
    const char* name = e.path.empty() ? "." : e.path.c_str();
    struct stat st {};
    if (::fstatat(at_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (e.exists || (errno != ENOENT && errno != ENOTDIR)) return false;
      continue;
    }
    if (!e.exists || !same_stat(st, e.mode, e.dev, e.ino, e.size, e.mtime_ns, e.ctime_ns)) return false;
    if (e.content && content_of(e.inside ? top_ / e.path : fs::path(e.path), st) != e.content) return false;
  }
  return true;
}

}  // namespace tarnwick::gitsnap
