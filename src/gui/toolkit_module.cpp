/*
 * Finds the GTK module on disk, loads it and brings its toolkit up. The outcome of loading,
 * success or failure, is kept for the life of the process, whereas `init` runs on every
 * `open_toolkit` call, so a failed `init` can be tried again.
 */
#include "gui/toolkit_module.h"

#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/shared_library.h"

namespace tarnwick::gui {

// For a program at /usr/bin/x the candidates lie in /usr/bin and in the install folder under /usr.
// If the link cannot be read the list is empty, which `load` reports as a module not found.
std::vector<std::filesystem::path> toolkit_module_paths() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  const auto dir = exe.parent_path();
  return {dir / TARNWICK_GTK_MODULE_FILE, dir.parent_path() / TARNWICK_GTK_MODULE_INSTALL_DIR / TARNWICK_GTK_MODULE_FILE};
}

namespace {

Result<Toolkit*> load(const std::vector<std::filesystem::path>& paths) {
  if (!TARNWICK_GUI_BUILT) return fail("this program was built without its GTK layer");
  std::optional<std::filesystem::path> found;
  for (const auto& p : paths) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) {
      found = p;
      break;
    }
  }
  if (!found) return fail("{} was not found beside the program", TARNWICK_GTK_MODULE_FILE);
  auto lib = TRY(platform::SharedLibrary::open(found->string(), "the GTK layer"));
  ToolkitEntry entry = nullptr;
  TRY_VOID(lib.bind(entry, kToolkitEntry));
  Toolkit* toolkit = entry();
  if (toolkit == nullptr) return fail("the GTK layer made no toolkit");
  return toolkit;  // the library stays mapped (it was opened not to be unloaded)
}

}  // namespace

Result<Toolkit*> open_toolkit(const std::vector<std::filesystem::path>& paths) {
  static std::mutex mu;
  static std::optional<Result<Toolkit*>> loaded;
  std::lock_guard lk(mu);
  // Only the first call's `paths` matter: a later call with other paths gets the stored result,
  // even if that was an error.
  if (!loaded) loaded = load(paths);
  if (!*loaded) return tl::unexpected(loaded->error());
  Toolkit* toolkit = **loaded;
  std::string why;
  if (!toolkit->init(&why)) return fail("{}", why);
  return toolkit;
}

std::string runtime_missing_text(std::string_view reason) {
  return fmt::format(
      "Vesk needs WebKitGTK 4.1 (with GTK 3 and a display), and it could not be started ({}).\n\nInstall it (on "
      "Debian: sudo apt install libwebkit2gtk-4.1-0 libnotify4) and start Vesk again.",
      reason);
}

}  // namespace tarnwick::gui
