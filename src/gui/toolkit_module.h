// Opening the GTK layer: the module beside the program, its toolkit and the
// display. Opening it is the desktop's runtime check: a machine without GTK
// or WebKitGTK, or a session without a display, fails here, with a text
// that says what to install.
//
// Main thread only (the toolkit must be initialised on it).
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "gui/toolkit.h"
#include "util/error.h"

namespace tarnwick::gui {

// Where the module is looked for: beside the program, then in the library
// folder of an installed program ("../lib/tarnwick/tarnwick-gtk.so").
std::vector<std::filesystem::path> toolkit_module_paths();

// Opens the module at the first of `paths` that exists (the module is
// opened once per process; later calls get the same toolkit) and
// initialises its toolkit. The error is the loader's or the toolkit's
// reason.
Result<Toolkit*> open_toolkit(const std::vector<std::filesystem::path>& paths = toolkit_module_paths());

// The text the desktop shows when `open_toolkit` failed with `reason`; it
// names WebKitGTK, so the last-resort report knows the box was shown.
std::string runtime_missing_text(std::string_view reason);
inline constexpr std::string_view kRuntimeMissingTitle = "WebKitGTK missing";

}  // namespace tarnwick::gui
