#include "workspace/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/fs.h"
#include "workspace/gitsnap.h"
#include "workspace/worktree.h"

namespace tarnwick::gitsnap {

namespace fs = std::filesystem;

namespace {

// The text in double quotes, quotes and backslashes escaped.
std::string in_quotes(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

std::string short_sha(const std::optional<std::string>& sha) { return sha ? sha->substr(0, 7) : "none"; }

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// Copies the stored file over `dest` (not through a link) and gives it the
// stored copy's permission bits.
Result<void> put_back(const fs::path& stored, const fs::path& dest, std::string& buffer) {
  struct stat st {};
  auto in = TRY(detail::open_regular_nofollow(stored, &st));
  platform::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                st.st_mode & 0777));
  if (!out) return fail(Error(std::strerror(errno)));
  auto copied = detail::copy_fd(in.get(), out.get(), buffer);
  if (!copied) return fail(std::move(copied.error().error));
  if (::fchmod(out.get(), st.st_mode & 0777) != 0) return fail(Error(std::strerror(errno)));
  if (::close(out.release()) != 0) return fail(Error(std::strerror(errno)));
  return {};
}

Result<void> remove_from_stack(const fs::path& stack_file, std::string_view id) {
  auto ids = read_stack(stack_file);
  auto it = std::find(ids.rbegin(), ids.rend(), id);
  if (it == ids.rend()) return {};
  ids.erase(std::next(it).base());
  return write_stack(stack_file, ids);
}

}  // namespace

Result<Manifest> read_manifest(const fs::path& store, std::string_view id) {
  if (!is_snapshot_id(id)) return fail("refusing snapshot id {}: not written by tarnwick", in_quotes(id));
  auto text = platform::read_file(snapshot_dir(store, id) / "manifest.json");
  if (!text) return fail(std::move(text.error()).context(fmt::format("snapshot {} manifest", id)));
  auto m = TRY(parse_manifest(*text));
  if (m.id != id) return fail("snapshot {}: manifest names a different id ({})", id, m.id);
  for (const auto* list : {&m.present, &m.absent, &m.links, &m.skipped}) {
    for (const auto& p : *list) {
      if (!is_plain_relative(p)) return fail("snapshot {}: refusing unsafe path {} in manifest", id, in_quotes(p));
    }
  }
  return m;
}

void remove_file_if_present(const fs::path& full, std::string_view shown, ProblemList& problems) {
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) return;
  if (::unlink(full.c_str()) != 0 && errno != ENOENT)
    problems.push_back(fmt::format("{}: cannot remove: {}", shown, std::strerror(errno)));
}

void restore_to_committed(const fs::path& top, std::string_view shown, std::string_view git_path,
                          const fs::path& full, const std::optional<std::string>& reference,
                          ProblemList& problems) {
  const std::string path(git_path);
  if (reference) {
    if (git(top, {"cat-file", "-e", *reference + ":" + path})) {
      auto r = git(top, {"--literal-pathspecs", "checkout", *reference, "--", path});
      if (!r) problems.push_back(fmt::format("{}: {}", shown, r.error().one_line()));
      return;
    }
  } else {
    auto r = git(top, {"--literal-pathspecs", "checkout", "--", path});
    if (!r) problems.push_back(fmt::format("{}: {}", shown, r.error().one_line()));
    return;
  }
  // The reference does not hold the path: it was new, so it leaves the index
  // and the tree, unless git ignores it (then it is the user's, not ours).
  auto rm = git(top, {"--literal-pathspecs", "rm", "-q", "--cached", "--ignore-unmatch", "--", path});
  if (!rm) {
    problems.push_back(fmt::format("{}: {}", shown, rm.error().one_line()));
    return;
  }
  // check-ignore takes path names, never globs (and refuses pathspec magic).
  if (git(top, {"check-ignore", "-q", "--no-index", "--", path})) return;
  remove_file_if_present(full, shown, problems);
}

namespace {

// One restore's working state: the workspace, the manifest it puts back and
// what went wrong so far.
struct Restore {
  const fs::path& workspace;
  const fs::path& data_dir;
  const Manifest& m;
  fs::path copies;  // the snapshot's stored copies
  detail::LinkedDirCache linked;
  ProblemList problems;
  bool staging_usable = false;
  // A stored copy was not put back: the snapshot's folder holds the only
  // copy of that content and is kept.
  bool keep_folder = false;
};

// The stored copies. A folder that cannot be made ends the copying: its
// error is returned.
std::optional<Error> put_back_present(Restore& r) {
  std::string buffer;
  for (const auto& rel : r.m.present) {
    const fs::path stored = r.copies / rel;
    struct stat sst {};
    if (::lstat(stored.c_str(), &sst) != 0 || !S_ISREG(sst.st_mode)) {
      r.problems.push_back(fmt::format("{}: the stored copy is missing", rel));
      continue;
    }
    if (r.linked.in_symlinked_dir(rel)) {
      r.problems.push_back(fmt::format("{}: inside a symlinked folder, not restored", rel));
      continue;
    }
    const fs::path dest = r.workspace / rel;
    struct stat dst {};
    if (::lstat(dest.c_str(), &dst) == 0 && S_ISLNK(dst.st_mode) && ::unlink(dest.c_str()) != 0) {
      r.problems.push_back(fmt::format("{}: cannot remove the symlink: {}", rel, std::strerror(errno)));
      r.keep_folder = true;
      continue;
    }
    std::error_code ec;
    fs::create_directories(dest.parent_path(), ec);
    if (ec) {
      r.keep_folder = true;
      return Error(ec.message()).context(fmt::format("creating {}", dest.parent_path().string()));
    }
    if (auto copied = put_back(stored, dest, buffer); !copied) {
      r.problems.push_back(fmt::format("{}: {}", rel, copied.error().one_line()));
      r.keep_folder = true;
    }
  }
  return std::nullopt;
}

// Paths that did not exist; folders stay.
void remove_absent(Restore& r) {
  for (const auto& rel : r.m.absent) {
    if (r.linked.in_symlinked_dir(rel)) {
      r.problems.push_back(fmt::format("{}: inside a symlinked folder, not removed", rel));
      continue;
    }
    remove_file_if_present(r.workspace / rel, rel, r.problems);
  }
}

// The staging of the recorded paths, from the recorded tree, 200 at a time.
void reset_staging(Restore& r) {
  if (!r.staging_usable) return;
  std::vector<std::string> paths;
  for (const auto* list : {&r.m.present, &r.m.absent}) {
    for (const auto& rel : *list)
      if (!r.linked.in_symlinked_dir(rel)) paths.push_back(rel);
  }
  for (std::size_t i = 0; i < paths.size(); i += kResetBatch) {
    const std::size_t n = std::min(kResetBatch, paths.size() - i);
    std::vector<std::string> args = {"--literal-pathspecs", "reset", "-q", *r.m.index_tree, "--"};
    args.insert(args.end(), paths.begin() + static_cast<std::ptrdiff_t>(i),
                paths.begin() + static_cast<std::ptrdiff_t>(i + n));
    if (auto done = git(r.workspace, args); !done)
      r.problems.push_back(fmt::format("staging of {} path(s) not restored: {}", n, done.error().one_line()));
  }
}

// What changed since but is not in the snapshot goes back to the recorded
// staging, else the recorded commit, else the index; what the run created
// goes.
void put_back_unrecorded(Restore& r) {
  const std::optional<std::string> reference = r.staging_usable ? r.m.index_tree : r.m.base_sha;
  std::set<std::string> recorded;
  for (const auto* list : {&r.m.present, &r.m.absent, &r.m.links, &r.m.skipped})
    recorded.insert(list->begin(), list->end());
  auto now = status_paths(r.workspace, r.data_dir);
  if (!now) return;
  const fs::path top = repo_top(r.workspace);
  for (const auto& e : *now) {
    if (e.source_rel && !recorded.contains(*e.source_rel) && !r.linked.in_symlinked_dir(*e.source_rel)) {
      restore_to_committed(top, *e.source_rel, *e.source_git_path, r.workspace / *e.source_rel, reference,
                           r.problems);
    }
    if (!recorded.contains(e.rel) && !r.linked.in_symlinked_dir(e.rel)) {
      if (e.code == "??") remove_file_if_present(e.full, e.rel, r.problems);
      else restore_to_committed(top, e.rel, e.git_path, e.full, reference, r.problems);
    }
  }
}

}  // namespace

RestoreResult restore_from_stack(const fs::path& workspace, const fs::path& data_dir, const fs::path& take_from,
                                 const fs::path& put_on, std::string_view label) {
  const fs::path store = snapshot_root(data_dir, workspace);
  // 1. The newest id of the stack to take from.
  auto ids = read_stack(take_from);
  if (ids.empty()) return std::optional<Manifest>();
  const std::string id = ids.back();

  // 2. Its manifest; one that fails its checks leaves the stack.
  auto read = read_manifest(store, id);
  if (!read) {
    ids.pop_back();
    (void)write_stack(take_from, ids);
    return fail("{} (snapshot {} was dropped from the stack)", read.error().one_line(), id);
  }
  const Manifest& m = *read;

  // 3. The present state, on no stack yet.
  auto before = TRY(write_snapshot(workspace, data_dir, label));

  Restore r{workspace, data_dir, m, copies_dir(store, id),
            detail::LinkedDirCache(worktree::canonical_or_same(workspace)), {}};
  // 4. The recorded staging.
  if (m.index_tree) {
    r.staging_usable = static_cast<bool>(git(workspace, {"cat-file", "-e", *m.index_tree + "^{tree}"}));
    if (!r.staging_usable) r.problems.push_back("the recorded staging is gone from git; staging was left as it is");
  }
  // 5. to 9.
  std::optional<Error> stopped = put_back_present(r);
  if (!stopped) {
    remove_absent(r);
    reset_staging(r);
    put_back_unrecorded(r);
    for (const auto& rel : m.skipped) r.problems.push_back(fmt::format("{}: too big to snapshot, left as it is", rel));
  }

  // 10. The stacks, also after an early end.
  if (before) TRY_VOID(push_stack(put_on, before->id, store));
  (void)remove_from_stack(take_from, id);
  const fs::path folder = snapshot_dir(store, id);
  if (r.keep_folder) {
    const std::string kept = fmt::format("snapshot {} was kept in {}: some of its copies were not put back", id,
                                         folder.string());
    if (stopped) return fail(std::move(*stopped).context(fmt::format("restore stopped early; {}", kept)));
    r.problems.push_back(kept);
  } else {
    remove_tree(folder);
  }
  if (!r.problems.empty()) {
    return fail("undo restored what it could, but {} path(s) need a look:\n  {}", r.problems.size(),
                fmt::join(r.problems, "\n  "));
  }
  return std::optional<Manifest>(m);
}

RestoreResult undo_unchecked(const fs::path& workspace, const fs::path& data_dir) {
  const auto stacks = stack_files(snapshot_root(data_dir, workspace));
  return restore_from_stack(workspace, data_dir, stacks.undo, stacks.redo, "pre-undo");
}

RestoreResult undo(const fs::path& workspace, const fs::path& data_dir) {
  const fs::path store = snapshot_root(data_dir, workspace);
  const auto stacks = stack_files(store);
  // 1. Nothing to check: the unchecked undo reports what there is.
  if (!is_git_worktree(workspace)) return undo_unchecked(workspace, data_dir);
  const auto ids = read_stack(stacks.undo);
  if (ids.empty()) return undo_unchecked(workspace, data_dir);
  auto m = read_manifest(store, ids.back());
  if (!m) return undo_unchecked(workspace, data_dir);

  // 2. What the run left behind, when it got to record it.
  std::optional<AfterRun> after;
  if (auto text = platform::read_file(snapshot_dir(store, ids.back()) / "after.json")) {
    if (auto parsed = parse_after_run(*text)) after = std::move(*parsed);
  }
  const std::optional<std::string> recorded_head = after ? after->head : m->base_sha;

  // 3. Commits since.
  std::vector<std::string> lines;
  if (recorded_head) {
    const auto head_now = head_sha(workspace);
    if (head_now != recorded_head)
      lines.push_back(fmt::format("new commits since the run ({} -> {})", short_sha(recorded_head), short_sha(head_now)));
  }

  // 4. Files changed since.
  if (after) {
    std::set<std::string> changed_now;
    if (auto now = status_paths(workspace, data_dir)) {
      for (const auto& e : *now) changed_now.insert(e.rel);
    }
    std::set<std::string> candidates(changed_now);
    candidates.insert(m->present.begin(), m->present.end());
    candidates.insert(m->absent.begin(), m->absent.end());
    detail::LinkedDirCache linked(worktree::canonical_or_same(workspace));
    std::vector<const std::string*> checked;
    std::vector<fs::path> files;
    for (const auto& rel : candidates) {
      if (!is_plain_relative(rel) || linked.in_symlinked_dir(rel)) continue;
      checked.push_back(&rel);
      if (after->files.contains(rel)) files.push_back(workspace / rel);
    }
    const auto prints = detail::file_fingerprints(files);
    std::size_t next_print = 0;
    for (const std::string* rel : checked) {
      auto it = after->files.find(*rel);
      if (it != after->files.end()) {
        if (prints[next_print++] != it->second) lines.push_back(*rel);
      } else if (changed_now.contains(*rel)) {
        lines.push_back(*rel);
      }
    }
  }

  // 5. Refuse, changing nothing.
  if (!lines.empty()) {
    return fail(
        "undo stopped, nothing was changed: since the last run, {} changed outside Vesk and undo would overwrite "
        "it:\n  {}\nCommit or copy that work first, or use `/undo force` to undo anyway.",
        lines.size() == 1 ? "this" : "these", fmt::join(lines, "\n  "));
  }
  return undo_unchecked(workspace, data_dir);
}

RestoreResult undo_redo_task(const fs::path& workspace, const fs::path& data_dir, bool redo, bool force) {
  const fs::path store = snapshot_root(data_dir, workspace);
  std::error_code ec;
  // No store yet: both stacks are empty, and no folder is made for that.
  if (!fs::exists(store, ec)) return std::optional<Manifest>();
  auto lock = TRY(StoreLock::acquire(store));
  if (redo) {
    const auto stacks = stack_files(store);
    return restore_from_stack(workspace, data_dir, stacks.redo, stacks.undo, "pre-redo");
  }
  return force ? undo_unchecked(workspace, data_dir) : undo(workspace, data_dir);
}

}  // namespace tarnwick::gitsnap
