/*
 * Runs the webfetch tool over real HTTP against small servers on loopback addresses. A test adds
 * its routes, starts the sites, builds settings that point the search at one of them, and compares
 * the text that comes back. The order matters: a site has no port, and so no usable address, until
 * it is started. Each site records the paths it was asked for, so the tests can also prove that a
 * request was not made.
 */
#include "tools/webfetch.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace tarnwick::tools::web {
namespace {

using namespace std::chrono_literals;

// Fetched pages and search results start with this line, while the error texts expected below do
// not.
const std::string kBanner = std::string(kUntrustedLine) + "\n";

// The address filter's test seam: 127.0.0.1 is "public", 127.0.0.2
// "private".
bool test_filter(const std::string& address) {
  // Loopback is not a global address, so without this exception the tool would refuse the test
  // servers themselves.
  if (address == "127.0.0.1") return true;
  if (address == "127.0.0.2") return false;
  return is_global_ip(address);
}

// A missing file gives an empty string and no error here, so a wrong name shows up later as an
// unexpected result.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_FIXTURES_DIR) + "/search/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A site on one loopback address. Routes are added per test; every request
// path is recorded.
class Site {
 public:
  // The logger sees requests without a matching route too, so an empty list means that the server
  // was not contacted. It runs on the server's own threads, hence the lock.
  explicit Site(const char* bind = "127.0.0.1") : host_(bind) {
    srv_.set_logger([this](const httplib::Request& req, const httplib::Response&) {
      std::lock_guard g(mu_);
      paths_.push_back(req.path);
    });
  }
  httplib::Server& server() { return srv_; }
  void start() {
    // The port is bound here, on the calling thread, so url() is right as soon as start() returns.
    // listen_after_bind() blocks until the server is stopped and needs a thread of its own; the
    // loop below waits until it is running.
    port_ = srv_.bind_to_any_port(host_);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~Site() {
    // Stop comes first, because the join would otherwise wait for ever on a listening server. Both
    // happen in the body, before the members go: the logger uses mu_ and paths_, which are
    // destroyed before srv_. A site that was not started has no thread to join.
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // The port is 0 until start() has run.
  std::string url(std::string_view path) const { return fmt::format("http://{}:{}{}", host_, port_, path); }
  // Returns a copy made under the lock, so the caller can search it while the server is still
  // running.
  std::vector<std::string> paths() {
    std::lock_guard g(mu_);
    return paths_;
  }

 private:
  std::string host_;
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::string> paths_;
};

// The search site must already be started, since its address is turned into text here.
WebfetchSettings settings_for(const Site& search) {
  WebfetchSettings s;
  s.address_filter = test_filter;
  s.search_url = search.url("/html/");
  return s;
}

std::string run(const json& args, const WebfetchSettings& s, const util::AbortFlag* abort = nullptr) {
  auto r = run_webfetch(args, abort, s);
  return r ? *r : "error: " + r.error().one_line();
}

TEST(WebfetchTool, PagesTextAndRefusals) {
  Site site;
  auto& srv = site.server();
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Home</title></head><body><p>Welcome &amp; hello</p></body></html>",
                    "text/html");
  });
  // The blank space before the heading does not keep the index from being recognised: the note
  // about it is expected below.
  srv.Get("/llms.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("  \n# Site index\n- /docs", "text/plain");
  });
  srv.Get("/deep/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<p>deep</p>", "text/html");
  });
  srv.Get("/notes.txt", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("plain <b>kept</b>", "text/plain; charset=utf-8");
  });
  srv.Get("/doc.pdf", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("%PDF", "application/pdf");
  });
  // Passes both limits at once: only 2,000,000 of the 2,500,000 bytes are read, and 20,000 of
  // those are shown. The first marker therefore counts 1,980,000 bytes, measured from what was
  // read and not from the full page.
  srv.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2'500'000, 'z'), "text/plain");
  });
  site.start();
  Site search;
  search.start();
  const auto s = settings_for(search);

  // Each of the four tags between the title and the paragraph becomes a space, which explains the
  // wide gap after `Home`.
  EXPECT_EQ(run({{"url", site.url("/")}}, s),
            kBanner + "Home    Welcome & hello\n\n[this site publishes " + site.url("/llms.txt") +
                ", an index of its pages written for AI readers]");
  EXPECT_EQ(run({{"url", site.url("/deep/page")}}, s), kBanner + "deep");
  // A query of blanks counts as absent, so the address is fetched. Plain text keeps its tags as
  // they are. With neither a real query nor an address, the error below names `url`.
  EXPECT_EQ(run({{"url", site.url("/notes.txt")}, {"query", "   "}}, s), kBanner + "plain <b>kept</b>");
  EXPECT_EQ(run({{"url", site.url("/doc.pdf")}}, s),
            "error: " + site.url("/doc.pdf") +
                " is `application/pdf`, not a text page: webfetch only reads web pages and text files");
  EXPECT_EQ(run({{"query", "  "}}, s), "error: missing string arg `url`");

  const auto huge = run({{"url", site.url("/huge")}}, s);
  EXPECT_EQ(huge, kBanner + std::string(20'000, 'z') + "\n\u2026 [truncated 1980000 bytes]" +
                      "\n\u2026 [page is larger than 2000000 bytes; only the start was read]");
  // The deeper page never asked for llms.txt.
  const auto paths = site.paths();
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/llms.txt"), 1);

  // A flag set beforehand stops both kinds of call, and each error says which kind it was.
  util::AbortFlag abort;
  abort.abort();
  EXPECT_EQ(run({{"url", site.url("/")}}, s, &abort), "error: aborted while fetching " + site.url("/"));
  EXPECT_EQ(run({{"query", "x"}}, s, &abort), "error: aborted while searching");
}

TEST(WebfetchTool, MarkdownAlternates) {
  Site site;
  // This site has no routes. It only has to be reachable, so that an empty path list at the end
  // proves the refusal and not a failed connection.
  Site private_site("127.0.0.2");
  private_site.start();
  auto& srv = site.server();
  srv.Get("/by-header", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Link", R"(</by-header.md>; rel="alternate"; type="text/markdown")");
    res.set_content("<p>html text</p>", "text/html");
  });
  // Sends the Accept header back as part of the page, so the expected text below also checks what
  // the follow-up request asked for.
  srv.Get("/by-header.md", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("# Markdown\n" + req.get_header_value("Accept"), "text/markdown");
  });
  srv.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<head><link rel="alternate" type="text/markdown" href="/index.md"></head><p>home</p>)",
                    "text/html");
  });
  srv.Get("/index.md", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("# Home in markdown", "text/markdown");
  });
  // The index exists on this site, so a missing note means that the tool chose not to look for it.
  srv.Get("/llms.txt", [](const httplib::Request&, httplib::Response& res) { res.set_content("# idx", "text/plain"); });
  const auto private_copy = private_site.url("/copy.md");
  srv.Get("/to-private", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Link", "<" + private_copy + R"(>; rel="alternate"; type="text/markdown")");
    res.set_content("<p>public text</p>", "text/html");
  });
  srv.Get("/empty-copy", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Link", R"(</empty.md>; rel="alternate"; type="text/markdown")");
    res.set_content("<p>fallback</p>", "text/html");
  });
  srv.Get("/empty.md", [](const httplib::Request&, httplib::Response& res) { res.set_content("", "text/markdown"); });
  // A redirect is part of the fetch that was asked for, so a private target makes the whole call
  // fail. A private markdown copy is only an extra, and there the page's own text is used.
  srv.Get("/redirect-private", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", private_site.url("/page"));
  });
  site.start();
  Site search;
  search.start();
  const auto s = settings_for(search);

  EXPECT_EQ(run({{"url", site.url("/by-header")}}, s),
            kBanner + "[the page's markdown copy, " + site.url("/by-header.md") +
                ": the same text without the HTML]\n\n# Markdown\ntext/markdown, text/plain;q=0.9");
  // A home page with a markdown copy shows the copy and no llms.txt note.
  EXPECT_EQ(run({{"url", site.url("/")}}, s),
            kBanner + "[the page's markdown copy, " + site.url("/index.md") +
                ": the same text without the HTML]\n\n# Home in markdown");
  // A follow-up to a private address is refused: the page's own text is
  // shown and the private server is never asked.
  EXPECT_EQ(run({{"url", site.url("/to-private")}}, s), kBanner + "public text");
  // An empty copy is no use to the reader, so the page's own text is shown instead.
  EXPECT_EQ(run({{"url", site.url("/empty-copy")}}, s), kBanner + "fallback");
  // The message gives the host and then the address it resolves to; they are equal here because
  // the host is already an address.
  EXPECT_EQ(run({{"url", site.url("/redirect-private")}}, s),
            "error: refused: 127.0.0.2 points to 127.0.0.2, a local or private network address. webfetch only "
            "reads public internet pages.");
  EXPECT_TRUE(private_site.paths().empty());
  const auto paths = site.paths();
  // Neither the home page with a markdown copy nor the deeper pages asked for the index.
  EXPECT_EQ(std::count(paths.begin(), paths.end(), "/llms.txt"), 0);
}

TEST(WebfetchTool, SearchPages) {
  Site search;
  std::vector<std::string> queries;
  std::mutex mu;
  // The server decodes `q` before the handler compares it. A match with `parser & lexer` thus
  // shows that the query was trimmed and its `&` encoded, since a bare `&` would have ended the
  // parameter. Queries that match neither name get the bot-check page.
  search.server().Get("/html/", [&](const httplib::Request& req, httplib::Response& res) {
    const auto q = req.get_param_value("q");
    {
      // Handlers run on the server's threads, so the list is locked, and only for the append, not
      // while the fixture is read.
      std::lock_guard g(mu);
      queries.push_back(q);
    }
    const auto page = q == "parser & lexer" ? "results.html" : q == "zzqxj" ? "no_results.html" : "bot_check.html";
    res.set_content(fixture(page), "text/html");
  });
  search.start();
  const auto s = settings_for(search);

  // A query wins over an address: `ignored` is no valid URL, and the call still succeeds.
  const auto found = run({{"query", "  parser & lexer "}, {"url", "ignored"}}, s);
  // rfind with position 0 can match only at the start, so this tests the beginning of the text and
  // leaves the later results open.
  EXPECT_EQ(found.rfind(kBanner + "1. The Parser Guide\n   https://example.com/parser?a=1&b=2\n", 0), 0u) << found;
  EXPECT_EQ(run({{"query", "zzqxj"}}, s), kBanner + "no results for \"zzqxj\"");
  const auto bot = run({{"query", "blocked"}}, s);
  EXPECT_EQ(bot.rfind("error: web search is unavailable: ", 0), 0u) << bot;
  std::lock_guard g(mu);
  // Each call sent exactly one request, in order, and the bot-check page was not retried.
  EXPECT_EQ(queries, (std::vector<std::string>{"parser & lexer", "zzqxj", "blocked"}));
}

}  // namespace
}  // namespace tarnwick::tools::web
