// Ranking the scanned files against the request and rendering the map text.
#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/ascii.h"
#include "util/utf8.h"
#include "workspace/repomap.h"

namespace tarnwick::repomap {
namespace {

namespace utf8 = util::utf8;

// Counts against the budget in `render`, so a longer heading leaves less room for files.
constexpr std::string_view kHeader =
    "\n\n## Project map\n\nFiles and their main parts, most relevant first (paths from the project "
    "folder). `read` with `outline: true` lists a file's parts with line numbers.\n";

// Compared with the lower-cased file name up to its first dot; a hit is worth 15 points in
// `score_file`.
constexpr std::array<std::string_view, 9> kEntryStems = {"main", "lib",   "index",  "app",  "server",
                                                         "cli",  "mod",   "manage", "setup"};
// In `file_line` these kinds come right after the names that match the request.
constexpr std::array<std::string_view, 10> kTypeKinds = {"struct", "enum",  "trait",  "class",  "interface",
                                                         "type",   "record", "union", "module", "object"};

template <std::size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Leans on utf8proc numbering its letter categories in one run, from upper case to "other letter".
// Combining marks lie outside it, so they separate words.
bool is_letter(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_LU && cat <= UTF8PROC_CATEGORY_LO;
}
// The same kind of range: decimal digits, letter-like numbers such as Roman numerals, and other
// numbers such as superscripts.
bool is_digit(char32_t cp) {
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return cat >= UTF8PROC_CATEGORY_ND && cat <= UTF8PROC_CATEGORY_NO;
}
bool is_upper(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_LU;
}
bool is_lower(char32_t cp) {
  return utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_LL;
}

bool word_in(std::string_view w, const std::vector<std::string>& words) {
  return std::find(words.begin(), words.end(), w) != words.end();
}

std::string part_text(const Part& p) {
  if (p.kind == "fn" || p.kind == "def" || p.kind == "function") return p.name + "()";
  if (p.kind == "#" || p.kind == "##" || p.kind == "###") return "\"" + p.name + "\"";
  return p.name;
}

// Builds the map line of one file. A file whose first part is a heading or a title counts as a
// document and keeps its file order; in any other file the parts are ranked, so that those most
// likely to matter survive the cut at twelve.
std::string file_line(const FileEntry& f, const std::vector<std::string>& words) {
  std::string line = "- " + f.rel;
  bool document = !f.parts.empty() && (f.parts[0].kind.starts_with("#") || f.parts[0].kind == "title");
  std::vector<const Part*> cands;
  for (const auto& p : f.parts) {
    // Parts skipped here are not counted in the "+N more" tail either.
    if (p.kind == "impl") continue;
    if (document && p.kind == "###") continue;
    cands.push_back(&p);
  }
  if (document) {
    if (cands.size() > 5) cands.resize(5);
  } else {
    // With the word "render" in the request, a nested function `render` gets 0 and comes before a
    // struct (1), a top-level function (2) and other nested parts (3).
    auto rank = [&](const Part* p) {
      if (name_matches(p->name, words)) return 0;
      if (one_of(p->kind, kTypeKinds)) return 1;
      if (p->top) return 2;
      return 3;
    };
    std::vector<std::pair<int, const Part*>> ranked;
    ranked.reserve(cands.size());
    for (const Part* p : cands) ranked.emplace_back(rank(p), p);
    // Ties go by line number. Parts found on the same line keep the order in which they were
    // found, which needs the stable sort.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first < b.first;
      return a.second->line < b.second->line;
    });
    for (std::size_t i = 0; i < ranked.size(); ++i) cands[i] = ranked[i].second;
  }
  if (!cands.empty()) {
    line += ": ";
    // Fifteen candidates show twelve and then " (+3 more)". Documents were cut to five above, so
    // they never get this tail.
    std::size_t shown = std::min<std::size_t>(cands.size(), 12);
    for (std::size_t i = 0; i < shown; ++i) {
      if (i) line += ", ";
      line += part_text(*cands[i]);
    }
    if (cands.size() > 12) line += fmt::format(" (+{} more)", cands.size() - 12);
  }
  line += '\n';
  return line;
}

}  // namespace

// "Fix src/App.ts, please." gives "fix", "src/app.ts" and "please". Length is measured after
// trimming, so "-rf" becomes "rf" and is dropped. Repeated words are kept, which does no harm as
// they are only searched.
std::vector<std::string> query_words(std::string_view request) {
  std::vector<std::string> words;
  auto keep = [&](std::string_view tok) {
    while (!tok.empty() && (tok.front() == '.' || tok.front() == '/' || tok.front() == '-')) tok.remove_prefix(1);
    while (!tok.empty() && (tok.back() == '.' || tok.back() == '/' || tok.back() == '-')) tok.remove_suffix(1);
    if (tok.empty()) return;
    std::string lower = utf8::to_lower(tok);
    if (utf8::count(lower) >= 3) words.push_back(std::move(lower));
  };
  std::size_t start = 0, i = 0;
  bool in_token = false;
  while (i < request.size()) {
    auto u = utf8::decode(request, i);
    // A byte that is not valid UTF-8 ends a token just as a blank does.
    bool tok_char = u.valid && (is_letter(u.cp) || is_digit(u.cp) || u.cp == '-' || u.cp == '.' || u.cp == '/' ||
                                u.cp == '_');
    if (tok_char && !in_token) {
      start = i;
      in_token = true;
    } else if (!tok_char && in_token) {
      keep(request.substr(start, i - start));
      in_token = false;
    }
    i += u.len;
  }
  // A token that runs to the end of the request meets no separator, so it is closed here.
  if (in_token) keep(request.substr(start));
  return words;
}

// A hump is a capital after a lower-case letter or a digit, so a run of capitals stays together:
// "parseHTTPHeader" gives "parse" and "HTTPHeader", and the word "header" does not match it. In
// "read_front_matter" the pieces are "read", "front" and "matter".
bool name_matches(std::string_view name, const std::vector<std::string>& words) {
  if (words.empty()) return false;
  if (word_in(utf8::to_lower(name), words)) return true;
  std::string piece;
  char32_t prev = 0;
  bool have_prev = false;
  auto flush = [&] {
    // Short pieces would match too easily: "map" does not match "RepoMap", though it does match a
    // declaration named just "Map" through the whole-name test above.
    bool hit = utf8::count(piece) > 3 && word_in(utf8::to_lower(piece), words);
    piece.clear();
    return hit;
  };
  for (std::size_t i = 0; i < name.size();) {
    auto u = utf8::decode(name, i);
    i += u.len;
    char32_t cp = u.valid ? u.cp : 0;
    bool alnum = u.valid && (is_letter(cp) || is_digit(cp));
    if (!alnum) {
      if (flush()) return true;
      have_prev = false;
      continue;
    }
    // The flush comes before the append, so the capital starts the next piece.
    if (have_prev && is_upper(cp) && (is_lower(prev) || is_digit(prev)))
      if (flush()) return true;
    utf8::append(piece, cp);
    prev = cp;
    have_prev = true;
  }
  return flush();
}

// Each bonus is given once, however many words or parts match. For "src/main.cpp" with ten parts,
// none matching, and the request word "main": 60 for the name, 15 for the entry stem, 2 for the
// parts, minus 6 for two path levels, gives 71.
long score_file(const FileEntry& file, const std::vector<std::string>& words,
                const std::vector<std::string>& favour) {
  std::string lower = utf8::to_lower(file.rel);
  std::string_view lv = lower;
  auto slash = lv.rfind('/');
  std::string_view fname = slash == std::string_view::npos ? lv : lv.substr(slash + 1);
  // Cut at the first dot, so "app.test.ts" has the stem "app".
  std::string_view stem = fname.substr(0, fname.find('.'));

  long score = 0;
  for (const auto& w : words) {
    // Only a word with a slash is held against the end of the path, so "workspace/repomap.h" finds
    // "src/workspace/repomap.h".
    if (w == fname || w == stem || (w.find('/') != std::string::npos && lv.ends_with(w))) {
      score += 60;
      break;
    }
  }
  for (const auto& p : file.parts) {
    if (name_matches(p.name, words)) {
      score += 35;
      break;
    }
  }
  for (const auto& f : favour) {
    if (util::ascii_iequals(f, file.rel)) {
      score += 40;
      break;
    }
  }
  if (one_of(stem, kEntryStems)) score += 15;
  // `lv` is the whole path, so only the readme at the top of the project gains; one in a
  // sub-folder loses 8 like other Markdown files.
  if (lv == "readme.md")
    score += 10;
  else if (fname.ends_with(".md"))
    score -= 8;
  // Looks at the whole path, so a folder such as "tests" lowers every file below it. The 6 points
  // are taken once, even when several of the words occur.
  if (lv.find("test") != std::string_view::npos || lv.find("spec") != std::string_view::npos ||
      lv.find("example") != std::string_view::npos)
    score -= 6;
  score += static_cast<long>(std::min<std::size_t>(file.parts.size(), 24) / 4);
  score -= 3 * static_cast<long>(std::count(file.rel.begin(), file.rel.end(), '/') + 1);
  return score;
}

std::string render(const std::vector<FileEntry>& files, std::string_view request,
                   const std::vector<std::string>& favour, std::size_t budget_tokens) {
  if (files.empty()) return {};
  // Reckons three and a half bytes to a token: 2000 tokens make 7000 bytes. Of these 150 are held
  // back for the closing "more files" line, which leaves 6850 for the heading and the file lines.
  // With a budget under 150 bytes the limit is 0 and no line fits whole.
  const std::size_t budget = budget_tokens * 7 / 2;
  const std::size_t limit = budget >= 150 ? budget - 150 : 0;

  auto words = query_words(request);
  std::vector<std::pair<long, const FileEntry*>> order;
  order.reserve(files.size());
  for (const auto& f : files) order.emplace_back(score_file(f, words, favour), &f);
  // Equal scores go by path, so the same input gives the same text.
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second->rel < b.second->rel;
  });

  std::string text(kHeader);
  std::size_t listed = 0;
  // Stops at the first line that does not fit, even if a shorter one further down would. `listed`
  // can therefore serve below as the index of the first file left out.
  for (const auto& [score, f] : order) {
    std::string line = file_line(*f, words);
    if (text.size() + line.size() > limit) {
      // Not even the best file fits, so its line is cut rather than dropped and still counts as
      // listed. `room` is signed because with a small budget the heading alone can exceed it.
      if (listed == 0) {
        long room = static_cast<long>(budget) - static_cast<long>(text.size()) - 150;
        if (room > 0) text += utf8::prefix(line, static_cast<std::size_t>(room));
        text += '\n';
        listed = 1;
      }
      break;
    }
    text += line;
    ++listed;
  }

  if (listed < order.size()) {
    // Counts the files left out by their first folder. The map yields names in byte order, and the
    // stable sort keeps that order among equal counts. Only six groups are named, but the number
    // in front covers all files left out: "4 more files: 3 in src/, 1 at the top".
    std::map<std::string, std::size_t> groups;
    for (std::size_t i = listed; i < order.size(); ++i) {
      const std::string& rel = order[i].second->rel;
      auto slash = rel.find('/');
      ++groups[slash == std::string::npos ? std::string(".") : rel.substr(0, slash)];
    }
    std::vector<std::pair<std::string, std::size_t>> sorted(groups.begin(), groups.end());
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (sorted.size() > 6) sorted.resize(6);
    std::string joined;
    for (const auto& [name, count] : sorted) {
      if (!joined.empty()) joined += ", ";
      joined += name == "." ? fmt::format("{} at the top", count) : fmt::format("{} in {}/", count, name);
    }
    text += fmt::format("- \u2026 {} more files: {}\n", order.size() - listed, joined);
  }
  return text;
}

}  // namespace tarnwick::repomap
