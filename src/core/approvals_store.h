// The remembered "always allow" answers: rows of the `approvals` table, one
// per (workspace key, tool, pattern).
//
// The statements take the connection lock for one statement each; they are
// blocking and run on the caller's thread. `RememberedApprovals` is the
// per-decision view the permission check consults: it reads its workspace's
// rows once, at the first lookup, so an answer stored or taken back a moment
// earlier counts at the next call. One instance belongs to one decision and
// one thread.
#pragma once
#include <cstdint>
#include <optional>
#include <unordered_set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"
#include "util/error.h"

namespace tarnwick::db {

struct ApprovalRow {
  std::string tool;
  std::string pattern;
  bool operator==(const ApprovalRow&) const = default;
};

// The workspace's rows in the order they were stored.
Result<std::vector<ApprovalRow>> approval_rows(const Db& db, const std::string& workspace);
// INSERT OR IGNORE: a pair already stored keeps its row. Scope "session".
Result<void> insert_approval(const Db& db, const std::string& workspace, const std::string& tool,
                             const std::string& pattern);
// The number of rows deleted.
Result<std::int64_t> clear_approvals(const Db& db, const std::string& workspace);
Result<void> delete_approval(const Db& db, const std::string& workspace, const std::string& tool,
                             const std::string& pattern);

}  // namespace tarnwick::db

namespace tarnwick::permissions {

// The remembered answers of one workspace for one decision.
class RememberedApprovals {
 public:
  RememberedApprovals(db::Db db, std::string workspace_key)
      : db_(std::move(db)), workspace_(std::move(workspace_key)) {}
  // Whether exactly this pair is remembered. A database failure counts as
  // nothing remembered: the call then asks.
  bool load_remembered(std::string_view tool, std::string_view pattern);
  bool loaded() const { return loaded_; }

 private:
  db::Db db_;
  std::string workspace_;
  bool loaded_ = false;
  // Each pair as its tool's length, ":", the tool and the pattern: exact and unambiguous.
  std::unordered_set<std::string> pairs_;
};

}  // namespace tarnwick::permissions
