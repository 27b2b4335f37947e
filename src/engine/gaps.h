// Skill gaps: when the decision model says a message asks for work but no
// skill covers it, the run appends one JSON line to `gaps.jsonl` in the data
// folder. `report` summarises the last 30 days, grouped by what was asked
// for, so the user knows which skill is worth writing next.
//
// Writing is silent on every failure. The file is halved (its second half
// kept) once it grows past 512 KiB; the halving writes a temp file and
// renames it, and one process-wide mutex covers both the halving and every
// append, so no line is lost between the read and the rename. Blocking file
// work; safe on any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/decide.h"
#include "util/json.h"

namespace tarnwick {

// One line of gaps.jsonl.
struct Gap {
  std::uint64_t ts = 0;               // Unix seconds when written
  std::string kind;                   // the decision's kind name
  std::optional<std::string> output;  // the decision's output kind name
  std::string project;                // the workspace folder's name, or ""
  std::string text;                   // the request, white space collapsed, at most 240 characters
  bool operator==(const Gap&) const = default;
};

namespace gaps {

inline constexpr std::uint64_t kHalveAboveBytes = 524'288;
inline constexpr std::uint64_t kReportWindowSecs = 2'592'000;

std::filesystem::path gaps_path(const std::filesystem::path& data_dir);
std::uint64_t now_unix();

// {"ts","kind","output","project","text"} in this order.
ordered_json to_json(const Gap& g);
// A line that parses as a gap, or none.
std::optional<Gap> from_json_line(std::string_view line);

// True when a gap is due for this decision: it wants work and names no skill.
bool gap_due(const std::optional<Decision>& decision);
// The record for a request (ts = `now`).
Gap make_gap(std::string_view text, const std::filesystem::path& workspace, const Decision& decision,
             std::uint64_t now);

// The pipeline's gap step: appends the record when `gap_due`; otherwise does
// nothing. Never fails.
void record_gap(const std::filesystem::path& data_dir, std::string_view text, const std::filesystem::path& workspace,
                const std::optional<Decision>& decision);
// Appends one record, halving the file first when it is larger than
// `halve_above` bytes. False when it was not written.
bool append_gap(const std::filesystem::path& data_dir, const Gap& gap, std::uint64_t halve_above = kHalveAboveBytes);

// The report of the gaps written in the 30 days before `now`.
std::string report(const std::filesystem::path& data_dir);
std::string report(const std::filesystem::path& data_dir, std::uint64_t now);

}  // namespace gaps
}  // namespace tarnwick
