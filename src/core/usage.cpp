#include "core/usage.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/sessions.h"

namespace tarnwick::usage {
namespace {

constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kI64Max : kI64Min;
  return r;
}
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kI64Max : kI64Min;
  return r;
}
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? kI64Min : kI64Max;
  return r;
}

// IEEE 754 totalOrder as an integer key: -NaN < -inf < ... < -0 < +0 < ... < inf < NaN.
// A plain < on costs is no strict weak order once a price is infinite or NaN.
std::int64_t total_order_key(double d) {
  std::int64_t i;
  std::memcpy(&i, &d, sizeof i);
  return i ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(i >> 63) >> 1);
}

// Maps keyed by text, looked up by string_view without a copy.
struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using SumMap = std::unordered_map<std::string, Sum, StringHash, std::equal_to<>>;

// Fixed-size loads: the compiler makes them single moves, where a copy of a
// variable length would be a library call.
std::uint64_t load8(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}
std::uint64_t load4(const char* p) {
  std::uint32_t w;
  std::memcpy(&w, p, 4);
  return w;
}

// A text's hash, word by word; the last word overlaps the one before it, so
// no byte outside the text is read.
std::uint64_t text_hash(std::string_view s) {
  const char* p = s.data();
  const std::size_t n = s.size();
  std::uint64_t h = (0x9E3779B97F4A7C15ull ^ n) * 0xFF51AFD7ED558CCDull;
  for (std::size_t i = 0; i + 8 < n; i += 8) {
    h = (h ^ load8(p + i)) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  std::uint64_t w = 0;
  if (n >= 8) {
    w = load8(p + n - 8);
  } else if (n >= 4) {
    w = load4(p) | (load4(p + n - 4) << 32);
  } else if (n > 0) {
    w = static_cast<unsigned char>(p[0]) | (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n / 2])) << 8) |
        (static_cast<std::uint64_t>(static_cast<unsigned char>(p[n - 1])) << 16);
  }
  // Murmur3's finaliser: every bit of the text reaches the low bits, which
  // pick the slot.
  h ^= w;
  h = (h ^ (h >> 33)) * 0xFF51AFD7ED558CCDull;
  h = (h ^ (h >> 33)) * 0xC4CEB9FE1A85EC53ull;
  return h ^ (h >> 33);
}

// Whether two texts hold the same bytes, compared a word at a time like
// `text_hash` reads them.
bool same_text(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load8(p + i) != load8(q + i)) return false;
    }
    return load8(p + n - 8) == load8(q + n - 8);
  }
  if (n >= 4) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

// Values keyed by N names while the panel's rows stream by: a few keys that
// repeat on every row, so an open-addressing table on a cheap word-wise hash,
// looked up with the row's texts in place. A key's names are kept inside its
// entry when they are short, so a lookup reads the slot and the entry and
// nothing else. Values never move once made (a deque holds them), so
// references stay valid.
template <std::size_t N, class V>
class NameTable {
 public:
  using Key = std::array<std::string_view, N>;
  class Entry {
   public:
    V value{};
    std::string_view name(std::size_t k) const {
      std::size_t at = 0;
      for (std::size_t i = 0; i < k; ++i) at += sizes_[i];
      return std::string_view(bytes() + at, sizes_[k]);
    }

   private:
    friend class NameTable;
    static constexpr std::size_t kInline = 48;
    const char* bytes() const { return spilled_.empty() ? inline_ : spilled_.data(); }
    void set(const Key& key) {
      std::size_t total = 0;
      for (std::size_t k = 0; k < N; ++k) {
        sizes_[k] = key[k].size();
        total += key[k].size();
      }
      if (total > kInline) spilled_.resize(total);
      char* out = total > kInline ? spilled_.data() : inline_;
      for (std::string_view part : key) out = std::copy(part.begin(), part.end(), out);
    }
    bool holds(const Key& key) const {
      const char* at = bytes();
      for (std::size_t k = 0; k < N; ++k) {
        if (!same_text(std::string_view(at, sizes_[k]), key[k])) return false;
        at += sizes_[k];
      }
      return true;
    }

    std::array<std::size_t, N> sizes_{};
    char inline_[kInline];  // the names one after another, when they fit
    std::string spilled_;   // otherwise here
  };

  V& slot(const Key& key) {
    bool made = false;
    return slot(key, made);
  }
  // `made` tells whether the key was new (its value is then V{}).
  V& slot(const Key& key, bool& made) {
    if (4 * (entries_.size() + 1) > 3 * slots_.size()) grow();
    // The names are hashed apart (their chains run side by side), then joined.
    std::uint64_t h = 0;
    for (std::string_view part : key) h = (h ^ text_hash(part)) * 0x9E3779B97F4A7C15ull + 1;
    h ^= h >> 32;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      Slot& s = slots_[i];
      if (s.entry == nullptr) {
        Entry& e = entries_.emplace_back();
        e.set(key);
        s = Slot{h, &e};
        made = true;
        return e.value;
      }
      if (s.hash == h && s.entry->holds(key)) {
        made = false;
        return s.entry->value;
      }
    }
  }

  std::deque<Entry>& entries() { return entries_; }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    Entry* entry = nullptr;  // null: empty
  };

  void grow() {
    std::vector<Slot> bigger(slots_.empty() ? 16 : slots_.size() * 2);
    const std::size_t mask = bigger.size() - 1;
    for (const Slot& s : slots_) {
      if (s.entry == nullptr) continue;
      std::size_t i = s.hash & mask;
      while (bigger[i].entry != nullptr) i = (i + 1) & mask;
      bigger[i] = s;
    }
    slots_ = std::move(bigger);
  }

  std::vector<Slot> slots_;  // size a power of two (or zero before the first slot)
  std::deque<Entry> entries_;
};

SumMap to_sum_map(NameTable<1, Sum>& t) {
  SumMap out;
  out.reserve(t.entries().size());
  for (auto& e : t.entries()) out.emplace(std::string(e.name(0)), e.value);
  return out;
}

void add_counts(Sum& s, std::uint64_t input, std::uint64_t cached, std::uint64_t cache_write, std::uint64_t output,
                const std::optional<double>& cost) {
  s.requests += 1;
  s.input += input;
  s.cached += cached;
  s.cache_write += cache_write;
  s.output += output;
  if (cost) {
    s.cost += *cost;
  } else {
    s.unpriced += 1;
  }
}

double cost_of(std::uint64_t input, std::uint64_t cached, std::uint64_t output, const Price& p) {
  const double non_cached = input >= cached ? static_cast<double>(input - cached) : 0.0;
  return (non_cached * p.input + static_cast<double>(cached) * p.cached + static_cast<double>(output) * p.output) /
         1'000'000.0;
}

// A prepared statement of the raw interface; failures throw like SQLiteCpp.
class RawStatement {
 public:
  RawStatement(sqlite3* h, const char* sql) : h_(h) {
    if (sqlite3_prepare_v2(h, sql, -1, &st_, nullptr) != SQLITE_OK) throw SQLite::Exception(h);
  }
  ~RawStatement() { sqlite3_finalize(st_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;
  sqlite3_stmt* get() const { return st_; }
  // True on a row, false when done.
  bool step() {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw SQLite::Exception(h_, rc);
  }

 private:
  sqlite3* h_;
  sqlite3_stmt* st_ = nullptr;
};

// A text column in place, through its value: one column access for the text
// and its length instead of two. SQLite calls such a value unprotected (read
// without its connection's mutex), which is safe here: the caller holds the
// connection alone (`lock_connection`), so no other thread uses it meanwhile.
std::string_view text_col(sqlite3_stmt* st, int i) {
  sqlite3_value* v = sqlite3_column_value(st, i);
  const auto* p = sqlite3_value_text(v);
  const int n = sqlite3_value_bytes(v);
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string_view();
}

std::uint64_t unsigned_col(sqlite3_stmt* st, int i) {
  const std::int64_t v = sqlite3_column_int64(st, i);
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

struct Group {
  std::string name;
  Sum sum;
};

// Cost descending, then input + output descending, then name ascending.
void sort_groups(std::vector<Group>& groups) {
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    auto ka = total_order_key(a.sum.cost), kb = total_order_key(b.sum.cost);
    if (ka != kb) return ka > kb;
    unsigned __int128 ta = static_cast<unsigned __int128>(a.sum.input) + a.sum.output;
    unsigned __int128 tb = static_cast<unsigned __int128>(b.sum.input) + b.sum.output;
    if (ta != tb) return ta > tb;
    return a.name < b.name;
  });
}

template <class Map>
std::vector<Group> groups_of(const Map& m) {
  std::vector<Group> out;
  out.reserve(m.size());
  for (const auto& [k, v] : m) out.push_back(Group{k, v});
  sort_groups(out);
  return out;
}

std::optional<std::string> session_title(SQLite::Database& conn, const std::string& id) {
  auto s = db::get_session(conn, id);
  if (!s || !*s) return std::nullopt;
  return (*s)->title;
}

util::TaskContext scoped_context(std::string purpose, std::optional<std::string> session_id) {
  util::TaskContext ctx = util::current_context();
  ctx.usage_purpose = std::move(purpose);
  ctx.usage_session = session_id.value_or(std::string());
  return ctx;
}

std::string report_row(std::string_view label, std::string_view requests, std::string_view input,
                       std::string_view cached, std::string_view output) {
  return fmt::format("  {:<12} {:>8} {:>9} {:>17} {:>9}\n", label, requests, input, cached, output);
}

std::string totals_row(std::string_view label, const UsageTotals& t) {
  std::uint64_t pct = t.input == 0 ? 0
                                   : static_cast<std::uint64_t>(static_cast<unsigned __int128>(t.cached) * 100 /
                                                                t.input);
  return report_row(label, std::to_string(t.requests), token_form(t.input),
                    fmt::format("{} ({}%)", token_form(t.cached), pct), token_form(t.output));
}

}  // namespace

void Sum::add(const UsageLogRow& row, const std::optional<double>& row_cost) {
  add_counts(*this, row.input, row.cached, row.cache_write, row.output, row_cost);
}

void to_json(ordered_json& j, const Usage& u) {
  j = ordered_json::object();
  j["input"] = u.input;
  j["cached"] = u.cached;
  j["cache_write"] = u.cache_write;
  j["output"] = u.output;
}

void to_json(ordered_json& j, const UsageTotals& t) {
  j = ordered_json::object();
  j["requests"] = t.requests;
  j["input"] = t.input;
  j["cached"] = t.cached;
  j["cache_write"] = t.cache_write;
  j["output"] = t.output;
}

void to_json(ordered_json& j, const Price& p) {
  j = ordered_json::object();
  j["input"] = p.input;
  j["cached"] = p.cached;
  j["output"] = p.output;
}

void to_json(ordered_json& j, const Sum& s) {
  j = ordered_json::object();
  j["requests"] = s.requests;
  j["input"] = s.input;
  j["cached"] = s.cached;
  j["cache_write"] = s.cache_write;
  j["output"] = s.output;
  j["cost"] = s.cost;
  j["unpriced"] = s.unpriced;
}

ordered_json event_json(const UsageEvent& e) {
  ordered_json j = ordered_json::object();
  j["type"] = "usage";
  j["session_id"] = e.session_id;
  j["last"] = e.last;
  j["session"] = e.session;
  return j;
}

UsageScope::UsageScope(std::string purpose, std::optional<std::string> session_id)
    : scope_(scoped_context(std::move(purpose), std::move(session_id))) {}

double row_cost(const UsageLogRow& row, const Price& p) { return cost_of(row.input, row.cached, row.output, p); }

std::string token_form(std::uint64_t n) {
  if (n < 1000) return std::to_string(n);
  if (n < 1'000'000) return fmt::format("{:.1f}K", static_cast<double>(n) / 1000.0);
  return fmt::format("{:.1f}M", static_cast<double>(n) / 1'000'000.0);
}

std::string day_date(std::int64_t day) {
  // Days since 1970-01-01 to a proleptic Gregorian date (civil_from_days).
  std::int64_t z = day + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
  return fmt::format("{:04}-{:02}-{:02}", y, m, d);
}

Result<void> set_price(const db::Db& db, const std::string& model, const Price& price) {
  auto conn = db::lock_connection(db);
  return db::guarded([&]() -> Result<void> {
    SQLite::Statement st(*conn,
                         "INSERT INTO prices (model, input, cached, output) VALUES (?1, ?2, ?3, ?4) "
                         "ON CONFLICT (model) DO UPDATE SET input = ?2, cached = ?3, output = ?4");
    st.bind(1, model);
    st.bind(2, price.input);
    st.bind(3, price.cached);
    st.bind(4, price.output);
    st.exec();
    return {};
  });
}

namespace {

using PriceMap = std::unordered_map<std::string, Price, StringHash, std::equal_to<>>;
using CostedRow = std::pair<UsageLogRow, std::optional<double>>;

// Prices first: each row's cost is computed as the rows stream by. A failed
// query gives no prices.
PriceMap read_prices(const db::Db& db) {
  PriceMap prices;
  auto conn = db::lock_connection(db);
  auto r = db::guarded([&]() -> Result<void> {
    SQLite::Statement st(*conn, "SELECT model, input, cached, output FROM prices");
    while (st.executeStep()) {
      prices[st.getColumn(0).getString()] =
          Price{st.getColumn(1).getDouble(), st.getColumn(2).getDouble(), st.getColumn(3).getDouble()};
    }
    return {};
  });
  if (!r) prices.clear();
  return prices;
}

// The window's rows summed by day, model, purpose and session, and its
// newest 100 rows, newest first. A failed query gives no rows.
struct PanelSums {
  Sum total;
  std::map<std::int64_t, Sum> by_day;
  SumMap by_model, by_purpose, by_session;
  std::vector<CostedRow> recent;
  std::optional<std::int64_t> first_row_day;
  bool read = false;  // both queries ran to the end
};

PanelSums sum_usage_rows(const db::Db& db, std::int64_t since, const PriceMap& prices) {
  PanelSums sums;
  auto conn = db::lock_connection(db);
  auto r = db::guarded([&]() -> Result<void> {
    // The raw interface: this loop runs once per logged request and is the
    // panel's whole cost, so it reads columns in place without copies.
    sqlite3* h = conn->getHandle();
    RawStatement st(h,
                    "SELECT ts, session_id, model, purpose, input, cached, cache_write, output "
                    "FROM usage_log WHERE ts >= ?1 ORDER BY ts, id");
    sqlite3_bind_int64(st.get(), 1, since);
    std::int64_t last_day = 0;
    Sum* day_sum = nullptr;
    NameTable<1, Sum> by_model, by_purpose, by_session;
    // One lookup per row: the row's chat, model and purpose together lead to
    // their three sums and the model's price. A group counts its rows'
    // tokens itself and hands them on once at the end (integers sum the same
    // in any order); costs are doubles, whose sums depend on their order, so
    // each row's cost goes into its five sums as the rows come, in `(ts, id)`
    // order.
    struct RowGroup {
      Sum* session = nullptr;
      Sum* model = nullptr;
      Sum* purpose = nullptr;
      const Price* price = nullptr;  // null: the model has no price
      Sum counts;                    // the group's rows; its cost is not used
    };
    NameTable<3, RowGroup> groups;
    while (st.step()) {
      sqlite3_stmt* row = st.get();
      const std::int64_t ts = sqlite3_column_int64(row, 0);
      const std::uint64_t input = unsigned_col(row, 4), cached = unsigned_col(row, 5),
                          cache_write = unsigned_col(row, 6), output = unsigned_col(row, 7);
      const std::string_view session = text_col(row, 1), model = text_col(row, 2), purpose = text_col(row, 3);
      bool made = false;
      RowGroup& group = groups.slot({session, model, purpose}, made);
      if (made) {
        group.session = &by_session.slot({session});
        group.model = &by_model.slot({model});
        group.purpose = &by_purpose.slot({purpose});
        if (auto it = prices.find(model); it != prices.end()) group.price = &it->second;
      }
      const std::int64_t day = floor_div(ts, kDayMs);
      if (day_sum == nullptr || day != last_day) {
        day_sum = &sums.by_day[day];
        last_day = day;
        if (!sums.first_row_day) sums.first_row_day = day;  // rows come oldest first
      }
      for (Sum* sum : {&group.counts, day_sum}) {
        sum->requests += 1;
        sum->input += input;
        sum->cached += cached;
        sum->cache_write += cache_write;
        sum->output += output;
      }
      if (group.price != nullptr) {
        const double cost = cost_of(input, cached, output, *group.price);
        for (Sum* sum : {&sums.total, day_sum, group.model, group.purpose, group.session}) sum->cost += cost;
      } else {
        day_sum->unpriced += 1;
      }
    }
    for (auto& e : groups.entries()) {
      const RowGroup& g = e.value;
      for (Sum* sum : {&sums.total, g.model, g.purpose, g.session}) {
        sum->requests += g.counts.requests;
        sum->input += g.counts.input;
        sum->cached += g.counts.cached;
        sum->cache_write += g.counts.cache_write;
        sum->output += g.counts.output;
        if (g.price == nullptr) sum->unpriced += g.counts.requests;
      }
    }
    sums.by_model = to_sum_map(by_model);
    sums.by_purpose = to_sum_map(by_purpose);
    sums.by_session = to_sum_map(by_session);
    // The newest 100 rows of the same window, newest first.
    RawStatement last(h,
                      "SELECT ts, session_id, model, purpose, input, cached, cache_write, output "
                      "FROM usage_log WHERE ts >= ?1 ORDER BY ts DESC, id DESC LIMIT 100");
    sqlite3_bind_int64(last.get(), 1, since);
    while (last.step()) {
      sqlite3_stmt* row = last.get();
      UsageLogRow lr{sqlite3_column_int64(row, 0), std::string(text_col(row, 1)), std::string(text_col(row, 2)),
                     std::string(text_col(row, 3)), unsigned_col(row, 4), unsigned_col(row, 5),
                     unsigned_col(row, 6), unsigned_col(row, 7)};
      std::optional<double> cost;
      if (auto it = prices.find(lr.model); it != prices.end()) cost = row_cost(lr, it->second);
      sums.recent.emplace_back(std::move(lr), cost);
    }
    sums.read = true;
    return {};
  });
  if (!r) sums = PanelSums{};
  return sums;
}

// Daily series, at most 366 days, from the window's first day (or the
// first row's, without a window) to today.
ordered_json daily_series(const PanelSums& sums, std::optional<std::int64_t> start, std::int64_t today) {
  ordered_json daily = ordered_json::array();
  std::int64_t first = start ? *start : sums.first_row_day.value_or(today);
  first = std::max(first, sat_sub(today, 365));
  for (std::int64_t d = first; d <= today; ++d) {
    ordered_json e = ordered_json::object();
    e["day"] = day_date(d);
    auto it = sums.by_day.find(d);
    e["sum"] = it == sums.by_day.end() ? Sum{} : it->second;
    daily.push_back(std::move(e));
  }
  return daily;
}

ordered_json named_list(const SumMap& m) {
  ordered_json arr = ordered_json::array();
  for (auto& g : groups_of(m)) {
    ordered_json e = ordered_json::object();
    e["name"] = g.name;
    e["sum"] = g.sum;
    arr.push_back(std::move(e));
  }
  return arr;
}

// The 15 costliest chats with their titles.
ordered_json chat_list(SQLite::Database& conn, const SumMap& by_session) {
  auto chat_groups = groups_of(by_session);
  if (chat_groups.size() > 15) chat_groups.resize(15);
  ordered_json chats = ordered_json::array();
  for (auto& g : chat_groups) {
    ordered_json e = ordered_json::object();
    e["id"] = g.name;
    e["sum"] = g.sum;
    if (g.name.empty()) {
      e["title"] = "Outside a chat (planning, summaries)";
    } else {
      e["title"] = session_title(conn, g.name).value_or("Deleted chat");
    }
    chats.push_back(std::move(e));
  }
  return chats;
}

// The newest rows with their chats' titles.
ordered_json recent_list(SQLite::Database& conn, const std::vector<CostedRow>& recent) {
  ordered_json recent_json = ordered_json::array();
  std::unordered_map<std::string, std::string> titles;
  for (const auto& [row, cost] : recent) {
    if (titles.count(row.session_id)) continue;
    if (auto t = session_title(conn, row.session_id)) titles.emplace(row.session_id, std::move(*t));
  }
  for (const auto& [row, cost] : recent) {
    ordered_json e = ordered_json::object();  // keys in sorted order
    e["cached"] = row.cached;
    auto t = titles.find(row.session_id);
    e["chat"] = t == titles.end() ? std::string() : t->second;
    e["cost"] = cost && std::isfinite(*cost) ? ordered_json(*cost) : ordered_json(nullptr);
    e["input"] = row.input;
    e["model"] = row.model;
    e["output"] = row.output;
    e["purpose"] = row.purpose;
    e["ts"] = row.ts;
    recent_json.push_back(std::move(e));
  }
  return recent_json;
}

// Every priced or logged model (from time 0 on) with its price (null when it
// has none). A window that starts at 0 or later already named the models of
// its rows, so only the rows before it are read again.
ordered_json price_list(SQLite::Database& conn, const PriceMap& prices, const PanelSums& sums, std::int64_t since) {
  ordered_json list = ordered_json::array();
  std::set<std::string> models;
  const bool window_known = sums.read && since >= 0;
  if (window_known) {
    for (const auto& [m, s] : sums.by_model) models.insert(m);
  }
  auto r = db::guarded([&]() -> Result<void> {
    SQLite::Statement st(conn, window_known ? "SELECT DISTINCT model FROM usage_log WHERE ts >= 0 AND ts < ?1"
                                            : "SELECT DISTINCT model FROM usage_log WHERE ts >= 0");
    if (window_known) st.bind(1, since);
    while (st.executeStep()) models.insert(st.getColumn(0).getString());
    return {};
  });
  if (!r) models.clear();  // a failure lists only the priced models
  for (const auto& [m, p] : prices) models.insert(m);
  for (const auto& m : models) {
    ordered_json e = ordered_json::object();
    e["model"] = m;
    auto it = prices.find(m);
    e["price"] = it == prices.end() ? ordered_json(nullptr) : ordered_json(it->second);
    list.push_back(std::move(e));
  }
  return list;
}

// Requests the totals count beyond the summed rows (older than the window's
// rows), capped at the largest 64-bit integer.
std::int64_t older_request_count(SQLite::Database& conn, std::optional<std::int64_t> days, std::int64_t today,
                                 const Sum& total) {
  auto totals = db::usage_totals_on(conn, std::nullopt, days, today);
  if (!totals || totals->requests <= total.requests) return 0;
  const std::uint64_t diff = totals->requests - total.requests;
  return diff > static_cast<std::uint64_t>(kI64Max) ? kI64Max : static_cast<std::int64_t>(diff);
}

}  // namespace

ordered_json usage_panel_json(const db::Db& db, std::optional<std::int64_t> days, std::int64_t now) {
  const std::int64_t today = floor_div(now, kDayMs);
  std::optional<std::int64_t> start;
  std::int64_t since = 0;
  if (days) {
    start = sat_add(sat_sub(today, std::max<std::int64_t>(*days, 1)), 1);
    since = sat_mul(*start, kDayMs);
  }
  const PriceMap prices = read_prices(db);
  const PanelSums sums = sum_usage_rows(db, since, prices);

  ordered_json chats, recent, priced;
  std::int64_t older_requests = 0;
  {
    auto conn = db::lock_connection(db);
    chats = chat_list(*conn, sums.by_session);
    recent = recent_list(*conn, sums.recent);
    priced = price_list(*conn, prices, sums, since);
    older_requests = older_request_count(*conn, days, today, sums.total);
  }

  // Outer keys in sorted order.
  ordered_json out = ordered_json::object();
  out["chats"] = std::move(chats);
  out["daily"] = daily_series(sums, start, today);
  out["days"] = days ? ordered_json(*days) : ordered_json(nullptr);
  out["models"] = named_list(sums.by_model);
  out["older_requests"] = older_requests;
  out["prices"] = std::move(priced);
  out["purposes"] = named_list(sums.by_purpose);
  out["recent"] = std::move(recent);
  out["total"] = sums.total;
  return out;
}

std::string usage_report_text(const db::Db& db, const std::string& session_id, const std::filesystem::path& data_dir,
                              const ReportProviders& providers) {
  auto totals = [&](const std::optional<std::string>& session, std::optional<std::int64_t> days) {
    auto r = db::usage_totals(db, session, days);
    return r ? *r : UsageTotals{};
  };
  const UsageTotals chat = totals(session_id, std::nullopt);
  const UsageTotals week = totals(std::nullopt, 7);
  const UsageTotals all = totals(std::nullopt, std::nullopt);

  std::string out = "Token usage (cached = read from the provider's prompt cache)\n";
  out += report_row("", "requests", "input", "cached", "output");
  out += totals_row("This chat", chat);
  out += totals_row("Last 7 days", week);
  out += totals_row("All time", all);

  if (week.requests == 0) {
    out += "No model calls recorded yet.";
  } else if (week.cached == 0 && week.requests >= 3) {
    out +=
        "No cache reads reported. Either the provider does not cache prompts, does not report it, or (Anthropic "
        "models) needs `prompt_cache = \"on\"` under [provider].";
  } else {
    out += fmt::format(
        "Cached input is billed at a fraction of the normal price (Anthropic about 10%, OpenAI and DeepSeek 10-50%). "
        "Output ({} tokens this week) is never cached.",
        token_form(week.output));
  }

  std::uint64_t prompt_tokens = 0;
  if (providers.system_prompt) prompt_tokens = providers.system_prompt(session_id).size() / 4;
  std::uint64_t tool_tokens = 0;
  std::size_t tool_count = 0;
  if (providers.tool_list) {
    if (auto tools = providers.tool_list(session_id)) {
      tool_tokens = util::json::dump(*tools).size() / 4;
      tool_count = tools->is_array() ? tools->size() : 0;
    }
  }
  out += fmt::format(
      "\nEach request of this chat starts with about {} tokens before the conversation: instructions {}, tool list {} "
      "({} tools).",
      token_form(prompt_tokens + tool_tokens), token_form(prompt_tokens), token_form(tool_tokens), tool_count);
  out += fmt::format("\nEvery request is logged in {} (cached share, and whether it started like the one before).",
                     (data_dir / "cache.log").string());
  return out;
}

}  // namespace tarnwick::usage

namespace tarnwick::db {

namespace {

// `usage_totals_on` with the statement taken from `cache` when there is one.
Result<usage::UsageTotals> totals_with(SQLite::Database& conn, StatementCache* cache,
                                       const std::optional<std::string>& session, std::optional<std::int64_t> days,
                                       std::int64_t today) {
  return guarded([&]() -> Result<usage::UsageTotals> {
    StatementUse st(conn, cache,
                    "SELECT COALESCE(SUM(requests),0), COALESCE(SUM(input),0), COALESCE(SUM(cached),0), "
                    "COALESCE(SUM(cache_write),0), COALESCE(SUM(output),0) "
                    "FROM usage WHERE day >= ?1 AND (?2 IS NULL OR session_id = ?2)");
    std::int64_t from = std::numeric_limits<std::int64_t>::min();
    if (days) {
      // today - days + 1 without overflow for any days.
      std::int64_t r;
      if (__builtin_sub_overflow(today, *days, &r)) {
        from = *days > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
      } else if (__builtin_add_overflow(r, 1, &from)) {
        from = std::numeric_limits<std::int64_t>::max();
      }
    }
    st->bind(1, from);
    if (session) {
      st->bind(2, *session);
    } else {
      st->bind(2);
    }
    usage::UsageTotals t;
    if (st->executeStep()) {
      auto get = [&](int i) {
        std::int64_t v = st->getColumn(i).getInt64();
        return v < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(v);
      };
      t = usage::UsageTotals{get(0), get(1), get(2), get(3), get(4)};
    }
    return t;
  });
}

}  // namespace

Result<usage::UsageTotals> usage_totals_on(SQLite::Database& conn, const std::optional<std::string>& session,
                                           std::optional<std::int64_t> days, std::int64_t today) {
  return totals_with(conn, nullptr, session, days, today);
}

Result<usage::UsageTotals> usage_totals(SQLite::Database& conn, const std::optional<std::string>& session,
                                        std::optional<std::int64_t> days) {
  return usage_totals_on(conn, session, days, now_ms() / usage::kDayMs);
}

Result<usage::UsageTotals> usage_totals(const Db& db, const std::optional<std::string>& session,
                                        std::optional<std::int64_t> days) {
  auto conn = lock_connection(db);
  return usage_totals(*conn, session, days);
}

Result<std::optional<usage::UsageTotals>> insert_usage(const Db& db, const std::string& purpose,
                                                       const std::string& session_id, const std::string& model,
                                                       const usage::Usage& u, std::int64_t now) {
  auto sql = [](std::uint64_t v) {
    return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
               ? std::numeric_limits<std::int64_t>::max()
               : static_cast<std::int64_t>(v);
  };
  {
    auto conn = lock_connection(db);
    TRY_VOID(guarded([&]() -> Result<void> {
      StatementUse st(*conn, &conn.statements(),
                      "INSERT INTO usage (session_id, day, requests, input, cached, cache_write, output) "
                      "VALUES (?1, ?2, 1, ?3, ?4, ?5, ?6) "
                      "ON CONFLICT (session_id, day) DO UPDATE SET "
                      "requests = requests + 1, input = input + ?3, cached = cached + ?4, "
                      "cache_write = cache_write + ?5, output = output + ?6");
      st->bind(1, session_id);
      st->bind(2, now / usage::kDayMs);
      st->bind(3, sql(u.input));
      st->bind(4, sql(u.cached));
      st->bind(5, sql(u.cache_write));
      st->bind(6, sql(u.output));
      st->exec();
      return {};
    }));
  }
  {
    auto conn = lock_connection(db);
    TRY_VOID(guarded([&]() -> Result<void> {
      StatementUse st(*conn, &conn.statements(),
                      "INSERT INTO usage_log (ts, session_id, model, purpose, input, cached, cache_write, output) "
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      st->bind(1, now);
      st->bind(2, session_id);
      st->bind(3, model);
      st->bind(4, purpose);
      st->bind(5, sql(u.input));
      st->bind(6, sql(u.cached));
      st->bind(7, sql(u.cache_write));
      st->bind(8, sql(u.output));
      st->exec();
      return {};
    }));
  }
  if (session_id.empty()) return std::optional<usage::UsageTotals>();
  auto conn = lock_connection(db);
  auto totals = totals_with(*conn, &conn.statements(), session_id, std::nullopt, now / usage::kDayMs);
  return std::optional<usage::UsageTotals>(totals ? *totals : usage::UsageTotals{});
}

void record_usage(const Db& db, const usage::UsageSinks& sinks, const std::string& purpose,
                  const std::string& session_id, const std::string& model, const usage::Usage& u) {
  auto booked = run([db, purpose, session_id, model, u, clock = sinks.clock]() {
    return insert_usage(db, purpose, session_id, model, u, clock ? clock() : now_ms());
  });
  if (!booked) {
    std::string line = fmt::format("[core] saving token usage failed: {}", booked.error().one_line());
    if (sinks.log) {
      sinks.log(line);
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
    return;
  }
  if (*booked && sinks.send_event) sinks.send_event(usage::UsageEvent{session_id, u, **booked});
}

void record_usage_scoped(const Db& db, const usage::UsageSinks& sinks, const std::string& session_id,
                         const std::string& model, const usage::Usage& u) {
  const auto& ctx = util::current_context();
  const std::string purpose = ctx.usage_purpose.empty() ? std::string("chat") : ctx.usage_purpose;
  const std::string session = session_id.empty() ? ctx.usage_session : session_id;
  record_usage(db, sinks, purpose, session, model, u);
}

}  // namespace tarnwick::db
