// Edit checks: a quick syntax check of a file right after the model wrote
// or edited it, so the model hears about a broken JSON file, an unclosed
// brace or a Python indentation error while it still remembers the change.
//
// check_edited_files runs on a blocking-pool thread after a `write` or
// `edit` call; it may start an interpreter (python, node) in its own process
// group and waits at most the time limit for it, killing the group after.
// Every failure to read, run or parse other than the file's own syntax error
// gives no problem: the check never fails the call it follows. Stateless;
// any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json.h"

namespace tarnwick::editcheck {

enum class Kind { rust, c_family, go, script, style };

// The scanner's kind for a lower-cased extension ("rs", "cpp", ...).
std::optional<Kind> kind_for_extension(std::string_view ext);

struct CheckOptions {
  std::chrono::milliseconds limit{5000};  // per outside program
  std::chrono::milliseconds poll{15};
  std::vector<std::string> python{"python", "python3"};  // tried in order
  std::string node = "node";
};

// The text "check: {} {}. Fix this before going on." for a problem in the
// file the call named, or none.
std::optional<std::string> check_edited_files(const std::filesystem::path& root, std::string_view tool,
                                              const nlohmann::json& args, const CheckOptions& options = {});

struct RunOutput {
  std::string out;
  std::string err;
  int code = 0;
};
// Runs a program with empty standard input and both outputs captured, in
// its own process group; none when it could not be started or did not
// finish within `limit` (its group is killed then).
std::optional<RunOutput> run_with_limit(const std::string& program, const std::vector<std::string>& args,
                                        const std::filesystem::path& cwd,
                                        std::chrono::milliseconds limit = std::chrono::milliseconds(5000),
                                        std::chrono::milliseconds poll = std::chrono::milliseconds(15));

// The `old_str` and `new_str` of one object, when both are strings.
std::optional<std::pair<std::string, std::string>> edit_texts(const nlohmann::json& obj);

// Net balance (openings minus closings) of round, square and curly
// brackets, strings, comments and literals skipped.
struct Balance {
  long round = 0, square = 0, curly = 0;
  bool operator==(const Balance&) const = default;
};
Balance check_brackets(std::string_view text, Kind kind);

// The whole-file bracket scan: "line {}: {}" for the first problem, or none.
std::optional<std::string> scan_brackets(std::string_view text, Kind kind);

// The single checks, for tests.
std::optional<std::string> check_json(std::string_view text);
std::optional<std::string> check_toml(std::string_view text);

}  // namespace tarnwick::editcheck
