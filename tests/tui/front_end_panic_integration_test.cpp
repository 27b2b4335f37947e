// A panic in another task while the terminal is up: the console stays raw
// (the screen keeps working), the panic text reaches the transcript as an
// error line and the crash log gets its record. The console is a real
// pseudo-terminal.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "core/crash_log.h"
#include "platform/terminal.h"
#include "support/temp_dir.h"
#include "tui/front_end.h"
#include "util/task.h"

namespace tarnwick::tui {
namespace {

namespace term = platform::terminal;
using namespace std::chrono_literals;

TEST(FrontEndPanic, AnotherTasksPanicLeavesTheScreenRawAndIsShown) {
  testsupport::TempDir dir("tarnwick-panic");
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  ::setenv("TERM", "xterm-256color", 1);
  auto opened = term::Terminal::open(slave, slave);
  ASSERT_TRUE(opened) << opened.error().one_line();
  ASSERT_TRUE(term::console_active());

  auto [tx, rx] = util::mpsc<TuiEvent>();
  wrap_panic_handler();
  set_panic_screen(tx);
  auto task = util::spawn_task("run task", [] { throw std::runtime_error("the run broke"); });
  ASSERT_TRUE(task.wait_for(5s));
  EXPECT_TRUE(task.panicked());
  EXPECT_TRUE(term::console_active());  // the screen stays raw and working

  auto got = rx.recv_for(5s);
  ASSERT_TRUE(got.ok());
  auto* line = std::get_if<TuiLine>(&*got.item);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(line->kind, state::LineKind::Error);
  EXPECT_NE(line->text.find("the run broke"), std::string::npos) << line->text;

  std::ifstream in(main::crash_log_path());
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("the run broke"), std::string::npos) << log;

  set_panic_screen({});
  opened->reset();  // restores the console
  EXPECT_FALSE(term::console_active());
  ::close(slave);
  ::close(master);
}

}  // namespace
}  // namespace tarnwick::tui
