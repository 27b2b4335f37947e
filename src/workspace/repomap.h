// The project map: which files a project has and what they declare
// (functions, types, headings), found without a model call.
//
// `scan` walks the project folder with the ignore-aware walker, keeps the
// source and data files, outlines the source files line by line with a small
// set of regular expressions per language, and keeps a cache file per
// project so a repeated scan only reads files whose size or modification
// time changed. `render` turns the scanned list into the "## Project map"
// section of the system prompt, ranked by how well each file fits the
// user's request and cut to a token budget.
//
// Everything here is plain blocking work without shared mutable state
// (the compiled patterns are built once and then only read); callers run it
// on the blocking pool, any number at a time. A scan never fails: problems
// shrink its result.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::repomap {

// One outline entry of a file. (Not the message part of the store.)
struct Part {
  unsigned line = 0;   // 1-based
  std::string kind;    // "fn", "struct", "class", "#", "title", ...
  std::string name;    // trimmed
  bool top = false;    // the line does not begin with a blank or a tab

  bool operator==(const Part&) const = default;
};

// One file of the map.
struct FileEntry {
  std::string rel;          // relative to the project folder, "/" separators, valid UTF-8
  std::uint64_t size = 0;   // bytes
  // Milliseconds since 1970-01-01 UTC; 0 when unknown or before 1970. The
  // cache format allows 128 bits; millisecond stamps fit 64 bits for the
  // next half a billion years, so the record keeps 64.
  std::uint64_t mtime = 0;
  std::vector<Part> parts;  // file order; empty for data files and files not outlined

  bool operator==(const FileEntry&) const = default;
};

enum class Language { rust, python, script, go, c_family, ruby, php, markdown, html };

// The outline language of a path's extension (lower-cased); none for
// anything else.
std::optional<Language> language_of(std::string_view path);

// The outline of one file's text: the declaring lines in file order. No
// language, no parts.
std::vector<Part> outline(std::string_view path, std::string_view text);

// The limits of one scan. The defaults are the product's; tests shrink them.
struct ScanLimits {
  std::size_t max_entries = 60'000;         // walked entries: folders, files and unreadable alike
  std::size_t max_files = 5'000;            // files in the map
  std::chrono::milliseconds max_time{6'000};  // for the walk
  std::uint64_t max_outline_bytes = 400'000;  // larger files are listed without parts
  // The clock the time limit is measured on (steady_clock::now when empty).
  std::function<std::chrono::steady_clock::time_point()> clock;
};

// Scans `project` and gives its files sorted by `rel` in byte order. The
// cache lives in `state_dir`/repomap/{16 hex digits}.json (the folder made
// 0700) and is rewritten with exactly this scan's files (written to a temp
// file and renamed). Beside it lies its folder record, {16 hex digits}.folder,
// the project folder's canonical path: whenever a scan writes its cache, the
// caches (and records) of folders that no longer exist are removed, so the
// caches of removed worktrees do not pile up. On the way it removes the file
// writer's temporary files whose writer is gone
// (`tools::edit::remove_stale_temp_file`), in every folder the walk enters,
// hidden or ignored as they may be.
std::vector<FileEntry> scan(const std::filesystem::path& project, const std::filesystem::path& state_dir,
                            const ScanLimits& limits = {});

// The cache file `scan` reads and writes for a project.
std::filesystem::path cache_path(const std::filesystem::path& project, const std::filesystem::path& state_dir);
// Removes the project's cache file and its folder record (call it before the
// folder goes: the cache is named after the canonical path). Failures are
// ignored: a left cache is swept by a later scan.
void remove_cache(const std::filesystem::path& project, const std::filesystem::path& state_dir);

// The body of the MCP server's `repo_map` tool: a scan, then `render` with
// the request, no paths to favour and a budget of 2000 tokens.
std::string project_map_task(const std::filesystem::path& project, const std::filesystem::path& state_dir,
                             std::string_view request);

// The map section of the system prompt, its heading included; empty for
// an empty list. `favour` are paths (relative, as `rel`) to rank higher:
// for the system prompt, the files changed in the working tree.
std::string render(const std::vector<FileEntry>& files, std::string_view request,
                   const std::vector<std::string>& favour, std::size_t budget_tokens);

// The words of a request that ranking compares with names: runs of
// letters, digits, "-", ".", "/" and "_", with leading and trailing ".",
// "/" and "-" removed, lower-cased, at least 3 characters.
std::vector<std::string> query_words(std::string_view request);

// Whether a declared name matches the query words: the whole name
// lower-cased equals a word, or one of its pieces (cut at non-alphanumeric
// characters and camel-case humps) of more than 3 characters does.
bool name_matches(std::string_view name, const std::vector<std::string>& words);

// How well a file fits the request (higher is better).
long score_file(const FileEntry& file, const std::vector<std::string>& words,
                const std::vector<std::string>& favour);

// --- the cache format (exposed for tests and tools) -----------------------

// Compact JSON: an array of {"rel","size","mtime","parts":[{"line","kind","name","top"}]}.
std::string cache_json(const std::vector<FileEntry>& files);
// Reads the cache text; none when it is not the format above.
std::optional<std::vector<FileEntry>> parse_cache(std::string_view text);

}  // namespace tarnwick::repomap
