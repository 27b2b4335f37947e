// libcurl opened on first use: the forwarders pass every argument type
// through unchanged, and a library that cannot be opened gives one clear
// error instead of a crash.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "net/curl_shim.h"
#include "net/http_engine.h"
#include "net/url.h"

namespace tarnwick::net {
namespace {

constexpr const char* kMissing = "libtarnwick-no-such-curl.so.0";

TEST(CurlShim, ProbeNamesTheReasonALibraryCannotBeUsed) {
  auto missing = probe_curl_library(kMissing);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("libcurl could not be loaded: ", 0), 0u)
      << missing.error().message();
  EXPECT_TRUE(missing.error().mentions(kMissing)) << missing.error().message();

  // A real library that is not libcurl: opens, but lacks the functions.
  auto not_curl = probe_curl_library("libz.so.1");
  ASSERT_FALSE(not_curl);
  EXPECT_EQ(not_curl.error().message().rfind("libcurl could not be loaded: ", 0), 0u);
  EXPECT_TRUE(not_curl.error().mentions("curl_global_init")) << not_curl.error().message();

  EXPECT_TRUE(probe_curl_library(kCurlLibraryName));
}

size_t collect(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

// libcurl checks the values of these options, so an argument read with the
// wrong type or lost on the way shows up as a wrong answer.
TEST(CurlShim, ForwardsEachOptionTypeUnchanged) {
  ASSERT_TRUE(load_curl_library());
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);

  // long
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXREDIRS, -2L), CURLE_BAD_FUNCTION_ARGUMENT);
  // curl_off_t
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1) << 40), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(-1)),
            CURLE_BAD_FUNCTION_ARGUMENT);
  // blob (copied by curl, so a stack buffer will do)
  char pem[] = "not a certificate";
  curl_blob blob{pem, sizeof pem - 1, CURL_BLOB_COPY};
  const CURLcode blob_rc = curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  EXPECT_TRUE(blob_rc == CURLE_OK || blob_rc == CURLE_NOT_BUILT_IN) << blob_rc;

  // Object and function pointers, end to end through a real transfer.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarnwick-curl-shim-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "body.txt";
  std::ofstream(file) << "hello from a file";
  const std::string url = "file://" + file.string();
  std::string body;
  int marker = 0;
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &body), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_PRIVATE, &marker), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_EQ(body, "hello from a file");
  void* back = nullptr;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_PRIVATE, &back), CURLE_OK);
  EXPECT_EQ(back, &marker);
  curl_off_t size = 0;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, static_cast<curl_off_t>(body.size()));
  curl_easy_cleanup(h);
  std::filesystem::remove_all(dir);

  CURLM* m = curl_multi_init();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 4L), CURLM_OK);
  EXPECT_EQ(curl_multi_setopt(m, static_cast<CURLMoption>(CURLOPTTYPE_LONG + 9999), 1L),
            CURLM_UNKNOWN_OPTION);
  EXPECT_EQ(curl_multi_cleanup(m), CURLM_OK);

  CURLSH* s = curl_share_init();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(s, CURLSHOPT_SHARE, static_cast<curl_lock_data>(99)), CURLSHE_BAD_OPTION);
  EXPECT_EQ(curl_share_setopt(s, CURLSHOPT_USERDATA, &marker), CURLSHE_OK);
  EXPECT_EQ(curl_share_cleanup(s), CURLSHE_OK);

  // Too late to choose another file once the library is open.
  EXPECT_FALSE(set_curl_library_name(kMissing));
}

// Runs in a fresh child process, where nothing has opened curl yet. Prints
// what went wrong, if anything, and exits 0 only when all is as expected.
void without_library() {
  std::string faults;
  auto expect = [&faults](bool ok, const char* what) {
    if (!ok) faults += fmt::format("{}\n", what);
  };
  expect(set_curl_library_name(kMissing), "name not accepted before the first load");
  auto loaded = load_curl_library();
  expect(!loaded, "load succeeded");
  const std::string why = loaded ? "" : loaded.error().message();
  expect(why.rfind("libcurl could not be loaded: ", 0) == 0 && why.find(kMissing) != std::string::npos,
         "load error text");

  expect(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_FAILED_INIT, "curl_global_init");
  expect(curl_easy_init() == nullptr, "curl_easy_init");
  expect(curl_easy_setopt(nullptr, CURLOPT_URL, "http://x/") == CURLE_FAILED_INIT, "curl_easy_setopt");
  expect(curl_easy_perform(nullptr) == CURLE_FAILED_INIT, "curl_easy_perform");
  expect(why == curl_easy_strerror(CURLE_FAILED_INIT), "curl_easy_strerror");
  expect(curl_multi_init() == nullptr, "curl_multi_init");
  int left = -1;
  expect(curl_multi_info_read(nullptr, &left) == nullptr && left == 0, "curl_multi_info_read");
  expect(curl_share_init() == nullptr, "curl_share_init");
  expect(curl_slist_append(nullptr, "A: b") == nullptr, "curl_slist_append");
  curl_slist_free_all(nullptr);
  expect(curl_url() == nullptr, "curl_url");
  char* part = reinterpret_cast<char*>(&left);
  expect(curl_url_get(nullptr, CURLUPART_HOST, &part, 0) == CURLUE_BAD_HANDLE && part == nullptr,
         "curl_url_get");
  expect(why == curl_url_strerror(CURLUE_BAD_HANDLE), "curl_url_strerror");

  // What a caller of the engine sees: the reason, at once, no hang.
  HttpEngine engine;
  HttpRequest request;
  request.url = "http://127.0.0.1:9/";
  auto got = engine.fetch(request, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  expect(!got && got.error().message() == "request failed: " + why, "engine error text");
  auto stream = engine.start(request);
  expect(stream->done(), "stream not done");
  stream.reset();
  expect(engine.active_transfers() == 0, "transfers left");
  auto url = parse_url("http://example.com/");
  expect(!url && url.error().message() == why, "URL error text");

  std::fputs(faults.empty() ? "all as expected\n" : faults.c_str(), stderr);
  std::fflush(stderr);
  _exit(faults.empty() ? 0 : 1);
}

TEST(CurlShimDeathTest, WithoutTheLibraryEveryCallFailsCleanly) {
  // A re-executed child: this process may have opened curl already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(without_library(), ::testing::ExitedWithCode(0), "all as expected");
}

}  // namespace
}  // namespace tarnwick::net
