// The page checker against real Chromium: fixture sites with one known
// fault each, a clean page, a running app through its proxy, screenshots.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "page_local_app.h"
#include "temp_dir.h"
#include "tools/pagecheck.h"
#include "tools/pagecheck_browser.h"
#include "util/json.h"
#include "test_access.h"

namespace tarnwick::pagecheck {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

fs::path fixture(const std::string& name) { return fs::path(TARNWICK_FIXTURES_DIR) / "pages" / name; }

class PageBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, but TearDown still runs, so it must cope
    // with an override that was never set.
    if (!find_browser()) GTEST_SKIP() << "no Chromium on this machine";
    set_profile_parent_for_tests({}, profiles_.path());  // nothing is left behind
  }
  // The override goes before profiles_ is destroyed, so no later check is pointed at a deleted
  // folder.
  void TearDown() override { set_profile_parent_for_tests({}, std::nullopt); }
  testsupport::TempDir profiles_;
};

// Returns the problems found at one width. A width without a result is reported as a failure here,
// because the empty list returned for it would otherwise look just like a page without problems.
std::vector<std::string> problems_at(const PageReport& r, std::uint32_t w) {
  for (const auto& x : r.widths)
    if (x.w == w) return x.problems;
  ADD_FAILURE() << "no result for width " << w;
  return {};
}

// One fixture site with the exact problem texts, in order, for each of the two default widths. An
// empty list means the fault must not be reported at that width.
struct FaultCase {
  std::string site;
  std::vector<std::string> at375;
  std::vector<std::string> at1440;
};

TEST_F(PageBrowserTest, EachFixtureSiteReportsItsOneFaultAtPhoneAndDesktopWidth) {
  const std::string bullets =
      "the navigation list shows bullet points: give the nav <ul> list-style: none (and no default padding)";
  const std::vector<FaultCase> cases = {
      {"banner",
       {"the page scrolls sideways: it is 1200px wide on a 375px screen. Overflow starts at: div.banner.wide "
        "(right edge at 1200px, 1200px wide)"},
       {}},
      {"nav-bullets", {bullets}, {bullets}},
      {"nav-stacked", {}, {"the navigation links are stacked one per line instead of in a row"}},
      {"broken-image",
       {"an image does not load: missing.png", "a file failed to load: missing.png"},
       {"an image does not load: missing.png", "a file failed to load: missing.png"}},
      {"broken-style", {"a file failed to load: css/gone.css"}, {"a file failed to load: css/gone.css"}},
      {"console-errors",
       {"script errors: first failure | second 2 | third"},
       {"script errors: first failure | second 2 | third"}},
      {"menu-stays-open", {"clicking the menu button again does not close it (aria-expanded stays \"true\")"}, {}},
      {"svg-empty", {"an svg icon draws nothing: svg.icon.mail"}, {"an svg icon draws nothing: svg.icon.mail"}},
      {"menu-icon-block",
       {"the menu button icon draws a solid block (20x20px span.bar), not a recognisable icon"},
       {"the menu button icon draws a solid block (20x20px span.bar), not a recognisable icon"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.site);
    // Empty widths ask for the default pair, 375 and 1440, which the checks below rely on.
    auto report = check_page(fixture(c.site), "index.html", {}, {});
    ASSERT_TRUE(report) << report.error().one_line();
    ASSERT_EQ(report->widths.size(), 2u);
    EXPECT_EQ(report->widths[0].w, 375u);
    EXPECT_EQ(report->widths[1].w, 1440u);
    EXPECT_EQ(problems_at(*report, 375), c.at375);
    EXPECT_EQ(problems_at(*report, 1440), c.at1440);
    // A fault seen at both widths counts twice: broken-image has two texts at each width and so
    // counts 4, while banner counts 1.
    EXPECT_EQ(count_problems(*report), c.at375.size() + c.at1440.size());
    EXPECT_THAT(format_report(*report), HasSubstr("check_page index.html: "));
  }
}

TEST_F(PageBrowserTest, CleanPagePassesWithItsChecksListed) {
  // Runs of spaces in an expected text are collapsed before the search, so "Fresh   Bakery"
  // matches "Fresh Bakery" on the page.
  auto report = check_page(fixture("clean"), "index.html", {}, {"Fresh   Bakery", "cakes on Fridays"});
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_EQ(count_problems(*report), 0u) << format_report(*report);
  const std::string text = format_report(*report);
  EXPECT_THAT(text, HasSubstr("check_page index.html: no problems found at 375px and 1440px.\n"));
  EXPECT_THAT(text, HasSubstr("mobile menu opens and closes"));
  EXPECT_THAT(text, HasSubstr("navigation in a row"));
  EXPECT_THAT(text, HasSubstr("Page address (for the browser tools): http://127.0.0.1:"));
}

TEST_F(PageBrowserTest, EntityTextOnThePageNeitherBreaksTheResultNorHidesTheText) {
  // The page shows `Write &quot;hello&quot; <b> & more` literally.
  auto report = check_page(fixture("entity-text"), "index.html", {},
                           {"Write &quot;hello&quot; <b> & more", "not on the page"});
  ASSERT_TRUE(report) << report.error().one_line();
  // Only the second text is missing. The first is found with its entities intact, which would fail
  // if the result were decoded once too often. Missing texts belong to the page and not to a
  // width, so the count is 1 although two widths were checked.
  EXPECT_EQ(report->extra, (std::vector<std::string>{"the page should show \"not on the page\" as written, but it "
                                                     "does not appear in the visible text"}));
  EXPECT_EQ(count_problems(*report), 1u) << format_report(*report);
}

// Both checks share one profile parent folder. Each thread fills its own variable, and the results
// are read only after both joins, so the test needs no lock. The nav-bullets site counts 2 because
// its one fault shows at both widths.
TEST_F(PageBrowserTest, TwoChecksAtOnceBothGetTheirReports) {
  Result<PageReport> a, b;
  std::thread ta([&] { a = check_page(fixture("nav-bullets"), "index.html", {}, {}); });
  std::thread tb([&] { b = check_page(fixture("clean"), "index.html", {}, {}); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().one_line();
  ASSERT_TRUE(b) << b.error().one_line();
  EXPECT_EQ(count_problems(*a), 2u);
  EXPECT_EQ(count_problems(*b), 0u);
}

TEST_F(PageBrowserTest, RepeatedAndCustomWidthsAreCheckedOnce) {
  // The second 1280 is dropped and the asked order is kept, so 1280 comes before 390. The stacked
  // links are a fault at the desktop width only, hence one problem in total.
  auto report = check_page(fixture("nav-stacked"), "index.html", {1280, 390, 1280}, {});
  ASSERT_TRUE(report) << report.error().one_line();
  ASSERT_EQ(report->widths.size(), 2u);
  EXPECT_EQ(report->widths[0].w, 1280u);
  EXPECT_EQ(report->widths[1].w, 390u);
  EXPECT_EQ(count_problems(*report), 1u);
}

TEST_F(PageBrowserTest, RunningAppIsCheckedThroughItsProxy) {
  LocalApp app;
  ASSERT_TRUE(app_is_up(app.origin()));
  // The project folder has no files, so the page can only have come from the app.
  testsupport::TempDir empty;
  auto text = check_page_tool(empty.path(), json{{"path", app.origin() + "/"}, {"widths", {1024}}});
  ASSERT_TRUE(text) << text.error().one_line();
  // One missing image gives two problems, since the image element and the failed request are
  // reported apart. LocalApp has no route for /img/none.png and answers 404. The address at the
  // end is the app's own, not the proxy's.
  EXPECT_EQ(*text,
            "check_page /: 2 problems at 1024px:\n"
            "1. [1024px] an image does not load: /img/none.png\n"
            "2. [1024px] a file failed to load: /img/none.png\n"
            "Passed: no sideways scrolling, no script errors.\n"
            "Page address (for the browser tools): " +
                app.origin() + "/");
  // An app with hash routes: the fragment stays the page's, the probe
  // still reaches the app.
  auto hashed = check_page_tool(empty.path(), json{{"path", app.origin() + "/#/cart"}, {"widths", {1024}}});
  ASSERT_TRUE(hashed) << hashed.error().one_line();
  // The two problems show that the probe ran on the page even though the address has a fragment,
  // and the fragment is kept in the target.
  EXPECT_THAT(*hashed, ::testing::StartsWith("check_page /#/cart: 2 problems at 1024px:\n"));
  EXPECT_THAT(*hashed, ::testing::EndsWith("Page address (for the browser tools): " + app.origin() + "/#/cart"));
}

// The processes whose command line names `text` (the browser and its
// helpers all carry the profile folder).
std::vector<std::string> processes_naming(const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code form, a missing /proc gives an empty loop instead of an exception.
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Only folders whose names are all digits belong to processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "cmdline", std::ios::binary);
    // The arguments in cmdline are separated by null bytes, so the file is read whole as binary
    // rather than by line or word. A process that ended in the meantime reads as empty and is not
    // counted.
    std::string cmd((std::istreambuf_iterator<char>(in)), {});
    if (cmd.find(text) != std::string::npos) out.push_back(name);
  }
  return out;
}

TEST_F(PageBrowserTest, AHangingPageEndsAtTheLimitAndLeavesNothingBehind) {
  testsupport::TempDir project;
  std::ofstream(project.path() / "index.html") << "<!doctype html><html><body><p>busy</p><script>for(;;){}</script>"
                                                  "</body></html>";
  CheckOptions options;
  // The page's script never ends, so the check can only stop at this limit. Three seconds keeps
  // the test short.
  options.browser_limit = std::chrono::seconds(3);
  auto report = check_page(project.path(), "index.html", {}, {}, options);
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().one_line(), "the browser did not finish within 3s");
  // The browser and all its helpers are gone, and the profile is free for
  // the next run.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Ended processes can take a moment to leave /proc. The loop polls every 50 ms for up to 30 s,
  // and the check after it decides whether the test passes.
  while (!processes_naming(profiles_.path().string()).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_THAT(processes_naming(profiles_.path().string()), IsEmpty());
  const fs::path profile = profiles_.path() / "tarnwick-pagecheck-profile";
  // Chromium makes its Singleton entries as symbolic links whose targets need not exist.
  // symlink_status looks at the link itself, where a plain exists would follow it and miss a
  // dangling one.
  for (const char* lock : {"SingletonLock", "SingletonSocket", "SingletonCookie", "lockfile"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(profile / lock))) << lock;
  // A normal check with the same profile parent shows that the ended run does not block the next
  // one.
  auto next = check_page(fixture("clean"), "index.html", {}, {});
  ASSERT_TRUE(next) << next.error().one_line();
  EXPECT_EQ(count_problems(*next), 0u);
}

TEST_F(PageBrowserTest, FileNamesThatNeedEscapingInAnAddressAreChecked) {
  testsupport::TempDir project;
  fs::create_directories(project.path() / "my docs");
  // Unescaped in an address, the # would start a fragment, the ? a query, and the %20 would turn
  // into a space, so each would lead to a different file.
  std::ofstream(project.path() / "my docs" / "a b#c?d%20é.html")
      << "<!doctype html><html><body><p>odd name</p><img src=\"gone%20too.png\" alt=\"x\"></body></html>";
  auto report = check_page(project.path(), "my docs/a b#c?d%20é.html", {1024}, {"odd name"});
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_EQ(report->target, "my docs/a b#c?d%20é.html");
  // The two messages name the same file differently: the image by its src as written in the page,
  // the failed load by its decoded path from the project folder.
  EXPECT_EQ(problems_at(*report, 1024),
            (std::vector<std::string>{"an image does not load: gone%20too.png", "a file failed to load: my docs/gone too.png"}));
}

TEST_F(PageBrowserTest, APageThatLeavesItsFrameIsNoCleanPage) {
  // A frame-busting page takes over the collector's window: what the browser
  // prints then is the page's own unframed result, at no checked width.
  testsupport::TempDir project;
  std::ofstream(project.path() / "index.html")
      << "<!doctype html><html><head><script>if (top !== self) top.location = self.location.href;</script></head>"
         "<body><p>mine</p></body></html>";
  auto report = check_page(project.path(), "index.html", {}, {});
  // The check must fail here. A report without any width would count zero problems and read like a
  // clean page.
  ASSERT_FALSE(report) << format_report(*report);
  EXPECT_EQ(report.error().one_line(), "the page reported no result at 375px and 1440px: it may have left the "
                                       "check's frame (a script that sets top.location does that)");
}

// Reads the width and height from the start of a PNG file. The 8 byte signature is followed by a 4
// byte length, the name IHDR at byte 12, the width at 16 and the height at 20, so 24 bytes are
// enough. A missing, short or different file gives nullopt, which compares unequal to any expected
// size.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(24, '\0');
  if (!in.read(head.data(), 24)) return std::nullopt;
  if (head.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || head.compare(12, 4, "IHDR") != 0) return std::nullopt;
  // Each byte goes through unsigned char because plain char may be signed. The width 1440 is
  // stored as 00 00 05 A0, which gives 5 * 256 + 160; a sign-extended A0 would set all the higher
  // bits and spoil the sum.
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(head[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(head[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(head[at + 2])) << 8) |
           std::uint32_t(static_cast<unsigned char>(head[at + 3]));
  };
  return std::pair{be32(16), be32(20)};
}

TEST_F(PageBrowserTest, LookTakesDesktopAndPhoneScreenshotsOfTheAskedSize) {
  testsupport::TempDir project;
  // Screenshots are written inside the project folder, so the test works on a copy and leaves the
  // fixture site unchanged.
  fs::copy(fixture("clean"), project.path(), fs::copy_options::recursive);
  auto text = check_page_tool(project.path(), json{{"path", "index.html"}, {"look", true}});
  ASSERT_TRUE(text) << text.error().one_line();
  const fs::path shots = project.path() / ".tarnwick" / "scratch" / "shots";
  const fs::path desktop = shots / "index-html-desktop.png";
  const fs::path phone = shots / "index-html-phone.png";
  EXPECT_THAT(*text, HasSubstr("\nScreenshots (desktop 1440px, phone 390px):\n[image: " + desktop.string() +
                               "]\n[image: " + phone.string() + "]"));
  EXPECT_EQ(png_size(desktop), (std::pair<std::uint32_t, std::uint32_t>{1440, 1600}));
  EXPECT_EQ(png_size(phone), (std::pair<std::uint32_t, std::uint32_t>{390, 1500}));
}

TEST_F(PageBrowserTest, ARunningAppIsShotDirectlyAndFramedForThePhone) {
  LocalApp app;
  testsupport::TempDir out;
  auto shots = take_screenshots(out.path(), app.origin() + "/", out.path() / "shots");
  ASSERT_TRUE(shots) << shots.error().one_line();
  // The app's port is picked at run time and is part of the name, so the stem is computed here
  // instead of being written out.
  const std::string stem = screenshot_name(app.origin() + "/");
  ASSERT_EQ(shots->size(), 2u);
  EXPECT_EQ((*shots)[0], out.path() / "shots" / (stem + "-desktop.png"));
  EXPECT_EQ((*shots)[1], out.path() / "shots" / (stem + "-phone.png"));
  EXPECT_EQ(png_size((*shots)[0]), (std::pair<std::uint32_t, std::uint32_t>{1440, 1600}));
  EXPECT_EQ(png_size((*shots)[1]), (std::pair<std::uint32_t, std::uint32_t>{390, 1500}));
}

}  // namespace
}  // namespace tarnwick::pagecheck
