// After-tool processing: where every tool call of a step ends, whether it
// ran, was blocked or was refused.
//
// For a call that ran successfully it counts the change in the session's
// statistics, announces a development server (`dev_server`) or a written
// file (`file_written`), and may append short findings to the result: reuse
// hints after a `write` (a definition that already exists elsewhere in the
// project) and the problems the edit check found after a `write` or `edit`.
// Then, for every call, it stores the result as a "tool" message and only
// then sends `stats` and the end of the call, so a call shown as finished
// has its result in the store (a result that could not be stored ends as
// failed).
//
// Threads: `process_tool_result` runs on the turn's thread and blocks it
// (the store and the edit check run on the blocking pool and are awaited;
// the reuse walk runs on the calling thread). Calls of one turn are
// processed one after another, so one session's statistics never race
// within a turn.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core_state.h"
#include "engine/turn_options.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::server::agent_loop {

// Processes one call's result and stores it. An error only when the store
// failed; the turn then ends with it.
Result<void> process_tool_result(CoreState& core, const TurnOptions& opts, const std::string& session_id,
                                 const std::string& call_id, const std::string& tool, const json& input,
                                 std::string text, bool ok);

// ---- the pieces, for tests ----

// The number of lines of a text ("a\nb" and "a\nb\n" both have 2; "" has 0).
std::size_t count_lines(std::string_view text);

// The first "http://localhost:N" or "http://127.0.0.1:N" in a command's
// output, or none.
std::optional<std::string> dev_server_url(std::string_view output);

// The names the content defines ("fn parse_config" gives "parse_config"):
// at least 4 characters, not a common name, each once, in order.
std::vector<std::string> defined_names(std::string_view content);

// Limits of the reuse walk; the defaults are the product's.
struct ReuseLimits {
  std::size_t max_files = 3000;          // examined source files
  std::uint64_t max_file_bytes = 512000;  // larger files are skipped
};

// The reuse hints for a `write` of `content` to `path` in `folder`, in the
// order collected (the long-write hint first). Empty when there are none.
std::vector<std::string> reuse_hints(const std::filesystem::path& folder, std::string_view path,
                                     std::string_view content, const ReuseLimits& limits = {});

// Counts one hint note for the session.
void count_hint(CoreState& core, const std::string& session_id);

}  // namespace tarnwick::server::agent_loop
