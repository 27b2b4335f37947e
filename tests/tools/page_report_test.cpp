// The page checker's pure pieces: the probe result and the report text,
// targets and local addresses, widths and query numbers, probe injection,
// the MIME table, the collector pages and screenshot names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "temp_dir.h"
#include "tools/pagecheck.h"
#include "tools/pagecheck_probe.h"
#include "tools/pagecheck_server.h"

namespace tarnwick::pagecheck {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Wraps a payload the way the browser's printed page carries it. The payload goes in as it is, so
// a test that wants entities in it must write them itself.
std::string probe_dom(const std::string& payload) {
  return "<html><body><iframe></iframe><script type=\"application/json\" id=\"__probe\">" + payload +
         "</script>\n</body></html>";
}

TEST(ProbeResult, WidthsInRequestOrderTextFromTheFirstAndNonStringsSkipped) {
  // The payload lists 1440 first and has nothing for 800. The results follow the requested order
  // instead, and a width without an entry is left out.
  const auto r = parse_probe_result(
      probe_dom(R"({"1440":{"problems":["wide"],"ok":["a",1],"text":"second"},)"
                R"("375":{"problems":["p1",null,"p2"],"text":"Buy\n now  today"}})"),
      {375, 800, 1440}, {"  Buy   now ", " \n", "Sell"}, "index.html", "http://x/p/t/index.html");
  ASSERT_TRUE(r) << r.error().one_line();
  // The null among the problems and the number 1 among the passed checks are skipped, while the
  // strings around them are kept.
  EXPECT_EQ(r->widths, (std::vector<WidthResult>{{{"p1", "p2"}, {}, 375}, {{"wide"}, {"a"}, 1440}}));
  // Expected texts are searched in the text of 375, the first requested width. "  Buy   now "
  // collapses to "Buy now" and is found in "Buy now today", " \n" collapses to nothing and is not
  // searched for, and "Sell" is missing.
  EXPECT_THAT(r->extra, ElementsAre("the page should show \"Sell\" as written, but it does not appear in the "
                                    "visible text"));
  EXPECT_EQ(r->target, "index.html");
  EXPECT_EQ(r->page_address, "http://x/p/t/index.html");
}

TEST(ProbeResult, EntitiesAreDecodedInOrderWithAmpLast) {
  // The quotes around 375 are entities too, so decoding comes before the JSON is read. With &amp;
  // decoded last, &amp;lt; ends as &lt; and stays text. Decoding it first would produce a new &lt;
  // that the next step would turn into <.
  const auto r = parse_probe_result(probe_dom(R"({&quot;375&quot;:{"problems":["&amp;lt;b&gt; &amp;amp;"]}})"),
                                    {375}, {}, "t", "a");
  ASSERT_TRUE(r) << r.error().one_line();
  EXPECT_THAT(r->widths[0].problems, ElementsAre("&lt;b> &amp;"));
}

TEST(ProbeResult, MissingOrBrokenPayloads) {
  EXPECT_EQ(parse_probe_result("<html></html>", {375}, {}, "t", "a").error().one_line(),
            "the page did not finish loading in the browser (no probe result)");
  // An opening tag without its closing one counts as a page that did not finish, even though {}
  // alone would be valid JSON.
  EXPECT_EQ(parse_probe_result("<script type=\"application/json\" id=\"__probe\">{}", {375}, {}, "t", "a")
                .error()
                .one_line(),
            "the page did not finish loading in the browser (no probe result)");
  const auto bad = parse_probe_result(probe_dom("{nope"), {375}, {}, "t", "a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "reading the probe result");
  // The message is the outer context, and the chain also keeps the cause beneath it.
  EXPECT_GE(bad.error().chain().size(), 2u);
  // Valid JSON that is not an object is refused with the same message.
  EXPECT_EQ(parse_probe_result(probe_dom("[1]"), {375}, {}, "t", "a").error().message(), "reading the probe result");
  // A result at none of the checked widths (a page's own unframed one) is
  // no clean page.
  EXPECT_EQ(parse_probe_result(probe_dom(R"({"w":375,"problems":[],"ok":[],"text":""})"), {375, 1440}, {}, "t", "a")
                .error()
                .one_line(),
            "the page reported no result at 375px and 1440px: it may have left the check's frame (a script that "
            "sets top.location does that)");
  // Entries that are not lists read as empty.
  const auto odd = parse_probe_result(probe_dom(R"({"375":{"problems":"x","ok":{}}})"), {375}, {}, "t", "a");
  ASSERT_TRUE(odd);
  EXPECT_THAT(odd->widths[0].problems, IsEmpty());
}

TEST(Report, TextForNoneOneAndSeveralProblems) {
  PageReport clean{"index.html", "http://a/p/t/index.html", {{{}, {"no script errors"}, 375}, {{}, {"no script errors", "navigation in a row"}, 1440}}, {}};
  // The Passed line joins the lists of all widths without repeats: "no script errors" passed at
  // both but appears once, and "navigation in a row" passed only at 1440 and still appears.
  EXPECT_EQ(format_report(clean),
            "check_page index.html: no problems found at 375px and 1440px.\n"
            "Passed: no script errors, navigation in a row.\n"
            "Page address (for the browser tools): http://a/p/t/index.html");
  PageReport one{"/cart?x=1", "http://localhost:3000/cart?x=1", {{{"p"}, {}, 390}}, {}};
  // A single problem takes the singular, and with no passed checks the Passed line is left out.
  EXPECT_EQ(format_report(one),
            "check_page /cart?x=1: 1 problem at 390px:\n1. [390px] p\n"
            "Page address (for the browser tools): http://localhost:3000/cart?x=1");
  PageReport many{"a.html", "addr", {{{"x", "y"}, {}, 375}, {{"z"}, {}, 1440}}, {"missing text"}};
  EXPECT_EQ(count_problems(many), 4u);
  // Problems of the whole page come first and carry no width, then those of each width in order,
  // under one running number: 1 + 2 + 1 = 4.
  EXPECT_EQ(format_report(many),
            "check_page a.html: 4 problems at 375px and 1440px:\n"
            "1. missing text\n2. [375px] x\n3. [375px] y\n4. [1440px] z\n"
            "Page address (for the browser tools): addr");
  PageReport empty{"a.html", "addr", {}, {}};
  EXPECT_EQ(format_report(empty), "check_page a.html: no problems found at .\nPage address (for the browser tools): addr");
}

TEST(Report, CollapseWhitespace) {
  EXPECT_EQ(collapse_whitespace("  two\n\t  words  "), "two words");
  EXPECT_EQ(collapse_whitespace(" \n\t "), "");
  // The no-break space and the em space count as whitespace too, so text taken from a page matches
  // an expected text typed with plain spaces.
  EXPECT_EQ(collapse_whitespace("a\u00a0b\u2003c"), "a b c");
}

TEST(Targets, LocalUrls) {
  using L = std::optional<LocalUrl>;
  // Surrounding spaces are dropped and the scheme and host match in any letter case, but the
  // origin is returned as it was written. A missing path becomes "/". The whole host must match,
  // so localhost.example.com is not local.
  const std::pair<std::string, L> cases[] = {
      {"http://localhost:3000/", L{{"http://localhost:3000", "/"}}},
      {" HTTPS://LocalHost:8443/a?b=1#c ", L{{"HTTPS://LocalHost:8443", "/a?b=1#c"}}},
      {"http://127.0.0.1:5173", L{{"http://127.0.0.1:5173", "/"}}},
      {"http://[::1]:3000/x", L{{"http://[::1]:3000", "/x"}}},
      {"http://[::1]/", L{{"http://[::1]", "/"}}},
      {"http://example.com/", std::nullopt},
      {"http://localhost.example.com/", std::nullopt},
      {"ftp://localhost/", std::nullopt},
      {"index.html", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parse_local_url(text), want) << text;
}

TEST(Targets, ResolveTarget) {
  testsupport::TempDir t;
  fs::create_directories(t.path() / "site");
  fs::create_directories(t.path() / "app");
  std::ofstream(t.path() / "about.html") << "x";
  // A folder leads to its index.html, whether or not that file exists. A local address loses its
  // origin, query and fragment. The leading slash is dropped from /about.html, which is in the
  // project, but /missing.html stays as it was given.
  const std::pair<std::string, std::string> cases[] = {
      {"", "index.html"},
      {"about.html", "about.html"},
      {"./site/", "site/index.html"},
      {"site", "site/index.html"},
      {"/about.html", "about.html"},
      {"/missing.html", "/missing.html"},
      {"http://localhost:5173/app", "app/index.html"},
      {"http://127.0.0.1:8000/about.html?x=1#top", "about.html"},
      {"http://localhost:8000", "index.html"},
  };
  for (const auto& [raw, want] : cases) {
    auto r = resolve_target(t.path(), raw);
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(*r, want) << raw;
  }
  EXPECT_EQ(resolve_target(t.path(), "https://example.com/x").error().one_line(),
            "check_page checks pages in this project: pass a file path like index.html, not https://example.com/x");
}

TEST(Targets, PageListGoesThreeDeepSortedAndAtMostTen) {
  testsupport::TempDir t;
  EXPECT_EQ(list_pages(t.path(), "x.html").one_line(), "x.html does not exist, and this project has no .html pages yet");
  fs::create_directories(t.path() / "a" / "b" / "c");
  std::ofstream(t.path() / "a" / "b" / "c.HTML") << "x";
  // This page is four parts deep (a/b/c/d.html) and so must not appear in the list, while
  // a/b/c.HTML with three parts does, whatever the case of its extension.
  std::ofstream(t.path() / "a" / "b" / "c" / "d.html") << "x";
  std::ofstream(t.path() / "index.html") << "x";
  EXPECT_EQ(list_pages(t.path(), "x.html").one_line(), "x.html does not exist. Pages in this project: a/b/c.HTML, index.html");
  // Starting at p10 keeps all the numbers at two digits, so sorting by name is also sorting by
  // number. With the two earlier pages, p10 to p17 fill the ten places and p18 to p21 are cut off.
  for (int i = 0; i < 12; ++i) std::ofstream(t.path() / fmt::format("p{}.html", i + 10)) << "x";
  EXPECT_EQ(list_pages(t.path(), "x.html").one_line(),
            "x.html does not exist. Pages in this project: a/b/c.HTML, index.html, p10.html, p11.html, p12.html, "
            "p13.html, p14.html, p15.html, p16.html, p17.html");
}

TEST(Widths, ToolArgumentAndQueries) {
  // 100 and 5000 are out of range and "800" is a string, so all three are skipped. Five valid
  // widths remain and only the first four are kept, which drops 1920.
  EXPECT_THAT(tool_widths(json{{"widths", json::array({100, 390, "800", 5000, 768, 1024, 1280, 1920})}}),
              ElementsAre(390, 768, 1024, 1280));
  // Both ends of the range, 200 and 4000, are allowed. 390.0 is skipped because it is not an
  // integer in the JSON.
  EXPECT_THAT(tool_widths(json{{"widths", json::array({-400, 390.0, 200, 4000, 4001})}}), ElementsAre(200, 4000));
  EXPECT_THAT(tool_widths(json{{"widths", "375"}}), IsEmpty());
  EXPECT_THAT(parse_widths("100,500,9000"), ElementsAre(500));
  EXPECT_THAT(parse_widths("+390,,abc,-1,1440"), ElementsAre(390, 1440));
  // When no width is usable, the collector falls back to the default pair.
  EXPECT_THAT(collector_widths("w=100,5000"), ElementsAre(375, 1440));
  // Only the first w counts; later ones are ignored.
  EXPECT_THAT(collector_widths("x=1&w=800&w=1200"), ElementsAre(800));
  EXPECT_THAT(collector_widths("w=390,1440,390"), ElementsAre(390, 1440));
  // The first w decides even when it is unreadable: the result is the default 390, not the 500
  // that follows.
  EXPECT_EQ(query_number("w=abc&w=500", "w=", 390), 390u);
  EXPECT_EQ(query_number("h=+1200", "h=", 1500), 1200u);
  EXPECT_EQ(query_number("", "h=", 1500), 1500u);
  EXPECT_EQ(parse_number("4294967295"), 4294967295u);
  // This is 2^32, one more than 32 bits can hold. It must be refused rather than wrap around to 0.
  EXPECT_EQ(parse_number("4294967296"), std::nullopt);
  EXPECT_EQ(parse_number("+"), std::nullopt);
  EXPECT_EQ(parse_number("-"), std::nullopt);
  EXPECT_EQ(parse_number("++1"), std::nullopt);
}

TEST(Injection, ScriptsGoInTheHeadAndBeforeTheLastBodyEnd) {
  const std::string head(head_probe_script()), body(body_probe_script());
  EXPECT_EQ(inject_probe("<HTML><HEAD lang=x><title>t</title></HEAD><BODY>a</BODY></HTML>"),
            "<HTML><HEAD lang=x>" + head + "<title>t</title></HEAD><BODY>a" + body + "</BODY></HTML>");
  // Without a head tag the first script goes to the very front, and without a closing body tag the
  // second goes to the very end.
  EXPECT_EQ(inject_probe("<p>x</p>"), head + "<p>x</p>" + body);
  // The closing body tag inside the string comes first. Injecting there would cut the page's own
  // script in two, so the last one is used.
  EXPECT_EQ(inject_probe("<body><script>'</body>'</script></body>"),
            head + "<body><script>'</body>'</script>" + body + "</body>");
  EXPECT_EQ(inject_probe("<header>h</header>"), "<header>" + head + "h</header>" + body);
  EXPECT_EQ(inject_probe(""), head + body);
}

TEST(Injection, ScriptsAreSingleScriptElements) {
  for (const auto s : {head_probe_script(), body_probe_script()}) {
    EXPECT_TRUE(s.starts_with("<script>"));
    EXPECT_TRUE(s.ends_with("</script>"));
    // An HTML parser ends a script at the first closing tag, even inside a string. The first one
    // found must therefore be the last 9 characters, the length of </script>.
    EXPECT_EQ(std::string(s).find("</script>"), s.size() - 9);
  }
}

TEST(Served, MimeTable) {
  // Extensions match in any letter case. Unknown and missing ones get the general binary type, as
  // does .htaccess, whose leading dot starts a name and not an extension. The byte \xff is not
  // valid UTF-8 and must not make the lookup fail.
  const std::pair<std::string, std::string> cases[] = {
      {"a.html", "text/html; charset=utf-8"}, {"A.HTM", "text/html; charset=utf-8"},
      {"x.mjs", "text/javascript; charset=utf-8"}, {"README.MD", "text/plain; charset=utf-8"},
      {"f.woff2", "font/woff2"}, {"m.map", "application/json"}, {"i.avif", "image/avif"},
      {"data.bin", "application/octet-stream"}, {"Makefile", "application/octet-stream"},
      {".htaccess", "application/octet-stream"}, {"x.\xff", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(mime_type(fs::path("d") / name), type) << name;
}

TEST(Served, UrlPathAndPages) {
  EXPECT_EQ(url_path(".\\docs\\a.html"), "docs/a.html");
  EXPECT_EQ(url_path("./././/x.html"), "x.html");
  // The quote and the ampersand are escaped so that the address stays inside the src attribute and
  // reads back unchanged.
  EXPECT_EQ(iframe_tag("/p/t/a\"b&c.html?__probe=1", 390),
            "<iframe src=\"/p/t/a&quot;b&amp;c.html?__probe=1\" width=\"390\" height=\"900\" "
            "style=\"border:0;display:block\"></iframe>");
  const std::string page = collector_page("/x", {390, 1440});
  EXPECT_THAT(page, HasSubstr("length>=2)"));
  EXPECT_THAT(page, HasSubstr("replace(/</g,'\\\\u003c')"));
  EXPECT_EQ(app_frame_source(""), "/?__probe=1");
  // Everything after path= belongs to the app's address, including later & pieces, so path must be
  // the last piece of the query. The escaped ? is decoded, and the quotes are escaped again.
  EXPECT_EQ(app_frame_source("w=1&path=/shop%3Fid=2&x=\"1\""), "/shop?id=2&x=%221%22&__probe=1");
  // A fragment stays behind the probe piece, which the app must receive.
  EXPECT_EQ(app_frame_source("w=1&path=/%23/cart"), "/?__probe=1#/cart");
  EXPECT_EQ(app_frame_source("w=1&path=/a%3Fb=1%23top"), "/a?b=1&__probe=1#top");
  // A missing src gives an empty string, which callers can tell from the nullopt of a refused
  // address such as the file: one below.
  EXPECT_EQ(frame_source("w=1"), "");
  EXPECT_EQ(frame_source("src=http://127.0.0.1:5/p/t/a.html%3Fx=1&y=2"), "http://127.0.0.1:5/p/t/a.html?x=1&y=2");
  EXPECT_EQ(frame_source("src=file:///etc/passwd"), std::nullopt);
  // The percent sign itself must be encoded: otherwise "%3F" would come back as "?" and "%25" as
  // "%".
  for (const std::string s : {"/a b?c#d%25e&f", "%3F", "plain", ""})
    EXPECT_EQ(decode_query_value(encode_query_value(s)), s);
}

TEST(Screenshots, NameStems) {
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "index-html"},
      {"http://localhost:3000/", "localhost-3000"},
      {"https://localhost:3000/", "https---localhost-3000"},
      {"http://http://x", "x"},
      {"!!!", "page"},
      {"", "page"},
      {std::string(60, 'a'), std::string(40, 'a')},
      {"caf\u00e9.html", "caf--html"},
  };
  for (const auto& [target, stem] : cases) EXPECT_EQ(screenshot_name(target), stem) << target;
}

}  // namespace
}  // namespace tarnwick::pagecheck
