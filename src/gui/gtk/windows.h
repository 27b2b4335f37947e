// The GTK layer's windows: the desktop's main window (its page, the window
// operations and the preview panel) and the preview sub-command's window.
//
// Loop thread only.
#pragma once

#include <memory>
#include <string>

#include <gtk/gtk.h>

#include "gui/toolkit.h"

namespace tarnwick::gui::gtk {

// The main window, shown; null with the reason in `error`.
std::unique_ptr<DesktopWindow> open_main_window(WindowSpec spec, std::string* error);

// The preview window, shown; it lives until the process ends.
bool open_preview_window(PreviewSpec spec, std::string* error);

// The preview panel inside `overlay` (the main window's content), hidden.
// The panel keeps its own web context, with its website data in `data_dir`.
std::unique_ptr<PanelView> open_panel(GtkOverlay* overlay, PanelSpec spec, const std::string& data_dir,
                                      std::string* error);

// Shows a desktop notice on a thread of its own (the notification service
// is asked synchronously); failures are ignored.
void show_notice(const std::string& title, const std::string& body);

}  // namespace tarnwick::gui::gtk
