/*
 * Turns the path text given to a file tool into a path below the workspace root, and builds text
 * keys for comparing such paths. resolve_in_workspace cleans the path by its names, canonicalises
 * the part that exists on disk, puts the missing names back and lets relative_below decide whether
 * the result lies under the canonical root. path_key tries that resolution first and falls back to
 * canonicalize_partial on both sides when it fails.
 */
#include "tools/workspace_paths.h"

#include <system_error>
#include <vector>

#include "util/utf8.h"

namespace tarnwick::workspace_paths {
namespace fs = std::filesystem;

namespace {

Error os_error(const std::error_code& ec) { return Error(ec.message()); }

std::string outside_message(std::string_view tool_path, const fs::path& root) {
  return fmt::format(
      "`{}` is outside the workspace ({}). File tools only work inside the workspace: use a path "
      "relative to it, for example `src/main.rs`.",
      tool_path, display_path(root));
}

bool is_normal_name(const fs::path& part) {
  return !part.empty() && part != "." && part != ".." && part != "/";
}

// The remainder as key text: "/" separators, "." for the root itself.
std::string key_text(const fs::path& rest) {
  std::string text = util::utf8::repair(rest.generic_string());
  return text.empty() ? std::string(".") : text;
}

}  // namespace

std::optional<fs::path> relative_below(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b) {
    if (b->empty()) continue;  // a trailing separator of the base
    // Whole components are compared, so "/work/site2" is not below "/work/site" although the text
    // starts the same.
    if (p == path.end() || *p != *b) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    // Appending an empty component would put a trailing separator on the remainder, so "/a/b/"
    // below "/a" gives "b" and not "b/".
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

Result<fs::path> resolve_in_workspace(const fs::path& root, std::string_view tool_path) {
  // The system calls would stop at the NUL and open some other path than
  // the one checked here.
  if (tool_path.find('\0') != std::string_view::npos) {
    std::string shown = util::utf8::repair(tool_path);
    // The replacement is a backslash and a zero digit, so the next search from `pos` finds no NUL
    // there and moves on.
    for (auto pos = shown.find('\0'); pos != std::string::npos; pos = shown.find('\0', pos)) shown.replace(pos, 1, "\\0");
    return fail("`{}` contains a NUL byte; use the plain file name", shown);
  }
  const fs::path given{std::string(tool_path)};

  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) {
    return fail(os_error(ec).context(fmt::format("workspace {} is not accessible", display_path(root))));
  }
  fs::path absolute_root = fs::absolute(root, ec);
  if (ec) absolute_root = root;

  // The root is joined as spelled, not in canonical form, so that ".." cancels the names the
  // caller used even when the root is a symlink.
  const fs::path candidate = given.is_absolute() ? given : absolute_root / given;

  // Lexical pass: ".." cancels the name before it, so "../site/x" from
  // inside "site" stays inside; a ".." above "/" leaves the workspace.
  fs::path clean;
  for (const auto& part : candidate) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!clean.has_relative_path()) return fail(Error(outside_message(tool_path, root)));
      clean = clean.parent_path();
      continue;
    }
    clean /= part;
  }

  // Walk back to the part that exists; a dangling symlink counts as
  // existing, so canonicalising it below reports it as broken.
  std::vector<fs::path> missing;
  fs::path existing = clean;
  // For "/ws/new/a.txt" with just "/ws" on disk, `missing` becomes "a.txt", "new"; it is appended
  // in reverse to restore the order.
  while (existing.has_relative_path()) {
    auto st = fs::symlink_status(existing, ec);
    if (!ec && fs::exists(st)) break;
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  fs::path real = fs::canonical(existing, ec);
  if (ec) {
    return fail(os_error(ec).context(
        fmt::format("cannot resolve `{}` (broken symlink or unreadable folder)", tool_path)));
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) real /= *it;

  // Both sides have their links resolved by now, so a link inside the workspace that points
  // elsewhere is judged by its target.
  auto rest = relative_below(real, canonical_root);
  if (!rest) return fail(Error(outside_message(tool_path, root)));
  // Joining an empty remainder would give the root a trailing separator.
  if (rest->empty()) return root;
  return root / *rest;
}

std::string path_key(const fs::path& root, std::string_view tool_path) {
  const std::string trimmed(util::utf8::trim(tool_path));
  if (auto resolved = resolve_in_workspace(root, trimmed)) {
    // The resolved path starts with `root` as given, so the remainder is taken against that and
    // not against the canonical root.
    auto rest = relative_below(*resolved, root);
    return key_text(rest ? *rest : fs::path());
  }
  const fs::path given{trimmed};
  const fs::path candidate = given.is_absolute() ? given : root / given;
  // Reached when resolution fails. A broken link inside the workspace still gets a key below the
  // root here, because canonicalize_partial keeps the link's own name.
  const fs::path a = canonicalize_partial(root);
  const fs::path b = canonicalize_partial(candidate);
  if (auto rest = relative_below(b, a)) return key_text(*rest);
  return "outside:" + display_path(b);
}

fs::path canonicalize_partial(const fs::path& path) {
  std::error_code ec;
  if (auto canonical = fs::canonical(path, ec); !ec) return canonical;

  fs::path clean;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A normal name is cancelled, ".." directly below "/" is dropped, and a relative path keeps
      // what it cannot cancel: "a/../../b" becomes "../b".
      if (is_normal_name(clean.filename()) && clean.filename() != "..") {
        clean = clean.parent_path();
      } else if (!clean.has_root_directory()) {
        clean /= part;  // a relative path keeps its leading ".."
      }
      continue;
    }
    clean /= part;
  }

  std::vector<fs::path> missing;
  fs::path current = clean;
  while (true) {
    if (auto canonical = fs::canonical(current, ec); !ec) {
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) canonical /= *it;
      return canonical;
    }
    if (!current.has_relative_path() || current.filename().empty()) return clean;
    missing.push_back(current.filename());
    fs::path parent = current.parent_path();
    // A single relative name that does not exist has no parent to try, so it comes back cleaned
    // but still relative.
    if (parent.empty()) return clean;
    current = parent;
  }
}

std::string display_path(const fs::path& path) { return util::utf8::repair(path.native()); }

std::optional<std::string> msys_drive_path(std::string_view text) {
  if (text.size() < 2 || text[0] != '/') return std::nullopt;
  const char letter = text[1];
  const bool ascii_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  if (!ascii_letter) return std::nullopt;
  std::string_view rest = text.substr(2);
  // "/cd/x" stops here, since its second component is longer than one letter; "/c" alone passes
  // and gives "C:/".
  if (!rest.empty() && rest[0] != '/') return std::nullopt;
  const char upper = (letter >= 'a' && letter <= 'z') ? static_cast<char>(letter - 'a' + 'A') : letter;
  return fmt::format("{}:{}", upper, rest.empty() ? std::string_view("/") : rest);
}

bool has_colon(std::string_view text) { return util::utf8::repair(text).find(':') != std::string::npos; }

}  // namespace tarnwick::workspace_paths
