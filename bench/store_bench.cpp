// The local store's hot paths: message appends (one writer, eight writers
// on eight sessions, eight writers on one session), loading a long session
// with large tool outputs, and the usage panel over a large log.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "core/usage.h"
#include "bench_fixtures.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

// A store in a temp folder that lives for the benchmark program.
struct BenchStore {
  fs::path dir;
  db::Db db;
  BenchStore() {
    std::string tmpl = (fs::temp_directory_path() / "tarnwick-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    dir = tmpl;
    auto d = db::open_store(dir);
    if (!d) throw std::runtime_error(d.error().one_line());
    db = *d;
  }
  ~BenchStore() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::vector<db::Part> turn(int i) {
  return {db::Part::text(fmt::format("message {} {}", i, std::string(200, 'x'))),
          db::Part::tool_call(fmt::format("call_{}", i), "read", ordered_json{{"path", "src/main.cpp"}})};
}

void BM_AppendOneSession(benchmark::State& state) {
  BenchStore s;
  auto ses = *db::create_session(s.db, "bench");
  int i = 0;
  for (auto _ : state) {
    auto m = db::append_message(s.db, ses.id, "assistant", turn(i++));
    if (!m) state.SkipWithError(m.error().one_line().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendOneSession)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Eight threads; arg 0: each on its own session, arg 1: all on one session.
void BM_AppendEightWriters(benchmark::State& state) {
  static std::unique_ptr<BenchStore> store;
  static std::vector<std::string> sessions;
  if (state.thread_index() == 0) {
    store = std::make_unique<BenchStore>();
    sessions.clear();
    for (int t = 0; t < state.threads(); ++t) sessions.push_back(db::create_session(store->db, "bench")->id);
  }
  // The benchmark library starts the timed loop of all threads together,
  // after thread 0's setup above.
  int i = 0;
  for (auto _ : state) {
    const std::string& ses = sessions[state.range(0) == 1 ? 0 : state.thread_index()];
    auto m = db::with_db(store->db, [&](const db::Db& d) { return db::append_message(d, ses, "assistant", turn(i)); });
    ++i;
    if (!m) state.SkipWithError(m.error().one_line().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AppendEightWriters)->Arg(0)->Arg(1)->Threads(8)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 10,000 messages; one in a hundred carries a 1 MB tool output.
void BM_LoadLongSession(benchmark::State& state) {
  BenchStore s;
  auto ses = *db::create_session(s.db, "long");
  {
    auto conn = db::lock_connection(s.db);
    conn->exec("BEGIN");
    const std::string big(1 << 20, 'o');
    for (int i = 0; i < 10'000; ++i) {
      std::vector<db::Part> parts =
          i % 100 == 0 ? std::vector<db::Part>{db::Part::tool_result(fmt::format("call_{}", i), big, false)} : turn(i);
      SQLite::Statement st(*conn, "INSERT INTO messages (id, session_id, role, parts, created_at) VALUES (?1,?2,?3,?4,?5)");
      st.bind(1, db::new_id("msg"));
      st.bind(2, ses.id);
      st.bind(3, i % 100 == 0 ? "tool" : "assistant");
      st.bind(4, db::serialize_parts(parts));
      st.bind(5, static_cast<std::int64_t>(i));
      st.exec();
    }
    conn->exec("COMMIT");
  }
  for (auto _ : state) {
    auto loaded = db::load_messages(s.db, ses.id);
    if (!loaded || loaded->size() != 10'000) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_LoadLongSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The usage panel over 200,000 log rows in 50 chats, 6 models, 30 days.
void BM_UsagePanel(benchmark::State& state) {
  BenchStore s;
  const std::int64_t now = db::now_ms();
  benchsupport::fill_usage_log(s.db, now);
  const std::optional<std::int64_t> days = state.range(0) == 0 ? std::nullopt : std::optional<std::int64_t>(state.range(0));
  for (auto _ : state) {
    auto panel = usage::usage_panel_json(s.db, days, now);
    benchmark::DoNotOptimize(panel);
  }
}
BENCHMARK(BM_UsagePanel)->Arg(0)->Arg(7)->Arg(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace tarnwick

BENCHMARK_MAIN();
