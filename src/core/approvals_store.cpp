/*
 * Keeps remembered approvals in SQLite and answers whether a tool and pattern pair is remembered
 * for a workspace. Each free function holds the connection lock until it returns and runs its one
 * statement inside `guarded`. `RememberedApprovals` copies its workspace's pairs into a set at the
 * first lookup and answers from that set afterwards, so rows changed later do not show in the same
 * instance.
 */
#include "core/approvals_store.h"

#include "util/ids.h"

namespace tarnwick::db {

Result<std::vector<ApprovalRow>> approval_rows(const Db& db, const std::string& workspace) {
  auto conn = lock_connection(db);
  return guarded([&]() -> Result<std::vector<ApprovalRow>> {
    // `rowid` settles the order of rows that share a `created_at`.
    StatementUse st(*conn, &conn.statements(),
                    "SELECT tool, pattern FROM approvals WHERE workspace=?1 ORDER BY created_at, rowid");
    st->bind(1, workspace);
    std::vector<ApprovalRow> out;
    while (st->executeStep()) out.push_back(ApprovalRow{st->getColumn(0).getString(), st->getColumn(1).getString()});
    return out;
  });
}

Result<void> insert_approval(const Db& db, const std::string& workspace, const std::string& tool,
                             const std::string& pattern) {
  auto conn = lock_connection(db);
  return guarded([&]() -> Result<void> {
    SQLite::Statement st(*conn,
                         "INSERT OR IGNORE INTO approvals (id, workspace, tool, pattern, scope, created_at) "
                         "VALUES (?1,?2,?3,?4,?5,?6)");
    // When the insert is ignored, this new id is discarded and the stored row keeps its own id and
    // time.
    st.bind(1, new_id(kApprovalPrefix));
    st.bind(2, workspace);
    st.bind(3, tool);
    st.bind(4, pattern);
    st.bind(5, "session");
    st.bind(6, static_cast<std::int64_t>(now_ms()));
    st.exec();
    return {};
  });
}

Result<std::int64_t> clear_approvals(const Db& db, const std::string& workspace) {
  auto conn = lock_connection(db);
  return guarded([&]() -> Result<std::int64_t> {
    SQLite::Statement st(*conn, "DELETE FROM approvals WHERE workspace=?1");
    st.bind(1, workspace);
    // `exec` gives the number of rows changed; 0 is still a success.
    return static_cast<std::int64_t>(st.exec());
  });
}

Result<void> delete_approval(const Db& db, const std::string& workspace, const std::string& tool,
                             const std::string& pattern) {
  auto conn = lock_connection(db);
  return guarded([&]() -> Result<void> {
    SQLite::Statement st(*conn, "DELETE FROM approvals WHERE workspace=?1 AND tool=?2 AND pattern=?3");
    st.bind(1, workspace);
    st.bind(2, tool);
    st.bind(3, pattern);
    // The row count is dropped, so deleting a pair that is not stored also succeeds.
    st.exec();
    return {};
  });
}

}  // namespace tarnwick::db

namespace tarnwick::permissions {
namespace {
// The length marks where the tool ends: ("ab", "c") gives "2:abc" and ("a", "bc") gives "1:abc",
// while plain joining would make both "abc".
std::string pair_key(std::string_view tool, std::string_view pattern) {
  std::string k = std::to_string(tool.size());
  k += ':';
  k += tool;
  k += pattern;
  return k;
}
}  // namespace

bool RememberedApprovals::load_remembered(std::string_view tool, std::string_view pattern) {
  if (!loaded_) {
    // Set before the read, so a failed read is not tried again by this instance.
    loaded_ = true;
    if (db_.conn) {
      auto conn = db::lock_connection(db_);
      (void)db::guarded([&]() -> Result<void> {
        db::StatementUse st(*conn, &conn.statements(), "SELECT tool, pattern FROM approvals WHERE workspace=?1");
        st->bind(1, workspace_);
        while (st->executeStep())
          pairs_.insert(pair_key(st->getColumn(0).getString(), st->getColumn(1).getString()));
        return {};
      });
    }
  }
  return pairs_.count(pair_key(tool, pattern)) != 0;
}

}  // namespace tarnwick::permissions
