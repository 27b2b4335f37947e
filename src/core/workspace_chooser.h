// The workspace chooser: whether the folder the program was started in is
// the workspace, or whether new chats go to "Vesk Projects" in the home
// folder because the start folder is no project (the home folder, a system
// folder, the file-system root, the executable's folder, our own source
// tree).
//
// Reads only; creates nothing. Pure given a `ChooserEnv`; safe on any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "core/config_env.h"

namespace tarnwick::workspace {

// What the chooser looks at besides the start folder.
struct ChooserEnv {
  // USERPROFILE, else HOME; none when neither is set.
  std::optional<std::filesystem::path> home_var;
  // TMPDIR, else /tmp.
  std::filesystem::path temp_dir = "/tmp";
  // The folder of the running executable, when it can be found.
  std::optional<std::filesystem::path> exe_dir;
};

// Reads the variables from `env` and the executable's folder from
// /proc/self/exe.
ChooserEnv chooser_env(const config::Env& env = config::process_env());

// The home folder (USERPROFILE, else HOME, else the temporary folder).
std::filesystem::path home_folder(const ChooserEnv& env);
// home / "Vesk Projects".
std::filesystem::path projects_folder(const ChooserEnv& env);

// `start` exactly as given, or the projects folder.
std::filesystem::path choose_workspace(const std::filesystem::path& start);
std::filesystem::path choose_workspace(const std::filesystem::path& start, const ChooserEnv& env);

// Whether the start folder should be registered as a project: it is the
// workspace and does not lie in the temporary folder.
bool is_project_folder(const std::filesystem::path& start);
bool is_project_folder(const std::filesystem::path& start, const ChooserEnv& env);

// A system folder of Linux: a canonical path whose first component is one of
// bin, boot, dev, etc, lib, lib32, lib64, libx32, proc, run, sbin, sys, usr,
// or exactly /, /opt, /var, /srv, /mnt or /media.
bool is_system_folder(const std::filesystem::path& canon);

// The folder holds CMakeLists.txt with our `project(tarnwick` line.
bool is_own_source_tree(const std::filesystem::path& folder);

}  // namespace tarnwick::workspace
