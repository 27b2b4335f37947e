#include "workspace/changes.h"

#include "util/hash.h"
#include "workspace/gitsnap.h"

namespace tarnwick::changes {

namespace fs = std::filesystem;

std::uint64_t fingerprint_of(std::string_view status, std::string_view diff) {
  std::string bytes;
  bytes.reserve(status.size() + diff.size() + 2);
  bytes.append(status);
  bytes.push_back('\xFF');
  bytes.append(diff);
  bytes.push_back('\xFF');
  return util::hash::siphash13(0, 0, bytes);
}

std::optional<std::uint64_t> worktree_fingerprint_task(const fs::path& root) {
  // Both commands only read the tree, so they run at once: the fingerprint
  // is taken twice per run and each git start is a wait.
  auto answers =
      gitsnap::git_all(root, {{{"status", "--porcelain=v1", "-uall"}}, {{"diff", "--no-ext-diff", "HEAD"}}});
  const auto& status = answers[0];
  const auto& diff = answers[1];
  if (!status) return std::nullopt;
  return fingerprint_of(*status, diff ? std::string_view(*diff) : std::string_view());
}

std::vector<StatusEntry> parse_status_entries_z(std::string_view out) {
  std::vector<StatusEntry> entries;
  std::size_t pos = 0;
  auto next_field = [&]() -> std::optional<std::string_view> {
    if (pos >= out.size()) return std::nullopt;
    auto nul = out.find('\0', pos);
    std::string_view field = nul == std::string_view::npos ? out.substr(pos) : out.substr(pos, nul - pos);
    pos = nul == std::string_view::npos ? out.size() : nul + 1;
    return field;
  };
  while (auto field = next_field()) {
    if (field->size() < 4) continue;
    StatusEntry e{(*field)[0], (*field)[1], std::string(field->substr(3)), std::nullopt};
    // It must be consumed, or it would read as a record.
    if (e.x == 'R' || e.x == 'C' || e.y == 'R' || e.y == 'C') e.source = std::string(next_field().value_or(""));
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::string> parse_status_z(std::string_view out, std::string_view prefix) {
  std::vector<std::string> paths;
  for (auto& e : parse_status_entries_z(out)) {
    std::string_view path = e.path;
    if (!path.starts_with(prefix)) continue;
    path.remove_prefix(prefix.size());
    if (!path.empty()) paths.emplace_back(path);
  }
  return paths;
}

std::vector<std::string> changed_paths_for_map(const fs::path& root) {
  // Both commands only read; they run at once, as the fingerprint's two do,
  // so the map waits for one git start, not two.
  auto answers = gitsnap::git_all(
      root, {{{"status", "--porcelain=v1", "-z", "--untracked-files=all"}}, {{"rev-parse", "--show-prefix"}}});
  const auto& status = answers[0];
  const auto& prefix = answers[1];
  if (!prefix) return {};
  std::string_view p = *prefix;
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.remove_suffix(1);
  if (!status) return {};
  return parse_status_z(*status, p);
}

}  // namespace tarnwick::changes
