// The mission store: every statement the mission code runs on the
// `missions` table (one row per chat: goal, status, deep flag) and the
// `mission_steps` table (the chat's ordered steps). The schema belongs to the
// store's migrations; this module owns only the statements.
//
// The plain operations are the blocking bodies: each takes the shared
// connection's lock for its own statements only. The operations under "on
// the blocking pool" run one of them there through `db::with_db` and wait
// for it, so a task that dies reads "database task failed: …". Callers run
// the plain ones through `db::with_db` too, never from a pool thread while
// holding the connection's lock. Errors are SQLite's own texts, unchanged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>

#include "core/db.h"
#include "core/sessions.h"
#include "util/error.h"

namespace tarnwick::server::mission_run {

// The `missions.status` words.
inline constexpr std::string_view kMissionRunning = "running";
inline constexpr std::string_view kMissionPaused = "paused";
inline constexpr std::string_view kMissionStopped = "stopped";
inline constexpr std::string_view kMissionDone = "done";

// The `mission_steps.status` words.
inline constexpr std::string_view kStepPending = "pending";
inline constexpr std::string_view kStepWorking = "working";
inline constexpr std::string_view kStepDone = "done";
inline constexpr std::string_view kStepFailed = "failed";

inline constexpr std::string_view kMissionGone = "the mission of this chat is gone (was the chat deleted?)";

struct MissionStep {
  std::int64_t id = 0;
  std::string title;  // the step line, its " — check: …" part included
  std::string status;
  // Tries so far; the running try counts while the step is "working".
  std::int64_t attempts = 0;
  std::string result;                   // the last step report; empty before the first
  std::optional<std::string> child_id;  // the chat the step last ran in
  bool operator==(const MissionStep&) const = default;
};

struct Mission {
  std::string goal;
  std::string status;
  bool deep = false;
  std::vector<MissionStep> steps;  // ordered by pos, then id
  bool operator==(const Mission&) const = default;
};

// Columns id, title, status, attempts, result, child_id (0 to 5).
MissionStep read_step_row(SQLite::Statement& st);

// The chat's mission; none when the chat has none (not an error).
Result<std::optional<Mission>> load_mission(const db::Db& db, const std::string& chat_id);
// Replaces the chat's mission in one transaction: old steps deleted, the row
// upserted as "running" with fresh times, the titles stored as pending steps
// at 1.0, 2.0, …; then read back.
Result<std::optional<Mission>> begin_mission(const db::Db& db, const std::string& chat_id, const std::string& goal,
                                             const std::vector<std::string>& titles, bool deep);
Result<void> set_mission_status(const db::Db& db, const std::string& chat_id, std::string_view status);
Result<std::optional<Mission>> set_status_and_reload(const db::Db& db, const std::string& chat_id,
                                                     std::string_view status);
// An absent child id keeps the stored one.
Result<void> update_step(const db::Db& db, std::int64_t step_id, std::string_view status, std::int64_t attempts,
                         const std::string& result, const std::optional<std::string>& child_id);
// The step stays "working" with the report as its result; then the mission
// is read back.
Result<std::optional<Mission>> store_step_report(const db::Db& db, const std::string& chat_id, std::int64_t step_id,
                                                 std::int64_t attempts, const std::string& report);
// Marks the step done and, in the same transaction, adds a pending step
// right after it: midway to the next step's position, or one past the step
// when it is the last. Nothing is changed when any statement fails.
Result<void> insert_step_after(const db::Db& db, const std::string& chat_id, std::int64_t step_id,
                               std::int64_t attempts, const std::string& result, const std::string& title);
// A new child chat "mission step {n}" of the mission chat, stored as the
// step's chat with the step "working" at `attempts`.
Result<db::Session> open_step_chat(const db::Db& db, const std::string& chat_id, std::size_t n, std::int64_t step_id,
                                   std::int64_t attempts, const std::string& result);
// Loads the mission and sets a row that is not "done" back to "running";
// gives the record as it was before that update.
Result<std::optional<Mission>> reopen_mission(const db::Db& db, const std::string& chat_id);
// The number of steps whose status is exactly `word`.
std::size_t count_steps_with_status(const std::vector<MissionStep>& steps, std::string_view word);
// The mission, or the error `kMissionGone` for none.
Result<Mission> require_mission(std::optional<Mission> mission);

// ---- on the blocking pool ----

Result<void> save_step(const db::Db& db, std::int64_t step_id, std::string_view status, std::int64_t attempts,
                       const std::string& result, const std::optional<std::string>& child_id);
Result<Mission> reload_mission(const db::Db& db, const std::string& chat_id);
Result<db::Session> open_mission_chat(const db::Db& db, const std::string& chat_id, const std::string& title);

}  // namespace tarnwick::server::mission_run
