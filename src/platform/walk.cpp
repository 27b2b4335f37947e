/*
 * Walks a folder tree depth first through open directory descriptors and hands entries to a
 * callback, a folder before its contents. `walk` opens the root and passes the descriptor to a
 * `Walker`, whose `walk_dir` lists and sorts one folder and calls `visit` on the names; `visit`
 * filters, delivers and goes back into `walk_dir` for subfolders. The bool these methods return
 * means stop: true unwinds the recursion with the reason already in `sum_.stop`, while false also
 * covers skipped and unreadable entries. The levels share `rel_` and `entry_`, so `entry_` holds
 * other data after a recursion.
 */
#include "platform/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/fs.h"

namespace tarnwick::platform {
namespace fs = std::filesystem;

namespace {

// Each level of the walk holds one open descriptor; past this depth folders
// are counted as unreadable instead of risking the descriptor limit.
constexpr std::size_t kMaxOpenDepth = 256;

struct RawEntry {
  std::string name;
  unsigned char d_type;
};

EntryType type_of_mode(mode_t m) {
  if (S_ISREG(m)) return EntryType::file;
  if (S_ISDIR(m)) return EntryType::dir;
  if (S_ISLNK(m)) return EntryType::symlink;
  return EntryType::other;
}

// DT_UNKNOWN ends up as `other` here; `visit` replaces that with the type from fstatat.
EntryType type_of_dtype(unsigned char t) {
  switch (t) {
    case DT_REG: return EntryType::file;
    case DT_DIR: return EntryType::dir;
    case DT_LNK: return EntryType::symlink;
    default: return EntryType::other;
  }
}

void fill_metadata(WalkEntry& e, const struct stat& st) {
  e.size = static_cast<std::uint64_t>(st.st_size);
  // Signed arithmetic keeps times before 1970 right: half a second before the epoch is tv_sec -1
  // and tv_nsec 500'000'000, which gives -500'000'000.
  e.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  e.has_metadata = true;
}

class Walker {
 public:
  Walker(const fs::path& root, const WalkOptions& opts, const WalkCallback& cb) : opts_(opts), cb_(cb) {
    if (opts_.honour_ignore_files) {
      ignore_.emplace(root, opts_.ignore_env ? *opts_.ignore_env : IgnoreEnv::from_process());
    }
  }

  // Takes ownership of `fd`. Returns true when the walk must stop.
  bool walk_dir(int fd, std::size_t depth) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return count_unreadable();
    }
    // From here the DIR owns `fd`, so closedir is the one close. `dfd` below is borrowed from it
    // and stays valid while the children are visited.
    std::unique_ptr<DIR, int (*)(DIR*)> guard(d, ::closedir);
    std::vector<RawEntry> raw;
    bool partial = false;
    for (;;) {
      // readdir returns null both at the end and on an error, and leaves errno alone at the end,
      // so only a cleared errno tells them apart. After an error the names already read are still
      // visited.
      errno = 0;
      struct dirent* de = ::readdir(d);
      if (!de) {
        partial = errno != 0;
        break;
      }
      const char* n = de->d_name;
      if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
      raw.push_back(RawEntry{n, de->d_type});
    }
    // Byte order makes the walk independent of the file system's listing order; "B" comes before
    // "a".
    std::sort(raw.begin(), raw.end(), [](const RawEntry& a, const RawEntry& b) { return a.name < b.name; });

    bool stop = partial && count_unreadable();
    const int dfd = ::dirfd(d);
    if (!stop && ignore_) {
      DirMarkers m;
      for (const auto& r : raw) {
        // A `.git` file counts as well as a folder, since git worktrees and submodules use one. An
        // unknown type is accepted without a stat.
        if (r.name == ".git") m.has_git = r.d_type == DT_DIR || r.d_type == DT_REG || r.d_type == DT_UNKNOWN;
        else if (r.name == ".gitignore") m.has_gitignore = true;
        else if (r.name == ".ignore") m.has_ignore = true;
      }
      ignore_->enter_dir(dfd, rel_, m);
    }
    for (std::size_t i = 0; !stop && i < raw.size(); ++i) stop = visit(dfd, raw[i], depth);
    if (ignore_) ignore_->leave_dir();
    return stop;
  }

  // The root when it is not a folder: the one entry for itself.
  bool visit_root_file(const struct stat& st) {
    if (before_entry()) return true;
    entry_ = WalkEntry{};
    entry_.type = type_of_mode(st.st_mode);
    fill_metadata(entry_, st);
    return deliver();
  }

  WalkSummary summary() const { return sum_; }

 private:
  bool visit(int dfd, const RawEntry& r, std::size_t depth) {
    // Comes before `always_report` and `include_hidden`, so neither can bring `.git` back.
    if (r.name == ".git") return false;
    const bool always = opts_.always_report && opts_.always_report(r.name);
    if (!always && !opts_.include_hidden && r.name[0] == '.') return false;

    EntryType type = type_of_dtype(r.d_type);
    struct stat st {};
    bool have_stat = false;
    // Not every file system fills in d_type, so an unknown type costs a stat even when no metadata
    // is wanted. Links are not followed, so a link to a folder is reported as a link and never
    // entered.
    if (opts_.want_metadata || r.d_type == DT_UNKNOWN) {
      if (::fstatat(dfd, r.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return count_unreadable();
      type = type_of_mode(st.st_mode);
      have_stat = true;
    }
    const bool is_dir = type == EntryType::dir;
    if (is_dir && opts_.skip_dir_names.count(r.name)) return false;
    // A folder gets no exception: its hidden or ignored contents stay out.
    if (always && is_dir && !opts_.include_hidden && r.name[0] == '.') return false;

    const std::size_t saved = rel_.size();
    if (!rel_.empty()) rel_ += '/';
    rel_ += r.name;
    // Cuts `rel_` back on every way out, exceptions included. With `rel_` "src", visiting "a.c"
    // makes it "src/a.c" and the destructor resizes it to 3 again.
    struct Restore {
      std::string& s;
      std::size_t n;
      ~Restore() { s.resize(n); }
    } restore{rel_, saved};

    // An always-reported name skips the ignore rules unless it is a folder. Ignored entries return
    // before the limits are checked, so they use up none of `max_entries`.
    if (ignore_ && !(always && !is_dir) && ignore_->ignored(rel_, is_dir)) return false;
    if (before_entry()) return true;

    entry_.rel = rel_;
    entry_.type = type;
    entry_.depth = depth;
    entry_.parent_fd = dfd;
    if (have_stat) {
      fill_metadata(entry_, st);
    } else {
      // `entry_` is reused, so without this reset the values of an earlier entry would show
      // through.
      entry_.size = 0;
      entry_.mtime_ns = 0;
      entry_.has_metadata = false;
    }
    if (deliver()) return true;

    // Entries of the root have depth 1, so `max_depth` 1 reports them without entering their
    // subfolders. The folder itself has been delivered by now, even when it can't be opened.
    if (!is_dir || depth >= opts_.max_depth) return false;
    if (depth >= kMaxOpenDepth) return count_unreadable();
    // O_NOFOLLOW: a folder swapped for a link since the listing is not
    // followed.
    int cfd = ::openat(dfd, r.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (cfd < 0) return count_unreadable();
    return walk_dir(cfd, depth + 1);
  }

  bool deliver() {
    ++sum_.entries;
    if (entry_.type == EntryType::file) ++sum_.files;
    if (!cb_(entry_)) {
      sum_.stop = WalkStop::by_caller;
      return true;
    }
    return false;
  }

  bool count_unreadable() {
    if (before_entry()) return true;
    ++sum_.entries;
    ++sum_.unreadable;
    return false;
  }

  // True (and the reason recorded) when a limit forbids another entry.
  bool before_entry() {
    // Checked before counting, so the limit is reported only when a further entry turns up: with
    // `max_entries` 3, a tree of exactly 3 entries ends without `entry_limit`.
    if (sum_.entries >= opts_.max_entries) {
      sum_.stop = WalkStop::entry_limit;
      return true;
    }
    // The next entry's type plays no part: once `max_files` files are delivered, even a folder
    // stops the walk.
    if (sum_.files >= opts_.max_files) {
      sum_.stop = WalkStop::file_limit;
      return true;
    }
    if (opts_.deadline) {
      auto now = opts_.clock ? opts_.clock() : std::chrono::steady_clock::now();
      if (now > *opts_.deadline) {
        sum_.stop = WalkStop::deadline;
        return true;
      }
    }
    return false;
  }

  const WalkOptions& opts_;
  const WalkCallback& cb_;
  std::optional<IgnoreMatcher> ignore_;
  std::string rel_;  // the folder being walked, then the entry being visited
  WalkEntry entry_;  // reused for every callback
  WalkSummary sum_;
};

}  // namespace

bool stat_entry(WalkEntry& entry) {
  // `parent_fd` is open only while the walk is in that folder, so call this from the callback;
  // entries kept by `walk_collect` carry -1 and get false.
  if (entry.parent_fd < 0) return false;
  std::string name(entry.name());
  struct stat st {};
  if (::fstatat(entry.parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  fill_metadata(entry, st);
  return true;
}

Result<WalkSummary> walk(const fs::path& root, const WalkOptions& options, const WalkCallback& on_entry) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved first because the stat below may overwrite errno.
    int err = errno;
    struct stat st {};
    if (err == ENOTDIR && ::stat(root.c_str(), &st) == 0) {
      // Must outlive `w`, which keeps a reference to its options.
      WalkOptions plain = options;
      plain.honour_ignore_files = false;  // a root named by the caller is never ignored
      Walker w(root, plain, on_entry);
      w.visit_root_file(st);
      return w.summary();
    }
    return fail("walking {}: {}", root.string(), std::strerror(err));
  }
  UniqueFd root_fd(fd);
  try {
    Walker w(root, options, on_entry);
    // `walk_dir` takes over the descriptor. With `max_depth` 0 nothing is listed, but the root
    // still had to open.
    if (options.max_depth > 0) w.walk_dir(root_fd.release(), 1);
    return w.summary();
  } catch (...) {
    // Only allocation failures and the caller's own exceptions get here;
    // the descriptors are closed by then.
    return tl::unexpected(util::from_current_exception().context(fmt::format("walking {}", root.string())));
  }
}

Result<WalkResult> walk_collect(const fs::path& root, const WalkOptions& options) {
  WalkResult out;
  auto sum = walk(root, options, [&](const WalkEntry& e) {
    out.entries.push_back(e);
    out.entries.back().parent_fd = -1;
    return true;
  });
  if (!sum) return tl::unexpected(std::move(sum).error());
  out.summary = *sum;
  return out;
}

}  // namespace tarnwick::platform
