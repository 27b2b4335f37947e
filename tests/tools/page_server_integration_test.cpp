// The page server and the app proxy over real sockets on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "net/http_engine.h"
#include "page_local_app.h"
#include "temp_dir.h"
#include "tools/pagecheck_probe.h"
#include "tools/pagecheck_server.h"

namespace tarnwick::pagecheck {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Sends real HTTP requests to the page server and the app proxy on the loopback interface and
// checks status, headers and body. request() goes through the shared HTTP engine and reduces the
// reply to an Answer; raw_exchange() writes bytes straight to a socket where the exact request
// text matters. The page server fixture registers a temporary folder and builds addresses from the
// token it gets, while the proxy fixture puts a proxy in front of a small local app. Most page
// tests depend on that token, which selects the served folder.
struct Answer {
  long status = 0;
  std::string type;
  std::string cache;
  std::string location;
  std::string body;
};

// A transport failure is recorded against the test and an empty Answer with status 0 comes back,
// so the caller's own checks fail too without a crash. A redirect is returned as it is, which the
// launch address test needs.
Answer request(const std::string& url, const std::string& method = "GET", net::Headers headers = {},
               std::string body = {}) {
  net::HttpRequest r;
  r.method = method;
  r.url = url;
  r.headers = std::move(headers);
  r.body = std::move(body);
  // The servers listen on loopback, so a proxy configured on the machine must not come between.
  r.use_proxy = false;
  r.isolated = true;
  auto res = net::HttpEngine::shared().fetch(r, util::deadline_after(std::chrono::seconds(20)));
  if (!res) {
    ADD_FAILURE() << url << ": " << res.error().one_line();
    return {};
  }
  Answer a;
  a.status = res->head.status;
  // A header that is not there becomes an empty string, so tests can compare without a separate
  // check.
  a.type = std::string(net::find_header(res->head.headers, "content-type").value_or(""));
  a.cache = std::string(net::find_header(res->head.headers, "cache-control").value_or(""));
  a.location = std::string(net::find_header(res->head.headers, "location").value_or(""));
  a.body = std::move(res->body);
  return a;
}

// One request written as it stands (no client normalises its path), and the
// answer up to its end or `until`.
std::string raw_exchange(std::uint16_t port, const std::string& text, const std::string& until = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Failures come back as plain text in place of an answer, so the caller's match on the status
  // line fails and shows the reason.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    return "write failed";
  }
  std::string got;
  char buf[4096];
  // Reading ends when the server closes the connection or an error occurs. Without a marker in
  // until, the request should therefore ask for the connection to be closed.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
    got.append(buf, static_cast<std::size_t>(n));
    // The search covers everything received so far, so a marker split over two reads is found as
    // well.
    if (!until.empty() && got.find(until) != std::string::npos) break;
  }
  ::close(fd);
  return got;
}

// Creates the parent folders first, since an ofstream on a path in a missing folder fails without
// a message.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class PageServerTest : public ::testing::Test {
 protected:
  // The served folder is a subfolder of the project, so that secret.txt lies just outside it. The
  // link inside the folder points to that file and offers a second way out besides dots in the
  // path.
  void SetUp() override {
    root_ = project_.path() / "site";
    write(root_ / "index.html", "<html><head><title>t</title></head><body><p>home</p></body></html>");
    write(root_ / "sub" / "index.html", "<html><body>sub</body></html>");
    write(root_ / "style.css", "p{color:red}");
    write(root_ / "README.MD", "# read me");
    write(root_ / "data.bin", "xx");
    write(root_ / "Makefile", "all:");
    write(project_.path() / "secret.txt", "secret");
    fs::create_symlink(project_.path() / "secret.txt", root_ / "link.txt");
    auto st = token_for_root(root_);
    ASSERT_TRUE(st) << st.error().one_line();
    server_ = st->server;
    token_ = st->token;
    base_ = "http://" + server_->address();
  }
  // The path is inserted as given. Callers write their own percent escapes and queries, which lets
  // them test how the server decodes them.
  std::string file_url(const std::string& path) const { return base_ + "/p/" + token_ + "/" + path; }

  testsupport::TempDir project_;
  fs::path root_;
  std::shared_ptr<PageServer> server_;
  std::string token_;
  std::string base_;
};

TEST_F(PageServerTest, TokensAreRandomPerFolderAndStable) {
  EXPECT_EQ(token_.size(), 32u);
  EXPECT_EQ(token_.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same folder spelled with a trailing dot must give the same token and server, so the path
  // is normalised before the lookup.
  auto again = token_for_root(root_ / "." );
  ASSERT_TRUE(again);
  EXPECT_EQ(again->token, token_);
  EXPECT_EQ(again->server, server_);
  // A folder inside a registered one still gets a token of its own.
  auto other = token_for_root(root_ / "sub");
  ASSERT_TRUE(other);
  EXPECT_NE(other->token, token_);
}

TEST_F(PageServerTest, OnlyItsOwnHostIsAnswered) {
  const auto port = std::to_string(server_->port());
  EXPECT_EQ(request(file_url("index.html"), "GET", {{"Host", "evil.example:" + port}}).status, 403);
  EXPECT_EQ(request(file_url("index.html"), "GET", {{"Host", "127.0.0.1:1"}}).status, 403);
  EXPECT_EQ(request(file_url("index.html"), "GET", {{"Host", "localhost:" + port}}).status, 200);
  EXPECT_EQ(request(file_url("index.html")).status, 200);
}

TEST_F(PageServerTest, FoldersServeTheirIndexAndTypesFollowTheExtension) {
  struct Case {
    std::string path;
    std::string type;
    std::string body;
  };
  // The pairs worth noting: a folder works with and without its final slash, an extension in
  // capitals is recognised, and a name with an unknown extension or none is sent as plain bytes.
  const std::vector<Case> cases = {
      {"", "text/html; charset=utf-8", "<p>home</p>"},
      {"sub/", "text/html; charset=utf-8", "sub"},
      {"sub", "text/html; charset=utf-8", "sub"},
      {"style.css", "text/css; charset=utf-8", "p{color:red}"},
      {"README.MD", "text/plain; charset=utf-8", "# read me"},
      {"data.bin", "application/octet-stream", "xx"},
      {"Makefile", "application/octet-stream", "all:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto a = request(file_url(c.path));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.type, c.type);
    // Pages are edited between checks, so a cached copy would show an old state.
    EXPECT_EQ(a.cache, "no-store");
    EXPECT_THAT(a.body, HasSubstr(c.body));
  }
}

TEST_F(PageServerTest, OnlyAnExactProbePieceInjectsTheProbeIntoHtml) {
  // The name looked for is part of the injected script and occurs in none of the fixture's files.
  const auto has_probe = [](const Answer& a) { return a.body.find("__inflight") != std::string::npos; };
  EXPECT_TRUE(has_probe(request(file_url("index.html?__probe=1"))));
  // The query is compared piece by piece between the ampersands. Values that merely begin with 1,
  // such as 10 or 1x below, do not switch the probe on.
  EXPECT_TRUE(has_probe(request(file_url("index.html?x=1&__probe=1"))));
  EXPECT_FALSE(has_probe(request(file_url("index.html?__probe=10"))));
  EXPECT_FALSE(has_probe(request(file_url("index.html?__probe=1x"))));
  EXPECT_FALSE(has_probe(request(file_url("index.html"))));
  // Only HTML is changed; a style sheet comes back byte for byte even when the probe is asked for.
  EXPECT_EQ(request(file_url("style.css?__probe=1")).body, "p{color:red}");
}

TEST_F(PageServerTest, NothingOutsideTheFolderIsServed) {
  const auto outside = request(file_url("%2e%2e/secret.txt"));
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body, "outside the served folder");
  // Counted from the folder, the path goes one level down and two up, so it ends beside the
  // folder. The check must look at the decoded and resolved path, not at its first part.
  EXPECT_EQ(request(file_url("sub/%2E%2E/%2e%2e/secret.txt")).status, 403);
  // These paths have plain dots, which an HTTP client may resolve before sending. Written raw,
  // they reach the server unchanged.
  for (const std::string path : {"../secret.txt", "sub/../../secret.txt"}) {
    const std::string answer = raw_exchange(
        server_->port(), "GET /p/" + token_ + "/" + path + " HTTP/1.1\r\nHost: " + server_->address() +
                             "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 403")) << path;
    EXPECT_THAT(answer, Not(HasSubstr("secret\r\n"))) << path;
  }
  // The name lies inside the folder, but the target decides, so the link is refused with the same
  // text as a path that climbs out.
  const auto link = request(file_url("link.txt"));
  EXPECT_EQ(link.status, 403);
  EXPECT_EQ(link.body, "outside the served folder");
  const auto missing = request(file_url("nope.html"));
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "not found");
  // An unknown token gets the same answer as a missing file, so the reply does not tell which of
  // the two was wrong.
  const auto unknown = request(base_ + "/p/0123456789abcdef0123456789abcdef/index.html");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, "not found");
}

TEST_F(PageServerTest, ReadServedFileRefusesWhatTheHttpLayerCannotSend) {
  // Called directly, without a client or HTTP parser that could change or reject the path first.
  // An absolute path is refused just like one that climbs out.
  EXPECT_EQ(read_served_file(root_, "../secret.txt").error().status, 403);
  EXPECT_EQ(read_served_file(root_, "/etc/passwd").error().status, 403);
  fs::create_directories(root_ / "odd" / "index.html");  // a folder named index.html
  // The index of this folder is itself a folder. That is no file to send, so the answer is 404 and
  // not a read error.
  EXPECT_EQ(read_served_file(root_, "odd").error().status, 404);
  // Dots are not forbidden as such: this path goes down and up again but ends inside the folder.
  auto ok = read_served_file(root_, "./sub/../index.html");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->path.filename(), "index.html");
}

TEST_F(PageServerTest, RoutesTakeGetAndHeadOnly) {
  // The route exists but not for this method, hence 405, while an unknown route gives 404.
  EXPECT_EQ(request(base_ + "/frame", "POST", {{"Content-Type", "text/plain"}}, "x").status, 405);
  EXPECT_EQ(request(base_ + "/elsewhere").status, 404);
  // HEAD must answer with the headers of GET and no body.
  const auto head = request(file_url("index.html"), "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.type, "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");
}

TEST_F(PageServerTest, CollectorFramesThePageOncePerDistinctWidth) {
  const auto a = request(base_ + "/c/" + token_ + "/index.html?w=390,1440");
  EXPECT_EQ(a.type, "text/html; charset=utf-8");
  const std::string src = "/p/" + token_ + "/index.html?__probe=1";
  EXPECT_THAT(a.body, HasSubstr("<iframe src=\"" + src + "\" width=\"390\" height=\"900\" "
                                "style=\"border:0;display:block\"></iframe><iframe src=\"" + src +
                                "\" width=\"1440\" height=\"900\""));
  // The collector's script compares the number of results with the number of frames, so two widths
  // wait for two results.
  EXPECT_THAT(a.body, HasSubstr("Object.keys(__res).length>=2)"));
  // Both widths are out of range and are dropped. With none left, the default pair 375 and 1440 is
  // used.
  const auto fallback = request(base_ + "/c/" + token_ + "/index.html?w=100,5000");
  EXPECT_THAT(fallback.body, HasSubstr("width=\"375\""));
  EXPECT_THAT(fallback.body, HasSubstr("width=\"1440\""));
  // The first w counts and the later one is ignored. Its two equal widths give one frame, so the
  // script waits for one result; waiting for two would never end.
  const auto repeated = request(base_ + "/c/" + token_ + "/index.html?x=1&w=800,800&w=1200");
  EXPECT_THAT(repeated.body, HasSubstr("length>=1)"));
  EXPECT_THAT(repeated.body, Not(HasSubstr("width=\"1200\"")));
  // The quote stays percent-encoded in the frame address, where a bare one would end the
  // attribute.
  const auto quoted = request(base_ + "/c/" + token_ + "/a%22b.html");
  EXPECT_THAT(quoted.body, HasSubstr("/a%22b.html?__probe=1\""));
}

TEST_F(PageServerTest, FramePageKeepsTheSourceWholeAndRefusesOutsideAddresses) {
  // The source has a query of its own. Encoded as one value, its y=2 stays part of the source and
  // is not taken for a parameter of the frame page.
  const std::string src = base_ + "/p/" + token_ + "/index.html?x=1&y=2";
  const auto a = request(base_ + "/frame?w=390&h=1500&src=" + encode_query_value(src));
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("<iframe src=\"" + base_ + "/p/" + token_ + "/index.html?x=1&amp;y=2\" width=\"390\" "
                                "height=\"1500\""));
  // A width that is no number falls back to 390, as a missing one does, and the height to 1500. An
  // absent source gives an empty frame and not an error.
  EXPECT_THAT(request(base_ + "/frame?w=abc").body, HasSubstr("<iframe src=\"\" width=\"390\" height=\"1500\""));
  EXPECT_THAT(request(base_ + "/frame").body, HasSubstr("<iframe src=\"\" width=\"390\" height=\"1500\""));
  // Decoded once, a quote stays escaped and every attribute value is
  // HTML-escaped.
  EXPECT_THAT(request(base_ + "/frame?src=http://localhost:3000/a%22%3E%2541").body,
              HasSubstr("src=\"http://localhost:3000/a%22&gt;%41\""));
  // A source on another host and one with another scheme are both refused, so the frame page
  // cannot be used to show or run them.
  EXPECT_EQ(request(base_ + "/frame?src=https://example.com/").status, 400);
  EXPECT_EQ(request(base_ + "/frame?src=javascript:alert(1)").status, 400);
}

TEST_F(PageServerTest, LaunchAddressRedirectsOnceToItsTarget) {
  const std::string target = "/c/" + token_ + "/index.html?w=375";
  const std::string url = server_->launch_url(target);
  // The launch address appears on the browser's command line, which other users of the machine may
  // be able to read, so it must not contain the token.
  EXPECT_EQ(url.find(token_), std::string::npos);
  const auto first = request(url);
  EXPECT_EQ(first.status, 302);
  EXPECT_EQ(first.location, target);
  // The first request used the address up; a second one finds nothing.
  EXPECT_EQ(request(url).status, 404);
  {
    // The ticket takes a full address, recognises it as one of this server and replaces it with a
    // launch address.
    LaunchTicket ticket(server_, base_ + target);
    EXPECT_NE(ticket.url(), base_ + target);
    EXPECT_EQ(ticket.url().find(token_), std::string::npos);
  }
  // An address of another server cannot be redirected to from here, so the ticket hands it back
  // unchanged.
  LaunchTicket elsewhere(server_, "http://127.0.0.1:9/x");
  EXPECT_EQ(elsewhere.url(), "http://127.0.0.1:9/x");
}

// --- the app proxy ------------------------------------------------------------

class AppProxyTest : public ::testing::Test {
 protected:
  // The app is a member and therefore exists before this runs. start_app_proxy returns host and
  // port only, so the scheme is added here.
  void SetUp() override {
    auto p = start_app_proxy(app_.origin());
    ASSERT_TRUE(p) << p.error().one_line();
    proxy_ = "http://" + *p;
  }
  LocalApp app_;
  std::string proxy_;
};

TEST_F(AppProxyTest, ProxyIsStartedOncePerOrigin) {
  // A second call for the same origin returns the address of the first proxy, so repeated checks
  // do not pile up listeners.
  auto again = start_app_proxy(app_.origin());
  ASSERT_TRUE(again);
  EXPECT_EQ("http://" + *again, proxy_);
}

TEST_F(AppProxyTest, HtmlGetsTheProbeOnlyWhenAskedAndEverythingElsePassesUnchanged) {
  const auto page = request(proxy_ + "/?__probe=1");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("__inflight"));
  EXPECT_EQ(page.cache, "no-store");
  EXPECT_THAT(request(proxy_ + "/").body, Not(HasSubstr("__inflight")));
  // The JSON contains a closing body tag inside a string. The content type decides about the
  // injection, so the data stays intact.
  const auto data = request(proxy_ + "/data?__probe=1");
  EXPECT_EQ(data.type, "application/json");
  EXPECT_EQ(data.body, "{\"a\":\"</body>\"}");
  // An error page in HTML gets the probe too and keeps its status, so a check of it can still
  // report a result.
  const auto missing = request(proxy_ + "/missing?__probe=1");
  EXPECT_EQ(missing.status, 404);
  EXPECT_THAT(missing.body, HasSubstr("__inflight"));
}

TEST_F(AppProxyTest, ProbePiecesAndEmptyPiecesAreDroppedFromTheQuery) {
  // The app answers with the path and query it received. When the probe piece was the only one,
  // the question mark goes as well.
  EXPECT_EQ(request(proxy_ + "/seen/a?__probe=1").body, "/seen/a");
  // The query splits into x=1, an empty piece and the probe piece; only the first reaches the app.
  EXPECT_EQ(request(proxy_ + "/seen/a?x=1&&__probe=1").body, "/seen/a?x=1");
  // Percent escapes pass through untouched. Decoding and encoding again could turn %2F into a
  // slash and change what the app sees.
  EXPECT_EQ(request(proxy_ + "/seen/a%20b?q=%2F").body, "/seen/a%20b?q=%2F");
  EXPECT_EQ(request(proxy_ + "/hop").body, "/seen?after=hop");
}

TEST_F(AppProxyTest, PostBodiesArrive) {
  const auto a = request(proxy_ + "/echo", "POST", {{"Content-Type", "text/plain"}}, "hello body");
  // The app repeats the body and the content type, so this shows that both were forwarded.
  EXPECT_EQ(a.body, "got:hello body:text/plain");
}

TEST_F(AppProxyTest, CollectorFramesTheAppPath) {
  // Of the three widths only 500 is in range, so there is one frame and one expected result. The
  // path already has a query, so the probe is added with an ampersand, escaped for the attribute.
  const auto a = request(proxy_ + "/__vesk_check?w=100,500,9000&path=" + encode_query_value("/shop?id=2"));
  EXPECT_THAT(a.body, HasSubstr("<iframe src=\"/shop?id=2&amp;__probe=1\" width=\"500\""));
  EXPECT_THAT(a.body, HasSubstr("length>=1)"));
  const auto d = request(proxy_ + "/__vesk_check");
  // Without parameters the collector frames the root of the app at the two default widths.
  EXPECT_THAT(d.body, HasSubstr("<iframe src=\"/?__probe=1\" width=\"375\""));
  EXPECT_THAT(d.body, HasSubstr("width=\"1440\""));
}

TEST_F(AppProxyTest, WrongHostAndOversizedBodiesAreRefused) {
  EXPECT_EQ(request(proxy_ + "/", "GET", {{"Host", "attacker.example"}}).status, 403);
  // Only the head is sent: the refusal comes before any body is read.
  const auto port = static_cast<std::uint16_t>(std::stoi(proxy_.substr(proxy_.rfind(':') + 1)));
  // The announced length of 40000000 bytes is over the limit, so the server can refuse from the
  // headers alone. Reading stops at the expected text, because the request does not ask for the
  // connection to be closed.
  const std::string got = raw_exchange(port,
                                       "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                           "\r\nContent-Type: text/plain\r\nContent-Length: 40000000\r\n\r\n",
                                       "request body too large");
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(got, HasSubstr("request body too large"));
}

TEST(AppProxyDeadAppTest, AnAppThatIsGoneAnswers502) {
  // A port that was free a moment ago.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the zeroed address is 0, which lets the system choose a free one. getsockname then
  // tells which, and closing the socket leaves that port without a listener.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  const std::string origin = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto p = start_app_proxy(origin);
  // The proxy starts even though nothing answers at the origin. The app is contacted only when a
  // request comes in, so it may be started later.
  ASSERT_TRUE(p);
  const auto ans = request("http://" + *p + "/x");
  EXPECT_EQ(ans.status, 502);
  // The message names the origin, so that a stopped app is not mistaken for a fault of the proxy.
  EXPECT_THAT(ans.body, HasSubstr("the app at " + origin + " did not answer: "));
}

}  // namespace
}  // namespace tarnwick::pagecheck
