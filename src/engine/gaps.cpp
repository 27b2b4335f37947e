/*
 * Turns decisions that want work but have no skill into JSON lines, and later reads those lines
 * back into a ranked text report. On the write side, `record_gap` filters, builds and appends a
 * record, with the file trimmed first when it is too large. On the read side, `report` parses each
 * line, drops unusable or old ones, groups the rest and describes the largest groups. The file is
 * the only link between the two sides, so `to_json` and `from_json_line` must agree on its fields.
 */
#include "engine/gaps.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/work_spec.h"
#include "platform/fs.h"
#include "util/utf8.h"

namespace tarnwick::gaps {
namespace {

namespace fs = std::filesystem;
namespace utf8 = util::utf8;

constexpr std::size_t kTextChars = 240;
// Limits the groups printed; the total in the report's heading still counts the gaps of groups
// beyond the eighth.
constexpr std::size_t kReportGroups = 8;

// One mutex for the halving and every append: a line appended by another
// run between the read and the rename of a halving would otherwise be lost.
std::mutex& file_mutex() {
  static std::mutex mu;
  return mu;
}

std::string folder_name(const fs::path& workspace) {
  fs::path p = workspace;
  // A trailing separator leaves an empty filename: "/work/app/" becomes "/work/app" and gives
  // "app". The root has no folder name and stays as it is, giving "".
  if (p.filename().empty() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  const std::string name = p.filename().string();
  if (name == "." || name == "..") return "";
  return utf8::repair(name);
}

const std::set<std::string_view>& stop_words() {
  static const std::set<std::string_view> words = {
      "the", "and", "for", "with", "this", "that", "from", "into", "make", "create", "build",
      "add", "fix", "please", "can", "you", "want", "need", "should", "will", "have", "are",
      "our", "my", "new", "page", "all", "its", "but", "not", "use", "using", "like",
      "then", "also", "some", "just", "about", "kar", "karo", "hai", "mein", "ke"};
  return words;
}

// The distinct topic words of one gap's text.
std::set<std::string> topic_words(std::string_view text) {
  // Being a set, it holds a repeated word once, so the report's counts mean gaps that mention a
  // word, not occurrences of it.
  std::set<std::string> out;
  for (auto& w : spec::lowercase_words(text))
    if (utf8::count(w) >= 3 && !stop_words().count(w)) out.insert(std::move(w));
  return out;
}

// Keeps the second half of the file's lines. False when it could not.
bool halve(const fs::path& file) {
  // The caller must hold `file_mutex()`, since this reads the whole file and then replaces it.
  auto text = platform::read_file(file);
  if (!text) return false;
  const auto lines = utf8::text_lines(*text);
  std::string kept;
  // An odd count keeps the middle line: of 5 lines, indexes 2 to 4 stay. A single line starts at
  // index 0 and is kept whole.
  for (std::size_t i = lines.size() / 2; i < lines.size(); ++i) {
    kept.append(lines[i]);
    kept.push_back('\n');
  }
  return platform::write_file_atomic(file, kept).has_value();
}

}  // namespace

fs::path gaps_path(const fs::path& data_dir) { return data_dir / "gaps.jsonl"; }

std::uint64_t now_unix() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return s.count() > 0 ? static_cast<std::uint64_t>(s.count()) : 0;
}

ordered_json to_json(const Gap& g) {
  ordered_json j;
  j["ts"] = g.ts;
  j["kind"] = g.kind;
  j["output"] = g.output ? ordered_json(*g.output) : ordered_json(nullptr);
  j["project"] = g.project;
  j["text"] = g.text;
  return j;
}

std::optional<Gap> from_json_line(std::string_view line) {
  auto parsed = util::json::parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  auto ts = util::json::get_uint(j, "ts");
  auto kind = util::json::get_string(j, "kind");
  auto project = util::json::get_string(j, "project");
  auto text = util::json::get_string(j, "text");
  // These four fields are required. The outer and the inner result are both tested before the
  // double dereference below, and a line that fails either test is dropped as a whole.
  if (!ts || !*ts || !kind || !*kind || !project || !*project || !text || !*text) return std::nullopt;
  Gap g{**ts, **kind, std::nullopt, **project, **text};
  // `output` may be null or absent, and both read as no output. A value that is present but can't
  // be read as a string rejects the line, so damaged data isn't filed under the kind's group.
  switch (util::json::member_state(j, "output")) {
    case util::json::Member::null:
    case util::json::Member::missing: break;
    case util::json::Member::present: {
      auto out = util::json::get_string(j, "output");
      if (!out || !*out) return std::nullopt;
      g.output = **out;
    }
  }
  return g;
}

bool gap_due(const std::optional<Decision>& decision) {
  return decision && decide::wants_work(*decision) && !decision->skill;
}

Gap make_gap(std::string_view text, const fs::path& workspace, const Decision& decision, std::uint64_t now) {
  Gap g;
  g.ts = now;
  g.kind = std::string(decide::kind_name(decision.kind));
  g.output = decision.output;
  g.project = folder_name(workspace);
  // White space is collapsed before the cut, so the 240 characters aren't spent on indentation or
  // blank lines.
  g.text = std::string(utf8::prefix(utf8::collapse_whitespace(text), kTextChars));
  return g;
}

bool append_gap(const fs::path& data_dir, const Gap& gap, std::uint64_t halve_above) {
  // Turns exceptions, such as a failed allocation, into false, which lets `record_gap` ignore the
  // outcome without a handler of its own.
  try {
    const fs::path file = gaps_path(data_dir);
    const std::string line = util::json::dump(to_json(gap)) + "\n";
    std::lock_guard lk(file_mutex());
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) return false;
    const auto size = fs::file_size(file, ec);
    // A missing file makes `file_size` set `ec`, which skips the halving and goes on to the
    // append. A file of exactly `halve_above` bytes is left alone. Halving comes before the
    // append, so the new line is never among those discarded, and a failed halving refuses the
    // line so that the file can't keep growing.
    if (!ec && size > halve_above && !halve(file)) return false;
    auto fd = platform::open_private_append(file);
    if (!fd) return false;
    // The result is kept in `ok` so that the descriptor is closed whether or not the write
    // succeeded.
    const bool ok = platform::write_all(*fd, line).has_value();
    ::close(*fd);
    return ok;
  } catch (...) {
    return false;
  }
}

void record_gap(const fs::path& data_dir, std::string_view text, const fs::path& workspace,
                const std::optional<Decision>& decision) {
  if (!gap_due(decision)) return;
  (void)append_gap(data_dir, make_gap(text, workspace, *decision, now_unix()));
}

std::string report(const fs::path& data_dir) { return report(data_dir, now_unix()); }

std::string report(const fs::path& data_dir, std::uint64_t now) {
  std::vector<Gap> gaps;
  // A file that can't be read is treated like an empty one and leads to the "No gaps" text.
  if (auto text = platform::read_file(gaps_path(data_dir))) {
    for (auto line : utf8::text_lines(*text)) {
      auto g = from_json_line(line);
      if (!g) continue;
      // The first test guards the unsigned subtraction: with `now` 1000 and `ts` 1010 it would
      // wrap and look very old. Lines dated in the future are therefore kept, as is one exactly
      // 2,592,000 seconds old.
      if (g->ts < now && now - g->ts > kReportWindowSecs) continue;
      gaps.push_back(std::move(*g));
    }
  }
  if (gaps.empty())
    return "No gaps in the last 30 days: every task had a skill, or the decision model was off (it needs [decision] "
           "api_key or $OPENROUTER_API_KEY).";

  // Key -> the gaps' indexes in file order.
  std::map<std::string, std::vector<std::size_t>> groups;
  // A gap without an output is grouped by its kind, so a kind "x" gives the key "x work".
  for (std::size_t i = 0; i < gaps.size(); ++i)
    groups[gaps[i].output ? *gaps[i].output : fmt::format("{} work", gaps[i].kind)].push_back(i);
  std::vector<std::pair<std::string, std::vector<std::size_t>>> ordered(groups.begin(), groups.end());
  // std::map gives ascending keys; a stable sort by size keeps that order for ties.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const auto& a, const auto& b) { return a.second.size() > b.second.size(); });

  std::string out = fmt::format("Asked for, but no skill covered it — {} task{} in the last 30 days:\n", gaps.size(),
                                gaps.size() == 1 ? "" : "s");
  for (std::size_t gi = 0; gi < ordered.size() && gi < kReportGroups; ++gi) {
    const auto& [key, members] = ordered[gi];
    std::map<std::string, std::size_t> counts;
    // Counts the topic words over the group. The texts "login form" and "login api" give login 2,
    // api 1 and form 1, and the stable sort below keeps ties alphabetical: "login, api, form".
    for (std::size_t idx : members)
      for (const auto& w : topic_words(gaps[idx].text)) ++counts[w];
    std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string topic;
    for (std::size_t i = 0; i < ranked.size() && i < 3; ++i) {
      if (i) topic += ", ";
      topic += ranked[i].first;
    }
    out += fmt::format("\n  {} × {}{}\n", members.size(), key, topic.empty() ? "" : fmt::format(" — about {}", topic));
    for (std::size_t k = 0; k < members.size() && k < 2; ++k) {
      // Indexes are in file order, which is append order, so counting from the back quotes the
      // latest requests first. With 3 members, `k` 0 and 1 pick positions 2 and 1.
      const Gap& g = gaps[members[members.size() - 1 - k]];
      out += fmt::format("      \"{}\"{}\n", g.text, g.project.empty() ? "" : fmt::format(" ({})", g.project));
    }
  }
  // `front()` needs at least one group, which the early return for an empty `gaps` ensures.
  out += fmt::format(
      "\nThe top one is the skill worth writing next: ask \"write a skill for {}\", or add one with /skill install "
      "<path|url>.",
      ordered.front().first);
  return out;
}

}  // namespace tarnwick::gaps
