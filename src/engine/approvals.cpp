#include "engine/approvals.h"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <optional>
#include <vector>

#include "core/approvals_store.h"
#include "core/core_log.h"
#include "core/sessions.h"
#include "engine/frontend_calls.h"
#include "tools/workspace_paths.h"
#include "util/blocking_pool.h"
#include "util/ids.h"
#include "util/utf8.h"

namespace tarnwick {
namespace {

// The session's workspace folder; the core's own folder when there is no store.
std::filesystem::path workspace_of(CoreState& core, const std::string& session_id) {
  if (!core.db.conn) return core.workspace;
  return db::session_workspace(core.db, core.workspace_roots, core.workspace, session_id);
}

}  // namespace

namespace permissions {

PermAction check_call_task(CoreState& core, const std::string& session_id, const std::string& tool,
                           const std::string& subject) {
  const std::filesystem::path workspace = workspace_of(core, session_id);
  RememberedApprovals remembered(core.db, db::root_key(workspace));
  DecideContext ctx;
  ctx.policy = &core.permissions;
  ctx.workspace = workspace;
  ctx.remembered = [&remembered](std::string_view t, std::string_view p) { return remembered.load_remembered(t, p); };
  const PermAction decided = decide_call(ctx, tool, subject);
  if (decided == PermAction::deny) return decided;
  // The session's effective mode already folds in the turbo sessions and
  // their descendants (the parent chain is loaded and cached when missing).
  const PermissionMode mode = server::permission_mode_for_session(core, session_id);
  return apply_mode(decided, static_cast<std::uint8_t>(mode), false, ctx, tool, subject);
}

namespace {

std::vector<std::string_view> words_of(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    s = util::utf8::trim_left(s);
    if (s.empty()) break;
    std::size_t end = 0;
    while (end < s.size()) {
      // Cut at the first code point that trimming would remove.
      const auto rest = s.substr(end);
      const auto trimmed = util::utf8::trim_left(rest);
      if (trimmed.size() != rest.size()) break;
      ++end;
    }
    out.push_back(s.substr(0, end));
    s.remove_prefix(end);
  }
  return out;
}

}  // namespace

std::string run_permissions_command(CoreState& core, const std::string& session_id, std::string_view args) {
  const std::filesystem::path folder = workspace_of(core, session_id);
  const std::string key = db::root_key(folder);
  const std::string shown = workspace_paths::display_path(folder);
  auto rows = db::approval_rows(core.db, key);
  if (!rows) return fmt::format("Could not read the saved approvals: {}", rows.error().one_line());

  const auto words = words_of(args);
  if (words.empty()) {
    if (rows->empty()) return fmt::format("No \"always allow\" answers are saved for {}.", shown);
    std::string out = fmt::format("\"Always allow\" answers for {}:\n", shown);
    for (std::size_t i = 0; i < rows->size(); ++i)
      out += fmt::format("  {}. {}  {}\n", i + 1, (*rows)[i].tool, (*rows)[i].pattern);
    out += "Take one back with /permissions revoke <n>, or all with /permissions clear.";
    return out;
  }
  if (words.size() == 1 && words[0] == "clear") {
    auto n = db::clear_approvals(core.db, key);
    if (!n) return fmt::format("Could not clear the approvals: {}", n.error().one_line());
    if (*n == 0) return "There were no \"always allow\" answers to take back.";
    return fmt::format("Took back {} \"always allow\" answer(s): those calls ask again.", *n);
  }
  if (words.size() == 2 && (words[0] == "revoke" || words[0] == "remove")) {
    const std::string_view arg = words[1];
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), n);
    if (ec != std::errc() || end != arg.data() + arg.size() || n == 0 || n > rows->size())
      return fmt::format("There is no approval number {} (see /permissions).", arg);
    const auto& row = (*rows)[n - 1];
    auto r = db::delete_approval(core.db, key, row.tool, row.pattern);
    if (!r) return fmt::format("Could not take it back: {}", r.error().one_line());
    return fmt::format("Took back \"always allow\" for {} `{}`: it asks again.", row.tool, row.pattern);
  }
  return "Usage: /permissions — list · /permissions revoke <n> · /permissions clear";
}

}  // namespace permissions

namespace server::tool_exec {
namespace {

// The verdict, decided on the blocking pool. A check that fails or cannot be
// joined asks: it never denies and never allows on its own.
PermAction verdict_for(CoreState& core, const std::string& session_id, const std::string& tool,
                       const std::string& detail) {
  try {
    auto fut = util::run_blocking(
        [&core, session_id, tool, detail] { return permissions::check_call_task(core, session_id, tool, detail); });
    return fut.get();
  } catch (...) {
    return PermAction::ask;
  }
}

// True when the entry was still there.
bool remove_pending(CoreState& core, const std::string& id) {
  std::optional<PendingApproval> dropped;  // destroyed after the lock is released
  std::lock_guard lk(core.approvals_mu);
  for (auto it = core.pending_approvals.begin(); it != core.pending_approvals.end(); ++it) {
    if (it->first == id) {
      dropped.emplace(std::move(it->second));
      core.pending_approvals.erase(it);
      return true;
    }
  }
  return false;
}

// Ends a registered approval exactly once: removes its entry and announces
// the outcome. A gate left without an outcome (an exception unwinding the
// run) still ends as "abort", so no front end keeps showing an approval that
// nobody waits for.
class PendingGuard {
 public:
  PendingGuard(CoreState& core, std::string session_id, std::string id)
      : core_(core), session_id_(std::move(session_id)), id_(std::move(id)) {}
  PendingGuard(const PendingGuard&) = delete;
  PendingGuard& operator=(const PendingGuard&) = delete;
  ~PendingGuard() {
    if (!done_) finish(false, "abort");
  }
  void finish(bool allowed, std::string reason) {
    done_ = true;
    try {
      remove_pending(core_, id_);
      emit(core_, ev::ApprovalResolved{session_id_, id_, allowed, std::move(reason)});
    } catch (...) {
      // Nothing left to tell: the bus or the table failed under us.
    }
  }

 private:
  CoreState& core_;
  std::string session_id_, id_;
  bool done_ = false;
};

}  // namespace

bool request_approval(CoreState& core, const std::string& session_id, const std::string& tool,
                      const std::string& detail, const std::string& preview, const util::AbortFlag& abort) {
  const PermAction verdict = verdict_for(core, session_id, tool, detail);
  if (verdict == PermAction::deny) return false;
  if (verdict == PermAction::allow) return true;

  if (!preview.empty())
    emit_note(core, session_id, "approval needed — " + std::string(util::utf8::trim_right(preview)));

  auto [tx, rx] = util::oneshot<ApprovalDecision>();
  const std::string id = db::new_id(db::kApprovalPrefix);
  ev::ApprovalNeeded needed{session_id, id, tool, detail, preview};
  {
    std::optional<PendingApproval> replaced;  // destroyed after the lock is released
    std::lock_guard lk(core.approvals_mu);
    auto it = core.pending_approvals.begin();
    for (; it != core.pending_approvals.end(); ++it)
      if (it->first == id) break;
    PendingApproval entry{ServerEvent(needed), std::move(tx)};
    if (it != core.pending_approvals.end()) {
      replaced.emplace(std::move(it->second));
      it->second = std::move(entry);
    } else {
      core.pending_approvals.emplace_back(id, std::move(entry));
    }
  }
  PendingGuard guard(core, session_id, id);
  emit(core, std::move(needed));

  const auto limit = std::chrono::seconds(static_cast<std::int64_t>(
      std::min<std::uint64_t>(core.config.permissions.approval_timeout_secs, 100ull * 365 * 24 * 3600)));
  auto got = rx.recv(util::deadline_after(limit), &abort);
  if (got.is_timeout() || got.is_aborted()) {
    // Withdraw the request before settling on the refusal. When an answer
    // (or the turbo switch) has already taken the entry, its value is on the
    // way: wait for it, so an answerer told "delivered" was really heard.
    if (!remove_pending(core, id)) {
      auto late = rx.recv(util::kNoDeadline);
      if (late.ok() || late.is_closed()) got = std::move(late);
    }
  }
  bool allowed = false;
  std::string reason = "abort";
  if (got.ok()) {
    allowed = got.item->allowed;
    reason = got.item->reason;
  } else if (got.is_timeout()) {
    reason = "timeout";
  }
  guard.finish(allowed, std::move(reason));
  return allowed;
}

}  // namespace server::tool_exec

namespace server::frontend {

bool answer_approval(CoreState& core, const std::string& approval_id, bool allow, bool always) {
  std::optional<PendingApproval> taken;
  {
    std::lock_guard lk(core.approvals_mu);
    for (auto it = core.pending_approvals.begin(); it != core.pending_approvals.end(); ++it) {
      if (it->first == approval_id) {
        taken.emplace(std::move(it->second));
        core.pending_approvals.erase(it);
        break;
      }
    }
  }
  if (!taken) return false;
  std::string reason = "user";
  if (allow && always) {
    reason = "always";
    const auto* needed = std::get_if<ev::ApprovalNeeded>(&taken->event.value);
    const std::filesystem::path folder =
        needed ? workspace_of(core, needed->session_id) : core.workspace;
    const std::string key = db::root_key(folder);
    const std::string tool = needed ? needed->tool : std::string();
    const std::string pattern = needed ? needed->detail : std::string();
    auto stored = core.db.conn ? db::insert_approval(core.db, key, tool, pattern)
                               : Result<void>(tl::unexpected(Error("no database")));
    if (!stored)
      corelog::append(fmt::format("[core] saving \"always allow\" for {} `{}` in {} failed: {}", tool, pattern, key,
                                  stored.error().one_line()));
  }
  return taken->reply.send(ApprovalDecision{allow, always && allow, std::move(reason)});
}

}  // namespace server::frontend
}  // namespace tarnwick
