/*
 * Turns a web page or a search into text for the model. run_webfetch sends its arguments down one
 * of two paths. A page fetch is sorted by content type: text is used as it came, while HTML is
 * first checked for a markdown copy and otherwise stripped to plain text. A search fetches one
 * results page and cuts it into pieces, one per result. Both paths repair the bytes to valid UTF-8
 * before reading them as text, and the marker line is put on at the very end, on success only.
 */
#include "tools/webfetch.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "tools/capture.h"
#include "tools/shell.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::tools::web {
namespace {

namespace utf8 = util::utf8;

// The q weights rank the forms: markdown first (1.0 by default), then plain text, HTML and
// anything else. The two narrower lists below leave HTML out, because their callers discard an
// HTML answer anyway.
constexpr std::string_view kPageAccept = "text/markdown, text/plain;q=0.9, text/html;q=0.8, */*;q=0.5";
constexpr std::string_view kMarkdownAccept = "text/markdown, text/plain;q=0.9";
constexpr std::string_view kLlmsAccept = "text/markdown, text/plain";
// Bytes searched for link tags when the page has no "</head>".
constexpr std::size_t kHeadScanLimit = 65'536;
constexpr std::size_t kMaxResults = 8;
constexpr std::size_t kSnippetChars = 240;
constexpr std::string_view kSearchUnavailable =
    "web search is unavailable: DuckDuckGo answered with a page that has no search results (usually "
    "its bot check). Do not search again in this run; open known pages with webfetch(url) instead, or "
    "tell the user search is not working.";

// Replaces in one pass from left to right and never rescans what it inserted, so "&amp;amp;"
// becomes "&amp;" and not "&". `from` must not be empty, or the search would stop advancing.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  std::size_t pos = s.find(from);
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(s.size());
  std::size_t done = 0;
  for (; pos != std::string::npos; pos = s.find(from, done)) {
    out.append(s, done, pos - done);
    out.append(to);
    done = pos + from.size();
  }
  out.append(s, done, std::string::npos);
  s = std::move(out);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Splits at Unicode white space; runs of it yield no empty words. The words are views into `s`,
// which must outlive them.
std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    const auto unit = utf8::decode(s, i);
    const bool space = utf8::is_whitespace(unit.cp);
    if (space && start != std::string_view::npos) {
      words.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += unit.len;
  }
  // A word that reaches the end of the text has no white space after it to close it in the loop.
  if (start != std::string_view::npos) words.push_back(s.substr(start));
  return words;
}

std::string untrusted(std::string text) { return fmt::format("{}\n{}", kUntrustedLine, text); }

FetchRequest make_request(const WebfetchSettings& settings, std::string url, std::string_view accept,
                          const util::AbortFlag* abort) {
  FetchRequest r;
  r.url = std::move(url);
  // An empty `accept` keeps the default of FetchRequest; search relies on this.
  if (!accept.empty()) r.accept = std::string(accept);
  r.address_filter = settings.address_filter;
  r.resolver = settings.resolver;
  r.abort = abort;
  return r;
}

bool aborted(const util::AbortFlag* abort) { return abort && abort->aborted(); }

// The note for a site's index for AI readers, when the home page's site has
// one; every failure of this extra fetch is ignored.
std::string llms_note(const FetchedPage& page, const WebfetchSettings& settings,
                      const util::AbortFlag* abort) {
  const auto path = net::url_path(page.final_url);
  // Only a home page (path empty or "/") is worth the extra request.
  if (!path || !(path->empty() || *path == "/")) return {};
  const auto llms = net::resolve_url(page.final_url, "/llms.txt");
  if (!llms) return {};
  auto got = fetch_url(make_request(settings, *llms, kLlmsAccept, abort));
  // Sites often answer an unknown path with an HTML page, so only a text type counts, and the body
  // must also open with a markdown heading.
  if (!got || classify_content_type(got->content_type) != 1) return {};
  // The cut at 200 bytes can split a character, which repair then mends.
  const auto head = utf8::repair(std::string_view(got->body).substr(0, 200));
  if (!starts_with(utf8::trim_left(head), "# ")) return {};
  return fmt::format("\n\n[this site publishes {}, an index of its pages written for AI readers]", *llms);
}

Result<std::string> fetch_page_text(const std::string& url, const WebfetchSettings& settings,
                                    const util::AbortFlag* abort) {
  const auto aborted_text = [&] { return fail("aborted while fetching {}", url); };
  auto fetched = fetch_url(make_request(settings, url, kPageAccept, abort));
  // The flag is checked before the fetch's own error, so an aborted call reports the abort and not
  // whatever failure the abort caused.
  if (aborted(abort)) return aborted_text();
  if (!fetched) return fail(std::move(fetched.error()));
  const FetchedPage& page = *fetched;

  std::string text;
  const int kind = classify_content_type(page.content_type);
  if (kind == 2)
    return fail("{} is `{}`, not a text page: webfetch only reads web pages and text files", url,
                page.content_type);
  if (kind == 1) {
    text = utf8::repair(page.body);
  } else {
    // The address that came with the fetched page wins; the HTML head is searched only when there
    // is none.
    auto alternate = page.markdown_alternate;
    if (!alternate) alternate = head_markdown_link(page.body, page.final_url);
    bool have_copy = false;
    // A page that names itself as its copy is not fetched a second time.
    if (alternate && *alternate != page.final_url) {
      auto copy = fetch_url(make_request(settings, *alternate, kMarkdownAccept, abort));
      if (aborted(abort)) return aborted_text();
      // A copy that failed, is empty or is not of a text type is dropped without an error, and the
      // HTML already in hand is converted instead.
      if (copy && classify_content_type(copy->content_type) == 1 && !copy->body.empty()) {
        text = fmt::format("[the page's markdown copy, {}: the same text without the HTML]\n\n{}", *alternate,
                           utf8::repair(copy->body));
        have_copy = true;
      }
    }
    if (!have_copy) {
      text = html_to_text(utf8::repair(page.body));
      text += llms_note(page, settings, abort);
      // llms_note swallows its failures, so an abort during its fetch shows only in the flag.
      if (aborted(abort)) return aborted_text();
    }
  }
  text = cut_end(text, kPageTextLimit);
  // Added after the cut, so the note itself cannot be truncated away.
  if (page.cut)
    text += fmt::format("\n\u2026 [page is larger than {} bytes; only the start was read]", net::kMaxFetchBody);
  return text;
}

Result<std::string> search(const std::string& query, const WebfetchSettings& settings,
                           const util::AbortFlag* abort) {
  const auto url = net::with_query_param(settings.search_url, "q", query);
  if (!url) return fail("invalid url `{}`", settings.search_url);
  auto fetched = fetch_url(make_request(settings, *url, "", abort));
  if (aborted(abort)) return fail("aborted while searching");
  if (!fetched) return fail(std::move(fetched.error()));
  return read_search_page(utf8::repair(fetched->body), query);
}

}  // namespace

Result<std::string> run_webfetch(const json& args, const util::AbortFlag* abort,
                                 const WebfetchSettings& settings) {
  try {
    if (const auto q = args.find("query"); q != args.end() && q->is_string()) {
      const auto query = utf8::trim(q->get_ref<const std::string&>());
      // Only a non-blank query returns here; a blank one, or one that is not a string, falls
      // through to `url`. map puts the marker line on success texts and passes failures on
      // unchanged.
      if (!query.empty()) return search(std::string(query), settings, abort).map(untrusted);
    }
    const auto url = TRY(arg_string(args, "url"));
    return fetch_page_text(url, settings, abort).map(untrusted);
  } catch (const std::exception& e) {
    // Exceptions end here and become ordinary failures, so the caller has one kind of error to
    // handle.
    return fail(util::from_exception(e));
  }
}

// Parameters after ";" are ignored: "application/json; charset=utf-8" is judged as
// "application/json" and gives 1, while "image/png" gives 2.
int classify_content_type(std::string_view content_type) {
  const auto semi = content_type.find(';');
  const auto ct = utf8::trim(content_type.substr(0, semi));
  const auto ends_with = [&](std::string_view suffix) {
    return ct.size() >= suffix.size() && ct.substr(ct.size() - suffix.size()) == suffix;
  };
  // Must come before the "text/" test, or "text/html" and "text/xml" would count as plain text. A
  // missing type is treated as HTML.
  if (ct.empty() || ct.find("html") != std::string_view::npos || ends_with("/xml") || ends_with("+xml")) return 0;
  if (starts_with(ct, "text/")) return 1;
  for (const auto* word : {"json", "javascript", "ecmascript", "markdown", "yaml", "toml", "x-sh"})
    if (ct.find(word) != std::string_view::npos) return 1;
  return 2;
}

std::string html_to_text(std::string_view html) {
  // Offsets found in this copy are used on `html` too, so both must have the same length; lowering
  // ASCII letters only keeps it.
  const std::string lower = util::ascii_lower(html);
  std::string out;
  out.reserve(html.size());
  std::size_t i = 0;
  while (i < html.size()) {
    const bool script = lower.compare(i, 7, "<script") == 0;
    if (script || lower.compare(i, 6, "<style") == 0) {
      const auto gt = lower.find('>', i);
      // A script or style that is never closed drops the rest of the page, so its code does not
      // leak into the text.
      if (gt == std::string::npos) break;
      const std::string_view close = script ? "</script>" : "</style>";
      const auto end = lower.find(close, gt + 1);
      if (end == std::string::npos) break;
      i = end + close.size();
      continue;
    }
    if (html[i] == '<') {
      const auto gt = html.find('>', i);
      // A "<" with no ">" after it is not a tag; the rest is kept as it stands.
      if (gt == std::string_view::npos) {
        out.append(html.substr(i));
        break;
      }
      out += ' ';
      i = gt + 1;
      continue;
    }
    out += html[i++];
  }
  // Entities are decoded only after the tags are gone, so an escaped "&lt;b&gt;" survives as the
  // text "<b>". "&amp;" goes last: "&amp;lt;" must end as "&lt;", and decoding it earlier would
  // turn it into "<".
  replace_all(out, "&nbsp;", " ");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  replace_all(out, "&amp;", "&");

  std::string text;
  std::size_t start = 0;
  // Rebuilds the text line by line: " a \n\n b " becomes "a\nb". Blanks inside a line stay as they
  // are.
  while (start <= out.size()) {
    const auto nl = out.find('\n', start);
    const auto line = utf8::trim(std::string_view(out).substr(start, nl == std::string::npos ? std::string::npos
                                                                                               : nl - start));
    if (!line.empty()) {
      if (!text.empty()) text += '\n';
      text.append(line);
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return text;
}

// `name` must be lower-case, because it is looked up in a lowered copy of the tag. The value is
// cut from the original, so its letter case is kept.
std::optional<std::string> tag_attribute(std::string_view tag, std::string_view name) {
  const std::string lower = util::ascii_lower(tag);
  const auto at = lower.find(fmt::format("{}=", name));
  if (at == std::string::npos) return std::nullopt;
  const auto value = tag.substr(at + name.size() + 1);
  if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
    const auto close = value.find(value.front(), 1);
    // Without a closing quote the value runs to the end of the tag text.
    return std::string(value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  std::size_t end = 0;
  while (end < value.size() && !std::isspace(static_cast<unsigned char>(value[end])) && value[end] != '>' &&
         value[end] != '/')
    ++end;
  return std::string(value.substr(0, end));
}

// Removes tags without leaving a blank, unlike html_to_text, so highlighting inside a word does
// not split it: "<b>C</b>++ &amp; Rust" gives "C++ & Rust", not "C ++ & Rust". html_to_text then
// decodes the entities.
std::string strip_tags(std::string_view html) {
  std::string kept;
  std::size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      const auto gt = html.find('>', i);
      if (gt == std::string_view::npos) {
        kept.append(html.substr(i));
        break;
      }
      i = gt + 1;
    } else if (html[i] == '>') {
      ++i;
    } else {
      kept += html[i++];
    }
  }
  const auto text = html_to_text(kept);
  std::string out;
  for (const auto word : split_words(text)) {
    if (!out.empty()) out += ' ';
    out.append(word);
  }
  return out;
}

std::string cut_end(std::string_view text, std::size_t limit) { return cut_middle(text, limit, 0); }

Result<std::string> read_search_page(std::string_view page, std::string_view query) {
  constexpr std::string_view kResult = "class=\"result__a\"";
  constexpr std::string_view kLink = "href=\"";
  constexpr std::string_view kSnippet = "class=\"result__snippet\"";
  constexpr std::string_view kNoResults = "class=\"no-results\"";

  struct Found {
    std::string title, target, snippet;
  };
  std::vector<Found> results;
  auto pos = page.find(kResult);
  // The limit counts kept results; skipped and duplicate ones do not use it up.
  while (pos != std::string_view::npos && results.size() < kMaxResults) {
    const auto next = page.find(kResult, pos + kResult.size());
    // A piece runs from just after one result's class attribute to the next one's, so a missing
    // link or snippet cannot be filled from the following result.
    const auto piece = page.substr(pos + kResult.size(),
                                   next == std::string_view::npos ? std::string_view::npos
                                                                  : next - pos - kResult.size());
    // Advanced here, before the `continue` below can skip the rest of the body.
    pos = next;

    std::string link;
    if (const auto at = piece.find(kLink); at != std::string_view::npos) {
      const auto from = at + kLink.size();
      const auto quote = piece.find('"', from);
      link = std::string(piece.substr(from, quote == std::string_view::npos ? std::string_view::npos : quote - from));
    }
    // Attribute values carry "&" escaped; left so, the parameter names after the first would be
    // misread.
    replace_all(link, "&amp;", "&");
    std::string absolute = link;
    if (starts_with(absolute, "https:")) absolute.erase(0, 6);
    absolute = "https:" + absolute;
    std::string target = link;
    if (auto uddg = net::query_param(absolute, "uddg")) target = std::move(*uddg);

    std::string title;
    // The piece starts inside the opening tag, so its first ">" ends that tag and the title
    // follows up to "</a>".
    if (const auto gt = piece.find('>'); gt != std::string_view::npos) {
      const auto end = piece.find("</a>", gt + 1);
      title = strip_tags(piece.substr(gt + 1, end == std::string_view::npos ? std::string_view::npos : end - gt - 1));
    }
    std::string snippet;
    if (const auto at = piece.find(kSnippet); at != std::string_view::npos) {
      if (const auto gt = piece.find('>', at + kSnippet.size()); gt != std::string_view::npos) {
        const auto end = piece.find("</a>", gt + 1);
        snippet = strip_tags(piece.substr(gt + 1, end == std::string_view::npos ? std::string_view::npos : end - gt - 1));
      }
    }
    snippet = std::string(utf8::prefix(snippet, kSnippetChars));

    // Drops entries without a title and targets that are not web addresses, such as relative
    // links.
    if (title.empty() || !starts_with(target, "http")) continue;
    bool duplicate = false;
    // The first result for a target wins; with so few results a linear search is enough.
    for (const auto& r : results) duplicate = duplicate || r.target == target;
    if (!duplicate) results.push_back({std::move(title), std::move(target), std::move(snippet)});
  }

  if (!results.empty()) {
    std::string out;
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i) out += '\n';
      out += fmt::format("{}. {}\n   {}\n   {}", i + 1, results[i].title, results[i].target, results[i].snippet);
    }
    return out;
  }
  // A search that found nothing is a success with its own text. A page with neither usable results
  // nor one of these marks is a failure, so the model does not take it for an empty answer.
  if (page.find(kNoResults) != std::string_view::npos || page.find("No results.") != std::string_view::npos ||
      page.find("No  results.") != std::string_view::npos)
    return fmt::format("no results for \"{}\"", query);
  return fail("{}", kSearchUnavailable);
}

std::optional<std::string> head_markdown_link(std::string_view body, const std::string& page_url) {
  const std::string lower_body = util::ascii_lower(body);
  std::size_t head_end = lower_body.find("</head>");
  if (head_end == std::string::npos) {
    head_end = std::min(body.size(), kHeadScanLimit);
    // If the limit falls inside a character, the whole body is searched instead.
    if (!utf8::is_boundary(body, head_end)) head_end = body.size();
  }
  const std::string_view lower = std::string_view(lower_body).substr(0, head_end);
  std::size_t pos = 0;
  while ((pos = lower.find("<link", pos)) != std::string_view::npos) {
    const auto gt = lower.find('>', pos);
    // An unclosed tag runs to the end of the searched part. The tag is cut from `body`, not from
    // the lowered copy, because the address in href can be case-sensitive.
    const auto tag = body.substr(pos, gt == std::string_view::npos ? head_end - pos : gt - pos);
    // Steps past "<link" so that each `continue` moves on to the next tag.
    pos += 5;
    const auto rel = util::ascii_lower(tag_attribute(tag, "rel").value_or(""));
    const auto type = util::ascii_lower(tag_attribute(tag, "type").value_or(""));
    const auto href = tag_attribute(tag, "href").value_or("");
    bool alternate = false;
    // rel is a list of words, so "alternate nofollow" also matches.
    for (const auto word : split_words(rel)) alternate = alternate || word == "alternate";
    if (!alternate || utf8::trim(type) != "text/markdown" || href.empty()) continue;
    // An address that cannot be resolved does not end the search; a later tag may still fit.
    if (auto resolved = net::resolve_url(page_url, href)) return resolved;
  }
  return std::nullopt;
}

}  // namespace tarnwick::tools::web
