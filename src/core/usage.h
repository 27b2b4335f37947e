// Token usage and prices: booking each model call (a per-session, per-day
// total and one log row), the `usage` event, totals, costs, the usage panel
// JSON of the desktop page and the `/usage` report text.
//
// The event and the failure line leave through sinks the caller supplies
// (the engine's event bus and the core log), so this module depends on
// neither. The report's prompt and tool-list sizes come from providers the
// engine and the tools supply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "util/json.h"
#include "util/task.h"

namespace tarnwick::usage {

inline constexpr std::int64_t kDayMs = 86'400'000;

// The token counts of one model call.
struct Usage {
  std::uint64_t input = 0;
  std::uint64_t cached = 0;       // part of the prompt read from the provider's cache
  std::uint64_t cache_write = 0;  // part written to it
  std::uint64_t output = 0;
  bool operator==(const Usage&) const = default;
};

// A sum over rows of `usage`.
struct UsageTotals {
  std::uint64_t requests = 0;
  std::uint64_t input = 0;
  std::uint64_t cached = 0;
  std::uint64_t cache_write = 0;
  std::uint64_t output = 0;
  bool operator==(const UsageTotals&) const = default;
};

// One row of `usage_log`.
struct UsageLogRow {
  std::int64_t ts = 0;
  std::string session_id;  // empty for a call outside any chat
  std::string model;
  std::string purpose;
  std::uint64_t input = 0, cached = 0, cache_write = 0, output = 0;
};

// Prices of one million tokens of each kind (cache writes are not priced).
struct Price {
  double input = 0, cached = 0, output = 0;
  bool operator==(const Price&) const = default;
};

// The usage panel's accumulator.
struct Sum {
  std::uint64_t requests = 0, input = 0, cached = 0, cache_write = 0, output = 0;
  double cost = 0;             // over priced rows
  std::uint64_t unpriced = 0;  // rows whose model has no price
  void add(const UsageLogRow& row, const std::optional<double>& cost);
};

// The `usage` event: the call's counts and the session's new totals.
struct UsageEvent {
  std::string session_id;
  Usage last;
  UsageTotals session;
};

void to_json(ordered_json& j, const Usage& u);
void to_json(ordered_json& j, const UsageTotals& t);
void to_json(ordered_json& j, const Price& p);
void to_json(ordered_json& j, const Sum& s);
// {"type":"usage","session_id":...,"last":...,"session":...}
ordered_json event_json(const UsageEvent& e);

// Where a booking's results go. Both may be empty (the event is then
// dropped; the failure line goes to standard error).
struct UsageSinks {
  std::function<void(const UsageEvent&)> send_event;  // the event bus; a send without receivers is ignored
  std::function<void(std::string_view line)> log;      // the core log
  std::function<std::int64_t()> clock;                 // Unix ms; empty: db::now_ms (tests cross midnight)
};

// The purpose label of model calls made outside the agent loop, set around
// the call; read by `db::record_usage_scoped`. Without a scope the label is
// "chat" and there is no session.
class UsageScope {
 public:
  UsageScope(std::string purpose, std::optional<std::string> session_id);

 private:
  util::ContextScope scope_;
};

// Cost of one row: (non-cached input x in + cached x cached + output x out) / 1e6.
double row_cost(const UsageLogRow& row, const Price& p);

// The token form of the report: 999, 12.3K, 1.5M.
std::string token_form(std::uint64_t n);

// The UTC date of a day number: "YYYY-MM-DD".
std::string day_date(std::int64_t day);

// The usage panel: never fails (a failed query gives empty parts).
// `days` absent: everything; `now` in Unix ms.
ordered_json usage_panel_json(const db::Db& db, std::optional<std::int64_t> days, std::int64_t now);

// The price upsert of the settings page.
Result<void> set_price(const db::Db& db, const std::string& model, const Price& price);

// What the report needs from the engine and the tools.
struct ReportProviders {
  // The system prompt a run of the session would use.
  std::function<std::string(const std::string& session_id)> system_prompt;
  // The tool list a run of the session would offer, as a JSON array; nullopt
  // when it cannot be written.
  std::function<std::optional<json>(const std::string& session_id)> tool_list;
};

// The `/usage` report text for a chat.
std::string usage_report_text(const db::Db& db, const std::string& session_id,
                              const std::filesystem::path& data_dir, const ReportProviders& providers);

}  // namespace tarnwick::usage

namespace tarnwick::db {

// The totals over `usage` rows: of one session or all, of the last `days`
// days (today included; 0 or less: none) or all time. `today` is the
// current day number (now / 86,400,000).
Result<usage::UsageTotals> usage_totals(SQLite::Database& conn, const std::optional<std::string>& session,
                                        std::optional<std::int64_t> days);
Result<usage::UsageTotals> usage_totals_on(SQLite::Database& conn, const std::optional<std::string>& session,
                                           std::optional<std::int64_t> days, std::int64_t today);
Result<usage::UsageTotals> usage_totals(const Db& db, const std::optional<std::string>& session,
                                        std::optional<std::int64_t> days);

// The booking closure: the day's upsert, then the log row (each under its own
// lock hold), then the session's totals (all zeros when that read fails).
// Nothing for an empty session id.
Result<std::optional<usage::UsageTotals>> insert_usage(const Db& db, const std::string& purpose,
                                                       const std::string& session_id, const std::string& model,
                                                       const usage::Usage& u, std::int64_t now);

// Books one model call on the blocking pool and waits, then sends the
// `usage` event (only with a session id). A failure writes
// "[core] saving token usage failed: <error>" to the log sink; no event.
void record_usage(const Db& db, const usage::UsageSinks& sinks, const std::string& purpose,
                  const std::string& session_id, const std::string& model, const usage::Usage& u);

// The same with the purpose from the current UsageScope ("chat" without one)
// and, when `session_id` is empty, the scope's session.
void record_usage_scoped(const Db& db, const usage::UsageSinks& sinks, const std::string& session_id,
                         const std::string& model, const usage::Usage& u);

}  // namespace tarnwick::db
