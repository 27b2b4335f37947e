#include "workspace/undo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/core_log.h"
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
// stored copy's mode bits, set-user-ID, set-group-ID and sticky included.
Result<void> put_back(const fs::path& stored, const fs::path& dest, std::string& buffer) {
  struct stat st {};
  auto in = TRY(detail::open_regular_nofollow(stored, &st));
  platform::UniqueFd out(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY,
                                st.st_mode & 0777));
  if (!out) return fail(Error(std::strerror(errno)));
  auto copied = detail::copy_fd(in.get(), out.get(), buffer);
  if (!copied) return fail(std::move(copied.error().error));
  // After the bytes: a write by a process without CAP_FSETID clears the
  // set-user-ID and set-group-ID bits.
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) return fail(Error(std::strerror(errno)));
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

// Paths whose content decides how git treats the paths after them: ignore
// rules (check-ignore) and attributes (how checkout writes a file).
bool shapes_later_paths(std::string_view git_path) {
  const auto slash = git_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? git_path : git_path.substr(slash + 1);
  return name == ".gitignore" || name == ".gitattributes";
}

std::string nul_joined(const std::vector<const CommittedPath*>& paths) {
  std::string out;
  for (const auto* p : paths) {
    out += p->git_path;
    out.push_back('\0');
  }
  return out;
}

bool is_object_id(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Which of `names` name an object, from the output of
// `cat-file --batch-check=%(objectname)`: a line with the id for one that
// does, "{name} missing" or "{name} ambiguous" for one that does not (a name
// may hold a line break, so the output is read by position). None when the
// output does not read that way.
std::optional<std::vector<bool>> objects_present(std::string_view out, const std::vector<std::string>& names) {
  std::vector<bool> present;
  present.reserve(names.size());
  for (const auto& name : names) {
    const auto eol = out.find('\n');
    if (eol != std::string_view::npos && is_object_id(out.substr(0, eol))) {
      present.push_back(true);
      out.remove_prefix(eol + 1);
      continue;
    }
    bool matched = false;
    for (std::string_view why : {" missing\n", " ambiguous\n"}) {
      if (out.size() >= name.size() + why.size() && out.substr(0, name.size()) == name &&
          out.substr(name.size(), why.size()) == why) {
        out.remove_prefix(name.size() + why.size());
        matched = true;
        break;
      }
    }
    if (!matched) return std::nullopt;
    present.push_back(false);
  }
  if (!out.empty()) return std::nullopt;
  return present;
}

// Runs one command over `paths` through a pathspec file on standard input;
// when git refuses the batch, `single` runs for each path instead (the
// batch's partial work is done again, which changes nothing), so every
// problem names its own path.
void batch_or_each(const fs::path& top, std::vector<std::string> args, const std::vector<const CommittedPath*>& paths,
                   const std::function<void(const CommittedPath&)>& single) {
  if (paths.empty()) return;
  args.insert(args.end(), {"--pathspec-from-file=-", "--pathspec-file-nul"});
  if (git_with_input(top, args, nul_joined(paths))) return;
  for (const auto* p : paths) single(*p);
}

// `restore_all_to_committed` for paths none of which shapes the others.
// Each path's problem goes to its own slot, so they come out in path order.
void restore_batch(const fs::path& top, const std::vector<const CommittedPath*>& paths,
                   const std::optional<std::string>& reference, std::vector<ProblemList>& slots) {
  std::map<const CommittedPath*, ProblemList*> slot_of;
  for (std::size_t i = 0; i < paths.size(); ++i) slot_of[paths[i]] = &slots[i];
  const auto problem = [&](const CommittedPath& p, const Error& e) {
    slot_of[&p]->push_back(fmt::format("{}: {}", p.shown, e.one_line()));
  };
  if (!reference) {
    batch_or_each(top, {"--literal-pathspecs", "checkout"}, paths, [&](const CommittedPath& p) {
      if (auto r = git(top, {"--literal-pathspecs", "checkout", "--", p.git_path}); !r) problem(p, r.error());
    });
    return;
  }
  // Which paths the reference holds.
  std::vector<std::string> names;
  std::string input;
  for (const auto* p : paths) {
    names.push_back(*reference + ":" + p->git_path);
    input += names.back();
    input.push_back('\0');
  }
  auto listed = git_with_input(top, {"cat-file", "--batch-check=%(objectname)", "-z"}, input);
  const auto present = listed ? objects_present(*listed, names) : std::nullopt;
  if (!present) {  // git cannot say in one go: each path on its own
    for (std::size_t i = 0; i < paths.size(); ++i)
      restore_to_committed(top, paths[i]->shown, paths[i]->git_path, paths[i]->full, reference, slots[i]);
    return;
  }
  std::vector<const CommittedPath*> held, gone;
  for (std::size_t i = 0; i < paths.size(); ++i) ((*present)[i] ? held : gone).push_back(paths[i]);
  batch_or_each(top, {"--literal-pathspecs", "checkout", *reference}, held, [&](const CommittedPath& p) {
    if (auto r = git(top, {"--literal-pathspecs", "checkout", *reference, "--", p.git_path}); !r) problem(p, r.error());
  });
  // The reference does not hold them: they were new, so they leave the index
  // and the tree, unless git ignores them.
  std::set<const CommittedPath*> kept_in_index;
  batch_or_each(top, {"--literal-pathspecs", "rm", "-q", "--cached", "--ignore-unmatch"}, gone,
                [&](const CommittedPath& p) {
                  auto r = git(top, {"--literal-pathspecs", "rm", "-q", "--cached", "--ignore-unmatch", "--",
                                     p.git_path});
                  if (!r) {
                    problem(p, r.error());
                    kept_in_index.insert(&p);
                  }
                });
  std::vector<const CommittedPath*> out_of_index;
  for (const auto* p : gone)
    if (!kept_in_index.contains(p)) out_of_index.push_back(p);
  if (out_of_index.empty()) return;
  // check-ignore names the ignored ones (ending with 1 when it names none).
  // Any other failure is asked path by path, where it counts as not ignored.
  auto named = git_with_input(top, {"check-ignore", "--no-index", "-z", "--stdin"}, nul_joined(out_of_index), 1);
  std::set<std::string> ignored;
  if (named) {
    std::string_view rest = *named;
    while (!rest.empty()) {
      const auto nul = rest.find('\0');
      ignored.emplace(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  for (const auto* p : out_of_index) {
    const bool is_ignored = named ? ignored.contains(p->git_path)
                                  : static_cast<bool>(git(top, {"check-ignore", "-q", "--no-index", "--", p->git_path}));
    if (!is_ignored) remove_file_if_present(p->full, p->shown, *slot_of[p]);
  }
}

}  // namespace

void restore_all_to_committed(const fs::path& top, const std::vector<CommittedPath>& paths,
                              const std::optional<std::string>& reference, ProblemList& problems) {
  std::size_t i = 0;
  while (i < paths.size()) {
    if (shapes_later_paths(paths[i].git_path)) {
      restore_to_committed(top, paths[i].shown, paths[i].git_path, paths[i].full, reference, problems);
      ++i;
      continue;
    }
    std::vector<const CommittedPath*> batch;
    for (; i < paths.size() && !shapes_later_paths(paths[i].git_path); ++i) batch.push_back(&paths[i]);
    std::vector<ProblemList> slots(batch.size());
    restore_batch(top, batch, reference, slots);
    for (auto& slot : slots) problems.insert(problems.end(), slot.begin(), slot.end());
  }
}

namespace {

// One restore's working state: the workspace, the manifest it puts back and
// what went wrong so far.
struct Restore {
  const fs::path& workspace;
  const fs::path& data_dir;
  const Manifest& m;
  fs::path copies;  // the snapshot's stored copies
  // Paths whose content may go to make way for a stored copy, as nothing is
  // lost with them: what the snapshot of the tree before holds (its copies
  // and links) and what the restored state has not.
  std::set<std::string> held;
  // Made again once the copies are back: making way removes links.
  detail::LinkedDirCache linked;
  ProblemList problems;
  bool staging_usable = false;
  // A stored copy was not put back: the snapshot stays on its stack, its
  // folder holding the only copy of that content.
  bool copies_left = false;
};

std::set<std::string> held_paths(const Manifest* before, const Manifest& m) {
  std::set<std::string> held(m.absent.begin(), m.absent.end());
  if (before) {
    held.insert(before->present.begin(), before->present.end());
    held.insert(before->links.begin(), before->links.end());
  }
  return held;
}

// Why the folder `folder` standing where the stored copy of `rel` goes may
// not be removed: the first file or link in it that `held` does not name;
// none when all of it may go. Links inside are not followed.
std::optional<std::string> unheld_inside(const Restore& r, const std::string& rel, const std::string& folder) {
  const fs::path dir = r.workspace / folder;
  const std::size_t cut = dir.native().size();
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (fs::is_directory(it->symlink_status(type_ec))) continue;
    const std::string inner = folder + it->path().native().substr(cut);
    if (!r.held.contains(inner))
      return fmt::format("{}: the folder in its place holds {}, which no snapshot holds; not restored", rel, inner);
  }
  if (ec) return fmt::format("{}: reading the folder in its place: {}", rel, ec.message());
  return std::nullopt;
}

// Removes `at` (the path itself or a folder on its way, relative to the
// workspace, `st` what lstat said of it), which stands where the stored copy
// of `rel` needs a folder or the file; the reason when it stays.
std::optional<std::string> remove_in_the_way(Restore& r, const std::string& rel, const std::string& at,
                                             const struct stat& st) {
  const fs::path full = r.workspace / at;
  if (S_ISDIR(st.st_mode)) {
    if (auto why = unheld_inside(r, rel, at)) return why;
    std::error_code ec;
    fs::remove_all(full, ec);  // removes links, never what they point to
    if (ec) return fmt::format("{}: cannot remove the folder in its place: {}", rel, ec.message());
    return std::nullopt;
  }
  if (!r.held.contains(at)) {
    if (S_ISLNK(st.st_mode)) return fmt::format("{}: inside a symlinked folder, not restored", rel);
    return fmt::format("{}: {} stands where its folder must be and no snapshot holds it; not restored", rel, at);
  }
  if (::unlink(full.c_str()) != 0) return fmt::format("{}: cannot remove {}: {}", rel, at, std::strerror(errno));
  return std::nullopt;
}

// Clears the way for the stored copy of `rel`: each folder on the way is
// looked at without following links and made when missing; a file or link
// in a folder's place, and a folder in the file's place, are removed when
// nothing is lost (see `held`). A link in the file's own place is replaced.
// The reason when the way stays blocked.
std::optional<std::string> make_way(Restore& r, const std::string& rel) {
  for (auto slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    const std::string folder = rel.substr(0, slash);
    const fs::path full = r.workspace / folder;
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      if (auto blocked = remove_in_the_way(r, rel, folder, st)) return blocked;
    } else if (errno != ENOENT) {
      return fmt::format("{}: looking at {}: {}", rel, full.string(), std::strerror(errno));
    }
    if (::mkdir(full.c_str(), 0777) != 0)
      return fmt::format("{}: creating {}: {}", rel, full.string(), std::strerror(errno));
  }
  const fs::path dest = r.workspace / rel;
  struct stat st {};
  if (::lstat(dest.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISLNK(st.st_mode)) {
    if (::unlink(dest.c_str()) != 0)
      return fmt::format("{}: cannot remove the symlink: {}", rel, std::strerror(errno));
    return std::nullopt;
  }
  return remove_in_the_way(r, rel, rel, st);
}

// The stored copies, each after its way is cleared.
void put_back_present(Restore& r) {
  std::string buffer;
  for (const auto& rel : r.m.present) {
    const fs::path stored = r.copies / rel;
    struct stat sst {};
    if (::lstat(stored.c_str(), &sst) != 0 || !S_ISREG(sst.st_mode)) {
      r.problems.push_back(fmt::format("{}: the stored copy is missing", rel));
      continue;
    }
    if (auto blocked = make_way(r, rel)) {
      r.problems.push_back(std::move(*blocked));
      r.copies_left = true;
      continue;
    }
    if (auto copied = put_back(stored, r.workspace / rel, buffer); !copied) {
      r.problems.push_back(fmt::format("{}: {}", rel, copied.error().one_line()));
      r.copies_left = true;
    }
  }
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
  // Outside a work tree git lists nothing, so there is nothing to put back.
  const auto facts = detail::repo_facts(r.workspace);
  if (!facts) return;
  auto now = detail::status_paths_in(r.workspace, facts->top, r.data_dir);
  if (!now) return;
  // The paths to put back go to git together; a removal between them keeps
  // its place, after the paths before it.
  std::vector<CommittedPath> pending;
  const auto put_back_pending = [&] {
    restore_all_to_committed(facts->top, pending, reference, r.problems);
    pending.clear();
  };
  for (const auto& e : *now) {
    if (e.source_rel && !recorded.contains(*e.source_rel) && !r.linked.in_symlinked_dir(*e.source_rel))
      pending.push_back({*e.source_rel, *e.source_git_path, r.workspace / *e.source_rel});
    if (!recorded.contains(e.rel) && !r.linked.in_symlinked_dir(e.rel)) {
      if (e.code == "??") {
        put_back_pending();
        remove_file_if_present(e.full, e.rel, r.problems);
      } else {
        pending.push_back({e.rel, e.git_path, e.full});
      }
    }
  }
  put_back_pending();
}

std::string_view verb_of(const RestoreJournal& j) { return j.from == "redo.json" ? "redo" : "undo"; }

// The way back goes down before the first file is touched: the journal, then
// the snapshot of the tree before on the other stack. Nothing of it stays
// when that fails (the caller removes that snapshot's folder).
Result<void> begin_restore(const fs::path& store, const RestoreJournal& j) {
  TRY_VOID(write_journal(store, j));
  if (!j.before) return {};
  if (auto pushed = push_stack(store / j.to, *j.before, store); !pushed) {
    remove_journal(store);
    return pushed;
  }
  return {};
}

// Puts `m`, the newest snapshot of `j.from`, back once `begin_restore` is
// done (`before`: the snapshot of the tree before, when one was taken), then
// ends the restore: the snapshot leaves its stack and its folder goes, unless
// a copy was not put back; the journal goes either way.
RestoreResult put_back_and_end(const fs::path& workspace, const fs::path& data_dir, const fs::path& store,
                               const Manifest& m, const Manifest* before, const RestoreJournal& j) {
  const fs::path canonical = worktree::canonical_or_same(workspace);
  Restore r{workspace, data_dir, m, copies_dir(store, m.id), held_paths(before, m),
            detail::LinkedDirCache(canonical), {}};
  // The recorded staging.
  if (m.index_tree) {
    r.staging_usable = static_cast<bool>(git(workspace, {"cat-file", "-e", *m.index_tree + "^{tree}"}));
    if (!r.staging_usable) r.problems.push_back("the recorded staging is gone from git; staging was left as it is");
  }
  put_back_present(r);
  r.linked = detail::LinkedDirCache(canonical);
  remove_absent(r);
  reset_staging(r);
  put_back_unrecorded(r);
  for (const auto& rel : m.skipped) r.problems.push_back(fmt::format("{}: too big to snapshot, left as it is", rel));

  // The stacks.
  const fs::path folder = snapshot_dir(store, m.id);
  if (r.copies_left) {
    r.problems.push_back(
        fmt::format("snapshot {} stays on the {} stack, its copies kept in {}", m.id, verb_of(j), folder.string()));
    // The checked undo then compares with the tree as this restore left it:
    // trying again is refused only for what changed since.
    if (j.from == "undo.json") {
      if (auto recorded = detail::write_after_run(workspace, data_dir, m.id); !recorded)
        r.problems.push_back(recorded.error().one_line());
    }
  } else if (auto left = remove_from_stack(store / j.from, m.id); !left) {
    r.problems.push_back(
        fmt::format("snapshot {} stays on the {} stack: {}", m.id, verb_of(j), left.error().one_line()));
  } else {
    remove_tree(folder);
  }
  remove_journal(store);
  if (!r.problems.empty()) {
    return fail("undo restored what it could, but {} path(s) need a look:\n  {}", r.problems.size(),
                fmt::join(r.problems, "\n  "));
  }
  return std::optional<Manifest>(m);
}

}  // namespace

RestoreResult restore_from_stack(const fs::path& workspace, const fs::path& data_dir, const fs::path& take_from,
                                 const fs::path& put_on, std::string_view label) {
  const fs::path store = snapshot_root(data_dir, workspace);
  // The newest id of the stack to take from.
  auto ids = read_stack(take_from);
  if (ids.empty()) return std::optional<Manifest>();
  const std::string id = ids.back();

  // Its manifest; one that fails its checks leaves the stack.
  auto read = read_manifest(store, id);
  if (!read) {
    ids.pop_back();
    (void)write_stack(take_from, ids);
    return fail("{} (snapshot {} was dropped from the stack)", read.error().one_line(), id);
  }

  // The present state, then the way back to it, before any file changes.
  auto before = TRY(write_snapshot(workspace, data_dir, label));
  // The store's own stacks by name, a private pair by its whole path.
  auto journal_name = [&store](const fs::path& stack) {
    return stack.parent_path() == store ? stack.filename().string() : fs::absolute(stack).string();
  };
  const RestoreJournal journal{id, journal_name(take_from), journal_name(put_on),
                               before ? std::optional(before->id) : std::nullopt};
  if (auto begun = begin_restore(store, journal); !begun) {
    if (before) remove_tree(snapshot_dir(store, before->id));
    return fail(std::move(begun.error()).context(fmt::format("{} changed nothing", verb_of(journal))));
  }
  return put_back_and_end(workspace, data_dir, store, *read, before ? &*before : nullptr, journal);
}

std::optional<FinishedRestore> finish_interrupted_restore(const fs::path& workspace, const fs::path& data_dir) {
  const fs::path store = snapshot_root(data_dir, workspace);
  std::error_code ec;
  if (!fs::exists(journal_file(store), ec)) return std::nullopt;
  const auto journal = read_journal(store);
  if (!journal) {
    remove_journal(store);
    return std::nullopt;
  }
  const RestoreJournal& j = *journal;
  FinishedRestore finished{j.from == "redo.json", {}};
  const std::string context = fmt::format("finishing the {} that was interrupted", verb_of(j));
  // The way back, if the process died before it was on its stack.
  std::optional<Manifest> before;
  if (j.before) {
    if (auto read = read_manifest(store, *j.before)) before = std::move(*read);
    const auto on = read_stack(store / j.to);
    if (before && std::find(on.begin(), on.end(), *j.before) == on.end()) {
      if (auto pushed = push_stack(store / j.to, *j.before, store); !pushed) {
        finished.result = fail(std::move(pushed.error()).context(context));
        return finished;  // the journal stays: the next holder of the lock tries again
      }
    }
  }
  const auto ids = read_stack(store / j.from);
  if (ids.empty() || ids.back() != j.id) {  // it had got past its end
    remove_journal(store);
    return std::nullopt;
  }
  auto m = read_manifest(store, j.id);
  if (!m) {
    remove_journal(store);
    finished.result = fail(std::move(m.error()).context(context));
    return finished;
  }
  finished.result = put_back_and_end(workspace, data_dir, store, *m, before ? &*before : nullptr, j);
  return finished;
}

std::string finished_restore_line(const FinishedRestore& finished) {
  const std::string_view verb = finished.redo ? "redo" : "undo";
  if (!finished.result)
    return fmt::format("[{0}] finishing the {0} that was interrupted: {1}", verb, finished.result.error().one_line());
  if (!*finished.result) return fmt::format("[{0}] the {0} that was interrupted had nothing to restore", verb);
  const Manifest& m = **finished.result;
  return fmt::format("[{0}] finished the {0} that was interrupted: restored snapshot {1} ({2}, {3} file(s))", verb,
                     m.id, m.label, m.present.size() + m.absent.size());
}

void settle_store_at_start(const fs::path& workspace, const fs::path& data_dir) {
  const fs::path store = snapshot_root(data_dir, workspace);
  std::error_code ec;
  if (fs::exists(journal_file(store), ec)) {
    auto lock = StoreLock::try_acquire(store);
    if (!lock) {
      corelog::append(fmt::format("[undo] finishing a restore that was interrupted: {}", lock.error().one_line()));
    } else if (*lock) {
      if (auto finished = finish_interrupted_restore(workspace, data_dir))
        corelog::log(finished_restore_line(*finished));
    }
  }
  sweep_unstacked_in_background(data_dir);
}

RestoreResult undo_unchecked(const fs::path& workspace, const fs::path& data_dir) {
  const auto stacks = stack_files(snapshot_root(data_dir, workspace));
  return restore_from_stack(workspace, data_dir, stacks.undo, stacks.redo, "pre-undo");
}

RestoreResult undo(const fs::path& workspace, const fs::path& data_dir) {
  const fs::path store = snapshot_root(data_dir, workspace);
  const auto stacks = stack_files(store);
  // 1. Nothing to check: the unchecked undo reports what there is.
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

  // The tree now, in one round of git: whether it is a work tree, its
  // commit and, when the files are checked, its changed paths.
  std::vector<GitCall> calls = {detail::repo_facts_call(), {{"rev-parse", "HEAD"}}};
  if (after) calls.push_back(detail::status_call());
  const auto answers = git_all(workspace, calls);
  const auto facts = detail::repo_facts_of(workspace, answers[0]);
  if (!facts) return undo_unchecked(workspace, data_dir);

  // 3. Commits since.
  std::vector<std::string> lines;
  if (recorded_head) {
    const auto head_now = head_sha_of(answers[1]);
    if (head_now != recorded_head)
      lines.push_back(fmt::format("new commits since the run ({} -> {})", short_sha(recorded_head), short_sha(head_now)));
  }

  // 4. Files changed since.
  if (after) {
    std::set<std::string> changed_now;
    if (answers[2]) {
      for (const auto& e : detail::status_entries_of(*answers[2], workspace, facts->top, data_dir))
        changed_now.insert(e.rel);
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
  if (auto finished = finish_interrupted_restore(workspace, data_dir)) {
    if (finished->redo == redo) return std::move(finished->result);
    corelog::append(finished_restore_line(*finished));
  }
  if (redo) {
    const auto stacks = stack_files(store);
    return restore_from_stack(workspace, data_dir, stacks.redo, stacks.undo, "pre-redo");
  }
  return force ? undo_unchecked(workspace, data_dir) : undo(workspace, data_dir);
}

}  // namespace tarnwick::gitsnap
