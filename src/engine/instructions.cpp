/*
 * Reads project instructions, recorded lessons and baked skills from disk and returns them as text
 * or skill copies. Workspace files go through `read_project_file`, which checks where a path
 * really leads before reading it; all but AGENTS.md then lose their front matter, and the result
 * ends in `cap_instructions`. Lessons are found by a hash of the workspace path, so `path_hash`
 * fixes file names on disk. The functions share no state and can be called in any order.
 */
#include "engine/instructions.h"

#include <fmt/format.h>

#include <system_error>
#include <utility>

#include "util/hash.h"
#include "util/utf8.h"

namespace tarnwick {
namespace fs = std::filesystem;
namespace utf8 = util::utf8;

namespace {

// Whether `path` lies at or below `folder`, compared by whole components.
bool within(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    // Whole components are compared, so "/work/app2" is not inside "/work/app", as a plain text
    // prefix test would claim.
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// Instruction files come with the project, which may be a cloned
// repository: a file (or link) that resolves outside the workspace is never
// read, so a link cannot put an arbitrary file of the machine into the
// prompt. Links inside the project (CLAUDE.md -> AGENTS.md) are fine.
std::optional<std::string> read_project_file(const fs::path& workspace_canon, const fs::path& file) {
  std::error_code ec;
  // `canonical` follows the links and fails for a missing file. The check and the read both use
  // the resolved path, not the one given.
  fs::path real = fs::canonical(file, ec);
  if (ec || !within(real, workspace_canon)) return std::nullopt;
  return skills::read_trimmed(real);
}

}  // namespace

namespace lessons {

std::uint64_t path_hash(const fs::path& path) {
  std::string buf;
  std::uint64_t total = 0;
  buf += path.root_name().native();
  buf += path.root_directory().native();
  bool first = true;
  for (const auto& part : path.relative_path()) {
    const std::string& bytes = part.native();
    // Skipping these makes "/p/a/", "/p/./a" and "/p/a" hash alike.
    if (bytes.empty() || bytes == ".") continue;
    // One separator between components, so "/p/ab" and "/p/a/b" differ.
    if (!first) buf += '/';
    first = false;
    buf += bytes;
    total += bytes.size();
  }
  // Lowest byte first: a total of 300 (0x012C) appends 2C, 01 and six zero bytes. Changing any
  // hashed byte renames the lessons files, and those already written are no longer found.
  for (int i = 0; i < 8; ++i) buf.push_back(static_cast<char>((total >> (8 * i)) & 0xFF));
  return util::hash::siphash13(0, 0, buf);
}

fs::path lessons_path(const fs::path& data_dir, const fs::path& workspace) {
  std::error_code ec;
  // Resolving links first lets two spellings of one folder share a lessons file.
  fs::path canon = fs::canonical(workspace, ec);
  if (ec) canon = workspace;
  return data_dir / "lessons" / fmt::format("{:016x}.md", path_hash(canon));
}

}  // namespace lessons

namespace system_prompt {

std::string cap_instructions(std::string_view text, std::size_t max_chars) {
  if (utf8::count(text) <= max_chars) return std::string(text);
  // The notice comes on top of `max_chars`, so a cut text is longer than the limit.
  return fmt::format("{}\n[… project instructions cut at {} characters]", utf8::prefix(text, max_chars), max_chars);
}

std::optional<std::string> load_project_instructions(const fs::path& workspace) {
  std::error_code ec;
  fs::path root = fs::canonical(workspace, ec);
  if (ec) return std::nullopt;

  // Usable AGENTS.md text ends the search here; the files below are not even read.
  if (auto agents = read_project_file(root, root / "AGENTS.md")) return cap_instructions(*agents);

  // The order matters: the cap at the end keeps the beginning, so later entries are lost first.
  std::vector<std::pair<std::string, fs::path>> files = {
      {"CLAUDE.md", root / "CLAUDE.md"},
      {"GEMINI.md", root / "GEMINI.md"},
      {".github/copilot-instructions.md", root / ".github" / "copilot-instructions.md"},
      {".cursorrules", root / ".cursorrules"},
  };
  for (const auto& rule : skills::rule_files(root / ".cursor" / "rules"))
    files.emplace_back(fmt::format(".cursor/rules/{}", rule.filename().string()), rule);

  std::string joined;
  for (const auto& [label, path] : files) {
    auto text = read_project_file(root, path);
    if (!text) continue;
    std::string body = std::move(*text);
    if (auto split = skills::split_front_matter(body)) body = std::string(utf8::trim(split->second));
    // A file holding nothing but front matter adds no "From" heading.
    if (body.empty()) continue;
    if (!joined.empty()) joined += "\n\n";
    joined += fmt::format("From {}:\n{}", label, body);
  }
  if (joined.empty()) return std::nullopt;
  return cap_instructions(joined);
}

std::optional<std::string> load_lessons(const fs::path& data_dir, const fs::path& workspace) {
  return skills::read_trimmed(lessons::lessons_path(data_dir, workspace));
}

std::vector<Skill> load_baked_skills(const fs::path& config_dir) {
  auto list = skills::read_trimmed(config_dir / "baked.txt");
  if (!list) return {};
  std::vector<std::string> lines;
  std::size_t start = 0;
  // `<=` also takes a last line without a line feed: for "a\nb" the starts are 0 and 2, and 4 ends
  // the loop.
  while (start <= list->size()) {
    std::size_t nl = list->find('\n', start);
    if (nl == std::string::npos) nl = list->size();
    lines.emplace_back(list->substr(start, nl - start));
    start = nl + 1;
  }
  const std::vector<Skill> loaded = skills::load_skill_files(config_dir / "skills");
  std::vector<Skill> out;
  std::size_t pos = 0;
  while (auto skill = skills::next_baked_skill(lines, loaded, pos)) out.push_back(std::move(*skill));
  return out;
}

}  // namespace system_prompt
}  // namespace tarnwick
