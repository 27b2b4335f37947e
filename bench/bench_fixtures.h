// Data sets shared by the benchmarks that measure the same path: the
// 100,000-file tree that `grep` searches and the usage log that the usage
// panel sums, so the speed table and the per-area benchmarks measure one
// thing.
//
// Thread-safety: the benchmarks' own thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/db.h"
#include "core/usage.h"
#include "bench_repo.h"

namespace benchsupport {

// 100 folders x 10 sub-folders x 100 files of 20 lines each; "*.o" files and
// one sub-folder in ten are ignored. One file in 1000 holds the literal
// "MARKER_LITERAL_TEXT" and one in 700 a line `needle_\w+` finds.
inline void generate_grep_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  const auto spit = [](const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; };
  fs::create_directories(root);
  spit(root / ".gitignore", "*.o\n/d*/s9/\n");
  std::string body;
  for (int l = 0; l < 20; ++l) body += fmt::format("    let value_{} = compute(input, {}); // plain line\n", l, l);
  int n = 0;
  for (int d = 0; d < 100; ++d) {
    for (int s = 0; s < 10; ++s) {
      fs::path dir = root / fmt::format("d{:03}", d) / fmt::format("s{}", s);
      fs::create_directories(dir);
      for (int f = 0; f < 100; ++f, ++n) {
        std::string text = body;
        if (n % 1000 == 7) text += "    // MARKER_LITERAL_TEXT here\n";
        if (n % 700 == 3) text += fmt::format("fn needle_{}(x: u32) -> u32 {{ x }}\n", n);
        spit(dir / fmt::format("f{:03}.{}", f, f % 10 == 0 ? "o" : "rs"), text);
      }
    }
  }
}

// 200,000 usage rows in 50 chats, 6 models (5 of them priced) and two
// purposes, spread over the 30 days before `now`.
inline void fill_usage_log(const tarnwick::db::Db& store, std::int64_t now) {
  using namespace tarnwick;
  {
    auto conn = db::lock_connection(store);
    conn->exec("BEGIN");
    for (int c = 0; c < 50; ++c) {
      SQLite::Statement st(*conn, "INSERT INTO sessions (id, title, created_at, updated_at) VALUES (?1, ?2, 1, 1)");
      st.bind(1, fmt::format("ses_{:016x}", c));
      st.bind(2, fmt::format("Chat {}", c));
      st.exec();
    }
    SQLite::Statement st(*conn,
                         "INSERT INTO usage_log (ts, session_id, model, purpose, input, cached, cache_write, output) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 0, ?7)");
    for (int i = 0; i < 200'000; ++i) {
      st.bind(1, now - static_cast<std::int64_t>(i) * 12'960);
      st.bind(2, fmt::format("ses_{:016x}", i % 50));
      st.bind(3, fmt::format("model-{}", i % 6));
      st.bind(4, i % 7 == 0 ? "compaction" : "chat");
      st.bind(5, 1000 + i % 5000);
      st.bind(6, i % 900);
      st.bind(7, 100 + i % 300);
      st.exec();
      st.reset();
    }
    conn->exec("COMMIT");
  }
  for (int m = 0; m < 5; ++m) (void)usage::set_price(store, fmt::format("model-{}", m), usage::Price{3, 0.3, 15});
}

// The small project of the headless benchmarks: a README and one C file,
// committed in a repository of their own; false when git fails.
inline bool make_small_project(const std::filesystem::path& project) {
  std::filesystem::create_directories(project / "src");
  std::ofstream(project / "README.md") << "# demo\n\nA small project.\n";
  std::ofstream(project / "src" / "main.c") << "#include <stdio.h>\nint main(void) { puts(\"hi\"); return 0; }\n";
  return commit_all(project);
}

// The environment of a benchmarked program: its own home, configuration,
// data and runtime folders under `tmp`, and the fake model at `base_url`.
inline std::vector<std::string> program_env(const std::filesystem::path& tmp, const std::string& base_url) {
  return {"HOME=" + (tmp / "home").string(),
          "XDG_CONFIG_HOME=" + (tmp / "cfg").string(),
          "XDG_DATA_HOME=" + (tmp / "data").string(),
          "XDG_RUNTIME_DIR=" + tmp.string(),
          "PATH=/usr/bin:/bin",
          "TARNWICK_BASE_URL=" + base_url + "/v1",
          "TARNWICK_MODEL=fake-model",
          "TARNWICK_API_TOKEN=tok"};
}

}  // namespace benchsupport
