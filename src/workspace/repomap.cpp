// The project-map scan and its cache file.
#include "workspace/repomap.h"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <unordered_map>

#include <fmt/format.h>

#include "platform/fs.h"
#include "platform/walk.h"
#include "tools/writer.h"
#include "util/ascii.h"
#include "util/hash.h"
#include "util/json.h"
#include "util/utf8.h"
#include "workspace/worktree.h"

namespace tarnwick::repomap {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 10> kDataExtensions = {"css",  "scss", "sql",   "sh",    "toml",
                                                              "yaml", "yml",  "json", "proto", "graphql"};

// Dependency trees, build output and tool folders: never worth a walk.
const std::set<std::string, std::less<>>& skipped_dirs() {
  static const std::set<std::string, std::less<>> names = {
      ".git",   "node_modules", "target", "dist",        "build",   "out",      ".next",  ".nuxt",
      "vendor", "__pycache__",  ".venv",  "venv",        ".tarnwick", "coverage", ".cache", "third_party"};
  return names;
}

bool is_data_file(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = util::ascii_lower(name.substr(dot + 1));
  if (std::find(kDataExtensions.begin(), kDataExtensions.end(), ext) == kDataExtensions.end()) return false;
  return !name.ends_with(".lock") && name != "package-lock.json";
}

std::uint64_t mtime_ms(std::int64_t ns) { return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns) / 1'000'000; }

// Reads the cache straight into records (a DOM of a few megabytes would
// cost more than the walk). Keys may come in any order; unknown keys and
// their values are passed over; a missing field, a value of the wrong type
// or anything but the described shape fails the whole document.
class CacheReader : public nlohmann::json_sax<json> {
 public:
  std::vector<FileEntry> entries;
  bool done = false;

  bool null() override { return other_scalar(); }
  bool boolean(bool v) override {
    if (skip_ || !field_) return skip_ > 0 || unknown_value();
    if (state_ == State::part && key_ == "top") {
      part_.top = v;
      part_have_ |= kTop;
      return true;
    }
    return unknown_value();
  }
  bool number_integer(number_integer_t v) override {
    if (v < 0) return other_scalar();
    return number_unsigned(static_cast<number_unsigned_t>(v));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (skip_ || !field_) return skip_ > 0 || unknown_value();
    if (state_ == State::entry && key_ == "size") {
      entry_.size = v;
      have_ |= kSize;
      return true;
    }
    if (state_ == State::entry && key_ == "mtime") {
      entry_.mtime = v;
      have_ |= kMtime;
      return true;
    }
    if (state_ == State::part && key_ == "line") {
      if (v > UINT32_MAX) return false;
      part_.line = static_cast<unsigned>(v);
      part_have_ |= kLine;
      return true;
    }
    return unknown_value();
  }
  bool number_float(number_float_t, const string_t&) override { return other_scalar(); }
  bool string(string_t& v) override {
    if (skip_ || !field_) return skip_ > 0 || unknown_value();
    if (state_ == State::entry && key_ == "rel") {
      entry_.rel = std::move(v);
      have_ |= kRel;
      return true;
    }
    if (state_ == State::part && key_ == "kind") {
      part_.kind = std::move(v);
      part_have_ |= kKind;
      return true;
    }
    if (state_ == State::part && key_ == "name") {
      part_.name = std::move(v);
      part_have_ |= kName;
      return true;
    }
    return unknown_value();
  }
  bool binary(binary_t&) override { return false; }
  bool key(string_t& k) override {
    if (skip_) return true;
    key_ = std::move(k);
    field_ = true;
    return true;
  }
  bool start_object(std::size_t) override {
    if (skip_) return ++skip_, true;
    switch (state_) {
      case State::top:
        state_ = State::entry;
        entry_ = {};
        have_ = 0;
        field_ = false;
        return true;
      case State::parts:
        state_ = State::part;
        part_ = {};
        part_have_ = 0;
        field_ = false;
        return true;
      default:
        return begin_skip();
    }
  }
  bool end_object() override {
    if (skip_) return --skip_, true;
    if (state_ == State::part) {
      if (part_have_ != kAllPart) return false;
      entry_.parts.push_back(std::move(part_));
      state_ = State::parts;
      return true;
    }
    if (state_ == State::entry) {
      if (have_ != kAllEntry) return false;
      entries.push_back(std::move(entry_));
      state_ = State::top;
      return true;
    }
    return false;
  }
  bool start_array(std::size_t) override {
    if (skip_) return ++skip_, true;
    if (state_ == State::start) {
      state_ = State::top;
      return true;
    }
    if (state_ == State::entry && field_ && key_ == "parts") {
      entry_.parts.clear();
      have_ |= kParts;
      state_ = State::parts;
      return true;
    }
    return begin_skip();
  }
  bool end_array() override {
    if (skip_) return --skip_, true;
    if (state_ == State::parts) {
      state_ = State::entry;
      field_ = false;
      return true;
    }
    if (state_ == State::top) {
      state_ = State::finished;
      done = true;
      return true;
    }
    return false;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  enum class State { start, top, entry, parts, part, finished };
  static constexpr unsigned kRel = 1, kSize = 2, kMtime = 4, kParts = 8, kAllEntry = 15;
  static constexpr unsigned kLine = 1, kKind = 2, kName = 4, kTop = 8, kAllPart = 15;

  // A scalar where a known field wants another type fails; under an unknown
  // key it is passed over.
  bool other_scalar() { return skip_ > 0 || unknown_value(); }
  bool unknown_value() {
    if (state_ != State::entry && state_ != State::part) return false;
    if (!field_) return false;
    bool known = state_ == State::entry
                     ? (key_ == "rel" || key_ == "size" || key_ == "mtime" || key_ == "parts")
                     : (key_ == "line" || key_ == "kind" || key_ == "name" || key_ == "top");
    field_ = false;
    return !known;
  }
  // An object or array as the value of an unknown key.
  bool begin_skip() {
    if (!unknown_value()) return false;
    skip_ = 1;
    return true;
  }

  State state_ = State::start;
  std::string key_;
  bool field_ = false;  // a key was read and its value not yet
  std::size_t skip_ = 0;  // nesting depth inside a passed-over value
  FileEntry entry_;
  Part part_;
  unsigned have_ = 0, part_have_ = 0;
};

// A JSON string. Names that need no escaping (nearly all) are copied as
// they are; the rest go through the one JSON writer.
void append_json_string(std::string& out, std::string_view s) {
  bool plain = true;
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') {
      plain = false;
      break;
    }
  if (plain) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += util::json::dump(json(std::string(s)));
  }
}

// The file that names a cache's project folder: the cache's name with
// ".folder" in place of ".json".
fs::path folder_record(fs::path cache_file) { return cache_file.replace_extension(".folder"); }

// Writes the folder record of a cache unless it already holds `key`.
void record_folder(const fs::path& cache_file, const std::string& key) {
  const fs::path record = folder_record(cache_file);
  if (auto held = platform::read_file(record, 64 * 1024); held && *held == key) return;
  (void)platform::write_file_atomic(record, key);
}

// Removes the caches whose recorded folder no longer exists. A record whose
// folder cannot be looked at (a permission, an unmounted drive) keeps its
// cache: only a folder that is certainly gone loses it.
void sweep_gone_caches(const fs::path& cache_dir) {
  std::error_code ec;
  std::vector<fs::path> records;
  for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".folder") records.push_back(it->path());
  }
  for (const auto& record : records) {
    auto folder = platform::read_file(record, 64 * 1024);
    if (!folder || folder->empty() || !fs::path(*folder).is_absolute()) continue;
    std::error_code unused;
    if (fs::symlink_status(*folder, unused).type() != fs::file_type::not_found) continue;
    fs::path cache = record;
    fs::remove(cache.replace_extension(".json"), ec);
    fs::remove(record, ec);
  }
}

std::string cache_key(const fs::path& project) { return worktree::canonical_or_same(project).string(); }

fs::path cache_file_of(const std::string& key, const fs::path& state_dir) {
  return state_dir / "repomap" / fmt::format("{:016x}.json", util::hash::siphash13(0, 0, key));
}

}  // namespace

fs::path cache_path(const fs::path& project, const fs::path& state_dir) {
  return cache_file_of(cache_key(project), state_dir);
}

void remove_cache(const fs::path& project, const fs::path& state_dir) {
  const fs::path cache = cache_path(project, state_dir);
  std::error_code ec;
  fs::remove(cache, ec);
  fs::remove(folder_record(cache), ec);
}

std::string cache_json(const std::vector<FileEntry>& files) {
  std::string out = "[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& f = files[i];
    if (i) out += ',';
    out += "{\"rel\":";
    append_json_string(out, f.rel);
    out += fmt::format(",\"size\":{},\"mtime\":{},\"parts\":[", f.size, f.mtime);
    for (std::size_t j = 0; j < f.parts.size(); ++j) {
      const auto& p = f.parts[j];
      if (j) out += ',';
      out += fmt::format("{{\"line\":{},\"kind\":", p.line);
      append_json_string(out, p.kind);
      out += ",\"name\":";
      append_json_string(out, p.name);
      out += p.top ? ",\"top\":true}" : ",\"top\":false}";
    }
    out += "]}";
  }
  out += ']';
  return out;
}

std::optional<std::vector<FileEntry>> parse_cache(std::string_view text) {
  CacheReader reader;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &reader) || !reader.done) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return std::move(reader.entries);
}

std::vector<FileEntry> scan(const fs::path& project, const fs::path& state_dir, const ScanLimits& limits) {
  const std::string key = cache_key(project);
  const fs::path cache_file = cache_file_of(key, state_dir);

  std::unordered_map<std::string, FileEntry> cached;
  auto old_text = platform::read_file(cache_file);
  if (old_text) {
    if (auto entries = parse_cache(*old_text)) {
      cached.reserve(entries->size());
      for (auto& e : *entries) {
        std::string rel = e.rel;
        cached.insert_or_assign(std::move(rel), std::move(e));
      }
    }
  }

  auto clock = limits.clock ? limits.clock : [] { return std::chrono::steady_clock::now(); };
  platform::WalkOptions opts;
  opts.include_hidden = false;
  opts.honour_ignore_files = true;
  opts.skip_dir_names = skipped_dirs();
  opts.max_entries = limits.max_entries;
  opts.deadline = clock() + limits.max_time;
  opts.clock = clock;
  opts.want_metadata = false;
  // Temporary files of writes killed before their rename are shown by
  // `git status` and never removed otherwise; the walk tidies them away.
  opts.always_report = [](std::string_view name) { return tools::edit::temp_name_pid(name).has_value(); };

  std::vector<FileEntry> files;
  auto on_entry = [&](const platform::WalkEntry& entry) {
    if (files.size() >= limits.max_files) return false;
    if (!entry.is_file()) return true;
    auto name = entry.name();
    if (tools::edit::temp_name_pid(name)) {
      (void)tools::edit::remove_stale_temp_file(entry.parent_fd, name);
      return true;  // never part of the map, removed or not
    }
    auto lang = language_of(name);
    if (!lang && !is_data_file(name)) return true;
    platform::WalkEntry meta = entry;
    if (!platform::stat_entry(meta) || meta.type != platform::EntryType::file) return true;

    FileEntry f;
    // Names are raw bytes; the map is text. (A backslash is an ordinary
    // character in a Linux file name, so it stays.)
    f.rel = util::utf8::repair(entry.rel);
    f.size = meta.size;
    f.mtime = mtime_ms(meta.mtime_ns);
    auto hit = cached.find(f.rel);
    if (hit != cached.end() && hit->second.size == f.size && hit->second.mtime == f.mtime) {
      f.parts = std::move(hit->second.parts);
    } else if (lang && f.size <= limits.max_outline_bytes) {
      if (auto text = platform::read_file(project / entry.rel, limits.max_outline_bytes)) {
        util::utf8::repair_in_place(*text);
        f.parts = outline(name, *text);
      }
    }
    files.push_back(std::move(f));
    return files.size() < limits.max_files;
  };
  // A root that cannot be opened gives an empty map, like any other problem.
  (void)platform::walk(project, opts, on_entry);

  std::sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) { return a.rel < b.rel; });

  // The cache is a convenience: when it cannot be written the next scan
  // simply outlines again.
  // An unchanged list is not written again: a scan of an untouched project
  // then costs no write and no fsync.
  std::string text = cache_json(files);
  if (old_text && *old_text == text) return files;
  // The cache names the project's files and declarations: private like the
  // rest of the data folder, whatever the umask.
  if (platform::ensure_private_dir(cache_file.parent_path())) {
    record_folder(cache_file, key);
    (void)platform::write_file_atomic(cache_file, text);
    sweep_gone_caches(cache_file.parent_path());
  }
  return files;
}

std::string project_map_task(const fs::path& project, const fs::path& state_dir, std::string_view request) {
  return render(scan(project, state_dir), request, {}, 2000);
}

}  // namespace tarnwick::repomap
