// Vesk: the small program that starts the desktop mode. It finds `tarnwick`
// in its own folder, starts it as `tarnwick --gui <its own arguments>` in a
// session of its own, and exits at once; everything after the start belongs
// to the main program. When it cannot start it, it says why in a message
// dialog (GTK, when the launcher is built with it and a display answers) or
// on standard error. It shares no code with tarnwick and links none of its
// libraries, and it exits 0 in every case.
//
// Thread-safety: single-threaded; nothing here is shared.

#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#ifdef VESK_WITH_GTK
#include <gtk/gtk.h>
#endif

extern char** environ;

namespace tarnwick::launcher {
namespace {

constexpr const char kProgramName[] = "tarnwick";

// The folder of the running executable (procfs's `self/exe` link, which
// already has every link on the way resolved), or nothing when the link
// cannot be read or names no folder.
std::optional<std::string> own_folder() {
  std::string path(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < path.size()) {
      path.resize(static_cast<std::size_t>(n));
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A regular file after following links; a folder of that name, a missing
// file or one whose status cannot be read counts as missing.
bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Starts `target --gui args...` in a new session, so the window outlives the
// terminal that ran the launcher; standard streams, environment and working
// folder are inherited. The result is 0 or the errno of the failed start
// (posix_spawn reports the child's exec failure as its own result).
int spawn_main_program(const std::string& target, int argc, char** argv) {
  std::vector<char*> child_argv;
  child_argv.push_back(const_cast<char*>(target.c_str()));
  child_argv.push_back(const_cast<char*>("--gui"));
  for (int i = 1; i < argc; ++i) child_argv.push_back(argv[i]);
  child_argv.push_back(nullptr);

  posix_spawnattr_t attr;
  if (const int rc = ::posix_spawnattr_init(&attr); rc != 0) return rc;
  int rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  if (rc == 0) rc = ::posix_spawn(&pid, target.c_str(), nullptr, &attr, child_argv.data(), environ);
  ::posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

// Shows `text` in a modal error dialog titled "Vesk Code" and returns when
// the user closes it; without a display (or without GTK in this build) the
// text goes to standard error instead.
void error_box(const std::string& text) {
#ifdef VESK_WITH_GTK
  if (gtk_init_check(nullptr, nullptr)) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Vesk Code");
    gtk_window_set_icon_name(GTK_WINDOW(dialog), "dialog-error");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration();
    return;
  }
#endif
  std::fprintf(stderr, "%s\n", text.c_str());
}

// The whole program; the process exits 0 whatever happens here.
void main(int argc, char** argv) {
  const auto folder = own_folder();
  const std::string target = folder ? (*folder == "/" ? "/" : *folder + "/") + kProgramName : std::string();
  if (!folder || !is_file(target)) {
    error_box(std::string(kProgramName) + " was not found next to Vesk. Reinstall Vesk Code.");
    return;
  }
  if (const int rc = spawn_main_program(target, argc, argv); rc != 0) {
    error_box("Vesk Code could not start " + target + ": " + std::strerror(rc));
  }
}

}  // namespace tarnwick::launcher

int main(int argc, char** argv) {
  tarnwick::launcher::main(argc, argv);
  return 0;
}
