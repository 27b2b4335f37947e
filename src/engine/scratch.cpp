#include "engine/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/markers.h"
#include "core/sessions.h"
#include "engine/core_state.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"
#include "workspace/changes.h"

namespace tarnwick::server::run {
namespace fs = std::filesystem;

namespace {

constexpr char kProjectDir[] = ".tarnwick";
constexpr char kScratch[] = "scratch";

struct Registration {
  unsigned count = 0;
  bool created_project_dir = false;  // `.tarnwick` was made by the first registration
};

std::mutex& registrations_mu() {
  static std::mutex mu;
  return mu;
}
std::map<fs::path, Registration>& registrations() {  // guarded by registrations_mu()
  static std::map<fs::path, Registration> map;
  return map;
}

fs::path key_of(const fs::path& root) { return root.lexically_normal(); }


int open_dir_at(int dirfd, const char* name) {
  return ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Removes `name` in `dirfd` with everything below it, never following a
// link (a link is removed itself, not what it points to).
void remove_tree_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlinkat(dirfd, name, 0);
    return;
  }
  int fd = open_dir_at(dirfd, name);
  if (fd >= 0) {
    DIR* dir = ::fdopendir(fd);  // owns fd from here
    if (!dir) {
      ::close(fd);
    } else {
      std::vector<std::string> names;
      while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
      }
      for (const auto& n : names) remove_tree_at(::dirfd(dir), n.c_str());
      ::closedir(dir);
    }
  }
  ::unlinkat(dirfd, name, AT_REMOVEDIR);
}

// Whether `name` in `dirfd` exists (without following a link), and whether it is a real folder.
struct Lstat {
  bool exists = false;
  bool is_dir = false;
};
Lstat lstat_at(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return {true, S_ISDIR(st.st_mode)};
}

// Creates the scratch folder; gives whether `.tarnwick` had to be made.
// Nothing is made when `.tarnwick` or its scratch folder exists as anything
// but a real folder (a link from a cloned repository, say).
bool create_scratch(const fs::path& root) {
  platform::UniqueFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return false;
  const Lstat dot = lstat_at(rootfd.get(), kProjectDir);
  if (dot.exists && !dot.is_dir) return false;
  bool created = false;
  if (!dot.exists) {
    if (::mkdirat(rootfd.get(), kProjectDir, 0755) != 0) return false;
    created = true;
  }
  platform::UniqueFd dotfd(open_dir_at(rootfd.get(), kProjectDir));
  if (!dotfd) return created;
  const Lstat scratch = lstat_at(dotfd.get(), kScratch);
  if (scratch.exists && !scratch.is_dir) return created;
  if (!scratch.exists && ::mkdirat(dotfd.get(), kScratch, 0755) != 0) return created;
  platform::UniqueFd scratchfd(open_dir_at(dotfd.get(), kScratch));
  if (!scratchfd) return created;
  platform::UniqueFd ignore(::openat(scratchfd.get(), ".gitignore", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (ignore) (void)platform::write_all(ignore.get(), "*\n");
  return created;
}

void delete_scratch(const fs::path& root, bool remove_project_dir) {
  platform::UniqueFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootfd) return;
  {
    platform::UniqueFd dotfd(open_dir_at(rootfd.get(), kProjectDir));  // a link fails here: nothing is touched
    if (!dotfd) return;
    remove_tree_at(dotfd.get(), kScratch);
  }
  // Fails, as it should, when something else is in it now (and on a link,
  // which AT_REMOVEDIR never removes).
  if (remove_project_dir) ::unlinkat(rootfd.get(), kProjectDir, AT_REMOVEDIR);
}

bool under_root(const fs::path& path, const fs::path& root) {
  auto p = path.lexically_normal(), r = root.lexically_normal();
  auto pi = p.begin();
  for (auto ri = r.begin(); ri != r.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *ri) return false;
    ++pi;
  }
  return true;
}

}  // namespace

fs::path scratch_dir(const fs::path& root) { return root / kProjectDir / kScratch; }

void ensure_project_dir(const fs::path& root) {
  std::lock_guard lk(registrations_mu());
  Registration& reg = registrations()[key_of(root)];
  if (reg.count == 0) reg.created_project_dir = create_scratch(root);
  ++reg.count;
}

void remove_scratch_dir(const fs::path& root) {
  std::lock_guard lk(registrations_mu());
  auto& map = registrations();
  auto it = map.find(key_of(root));
  if (it == map.end()) return;
  const unsigned before = it->second.count;
  if (it->second.count > 0) --it->second.count;
  if (before > 1) return;
  const bool created = it->second.created_project_dir;
  map.erase(it);
  delete_scratch(root, created);
}

unsigned scratch_holders(const fs::path& root) {
  std::lock_guard lk(registrations_mu());
  auto it = registrations().find(key_of(root));
  return it == registrations().end() ? 0 : it->second.count;
}

ScratchGuard ScratchGuard::acquire(const fs::path& root) {
  ensure_project_dir(root);
  ScratchGuard guard;
  guard.root_ = root;
  return guard;
}

ScratchGuard::ScratchGuard(ScratchGuard&& other) noexcept : root_(std::exchange(other.root_, std::nullopt)) {}

ScratchGuard& ScratchGuard::operator=(ScratchGuard&& other) noexcept {
  if (this != &other) {
    ScratchGuard old(std::move(*this));
    root_ = std::exchange(other.root_, std::nullopt);
  }
  return *this;
}

ScratchGuard::~ScratchGuard() {
  if (!root_) return;
  fs::path root = std::move(*root_);
  root_.reset();
  try {
    if (util::on_blocking_pool()) {
      remove_scratch_dir(root);
    } else {
      (void)util::run_blocking([root] { remove_scratch_dir(root); });
    }
  } catch (...) {
    // A pool that cannot take work: release here rather than leak the count.
    remove_scratch_dir(root);
  }
}

void clear_scratch(ScratchGuard& guard) {
  auto root = guard.take();
  if (!root) return;
  util::run_blocking([root = *root] { remove_scratch_dir(root); }).get();
}

std::vector<fs::path> files_edited_since(const fs::path& root, std::int64_t sec, std::int64_t nsec,
                                         const std::vector<EditStamp>& journal) {
  const fs::path r = root.lexically_normal();
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (auto it = journal.rbegin(); it != journal.rend(); ++it) {
    if (it->sec < sec || (it->sec == sec && it->nsec < nsec)) continue;
    if (!under_root(it->path, r)) continue;
    if (seen.insert(it->path).second) out.push_back(it->path);
  }
  return out;
}

std::int64_t file_clock_now_ns() {
  // The kernel stamps files from the coarse clock, which may lag the fine
  // one by up to a tick: take the coarse reading less one tick so a write
  // that follows this call never looks older.
  timespec now {}, res {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  ::clock_getres(CLOCK_REALTIME_COARSE, &res);
  const std::int64_t tick = static_cast<std::int64_t>(res.tv_sec) * 1'000'000'000 + res.tv_nsec;
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - tick;
}

bool modified_since_scan(const fs::path& root, std::int64_t since_ns, std::size_t max_entries) {
  platform::WalkOptions options;
  options.skip_dir_names = {".git", "node_modules", "target", ".tarnwick"};
  options.want_metadata = false;
  bool found = false;
  std::size_t number = 0;
  auto walked = platform::walk(root, options, [&](const platform::WalkEntry& entry) {
    if (number++ > max_entries) return false;  // entries are numbered from 0
    if (entry.is_dir() || entry.type == platform::EntryType::symlink) return true;
    platform::WalkEntry copy = entry;
    if (!platform::stat_entry(copy)) return true;
    if (copy.mtime_ns >= since_ns) {
      found = true;
      return false;
    }
    return true;
  });
  (void)walked;
  return found;
}

std::optional<std::uint64_t> worktree_fingerprint(CoreState& core, const std::string& session_id) {
  // A task that fails leaves the round without a fingerprint, like a tree
  // git gives no answer for.
  return util::wait_blocking([&core, session_id]() -> std::optional<std::uint64_t> {
           const fs::path root = db::session_workspace(core.db, core.workspace_roots, core.workspace, session_id);
           return changes::worktree_fingerprint_task(root);
         })
      .value_or(std::nullopt);
}

std::vector<Skill> discover_skills(const fs::path& root) { return skills::load_workspace_skills(root); }

bool is_plain_request(std::string_view text) {
  std::string_view t = util::utf8::trim(text);
  if (t.empty()) return false;
  return !(t.starts_with("/") || t.starts_with("[") || t.starts_with(markers::kTurboContinue));
}

}  // namespace tarnwick::server::run
