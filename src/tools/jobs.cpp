/*
 * Runs shell commands in the background and keeps their output and status for later calls.
 * Starting a job launches two pump tasks, which append both streams to one bounded buffer, and a
 * waiter task, which stores the final status. The tasks share ownership of the job, so removing it
 * from the table doesn't free it under them. Where locks nest, the table lock is taken before a
 * job's own locks, and the tasks take only the latter.
 */
#include "tools/jobs.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/process.h"
#include "tools/capture.h"
#include "tools/process.h"
#include "tools/shell.h"
#include "util/task.h"
#include "util/utf8.h"

namespace tarnwick::tools::jobs {

namespace {

constexpr std::size_t kPumpChunk = 4096;
constexpr std::size_t kKeepFinished = 20;

// The gap between the two limits spaces out the trims: erasing from the front moves every kept
// byte, so it happens about once per 250,000 new bytes instead of on each read.
std::atomic<std::size_t> g_trim_above{1'250'000};
std::atomic<std::size_t> g_keep{1'000'000};

struct Job {
  std::string id;
  std::string command;
  std::filesystem::path cwd;
  bool terminal = false;
  std::string owner;
  std::uint64_t number = 0;
  pid_t pid = 0;

  // Lock order: buffer_mu, then dropped_mu.
  std::mutex buffer_mu;
  std::string buffer;  // merged stdout and stderr, in arrival order
  std::mutex dropped_mu;
  std::uint64_t dropped = 0;  // bytes cut from the front of buffer so far

  std::mutex status_mu;
  std::condition_variable status_cv;
  std::optional<std::string> status;  // none while the process runs
  std::optional<int> exit_code;       // set with status when the process gave one

  // Counts from the first byte the job ever wrote, not from the start of buffer, so it stays valid
  // when pump trims the front.
  std::uint64_t read_pos = 0;  // absolute; guarded by the table lock

  std::optional<std::string> status_now() {
    std::lock_guard lock(status_mu);
    return status;
  }
  bool running() {
    std::lock_guard lock(status_mu);
    return !status.has_value();
  }
};

struct JobTable {
  std::mutex mu;
  std::map<std::uint64_t, std::shared_ptr<Job>> jobs;  // by number
  std::uint64_t next = 1;                              // guarded by mu
};

// Never destroyed: pumps and waiters may outlive static destruction.
JobTable& table() {
  static JobTable* t = new JobTable;
  return *t;
}

// The job for an id written exactly as the table holds it ("job3", "term4").
std::shared_ptr<Job> find_locked(JobTable& t, std::string_view id) {
  // Skips the letters, parses the number for the map lookup, then compares the whole id, so
  // "term3" and "job03" don't find job3. An id without digits finds nothing.
  std::size_t i = 0;
  while (i < id.size() && id[i] >= 'a' && id[i] <= 'z') ++i;
  if (i == id.size()) return nullptr;
  std::uint64_t n = 0;
  for (std::size_t k = i; k < id.size(); ++k) {
    // Stops before n * 10 could overflow. Adding the last digit may still wrap to a small number,
    // but the id comparison below then rejects the match.
    if (id[k] < '0' || id[k] > '9' || n > (UINT64_MAX / 10)) return nullptr;
    n = n * 10 + static_cast<std::uint64_t>(id[k] - '0');
  }
  auto it = t.jobs.find(n);
  if (it == t.jobs.end() || it->second->id != id) return nullptr;
  return it->second;
}

tl::unexpected<Error> no_such_job(std::string_view id) {
  return fail("no background job `{}` (ids look like job1)", id);
}

void pump(const std::shared_ptr<Job>& job, platform::UniqueFd fd) {
  char buf[kPumpChunk];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // end of stream, or a read error: this pump ends quietly
    // Taken only after read returns, so a quiet process doesn't block those who want the buffer.
    std::lock_guard lock(job->buffer_mu);
    job->buffer.append(buf, static_cast<std::size_t>(n));
    const std::size_t trim_above = g_trim_above.load();
    const std::size_t keep = g_keep.load();
    if (job->buffer.size() > trim_above) {
      // With the default limits, a buffer of 1,253,096 bytes loses its first 253,096 and keeps
      // 1,000,000. The same count goes into dropped while buffer_mu is still held, so a reader
      // holding that lock sees the two agree.
      const std::size_t cut = job->buffer.size() - keep;
      job->buffer.erase(0, cut);
      std::lock_guard dlock(job->dropped_mu);
      job->dropped += cut;
    }
  }
}

// Removes the model's finished jobs below the 20 highest-numbered finished
// ones. Under the table lock.
void prune_locked(JobTable& t) {
  std::vector<std::uint64_t> finished;
  for (const auto& [n, job] : t.jobs)
    if (!job->terminal && job->status_now()) finished.push_back(n);
  if (finished.size() <= kKeepFinished) return;
  std::sort(finished.begin(), finished.end(), std::greater<>());
  // With 23 finished jobs this is the 20th highest number, and the three below it are erased.
  const std::uint64_t lowest_kept = finished[kKeepFinished - 1];
  for (std::uint64_t n : finished)
    if (n < lowest_kept) t.jobs.erase(n);
}

}  // namespace

void init_job_table() { (void)table(); }

Result<std::string> start_job(std::string_view command, const std::filesystem::path& cwd,
                              bool terminal) {
  auto cmd = shell::shell_command(command);
  cmd.cwd = cwd;
  cmd.kill_on_drop = false;
  // Must come before the spawn, which is when the child receives its environment.
  process::strip_secret_env(cmd);
  auto spawned = platform::spawn(cmd);
  if (!spawned)
    return fail(std::move(spawned.error()).context(fmt::format("starting `{}`", command)));
  auto child = std::make_shared<platform::Child>(std::move(*spawned));
  process::spawn_in_job(*child);

  auto job = std::make_shared<Job>();
  job->command = std::string(command);
  job->cwd = cwd;
  job->terminal = terminal;
  job->owner = util::current_context().job_owner;
  job->pid = child->pid();

  auto& t = table();
  {
    // The number is reserved early because the id and task names need it. Both kinds of job draw
    // on one counter, so ids can run job1, term2, job3. A failed spawn has already returned and
    // uses up no number.
    std::lock_guard lock(t.mu);
    job->number = t.next++;
  }
  job->id = fmt::format("{}{}", terminal ? "term" : "job", job->number);

  auto out = std::make_shared<platform::UniqueFd>(child->take_stdout());
  auto err = std::make_shared<platform::UniqueFd>(child->take_stderr());
  util::spawn_task(job->id + "-out", [job, out] { pump(job, std::move(*out)); });
  util::spawn_task(job->id + "-err", [job, err] { pump(job, std::move(*err)); });
  // The waiter doesn't wait for the pumps, so a job can show as ended while its last output is
  // still arriving; a later read picks that up.
  util::spawn_task(job->id + "-wait", [job, child] {
    auto st = child->wait();
    std::string text = st ? fmt::format("exited with code {}", st->shell_code())
                          : fmt::format("failed: {}", st.error().one_line());
    {
      // Both fields change under one lock, so describe_job never sees an exit code without its
      // status.
      std::lock_guard lock(job->status_mu);
      job->status = std::move(text);
      if (st) job->exit_code = st->shell_code();
    }
    job->status_cv.notify_all();
  });

  std::lock_guard lock(t.mu);
  // Pruning comes before the insert, so the new job can't be removed here even if it has already
  // ended.
  prune_locked(t);
  t.jobs.emplace(job->number, job);
  return job->id;
}

Result<std::string> read_new_output(std::string_view id) {
  auto& t = table();
  // Held for the whole call because it guards read_pos; two readers at once can't be given the
  // same bytes.
  std::lock_guard lock(t.mu);
  auto job = find_locked(t, id);
  if (!job) return no_such_job(id);
  std::string fresh;
  {
    std::lock_guard block(job->buffer_mu);
    std::uint64_t dropped;
    {
      std::lock_guard dlock(job->dropped_mu);
      dropped = job->dropped;
    }
    const std::uint64_t len = job->buffer.size();
    // Turns the absolute position into a buffer index: read_pos 900,000 with 253,096 dropped gives
    // 646,904. If 1,000,000 were dropped, reading starts at index 0, since the bytes between are
    // gone.
    std::uint64_t start = job->read_pos > dropped ? job->read_pos - dropped : 0;
    start = std::min(start, len);
    // A trim or an earlier read may have split a multi-byte character, hence the repair.
    fresh = util::utf8::repair(std::string_view(job->buffer).substr(static_cast<std::size_t>(start)));
    // Everything buffered now counts as read, whatever cut_middle does to the text shown.
    job->read_pos = dropped + len;
  }
  std::string status = job->status_now().value_or("still running");
  std::string shown = util::utf8::is_blank(fresh) ? std::string("(no new output)")
                                                   : cut_middle(fresh, 3000, 9000, 0);
  return fmt::format("{} `{}` — {}\n{}", job->id, job->command, status, shown);
}

Result<std::string> stop_job(std::string_view id) {
  std::shared_ptr<Job> job;
  {
    auto& t = table();
    // Released before the kill and the wait, so other job calls aren't held up meanwhile; the
    // shared pointer keeps the job alive.
    std::lock_guard lock(t.mu);
    job = find_locked(t, id);
    if (!job) return no_such_job(id);
  }
  if (job->status_now()) return fmt::format("{} had already ended", job->id);
  process::kill_tree(job->pid);
  // Give the waiter a moment to store the status, so the next stop (or
  // read) already sees the job as ended.
  {
    std::unique_lock lock(job->status_mu);
    // The wait releases status_mu so the waiter task can store the status. After two seconds the
    // call returns regardless.
    job->status_cv.wait_for(lock, std::chrono::seconds(2), [&] { return job->status.has_value(); });
  }
  return fmt::format("stopped {}", job->id);
}

std::optional<JobDescription> describe_job(std::string_view id, std::size_t limit) {
  auto& t = table();
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(t.mu);
    job = find_locked(t, id);
  }
  if (!job) return std::nullopt;
  JobDescription d;
  d.id = job->id;
  d.command = job->command;
  d.cwd = job->cwd;
  d.terminal = job->terminal;
  d.owner = job->owner;
  d.pid = job->pid > 0 ? std::optional<pid_t>(job->pid) : std::nullopt;
  {
    // Leaves read_pos alone, so describing a job doesn't use up output that read_new_output has
    // yet to return.
    std::lock_guard block(job->buffer_mu);
    std::uint64_t dropped;
    {
      std::lock_guard dlock(job->dropped_mu);
      dropped = job->dropped;
    }
    const std::string& buf = job->buffer;
    std::size_t start = 0;
    if (buf.size() > limit) {
      // Keeps the last limit bytes, then moves past the next newline so the text starts on a whole
      // line. If no newline follows, it starts mid-line.
      start = buf.size() - limit;
      auto nl = buf.find('\n', start);
      if (nl != std::string::npos) start = nl + 1;
    }
    d.recent_output = util::utf8::repair(std::string_view(buf).substr(start));
    d.total = dropped + buf.size();
  }
  {
    std::lock_guard lock(job->status_mu);
    d.status = job->status;
    d.exit_code = job->exit_code;
  }
  return d;
}

std::vector<std::string> job_ids() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::vector<std::string> ids;
  for (const auto& [n, job] : t.jobs) ids.push_back(job->id);
  return ids;
}

bool any_running() {
  auto& t = table();
  std::lock_guard lock(t.mu);
  return std::any_of(t.jobs.begin(), t.jobs.end(), [](const auto& entry) { return entry.second->running(); });
}

std::size_t remove_ended_terminal_jobs(std::string_view owner) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  // prune_locked skips terminal jobs, so ended ones stay listed until removed here by owner.
  return std::erase_if(t.jobs, [&](const auto& entry) {
    const Job& job = *entry.second;
    return job.terminal && job.owner == owner && !entry.second->running();
  });
}

void stop_all_jobs() {
  std::vector<pid_t> running;
  {
    auto& t = table();
    std::lock_guard lock(t.mu);
    for (const auto& [n, job] : t.jobs)
      if (job->pid > 0 && !job->status_now()) running.push_back(job->pid);
  }
  // Called after the table lock is released; the waiter tasks store the resulting statuses
  // themselves.
  if (!running.empty()) platform::kill_process_trees(running, process::kill_grace());
}

namespace detail {

void set_buffer_limits(std::size_t trim_above, std::size_t keep) {
  g_trim_above.store(trim_above);
  // Keeps pump's size minus keep from going below zero for the pair set here.
  g_keep.store(std::min(keep, trim_above));
}

void reset_for_tests(const util::TestAccess&) {
  stop_all_jobs();
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.jobs.clear();
  t.next = 1;
}

}  // namespace detail

}  // namespace tarnwick::tools::jobs
