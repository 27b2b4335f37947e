#include "workspace/worktree.h"

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/proc.h"
#include "platform/signals.h"
#include "tools/workspace_paths.h"
#include "util/blocking_pool.h"
#include "util/json.h"
#include "util/utf8.h"
#include "workspace/gitsnap.h"
#include "workspace/repomap.h"

namespace tarnwick::worktree {

namespace fs = std::filesystem;

namespace {

// Worktree names must differ across every core state of the process (deep
// mode's attempts share one repository), so the counter is process-wide.
std::atomic<std::uint64_t> g_tree_counter{0};

std::string trimmed(std::string_view s) { return std::string(util::utf8::trim(s)); }

// Whether `inner` is `outer` or lies below it, component by component.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  return workspace_paths::relative_below(inner, outer).has_value();
}

std::string what_of(const std::exception_ptr& ep) {
  try {
    std::rethrow_exception(ep);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Writes the "worker base" commit in `top` through the temporary index and
// gives its id. The index file goes whatever happens.
Result<std::string> write_base_commit(const fs::path& top, const fs::path& index, const std::string& head) {
  auto run = [&]() -> Result<std::string> {
    TRY(git_with_index(top, index, {"read-tree", head}));
    TRY(git_with_index(top, index, {"add", "-A"}));
    const std::string tree = trimmed(TRY(git_with_index(top, index, {"write-tree"})));
    return trimmed(TRY(git_with_index(top, index, {"commit-tree", "--no-gpg-sign", tree, "-p", head, "-m", "worker base"})));
  };
  auto base = run();
  std::error_code ec;
  fs::remove(index, ec);
  fs::remove(fs::path(index.string() + ".lock"), ec);
  return base;
}

// ---- the process's trees ----

// Where a listed tree stands: held by its worker, handed over for its
// removal (to the pool for a drop's collect, or found by the start sweep:
// the exit path waits for those), or being removed.
enum class TreeState { held, queued, removing };

// Every tree this process made whose removal has not ended, by name. Process
// wide like the names, because the exit path that settles them is. Never
// destroyed: the exit path reads it while other threads still run.
struct LiveTrees {
  std::mutex mu;
  std::condition_variable changed;  // an entry went
  std::map<std::string, std::pair<WorkerTree, TreeState>> trees;
};
LiveTrees& live_trees() {
  static auto* trees = new LiveTrees;
  return *trees;
}

void settle_at_exit() { (void)settle_trees(std::chrono::steady_clock::now() + kExitSettleLimit); }

void list_tree(const WorkerTree& tree, TreeState state) {
  static std::once_flag armed;
  std::call_once(armed, [] { platform::add_exit_settler(&settle_at_exit); });
  LiveTrees& live = live_trees();
  std::lock_guard lk(live.mu);
  live.trees.insert_or_assign(tree.name, std::pair{tree, state});
}

// Takes the tree for its removal (or collect); false when another thread has
// it already. A tree that is not listed (made by an earlier process) is the
// caller's to remove.
bool claim_tree(const std::string& name) {
  LiveTrees& live = live_trees();
  std::lock_guard lk(live.mu);
  const auto it = live.trees.find(name);
  if (it == live.trees.end()) return true;
  if (it->second.second == TreeState::removing) return false;
  it->second.second = TreeState::removing;
  return true;
}

// Marks a held tree as handed to the pool for its collect.
void queue_tree(const std::string& name) {
  LiveTrees& live = live_trees();
  std::lock_guard lk(live.mu);
  const auto it = live.trees.find(name);
  if (it != live.trees.end() && it->second.second == TreeState::held) it->second.second = TreeState::queued;
}

void unlist_tree(const std::string& name) {
  LiveTrees& live = live_trees();
  {
    std::lock_guard lk(live.mu);
    live.trees.erase(name);
  }
  live.changed.notify_all();
}

// Waits until the thread that claimed the tree has removed it.
void wait_unlisted(const std::string& name) {
  LiveTrees& live = live_trees();
  std::unique_lock lk(live.mu);
  live.changed.wait(lk, [&] { return !live.trees.contains(name); });
}

// ---- owner records ----

// This process's start time in clock ticks after boot: with the pid it tells
// a live owner from a reused pid.
std::uint64_t own_start_time() {
  static const std::uint64_t start = [] {
    platform::proc::Stat st;
    return platform::proc::read_stat(::getpid(), st) ? st.start_time : 0;
  }();
  return start;
}

bool owner_is_alive(pid_t pid, std::uint64_t start_time) {
  platform::proc::Stat st;
  return platform::proc::read_stat(pid, st) && !platform::proc::state_is_gone(st.state) &&
         st.start_time == start_time;
}

// Written before anything of the tree exists, so a process killed at any
// later step leaves a record the next start finds.
Result<void> write_owner_record(const WorkerTree& tree) {
  const ordered_json record = {{"pid", static_cast<std::int64_t>(::getpid())},
                               {"start", own_start_time()},
                               {"repo", tree.repo_top.string()},
                               {"prefix", tree.prefix}};
  const int fd = TRY(platform::create_exclusive(owner_record_path(tree)));
  platform::UniqueFd owned(fd);
  return platform::write_all(fd, util::json::dump(record));
}

// The tree an owner record describes, when its owner has ended; none for a
// live owner and for a record that is not one.
std::optional<WorkerTree> orphan_of(const fs::path& record) {
  auto text = platform::read_file(record, 64 * 1024);
  if (!text) return std::nullopt;
  auto parsed = util::json::parse(*text);
  if (!parsed) return std::nullopt;
  const auto pid = util::json::uint_opt(*parsed, "pid");
  const auto start = util::json::uint_opt(*parsed, "start");
  const auto repo = util::json::str_opt(*parsed, "repo");
  if (!pid || !start || !repo || *pid == 0 || *pid > INT32_MAX) return std::nullopt;
  if (owner_is_alive(static_cast<pid_t>(*pid), *start)) return std::nullopt;
  // The folder and the branch follow from the record's own name, never from
  // its content: only a tree of this program's own naming is removed.
  WorkerTree tree;
  tree.name = record.stem().string();
  tree.repo_top = *repo;
  tree.prefix = util::json::str_or(*parsed, "prefix");
  tree.dir = record.parent_path() / tree.name;
  tree.branch = "tnwk/" + tree.name;
  return tree;
}

// ---- removal ----

// The removal of a tree this thread has claimed: the worktree, its folder,
// its branch, what may be left of its index, its project-map caches, and the
// owner record last, so a removal cut short is finished by a later start.
void remove_claimed(const WorkerTree& tree) {
  const fs::path state_dir = tree.dir.parent_path().parent_path();
  // Named before the folder goes: the cache is keyed by the canonical path.
  std::vector<fs::path> mapped = {worker_dir(tree)};
  if (!tree.prefix.empty()) mapped.push_back(tree.dir);
  std::vector<std::pair<fs::path, fs::path>> caches;
  for (const auto& folder : mapped) caches.emplace_back(canonical_or_same(folder), state_dir);

  (void)gitsnap::git(tree.repo_top, {"worktree", "remove", "--force", tree.dir.string()});
  std::error_code ec;
  fs::remove_all(tree.dir, ec);
  (void)gitsnap::git(tree.repo_top, {"worktree", "prune"});
  (void)gitsnap::git(tree.repo_top, {"branch", "-D", tree.branch});
  fs::remove(tree.dir.parent_path() / (tree.name + ".index"), ec);
  for (const auto& [folder, state] : caches) repomap::remove_cache(folder, state);
  fs::remove(owner_record_path(tree), ec);
  unlist_tree(tree.name);
}

// A kept tree stays for good: its record goes, so no later start removes it.
void forget_kept(const WorkerTree& tree) {
  std::error_code ec;
  fs::remove(owner_record_path(tree), ec);
  unlist_tree(tree.name);
}

// Saves the patch report and removes the worktree (a kept one stays).
std::string collect_tree(WorkerTree tree, const fs::path& patches_dir) {
  if (!claim_tree(tree.name)) {
    wait_unlisted(tree.name);
    return "[isolated worktree] the worktree was removed as the program ended; its changes were not saved.";
  }
  std::string report = save_patch_report(tree, patches_dir);
  if (tree.kept) {
    forget_kept(tree);
  } else {
    remove_claimed(tree);
  }
  return report;
}

}  // namespace

Result<std::string> git_with_index(const fs::path& folder, const fs::path& index_file,
                                   const std::vector<std::string>& args) {
  const std::string email(kIdentityEmail);
  return gitsnap::detail::run_git("git", folder, args,
                                  {{"GIT_INDEX_FILE", index_file.string()},
                                   {"GIT_AUTHOR_NAME", "tarnwick"},
                                   {"GIT_AUTHOR_EMAIL", email},
                                   {"GIT_COMMITTER_NAME", "tarnwick"},
                                   {"GIT_COMMITTER_EMAIL", email}},
                                  false);
}

// ---- WorkerIsolation ----

WorkerIsolation::WorkerIsolation(WorkerIsolation&& o) noexcept
    : patches_dir(std::move(o.patches_dir)), slot(std::move(o.slot)), drop_pool(o.drop_pool) {
  o.slot = NotIsolated{};
}

WorkerIsolation& WorkerIsolation::operator=(WorkerIsolation&& o) noexcept {
  if (this != &o) {
    cleanup_on_drop(*this);
    patches_dir = std::move(o.patches_dir);
    slot = std::move(o.slot);
    drop_pool = o.drop_pool;
    o.slot = NotIsolated{};
  }
  return *this;
}

WorkerIsolation::~WorkerIsolation() { cleanup_on_drop(*this); }

std::optional<WorkerTree> WorkerIsolation::take_tree() {
  auto* t = std::get_if<WorkerTree>(&slot);
  if (!t) return std::nullopt;
  std::optional<WorkerTree> out(std::move(*t));
  slot = NotIsolated{};
  return out;
}

// ---- pieces ----

std::string sanitize_label(std::string_view label) {
  std::string out;
  std::size_t pos = 0;
  while (pos < label.size() && out.size() < 40) {
    const auto unit = util::utf8::decode(label, pos);
    const char c = label[pos];
    const bool ok = unit.len == 1 && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                      c == '_' || c == '-');
    out.push_back(ok ? c : '_');
    pos += unit.len ? unit.len : 1;
  }
  return out.empty() ? std::string("worker") : out;
}

std::string shell_double_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '"' || c == '$' || c == '`' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// ---- synchronous ----

Result<WorkerTree> create_worker_tree(const fs::path& workspace, const fs::path& state_dir, std::string_view label) {
  // 1, 2: a work tree with a commit.
  if (!gitsnap::is_git_worktree(workspace)) return fail("the workspace is not a git repository");
  auto head_out = gitsnap::git(workspace, {"rev-parse", "--verify", "HEAD"});
  if (!head_out) return fail("the repository has no commit yet");
  const std::string head = trimmed(*head_out);

  // 3: where the workspace lies in the repository.
  const fs::path top(trimmed(TRY(gitsnap::git(workspace, {"rev-parse", "--show-toplevel"}))));
  std::string prefix = trimmed(TRY(gitsnap::git(workspace, {"rev-parse", "--show-prefix"})));
  if (!prefix.empty() && prefix.back() == '/') prefix.pop_back();

  // 4, 5: the workers folder, never inside the repository. Checked before
  // the folder is made, so a refused state folder leaves nothing behind in
  // the user's repository.
  const fs::path workers = fs::absolute(state_dir) / "workers";
  std::error_code ec;
  if (lies_within(fs::weakly_canonical(workers, ec), canonical_or_same(top))) {
    return fail("the state dir {} is inside the repository", state_dir.string());
  }
  TRY_VOID(platform::ensure_private_dir(workers));
  if (lies_within(canonical_or_same(workers), canonical_or_same(top))) {
    return fail("the state dir {} is inside the repository", state_dir.string());
  }

  // 6: the names.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  WorkerTree tree;
  tree.repo_top = top;
  tree.prefix = std::move(prefix);
  tree.name = fmt::format("{}-{}-{}", sanitize_label(label), ms < 0 ? 0 : ms, g_tree_counter.fetch_add(1));
  tree.dir = workers / tree.name;
  const fs::path index = workers / (tree.name + ".index");

  tree.branch = "tnwk/" + tree.name;
  TRY_VOID(with_context(write_owner_record(tree), "writing the worktree's owner record"));

  // The base commit, then the worktree on its branch. A failure takes away
  // whatever was made, the record last.
  auto added = [&]() -> Result<void> {
    tree.base = TRY(write_base_commit(top, index, head));
    (void)gitsnap::git(top, {"worktree", "prune"});
    TRY(gitsnap::git(top, {"worktree", "add", "-b", tree.branch, tree.dir.string(), tree.base}));
    return {};
  }();
  if (!added) {
    remove_claimed(tree);
    return tl::unexpected(std::move(added.error()));
  }
  list_tree(tree, TreeState::held);
  return tree;
}

fs::path worker_dir(const WorkerTree& tree) { return tree.prefix.empty() ? tree.dir : tree.dir / tree.prefix; }

std::optional<fs::path> worker_dir_of(const WorkerIsolation& isolation) {
  if (const auto* t = isolation.tree()) return worker_dir(*t);
  return std::nullopt;
}

std::string isolated_copy_prompt(const fs::path& dir) {
  return fmt::format(
      "\n\n## Isolated copy\n\nYou work in a private git worktree at {}: a full copy of the project. Use this folder "
      "instead of any other workspace path named above. Use relative paths and stay inside this folder. Do not "
      "commit. When you finish, your changes are collected as a patch for the main agent.",
      dir.string());
}

Result<std::string> diff_against_base(const WorkerTree& tree, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--literal-pathspecs", "diff", "--cached"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(tree.base);
  if (!tree.prefix.empty()) {
    args.push_back("--");
    args.push_back(tree.prefix);
  }
  return gitsnap::git(tree.dir, args);
}

std::vector<NumstatEntry> parse_numstat(std::string_view z) {
  std::vector<NumstatEntry> out;
  const auto next_field = [&z](char stop) -> std::optional<std::string_view> {
    const auto at = z.find(stop);
    if (at == std::string_view::npos) return std::nullopt;
    const auto field = z.substr(0, at);
    z.remove_prefix(at + 1);
    return field;
  };
  const auto count = [](std::string_view t) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    const auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || ptr != t.data() + t.size()) return std::nullopt;
    return v;
  };
  while (!z.empty()) {
    const auto added = next_field('\t');
    const auto deleted = added ? next_field('\t') : std::nullopt;
    if (!deleted) break;
    NumstatEntry e;
    if (*added == "-" && *deleted == "-") {
      e.binary = true;
    } else {
      const auto a = count(*added), d = count(*deleted);
      if (!a || !d) break;
      e.added = *a;
      e.deleted = *d;
    }
    auto path = next_field('\0');
    if (!path) break;
    if (path->empty()) {  // a rename or copy: the source, then the destination
      if (!next_field('\0')) break;
      path = next_field('\0');
      if (!path) break;
    }
    e.path = std::string(*path);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::vector<NumstatEntry>> numstat_against_base(const WorkerTree& tree) {
  TRY(gitsnap::git(tree.dir, {"add", "-A"}));
  return parse_numstat(TRY(diff_against_base(tree, {"--numstat", "-z"})));
}

Result<std::optional<fs::path>> write_patch(const WorkerTree& tree, const fs::path& patches_dir) {
  TRY(gitsnap::git(tree.dir, {"add", "-A"}));
  const fs::path dir = fs::absolute(patches_dir);
  TRY_VOID(platform::ensure_private_dir(dir));
  const fs::path patch = dir / (tree.name + ".patch");
  TRY(diff_against_base(tree, {"--binary", "--output=" + patch.string()}));
  std::error_code ec;
  const auto size = fs::file_size(patch, ec);
  if (!ec && size > 0) return std::optional<fs::path>(patch);
  fs::remove(patch, ec);
  return std::optional<fs::path>();
}

std::string save_patch_report(WorkerTree& tree, const fs::path& patches_dir) {
  auto saved = [&]() -> Result<std::string> {
    auto patch = TRY(write_patch(tree, patches_dir));
    if (!patch) return std::string("[isolated worktree] no file changes.");
    auto stat = TRY(diff_against_base(tree, {"--stat", "--stat-count=20"}));
    const std::string file = patch->string();
    return fmt::format(
        "[isolated worktree] changes saved as a patch, NOT applied to the workspace yet.\nPatch: {}\nTo apply: run "
        "`git -C \"{}\" apply --check \"{}\"`, then the same without --check.\nIf it does not apply cleanly, tell the "
        "user instead of forcing it.\n{}",
        file, shell_double_quoted(tree.repo_top.string()), shell_double_quoted(file),
        util::utf8::trim_right(stat));
  }();
  if (saved) return *saved;
  tree.kept = true;
  return fmt::format("[isolated worktree] could not save the changes as a patch ({}). They are kept in {} on branch {}.",
                     saved.error().one_line(), tree.dir.string(), tree.branch);
}

void remove_worktree(const WorkerTree& tree) {
  if (tree.kept) {
    forget_kept(tree);
    return;
  }
  if (!claim_tree(tree.name)) {
    wait_unlisted(tree.name);
    return;
  }
  remove_claimed(tree);
}

fs::path owner_record_path(const WorkerTree& tree) { return tree.dir.parent_path() / (tree.name + ".owner"); }

// ---- the ways out ----

bool settle_trees(std::chrono::steady_clock::time_point deadline) {
  LiveTrees& live = live_trees();
  std::vector<WorkerTree> held;
  {
    std::lock_guard lk(live.mu);
    for (auto& [name, entry] : live.trees) {
      if (entry.second != TreeState::held) continue;
      entry.second = TreeState::removing;
      held.push_back(entry.first);
    }
  }
  // One after the other: removals in one repository take git's locks in turn.
  for (const auto& tree : held) {
    if (std::chrono::steady_clock::now() >= deadline) break;
    remove_claimed(tree);
  }
  std::unique_lock lk(live.mu);
  return live.changed.wait_until(lk, deadline, [&] { return live.trees.empty(); });
}

void remove_orphaned_trees(const fs::path& state_dir) {
  const fs::path workers = fs::absolute(state_dir) / "workers";
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(workers, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".owner" && it->is_regular_file(ec)) records.push_back(it->path());
  }
  // Listed before the first goes, so a way out in the meantime waits for
  // the sweep's removals as for any other.
  std::vector<WorkerTree> orphans;
  for (const auto& record : records) {
    if (auto tree = orphan_of(record)) {
      list_tree(*tree, TreeState::queued);
      orphans.push_back(std::move(*tree));
    }
  }
  for (const auto& tree : orphans) {
    if (claim_tree(tree.name)) remove_claimed(tree);
  }
}

// ---- asynchronous ----

WorkerIsolation create_for_worker(const fs::path& workspace, const fs::path& state_dir, std::string_view label) {
  WorkerIsolation iso;
  iso.patches_dir = state_dir / "worker-patches";
  try {
    auto made = util::run_blocking([workspace, state_dir, label = std::string(label)] {
                  return create_worker_tree(workspace, state_dir, label);
                }).get();
    if (made) {
      iso.slot = std::move(*made);
    } else {
      iso.slot = made.error().one_line();
    }
  } catch (...) {
    iso.slot = fmt::format("worktree setup crashed: {}", what_of(std::current_exception()));
  }
  return iso;
}

std::string collect_and_remove(WorkerIsolation& isolation) {
  if (const auto* failure = isolation.failure()) {
    return fmt::format("[not isolated: {}; this worker changed the workspace directly]", *failure);
  }
  auto tree = isolation.take_tree();
  if (!tree) return {};
  try {
    return util::run_blocking([t = std::move(*tree), dir = isolation.patches_dir]() mutable {
             return collect_tree(std::move(t), dir);
           }).get();
  } catch (...) {
    return fmt::format("[isolated worktree] collecting the changes crashed: {}", what_of(std::current_exception()));
  }
}

void discard(WorkerIsolation& isolation) {
  auto tree = isolation.take_tree();
  if (!tree) return;
  try {
    util::run_blocking([t = std::move(*tree)] { remove_worktree(t); }).get();
  } catch (...) {
    // Removal ignores its failures; a task that died leaves the worktree.
  }
}

void cleanup_on_drop(WorkerIsolation& isolation) {
  auto tree = isolation.take_tree();
  if (!tree) return;
  util::BlockingPool& pool = isolation.drop_pool ? *isolation.drop_pool : util::BlockingPool::shared();
  queue_tree(tree->name);
  pool.submit([t = std::move(*tree), dir = isolation.patches_dir]() mutable { (void)collect_tree(std::move(t), dir); });
}

}  // namespace tarnwick::worktree
