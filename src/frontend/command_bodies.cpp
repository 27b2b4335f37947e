/*
 * Carries out front-end commands: writing a starter instruction file, exporting a transcript,
 * switching the permission mode, and building reports and session lists. The export is the
 * involved part. Its name is reduced to a path relative to the workspace, the path is checked for
 * links before and after folders are created, and the write then goes through one open folder
 * descriptor. The transcript loader also supplies the export's text.
 */
#include "frontend/command_bodies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "core/messages.h"
#include "core/sessions.h"
#include "engine/frontend_calls.h"
#include "frontend/ghost_text.h"
#include "frontend/session_commands.h"
#include "platform/fs.h"
#include "util/ids.h"
#include "util/utf8.h"

namespace tarnwick::commands {

const std::string_view kAgentsMdStarter =
    "# AGENTS.md\n"
    "\n"
    "Project instructions for any agent working in this repo. Keep it short and\n"
    "concrete; delete anything that does not change behaviour.\n"
    "\n"
    "## Layout\n"
    "- <where the entry points live>\n"
    "- <where the tests live>\n"
    "\n"
    "## Commands\n"
    "- build: <command>\n"
    "- test: <command>\n"
    "- lint / typecheck: <command>\n"
    "\n"
    "## Conventions\n"
    "- <style rules that reviewers actually enforce>\n"
    "- <what NOT to change without asking>\n";

namespace {

namespace fs = std::filesystem;

Error errno_error(int err) { return Error(std::strerror(err)); }


// Resolves links, which requires the path to exist; a missing path comes back as an error.
Result<fs::path> canonical_of(const fs::path& p) {
  std::error_code ec;
  auto c = fs::canonical(p, ec);
  if (ec) return fail("{}", ec.message());
  return c;
}

// Compares whole components, so "/work/app2" is not inside "/work/app" although the strings share
// a prefix. Equal paths count as inside. The comparison is purely textual, so links must be
// resolved beforehand where they matter.
bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// The export's argument text: forced or not, and the name.
struct ExportArgs {
  bool force = false;
  std::string name;
};
// The flag must be a word of its own: "--force notes.md" gives forced and "notes.md", while
// "--forced.md" is taken whole as a name.
ExportArgs read_export_args(const std::optional<std::string>& args) {
  const std::string whole = args.value_or("");
  const std::string_view text = util::utf8::trim(whole);
  constexpr std::string_view kForce = "--force";
  if (text.starts_with(kForce)) {
    const std::string_view rest = text.substr(kForce.size());
    if (rest.empty() || util::utf8::is_whitespace(util::utf8::decode(rest, 0).cp))
      return {true, std::string(util::utf8::trim(rest))};
  }
  return {false, std::string(text)};
}

// The workspace-relative components of the name, checked.
Result<fs::path> relative_target(const fs::path& workspace, const std::string& name) {
  fs::path p(name);
  // An absolute name is accepted when it lies under the workspace: with "/work/app",
  // "/work/app/out/a.md" becomes "out/a.md". Links are not looked at here; `check_export_path`
  // does that.
  if (p.is_absolute()) {
    const fs::path ws = workspace.lexically_normal();
    const fs::path n = p.lexically_normal();
    if (!is_inside(n, ws))
      return fail("export path must be inside the workspace ({}); use a relative path", workspace.string());
    p = n.lexically_relative(ws);
  }
  // Rebuilds the path without "." parts, so "./out/a.md" becomes "out/a.md". A relative name with
  // ".." is refused even if it would end up inside, as in "a/../b.md".
  fs::path kept;
  for (const auto& c : p) {
    const std::string s = c.string();
    if (s == "." || s.empty()) continue;
    if (s == ".." || c.has_root_name() || c.has_root_directory() || s == "/")
      return fail("export path must stay inside the workspace (no `..`): {}", name);
    kept /= c;
  }
  if (kept.empty()) return fail("export path is empty");
  return kept;
}

std::string role_label(const std::string& role) {
  if (role == "user") return "**You**";
  if (role == "assistant") return "**Agent**";
  if (role == "tool") return "_tool_";
  if (role == "system") return "_system_";
  return role;
}

std::string export_markdown(CoreState& core, const std::string& session_id) {
  std::string title = "session";
  if (auto row = db::get_session(core.db, session_id); row && *row) title = (*row)->title;
  std::string md = fmt::format("# {}\n\n`{}`\n\n", title, session_id);
  if (auto lines = load_transcript_lines(core.db, session_id)) {
    for (const auto& l : *lines) md += fmt::format("### {}\n\n{}\n\n", role_label(l.role), util::utf8::trim(l.text));
  }
  return md;
}

// Whether the entry `name` in the open folder begins with the marker.
bool is_earlier_export(int dir_fd, const std::string& name) {
  // O_NOFOLLOW refuses a link, and O_NONBLOCK keeps the open from hanging on a FIFO before the
  // regular-file test can reject it.
  const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  platform::UniqueFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string head(kExportMarker.size(), '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so the loop gathers the full marker length. A file
  // shorter than the marker reaches its end first and is not an export.
  while (got < head.size()) {
    const ssize_t n = ::read(fd, head.data() + got, head.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return head == kExportMarker;
}

// Writes `bytes` as `name` in the open folder: a temp file beside it, never
// through a link, renamed over the target. The mode is the old export's, or
// what the umask leaves of 0666.
Result<void> replace_in_dir(int dir_fd, const std::string& name, std::string_view bytes) {
  std::optional<mode_t> old_mode;
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
    old_mode = st.st_mode & 07777;
  std::string tmp;
  int fd = -1;
  // Only a name collision leads to another try, with a fresh id, up to eight times; other errors
  // return at once. O_EXCL ensures the temp file is newly made here.
  for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
    tmp = fmt::format(".{}.{}.tmp", name, db::new_id("exp"));
    fd = ::openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return fail(errno_error(errno));
  }
  if (fd < 0) return fail(errno_error(EEXIST));
  platform::UniqueFd closer(fd);
  const auto drop_tmp = [&] { ::unlinkat(dir_fd, tmp.c_str(), 0); };
  // The umask trims the mode given to openat, so an old export's exact permissions have to be set
  // separately. This comes before the bytes are written.
  if (old_mode && ::fchmod(fd, *old_mode) != 0) {
    // Saved first, because the unlink in the cleanup may overwrite errno.
    const int err = errno;
    drop_tmp();
    return fail(errno_error(err));
  }
  if (auto w = platform::write_all(fd, bytes); !w) {
    drop_tmp();
    return w;
  }
  // The data is synced before the rename, so the target name does not come to point at a file
  // whose contents have not reached the disk. The temp file sits in the same folder, which keeps
  // the rename within one file system.
  if (::fsync(fd) != 0 || ::renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) {
    const int err = errno;
    drop_tmp();
    return fail(errno_error(err));
  }
  ::fsync(dir_fd);
  return {};
}

}  // namespace

// Leaves any existing entry alone, even a dangling link, and returns a default result in that
// case. A path is returned only when this call wrote the file.
Result<AgentsMdWritten> write_agents_md(const fs::path& workspace) {
  const fs::path path = workspace / "AGENTS.md";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) return AgentsMdWritten{};
  // O_EXCL covers an entry that appears after the lstat: the open fails with EEXIST and is treated
  // like a file that was there all along.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST) return AgentsMdWritten{};
    return fail(errno_error(err).context(fmt::format("writing {}", path.string())));
  }
  platform::UniqueFd closer(fd);
  if (auto w = platform::write_all(fd, kAgentsMdStarter); !w)
    return fail(std::move(w.error()).context(fmt::format("writing {}", path.string())));
  return AgentsMdWritten{path};
}

// Checks where the path really leads, links resolved, without creating anything, so it can run
// before the folders exist.
Result<void> check_export_path(const fs::path& workspace, const fs::path& target) {
  auto root = canonical_of(workspace);
  if (!root) return fail(std::move(root.error()).context(fmt::format("reading {}", workspace.string())));
  fs::path folder = target.parent_path();
  // An entry that is there counts, a dangling link too: resolving it then
  // fails instead of the walk passing it by.
  std::error_code ec;
  const auto present = [&ec](const fs::path& p) { return fs::symlink_status(p, ec).type() != fs::file_type::not_found; };
  // Climbs to the nearest entry that exists. For "out/new/a.md" with neither folder present, it
  // ends at the workspace itself. Reaching the root stops the climb, since a root is its own
  // parent.
  while (!folder.empty() && !present(folder)) {
    const fs::path up = folder.parent_path();
    if (up == folder) break;
    folder = up;
  }
  if (!folder.empty() && present(folder)) {
    auto real = canonical_of(folder);
    if (!real) return fail(std::move(real.error()).context(fmt::format("reading {}", folder.string())));
    if (!is_inside(*real, *root)) return fail("export path leaves the workspace through a link: {}", target.string());
  }
  // The target itself may not be a link, even one that points back into the workspace.
  if (fs::is_symlink(fs::symlink_status(target, ec)))
    return fail("export path is a link; pick another name: {}", target.string());
  return {};
}

Result<fs::path> export_transcript(CoreState& core, const std::string& session_id,
                                   const std::optional<std::string>& args) {
  ExportArgs a = read_export_args(args);
  if (a.name.empty()) a.name = fmt::format("tarnwick-transcript-{}.md", session_id);
  const fs::path workspace = server::session_view::workspace_for_session(core, session_id);
  const fs::path rel = TRY(relative_target(workspace, a.name));
  const fs::path target = workspace / rel;
  // Comes before the folders are made, so that create_directories is not led outside by a link
  // already in the path.
  TRY_VOID(check_export_path(workspace, target));
  std::error_code ec;
  const bool exists = fs::symlink_status(target, ec).type() != fs::file_type::not_found && !ec;
  const fs::path parent = target.parent_path();
  if (!exists) {
    fs::create_directories(parent, ec);
    if (ec) return fail(Error(ec.message()).context(fmt::format("creating {}", parent.string())));
  }
  // Repeated because the path may have changed since, and the folders that were missing can now be
  // resolved themselves.
  TRY_VOID(check_export_path(workspace, target));
  // From here on everything is relative to the checked folder, opened once,
  // so a link swapped into the path meanwhile is never followed.
  auto real_parent = canonical_of(parent);
  if (!real_parent) return fail(std::move(real_parent.error()).context(fmt::format("reading {}", parent.string())));
  struct stat want {};
  if (::stat(real_parent->c_str(), &want) != 0)
    return fail(errno_error(errno).context(fmt::format("reading {}", parent.string())));
  const int dir_fd = ::open(real_parent->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return fail(errno_error(errno).context(fmt::format("reading {}", parent.string())));
  platform::UniqueFd dir_closer(dir_fd);
  struct stat got {};
  // Device and inode identify a folder whatever its path, so a mismatch shows that another folder
  // took its place between the stat and the open.
  if (::fstat(dir_fd, &got) != 0 || got.st_dev != want.st_dev || got.st_ino != want.st_ino)
    return fail("export path leaves the workspace through a link: {}", target.string());
  const std::string name = target.filename().string();
  struct stat tst {};
  const bool now_exists = ::fstatat(dir_fd, name.c_str(), &tst, AT_SYMLINK_NOFOLLOW) == 0;
  if (now_exists && S_ISLNK(tst.st_mode)) return fail("export path is a link; pick another name: {}", target.string());
  // Without the flag, an existing file is replaced only if it begins with the export marker, so a
  // user's own notes under that name are kept.
  if (now_exists && !a.force && !is_earlier_export(dir_fd, name))
    return fail("{} already exists and is not an earlier export; pick another name or use /export --force {}",
                target.string(), a.name);
  // The marker has to be the very first bytes, because `is_earlier_export` compares the start of
  // the file when the same name is exported again.
  const std::string text = fmt::format("{}\n{}", kExportMarker, export_markdown(core, session_id));
  if (auto w = replace_in_dir(dir_fd, name, text); !w)
    return fail(std::move(w.error()).context(fmt::format("writing {}", target.string())));
  return target;
}

// With a prompt, turbo is switched on whatever the mode was; without one, the call flips it.
// Switching off goes to the default mode, not to the mode in use before turbo. Returns whether
// turbo is now on.
bool toggle_turbo(CoreState& core, bool prompt_given) {
  const bool on = prompt_given || server::permission_mode(core) != PermissionMode::turbo;
  server::frontend::set_permission_mode(core, on ? PermissionMode::turbo : PermissionMode::default_mode);
  return on;
}

std::string todos_report(const db::TodoStore& store, const std::string& session_id) {
  auto items = todo::list_todos(store, session_id);
  // A failed read and an empty list give the same text.
  if (!items || items->empty()) return "[todos] none yet — the agent adds them as it plans";
  std::size_t open = 0;
  for (const auto& t : *items) open += t.completed ? 0 : 1;
  std::string out = fmt::format("[todos] {} open / {} total\n", open, items->size());
  for (const auto& t : *items) out += fmt::format("  {} {}  ({})\n", t.completed ? "✓" : "○", t.content, t.id);
  return out;
}

std::string debt_report(const CoreState& core, const std::string& session_id) {
  const SessionStats s = server::session_stats(core, session_id);
  return fmt::format(
      "debt this session: +{} −{} lines · {} write(s) · {} edit(s) · {} bash · {} reuse hint(s). The point is "
      "fewer lines, not golf — brivane.",
      s.added, s.deleted, s.writes, s.edits, s.commands, s.hints);
}

// A database error gives an empty list, which callers cannot tell from having no sessions.
std::vector<SessionInfo> list_sessions(const db::Db& db) {
  std::vector<SessionInfo> out;
  auto all = db::list_sessions(db);
  if (!all) return out;
  out.reserve(all->size());
  for (auto& s : *all) out.push_back(SessionInfo{s.id, s.title, s.parent_id, s.updated_at});
  return out;
}

// Keeps the order in which the messages were loaded, and passes a load error to the caller.
Result<std::vector<TranscriptLine>> load_transcript_lines(const db::Db& db, const std::string& session_id) {
  const auto messages = TRY(db::load_messages(db, session_id));
  std::vector<TranscriptLine> lines;
  lines.reserve(messages.size());
  for (const auto& m : messages) {
    std::string text = sessions::message_text(m.parts);
    // System messages go through the ghost text's display form; other roles keep their text as it
    // is.
    if (m.role == "system") text = ghost::display_text(text);
    lines.push_back(TranscriptLine{m.role, std::move(text)});
  }
  return lines;
}

}  // namespace tarnwick::commands
