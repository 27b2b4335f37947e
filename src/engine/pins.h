// Pins: limits the user states in a request ("don't touch the config",
// "only change app.js", "no new dependencies") turned into checked
// constraints for the run.
//
// `extract_pins` reads the request and resolves the named targets to files
// of the workspace; the run pipeline stores the result per session
// (`set_session_pins`) and announces it; the tool-call phase checks every
// `write`, `edit` and `bash` call against the session's pins
// (`check_write`, `check_command`).
//
// Paths are compared after lexical normalisation ("." and ".." folded,
// separators collapsed, "\" read as "/") and ASCII lower-casing, so
// "./src/a.rs" and "lib/../src/a.rs" meet a "src/" pin the same way
// "src/a.rs" does. Pin texts are normalised the same way when stored.
//
// Threads: the patterns are compiled once per process; everything here is
// safe from any thread. `extract_pins` is blocking (it scans the
// workspace) and belongs on the blocking pool. The per-session pin map of
// the core state is locked only for one lookup, insert or removal.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarnwick {
struct CoreState;
}

namespace tarnwick::pins {

// One stated limit. Paths are workspace-relative with "/" separators; a
// path ending in "/" names a folder.
struct Pin {
  struct NotTouch {
    std::string path;
    bool operator==(const NotTouch&) const = default;
  };
  struct OnlyChange {
    std::vector<std::string> paths;
    bool operator==(const OnlyChange&) const = default;
  };
  struct NoNewDeps {
    bool operator==(const NoNewDeps&) const = default;
  };
  std::variant<NotTouch, OnlyChange, NoNewDeps> value;

  static Pin not_touch(std::string path) { return Pin{NotTouch{std::move(path)}}; }
  static Pin only_change(std::vector<std::string> paths) { return Pin{OnlyChange{std::move(paths)}}; }
  static Pin no_new_deps() { return Pin{NoNewDeps{}}; }
  bool operator==(const Pin&) const = default;
};

// In the order extraction produced them: do-not-touch pins first, then at
// most one only-change pin, then at most one no-new-dependencies pin.
using Pins = std::vector<Pin>;

// ---- extraction ----

// Scans the workspace (the project scan, its cache under `data_dir`) and
// reads the request's pins. Blocking.
Pins extract_pins(const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                  std::string_view request);

// The same over an already scanned list of relative file paths (scan
// order). Pure.
Pins extract_pins_from_files(const std::vector<std::string>& files, std::string_view request);

// The workspace paths and folders one target word names, at most 12, in
// the order of `paths`.
std::vector<std::string> match_pin_target(std::string_view target, const std::vector<std::string>& paths);

// ---- texts ----

// "no changes to {}", "changes only in {}", "no new dependencies".
std::string pin_text(const Pin& pin);
// "Pinned for this task (checked before every write): {}." with the pins'
// texts joined by "; "; empty for no pins.
std::string announcement(const Pins& pins);

// ---- checks ----

// A path for comparing: "\" becomes "/", "." and ".." are folded and
// repeated separators collapsed, lexically (nothing is read from disk). A
// trailing "/" is kept (it marks a folder). A ".." that would climb above
// the start is kept, so such a path never meets a workspace pin. Case is
// kept; callers lower-case.
std::string normalize_path(std::string_view path);

// The block text for a `write` or `edit` of `path` (as the model gave it)
// in `folder`, or none. The path is made relative to the folder when it
// lies under it, normalised, and tried against the pins in their order.
std::optional<std::string> check_write(const Pins& pins, const std::filesystem::path& folder, std::string_view path);

// The block text for a `bash` command under a no-new-dependencies pin, or
// none.
std::optional<std::string> check_command(const Pins& pins, std::string_view command);

// Whether a shell command adds a dependency ("npm install left-pad", "cargo
// add serde", ...).
bool is_dependency_command(std::string_view command);

// ---- the per-session pin map of the core state ----

// The session's pins; none when it has none.
std::optional<Pins> session_pins(const CoreState& core, const std::string& session_id);
// Stores the session's pins (their paths normalised); an empty list removes
// the session's entry.
void set_session_pins(CoreState& core, const std::string& session_id, Pins pins);

}  // namespace tarnwick::pins
