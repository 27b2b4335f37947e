// The outliner: one small set of line patterns per language.
#include <re2/re2.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "util/ascii.h"
#include "util/utf8.h"
#include "workspace/repomap.h"

namespace tarnwick::repomap {
namespace {

// Counted in bytes after a trailing carriage return is gone; a line of exactly 400 is still
// matched. Longer lines are skipped by `outline` but still counted, so the line numbers after them
// stay right.
constexpr std::size_t kMaxLineBytes = 400;

// The patterns, compiled once per process on first use and then shared
// read-only (RE2 objects are safe for concurrent matching).
struct Patterns {
  // Slot 0 stays a null pointer, and `operator[]` dereferences without a check, so index 0 must
  // not be asked for.
  std::array<std::unique_ptr<RE2>, 17> p;  // 1-based: p[1] .. p[16]

  Patterns() {
    // The position in this list is the number `outline_line` uses, so a new pattern belongs at the
    // end, with both array sizes raised. The number of capture groups matters too: RE2 reports no
    // match when it is handed more output strings than the pattern has groups, so match1, match2
    // or match3 has to fit the pattern.
    static constexpr std::array<const char*, 17> kTexts = {
        "",
        R"re(^ {0,4}(?:pub(?:\([^)]*\))? +)?(?:async +)?(?:const +)?(?:unsafe +)?(?:extern +\S+ +)?(fn|struct|enum|trait|mod|type|union)\s+([A-Za-z_][A-Za-z0-9_]*))re",
        R"re(^impl(?:<[^{]*?>)? +([^{]+?)\s*(?:where\b[^{]*)?\{?\s*$)re",
        R"re(^( {0,4})(?:async +)?(def|class) +([A-Za-z_][A-Za-z0-9_]*))re",
        R"re(^ {0,2}(?:export +)?(?:default +)?(?:async +)?function\*? *([A-Za-z_$][\w$]*))re",
        R"re(^ {0,2}(?:export +)?(?:default +)?(?:abstract +)?class +([A-Za-z_$][\w$]*))re",
        R"re(^(?:export +)?(?:const|let|var) +([A-Za-z_$][\w$]*) *= *(?:async *)?(?:\([^)]*\) *=>|[A-Za-z_$][\w$]* *=>|function))re",
        R"re(^(?:export +)?(?:declare +)?(interface|type|enum) +([A-Za-z_$][\w$]*))re",
        R"re(^ {2,4}(?:static +)?(?:async +)?(?:get +|set +)?([A-Za-z_$][\w$]*) *\([^)]*\) *\{)re",
        R"re(^func +(?:\([^)]*\) *)?([A-Za-z_][A-Za-z0-9_]*))re",
        R"re(^type +([A-Za-z_][A-Za-z0-9_]*) +(struct|interface))re",
        R"re(^\s*(?:(?:public|private|protected|internal|static|final|abstract|sealed|partial|open|data|export|typedef)\s+)*(class|interface|struct|enum|record|object|protocol)\s+([A-Za-z_][A-Za-z0-9_]*))re",
        R"re(^ {0,4}(def|class|module) +([A-Za-z_][A-Za-z0-9_?!.]*))re",
        R"re(^\s*(?:(?:public|private|protected|static|abstract|final)\s+)*(function|class|interface|trait)\s+([A-Za-z_][A-Za-z0-9_]*))re",
        R"re(^(#{1,3}) +(.+?)\s*#*\s*$)re",
        R"re((?i)<title>([^<]{1,80})</title>)re",
        R"re((?i)<(section|nav|header|footer|main|form|dialog)\b[^>]*\bid="([^"]{1,40})")re",
    };
    RE2::Options opts;
    // A pattern that fails to compile then prints nothing; the `ok()` tests in the match helpers
    // turn it into a pattern without hits.
    opts.set_log_errors(false);
    for (std::size_t i = 1; i < kTexts.size(); ++i) p[i] = std::make_unique<RE2>(kTexts[i], opts);
  }
  const RE2& operator[](std::size_t i) const { return *p[i]; }
};

const Patterns& patterns() {
  static const Patterns compiled;  // thread-safe one-time initialisation
  return compiled;
}

// A part from the pattern's captures; a pattern that did not compile never
// matches.
bool match1(const RE2& re, std::string_view line, std::string* a) {
  return re.ok() && RE2::PartialMatch(line, re, a);
}
bool match2(const RE2& re, std::string_view line, std::string* a, std::string* b) {
  return re.ok() && RE2::PartialMatch(line, re, a, b);
}
bool match3(const RE2& re, std::string_view line, std::string* a, std::string* b, std::string* c) {
  return re.ok() && RE2::PartialMatch(line, re, a, b, c);
}

void add(std::vector<Part>& parts, unsigned line, bool top, std::string kind, std::string_view name) {
  parts.push_back(Part{line, std::move(kind), std::string(util::utf8::trim(name)), top});
}

// Pattern 8 takes an indented word followed by "(...) {" for a method, so "  if (ready) {" would
// be listed as a method called "if". This list filters such words out, and constructors with them.
bool is_script_keyword(std::string_view w) {
  static constexpr std::array<std::string_view, 9> kWords = {
      "if", "for", "while", "switch", "catch", "function", "return", "constructor", "else"};
  for (auto k : kWords)
    if (w == k) return true;
  return false;
}

// Adds what one line declares. Within a language the patterns are tried in order and the first hit
// wins, so a line gives at most one part, except in HTML. The kind is either the keyword captured
// from the line or a fixed word such as "impl" or "method".
void outline_line(Language lang, const Patterns& P, std::string_view line, unsigned no, bool top,
                  std::vector<Part>& parts) {
  std::string a, b, c;
  switch (lang) {
    case Language::rust:
      // For example "    pub fn scan(" gives kind "fn" and name "scan", with `top` false because
      // of the indentation.
      if (match2(P[1], line, &a, &b))
        add(parts, no, top, a, b);
      else if (match1(P[2], line, &a))
        add(parts, no, top, "impl", a);
      break;
    case Language::python:
      // The first capture is the indentation and is dropped. It may be four blanks at most, so
      // methods of a top-level class are found but deeper ones are not.
      if (match3(P[3], line, &a, &b, &c)) add(parts, no, top, b, c);
      break;
    case Language::script:
      if (match1(P[4], line, &a))
        add(parts, no, top, "fn", a);
      else if (match1(P[5], line, &a))
        add(parts, no, top, "class", a);
      else if (match1(P[6], line, &a))
        add(parts, no, top, "fn", a);
      else if (match2(P[7], line, &a, &b))
        add(parts, no, top, a, b);
      else if (match1(P[8], line, &a) && !is_script_keyword(a))
        add(parts, no, top, "method", a);
      break;
    // Pattern 10 captures the name before the kind, as in "type Store struct", hence the swapped
    // `b` and `a` in its `add`.
    case Language::go:
      if (match1(P[9], line, &a))
        add(parts, no, top, "fn", a);
      else if (match2(P[10], line, &a, &b))
        add(parts, no, top, b, a);
      break;
    case Language::c_family:
      // Only type declarations are outlined for this family; functions give no part.
      if (match2(P[11], line, &a, &b)) add(parts, no, top, a, b);
      break;
    case Language::ruby:
      if (match2(P[12], line, &a, &b)) add(parts, no, top, a, b);
      break;
    case Language::php:
      if (match2(P[13], line, &a, &b)) add(parts, no, top, a, b);
      break;
    case Language::markdown:
      if (match2(P[14], line, &a, &b)) add(parts, no, top, a, b);
      break;
    // One line may hold a title and several sections, so nothing here excludes anything else.
    case Language::html: {
      if (match1(P[15], line, &a)) add(parts, no, top, "title", a);
      const RE2& sections = P[16];
      if (!sections.ok()) break;
      // `FindAndConsume` moves the start of `rest` past each hit, which is what ends the loop. A
      // line with <nav id="top"><main id="body"> gives "nav" with the name "#top", then "main"
      // with "#body".
      re2::StringPiece rest(line.data(), line.size());
      while (RE2::FindAndConsume(&rest, sections, &a, &b)) add(parts, no, top, a, "#" + b);
      break;
    }
  }
}

}  // namespace

// The folder part is cut off first, so a dot in a folder name does not count. The last dot of the
// file name decides: "src/app.test.TS" gives "ts" and so `script`. A name whose only dot is its
// first character, such as ".rs", has no extension and no language.
std::optional<Language> language_of(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext = util::ascii_lower(name.substr(dot + 1));
  struct Row {
    std::string_view ext;
    Language lang;
  };
  static constexpr Row kTable[] = {
      {"rs", Language::rust},        {"py", Language::python},      {"pyi", Language::python},
      {"js", Language::script},      {"jsx", Language::script},     {"ts", Language::script},
      {"tsx", Language::script},     {"mjs", Language::script},     {"cjs", Language::script},
      {"vue", Language::script},     {"svelte", Language::script},  {"go", Language::go},
      {"java", Language::c_family},  {"kt", Language::c_family},    {"kts", Language::c_family},
      {"cs", Language::c_family},    {"c", Language::c_family},     {"h", Language::c_family},
      {"cpp", Language::c_family},   {"cc", Language::c_family},    {"hpp", Language::c_family},
      {"swift", Language::c_family}, {"scala", Language::c_family}, {"dart", Language::c_family},
      {"rb", Language::ruby},        {"php", Language::php},        {"md", Language::markdown},
      {"markdown", Language::markdown}, {"html", Language::html},   {"htm", Language::html},
  };
  for (const auto& row : kTable)
    if (row.ext == ext) return row.lang;
  return std::nullopt;
}

std::vector<Part> outline(std::string_view path, std::string_view text) {
  std::vector<Part> parts;
  auto lang = language_of(path);
  if (!lang) return parts;
  const Patterns& P = patterns();
  unsigned no = 0;
  std::size_t pos = 0;
  // A text that ends in a line break gives no extra empty line, because `pos` then equals the
  // size; a last line without a break is still handled.
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Done before the length check, so files with either kind of line ending give the same
    // outline.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++no;
    if (line.size() > kMaxLineBytes) continue;
    // The test module closes what a reader of the map wants to see.
    if (*lang == Language::rust && line.starts_with("#[cfg(test)]")) break;
    bool top = line.empty() || (line[0] != ' ' && line[0] != '\t');
    outline_line(*lang, P, line, no, top, parts);
  }
  return parts;
}

}  // namespace tarnwick::repomap
