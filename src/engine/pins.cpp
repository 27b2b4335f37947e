/*
 * Turns limits worded in a request into pins and tests file writes and shell commands against
 * them. Regular expressions pick out target words, which are resolved against the list of
 * workspace files; a word that matches no path yields no pin. The pins are then normalised and
 * kept per session in the core state. The checks take a pin list as an argument, so the caller
 * fetches the session's pins first, and they answer with a block text or with nothing.
 */
#include "engine/pins.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "engine/core_state.h"
#include "tools/workspace_paths.h"
#include "util/ascii.h"
#include "workspace/repomap.h"

namespace tarnwick::pins {
namespace fs = std::filesystem;

namespace {

// The extraction loops read the first capturing group as the target, so helper groups in the two
// path patterns are written `(?:...)`. A capturing group placed before the target would be
// returned in its place.
struct Patterns {
  // The verbs are stems completed by `\w*`, so "chang" covers "change" and "changing". The capture
  // may take in the full stop of a sentence ("app.js."), which `match_pin_target` strips.
  RE2 not_touch{
      R"((?i)\b(?:don'?t|do not|never|without|avoid)\s+(?:touch|chang|edit|modif|rewrit)\w*\s+(?:the\s+|any\s+|my\s+)?([\w./-]+))"};
  // The target needs an extension of one to six characters: "only change app.js" matches, "only
  // change src" does not.
  RE2 only_change{R"((?i)\bonly\s+(?:change|edit|touch|modify)\s+(?:the\s+)?([\w./-]+\.[a-z0-9]{1,6})\b)"};
  RE2 no_new_deps{
      R"((?i)\b(?:no\s+new|without\s+(?:adding\s+)?(?:any\s+)?(?:new\s+)?|don'?t\s+add\s+(?:any\s+)?(?:new\s+)?)\s*(?:dependenc|crate|package|librar))"};
  // The `[^-\s]` demands a package name after npm or pip. A bare `npm install` or `pip install -r
  // requirements.txt` passes, since both install what is already listed.
  RE2 dependency_command{
      R"((?i)\b(?:cargo\s+add|npm\s+(?:i|install|add)\s+[^-\s]|pnpm\s+add|yarn\s+add|pip3?\s+install\s+[^-\s]|poetry\s+add|go\s+get|composer\s+require|gem\s+install))"};
};

// Compiled once per process (a function-local static is built under the
// language's one-time guard); never destroyed, as checks may run during exit.
const Patterns& patterns() {
  static const Patterns* p = new Patterns();
  return *p;
}

// Words too general to name a path; without this list, "don't touch the project" would pin any
// folder called "project". Entries must be lower-case, as the target is lower-cased before the
// lookup.
constexpr std::array<std::string_view, 7> kGenericWords = {"file", "files", "code", "anything",
                                                           "other", "rest",  "project"};
constexpr std::array<std::string_view, 8> kManifestNames = {"Cargo.toml", "package.json", "requirements.txt",
                                                            "pyproject.toml", "go.mod", "Gemfile",
                                                            "composer.json", "pom.xml"};
constexpr std::size_t kMaxTargetMatches = 12;

// Returns at least one piece, even for an empty string, so callers may use `back()`. The pieces
// are views into the argument, which must outlive them.
std::vector<std::string_view> split_slash(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    auto slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

void push_unique(std::vector<std::string>& out, std::string value) {
  if (std::find(out.begin(), out.end(), value) == out.end()) out.push_back(std::move(value));
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

std::string last_piece(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The path the model named, relative to `folder` when it lies under it
// (tried lexically, then with symbolic links resolved), normalised.
std::string relative_for_check(const fs::path& folder, std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const fs::path given(slashed);
  if (given.is_absolute() && !folder.empty()) {
    const fs::path lexical(normalize_path(slashed));
    const fs::path base(normalize_path(folder.generic_string()));
    if (auto rel = workspace_paths::relative_below(lexical, base)) return normalize_path(rel->generic_string());
    // Covers a folder reached through a link, where the two spellings share no prefix. With
    // "/link" pointing to "/real", the path "/link/a.rs" in folder "/real" gives "a.rs".
    const auto real = workspace_paths::canonicalize_partial(lexical);
    const auto real_base = workspace_paths::canonicalize_partial(folder);
    if (auto rel = workspace_paths::relative_below(real, real_base)) return normalize_path(rel->generic_string());
  }
  // Relative paths end up here, and so do absolute ones outside the folder. The latter stay
  // absolute and therefore equal no workspace-relative pin.
  return normalize_path(slashed);
}

// The path as the plain rule reads it: backslashes as "/", relative to the
// folder when it lies under it, nothing folded.
std::string relative_as_given(const fs::path& folder, std::string_view path) {
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  if (!folder.empty() && fs::path(slashed).is_absolute()) {
    if (auto rel = workspace_paths::relative_below(fs::path(slashed), folder)) return rel->generic_string();
  }
  return slashed;
}

}  // namespace

// ---- extraction ----

std::vector<std::string> match_pin_target(std::string_view target, const std::vector<std::string>& paths) {
  // Removes sentence punctuation and path decoration from both ends: "./src/config.rs." becomes
  // "src/config.rs", and "engine/" becomes "engine", which can then match a folder piece.
  const auto strip = [](char c) { return c == '.' || c == '/' || c == '-'; };
  std::size_t b = 0, e = target.size();
  while (b < e && strip(target[b])) ++b;
  while (e > b && strip(target[e - 1])) --e;
  const std::string t = util::ascii_lower(target.substr(b, e - b));
  std::vector<std::string> out;
  if (t.size() < 3) return out;
  if (std::find(kGenericWords.begin(), kGenericWords.end(), t) != kGenericWords.end()) return out;

  for (const auto& path : paths) {
    const std::string lower = util::ascii_lower(path);
    const auto pieces = split_slash(lower);
    const std::string_view name = pieces.back();
    // The stem ends at the first dot, so "config" names "config.test.js" as well as "config.rs".
    const std::string_view stem = name.substr(0, name.find('.'));
    // The target must start at a piece boundary. For "src/engine/pins.cpp" (19 bytes) and
    // "engine/pins.cpp" (15), the byte at 19 - 15 - 1 = 3 is "/", so they match;
    // "src/myengine/pins.cpp" does not. The size test comes first to keep that index in range.
    const bool ends_with_target =
        lower.size() > t.size() && lower.compare(lower.size() - t.size(), t.size(), t) == 0 &&
        lower[lower.size() - t.size() - 1] == '/';
    if (lower == t || ends_with_target || name == t || stem == t) push_unique(out, path);
    // The first folder piece that is the target names that folder (written
    // as the path writes it; lower-casing keeps byte offsets for ASCII).
    std::size_t offset = 0;
    // The bound leaves out the last piece, which is the file name. For target "engine" in
    // "src/engine/pins.cpp", `offset` goes 3, 4, 10, and the first 10 bytes plus "/" give
    // "src/engine/". Further files below the same folder add nothing, as the hit is already in the
    // list.
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
      offset += pieces[i].size();
      if (pieces[i] == t) {
        push_unique(out, path.substr(0, offset) + "/");
        break;
      }
      offset += 1;  // the "/"
    }
  }
  if (out.size() > kMaxTargetMatches) out.resize(kMaxTargetMatches);
  return out;
}

Pins extract_pins_from_files(const std::vector<std::string>& files, std::string_view request) {
  const auto& p = patterns();
  Pins pins;
  re2::StringPiece input(request.data(), request.size());
  std::string target;
  // Each match moves `input` past itself, so the loop finds every such phrase. That is also why
  // `input` is set back to the whole request before the second pattern runs.
  while (RE2::FindAndConsume(&input, p.not_touch, &target)) {
    for (auto& hit : match_pin_target(target, files)) {
      Pin pin = Pin::not_touch(std::move(hit));
      if (std::find(pins.begin(), pins.end(), pin) == pins.end()) pins.push_back(std::move(pin));
    }
  }
  std::vector<std::string> only;
  input = re2::StringPiece(request.data(), request.size());
  while (RE2::FindAndConsume(&input, p.only_change, &target)) {
    for (auto& hit : match_pin_target(target, files)) {
      // An only-change pin is checked by comparing whole paths, so a folder entry could never
      // equal a file being written.
      if (!hit.empty() && hit.back() == '/') continue;
      only.push_back(std::move(hit));
    }
  }
  // Files from all "only change" phrases share one pin. `check_write` requires a path to satisfy
  // every pin, so separate pins for a.js and b.js would block both files. With no file found the
  // pin is left out, since an empty list would block every write.
  if (!only.empty()) pins.push_back(Pin::only_change(std::move(only)));
  if (RE2::PartialMatch(re2::StringPiece(request.data(), request.size()), p.no_new_deps))
    pins.push_back(Pin::no_new_deps());
  return pins;
}

Pins extract_pins(const fs::path& workspace, const fs::path& data_dir, std::string_view request) {
  // The scan is only worth its cost when a pattern can match at all.
  const auto& p = patterns();
  const re2::StringPiece text(request.data(), request.size());
  if (!RE2::PartialMatch(text, p.not_touch) && !RE2::PartialMatch(text, p.only_change) &&
      !RE2::PartialMatch(text, p.no_new_deps))
    return {};
  std::vector<std::string> files;
  try {
    for (const auto& entry : repomap::scan(workspace, data_dir)) files.push_back(entry.rel);
  } catch (const std::exception&) {
    files.clear();  // a scan that could not finish names no files; the dependency pin still holds
  }
  return extract_pins_from_files(files, request);
}

// ---- texts ----

std::string pin_text(const Pin& pin) {
  if (auto* n = std::get_if<Pin::NotTouch>(&pin.value)) return fmt::format("no changes to {}", n->path);
  if (auto* o = std::get_if<Pin::OnlyChange>(&pin.value))
    return fmt::format("changes only in {}", fmt::join(o->paths, ", "));
  // The last alternative is reached by elimination, here and in `check_write`. A new kind of pin
  // needs its own branch in both, or it is treated as a dependency pin.
  return "no new dependencies";
}

std::string announcement(const Pins& pins) {
  if (pins.empty()) return {};
  std::vector<std::string> texts;
  texts.reserve(pins.size());
  for (const auto& pin : pins) texts.push_back(pin_text(pin));
  return fmt::format("Pinned for this task (checked before every write): {}.", fmt::join(texts, "; "));
}

// ---- checks ----

std::string normalize_path(std::string_view path) {
  // Works as a stack of pieces: "lib/../src//a.rs" pushes "lib", pops it at "..", skips the empty
  // piece and yields "src/a.rs". The views in `kept` point into `slashed`, which must not change
  // while they are in use.
  std::string slashed(path);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const bool absolute = !slashed.empty() && slashed.front() == '/';
  const bool folder = !slashed.empty() && slashed.back() == '/';
  std::vector<std::string_view> kept;
  for (auto piece : split_slash(slashed)) {
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      // Only a real name can be cancelled. A ".." already kept stays, so "../../a" is unchanged,
      // while at the root of an absolute path it is dropped and "/../a" becomes "/a".
      if (!kept.empty() && kept.back() != "..") {
        kept.pop_back();
      } else if (!absolute) {
        kept.push_back(piece);  // climbs above the start: kept, so it meets no workspace pin
      }
      continue;
    }
    kept.push_back(piece);
  }
  std::string out = absolute ? "/" : "";
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i) out += '/';
    out += kept[i];
  }
  // Without the test for kept pieces, "./" would turn into "/" and look like an absolute path; it
  // yields an empty string instead.
  if (folder && !kept.empty()) out += '/';
  return out;
}

std::optional<std::string> check_write(const Pins& pins, const fs::path& folder, std::string_view path) {
  if (pins.empty()) return std::nullopt;
  // Normalising only ever adds blocks: a pin blocks when the path as given
  // or its normalised form breaks it. The pins that block by a match also
  // see the path with symbolic links resolved, so a link into a pinned
  // folder is no way around the pin.
  const std::string given = relative_as_given(folder, path);
  const std::string rel = relative_for_check(folder, path);
  std::vector<std::string> forms{rel};
  if (given != rel) forms.push_back(given);
  if (!folder.empty()) {
    // `rel` is still absolute when the path lies outside the folder. Its resolved form is added
    // only if it leads back below the folder.
    const fs::path full = fs::path(rel).is_absolute() ? fs::path(rel) : folder / rel;
    const auto real = workspace_paths::canonicalize_partial(full);
    if (auto below = workspace_paths::relative_below(real, workspace_paths::canonicalize_partial(folder))) {
      std::string real_rel = normalize_path(below->generic_string());
      if (!real_rel.empty() && std::find(forms.begin(), forms.end(), real_rel) == forms.end())
        forms.push_back(std::move(real_rel));
    }
  }
  // The first broken pin decides the text, so the order of the list determines which reason the
  // model sees.
  for (const auto& pin : pins) {
    if (auto* n = std::get_if<Pin::NotTouch>(&pin.value)) {
      const std::string pinned = util::ascii_lower(normalize_path(n->path));
      if (pinned.empty()) continue;  // names no file
      for (const auto& form : forms) {
        const std::string lower = util::ascii_lower(form);
        // A folder pin keeps its "/", so "src/" blocks "src/a.rs" but not "src2/a.rs". A file pin
        // needs the whole path to be equal.
        const bool blocked = pinned.back() == '/' ? starts_with(lower, pinned) : lower == pinned;
        if (blocked)
          return fmt::format(
              "blocked by a pin: the user said not to change {} in this task. Leave it as it is and do the work "
              "elsewhere, or say why it cannot be done without it.",
              pinned);
      }
    } else if (auto* o = std::get_if<Pin::OnlyChange>(&pin.value)) {
      // Not the resolved form: a file the user named by its link path is
      // the file they allowed.
      for (const auto& form : {rel, given}) {
        const bool listed = std::any_of(o->paths.begin(), o->paths.end(), [&](const std::string& entry) {
          return util::ascii_iequals(normalize_path(entry), form);
        });
        if (!listed)
          return fmt::format("blocked by a pin: the user said to change only {} in this task, not {}.",
                             fmt::join(o->paths, ", "), form);
      }
    } else {
      for (const auto& form : forms) {
        // Only the last piece counts, so "web/package.json" is blocked like one at the top. The
        // check sees the path and not the content, so any edit to a manifest is refused.
        const std::string name = last_piece(util::ascii_lower(form));
        const bool manifest = std::any_of(kManifestNames.begin(), kManifestNames.end(),
                                          [&](std::string_view m) { return util::ascii_lower(m) == name; });
        if (manifest)
          return fmt::format(
              "blocked by a pin: the user said no new dependencies, and {} is where they would go.", form);
      }
    }
  }
  return std::nullopt;
}

bool is_dependency_command(std::string_view command) {
  // The match may lie anywhere in the command, so "cd web && npm install left-pad" is found too.
  return RE2::PartialMatch(re2::StringPiece(command.data(), command.size()), patterns().dependency_command);
}

std::optional<std::string> check_command(const Pins& pins, std::string_view command) {
  const bool no_deps = std::any_of(pins.begin(), pins.end(), [](const Pin& p) {
    return std::holds_alternative<Pin::NoNewDeps>(p.value);
  });
  if (!no_deps || !is_dependency_command(command)) return std::nullopt;
  return std::string(
      "blocked by a pin: the user said no new dependencies for this task. Do it with what the project already has.");
}

// ---- the per-session pin map ----

std::optional<Pins> session_pins(const CoreState& core, const std::string& session_id) {
  return core.pins.get(session_id);
}

void set_session_pins(CoreState& core, const std::string& session_id, Pins pins) {
  // Removing the entry lifts the limits stored earlier for this session.
  if (pins.empty()) {
    core.pins.erase(session_id);
    return;
  }
  for (auto& pin : pins) {
    if (auto* n = std::get_if<Pin::NotTouch>(&pin.value)) {
      // The trailing "/" survives this, so folder pins remain folder pins. `check_write`
      // normalises again, which changes nothing here but lets it accept pins that never passed
      // through this map.
      n->path = normalize_path(n->path);
    } else if (auto* o = std::get_if<Pin::OnlyChange>(&pin.value)) {
      for (auto& entry : o->paths) entry = normalize_path(entry);
    }
  }
  core.pins.set(session_id, std::move(pins));
}

}  // namespace tarnwick::pins
