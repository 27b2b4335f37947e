/*
 * Runs guarded_fetch against httplib servers on loopback addresses and compares the page, or the
 * exact error text, with what is expected. Most tests start a WebServer, which is ready when its
 * constructor returns, and build the request with request_for, which puts test_filter in place of
 * the real address rule. A fetch checks the scheme, finds and filters the host's addresses, then
 * transfers, and each redirect goes through the same checks again. The server's request count
 * shows that a refused host was never contacted.
 */
#include "net/guarded_fetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;

// The test seam of the address filter: 127.0.0.1 stands for a public
// address and 127.0.0.2 for a private one, so refusals are proven without
// traffic to real private ranges.
bool test_filter(const std::string& address) {
  if (address == "127.0.0.1") return true;
  if (address == "127.0.0.2") return false;
  // Other addresses get the real verdict, so ::1, for one, is still refused under this filter.
  return is_global_ip(address);
}

// A local web server with the behaviours the fetcher's tests need; `bind`
// chooses the loopback address it listens on.
class WebServer {
 public:
  // The handlers are set before the listening thread starts, and the constructor waits until the
  // server runs, so a test can fetch at once.
  explicit WebServer(const char* bind = "127.0.0.1") : host_(bind) {
    // /r/n redirects n times: /r/2 leads to /r/1, then to /r/0, which answers "done" after three
    // requests in all.
    srv_.Get(R"(/r/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) return res.set_content("done", "text/plain");
      res.status = 302;
      res.set_header("Location", "/r/" + std::to_string(n - 1));  // relative on purpose
    });
    srv_.Get("/no-location", [](const httplib::Request&, httplib::Response& res) { res.status = 302; });
    // The bracket is never closed, so the target cannot be resolved to a URL.
    srv_.Get("/bad-location", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "http://[oops/");
    });
    // Redirects to whatever "u" holds, which lets a test pick the scheme and host of the next hop.
    srv_.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 307;
      res.set_header("Location", req.get_param_value("u"));
    });
    srv_.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    srv_.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
      const std::size_t size = std::stoul(req.get_param_value("n"));
      // httplib calls the provider with a rising offset until all bytes are sent. Each call writes
      // at most 64 KiB, so sending 2500000 bytes in full takes 39 calls.
      res.set_content_provider(size, "text/plain", [](size_t offset, size_t length, httplib::DataSink& sink) {
        std::string buf(std::min<size_t>(length, 64 * 1024), 'x');
        (void)offset;
        return sink.write(buf.data(), buf.size());
      });
    });
    // Returns the request's own headers as the body, so a test can read what the fetcher sent. The
    // content type is in mixed case to show that the page reports it in lower case.
    srv_.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Link", R"(</style.css>; rel=preload, <doc.md>; rel="alternate"; type="text/markdown")");
      res.set_content(req.get_header_value("User-Agent") + "|" + req.get_header_value("Accept"),
                      "Text/HTML; Charset=UTF-8");
    });
    // The type fits but the rel does not, so this link must not be taken as an alternate.
    srv_.Get("/canonical", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Link", R"(<doc.md>; rel="canonical"; type="text/markdown")");
      res.set_content("x", "text/html");
    });
    // httplib calls the logger from its worker threads, hence the atomic counter.
    srv_.set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
    port_ = srv_.bind_to_any_port(host_);
    // listen_after_bind blocks until stop() is called, so it needs a thread of its own.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~WebServer() {
    // Stop comes before join: the thread ends only once the server stops, so joining first would
    // wait forever.
    srv_.stop();
    thread_.join();
  }
  std::string url(std::string_view path) const { return fmt::format("http://{}:{}{}", host_, port_, path); }
  // Puts a made-up host name on this server's port; only a test's resolver can lead such a name
  // here.
  std::string url_on(std::string_view host, std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, port_, path);
  }
  int port() const { return port_; }
  int requests() const { return requests_; }

 private:
  std::string host_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<int> requests_{0};
};

FetchRequest request_for(std::string url) {
  FetchRequest r;
  r.url = std::move(url);
  r.address_filter = test_filter;
  return r;
}

// A fetch that succeeds by mistake gives "<success>", which matches no expected error and so fails
// the comparison with a readable text.
std::string error_of(const Result<FetchedPage>& r) { return r ? std::string("<success>") : r.error().one_line(); }

// Refusals that need no server: schemes, missing hosts, and hosts that are
// or resolve to local and private addresses under the real filter.
TEST(GuardedFetch, RefusesBeforeConnecting) {
  const std::string refused = "a local or private network address. webfetch only reads public internet pages.";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not a url", "invalid url `not a url`"},
      {"ftp://example.com/x", "only http(s) urls are allowed"},
      {"file:///etc/passwd", "only http(s) urls are allowed"},
      {"http://127.0.0.1:9/", "refused: 127.0.0.1 points to 127.0.0.1, " + refused},
      {"http://[::1]/", "refused: ::1 points to ::1, " + refused},
      {"http://[::ffff:10.0.0.1]/", "refused: ::ffff:10.0.0.1 points to ::ffff:10.0.0.1, " + refused},
      {"http://[2002:c0a8:101::]/", "refused: 2002:c0a8:101:: points to 2002:c0a8:101::, " + refused},
      {"http://localhost:9/", "refused: localhost points to "},
  };
  for (const auto& [url, expected] : cases) {
    FetchRequest r;
    r.url = url;
    r.address_filter = is_global_ip;
    const auto got = error_of(guarded_fetch(r));
    // Only the start is compared, because localhost may resolve to an IPv4 or an IPv6 address
    // depending on the machine.
    EXPECT_EQ(got.substr(0, expected.size()), expected) << url;
  }
}

TEST(GuardedFetch, FollowsFiveRedirectsButNotSix) {
  WebServer web;
  auto five = guarded_fetch(request_for(web.url("/r/5")));
  ASSERT_TRUE(five) << error_of(five);
  EXPECT_EQ(five->body, "done");
  EXPECT_EQ(five->final_url, web.url("/r/0"));
  EXPECT_EQ(five->content_type, "text/plain");

  // The sixth redirect is the one refused, and the error names the URL the fetch started from, not
  // the last hop.
  EXPECT_EQ(error_of(guarded_fetch(request_for(web.url("/r/6")))),
            "too many redirects (more than 5) starting at " + web.url("/r/6"));
}

TEST(GuardedFetch, StatusAndRedirectFailures) {
  WebServer web;
  EXPECT_EQ(error_of(guarded_fetch(request_for(web.url("/no-location")))),
            web.url("/no-location") + " returned 302 Found without a Location header");
  EXPECT_EQ(error_of(guarded_fetch(request_for(web.url("/bad-location")))), "bad redirect target `http://[oops/`");
  EXPECT_EQ(error_of(guarded_fetch(request_for(web.url("/missing")))), web.url("/missing") + " returned 404 Not Found");
  // The scheme rule holds for a redirect target just as for the first URL.
  EXPECT_EQ(error_of(guarded_fetch(request_for(web.url("/to?u=ftp://x/")))), "only http(s) urls are allowed");

  // Nothing listens on port 1: the transfer failure carries the address.
  const auto refused = error_of(guarded_fetch(request_for("http://127.0.0.1:1/x")));
  EXPECT_EQ(refused.rfind("fetching http://127.0.0.1:1/x: ", 0), 0u) << refused;
}

// A redirect to a private address is refused at that hop: the private
// server never sees a request.
TEST(GuardedFetch, RedirectToPrivateAddressIsRefused) {
  WebServer web;
  WebServer private_web("127.0.0.2");
  // /r/0 would answer "done" if it were reached, so a missed check would show both as a success
  // and as a request counted.
  const auto target = private_web.url("/r/0");
  EXPECT_EQ(error_of(guarded_fetch(request_for(web.url("/to?u=" + target)))),
            "refused: 127.0.0.2 points to 127.0.0.2, a local or private network address. webfetch only "
            "reads public internet pages.");
  EXPECT_EQ(private_web.requests(), 0);
}

// Names go through the resolver; the transfer is pinned to the checked
// addresses (curl could not look "site.test" up itself), and one private
// address among public ones refuses the whole name.
TEST(GuardedFetch, ResolverAnswersAreCheckedAndPinned) {
  WebServer web;
  WebServer private_web("127.0.0.2");
  // The Location sent by /r/1 is relative, so the second hop keeps the host site.test and has to
  // ask the resolver again.
  auto r = request_for(web.url_on("site.test", "/r/1"));
  std::vector<std::string> asked;
  r.resolver = [&](const std::string& host, std::uint16_t port) -> Result<std::vector<std::string>> {
    asked.push_back(fmt::format("{}:{}", host, port));
    if (host == "site.test") return std::vector<std::string>{"127.0.0.1"};
    // The private address comes second, so checking only the first answer would let this name
    // through.
    if (host == "mixed.test") return std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
    if (host == "empty.test") return std::vector<std::string>{};
    return fail("no such host");
  };
  auto page = guarded_fetch(r);
  ASSERT_TRUE(page) << error_of(page);
  EXPECT_EQ(page->body, "done");
  EXPECT_EQ(page->final_url, web.url_on("site.test", "/r/0"));
  // Both hops were checked, each with its own look-up.
  EXPECT_EQ(asked.size(), 2u);

  r.url = private_web.url_on("mixed.test", "/r/0");
  EXPECT_EQ(error_of(guarded_fetch(r)),
            "refused: mixed.test points to 127.0.0.2, a local or private network address. webfetch only "
            "reads public internet pages.");
  EXPECT_EQ(private_web.requests(), 0);
  r.url = web.url_on("empty.test", "/");
  // An empty answer has its own error, apart from a failed look-up, whose reason is passed on.
  EXPECT_EQ(error_of(guarded_fetch(r)), "empty.test did not resolve to any address");
  r.url = web.url_on("gone.test", "/");
  EXPECT_EQ(error_of(guarded_fetch(r)), "cannot resolve gone.test: no such host");
}

TEST(GuardedFetch, BodyCap) {
  WebServer web;
  // A body over the cap is still a success: it is cut to 2,000,000 bytes and marked as cut. At
  // 1,999,999 bytes it stays whole and unmarked.
  auto big = guarded_fetch(request_for(web.url("/big?n=2500000")));
  ASSERT_TRUE(big) << error_of(big);
  EXPECT_EQ(big->body.size(), 2'000'000u);
  EXPECT_TRUE(big->cut);
  auto fits = guarded_fetch(request_for(web.url("/big?n=1999999")));
  ASSERT_TRUE(fits) << error_of(fits);
  EXPECT_EQ(fits->body.size(), 1'999'999u);
  EXPECT_FALSE(fits->cut);
}

TEST(GuardedFetch, HeadersAndMarkdownAlternate) {
  WebServer web;
  auto r = request_for(web.url("/echo"));
  r.accept = "text/markdown";
  auto page = guarded_fetch(r);
  ASSERT_TRUE(page) << error_of(page);
  EXPECT_EQ(page->body, "tarnwick/0.1|text/markdown");
  EXPECT_EQ(page->content_type, "text/html; charset=utf-8");
  // Only the second link has the right rel, and its relative target doc.md is resolved against
  // /echo.
  EXPECT_EQ(page->markdown_alternate, web.url("/doc.md"));

  auto canonical = guarded_fetch(request_for(web.url("/canonical")));
  ASSERT_TRUE(canonical);
  EXPECT_EQ(canonical->markdown_alternate, std::nullopt);

  // A caller may name itself.
  r.user_agent = "VeskCode/0.2.5";
  page = guarded_fetch(r);
  ASSERT_TRUE(page) << error_of(page);
  EXPECT_EQ(page->body, "VeskCode/0.2.5|text/markdown");
}

TEST(GuardedFetch, AbortEndsTheFetch) {
  WebServer web;
  util::AbortFlag abort;
  // The flag is raised before the fetch starts, so the result does not depend on timing.
  abort.abort();
  auto r = request_for(web.url("/big?n=2500000"));
  r.abort = &abort;
  // The error names the URL without its query.
  EXPECT_EQ(error_of(guarded_fetch(r)), "fetching " + web.url("/big") + ": aborted");
}

// An IPv6 answer is pinned too (curl's bracketed form): the name reaches the
// server on ::1 only through the pin.
TEST(GuardedFetch, PinsIpv6Answers) {
  httplib::Server srv;
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("v6", "text/plain"); });
  const int port = srv.bind_to_any_port("::1");
  // The skip returns from the test, so it must come before the thread starts: destroying a
  // joinable std::thread ends the process.
  if (port <= 0) GTEST_SKIP() << "no IPv6 loopback";
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  FetchRequest r;
  r.url = fmt::format("http://v6.test:{}/", port);
  r.address_filter = [](const std::string& a) { return a == "::1"; };
  r.resolver = [](const std::string&, std::uint16_t) -> Result<std::vector<std::string>> {
    return std::vector<std::string>{"::1"};
  };
  auto page = guarded_fetch(r);
  // The server is stopped and joined before the assertion, which returns early on failure and
  // would otherwise leave the thread running.
  srv.stop();
  t.join();
  ASSERT_TRUE(page) << error_of(page);
  EXPECT_EQ(page->body, "v6");
}

}  // namespace
}  // namespace tarnwick::net
