#include "engine/frontend_calls.h"

#include <tuple>

#include <fmt/format.h>

#include "core/core_log.h"
#include "core/sessions.h"
#include "core/todo.h"

namespace tarnwick::server::frontend {

std::vector<ServerEvent> pending_approval_events(const CoreState& core) {
  std::vector<ServerEvent> out;
  std::lock_guard lk(core.approvals_mu);
  out.reserve(core.pending_approvals.size());
  for (const auto& [id, p] : core.pending_approvals) out.push_back(p.event);
  return out;
}

std::vector<std::string> set_permission_mode(CoreState& core, PermissionMode mode) {
  // Stored before the table is drained: in the reverse order, an approval raised in between under
  // the old mode would stay pending.
  core.permission_mode.exchange(static_cast<std::uint8_t>(mode));
  if (mode != PermissionMode::turbo) return {};
  std::vector<std::pair<std::string, PendingApproval>> taken;
  {
    std::lock_guard lk(core.approvals_mu);
    taken.swap(core.pending_approvals);
  }
  std::vector<std::string> ids;
  for (auto& [id, p] : taken) {
    p.reply.send(ApprovalDecision{true, false, "turbo"});  // a call that stopped waiting never reads it
    ids.push_back(id);
  }
  return ids;
}

void forget_session(CoreState& core, const std::string& session_id) {
  std::apply([&](auto&... table) { (table.erase(session_id), ...); }, core.per_session_tables());
  core.workspace_roots.forget(session_id);
  for (const auto& hook : core.forget_hooks) hook(session_id);
}

Result<bool> delete_chat(CoreState& core, const db::Db& db, const std::string& session_id, std::string_view log_area) {
  auto deleted = db::delete_session(db, session_id);
  // A database error or an unknown chat returns here unchanged, so in-memory state is dropped only
  // after the stored records are gone.
  if (!deleted || !*deleted) return deleted;
  forget_session(core, session_id);
  if (auto t = db::delete_todos(core.todos, session_id); !t)
    corelog::append(fmt::format("{} deleting the todos of {} failed: {}", log_area, session_id, t.error().one_line()));
  return true;
}

}  // namespace tarnwick::server::frontend
