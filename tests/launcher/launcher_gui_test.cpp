// The launcher on a display: a missing main program is reported in a dialog
// titled "Vesk Code", not on standard error. The screenshot it keeps is
// build/screenshots/launcher-not-found.png.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "run_program.h"
#include "temp_dir.h"
#include "xvfb_display.h"
#ifdef TARNWICK_TEST_GTK
#include "x11_screen.h"
#endif

namespace fs = std::filesystem;
using namespace tarnwick::testsupport;

namespace {

TEST(LauncherWindow, AMissingProgramIsShownInADialog) {
#ifndef TARNWICK_TEST_GTK
  GTEST_SKIP() << "built without GTK3";
#else
  const std::string display = test_display();
  if (display.empty()) GTEST_SKIP() << "no display and no Xvfb";
  TempDir dir("vesk-gui");
  fs::copy_file(TARNWICK_BINARY_DIR "/launcher/Vesk", dir / "Vesk");

  RunningProgram vesk({}, {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string(), "DISPLAY=" + display}, {},
                      Stdin::null, (dir / "Vesk").string());
  const bool shown = wait_for_window("Vesk Code", std::chrono::seconds(20));
  EXPECT_TRUE(save_screenshot(TARNWICK_BINARY_DIR "/screenshots/launcher-not-found.png"));
  ASSERT_TRUE(shown) << vesk.err();
  // The dialog waits for the user; the launcher has not ended or written the text elsewhere.
  EXPECT_EQ(::kill(vesk.pid(), 0), 0);
  ::kill(vesk.pid(), SIGTERM);
  const Outcome out = vesk.finish();
  EXPECT_EQ(out.err.find("was not found"), std::string::npos) << out.err;
#endif
}

}  // namespace
