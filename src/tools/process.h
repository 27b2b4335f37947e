// The steps every caller takes around starting a child for the model (shell
// commands, background jobs, check commands, MCP servers over stdio): strip
// the program's secrets from the child's environment, record the child's
// process group (the stand-in for a kill-on-close job object), and end the
// whole process tree when the child is killed or the program exits.
//
// The Linux mechanics (process groups, /proc, the sweep on every exit path)
// are in platform/process.h. Free functions; any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.h"
#include "util/abort.h"

namespace tarnwick::tools::process {

// The program's own secrets; no child ever sees them.
inline constexpr std::string_view kSecretEnv[] = {"TARNWICK_API_KEY", "TARNWICK_API_TOKEN"};

// Removes the two secret variables from the environment the child will get;
// everything else is inherited. Returns the same builder.
platform::SpawnOptions& strip_secret_env(platform::SpawnOptions& cmd);

// A builder for `program` with kill-on-drop off (the caller decides when the
// tree ends).
platform::SpawnOptions new_command(std::string program);
void add_args(platform::SpawnOptions& cmd, const std::vector<std::string>& args);
// A process id as decimal text.
std::string pid_string(pid_t pid);

// Records the child's process group in the job table, if spawning did not
// already (children spawned with track_tree are recorded at spawn, with no
// gap). Never fails: without it only the guarantee that the tree ends with
// the program would be lost.
void spawn_in_job(platform::Child& child);

// Ends the process tree of `pid`: the recorded group and every process that
// descends from a live member (TERM, a short grace, then KILL), or, for a
// pid that leads no recorded group, that process and its descendants when it
// descends from this program. Without a pid it does nothing. Blocks until
// the tree is gone (zombies count as gone); never fails.
void kill_tree(std::optional<pid_t> pid);
// Kills the recorded group of `pid` at once (SIGKILL, no grace), with the
// descendants of its members. Nothing when `pid` leads no recorded group.
void terminate_job_of(pid_t pid);

// Blocks until the abort flag is set.
void wait_for_abort(const util::AbortFlag& abort);

// The TERM-to-KILL grace of kill_tree (500 ms); tests shorten it.
std::chrono::milliseconds kill_grace();
void set_kill_grace(std::chrono::milliseconds grace);

}  // namespace tarnwick::tools::process
