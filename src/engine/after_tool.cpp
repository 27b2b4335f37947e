/*
 * Handles a finished tool call: it updates the session's counters, adds findings to the result
 * text, stores that text as a message and reports the outcome as events. process_tool_result
 * drives the steps; the counters of work done and the findings are for successful calls, while
 * storing and the closing events happen either way. The counters live in core.stats under the
 * session id and are changed inside its with callback. Findings must be appended before the text
 * is moved into the stored message, and the totals are read after that so that they include hints
 * counted on the way.
 */
#include "engine/after_tool.h"

#include <algorithm>
#include <array>
#include <exception>

#include <fmt/format.h>

#include "core/messages.h"
#include "engine/agent_loop.h"
#include "platform/fs.h"
#include "platform/walk.h"
#include "tools/editcheck.h"
#include "tools/workspace_paths.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"

namespace tarnwick::server::agent_loop {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 5> kModifiers = {"pub ", "export ", "async ", "public ", "static "};
constexpr std::array<std::string_view, 7> kDefinitionKeywords = {"fn ",       "def ",       "class ", "struct ",
                                                                 "function ", "interface ", "trait "};
// defined_names drops these, as a match on them elsewhere in the tree would say little about
// duplicated code.
constexpr std::array<std::string_view, 12> kCommonNames = {"main",    "new",   "run",   "test",  "init",   "default",
                                                           "from",    "build", "start", "stop",  "handle", "setup"};
constexpr std::array<std::string_view, 14> kSourceExtensions = {"rs",  "py", "js",   "ts", "tsx", "jsx", "go",
                                                                "java", "rb", "c",   "cpp", "h",  "cs",  "php"};
// The lowest line count that draws the length hint: 120 lines pass silently, 121 do not.
constexpr std::size_t kLongWriteLines = 121;

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::optional<std::string> path_arg(const json& input) {
  if (!input.is_object()) return std::nullopt;
  auto it = input.find("path");
  if (it == input.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The changes of an `edit` call: the "edits" list when it is a non-empty
// list, else the single old_str/new_str pair (a missing text counts as
// empty).
std::vector<std::pair<std::string, std::string>> changes_of(const json& input) {
  std::vector<std::pair<std::string, std::string>> out;
  if (input.is_object()) {
    auto it = input.find("edits");
    if (it != input.end() && it->is_array() && !it->empty()) {
      for (const auto& e : *it) out.emplace_back(util::json::str_or(e, "old_str"), util::json::str_or(e, "new_str"));
      return out;
    }
  }
  out.emplace_back(util::json::str_or(input, "old_str"), util::json::str_or(input, "new_str"));
  return out;
}

// Lines are counted from the call's arguments, not from a diff: an edit that turns 3 lines into 5
// adds 3 to deleted and 5 to added, even if some lines are the same in both. A write counts its
// whole content as added and nothing as deleted.
void update_stats(CoreState& core, const std::string& session_id, const std::string& tool, const json& input) {
  if (tool != "write" && tool != "edit" && tool != "bash") return;
  core.stats.with([&](auto& map) {
    auto& s = map[session_id];
    if (tool == "write") {
      s.writes += 1;
      s.added += count_lines(util::json::str_or(input, "content"));
    } else if (tool == "edit") {
      s.edits += 1;
      for (const auto& [old_text, new_text] : changes_of(input)) {
        s.deleted += count_lines(old_text);
        s.added += count_lines(new_text);
      }
    } else {
      s.commands += 1;
    }
    return 0;
  });
}

bool is_source_file(std::string_view rel) {
  const auto name = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  const auto ext = name.substr(dot + 1);
  return std::find(kSourceExtensions.begin(), kSourceExtensions.end(), ext) != kSourceExtensions.end();
}

// Whether the line defines `name`: a definition keyword's first occurrence
// directly followed by the name and then a non-word character or the end.
bool line_defines(std::string_view line, std::string_view name) {
  // For the name load_config, "pub fn load_config(path)" matches because "(" ends the name; "fn
  // load_config_v2()" does not, since "_" is a word byte. The keyword may stand anywhere in the
  // line, so modifiers need no stripping here.
  for (auto kw : kDefinitionKeywords) {
    const auto pos = line.find(kw);
    if (pos == std::string_view::npos) continue;
    const auto rest = line.substr(pos + kw.size());
    if (!starts_with(rest, name)) continue;
    if (rest.size() == name.size() || !is_word_byte(rest[name.size()])) return true;
  }
  return false;
}

}  // namespace

std::size_t count_lines(std::string_view text) { return util::utf8::text_lines(text).size(); }

std::optional<std::string> dev_server_url(std::string_view output) {
  static constexpr std::array<std::string_view, 2> kPrefixes = {"http://localhost:", "http://127.0.0.1:"};
  for (std::size_t pos = output.find("http://"); pos != std::string_view::npos;
       pos = output.find("http://", pos + 1)) {
    for (auto prefix : kPrefixes) {
      if (output.compare(pos, prefix.size(), prefix) != 0) continue;
      std::size_t end = pos + prefix.size();
      while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
      if (end > pos + prefix.size()) return std::string(output.substr(pos, end - pos));
    }
  }
  return std::nullopt;
}

std::vector<std::string> defined_names(std::string_view content) {
  std::vector<std::string> names;
  for (auto raw : util::utf8::text_lines(content)) {
    std::string_view line = util::utf8::trim(raw);
    if (line.empty()) continue;
    // Repeats until no modifier matches, so their order does not matter: "pub async fn
    // load_config(" loses "pub ", then "async ", and leaves "fn load_config(", which yields
    // load_config.
    for (bool stripped = true; stripped;) {
      stripped = false;
      for (auto m : kModifiers) {
        if (starts_with(line, m)) {
          line = util::utf8::trim_left(line.substr(m.size()));
          stripped = true;
          break;
        }
      }
    }
    for (auto kw : kDefinitionKeywords) {
      if (!starts_with(line, kw)) continue;
      const auto rest = line.substr(kw.size());
      std::size_t n = 0;
      while (n < rest.size() && is_word_byte(rest[n])) ++n;
      const std::string name(rest.substr(0, n));
      const bool common = std::find(kCommonNames.begin(), kCommonNames.end(), name) != kCommonNames.end();
      // Names under four characters are left out as too unspecific; the last test keeps each name
      // once, in order of first appearance.
      if (name.size() >= 4 && !common && std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
      break;  // the first keyword in table order decides
    }
  }
  return names;
}

std::vector<std::string> reuse_hints(const fs::path& folder, std::string_view path, std::string_view content,
                                     const ReuseLimits& limits) {
  std::vector<std::string> hints;
  const std::size_t lines = count_lines(content);
  if (lines >= kLongWriteLines)
    hints.push_back(fmt::format(
        "brivane: this write is {} lines — confirm nothing smaller, or already in the repo, solves it", lines));

  const auto names = defined_names(content);
  // The length hint needs no names, so it is still returned here, without the cost of a walk.
  if (names.empty()) return hints;

  // The walk skips this file, since otherwise the new content would match its own definitions. The
  // comparison is on normalised text, so "./src/a.h" equals "src/a.h" but links are not resolved;
  // an absolute path replaces folder in the join.
  const fs::path written = (folder / fs::path(std::string(path))).lexically_normal();
  std::vector<std::pair<std::string, std::string>> found;  // name, file
  std::vector<bool> done(names.size(), false);
  std::size_t examined = 0;
  platform::WalkOptions options;
  options.want_metadata = true;
  auto walked = platform::walk(folder, options, [&](const platform::WalkEntry& entry) {
    if (!entry.is_file() || !is_source_file(entry.rel)) return true;
    if ((folder / entry.rel).lexically_normal() == written) return true;
    // Returning false ends the walk, true goes on to the next entry. The limit counts candidates
    // before their size or content is checked, so files that are then skipped use it up too.
    if (examined >= limits.max_files) return false;
    ++examined;
    if (entry.has_metadata && entry.size > limits.max_file_bytes) return true;
    // Asking for one byte over the limit lets the size test below catch a file whose metadata was
    // missing or out of date.
    auto text = platform::read_file(folder / entry.rel, limits.max_file_bytes + 1);
    if (!text || text->size() > limits.max_file_bytes || !util::utf8::is_valid(*text)) return true;
    for (auto line : util::utf8::text_lines(*text)) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        // A name is settled by the first definition found, so it yields one hint however many
        // files define it.
        if (done[i] || !line_defines(line, names[i])) continue;
        done[i] = true;
        found.emplace_back(names[i], entry.rel);
      }
    }
    return std::find(done.begin(), done.end(), false) != done.end();
  });
  (void)walked;  // a folder that cannot be walked gives no hints
  for (const auto& [name, file] : found)
    hints.push_back(fmt::format(
        "brivane reuse hint: `{}` already exists in {} — use the existing code instead of rewriting it", name, file));
  return hints;
}

// Called once per block of findings, not per line: three reuse hints from one write add 1, and a
// report from the edit check adds another 1.
void count_hint(CoreState& core, const std::string& session_id) {
  core.stats.with([&](auto& map) {
    map[session_id].hints += 1;
    return 0;
  });
}

Result<void> process_tool_result(CoreState& core, const TurnOptions& opts, const std::string& session_id,
                                 const std::string& call_id, const std::string& tool, const json& input,
                                 std::string text, bool ok) {
  if (ok) {
    update_stats(core, session_id, tool, input);

    if (tool == "bash") {
      if (auto url = dev_server_url(text)) emit(core, ev::DevServer{session_id, std::move(*url)});
    }

    const bool writes = tool == "write" || tool == "edit";
    // Stays empty for other tools, whose branches below do not use it.
    const fs::path folder = writes ? turn_folder(core, session_id, opts) : fs::path();
    const auto path = writes ? path_arg(input) : std::nullopt;
    if (path) {
      if (auto abs = workspace_paths::resolve_in_workspace(folder, *path))
        emit(core, ev::FileWritten{session_id, *path, workspace_paths::display_path(*abs)});
    }

    if (tool == "write" && core.config.agent.reuse_gate) {
      std::vector<std::string> hints;
      try {
        hints = reuse_hints(folder, path.value_or(""), util::json::str_or(input, "content"));
      } catch (const std::exception&) {
        hints.clear();  // the walk found nothing usable
      }
      if (!hints.empty()) {
        std::string findings;
        for (std::size_t i = 0; i < hints.size(); ++i) findings += (i ? "\n" : "") + hints[i];
        text += "\n[" + findings + "]";
        count_hint(core, session_id);
        emit_note(core, session_id, std::move(findings));
      }
    }

    if ((tool == "write" || tool == "edit") && core.config.agent.edit_check) {
      std::optional<std::string> report;
      try {
        // The check runs on the pool, but get() waits for it, so its report can still be appended
        // before the text is stored.
        report = util::run_blocking([root = folder, tool, input]() {
                   return editcheck::check_edited_files(root, tool, input);
                 }).get();
      } catch (const std::exception&) {
        report.reset();  // a failed check gives no finding
      }
      if (report && !report->empty()) {
        text += "\n[" + *report + "]";
        count_hint(core, session_id);
        emit_note(core, session_id, *report);
      }
    }
  }

  // Stored before the end is reported: a front end that shows the call as
  // finished must never show a result that a crash could still lose. A
  // result that could not be stored is reported as failed.
  std::vector<db::Part> parts;
  // The text goes in with its findings, so they are part of the stored result. The last argument
  // reflects the tool's own outcome; a storing failure shows in finished_ok instead.
  parts.push_back(db::Part::tool_result(call_id, std::move(text), !ok));
  Result<void> stored = save_message(core, session_id, "tool", std::move(parts));
  const bool finished_ok = ok && stored.has_value();

  // Sent for failed calls as well, and carries the session's running totals, not this call's
  // share.
  const SessionStats totals = session_stats(core, session_id);
  emit(core, ev::Stats{session_id, totals.added, totals.deleted, totals.hints});

  // A run with an agent reports through its status, and progress_events is consulted just for runs
  // without one. Both events use finished_ok, so a bash call that succeeded but could not be
  // stored reads "bash — failed" in the status.
  if (opts.agent) {
    emit(core, ev::AgentStatus{opts.agent->agent_id, opts.agent->parent_id, opts.agent->name, opts.agent->task,
                               "working", fmt::format("{} — {}", tool, finished_ok ? "ok" : "failed")});
  } else if (opts.progress_events) {
    emit(core, ev::ToolFinished{session_id, call_id, tool, finished_ok});
  }
  // The caller gets the storing error after the events have gone out; a tool that failed but was
  // stored returns success.
  return stored;
}

}  // namespace tarnwick::server::agent_loop
