// The pieces of the after-tool processing: line counts, the development
// server address, defined names and the reuse walk.
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/after_tool.h"
#include "platform/fs.h"

namespace tarnwick::server::agent_loop {
namespace {

namespace fs = std::filesystem;

// Runs the after-tool helpers on small texts with known answers. The first tests are tables of
// input and expected value for the text functions. The ReuseWalk tests write real files into a
// folder of their own and call reuse_hints on it, which takes the names defined in new content and
// looks for them in the other source files. They fix which files are searched, when a long write
// gets a remark and where the walk stops.
TEST(AfterTool, CountLines) {
  // A final line break ends a line and does not open a new one, so "a\n" is 1 but "a\nb" is 2;
  // "\r\n" counts once.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0}, {"a", 1}, {"a\n", 1}, {"a\nb", 2}, {"a\r\nb\r\n", 2}, {"\n\n", 2}, {"a\n\nb", 3},
  };
  for (const auto& [text, n] : cases) EXPECT_EQ(count_lines(text), n) << text;
}

TEST(AfterTool, DevServerUrl) {
  // The path is cut off, leaving host and port. An address without port digits is passed over and
  // the search goes on, as the fourth case shows.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"  VITE ready\n  Local: http://localhost:5173/\n", "http://localhost:5173"},
      {"listening on http://127.0.0.1:8080/api", "http://127.0.0.1:8080"},
      {"see http://localhost:/x", std::nullopt},
      {"http://localhost:/x then http://127.0.0.1:3000", "http://127.0.0.1:3000"},
      {"https://localhost:443", std::nullopt},
      {"http://example.com:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, url] : cases) EXPECT_EQ(dev_server_url(text), url) << text;
}

TEST(AfterTool, DefinedNames) {
  // "main" and "run" are left out as well, and "fn_value" is no definition because "fn" must stand
  // as a word of its own. The result keeps the order of first appearance.
  const std::string content =
      "pub fn parse_config(x: &str) {}\n"
      "  pub async fn load_all() {}\n"
      "export function renderPage() {}\n"
      "fn main() {}\n"
      "fn run() {}\n"
      "fn abc() {}\n"              // too short
      "class Widget:\n"
      "public static class Holder {}\n"
      "fn parse_config() {}\n"     // kept once
      "let x = fn_value;\n";
  EXPECT_EQ(defined_names(content),
            (std::vector<std::string>{"parse_config", "load_all", "renderPage", "Widget", "Holder"}));
}

class ReuseWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    // The process id separates test programs running at once, the counter separates tests within
    // one.
    dir_ = fs::temp_directory_path() / fmt::format("tarnwick-reuse-{}-{}", ::getpid(), counter++);
    fs::create_directories(dir_ / "src");
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a failed cleanup cannot end the test run.
    fs::remove_all(dir_, ec);
  }
  void put(const std::string& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    ASSERT_TRUE(platform::write_file_atomic(dir_ / rel, text));
  }
  fs::path dir_;
};

TEST_F(ReuseWalk, NamesFoundElsewhere) {
  put("src/config.rs", "use std::fs;\npub fn parse_config(path: &str) -> Config {}\nfn main() {}\n");
  put("src/other.rs", "fn parse_config_extra() {}\n");  // a longer name is not this one
  put("notes.txt", "fn load_all() {}\n");               // not a source extension
  put("new.rs", "fn load_all() {}\n");                  // the file being written
  // main is defined in both src/config.rs and the new content and still gives no hint.
  const auto hints = reuse_hints(dir_, "new.rs", "fn parse_config() {}\nfn load_all() {}\nfn main() {}\n");
  EXPECT_EQ(hints, std::vector<std::string>{"brivane reuse hint: `parse_config` already exists in src/config.rs — use "
                                            "the existing code instead of rewriting it"});
}

TEST_F(ReuseWalk, LongWriteAndLimits) {
  std::string content;
  // The content defines no names, so the length remark is the single hint. 150 lines get it, 120
  // below do not.
  for (int i = 0; i < 150; ++i) content += fmt::format("line {}\n", i);
  EXPECT_EQ(reuse_hints(dir_, "big.txt", content),
            std::vector<std::string>{
                "brivane: this write is 150 lines — confirm nothing smaller, or already in the repo, solves it"});
  std::string at_limit;
  for (int i = 0; i < 120; ++i) at_limit += "x\n";
  EXPECT_TRUE(reuse_hints(dir_, "big.txt", at_limit).empty());

  // Files past the size limit and past the examined-file limit are not read.
  put("src/a.rs", "fn shared_helper() {}\n" + std::string(100, ' '));
  put("src/b.rs", "fn other_helper() {}\n");
  ReuseLimits small{.max_files = 1, .max_file_bytes = 50};
  EXPECT_TRUE(reuse_hints(dir_, "n.rs", "fn shared_helper() {}\nfn other_helper() {}\n", small).empty());
  ReuseLimits one{.max_files = 1, .max_file_bytes = 512000};
  // With the size limit out of the way one file is read, so one of the two helpers is found.
  EXPECT_EQ(reuse_hints(dir_, "n.rs", "fn shared_helper() {}\nfn other_helper() {}\n", one).size(), 1u);
}

TEST_F(ReuseWalk, IgnoredFilesAreNotSearched) {
  // The test folder has no .git of its own, so the ignore file counts without a repository.
  put(".gitignore", "build/\n");
  put("build/gen.rs", "fn parse_config() {}\n");
  EXPECT_TRUE(reuse_hints(dir_, "new.rs", "fn parse_config() {}\n").empty());
}

}  // namespace
}  // namespace tarnwick::server::agent_loop
