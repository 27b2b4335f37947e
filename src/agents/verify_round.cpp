// Taking a fix round back: what the round changed is read from the tree
// itself, the state before the round against the state after it, so every
// change goes back whoever made it, and the texts say what did not.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include <fmt/format.h>

#include "agents/verify.h"
#include "core/worktree_paths.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "tools/keepbest.h"
#include "util/utf8.h"
#include "workspace/gitsnap.h"
#include "workspace/snapshot.h"
#include "workspace/undo.h"

namespace tarnwick::server::verify {
namespace fs = std::filesystem;
using platform::EntryType;

namespace {

constexpr std::string_view kBeforeLabel = "pre-fix-round";
// The state a take-back replaces; nobody needs it afterwards.
constexpr std::string_view kAfterLabel = "post-fix-round";
constexpr std::size_t kWatchMaxFiles = 5000;
constexpr std::size_t kWatchMaxEntries = 20000;
// Left paths the note names; the rest are counted.
constexpr std::size_t kNamedLeft = 5;
constexpr std::string_view kStillDiffers = "still differs after the take-back";

std::string sys_text(int err) { return std::strerror(err); }

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

std::string read_link(const fs::path& p) {
  std::error_code ec;
  auto target = fs::read_symlink(p, ec);
  return ec ? std::string() : target.string();
}

// One path as a take-back compares it in a git work tree: missing, a
// folder, a link and its target, or a file with its permission bits and
// content fingerprint.
std::string path_state(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return "absent";
  if (S_ISDIR(st.st_mode)) return "folder";
  if (S_ISLNK(st.st_mode)) return "link " + read_link(p);
  if (S_ISREG(st.st_mode)) return fmt::format("file {:o} {}", st.st_mode & 07777, gitsnap::file_fingerprint(p));
  return "other";
}

// Every path git lists, with its two status letters; a rename's source is
// listed too.
std::map<std::string, std::string> status_codes(const std::vector<gitsnap::StatusEntry>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) out[e.rel] = e.code;
  for (const auto& e : entries)
    if (e.source_rel) out.emplace(*e.source_rel, "source of " + e.code);
  return out;
}

// ---- in a git work tree ----

struct GitBefore {
  fs::path store;
  std::string snapshot_id;  // empty once the store no longer needs removing
  std::optional<std::string> head;
  std::map<std::string, std::pair<std::string, std::string>> paths;  // rel -> status letters, path_state
};

Result<std::optional<GitBefore>> take_git(const fs::path& root, const fs::path& data_dir) {
  if (!gitsnap::is_git_worktree(root)) return std::optional<GitBefore>();
  GitBefore g;
  g.store = gitsnap::snapshot_root(data_dir, root);
  {
    auto lock = TRY(gitsnap::StoreLock::acquire(g.store));
    auto m = TRY(gitsnap::write_snapshot(root, data_dir, kBeforeLabel));
    if (!m) return std::optional<GitBefore>();
    g.snapshot_id = m->id;
    g.head = m->base_sha;
    // The round runs without the lock: another process's start-up sweep
    // must not take this folder for a left-over.
    if (auto claimed = gitsnap::claim_unstacked(gitsnap::snapshot_dir(g.store, g.snapshot_id)); !claimed) {
      remove_tree(gitsnap::snapshot_dir(g.store, g.snapshot_id));
      return tl::unexpected(std::move(claimed.error()));
    }
  }
  auto entries = gitsnap::status_paths(root, data_dir);
  if (!entries) {
    if (auto lock = gitsnap::StoreLock::acquire(g.store)) remove_tree(gitsnap::snapshot_dir(g.store, g.snapshot_id));
    return tl::unexpected(std::move(entries.error()));
  }
  for (const auto& [rel, code] : status_codes(*entries)) g.paths[rel] = {code, path_state(root / rel)};
  return std::optional<GitBefore>(std::move(g));
}

// The path is not as it was before the round, given what git lists now.
bool git_differs(const fs::path& root, const GitBefore& g, const std::string& rel,
                 const std::map<std::string, std::string>& now) {
  const auto before = g.paths.find(rel);
  const auto listed = now.find(rel);
  if (before == g.paths.end()) return listed != now.end();  // clean before: changed when listed now
  if (listed == now.end()) return true;                     // listed before, clean now
  return before->second.first != listed->second || before->second.second != path_state(root / rel);
}

std::vector<std::string> git_changed(const fs::path& root, const GitBefore& g,
                                     const std::map<std::string, std::string>& now) {
  std::set<std::string> rels;
  for (const auto& [rel, _] : g.paths) rels.insert(rel);
  for (const auto& [rel, _] : now) rels.insert(rel);
  std::vector<std::string> out;
  for (const auto& rel : rels)
    if (git_differs(root, g, rel, now)) out.push_back(rel);
  return out;
}

// Restores the before-round snapshot through a stack of its own, so the
// user's undo and redo stacks never see it; the state it replaces is
// dropped. The problems are the restore's own lines.
std::vector<std::string> restore_git(const fs::path& root, const fs::path& data_dir, GitBefore& g) {
  auto run = [&]() -> Result<void> {
    const fs::path tmp = TRY(platform::private_temp_dir());
    const fs::path dir = TRY(platform::make_unique_dir(tmp, "fix-round-"));
    struct Remove {
      fs::path dir;
      ~Remove() { remove_tree(dir); }
    } remove{dir};
    const fs::path from = dir / "taken.json", to = dir / "pushed.json";
    TRY_VOID(gitsnap::write_stack(from, {g.snapshot_id}));
    auto lock = TRY(gitsnap::StoreLock::acquire(g.store));
    auto restored = gitsnap::restore_from_stack(root, data_dir, from, to, kAfterLabel);
    for (const auto& id : gitsnap::read_stack(to)) remove_tree(gitsnap::snapshot_dir(g.store, id));
    const fs::path folder = gitsnap::snapshot_dir(g.store, g.snapshot_id);
    // A folder the restore kept holds the only copy of what it could not
    // write back; its problem line says where.
    if (!restored && restored.error().one_line().find(folder.string()) != std::string::npos) g.snapshot_id.clear();
    if (!restored) return tl::unexpected(std::move(restored.error()));
    return {};
  };
  std::vector<std::string> problems;
  if (auto done = run(); !done) {
    const std::string text = done.error().message();
    const auto nl = text.find('\n');
    if (nl == std::string::npos) {
      problems.push_back(done.error().one_line());
    } else {
      for (std::string_view line : util::utf8::lines(std::string_view(text).substr(nl + 1)))
        if (!util::utf8::is_blank(line)) problems.emplace_back(util::utf8::trim(line));
    }
  }
  return problems;
}

// Why `rel` was not put back: its own problem line, else the first line
// that names none of the changed paths, else the plain fact.
std::string why_left(const std::string& rel, const std::vector<std::string>& changed,
                     const std::vector<std::string>& problems) {
  auto names = [](const std::string& problem, const std::string& path) { return problem.starts_with(path + ": "); };
  for (const auto& p : problems)
    if (names(p, rel)) return p.substr(rel.size() + 2);
  for (const auto& p : problems)
    if (std::none_of(changed.begin(), changed.end(), [&](const std::string& c) { return names(p, c); })) return p;
  return std::string(kStillDiffers);
}

std::string short_sha(const std::optional<std::string>& sha) { return sha ? sha->substr(0, 7) : "none"; }

void take_back_git(const fs::path& root, const fs::path& data_dir, GitBefore& g, TakeBack& out,
                   std::set<std::string>& seen) {
  auto now = gitsnap::status_paths(root, data_dir);
  if (!now) {
    out.unseen = fmt::format("git could not list the changes after it: {}", now.error().one_line());
    return;
  }
  const auto changed = git_changed(root, g, status_codes(*now));
  seen.insert(changed.begin(), changed.end());
  if (!changed.empty()) {
    const auto problems = restore_git(root, data_dir, g);
    auto after = gitsnap::status_paths(root, data_dir);
    const auto codes = after ? status_codes(*after) : std::map<std::string, std::string>();
    for (const auto& rel : changed) {
      if (after && !git_differs(root, g, rel, codes)) {
        ++out.put_back;
      } else {
        out.left.push_back({rel, why_left(rel, changed, problems)});
      }
    }
  }
  if (const auto head = gitsnap::head_sha(root); head != g.head)
    out.left.push_back({"HEAD", fmt::format("the round made commits ({} → {}); they were kept", short_sha(g.head),
                                            short_sha(head))});
}

// ---- outside git: a watched listing and copies ----

struct Watched {
  EntryType type = EntryType::other;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  mode_t mode = 0;
  std::string target;  // a link's
  bool copied = false;  // a file whose bytes are kept
  std::string not_copied;  // why a file's bytes are not kept
};

bool same(const Watched& a, const Watched& b) {
  if (a.type != b.type) return false;
  if (a.type == EntryType::file) return a.size == b.size && a.mtime_ns == b.mtime_ns && a.mode == b.mode;
  if (a.type == EntryType::symlink) return a.target == b.target;
  return true;
}

using Listing = std::map<std::string, Watched>;

struct Watch {
  Listing entries;
  bool complete = true;  // no limit stopped the walk
};

bool excluded(std::string_view rel, const std::vector<std::string>& out) {
  for (const auto& x : out)
    if (rel == x || (rel.starts_with(x) && rel.size() > x.size() && rel[x.size()] == '/')) return true;
  return false;
}

Result<Watch> watch(const fs::path& root, const std::vector<std::string>& leave_out) {
  platform::WalkOptions opts;
  opts.include_hidden = true;
  opts.honour_ignore_files = true;
  opts.want_metadata = false;
  opts.max_entries = kWatchMaxEntries;
  opts.max_files = kWatchMaxFiles;
  Watch w;
  const auto summary = TRY(platform::walk(root, opts, [&](const platform::WalkEntry& e) {
    if (e.rel.empty() || excluded(e.rel, leave_out)) return true;
    const std::string name(e.name());
    struct stat st {};
    if (::fstatat(e.parent_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone meanwhile
    Watched item;
    item.type = e.type;
    item.size = static_cast<std::uint64_t>(st.st_size);
    item.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    item.mode = st.st_mode & 07777;
    if (e.type == EntryType::symlink) item.target = read_link(root / e.rel);
    w.entries.emplace(e.rel, std::move(item));
    return true;
  }));
  w.complete = summary.stop == platform::WalkStop::complete;
  return w;
}

// The data folder and the private temp folder, when they lie inside the
// workspace: the program's own files, never the round's.
std::vector<std::string> program_folders_inside(const fs::path& root, const fs::path& data_dir) {
  std::vector<std::string> out;
  const fs::path top = worktree::canonical_or_same(root);
  std::vector<fs::path> dirs = {data_dir};
  if (auto tmp = platform::private_temp_dir()) dirs.push_back(*tmp);
  for (const auto& d : dirs) {
    const fs::path rel = worktree::canonical_or_same(d).lexically_relative(top);
    if (!rel.empty() && rel != "." && *rel.begin() != "..") out.push_back(rel.generic_string());
  }
  return out;
}

Result<void> keep_copy(const fs::path& from, const fs::path& to) {
  const std::string bytes = TRY(platform::read_file(from, gitsnap::kMaxFileBytes));
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  if (ec) return fail("creating {}: {}", to.parent_path().string(), ec.message());
  platform::UniqueFd fd(TRY(platform::create_exclusive(to, 0600)));
  TRY_VOID(platform::write_all(fd.get(), bytes));
  if (::close(fd.release()) != 0) return fail("writing {}: {}", to.string(), sys_text(errno));
  return {};
}

// Copies the listed files that fit the snapshot store's limits.
void copy_files(const fs::path& root, const fs::path& copies, Listing& listing) {
  std::uint64_t total = 0;
  for (auto& [rel, item] : listing) {
    if (item.type != EntryType::file) continue;
    if (item.size > gitsnap::kMaxFileBytes || total + item.size > gitsnap::kMaxSnapshotBytes) {
      item.not_copied = "too big to keep a copy of, left as it is";
    } else if (auto kept = keep_copy(root / rel, copies / rel); !kept) {
      item.not_copied = fmt::format("no copy could be kept ({}), left as it is", kept.error().one_line());
    } else {
      item.copied = true;
      total += item.size;
    }
  }
}

std::vector<std::string> listing_changed(const Listing& before, const Listing& now) {
  std::vector<std::string> out;
  auto b = before.begin();
  auto n = now.begin();
  while (b != before.end() || n != now.end()) {
    if (n == now.end() || (b != before.end() && b->first < n->first)) {
      out.push_back((b++)->first);
    } else if (b == before.end() || n->first < b->first) {
      out.push_back((n++)->first);
    } else {
      if (!same(b->second, n->second)) out.push_back(b->first);
      ++b;
      ++n;
    }
  }
  return out;
}

const Watched* find_in(const Listing& l, const std::string& rel) {
  auto it = l.find(rel);
  return it == l.end() ? nullptr : &it->second;
}

bool not_folder(const Watched* w) { return w && w->type != EntryType::dir; }

std::size_t depth_of(const std::string& rel) {
  return static_cast<std::size_t>(std::count(rel.begin(), rel.end(), '/'));
}

// Writes the kept copy over `dest` (never through a link) with the file's
// permission bits and modification time as they were.
Result<void> write_back(const fs::path& copy, const fs::path& dest, const Watched& was) {
  const std::string bytes = TRY(platform::read_file(copy, gitsnap::kMaxFileBytes));
  platform::UniqueFd fd(
      ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, was.mode));
  if (!fd) return fail(Error(sys_text(errno)));
  TRY_VOID(platform::write_all(fd.get(), bytes));
  if (::fchmod(fd.get(), was.mode) != 0) return fail(Error(sys_text(errno)));
  const struct timespec times[2] = {{0, UTIME_OMIT},
                                    {static_cast<time_t>(was.mtime_ns / 1'000'000'000), was.mtime_ns % 1'000'000'000}};
  if (::futimens(fd.get(), times) != 0) return fail(Error(sys_text(errno)));
  if (::close(fd.release()) != 0) return fail(Error(sys_text(errno)));
  return {};
}

// Puts the changed paths back as the listing before the round had them:
// what the round put in their place goes first (files and links, then the
// folders it made, deepest first), then the folders it removed, then the
// files and links as they were. Gives the reasons of what failed, by path.
std::map<std::string, std::string> restore_listing(const fs::path& root, const fs::path& copies,
                                                   const Listing& before, const Listing& now,
                                                   const std::vector<std::string>& changed) {
  std::map<std::string, std::string> why;
  std::vector<std::string> made_dirs, removed_dirs;
  for (const auto& rel : changed) {
    const Watched* b = find_in(before, rel);
    const Watched* n = find_in(now, rel);
    if (n && n->type == EntryType::dir) {
      if (!b || b->type != EntryType::dir) made_dirs.push_back(rel);
    } else if (n && !(b && b->type == EntryType::file && n->type == EntryType::file)) {
      if (::unlink((root / rel).c_str()) != 0 && errno != ENOENT)
        why[rel] = fmt::format("cannot remove what the round put there: {}", sys_text(errno));
    }
    if (b && b->type == EntryType::dir && (!n || n->type != EntryType::dir)) removed_dirs.push_back(rel);
  }
  std::sort(made_dirs.begin(), made_dirs.end(),
            [](const std::string& a, const std::string& b) { return depth_of(a) > depth_of(b); });
  for (const auto& rel : made_dirs) {
    if (::rmdir((root / rel).c_str()) == 0 || errno == ENOENT) continue;
    why[rel] = errno == ENOTEMPTY ? std::string("a folder the round made still holds files that were not watched")
                                  : fmt::format("cannot remove the folder the round made: {}", sys_text(errno));
  }
  std::sort(removed_dirs.begin(), removed_dirs.end(),
            [](const std::string& a, const std::string& b) { return depth_of(a) < depth_of(b); });
  for (const auto& rel : removed_dirs) {
    const fs::path p = root / rel;
    if (::mkdir(p.c_str(), find_in(before, rel)->mode) != 0 && errno != EEXIST)
      why[rel] = fmt::format("cannot make the folder again: {}", sys_text(errno));
  }
  for (const auto& rel : changed) {
    const Watched* b = find_in(before, rel);
    if (!b || (b->type != EntryType::file && b->type != EntryType::symlink)) continue;
    if (gitsnap::in_symlinked_dir(root, rel)) {
      why[rel] = "inside a symlinked folder, not restored";
      continue;
    }
    const fs::path dest = root / rel;
    if (b->type == EntryType::symlink) {
      if (::symlink(b->target.c_str(), dest.c_str()) != 0)
        why[rel] = fmt::format("cannot make the link again: {}", sys_text(errno));
      continue;
    }
    if (!b->copied) {
      why[rel] = b->not_copied;
      continue;
    }
    if (auto done = write_back(copies / rel, dest, *b); !done) why[rel] = done.error().one_line();
  }
  return why;
}

void take_back_listing(const fs::path& root, const fs::path& copies, const Listing& before,
                       const std::vector<std::string>& leave_out, TakeBack& out, std::set<std::string>& seen) {
  auto now = watch(root, leave_out);
  if (!now) {
    out.unseen = fmt::format("the folder could not be read after it: {}", now.error().one_line());
    return;
  }
  if (!now->complete)
    out.unseen = fmt::format("the folder held more than {} files or {} entries after it, so files it made past them "
                             "may remain",
                             kWatchMaxFiles, kWatchMaxEntries);
  const auto changed = listing_changed(before, now->entries);
  const auto why = restore_listing(root, copies, before, now->entries, changed);
  const auto after = watch(root, leave_out);
  for (const auto& rel : changed) {
    seen.insert(rel);
    const Watched* b = find_in(before, rel);
    const Watched* a = after ? find_in(after->entries, rel) : nullptr;
    const bool back = after && (b && a ? same(*b, *a) : !b && !a);
    const auto reason = why.find(rel);
    if (back && reason == why.end()) {
      // Folders come and go with their files; only files and links count.
      if (not_folder(b) || not_folder(find_in(now->entries, rel))) ++out.put_back;
    } else {
      out.left.push_back({rel, reason != why.end() ? reason->second : std::string(kStillDiffers)});
    }
  }
}

// ---- the keep-best records ----

// The file is as `prior` says it was.
bool as_recorded(const fs::path& file, const keepbest::PriorState& prior) {
  struct stat st {};
  const bool exists = ::lstat(file.c_str(), &st) == 0;
  if (!prior.existed) return !exists;
  if (!exists || !S_ISREG(st.st_mode)) return false;
  auto bytes = platform::read_file(file, prior.bytes.size());
  return bytes && *bytes == prior.bytes;
}

// Writes a recorded file's old state back; the reason when it could not.
std::optional<std::string> put_back_recorded(const fs::path& file, const keepbest::PriorState& prior) {
  std::error_code ec;
  if (!prior.existed) {
    if (fs::remove(file, ec) || !ec) return std::nullopt;
    return fmt::format("cannot remove: {}", ec.message());
  }
  if (!prior.read_error.empty()) return fmt::format("its bytes before the round were never read: {}", prior.read_error);
  mode_t mode = 0644;
  struct stat sb {};
  if (::stat(file.c_str(), &sb) == 0) mode = sb.st_mode & 07777;
  fs::create_directories(file.parent_path(), ec);
  if (auto written = platform::write_file_atomic(file, prior.bytes, mode); !written) return written.error().one_line();
  return std::nullopt;
}

void put_back_records(const fs::path& root, const keepbest::Records& records, const std::set<std::string>& seen,
                      TakeBack& out) {
  for (const auto& [file, prior] : records.files) {
    const std::string rel = file.lexically_relative(root).generic_string();
    if (seen.contains(rel) || as_recorded(file, prior)) continue;
    if (auto why = put_back_recorded(file, prior)) {
      out.left.push_back({rel, *why});
    } else {
      ++out.put_back;
    }
  }
}

}  // namespace

struct RoundBaseline::State {
  fs::path root, data_dir;
  std::optional<std::string> unseen;  // why the tree could not be read before the round
  std::optional<GitBefore> git;
  // Outside git, with a complete listing:
  std::optional<fs::path> copies;
  Listing listing;
  std::vector<std::string> leave_out;
  bool taken_back = false;

  ~State() {
    if (copies) remove_tree(*copies);
    if (git && !git->snapshot_id.empty()) {
      if (auto lock = gitsnap::StoreLock::acquire(git->store))
        remove_tree(gitsnap::snapshot_dir(git->store, git->snapshot_id));
    }
  }
};

RoundBaseline::RoundBaseline(std::unique_ptr<State> state) : state_(std::move(state)) {}
RoundBaseline::RoundBaseline(RoundBaseline&&) noexcept = default;
RoundBaseline& RoundBaseline::operator=(RoundBaseline&&) noexcept = default;
RoundBaseline::~RoundBaseline() = default;

RoundBaseline RoundBaseline::take(const fs::path& root, const fs::path& data_dir) {
  auto s = std::make_unique<State>();
  s->root = root;
  s->data_dir = data_dir;
  auto git = take_git(root, data_dir);
  if (!git) {
    s->unseen = fmt::format("the workspace could not be read before it: {}", git.error().one_line());
    return RoundBaseline(std::move(s));
  }
  if (*git) {
    s->git = std::move(**git);
    return RoundBaseline(std::move(s));
  }
  s->leave_out = program_folders_inside(root, data_dir);
  auto listed = watch(root, s->leave_out);
  if (!listed) {
    s->unseen = fmt::format("the folder could not be read before it: {}", listed.error().one_line());
    return RoundBaseline(std::move(s));
  }
  if (!listed->complete) {
    s->unseen = fmt::format("not a git repository, and the folder holds more than {} files or {} entries to watch",
                            kWatchMaxFiles, kWatchMaxEntries);
    return RoundBaseline(std::move(s));
  }
  auto copies = platform::private_temp_dir().and_then(
      [](const fs::path& tmp) { return platform::make_unique_dir(tmp, "fix-round-"); });
  if (!copies) {
    s->unseen = fmt::format("no folder for the copies before it: {}", copies.error().one_line());
    return RoundBaseline(std::move(s));
  }
  s->copies = *copies;
  s->listing = std::move(listed->entries);
  copy_files(root, *s->copies, s->listing);
  return RoundBaseline(std::move(s));
}

TakeBack RoundBaseline::take_back(const keepbest::Records* records) {
  TakeBack out;
  State& s = *state_;
  if (s.taken_back) return out;
  s.taken_back = true;
  std::set<std::string> seen;  // paths the tree showed as changed
  if (s.git) {
    take_back_git(s.root, s.data_dir, *s.git, out, seen);
  } else if (s.copies) {
    take_back_listing(s.root, *s.copies, s.listing, s.leave_out, out, seen);
  }
  if (!out.unseen) out.unseen = s.unseen;
  if (records) put_back_records(s.root, *records, seen, out);
  return out;
}

std::string take_back_note(const TakeBack& back) {
  std::string out;
  if (!back.left.empty()) {
    std::vector<std::string> named;
    for (std::size_t i = 0; i < back.left.size() && i < kNamedLeft; ++i)
      named.push_back(fmt::format("{}: {}", back.left[i].path, back.left[i].why));
    out += fmt::format("; {} could not be put back ({}", back.left.size(), fmt::join(named, "; "));
    if (back.left.size() > kNamedLeft) out += fmt::format("; and {} more", back.left.size() - kNamedLeft);
    out += ")";
  }
  if (back.unseen)
    out += fmt::format("; what it changed outside the file tools was not seen and is kept: {}", *back.unseen);
  return out;
}

std::string take_back_sentence(const TakeBack& back) {
  if (back.complete())
    return "Your last fix attempt did not reduce the problems, so its file changes were undone. Try a different fix.\n";
  std::string out =
      "Your last fix attempt did not reduce the problems, so its file changes were undone where they could be";
  if (!back.left.empty()) {
    std::vector<std::string> paths;
    for (const auto& l : back.left) paths.push_back(l.path);
    out += fmt::format("; these are still as it left them: {}", fmt::join(paths, ", "));
  }
  if (back.unseen)
    out += fmt::format("; what it changed outside the file tools was not seen and is still as it left it ({})",
                       *back.unseen);
  return out + ". Try a different fix.\n";
}

}  // namespace tarnwick::server::verify
