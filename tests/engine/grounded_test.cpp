// The grounding note over a scanned project.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "engine/grounded.h"

namespace tarnwick::grounded {
namespace {

namespace fs = std::filesystem;

std::string padded(std::string text, std::size_t chars = kMinAnswerChars) {
  while (text.size() < chars) text += " lorem";
  return text.substr(0, std::max(chars, text.find_last_not_of(' ') + 1));
}

TEST(GroundedReference, LineReferences) {
  struct Case {
    const char* text;
    bool reference;
  };
  const Case cases[] = {
      {"see src/db.rs:120", true},
      {"see src/db.rs#L120", true},
      {"in C:\\work\\app.test.tsx:7 it breaks", true},
      {"see db.rs:", false},
      {"see db.rs: the main", false},
      {"see .rs:12", false},       // nothing before the dot
      {"see db.r5:12", true},
      {"see db.5r:12", false},     // the extension starts with a letter
      {"see db.abcdefg:12", false},  // more than six characters cannot end at the colon
      {"see x.abcdef:12", true},
      {"see db.rs#12", false},
      {"see db.rs#Lx", false},
      {"time 10:30", false},
      {"see 日本.rs:3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has_line_reference(c.text), c.reference) << c.text;
}

TEST(GroundedReference, SameMatchesAsTheExpressionOnRandomText) {
  // The search is written by hand so a long answer costs linear time; on
  // ASCII text it finds a reference exactly where the expression it stands
  // for does (std::regex's \w is ASCII, like the text here).
  const std::regex expression(R"([\w./\\-]+\.[A-Za-z][A-Za-z0-9]{0,5}(?::\d+|#L\d+))");
  const std::string alphabet = "ab.L/\\-_:#7 Z9.:";
  std::mt19937 rng(18);
  std::uniform_int_distribution<std::size_t> pick(0, alphabet.size() - 1), len(0, 24);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    for (std::size_t i = len(rng); i > 0; --i) s += alphabet[pick(rng)];
    ASSERT_EQ(has_line_reference(s), std::regex_search(s, expression)) << s;
  }
}

TEST(GroundedNote, Thresholds) {
  const std::vector<std::string> paths = {"src/server.py", "src/main.rs", "lib/helpers.py", "README.md",
                                          "docs/config.toml", "web/app.js", "tests/test_api.py", "web/ui.js"};
  // 299 characters never get a note; 300 can.
  EXPECT_FALSE(note_for_paths(paths, padded("server.py does it", 299)));
  EXPECT_EQ(*note_for_paths(paths, padded("server.py does it", 300)),
            "[grounded] This answer talks about src/server.py but points at no line, so it was not checked against "
            "the code. Ask \"show me the lines\" to have it cite them.");
  // A cited line anywhere silences the note, even when other files are named.
  EXPECT_FALSE(note_for_paths(paths, padded("server.py does it, see helpers.py:12")));
  EXPECT_FALSE(note_for_paths(paths, padded("server.py does it, see helpers.py#L12")));
  // Names shorter than six bytes never count; six bytes do.
  EXPECT_FALSE(note_for_paths(paths, padded("ui.js does it")));
  EXPECT_EQ(*note_for_paths(paths, padded("ui.js and app.js do it")),
            "[grounded] This answer talks about web/app.js but points at no line, so it was not checked against the "
            "code. Ask \"show me the lines\" to have it cite them.");
  // Five named files: the first three in scan order, case ignored.
  EXPECT_EQ(*note_for_paths(paths, padded("TEST_API.PY, config.toml, readme.md, helpers.py and Server.py")),
            "[grounded] This answer talks about src/server.py, lib/helpers.py, README.md but points at no line, so "
            "it was not checked against the code. Ask \"show me the lines\" to have it cite them.");
  // Multi-byte answers count characters, not bytes.
  EXPECT_FALSE(note_for_paths(paths, "server.py " + std::string(100, ' ') + [] {
    std::string s;
    for (int i = 0; i < 150; ++i) s += "é";
    return s;
  }()));
}

TEST(GroundedNote, ScansTheWorkspace) {
  const fs::path dir = fs::temp_directory_path() / fmt::format("tarnwick-grounded-{}", ::getpid());
  fs::create_directories(dir / "ws/src");
  std::ofstream(dir / "ws/src/handlers.go") << "package main\nfunc Handle() {}\n";
  std::ofstream(dir / "ws/main.go") << "package main\n";
  const auto note = check_answer(dir / "ws", dir / "data", padded("The request goes through handlers.go first."));
  ASSERT_TRUE(note);
  EXPECT_NE(note->find("talks about src/handlers.go but"), std::string::npos);
  EXPECT_FALSE(check_answer(dir / "ws", dir / "data", padded("Nothing about the files here.")));
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace tarnwick::grounded
