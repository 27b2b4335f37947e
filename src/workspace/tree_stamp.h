// A stamp of a work tree: what lstat says of every entry below the
// repository's top (its own `.git` left out) and of the files outside it
// that `git status` and `rev-parse HEAD` read (HEAD, the branch it names and
// the packed references, the index, the repository's config and exclude
// file, the user's and the system's git config and ignore file), taken
// just before git is asked about the tree. Found unchanged later, the tree
// is the one git answered for, so its answer still stands and need not be
// asked again.
//
// A change always moves what lstat says: a write moves the file's times, a
// new, removed or renamed entry moves its folder's times, a replaced entry
// has another inode. The one gap is a second change within the file
// system's clock tick of the stamp (the times then look the same), so an
// entry whose times lie that close to the stamp is remembered by its
// content too (a file's bytes, a folder's names, a link's target), and
// compared by it.
//
// No stamp is taken where one would cost more than asking git again (more
// than `kMaxStampEntries` entries) or cannot tell: a nested repository or
// submodule (whose commits live elsewhere),
// a network or FUSE file system (whose times come from another clock), or a
// folder that cannot be read. The folders come from `detail::guess_git_layout`
// (snapshot.h), which gives none where git's environment points it elsewhere,
// and the caller checks them against git's own answer.
//
// Thread-safety: `take` and `unchanged` block on the file system (callers use
// the blocking pool); a stamp is immutable once taken, so any number of
// threads may ask `unchanged` at once.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::gitsnap {

// Beyond this many entries a stamp and its look later cost more than asking
// git again (git's own stat loop runs on several threads).
inline constexpr std::size_t kMaxStampEntries = 1000;
// An entry whose times lie within this of the stamp may change again within
// the same clock tick unseen by its times; the file systems here tick at
// most every few milliseconds.
inline constexpr std::chrono::nanoseconds kRacyWindow = std::chrono::milliseconds(50);

class TreeStamp {
 public:
  // The stamp of the work tree whose top folder is `top` and whose git
  // folder is `git_dir` (a linked work tree's own folder; its shared one is
  // found through `commondir`). None where a stamp cannot tell. Entries
  // changed within `racy_window` before it are remembered by their content.
  static std::optional<TreeStamp> take(const std::filesystem::path& top, const std::filesystem::path& git_dir,
                                       std::chrono::nanoseconds racy_window = kRacyWindow);

  // Whether every entry looks as it did, and no entry came or went.
  bool unchanged() const;

  std::size_t entries() const { return entries_.size(); }

 private:
  struct Entry {
    std::string path;  // absolute for the files outside the tree; else relative to the top ("" is the top)
    bool inside = true;
    bool exists = true;
    mode_t mode = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtime_ns = 0, ctime_ns = 0;
    // Only for an entry changed within a clock tick of the stamp: its
    // content (a file's fingerprint, a folder's sorted names, a link's target).
    std::optional<std::string> content;
  };
  std::filesystem::path top_;
  std::vector<Entry> entries_;
};

}  // namespace tarnwick::gitsnap
