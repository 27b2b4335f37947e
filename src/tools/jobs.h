// Background jobs: long-running commands (development servers, watchers)
// started by the model with `bash` background:true and by the desktop
// window's terminal panel.
//
// One process-wide table maps job ids to jobs. Ids are "job{}" for the
// model's jobs and "term{}" for the terminal panel's, numbered from one
// counter that starts at 1 (drawn only after the spawn succeeded). Each job
// has two output pumps (one per stream, 4096-byte reads, merged into one
// buffer in arrival order; past 1250000 bytes the buffer is cut to its last
// 1000000) and a waiter that stores "exited with code {}" (a signal shown as
// 128 + its number) or "failed: {}". A finished job stays listed; of the
// model's finished jobs only the 20 with the highest numbers are kept, and
// the terminal panel's stay until the panel clears them.
//
// Every job carries its owner: the task-local job owner
// (`util::TaskContext::job_owner`) of the thread that started it, the chat
// whose tool call or terminal panel asked.
//
// Locks: the table lock is taken first; a job's buffer lock before its
// dropped-count lock (so a reader never sees a trim half done); the status
// lock alone. No lock is held across a kill or a wait.
//
// Thread-safe: every function may be called from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/test_access.h"

namespace tarnwick::tools::jobs {

// Starts `command` in the shell, in `cwd`, with an empty standard input and
// both outputs pumped into the job's buffer; records its process group and
// the calling task's job owner. Gives the new id, or the error "starting
// `{}`" (the command) with the cause.
Result<std::string> start_job(std::string_view command, const std::filesystem::path& cwd,
                              bool terminal);

// "{id} `{command}` — {status}\n{output}": what the job printed since the
// last read ("(no new output)" when that is empty or blank; else cut
// 3000/9000), and "still running" while it runs. Unknown id: the error
// "no background job `{}` (ids look like job1)".
Result<std::string> read_new_output(std::string_view id);

// "stopped {}" after killing the job's process tree (it waits a moment for
// the waiter to store the status), or "{} had already ended"; the same
// "no background job" error for an unknown id.
Result<std::string> stop_job(std::string_view id);

// One job as the terminal panel shows it.
struct JobDescription {
  std::string id;
  std::string command;
  std::filesystem::path cwd;
  bool terminal = false;
  std::string owner;                  // the starting task's job owner; empty: none was set
  std::optional<std::string> status;  // none while it runs
  std::optional<int> exit_code;       // once ended with a code (a signal as 128 + its number)
  std::optional<pid_t> pid;
  // The last `limit` bytes of the buffer, begun at a line start when a line
  // feed follows the cut; invalid UTF-8 replaced.
  std::string recent_output;
  std::uint64_t total = 0;  // every byte written (dropped count + buffer length)
};
std::optional<JobDescription> describe_job(std::string_view id, std::size_t limit);

// Ids of the jobs in the table, in start order.
std::vector<std::string> job_ids();

// True while any job of the table is still running.
bool any_running();

// Removes the terminal panel's jobs of `owner` that have ended (running
// jobs stay); gives how many went.
std::size_t remove_ended_terminal_jobs(std::string_view owner);

// Ends the process trees of every job still running (the exit path of the
// front ends; the process-wide exit sweep in platform/ also covers them).
// Jobs that have ended are left alone.
void stop_all_jobs();

// Creates the table (the functions above do so on first use).
void init_job_table();

namespace detail {
// Limits of the output buffer; tests make them small.
void set_buffer_limits(std::size_t trim_above, std::size_t keep);
// Stops every job and empties the table; the counter starts again at 1.
void reset_for_tests(const util::TestAccess&);
}  // namespace detail

}  // namespace tarnwick::tools::jobs
