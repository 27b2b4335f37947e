/*
 * Checks the steps between a fetched body and the text the tool shows: sorting content types,
 * reducing HTML to text, reading tag attributes, cutting long text, finding a markdown link and
 * reading search result pages. Everything works on strings in memory, without a server; saved
 * search pages come from the fixtures folder. read_search_page gives either text or an error, and
 * the search tests cover both outcomes.
 */
#include "tools/webfetch.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace tarnwick::tools::web {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(TARNWICK_FIXTURES_DIR) + "/search/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  // Makes a missing fixture fail under its own name, where it would otherwise look like a parser
  // error.
  EXPECT_FALSE(ss.str().empty()) << name;
  return ss.str();
}

TEST(Webfetch, ClassifyContentType) {
  // Kind 0 covers HTML, XML and a missing type, kind 1 other text formats, and kind 2 what is not
  // text. Parameters such as the charset do not change the kind.
  const std::vector<std::pair<std::string, int>> cases = {
      {"text/html; charset=utf-8", 0}, {"", 0},          {"application/xhtml+xml", 0},
      {"application/rss+xml", 0},      {"text/xml", 0},  {"text/csv", 1},
      {"application/json", 1},         {"application/x-sh", 1}, {"text/markdown; charset=utf-8", 1},
      {"application/yaml", 1},         {"image/png", 2}, {"application/pdf", 2},
  };
  for (const auto& [ct, kind] : cases) EXPECT_EQ(classify_content_type(ct), kind) << ct;
}

TEST(Webfetch, HtmlToText) {
  // Scripts and styles vanish with their content and leave no space, while other tags turn into
  // one. A `<` before a blank is plain text. Entities are decoded once, so `&amp;lt;` ends as
  // `&lt;` and not as `<`, and unknown ones such as `&copy;` stay. Lines are trimmed and empty
  // ones dropped. A script that is not closed swallows the rest.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x<script>if (a) { <b>bold</b> }</script>y", "xy"},
      {"x<SCRIPT type=a>1</Script>y<style>p{}</style>z", "xyz"},
      {"a<br>b", "a b"},
      {"a < b and more", "a < b and more"},
      {"&amp;lt; &nbsp;&quot;q&quot; &#39;s&#39; &gt; &copy;", "&lt;  \"q\" 's' > &copy;"},
      {"  <p>one</p>  \n\n \t <p> two </p>\r\n", "one\ntwo"},
      {"<script>never closed", ""},
      {"a<script", "a"},
  };
  for (const auto& [html, text] : cases) EXPECT_EQ(html_to_text(html), text) << html;
}

TEST(Webfetch, TagAttributeAndStripTags) {
  // Attribute names match in any case, but the value keeps its own. Single quotes work too, and a
  // quoted value may hold blanks.
  EXPECT_EQ(tag_attribute(R"(<link REL="Alternate" href='/a b.md'>)", "rel"), "Alternate");
  EXPECT_EQ(tag_attribute(R"(<link REL="Alternate" href='/a b.md'>)", "href"), "/a b.md");
  // An unquoted value ends at white space, ">" or "/".
  EXPECT_EQ(tag_attribute("<link href=x.md/>", "href"), "x.md");
  EXPECT_EQ(tag_attribute("<link href=x.md type=a>", "href"), "x.md");
  // The value starts with `/`, which ends it at once, so the attribute is present but empty. An
  // absent attribute gives nullopt instead, as the last case shows.
  EXPECT_EQ(tag_attribute("<link href=/x.md>", "href"), "");
  EXPECT_EQ(tag_attribute(R"(<link href="unclosed)", "href"), "unclosed");
  EXPECT_EQ(tag_attribute("<link rel=alternate>", "type"), std::nullopt);

  // Runs of white space, line breaks included, shrink to one space, and a lone `>` is dropped.
  EXPECT_EQ(strip_tags("  The <b>Parser</b>\n  Guide &amp; more > "), "The Parser Guide & more");
}

TEST(Webfetch, CutEnd) {
  const std::string fits(20'000, 'a');
  // Text exactly at the limit comes back whole, without a marker.
  EXPECT_EQ(cut_end(fits, 20'000), fits);
  // 19,999 bytes, then a two-byte character across the limit.
  const std::string over = std::string(19'999, 'a') + "\u00e9";
  // The text has 20,001 bytes. Cutting at 20,000 would split the last character, so it goes as a
  // whole and the marker counts 2 bytes, not 1.
  EXPECT_EQ(cut_end(over, 20'000), std::string(19'999, 'a') + "\n\u2026 [truncated 2 bytes]");
}

TEST(Webfetch, HeadMarkdownLink) {
  const std::string base = "https://site.example/docs/page";
  // `rel` is read as a list of words, so the extra `nofollow` does no harm, and the blanks around
  // the type are ignored. A relative link replaces the last part of the base path, so `page`
  // becomes `page.md`.
  EXPECT_EQ(head_markdown_link(R"(<HEAD><link rel="stylesheet" href="a.css"><LINK REL="alternate nofollow")"
                               R"( TYPE=" text/markdown " HREF="page.md"></head>)",
                               base),
            "https://site.example/docs/page.md");
  // Only the head counts; a canonical link or an empty href gives nothing.
  EXPECT_EQ(head_markdown_link(R"(<head></head><link rel=alternate type=text/markdown href="/b.md">)", base),
            std::nullopt);
  EXPECT_EQ(head_markdown_link(R"(<link rel=canonical type=text/markdown href="/b.md"></head>)", base), std::nullopt);
  EXPECT_EQ(head_markdown_link(R"(<link rel=alternate type=text/markdown href=""></head>)", base), std::nullopt);
}

TEST(SearchPage, SavedResultPage) {
  const auto text = read_search_page(fixture("results.html"), "parser");
  ASSERT_TRUE(text) << text.error().one_line();
  // A result without a snippet still gets its third line, which is then just the indent. Entities
  // are decoded in both addresses and snippets.
  EXPECT_EQ(*text,
            "1. The Parser Guide\n   https://example.com/parser?a=1&b=2\n   How to write a parser & test it.\n"
            "2. Tokens and lexers\n   https://docs.example.org/tokens\n   Lexing <input> into tokens.\n"
            "3. No snippet here\n   https://no-snippet.example.net/\n   ");
}

TEST(SearchPage, NoResultAndBotCheckPages) {
  EXPECT_EQ(read_search_page(fixture("no_results.html"), "zzqxj").value_or("<error>"), "no results for \"zzqxj\"");
  // Either the class name or the words are enough, with one blank or two between them. An error
  // would turn into `<error>` and fail the comparison instead of being dereferenced.
  for (const auto* marker : {R"(<div class="no-results"></div>)", "No results.", "No  results."})
    EXPECT_EQ(read_search_page(marker, "q").value_or("<error>"), "no results for \"q\"") << marker;

  const auto bot = read_search_page(fixture("bot_check.html"), "x");
  ASSERT_FALSE(bot);
  // The length guards the full wording of the message without repeating it here; a change to that
  // text has to change this number.
  EXPECT_EQ(bot.error().one_line().size(), 228u);
  EXPECT_EQ(bot.error().one_line().rfind("web search is unavailable: DuckDuckGo answered", 0), 0u);

  // Results without a title or without a web link count as none.
  const auto unusable = read_search_page(
      R"(<a class="result__a" href="https://x.example/"></a><a class="result__a" href="ftp://y/">Y</a>)", "q");
  // The page holds no usable result and no sign of an empty search either, so it is an error and
  // not "no results".
  EXPECT_FALSE(unusable);
}

// Ten results with 300-byte snippets go in; eight come out, each snippet cut to 240 bytes. Finding
// 240 letters in a row but not 241 fixes the cut exactly, and the missing `9. ` fixes the number
// of results.
TEST(SearchPage, KeepsEightResultsAndCutsSnippets) {
  std::string page;
  for (int i = 1; i <= 10; ++i)
    page += fmt::format(R"(<a class="result__a" href="https://r{}.example/">R{}</a>)"
                        R"(<a class="result__snippet" href="x">{}</a>)",
                        i, i, std::string(300, 'e'));
  const auto text = read_search_page(page, "q");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("8. R8\n   https://r8.example/\n   " + std::string(240, 'e')), std::string::npos);
  EXPECT_EQ(text->find(std::string(241, 'e')), std::string::npos);
  EXPECT_EQ(text->find("9. "), std::string::npos);
}

}  // namespace
}  // namespace tarnwick::tools::web
