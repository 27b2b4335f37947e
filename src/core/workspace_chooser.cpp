/*
 * Decides whether the start folder can serve as the workspace or whether the projects folder under
 * the home folder takes its place. chooser_env gathers the environment into a ChooserEnv; the
 * overloads without that parameter build a fresh one on each call. choose_workspace runs through a
 * row of refusals and returns start when none applies. is_project_folder builds on that result and
 * adds the test for the temporary folder.
 */
#include "core/workspace_chooser.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <system_error>

#include "core/worktree_paths.h"
#include "platform/fs.h"

namespace tarnwick::workspace {

namespace {

// Component-wise: `p` equals `prefix` or lies below it.
bool starts_with_path(const std::filesystem::path& p, const std::filesystem::path& prefix) {
  // Comparing whole components keeps /tmpfiles from counting as below /tmp, which a prefix test on
  // the text would accept.
  auto pi = p.begin();
  for (auto qi = prefix.begin(); qi != prefix.end(); ++qi, ++pi) {
    if (pi == p.end() || *pi != *qi) return false;
  }
  return true;
}

bool has_parent(const std::filesystem::path& p) { return p.has_relative_path(); }

}  // namespace

ChooserEnv chooser_env(const config::Env& env) {
  ChooserEnv out;
  if (auto v = config::env_nonempty("USERPROFILE", env)) out.home_var = *v;
  else if (auto h = config::env_nonempty("HOME", env)) out.home_var = *h;
  if (auto t = config::env_nonempty("TMPDIR", env)) out.temp_dir = *t;
  std::error_code ec;
  // The error code form does not throw on failure; exe_dir then stays empty and choose_workspace
  // skips its check of the executable's folder.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) out.exe_dir = exe.parent_path();
  return out;
}

std::filesystem::path home_folder(const ChooserEnv& env) { return env.home_var ? *env.home_var : env.temp_dir; }

std::filesystem::path projects_folder(const ChooserEnv& env) { return home_folder(env) / "Vesk Projects"; }

bool is_system_folder(const std::filesystem::path& canon) {
  if (!canon.is_absolute()) return false;
  static constexpr std::array<std::string_view, 13> kTopLevel = {
      "bin", "boot", "dev", "etc", "lib", "lib32", "lib64", "libx32", "proc", "run", "sbin", "sys", "usr"};
  // These match the folder alone: /opt is refused but /opt/app passes, while /usr/local/app is
  // caught through its first component "usr".
  static constexpr std::array<std::string_view, 6> kExact = {"/", "/opt", "/var", "/srv", "/mnt", "/media"};
  for (auto e : kExact)
    if (canon == std::filesystem::path(e)) return true;
  auto it = canon.begin();  // the root "/"
  if (it == canon.end() || ++it == canon.end()) return false;
  const std::string first = it->string();
  return std::find(kTopLevel.begin(), kTopLevel.end(), first) != kTopLevel.end();
}

bool is_own_source_tree(const std::filesystem::path& folder) {
  auto text = platform::read_file(folder / "CMakeLists.txt", 1 << 20);
  return text && text->find("project(tarnwick") != std::string::npos;
}

std::filesystem::path choose_workspace(const std::filesystem::path& start, const ChooserEnv& env) {
  const auto projects = projects_folder(env);
  // Comparing this form refuses a link to the home folder like the home folder itself, though an
  // accepted start is returned as given.
  const auto canon = worktree::canonical_or_same(start);
  if (is_own_source_tree(start)) return projects;
  if (!has_parent(canon)) return projects;
  if (env.exe_dir && canon == worktree::canonical_or_same(*env.exe_dir)) return projects;
  if (is_system_folder(canon)) return projects;
  if (env.home_var && canon == worktree::canonical_or_same(*env.home_var)) return projects;
  return start;
}

std::filesystem::path choose_workspace(const std::filesystem::path& start) {
  return choose_workspace(start, chooser_env());
}

bool is_project_folder(const std::filesystem::path& start, const ChooserEnv& env) {
  if (choose_workspace(start, env) != start) return false;
  const auto tmp = worktree::canonical_or_same(env.temp_dir);
  // With the root as temporary folder every absolute path would lie below it, so the test is
  // dropped.
  if (!has_parent(tmp)) return true;
  // A home below the temporary folder, say /tmp/u with /tmp, lifts the test too; otherwise the
  // projects in that home would be turned down.
  if (env.home_var) {
    std::error_code ec;
    if (std::filesystem::exists(*env.home_var, ec) && starts_with_path(worktree::canonical_or_same(*env.home_var), tmp))
      return true;
  }
  return !starts_with_path(worktree::canonical_or_same(start), tmp);
}

bool is_project_folder(const std::filesystem::path& start) { return is_project_folder(start, chooser_env()); }

}  // namespace tarnwick::workspace
