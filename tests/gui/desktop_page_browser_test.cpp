// The desktop page in headless Chromium: the document, the transcript, the
// composer and the approval card.
#include <algorithm>
#include <regex>

#include "desktop_page.h"

namespace tarnwick::guitest {
namespace {

using namespace std::chrono_literals;

TEST_F(DesktopPage, StartsWithReadyAndDrawsTheWindowTitle) {
  EXPECT_EQ(types(), std::vector<std::string>{"ready"});
  render(chat_on_screen("c1", "Fix the parser"));
  EXPECT_EQ(js("document.title"), json("Vesk Code — Fix the parser"));
  render(chat_on_screen("c1", ""));
  EXPECT_EQ(js("document.title"), json("Vesk Code — New chat"));
  render(GuiState{});
  EXPECT_EQ(js("document.title"), json("Vesk Code — New chat"));
  // A missing argument is ignored.
  EXPECT_EQ(js("window.render(), window.render(null), true"), json(true));
  EXPECT_EQ(seen("ready").size(), 1u);
}

// The chat "c1" on screen with these lines.
GuiState with_lines(std::vector<ChatLine> lines, bool busy = false) {
  GuiState s = chat_on_screen("c1", "chat");
  s.lines = std::move(lines);
  s.busy = busy;
  return s;
}

TEST_F(DesktopPage, ContentSecurityPolicyLetsOnlyTheNoncedScriptRun) {
  const std::string page = desktop_page();
  const std::regex csp(R"re(<meta http-equiv="Content-Security-Policy" content="([^"]*)")re");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page, m, csp));
  const std::string policy = m[1];
  for (const char* d : {"default-src 'none'", "img-src data:", "style-src 'unsafe-inline'", "base-uri 'none'",
                        "form-action 'none'"}) {
    EXPECT_NE(policy.find(d), std::string::npos) << d;
  }
  // script-src names the nonce and nothing else.
  const std::regex nonce(R"((?:^|;)\s*script-src 'nonce-([^']*)'\s*(?:;|$))");
  ASSERT_TRUE(std::regex_search(policy, m, nonce)) << policy;
  const std::string value = m[1];
  EXPECT_EQ(value.size(), 7u);
  // One script element, carrying that nonce; no inline handlers.
  const std::regex scripts("<script");
  EXPECT_EQ(std::distance(std::sregex_iterator(page.begin(), page.end(), scripts), std::sregex_iterator()), 1);
  EXPECT_NE(page.find("<script nonce=\"" + value + "\">"), std::string::npos);
  EXPECT_FALSE(std::regex_search(page, std::regex(R"(\son[a-z]+\s*=)")));

  // In the browser a script without the nonce and an inline handler do not run.
  js("var s = document.createElement('script'); s.textContent = 'window.__ran = 1'; document.body.appendChild(s);"
     "var d = document.createElement('div'); d.setAttribute('onclick', 'window.__ran = 2'); document.body.appendChild(d); d.click(); true");
  EXPECT_EQ(js("typeof window.__ran"), json("undefined"));
}

TEST_F(DesktopPage, ChromiumRequestsNothingButTheDocument) {
  // A state that draws everything that could load: Markdown links and
  // images, ads with images, the usage dashboard, the changes overlay.
  render(with_lines({line("a", "![x](https://img.example/x.png) [l](https://example.com) "
                               "<img src=\"https://img.example/y.png\">")}));
  show_ads({{1, "t", "b", "https://ad.example/", "middle", "data:image/png;base64,iVBORw0KGgo="}});
  js("window.showUsage({days:7,total:{requests:1,input:1,cached:0,output:1,cost:0,unpriced:1},models:[],purposes:[],chats:[],daily:[],recent:[],older_requests:0,prices:[]}), true");
  ASSERT_TRUE(click("#btnChanges"));
  // Answers to what the page asked come through the same pipe; once the
  // page answers a question after all that, every request it started has
  // been reported.
  js("new Promise(function (r) { setTimeout(r, 300); })");
  std::vector<std::string> urls;
  for (const auto& e : b().events("Network.requestWillBeSent")) {
    const std::string u = e["params"]["request"]["url"].get<std::string>();
    if (u.rfind("data:", 0) != 0) urls.push_back(u);
  }
  EXPECT_EQ(urls, std::vector<std::string>{url()});
}

TEST_F(DesktopPage, TranscriptAsksForResyncWhenAPaintWasMissed) {
  render(with_lines(notes(8)));
  ASSERT_EQ(js("document.querySelectorAll('#log .row').length"), json(8));
  forget();
  // Lines from 10 on while only 8 are drawn: ask for everything, draw nothing.
  render(with_lines(notes(12)), 10);
  EXPECT_EQ(seen("resync").size(), 1u);
  EXPECT_EQ(js("document.querySelectorAll('#log .row').length"), json(8));
  // A paint that fits goes on from where the rows end.
  render(with_lines(notes(10)), 8);
  EXPECT_EQ(seen("resync").size(), 1u);
  EXPECT_EQ(js("document.querySelectorAll('#log .row').length"), json(10));
  EXPECT_EQ(text_of("#log .row:last-child"), "note 9");
}

TEST_F(DesktopPage, TranscriptDropsRowsBeyondTheLength) {
  render(with_lines(notes(8)));
  render(with_lines(notes(5)), 5);
  EXPECT_EQ(js("document.querySelectorAll('#log .row').length"), json(5));
  EXPECT_EQ(text_of("#log .row:last-child"), "note 4");
  // Changed lines from an index on replace the rows there.
  auto broke = notes(3);
  broke.push_back(line("x", "it broke"));
  render(with_lines(broke), 3);
  EXPECT_EQ(js("document.querySelectorAll('#log .row').length"), json(4));
  EXPECT_EQ(text_of("#log .row.err"), "it broke");
  // Another chat starts from an empty log.
  GuiState other = chat_on_screen("c2", "other");
  other.lines = notes(1, 50);
  render(other);
  EXPECT_EQ(js("document.querySelectorAll('#log .row').length"), json(1));
  EXPECT_EQ(text_of("#log .row"), "note 50");
}

TEST_F(DesktopPage, StreamingKeepsAnOpenReasoningBoxAndAReaderWhoScrolledUp) {
  auto lines = notes(60);
  lines.push_back(line("t", "✻ weighing the options"));
  lines.push_back(line("a", "First"));
  render(with_lines(lines, true));
  // The view followed the text to the bottom.
  EXPECT_EQ(js("(function(){var s=document.getElementById('scroller');return s.scrollHeight-s.scrollTop-s.clientHeight<=60;})()"),
            json(true));
  EXPECT_EQ(text_of("details.think .body"), "weighing the options");
  js("var d = document.querySelector('details.think'); d.open = true; d.__mark = 1;"
     "document.querySelector('.row.asst').__mark = 2; document.getElementById('scroller').scrollTop = 300; true");
  // The reasoning grows, then the reply: the same rows, still open, same place.
  lines[60].text += " and more";
  lines[61].text = "First words of a longer answer";
  render(with_lines(lines, true), 60);
  EXPECT_EQ(js("document.querySelector('details.think').__mark === 1 && document.querySelector('details.think').open"), json(true));
  EXPECT_EQ(js("document.querySelector('.row.asst').__mark"), json(2));
  EXPECT_EQ(text_of(".row.asst"), "First words of a longer answer");
  EXPECT_EQ(text_of("details.think .body"), "weighing the options and more");
  EXPECT_EQ(js("document.getElementById('scroller').scrollTop"), json(300));
  // A reader at the bottom is taken along.
  js("var s = document.getElementById('scroller'); s.scrollTop = s.scrollHeight; true");
  lines[61].text += "\n\nwith\n\nmany\n\nmore\n\nparagraphs";
  render(with_lines(lines, true), 61);
  EXPECT_EQ(js("(function(){var s=document.getElementById('scroller');return s.scrollHeight-s.scrollTop-s.clientHeight<=60;})()"),
            json(true));
}

TEST_F(DesktopPage, ToolStepsBecomeCardsPairedWithTheirResults) {
  const std::vector<ChatLine> lines = {line("u", "› go"),
                                  // Live: results carry the tool name, and come in any order.
                                  line("w", "⏺ grep(TODO)"), line("w", "⏺ bash(make test)"), line("w", "  ✗ grep"),
                                  line("w", "  ✓ bash"),
                                  line("a", "between"),
                                  // Replayed: results carry output.
                                  line("w", "⏺ read({\"path\":\"a.py\"})"), line("w", "  ✓ print('hi')"),
                                  line("w", "⏺ browser_click(e3)"), line("w", "⏺ todowrite(plan)"), line("w", "⏺ mcp__git__log(x)")};
  render(with_lines(lines, true));
  // Neighbouring steps are one block: two blocks here.
  EXPECT_EQ(js("document.querySelectorAll('#log > .steps').length"), json(2));
  const json cards = js("Array.prototype.map.call(document.querySelectorAll('.step.call'), function (c) {"
                        "  return [c.querySelector('.kind').textContent, c.classList.contains('ok') ? 'ok' : c.classList.contains('fail') ? 'fail' :"
                        "          c.querySelector('.spin') ? 'spin' : c.querySelector('.idle') ? 'idle' : '?']; })");
  EXPECT_EQ(cards, json::parse(R"([["Search","fail"],["Shell","ok"],["Read","ok"],["Browser","spin"],["Plan","spin"],
                                   ["mcp__git__log","spin"]])"));
  // Results paired by name are not shown; a replayed result with output is.
  EXPECT_EQ(js("Array.prototype.filter.call(document.querySelectorAll('.step.res'), function (r) { return !r.hidden; })"
               ".map(function (r) { return r.textContent; })"),
            json::array({"✓print('hi')"}));
  // Not busy: open calls show an idle dot.
  render(with_lines(lines, false));
  EXPECT_EQ(js("document.querySelectorAll('.step.call .idle').length"), json(3));
  EXPECT_EQ(js("document.querySelectorAll('.step.call .spin').length"), json(0));
}

TEST_F(DesktopPage, TranscriptTextAndMarkdownAreEscapedAndLinksAreOnlyHttp) {
  const std::string hostile = "<img src=x onerror=\"window.__pwn=1\"><script>window.__pwn=2</script><b>bold?</b>";
  const std::vector<ChatLine> lines = {
      line("u", "› " + hostile), line("s", hostile), line("x", hostile), line("t", "✻ " + hostile),
       line("w", "⏺ bash(" + hostile + ")"),
       line("a", "# Title " + hostile + "\n\n" + hostile +
                     "\n\n[ok](https://ok.example/a?b=1&c=2) [plain](http://plain.example/) [js](javascript:window.__pwn=3) "
                     "[data](data:text/html,<b>x</b>) [rel](/etc/passwd) [quote](https://q.example/\"onmouseover=\"x) "
                     "see https://bare.example/path.\n\n| a | b |\n|---|---|\n| " + hostile + " | `<i>code</i>` |\n\n"
                     "```html\n" + hostile + "\n```\n\n- [x] " + hostile + "\n> " + hostile)};
  GuiState s = with_lines(lines);
  s.chats[0].title = hostile;
  show_approval(s, approval("ap", "c1", "bash", hostile));
  render(s);
  EXPECT_EQ(js("typeof window.__pwn"), json("undefined"));
  // None of the hostile markup became elements (the rail's own dots for a
  // chat that runs or waits are i elements of classes "run" and "need").
  for (const char* where : {"#log", "#chatList", "#apDetail", "#apTitle", "#chatHead", "#railMarks"}) {
    EXPECT_EQ(js(fmt::format("document.querySelectorAll('{0} img, {0} script, {0} iframe, {0} object, {0} embed, {0} b, "
                             "{0} i:not(.need):not(.run)').length",
                             where)),
              json(0))
        << where;
  }
  EXPECT_EQ(js("document.querySelectorAll('#log [onerror], #log [onclick], #log [onmouseover]').length"), json(0));
  // Links: only the http(s) ones, none with a target.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('#log a'), function (a) { return a.getAttribute('href'); })"),
            json::array({"https://ok.example/a?b=1&c=2", "http://plain.example/", "https://bare.example/path"}));
  EXPECT_EQ(js("document.querySelectorAll('a[target]').length"), json(0));
  // The hostile text is there, as text.
  EXPECT_EQ(text_of(".row.user .bubble"), hostile);
  EXPECT_EQ(text_of(".row.note"), hostile);
  EXPECT_EQ(text_of("#chatTitle"), hostile);
  EXPECT_EQ(text_of("#apDetail"), hostile);
  EXPECT_NE(text_of(".row.asst").find("[js](javascript:window.__pwn=3)"), std::string::npos);
  EXPECT_NE(text_of(".row.asst table").find("<i>code</i>"), std::string::npos);
  EXPECT_NE(text_of(".row.asst .code").find(hostile), std::string::npos);
}

TEST_F(DesktopPage, MarkdownBlocksAndCodeColouring) {
  std::string big;  // keywords all through, so colouring would show
  while (big.size() <= 20000) big += "if return\n";
  render(with_lines({line(
                        "a", "## Plan\n\n1. first\n2. second\n   - nested\n\n- [ ] open\n- [x] done\n\n> quoted\n\n"
                             "Text with `code` and **strong** and *em*.\n\n"
                             "```python\n# a comment\nif x: return \"s\" 42\n```\n\n```sh\necho hi # note\n```\n\n"
                             "```js\n// c\nconst a = 'q';\n```\n\n```\n" + big + "\n```")}));
  EXPECT_EQ(js("document.querySelector('.row.asst h2').textContent"), json("Plan"));
  EXPECT_EQ(js("document.querySelectorAll('.row.asst ol > li').length"), json(2));
  EXPECT_EQ(js("document.querySelector('.row.asst ol li ul li').textContent"), json("nested"));
  EXPECT_EQ(js("document.querySelectorAll('.row.asst li.task .cb.on').length"), json(1));
  EXPECT_EQ(js("document.querySelector('.row.asst blockquote').textContent"), json("quoted"));
  EXPECT_EQ(js("document.querySelector('.row.asst p code').textContent"), json("code"));
  // "#" starts a comment for Python and shell, "//" for the rest.
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('.row.asst .tk-c'), function (c) { return c.textContent; })"),
            json::array({"# a comment", "# note", "// c"}));
  EXPECT_EQ(js("document.querySelector('.row.asst .code .tk-k').textContent"), json("if"));
  EXPECT_EQ(js("document.querySelector('.row.asst .code .tk-s').textContent"), json("\"s\""));
  EXPECT_EQ(js("document.querySelector('.row.asst .code .tk-n').textContent"), json("42"));
  // A block over 20000 characters is not coloured.
  EXPECT_EQ(js("document.querySelectorAll('.row.asst .code')[3].querySelectorAll('pre span').length"), json(0));
  EXPECT_EQ(js("document.querySelectorAll('.row.asst .code .copy').length"), json(4));
}

TEST_F(DesktopPage, UserRowsAreRequestThenFollowUpAndRewindCountsLaterTwins) {
  render(with_lines({line("u", "› same"), line("a", "one"), line("u", "› same"), line("a", "two"), line("u", "› same")}));
  EXPECT_EQ(js("Array.prototype.map.call(document.querySelectorAll('.row.user .head span'), function (h) { return h.textContent; })"),
            json::array({"Request", "Follow-up", "Follow-up"}));
  EXPECT_EQ(text_of(".row.user .bubble"), "same");
  forget();
  // One click only asks.
  js("document.querySelectorAll('.row.user .rewind')[1].click(), true");
  EXPECT_EQ(js("document.querySelectorAll('.row.user .rewind')[1].textContent"),
            json("Rewind to here? Files go back too — click again"));
  EXPECT_TRUE(seen("rewind").empty());
  js("document.querySelectorAll('.row.user .rewind')[1].click(), true");
  EXPECT_EQ(wait_for("rewind"), json({{"type", "rewind"}, {"text", "same"}, {"skip", 1}}));
}

TEST_F(DesktopPageShortTimers, RewindAsksAgainAfterTheConfirmTime) {
  render(with_lines({line("u", "› only")}));
  forget();
  ASSERT_TRUE(click(".row.user .rewind"));
  ASSERT_TRUE(b().wait_true("document.querySelector('.row.user .rewind').textContent === 'Rewind'"));
  ASSERT_TRUE(click(".row.user .rewind"));
  EXPECT_TRUE(seen("rewind").empty());
}
}  // namespace
}  // namespace tarnwick::guitest
