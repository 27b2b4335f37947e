#include "workspace/snapshot.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/core_log.h"
#include "platform/proc.h"
#include "util/blocking_pool.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/utf8.h"
#include "workspace/changes.h"
#include "workspace/gitsnap.h"
#include "workspace/tree_stamp.h"
#include "workspace/undo.h"
#include "workspace/worktree.h"

namespace tarnwick::gitsnap {

namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

Error sys_error(int err) { return Error(std::strerror(err)); }

// Runs `fn` on a thread of its own beside the caller: each git start is a
// wait, and the queries of one snapshot do not depend on each other. Without
// a thread to be had it runs when its result is asked for.
template <typename F>
auto beside(F fn) -> std::future<decltype(fn())> {
  try {
    return std::async(std::launch::async, std::move(fn));
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, std::move(fn));
  }
}

std::uint64_t unix_ms_now() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// `path` below `base` as a relative text ("" for base itself), or nothing
// when it lies outside. Both are canonical, so a byte prefix decides.
std::optional<std::string> relative_inside(const std::string& path, const std::string& base) {
  if (path == base) return std::string();
  if (base == "/") return path.starts_with("/") ? std::optional(path.substr(1)) : std::nullopt;
  if (path.size() > base.size() && path.starts_with(base) && path[base.size()] == '/')
    return path.substr(base.size() + 1);
  return std::nullopt;
}

ojson string_array(const std::vector<std::string>& items) {
  ojson a = ojson::array();
  for (const auto& s : items) a.push_back(s);
  return a;
}

ojson string_or_null(const std::optional<std::string>& s) { return s ? ojson(*s) : ojson(nullptr); }

Result<std::vector<std::string>> read_string_array(const nlohmann::json& obj, std::string_view key, bool required) {
  auto it = obj.find(key);
  if (it == obj.end()) {
    if (required) return fail("missing `{}`", key);
    return std::vector<std::string>{};
  }
  if (!it->is_array()) return fail("`{}` is not an array", key);
  std::vector<std::string> out;
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_string()) return fail("`{}` holds a {}, not a string", key, util::json::type_name(v));
    out.push_back(v.get<std::string>());
  }
  return out;
}

Result<std::optional<std::string>> read_nullable_string(const nlohmann::json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail("`{}` is a {}, not a string", key, util::json::type_name(*it));
  return std::optional<std::string>(it->get<std::string>());
}

}  // namespace

Result<platform::UniqueFd> detail::open_regular_nofollow(const fs::path& file, struct stat* st) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail(sys_error(errno));
  if (::fstat(fd.get(), st) != 0) return fail(sys_error(errno));
  if (!S_ISREG(st->st_mode)) return fail("not a regular file");
  return fd;
}

tl::expected<std::uint64_t, detail::CopyFailure> detail::copy_fd(int in, int out, std::string& buffer) {
  std::uint64_t done = 0;
  // copy_file_range moves the bytes inside the kernel (and shares the
  // blocks where the file system can); any refusal of it, such as two file
  // systems on an older kernel, goes on through the buffer from where it got.
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
    if (n > 0) {
      done += static_cast<std::uint64_t>(n);
      continue;
    }
    if (n == 0) return done;
    if (errno == EINTR) continue;
    break;
  }
  if (buffer.size() < (1u << 20)) buffer.resize(1u << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(CopyFailure{true, sys_error(errno)});
    }
    if (n == 0) return done;
    if (auto w = platform::write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !w)
      return tl::unexpected(CopyFailure{false, std::move(w.error())});
    done += static_cast<std::uint64_t>(n);
  }
}

namespace {

// Folders made so far below one snapshot's copies, so each is made once.
class FolderMaker {
 public:
  Result<void> make_parents(const fs::path& file) {
    const fs::path parent = file.parent_path();
    if (made_.contains(parent.native())) return {};
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("creating {}", parent.string())));
    made_.insert(parent.native());
    return {};
  }

 private:
  std::set<std::string> made_;
};


// Replaces a store file through a temporary file and a rename, so a reader
// sees the old text or the new one and never a part. Unlike
// platform::write_file_atomic it does not sync: every run writes these
// files, a sync costs more than the whole snapshot on a busy disk, and a
// power cut can at worst lose recent history (a stack read as empty), never
// tear it.
Result<void> write_json_file(const fs::path& file, const std::string& text) {
  const fs::path temp = file.parent_path() / fmt::format(".{}.{}-{:x}.tmp", file.filename().string(), ::getpid(),
                                                         std::hash<std::thread::id>{}(std::this_thread::get_id()));
  auto fd = platform::create_exclusive(temp, 0600);
  if (!fd && ::unlink(temp.c_str()) == 0) fd = platform::create_exclusive(temp, 0600);  // left by a crash
  if (!fd) return fail(std::move(fd.error()).context(fmt::format("writing {}", file.string())));
  platform::UniqueFd owned(*fd);
  auto wrote = platform::write_all(owned.get(), text);
  const bool closed = ::close(owned.release()) == 0;
  if (!wrote || !closed || ::rename(temp.c_str(), file.c_str()) != 0) {
    Error e = wrote ? sys_error(errno) : std::move(wrote.error());
    ::unlink(temp.c_str());
    return fail(std::move(e).context(fmt::format("writing {}", file.string())));
  }
  return {};
}

// Index tree: a copy of git's index written as a tree, so that the user's
// own index is never written (write-tree stores its cache tree in the index).
// Made, it has copied the index beside the snapshot; `call` gives the
// write-tree call for `git_all` (nothing when the copy failed); `finish`
// removes the copy and reads the tree id from that call's result.
class IndexTree {
 public:
  IndexTree(const fs::path& index, const fs::path& snap_dir) {
    std::error_code ec;
    tmp_ = fs::absolute(snap_dir / "index.tmp", ec);
    if (ec) return;
    struct stat st {};
    if (::stat(index.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      fs::copy_file(index, tmp_, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        fs::remove(tmp_, ec);
        return;
      }
    }
    ready_ = true;
  }
  IndexTree(const IndexTree&) = delete;
  IndexTree& operator=(const IndexTree&) = delete;
  ~IndexTree() { remove_copy(); }

  std::optional<GitCall> call() const {
    if (!ready_) return std::nullopt;
    return GitCall{{"write-tree"}, {{"GIT_INDEX_FILE", tmp_.string()}}};
  }
  std::optional<std::string> finish(const Result<std::string>& tree) {
    remove_copy();
    if (!tree) return std::nullopt;
    std::string id(util::utf8::trim(*tree));
    if (id.empty()) return std::nullopt;
    return id;
  }

 private:
  void remove_copy() {
    if (!ready_) return;
    std::error_code ec;
    fs::remove(tmp_, ec);
    ready_ = false;
  }
  fs::path tmp_;
  bool ready_ = false;
};

}  // namespace

std::uint64_t fnv1a64(std::string_view bytes) { return util::hash::fnv1a64(bytes); }

fs::path snapshot_root(const fs::path& data_dir, const fs::path& workspace) {
  const std::string key = util::utf8::repair(worktree::canonical_or_same(workspace).string());
  return data_dir / fmt::format("snaps_{:016x}", fnv1a64(key));
}

StackFiles stack_files(const fs::path& store) { return {store / "undo.json", store / "redo.json"}; }

fs::path snapshot_dir(const fs::path& store, std::string_view id) { return store / std::string(id); }
fs::path copies_dir(const fs::path& store, std::string_view id) { return snapshot_dir(store, id) / "files"; }

bool is_snapshot_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id[0] != 's') return false;
  for (char c : id) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_plain_relative(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return false;
    if (part == "." && first) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

bool detail::LinkedDirCache::in_symlinked_dir(std::string_view rel) {
  std::size_t slash = rel.find('/');
  while (slash != std::string_view::npos) {
    const std::string prefix(rel.substr(0, slash));
    auto [it, fresh] = known_.try_emplace(prefix, false);
    if (fresh) {
      struct stat st {};
      it->second = ::lstat((workspace_ / prefix).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    if (it->second) return true;
    slash = rel.find('/', slash + 1);
  }
  return false;
}

bool in_symlinked_dir(const fs::path& workspace, std::string_view rel) {
  return detail::LinkedDirCache(workspace).in_symlinked_dir(rel);
}

std::string file_fingerprint(const fs::path& file) {
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return "absent";
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "absent";
  std::uint64_t h = util::hash::kFnv64Offset;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return "absent";
    }
    if (n == 0) break;
    h = util::hash::fnv1a64(std::string_view(buf, static_cast<std::size_t>(n)), h);
  }
  return fmt::format("{:016x}", h);
}

std::vector<std::string> detail::file_fingerprints(const std::vector<fs::path>& files) {
  std::vector<std::string> prints(files.size());
  constexpr std::size_t kThreads = 4, kMinPerThread = 2;
  const std::size_t slices = std::clamp<std::size_t>(files.size() / kMinPerThread, 1, kThreads);
  std::vector<std::future<void>> helpers;
  // Slice k takes every slices-th file from k, so large and small files
  // spread evenly; slice 0 runs on the caller's thread.
  auto run_slice = [&](std::size_t k) {
    for (std::size_t i = k; i < files.size(); i += slices) prints[i] = file_fingerprint(files[i]);
  };
  for (std::size_t k = 1; k < slices; ++k) helpers.push_back(beside([&run_slice, k] { run_slice(k); }));
  run_slice(0);
  for (auto& h : helpers) h.get();
  return prints;
}

// --- JSON records ------------------------------------------------------------

std::string manifest_json(const Manifest& m) {
  ojson j;
  j["id"] = m.id;
  j["label"] = m.label;
  j["created_at"] = m.created_at;
  j["base_sha"] = string_or_null(m.base_sha);
  j["present"] = string_array(m.present);
  j["absent"] = string_array(m.absent);
  j["links"] = string_array(m.links);
  j["index_tree"] = string_or_null(m.index_tree);
  j["skipped"] = string_array(m.skipped);
  return util::json::dump(j, 2);
}

Result<Manifest> parse_manifest(std::string_view text) {
  auto parsed = util::json::parse(text);
  if (!parsed) return fail(std::move(parsed.error()).context("parsing manifest"));
  const auto& j = *parsed;
  if (!j.is_object()) return fail("parsing manifest: not a JSON object");
  Manifest m;
  auto take_string = [&](std::string_view key, std::string& into) -> Result<void> {
    auto v = util::json::get_string(j, key);
    if (!v) return fail(std::move(v.error()));
    if (!*v) return fail("missing `{}`", key);
    into = **v;
    return {};
  };
  auto checked = [&]() -> Result<void> {
    TRY_VOID(take_string("id", m.id));
    TRY_VOID(take_string("label", m.label));
    auto created = util::json::get_uint(j, "created_at");
    if (!created) return fail(std::move(created.error()));
    if (!*created) return fail("missing `created_at`");
    m.created_at = **created;
    m.base_sha = TRY(read_nullable_string(j, "base_sha"));
    m.present = TRY(read_string_array(j, "present", true));
    m.absent = TRY(read_string_array(j, "absent", true));
    m.links = TRY(read_string_array(j, "links", false));
    m.index_tree = TRY(read_nullable_string(j, "index_tree"));
    m.skipped = TRY(read_string_array(j, "skipped", false));
    return {};
  }();
  if (!checked) return fail(std::move(checked.error()).context("parsing manifest"));
  return m;
}

std::string after_run_json(const AfterRun& a) {
  ojson j;
  j["head"] = string_or_null(a.head);
  // The keys come sorted and unique from the map, so they are appended
  // straight to the object's storage: the ordered object's own insert looks
  // for the key first, which is quadratic over thousands of files.
  ojson files = ojson::object();
  auto& storage = static_cast<ojson::object_t::Container&>(files.get_ref<ojson::object_t&>());
  storage.reserve(a.files.size());
  for (const auto& [path, print] : a.files) storage.emplace_back(path, print);
  j["files"] = std::move(files);
  return util::json::dump(j, 2);
}

Result<AfterRun> parse_after_run(std::string_view text) {
  // The parser assigns each member as it comes, so of a key that occurs
  // twice the last one stays.
  auto parsed = util::json::parse(text);
  if (!parsed) return fail(std::move(parsed.error()).context("parsing after.json"));
  const auto& j = *parsed;
  if (!j.is_object()) return fail("parsing after.json: not a JSON object");
  AfterRun a;
  auto head = j.find("head");
  if (head != j.end() && !head->is_null()) {
    if (!head->is_string()) return fail("parsing after.json: `head` is not a string");
    a.head = head->get<std::string>();
  }
  auto files = j.find("files");
  if (files == j.end()) return fail("parsing after.json: missing `files`");
  if (!files->is_object()) return fail("parsing after.json: `files` is not an object");
  for (auto it = files->begin(); it != files->end(); ++it) {
    if (!it.value().is_string()) return fail("parsing after.json: `files` holds a value that is not a string");
    a.files[it.key()] = it.value().get<std::string>();
  }
  return a;
}

// --- stacks ------------------------------------------------------------------

std::vector<std::string> read_stack(const fs::path& stack_file) {
  auto text = platform::read_file(stack_file, 1 << 20);
  if (!text) return {};
  auto parsed = util::json::parse(*text);
  if (!parsed || !parsed->is_object()) return {};
  auto it = parsed->find("entries");
  if (it == parsed->end() || !it->is_array()) return {};
  std::vector<std::string> ids;
  for (const auto& v : *it) {
    if (v.is_string() && is_snapshot_id(v.get_ref<const std::string&>())) ids.push_back(v.get<std::string>());
  }
  return ids;
}

Result<void> write_stack(const fs::path& stack_file, const std::vector<std::string>& ids) {
  if (auto made = platform::ensure_private_dir(stack_file.parent_path()); !made) return made;
  ojson j;
  j["entries"] = string_array(ids);
  return write_json_file(stack_file, util::json::dump(j, 2));
}

Result<std::vector<std::string>> push_stack_leaving(const fs::path& stack_file, std::string_view id) {
  auto ids = read_stack(stack_file);
  ids.emplace_back(id);
  std::vector<std::string> left;
  if (ids.size() > kMaxStackEntries) {
    const auto cut = static_cast<std::ptrdiff_t>(ids.size() - kMaxStackEntries);
    left.assign(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.begin() + cut));
    ids.erase(ids.begin(), ids.begin() + cut);
  }
  TRY_VOID(write_stack(stack_file, ids));
  return left;
}

Result<void> push_stack(const fs::path& stack_file, std::string_view id, const fs::path& store) {
  const auto left = TRY(push_stack_leaving(stack_file, id));
  for (const auto& gone : left) remove_tree(snapshot_dir(store, gone));
  return {};
}

std::optional<std::string> pop_stack(const fs::path& stack_file) {
  auto ids = read_stack(stack_file);
  if (ids.empty()) return std::nullopt;
  std::string id = std::move(ids.back());
  ids.pop_back();
  (void)write_stack(stack_file, ids);
  return id;
}

// --- the restore journal -----------------------------------------------------

fs::path journal_file(const fs::path& store) { return store / "restoring.json"; }

std::optional<RestoreJournal> read_journal(const fs::path& store) {
  auto text = platform::read_file(journal_file(store), 1 << 16);
  if (!text) return std::nullopt;
  auto parsed = util::json::parse(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  RestoreJournal j;
  auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    auto v = util::json::get_string(*parsed, key);
    return v ? *v : std::nullopt;
  };
  auto id = text_of("id"), from = text_of("from"), to = text_of("to");
  if (!id || !from || !to || !is_snapshot_id(*id)) return std::nullopt;
  const std::set<std::string> pair = {*from, *to};
  const bool own_stacks = pair == std::set<std::string>{"undo.json", "redo.json"};
  const bool private_pair = pair.size() == 2 && fs::path(*from).is_absolute() && fs::path(*to).is_absolute();
  if (!own_stacks && !private_pair) return std::nullopt;
  j.id = std::move(*id);
  j.from = std::move(*from);
  j.to = std::move(*to);
  if (auto before = text_of("before"); before && is_snapshot_id(*before)) j.before = std::move(*before);
  return j;
}

Result<void> write_journal(const fs::path& store, const RestoreJournal& journal) {
  ojson j;
  j["id"] = journal.id;
  j["from"] = journal.from;
  j["to"] = journal.to;
  j["before"] = string_or_null(journal.before);
  return write_json_file(journal_file(store), util::json::dump(j, 2));
}

void remove_journal(const fs::path& store) { ::unlink(journal_file(store).c_str()); }

// --- folders on no stack -----------------------------------------------------

namespace {

// The file in a snapshot folder that names the process keeping it off the
// stacks.
fs::path claim_file(const fs::path& folder) { return folder / "claimed-by"; }

bool claimed_by_a_live_process(const fs::path& folder) {
  const auto text = platform::read_file(claim_file(folder));
  if (!text) return false;
  pid_t pid = 0;
  const auto [end, err] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (err != std::errc() || pid <= 0) return false;
  return platform::proc::may_run_same_program(pid);
}

}  // namespace

Result<void> claim_unstacked(const fs::path& snapshot_folder) {
  const fs::path file = claim_file(snapshot_folder);
  return platform::write_file_atomic(file, std::to_string(::getpid()))
      .map_error(add_context(fmt::format("writing {}", file.string())));
}

Result<std::size_t> sweep_unstacked(const fs::path& store) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(store, ec))) return 0;
  auto lock = TRY(StoreLock::try_acquire(store));
  if (!lock) return 0;  // its holder is at work: what looks unstacked may be its own
  const auto stacks = stack_files(store);
  std::set<std::string> named;
  for (const auto& file : {stacks.undo, stacks.redo}) {
    for (auto& id : read_stack(file)) named.insert(std::move(id));
  }
  if (auto journal = read_journal(store)) {
    named.insert(journal->id);
    if (journal->before) named.insert(*journal->before);
  }
  std::vector<fs::path> unstacked;
  for (fs::directory_iterator it(store, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code type_ec;
    if (is_snapshot_id(name) && !named.contains(name) && fs::is_directory(it->symlink_status(type_ec)) &&
        !claimed_by_a_live_process(it->path()))
      unstacked.push_back(it->path());
  }
  if (ec) return fail(Error(ec.message()).context(fmt::format("listing {}", store.string())));
  for (const auto& dir : unstacked) remove_tree(dir);
  return unstacked.size();
}

void sweep_unstacked_in_background(const fs::path& data_dir) {
  auto sweep = [data_dir] {
    std::error_code ec;
    for (fs::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!it->path().filename().string().starts_with("snaps_")) continue;
      if (auto swept = sweep_unstacked(it->path()); !swept)
        corelog::append(fmt::format("[snapshot] sweeping {}: {}", it->path().string(), swept.error().one_line()));
    }
  };
  try {
    util::BlockingPool::shared().submit(std::move(sweep));
  } catch (const std::exception&) {  // no task to be had: the next start sweeps
  }
}

// --- the lock ----------------------------------------------------------------

namespace {

// Opens the store's lock file and flocks it with `how`; none when LOCK_NB
// found the lock held.
Result<std::optional<platform::UniqueFd>> flock_store(const fs::path& store, int how) {
  TRY_VOID(platform::ensure_private_dir(store).map_error(add_context(fmt::format("creating {}", store.string()))));
  const fs::path file = store / "lock";
  platform::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(sys_error(errno).context(fmt::format("opening {}", file.string())));
  while (::flock(fd.get(), how) != 0) {
    if (errno == EWOULDBLOCK && (how & LOCK_NB)) return std::optional<platform::UniqueFd>();
    if (errno != EINTR) return fail(sys_error(errno).context(fmt::format("locking {}", file.string())));
  }
  return std::optional(std::move(fd));
}

}  // namespace

Result<StoreLock> StoreLock::acquire(const fs::path& store) {
  auto fd = TRY(flock_store(store, LOCK_EX));
  return StoreLock(std::move(*fd));
}

Result<std::optional<StoreLock>> StoreLock::try_acquire(const fs::path& store) {
  auto fd = TRY(flock_store(store, LOCK_EX | LOCK_NB));
  if (!fd) return std::optional<StoreLock>();
  return std::optional(StoreLock(std::move(*fd)));
}

StoreLock::~StoreLock() {
  if (fd_) ::flock(fd_.get(), LOCK_UN);
}

// --- status ------------------------------------------------------------------

Result<std::vector<StatusEntry>> status_paths(const fs::path& workspace, const fs::path& data_dir) {
  return detail::status_paths_in(workspace, worktree::canonical_or_same(repo_top(workspace)), data_dir);
}

GitCall detail::status_call() { return {{"status", "--porcelain=v1", "-z", "-uall"}}; }

GitCall detail::diff_call() { return {{"diff", "--no-ext-diff", "HEAD"}}; }

std::string detail::diff_now(const fs::path& workspace) { return git(workspace, diff_call().args).value_or(""); }

// The entries of the status text for `workspace` in the repository whose
// canonical top is `top_dir`, the data folder left out.
std::vector<StatusEntry> detail::status_entries_of(std::string_view out, const fs::path& workspace,
                                                   const fs::path& top_dir, const fs::path& data_dir) {
  const std::string ws = worktree::canonical_or_same(workspace).string();
  const std::string top = top_dir.string();
  const std::string data = worktree::canonical_or_same(data_dir).string();

  std::string excluded;
  if (auto r = relative_inside(data, top)) excluded = *r;
  else if (auto r2 = relative_inside(data, ws)) excluded = *r2;
  // A data folder that is the top itself would exclude every path: it
  // excludes none.
  const bool has_excluded = !excluded.empty();
  const std::string excluded_slash = excluded + "/";

  std::vector<StatusEntry> entries;
  const fs::path top_path(top);
  auto place = [&](std::string_view git_path) -> std::optional<std::pair<std::string, fs::path>> {
    if (has_excluded && (git_path == excluded || git_path.starts_with(excluded_slash))) return std::nullopt;
    fs::path full = top_path / std::string(git_path);
    auto rel = relative_inside(full.string(), ws);
    if (!rel || rel->empty()) return std::nullopt;
    return std::pair{std::move(*rel), std::move(full)};
  };
  for (const auto& rec : changes::parse_status_entries_z(out)) {
    auto placed = place(rec.path);
    if (!placed) continue;
    StatusEntry e;
    e.code = std::string{rec.x, rec.y};
    e.git_path = rec.path;
    e.rel = std::move(placed->first);
    e.full = std::move(placed->second);
    if (rec.source && !rec.source->empty()) {
      if (auto src = place(*rec.source)) {
        e.source_rel = std::move(src->first);
        e.source_git_path = *rec.source;
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

Result<std::vector<StatusEntry>> detail::status_paths_in(const fs::path& workspace, const fs::path& top_dir,
                                                         const fs::path& data_dir) {
  const std::string out = TRY(git(workspace, status_call().args));
  return status_entries_of(out, workspace, top_dir, data_dir);
}

// --- writing -----------------------------------------------------------------

namespace detail {

std::string next_snapshot_id() {
  // One counter for the process, whatever the workspace or core: two
  // snapshots of one millisecond must differ, and folders are created
  // exclusively, so another process that picks the same id moves on.
  static std::atomic<std::uint64_t> counter{0};
  return fmt::format("s{}_{:x}", unix_ms_now(), counter.fetch_add(1));
}

GitCall repo_facts_call() {
  return {{"rev-parse", "--is-inside-work-tree", "--show-toplevel", "--show-prefix", "--git-path", "index"}};
}

std::optional<RepoFacts> repo_facts(const fs::path& workspace) {
  return repo_facts_of(workspace, git(workspace, repo_facts_call().args));
}

std::optional<RepoFacts> repo_facts_of(const fs::path& workspace, const Result<std::string>& out) {
  // The four answers are one line each; a top folder or prefix whose name
  // holds a line break is asked for on its own.
  if (!out) return std::nullopt;
  std::string_view text = *out;
  if (!text.ends_with('\n')) return std::nullopt;
  text.remove_suffix(1);
  const auto first = text.find('\n');
  const auto last = text.rfind('\n');
  if (first == std::string_view::npos || text.substr(0, first) != "true") return std::nullopt;
  RepoFacts facts;
  facts.index_file = workspace / std::string(text.substr(last + 1));
  if (first == last) return std::nullopt;
  const std::string_view middle = text.substr(first + 1, last - first - 1);
  const auto split = middle.find('\n');
  if (split == std::string_view::npos) return std::nullopt;
  std::string_view prefix = middle.substr(split + 1);
  if (prefix.find('\n') != std::string_view::npos || split != middle.rfind('\n')) {
    facts.top = worktree::canonical_or_same(repo_top(workspace));
    auto asked = git(workspace, {"rev-parse", "--show-prefix"});
    if (!asked) return std::nullopt;
    facts.prefix = *asked;
  } else {
    facts.top = worktree::canonical_or_same(fs::path(std::string(middle.substr(0, split))));
    facts.prefix = std::string(prefix);
  }
  while (!facts.prefix.empty() && (facts.prefix.back() == '\n' || facts.prefix.back() == '\r')) facts.prefix.pop_back();
  return facts;
}

std::optional<GitLayout> guess_git_layout(const fs::path& workspace) {
  // These move the repository, its work tree or its index away from where
  // the folders say.
  for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_COMMON_DIR", "GIT_CEILING_DIRECTORIES"})
    if (std::getenv(name) != nullptr) return std::nullopt;
  fs::path dir = worktree::canonical_or_same(workspace);
  for (;;) {
    const fs::path dot_git = dir / ".git";
    struct stat st {};
    if (::lstat(dot_git.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return GitLayout{dir, dot_git};
      if (!S_ISREG(st.st_mode)) return std::nullopt;
      // A linked work tree or a submodule: "gitdir: {path}".
      auto text = platform::read_file(dot_git, 4096);
      if (!text || !text->starts_with("gitdir: ")) return std::nullopt;
      std::string_view gitdir = util::utf8::trim(std::string_view(*text).substr(8));
      const fs::path path(std::string{gitdir});
      return GitLayout{dir, path.is_absolute() ? path : dir / path};
    }
    if (!dir.has_relative_path()) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::optional<fs::path> guess_index_file(const fs::path& workspace) {
  auto layout = guess_git_layout(workspace);
  if (!layout) return std::nullopt;
  return layout->git_dir / "index";
}

namespace {

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  const fs::path ca = fs::weakly_canonical(a, ea), cb = fs::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

// The one round of git a snapshot is made from, asked while its new folder
// `dir` holds the copy of the index: HEAD, the status, the staged state as
// a tree and, when `known` is none, the repository's facts, with the index
// where `index_guess` says (checked against git's answer, and asked again
// from the index git names when the guess missed). None outside a work tree.
struct SnapshotRound {
  TreeReading reading;
  std::optional<std::string> index_tree;
};
std::optional<SnapshotRound> ask_for_snapshot(const fs::path& workspace, const fs::path& dir,
                                              const std::optional<RepoFacts>& known,
                                              const std::optional<fs::path>& index_guess) {
  const fs::path index = known ? known->index_file : index_guess.value_or(fs::path());
  IndexTree staged(index, dir);
  std::vector<GitCall> calls = {{{"rev-parse", "HEAD"}}, status_call()};
  const auto tree_call = staged.call();
  if (tree_call) calls.push_back(*tree_call);
  if (!known) calls.push_back(repo_facts_call());
  auto answers = git_all(workspace, calls);
  const auto facts = known ? known : repo_facts_of(workspace, answers.back());
  if (!facts) return std::nullopt;
  SnapshotRound round{TreeReading{*facts, head_sha_of(answers[0]), std::move(answers[1]), std::nullopt, nullptr},
                      std::nullopt};
  if (tree_call) round.index_tree = staged.finish(answers[2]);
  if (!known && !same_file(index, facts->index_file)) {
    IndexTree named(facts->index_file, dir);
    const auto call = named.call();
    round.index_tree = call ? named.finish(git_with_env(workspace, call->args, call->env)) : std::nullopt;
  }
  return round;
}

// Fills the new snapshot folder `dir` of `m` (id and label set) with the
// copies and the manifest, from `reading` and the staged state `index_tree`.
Result<void> fill_snapshot(const fs::path& workspace, const fs::path& data_dir, const TreeReading& reading,
                           const std::optional<std::string>& index_tree, const fs::path& dir, Manifest& m) {
  m.base_sha = reading.head;
  m.index_tree = index_tree;
  if (!reading.status) return fail(reading.status.error());
  const auto entries = status_entries_of(*reading.status, workspace, reading.facts.top, data_dir);
  const fs::path copies = dir / "files";
  FolderMaker folders;
  detail::LinkedDirCache linked(worktree::canonical_or_same(workspace));
  std::uint64_t total = 0;
  std::string buffer;
  for (const auto& e : entries) {
    // The source of a rename no longer exists; the source of a copy does
    // (git lists it on its own when it changed), so it is not absent.
    const bool renamed = e.code.find('R') != std::string::npos;
    if (renamed && e.source_rel && is_plain_relative(*e.source_rel)) m.absent.push_back(*e.source_rel);
    if (!is_plain_relative(e.rel) || linked.in_symlinked_dir(e.rel)) continue;
    struct stat st {};
    if (::lstat(e.full.c_str(), &st) != 0) {
      m.absent.push_back(e.rel);
      continue;
    }
    if (S_ISLNK(st.st_mode)) {
      m.links.push_back(e.rel);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      m.absent.push_back(e.rel);
      continue;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxFileBytes || total + size > kMaxSnapshotBytes) {
      m.skipped.push_back(e.rel);
      continue;
    }
    struct stat read_st {};
    auto in = open_regular_nofollow(e.full, &read_st);
    if (!in) return fail(std::move(in.error()).context(fmt::format("reading {} for snapshot", e.full.string())));
    const fs::path dest = copies / e.rel;
    TRY_VOID(folders.make_parents(dest));
    auto out = platform::create_exclusive(dest, read_st.st_mode & 0777);
    if (!out) return fail(std::move(out.error()).context(fmt::format("storing {}", e.rel)));
    platform::UniqueFd owned(*out);
    auto copied = copy_fd(in->get(), owned.get(), buffer);
    if (!copied) {
      auto context = copied.error().reading ? fmt::format("reading {} for snapshot", e.full.string())
                                            : fmt::format("storing {}", e.rel);
      return fail(std::move(copied.error().error).context(std::move(context)));
    }
    // Set-user-ID, set-group-ID and sticky bits are kept too; they are set
    // after the bytes, as a write by a process without CAP_FSETID clears
    // the first two.
    if ((read_st.st_mode & 07000) != 0 && ::fchmod(owned.get(), read_st.st_mode & 07777) != 0)
      return fail(sys_error(errno).context(fmt::format("storing {}", e.rel)));
    if (::close(owned.release()) != 0) return fail(sys_error(errno).context(fmt::format("storing {}", e.rel)));
    total += *copied;
    m.present.push_back(e.rel);
  }
  m.created_at = unix_ms_now();
  return write_json_file(dir / "manifest.json", manifest_json(m))
      .map_error(add_context(fmt::format("writing the manifest of snapshot {}", m.id)));
}

// A new snapshot folder in `store` (made when missing) under a new id.
Result<std::pair<std::string, fs::path>> make_snapshot_folder(const fs::path& store) {
  TRY_VOID(platform::ensure_private_dir(store).map_error(add_context(fmt::format("creating {}", store.string()))));
  for (int attempt = 0;; ++attempt) {
    std::string id = next_snapshot_id();
    fs::path dir = snapshot_dir(store, id);
    if (::mkdir(dir.c_str(), 0700) == 0) return std::pair{std::move(id), std::move(dir)};
    const int err = errno;
    if (err != EEXIST || attempt >= 1000) return fail(sys_error(err).context(fmt::format("creating {}", dir.string())));
  }
}

}  // namespace

Result<std::optional<Manifest>> write_snapshot_asking(const fs::path& workspace, const fs::path& data_dir,
                                                      std::string_view label, const std::optional<RepoFacts>& known,
                                                      const std::optional<fs::path>& index_guess) {
  auto [id, dir] = TRY(make_snapshot_folder(snapshot_root(data_dir, workspace)));
  Manifest m;
  m.id = std::move(id);
  m.label = std::string(label);
  auto round = ask_for_snapshot(workspace, dir, known, index_guess);
  if (!round) {  // no work tree after all
    remove_tree(dir);
    return std::optional<Manifest>();
  }
  // A snapshot that failed is on no stack: its folder goes with it.
  if (auto filled = fill_snapshot(workspace, data_dir, round->reading, round->index_tree, dir, m); !filled) {
    remove_tree(dir);
    return fail(std::move(filled.error()));
  }
  return std::optional(std::move(m));
}

}  // namespace detail

Result<std::optional<Manifest>> write_snapshot(const fs::path& workspace, const fs::path& data_dir,
                                               std::string_view label) {
  // Without a store yet, git is asked first, so that nothing is made
  // outside a work tree; with one, the index is looked for where the
  // folders say and git's answer comes in the same round as the rest.
  std::error_code ec;
  auto guess = fs::is_directory(snapshot_root(data_dir, workspace), ec) ? detail::guess_index_file(workspace)
                                                                         : std::nullopt;
  std::optional<RepoFacts> facts;
  if (!guess) {
    facts = detail::repo_facts(workspace);
    if (!facts) return std::optional<Manifest>();
  }
  return detail::write_snapshot_asking(workspace, data_dir, label, facts, guess);
}

namespace {

void remove_folders(const LeftSnapshots& left) {
  for (const auto& id : left.ids) remove_tree(snapshot_dir(left.store, id));
}

// Puts the written snapshot `m` on the undo stack and empties the redo
// stack; the caller holds the lock. The ids that left the stacks come back
// with their folders in place, except after a failure, when those of a
// written stack are removed here (the caller gets no list to remove them by).
Result<LeftSnapshots> stack_snapshot(const fs::path& store, const Manifest& m) {
  const auto stacks = stack_files(store);
  auto pushed = push_stack_leaving(stacks.undo, m.id);
  if (!pushed) {  // on no stack: its folder goes
    remove_tree(snapshot_dir(store, m.id));
    return fail(std::move(pushed.error()));
  }
  LeftSnapshots left{store, std::move(*pushed)};
  auto redo = read_stack(stacks.redo);
  if (auto emptied = write_stack(stacks.redo, {}); !emptied) {
    remove_folders(left);
    return fail(std::move(emptied.error()));
  }
  left.ids.insert(left.ids.end(), std::make_move_iterator(redo.begin()), std::make_move_iterator(redo.end()));
  return left;
}

}  // namespace

Result<BegunSnapshot> begin_snapshot(const fs::path& workspace, const fs::path& data_dir, std::string_view label,
                                     bool wait_for_lock) {
  // The index is looked for where the folders say, and git's facts come in
  // the same round as the rest; with no `.git` above the workspace git is
  // asked first, so that nothing is made outside a work tree (and a store
  // made for a `.git` that git finds no work tree in goes again).
  const auto layout = detail::guess_git_layout(workspace);
  const auto guess = layout ? std::optional(layout->git_dir / "index") : std::nullopt;
  std::optional<RepoFacts> facts;
  if (!guess) {
    facts = detail::repo_facts(workspace);
    if (!facts) return BegunSnapshot{};
  }
  const fs::path store = snapshot_root(data_dir, workspace);
  std::error_code ec;
  const bool had_store = fs::is_directory(store, ec);
  std::optional<StoreLock> lock;
  if (wait_for_lock) {
    lock = TRY(StoreLock::acquire(store));
  } else {
    lock = TRY(StoreLock::try_acquire(store));
    if (!lock) return BegunSnapshot{true, nullptr};
  }
  // A restore that a dead process left half done ends first: this snapshot
  // would otherwise hold the half-restored tree and drop the way back.
  if (auto finished = finish_interrupted_restore(workspace, data_dir))
    corelog::append(finished_restore_line(*finished));
  std::unique_ptr<PendingSnapshot> p(new PendingSnapshot(std::move(*lock)));
  auto [id, dir] = TRY(detail::make_snapshot_folder(store));
  p->workspace_ = workspace;
  p->data_dir_ = data_dir;
  p->store_ = store;
  p->dir_ = std::move(dir);
  p->manifest_.id = std::move(id);
  p->manifest_.label = std::string(label);
  // The stamp comes first: whatever changes after it, git may have seen or
  // not, and the stamp sees it.
  std::shared_ptr<const TreeStamp> stamp;
  if (layout) {
    if (auto taken = TreeStamp::take(layout->top, layout->git_dir)) stamp = std::make_shared<TreeStamp>(std::move(*taken));
  }
  auto round = detail::ask_for_snapshot(workspace, p->dir_, facts, guess);
  if (!round) {  // no work tree after all
    remove_tree(p->dir_);
    p->done_ = true;
    if (!had_store) {
      ::unlink((store / "lock").c_str());
      ::rmdir(store.c_str());
    }
    return BegunSnapshot{};
  }
  p->reading_ = std::move(round->reading);
  p->index_tree_ = std::move(round->index_tree);
  // The stamp holds for the tree git answered for only where git's top and
  // index are the folders it was taken of.
  if (stamp && p->reading_.facts.top == layout->top && detail::same_file(*guess, p->reading_.facts.index_file))
    p->reading_.stamp = std::move(stamp);
  return BegunSnapshot{false, std::move(p)};
}

Result<TakenSnapshot> finish_snapshot(PendingSnapshot& p) {
  if (p.done_) return fail("snapshot {} was finished already", p.manifest_.id);
  p.done_ = true;
  // A snapshot that failed is on no stack: its folder goes with it.
  if (auto filled = detail::fill_snapshot(p.workspace_, p.data_dir_, p.reading_, p.index_tree_, p.dir_, p.manifest_);
      !filled) {
    remove_tree(p.dir_);
    return fail(std::move(filled.error()));
  }
  auto left = TRY(stack_snapshot(p.store_, p.manifest_));
  return TakenSnapshot{std::optional(p.manifest_), std::move(left)};
}

PendingSnapshot::~PendingSnapshot() {
  if (!done_ && !dir_.empty()) remove_tree(dir_);
}

namespace {

// `begin_snapshot` and `finish_snapshot` at once; with `remove_left`, the
// folders that left the stacks go too, under the lock.
Result<TakenSnapshot> take_locked(const fs::path& workspace, const fs::path& data_dir, std::string_view label,
                                  bool remove_left) {
  auto begun = TRY(begin_snapshot(workspace, data_dir, label, true));
  if (!begun.pending) return TakenSnapshot{};
  auto taken = TRY(finish_snapshot(*begun.pending));
  if (remove_left) {
    remove_folders(taken.left);
    taken.left.ids.clear();
  }
  return taken;
}

}  // namespace

Result<TakenSnapshot> take_snapshot_leaving(const fs::path& workspace, const fs::path& data_dir,
                                            std::string_view label) {
  return take_locked(workspace, data_dir, label, false);
}

Result<std::optional<Manifest>> take_snapshot(const fs::path& workspace, const fs::path& data_dir,
                                              std::string_view label) {
  auto taken = TRY(take_locked(workspace, data_dir, label, true));
  return std::move(taken.manifest);
}

Result<void> remove_left_snapshots(const LeftSnapshots& left) {
  if (left.ids.empty()) return {};
  auto lock = TRY(StoreLock::acquire(left.store));
  remove_folders(left);
  return {};
}

// --- removals after a published snapshot -------------------------------------

struct PendingRemovals::Job {
  explicit Job(LeftSnapshots l) : left(std::move(l)) {}

  // Removes the folders unless another caller already began to.
  void run() {
    {
      std::lock_guard lock(mutex);
      if (state != State::queued) return;
      state = State::running;
    }
    auto r = remove_left_snapshots(left);
    {
      std::lock_guard lock(mutex);
      result = std::move(r);
      state = State::done;
    }
    done.notify_all();
  }

  Result<void> finish() {
    run();
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return state == State::done; });
    return result;
  }

  enum class State { queued, running, done };
  const LeftSnapshots left;
  std::mutex mutex;
  std::condition_variable done;
  State state = State::queued;
  Result<void> result;
};

void PendingRemovals::start(LeftSnapshots left) {
  if (left.ids.empty()) return;
  auto job = std::make_shared<Job>(std::move(left));
  {
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [](const auto& j) {  // finished well: nothing left to settle
      std::lock_guard job_lock(j->mutex);
      return j->state == Job::State::done && j->result;
    });
    jobs_.push_back(job);
  }
  try {
    util::BlockingPool::shared().submit([job] { job->run(); });
  } catch (const std::exception&) {  // no task to be had: removed now
    job->run();
  }
}

Result<void> PendingRemovals::settle(const fs::path& store) {
  std::vector<std::shared_ptr<Job>> mine;
  {
    std::lock_guard lock(mutex_);
    for (const auto& job : jobs_) {
      if (job->left.store == store) mine.push_back(job);
    }
  }
  Result<void> first;
  for (const auto& job : mine) {
    auto r = job->finish();
    if (!r && first) first = std::move(r);
  }
  {
    std::lock_guard lock(mutex_);
    std::erase_if(jobs_, [&](const auto& job) { return std::find(mine.begin(), mine.end(), job) != mine.end(); });
  }
  return first;
}

namespace {

// How the changed files of `now` look: its head, and the fingerprint of
// every file its status lists.
Result<AfterRun> after_run_of(const fs::path& workspace, const fs::path& data_dir, const TreeReading& now) {
  if (!now.status) return fail(now.status.error());
  AfterRun a;
  a.head = now.head;
  const auto entries = detail::status_entries_of(*now.status, workspace, now.facts.top, data_dir);
  detail::LinkedDirCache linked(worktree::canonical_or_same(workspace));
  std::vector<const StatusEntry*> recorded;
  std::vector<fs::path> files;
  for (const auto& e : entries) {
    if (!is_plain_relative(e.rel) || linked.in_symlinked_dir(e.rel)) continue;
    recorded.push_back(&e);
    files.push_back(e.full);
  }
  const auto prints = detail::file_fingerprints(files);
  for (std::size_t i = 0; i < recorded.size(); ++i) a.files[recorded[i]->rel] = prints[i];
  return a;
}

// How the changed files look now; none outside a git work tree. The three
// git questions only read and none needs another's answer, so they run at
// once and this waits for one git start; outside a work tree the other two
// answers are dropped.
Result<std::optional<AfterRun>> after_run_now(const fs::path& workspace, const fs::path& data_dir) {
  auto answers = git_all(workspace, {{{"rev-parse", "HEAD"}}, detail::status_call(), detail::repo_facts_call()});
  const auto facts = detail::repo_facts_of(workspace, answers[2]);
  if (!facts) return std::optional<AfterRun>();
  const TreeReading now{*facts, head_sha_of(answers[0]), std::move(answers[1]), std::nullopt, nullptr};
  return after_run_of(workspace, data_dir, now).map([](AfterRun a) { return std::optional(std::move(a)); });
}

Result<void> write_after_run_file(const fs::path& store, std::string_view id, const AfterRun& a) {
  return write_json_file(snapshot_dir(store, id) / "after.json", after_run_json(a))
      .map_error(add_context(fmt::format("writing after.json of snapshot {}", id)));
}

Result<void> record_after_run_with(const fs::path& workspace, const fs::path& data_dir,
                                   const AfterRunReading* early) {
  const fs::path store = snapshot_root(data_dir, workspace);
  const auto stacks = stack_files(store);
  if (read_stack(stacks.undo).empty()) return {};
  auto lock = StoreLock::acquire(store);
  if (!lock) {  // outside a work tree there is nothing to record, so no error either
    if (!detail::repo_facts(workspace)) return {};
    return fail(std::move(lock.error()));
  }
  const auto undo = read_stack(stacks.undo);  // again, under the lock
  if (undo.empty()) return {};
  if (early && early->undo_top == undo.back()) return write_after_run_file(store, undo.back(), early->after);
  return detail::write_after_run(workspace, data_dir, undo.back());
}

}  // namespace

Result<void> detail::write_after_run(const fs::path& workspace, const fs::path& data_dir, std::string_view id) {
  auto now = TRY(after_run_now(workspace, data_dir));
  if (!now) return {};
  return write_after_run_file(snapshot_root(data_dir, workspace), id, *now);
}

Result<void> record_after_run(const fs::path& workspace, const fs::path& data_dir) {
  return record_after_run_with(workspace, data_dir, nullptr);
}

Result<void> record_after_run(const fs::path& workspace, const fs::path& data_dir, const AfterRunReading& early) {
  return record_after_run_with(workspace, data_dir, &early);
}

std::optional<AfterRunReading> read_after_run(const fs::path& workspace, const fs::path& data_dir) {
  const auto undo = read_stack(stack_files(snapshot_root(data_dir, workspace)).undo);
  if (undo.empty()) return std::nullopt;
  auto now = after_run_now(workspace, data_dir);
  if (!now || !*now) return std::nullopt;
  return AfterRunReading{undo.back(), std::move(**now)};
}

std::optional<AfterRunReading> read_after_run(const fs::path& workspace, const fs::path& data_dir,
                                              const TreeReading& now) {
  const auto undo = read_stack(stack_files(snapshot_root(data_dir, workspace)).undo);
  if (undo.empty()) return std::nullopt;
  auto after = after_run_of(workspace, data_dir, now);
  if (!after) return std::nullopt;
  return AfterRunReading{undo.back(), std::move(*after)};
}

TreeReading read_tree_after(const fs::path& workspace, const TreeReading& before, bool with_diff) {
  if (before.stamp && before.status && (before.diff || !with_diff) && before.stamp->unchanged()) return before;
  return read_tree_now(workspace, before.facts, with_diff);
}

TreeReading read_tree_now(const fs::path& workspace, const RepoFacts& facts, bool with_diff) {
  std::vector<GitCall> calls = {{{"rev-parse", "HEAD"}}, detail::status_call()};
  if (with_diff) calls.push_back(detail::diff_call());
  auto answers = git_all(workspace, calls);
  TreeReading now{facts, head_sha_of(answers[0]), std::move(answers[1]), std::nullopt, nullptr};
  if (with_diff) now.diff = answers[2] ? std::move(*answers[2]) : std::string();
  return now;
}

}  // namespace tarnwick::gitsnap
