// The desktop start before the window exists: the single-instance lock, the
// saved zoom, the chat it opens in and the first view state, against a real
// store and core.
#include "gui/desktop.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/config.h"
#include "core/saved_keys.h"
#include "gui/gui_fixture.h"
#include "gui/payload.h"

namespace tarnwick::gui {
namespace {

namespace fs = std::filesystem;

// A successful call hands back an open descriptor that the caller owns and must close, which is
// also how the lock is released. Both attempts come from one process, so the lock has to conflict
// between descriptors; a classic POSIX fcntl record lock would let the second attempt through.
TEST(DesktopStart, OneLockPerDataFolderHeldUntilItsDescriptorCloses) {
  ::tarnwick::testsupport::TempDir tmp;
  const fs::path data = tmp.path() / "data";  // made by the lock
  auto first = desktop::take_window_lock(data);
  ASSERT_TRUE(first) << first.error().one_line();
  auto second = desktop::take_window_lock(data);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().one_line(), "Another Vesk window is already open. Use that one, or close it first.");
  ::close(*first);
  auto third = desktop::take_window_lock(data);
  EXPECT_TRUE(third) << "the lock goes with its holder";
  if (third) ::close(*third);

  // A folder under the lock file's own name makes the open fail whatever rights the user has. The
  // system's reason follows the colon, so just the start of the message is compared.
  fs::create_directories(tmp.path() / "blocked" / "gui.lock");
  auto unopenable = desktop::take_window_lock(tmp.path() / "blocked");
  ASSERT_FALSE(unopenable);
  EXPECT_TRUE(unopenable.error().one_line().starts_with("cannot open " + (tmp.path() / "blocked" / "gui.lock").string() + ": "))
      << unopenable.error().one_line();
}

TEST(DesktopStart, TheSavedZoomCountsOnlyInItsRange) {
  ::tarnwick::testsupport::TempDir tmp;
  // The accepted range is 0.25 to 5 with both ends included, and blanks around the number are
  // ignored. A value outside it is not clamped: "5.01" gives 1.0, not 5. Trailing characters spoil
  // the whole text, so "1.5x" gives 1.0 and not 1.5.
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 1.0}, {"5", 5.0},   {" 1.5\n", 1.5}, {"0.25", 0.25}, {"5.01", 1.0},
      {"0.2", 1.0},        {"big", 1.0}, {"1.5x", 1.0},   {"", 1.0},      {"1.0005", 1.0005},
  };
  for (const auto& [text, want] : cases) {
    // The file of the previous case is removed first, so the nullopt case really runs without one.
    fs::remove(tmp.path() / "zoom.txt");
    if (text) std::ofstream(tmp.path() / "zoom.txt") << *text;
    EXPECT_DOUBLE_EQ(desktop::saved_zoom(tmp.path()), want) << text.value_or("(no file)");
  }
}

class DesktopStartState : public ::testing::Test, public testing::GuiFixture {
 protected:
  void SetUp() override { open(); }
  // The chooser's home is a folder of the fixture, so a test decides whether the start folder
  // counts as home by passing the same path or another one.
  workspace::ChooserEnv chooser() const {
    workspace::ChooserEnv c;
    c.home_var = path("home");
    c.temp_dir = path("tmp");
    return c;
  }
  // It starts empty, so no website is configured unless a test sets one.
  config::MapEnv env_;
};

// chat_to_open either returns the newest chat or creates one. A single stored message is enough to
// make the newest chat count as used, so the third call has to create another.
TEST_F(DesktopStartState, TheNewestChatIsReusedOnlyWhileItIsEmpty) {
  auto first = desktop::chat_to_open(s().db);
  ASSERT_TRUE(first);
  auto again = desktop::chat_to_open(s().db);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first) << "an empty newest chat is opened again";
  add_message(*first, "user", {db::Part::text("hello")});
  auto fresh = desktop::chat_to_open(s().db);
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, *first);
  EXPECT_EQ(stored(*fresh)->title, "New chat");
}

TEST_F(DesktopStartState, StartedInTheHomeFolderNewChatsWorkInTheProjectsFolder) {
  fs::create_directories(path("home"));
  const std::string chat = add_chat("New chat");
  // The start folder equals the chooser's home, which is what sends new chats to the projects
  // folder.
  desktop::fill_first_state(s(), chat, path("home"), std::string("build it"), chooser(), env_);
  const fs::path projects = path("home") / "Vesk Projects";
  EXPECT_TRUE(fs::is_directory(projects));
  ASSERT_FALSE(s().lines.empty());
  EXPECT_EQ(s().lines[0], (ChatLine{LineKind::note,
                                    "New chats work in " + projects.string() + " (Vesk was started in " +
                                        path("home").string() +
                                        ", which is not a project). Add your own project folder from the sidebar to "
                                        "work on its code."}));
  ASSERT_TRUE(s().new_chat_project);
  ASSERT_TRUE(stored(chat)->project_id);
  EXPECT_EQ(*stored(chat)->project_id, *s().new_chat_project) << "the chat shown is put in that project";
  EXPECT_EQ(payload::current_folder(s()), projects);
  EXPECT_EQ(s().current_chat, chat);
  EXPECT_EQ(s().draft, "build it");
  // The exact count makes index 32 the last command. Adding or moving a command means updating the
  // count and these positions.
  ASSERT_EQ(s().commands.size(), 33u);
  EXPECT_EQ(s().commands[0], (std::pair<std::string, std::string>{"help", "List these commands"}));
  EXPECT_EQ(s().commands[5].first, "model [id]");
  EXPECT_EQ(s().commands[32], (std::pair<std::string, std::string>{"quit", "Close the window to quit"}));
  EXPECT_FALSE(s().login_needed) << "there is no website to sign in to";
  EXPECT_TRUE(std::any_of(s().chats.begin(), s().chats.end(), [&](const ChatRow& r) { return r.id == chat; }));
}

TEST_F(DesktopStartState, AProjectFolderStaysAndItsChatIsFiled) {
  fs::create_directories(path("site"));
  const std::string chat = add_chat("New chat");
  desktop::fill_first_state(s(), chat, path("site"), std::nullopt, chooser(), env_);
  EXPECT_TRUE(s().lines.empty());
  // The folder is kept in resolved form, so the expected path is resolved too; a symbolic link in
  // the temporary path would otherwise make them differ.
  EXPECT_EQ(payload::current_folder(s()), fs::canonical(path("site")));
  EXPECT_TRUE(stored(chat)->project_id);
  EXPECT_EQ(s().draft, "");
}

// Two starts are checked in one test: open() is called again with a new configuration before each,
// replacing the state made in SetUp.
TEST_F(DesktopStartState, SettingsProviderStatusAndTheWebsitesAccount) {
  Config cfg = config::default_config();
  cfg.provider.base_url = std::string(main::kGuiPlaceholderBaseUrl);
  cfg.provider.model = "m1";
  cfg.agent.extra_prompt = "be brief";
  open("http://127.0.0.1:9/v1", cfg);
  {
    // The inner block ends the lock before fill_first_state runs, so the mutex is not held during
    // that call.
    std::lock_guard lk(core().provider_status_mu);
    core().provider_status = ProviderStatus{35, true, "fast"};
  }
  env_.set("VESK_SITE_URL", "https://site.test");
  env_.set("XDG_CONFIG_HOME", path("cfg").string());
  desktop::fill_first_state(s(), add_chat("New chat"), path("tmp") / "w", std::nullopt, chooser(), env_);
  EXPECT_EQ(s().settings.base_url, "") << "the placeholder shows as no address";
  EXPECT_TRUE(s().settings.needs_setup);
  EXPECT_EQ(s().settings.model, "m1");
  EXPECT_EQ(s().settings.system_prompt, "be brief");
  EXPECT_FALSE(s().settings.prompt_replaces);
  EXPECT_EQ(s().settings.config_path, (path("cfg") / "tarnwick" / "config.toml").string());
  EXPECT_EQ(s().api, std::make_pair(true, std::uint64_t{35})) << "the last provider status is shown at once";
  EXPECT_EQ(s().api_detail, "fast");
  EXPECT_TRUE(s().login_needed) << "with a website and no account, sign-in is asked for";

  Config keyless = config::default_config();
  keyless.provider.base_url = "https://api.one.test/v1";
  keyless.provider.model = "m";
  // The saved key belongs to another host than the configured address, so it does not count for
  // this provider. Address and model are both set, so no setup is asked for; the missing key shows
  // as an error line instead.
  keyless.provider.saved_key_owner = "api.two.test";
  open("http://127.0.0.1:9/v1", keyless);
  desktop::fill_first_state(s(), add_chat("New chat"), path("tmp") / "w", std::nullopt, chooser(), env_);
  EXPECT_FALSE(s().settings.needs_setup);
  EXPECT_EQ(s().settings.base_url, "https://api.one.test/v1");
  ASSERT_FALSE(lines_of(LineKind::error).empty());
  EXPECT_EQ(lines_of(LineKind::error)[0],
            settings::missing_key_message("https://api.one.test/v1", std::string("api.two.test")));
}

}  // namespace
}  // namespace tarnwick::gui
