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
  auto status = gitsnap::git(root, {"status", "--porcelain=v1", "-uall"});
  if (!status) return std::nullopt;
  auto diff = gitsnap::git(root, {"diff", "--no-ext-diff", "HEAD"});
  return fingerprint_of(*status, diff ? std::string_view(*diff) : std::string_view());
}

std::vector<std::string> parse_status_z(std::string_view out, std::string_view prefix) {
  std::vector<std::string> paths;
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
    char x = (*field)[0], y = (*field)[1];
    std::string_view path = field->substr(3);
    // A rename or copy is followed by its source path, which is not wanted.
    if (x == 'R' || x == 'C' || y == 'R' || y == 'C') (void)next_field();
    if (!path.starts_with(prefix)) continue;
    path.remove_prefix(prefix.size());
    if (!path.empty()) paths.emplace_back(path);
  }
  return paths;
}

std::vector<std::string> changed_paths_for_map(const fs::path& root) {
  auto prefix = gitsnap::git(root, {"rev-parse", "--show-prefix"});
  if (!prefix) return {};
  std::string_view p = *prefix;
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.remove_suffix(1);
  auto status = gitsnap::git(root, {"status", "--porcelain=v1", "-z", "--untracked-files=all"});
  if (!status) return {};
  return parse_status_z(*status, p);
}

}  // namespace tarnwick::changes
