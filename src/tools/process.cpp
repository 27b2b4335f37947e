/*
 * Thin layer over the platform process functions: prepares spawn options for a child and ends
 * process trees by pid. The kill grace is one atomic value shared by all threads and read at each
 * kill_tree call, so a change applies to kills started afterwards.
 */
#include "tools/process.h"

#include <atomic>

namespace tarnwick::tools::process {

namespace {
std::atomic<std::int64_t> g_grace_ms{platform::kDefaultKillGrace.count()};
}

platform::SpawnOptions& strip_secret_env(platform::SpawnOptions& cmd) {
  for (auto name : kSecretEnv) {
    bool present = false;
    // Skips names already listed, so calling this twice on the same options adds nothing.
    for (const auto& n : cmd.env_remove) present = present || n == name;
    if (!present) cmd.env_remove.emplace_back(name);
  }
  return cmd;
}

platform::SpawnOptions new_command(std::string program) {
  platform::SpawnOptions cmd;
  cmd.program = std::move(program);
  cmd.kill_on_drop = false;
  return cmd;
}

void add_args(platform::SpawnOptions& cmd, const std::vector<std::string>& args) {
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
}

std::string pid_string(pid_t pid) { return std::to_string(pid); }

void spawn_in_job(platform::Child& child) { platform::track(child); }

void kill_tree(std::optional<pid_t> pid) {
  if (!pid || *pid <= 0) return;
  platform::kill_process_tree(*pid, kill_grace());
}

void terminate_job_of(pid_t pid) {
  // The check restricts this to recorded groups, where kill_tree also accepts other pids.
  if (pid <= 0 || !platform::is_tracked(pid)) return;
  platform::kill_process_tree(pid, std::chrono::milliseconds(0));
}

void wait_for_abort(const util::AbortFlag& abort) { abort.wait_until(util::kNoDeadline); }

std::chrono::milliseconds kill_grace() { return std::chrono::milliseconds(g_grace_ms.load()); }

void set_kill_grace(std::chrono::milliseconds grace) { g_grace_ms.store(grace.count()); }

}  // namespace tarnwick::tools::process
