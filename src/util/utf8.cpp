/*
 * Reads, repairs, cuts and measures UTF-8 text that may contain malformed bytes. Everything rests
 * on `decode`, which splits text into units: a well-formed character, or a malformed piece of one
 * to three bytes that counts as one. Backward steps find the start of a unit by decoding forward
 * from a nearby lead byte, so both directions agree on the boundaries. Character categories,
 * display widths and non-ASCII case mapping come from utf8proc's tables. No state is kept between
 * calls, and functions that return views point into the caller's text.
 */
#include "util/utf8.h"

#include <cstring>

#include <utf8proc.h>

namespace tarnwick::util::utf8 {

namespace {

constexpr bool is_cont(unsigned char b) noexcept { return (b & 0xC0) == 0x80; }

// True when the eight bytes at `p` are all ASCII.
inline bool ascii8(const char* p) noexcept {
  // Copying with memcpy allows any alignment. The mask tests the high bit of each byte, which is
  // clear only in ASCII.
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return (w & 0x8080808080808080ull) == 0;
}

// Index of the first non-ASCII byte at or after `pos`.
inline std::size_t skip_ascii(std::string_view s, std::size_t pos) noexcept {
  // Whole blocks are skipped first; the byte loop then covers a tail shorter than eight bytes and
  // finds the exact position inside a block that failed. The result is the text's size when no
  // such byte is left.
  const std::size_t n = s.size();
  while (pos + 8 <= n && ascii8(s.data() + pos)) pos += 8;
  while (pos < n && static_cast<unsigned char>(s[pos]) < 0x80) ++pos;
  return pos;
}

// U+FFFD in UTF-8, three bytes long, which is why it is appended with length 3.
constexpr const char* kReplacementBytes = "\xEF\xBF\xBD";

// Start of the unit that holds byte `i` (i < s.size()). Every byte that is
// not a continuation byte starts a unit; a continuation byte belongs to a
// unit only when a lead byte sits at most three bytes before it with only
// continuation bytes between, and the lead's unit reaches it.
std::size_t unit_start(std::string_view s, std::size_t i) noexcept {
  if (!is_cont(static_cast<unsigned char>(s[i]))) return i;
  // A character has at most three continuation bytes, so looking further back cannot find its
  // lead.
  const std::size_t lowest = i >= 3 ? i - 3 : 0;
  std::size_t j = i;
  while (j > lowest) {
    --j;
    if (!is_cont(static_cast<unsigned char>(s[j]))) {
      const Unit u = decode(s, j);
      // In E2 82 AC with i = 2 the lead at 0 has length 3 and reaches past i, so the result is 0.
      // In C3 A9 A9 with i = 2 the lead covers only two bytes, so the last byte stands alone and
      // the result is 2.
      return j + u.len > i ? j : i;
    }
  }
  return i;  // a stray continuation byte is a unit of its own
}

}  // namespace

// Length is 0 only at or past the end; elsewhere it is at least 1, and the loops below rely on
// that to advance. On malformed input the code point is `kReplacement` and `valid` is false, which
// tells it apart from a real U+FFFD in the text.
Unit decode(std::string_view s, std::size_t pos) noexcept {
  const std::size_t n = s.size();
  if (pos >= n) return Unit{kReplacement, 0, false};
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return Unit{b0, 1, true};

  // Well-formed sequences (Unicode table 3-7): the lead fixes the length and
  // the range allowed for the second byte; later bytes are 80..BF.
  std::size_t need;
  // The narrowed range applies to the second byte alone; the loop widens it again after each
  // accepted byte.
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;   // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;        // no overlong forms
    else if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    return Unit{kReplacement, 1, false};  // 80..C1, F5..FF never start a character
  }

  std::uint8_t len = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (pos + len >= n) return Unit{kReplacement, len, false};
    const auto b = static_cast<unsigned char>(s[pos + len]);
    // The offending byte is not consumed, so the next unit starts at it: E2 82 41 gives a
    // malformed unit of two bytes and then the letter A.
    if (b < lo || b > hi) return Unit{kReplacement, len, false};
    // Each byte adds six bits. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++len;
    lo = 0x80;
    hi = 0xBF;
  }
  return Unit{cp, len, true};
}

// Writes the shortest form, the only one `decode` accepts. U+20AC, for example, falls in the
// three-byte branch and becomes E2 82 AC.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // Surrogates have no UTF-8 form, and writing their bits would produce bytes that `decode`
    // rejects.
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      out.append(kReplacementBytes, 3);
      return;
    }
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp <= 0x10FFFF) {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.append(kReplacementBytes, 3);
  }
}

std::string encode(char32_t cp) {
  std::string out;
  append(out, cp);
  return out;
}

// --- validation and repair ---------------------------------------------------

std::size_t valid_up_to(std::string_view s) noexcept {
  std::size_t pos = 0;
  const std::size_t n = s.size();
  while (true) {
    pos = skip_ascii(s, pos);
    if (pos >= n) return n;
    const Unit u = decode(s, pos);
    // The position is the start of the malformed unit, so everything before it is valid and ends
    // on a boundary.
    if (!u.valid) return pos;
    pos += u.len;
  }
}

bool is_valid(std::string_view s) noexcept { return valid_up_to(s) == s.size(); }

std::string repair(std::string_view s) {
  std::size_t good = valid_up_to(s);
  if (good == s.size()) return std::string(s);
  std::string out;
  // A malformed single byte grows by two when replaced, so the slack covers eight of those before
  // the string may have to grow.
  out.reserve(s.size() + 16);
  std::size_t pos = 0;
  while (pos < s.size()) {
    // `good` marks the end of the valid stretch that starts at `pos`. For "a", FF, "b" the first
    // round copies "a", writes the replacement and moves both past FF; the second copies "b" and
    // leaves the loop.
    out.append(s.data() + pos, good - pos);
    pos = good;
    if (pos >= s.size()) break;
    const Unit u = decode(s, pos);  // invalid here
    out.append(kReplacementBytes, 3);
    pos += u.len;
    // The scan of the rest returns an offset relative to `pos`, hence the addition.
    good = pos + valid_up_to(s.substr(pos));
  }
  return out;
}

void repair_in_place(std::string& s) {
  if (valid_up_to(s) == s.size()) return;
  // The repaired copy is complete before the assignment, so reading from `s` while building it is
  // fine.
  s = repair(s);
}

// --- counting and cutting ---------------------------------------------------------

std::size_t count(std::string_view s) noexcept {
  std::size_t units = 0;
  std::size_t pos = 0;
  const std::size_t n = s.size();
  while (pos < n) {
    const std::size_t ascii_end = skip_ascii(s, pos);
    // Each ASCII byte is a unit of its own, so the run's length can be added directly. A malformed
    // unit counts as one below, which keeps this in step with `byte_offset`.
    units += ascii_end - pos;
    pos = ascii_end;
    if (pos >= n) break;
    pos += decode(s, pos).len;
    ++units;
  }
  return units;
}

// Gives the size of the text when it has fewer than `n` units.
std::size_t byte_offset(std::string_view s, std::size_t n) noexcept {
  std::size_t pos = 0;
  const std::size_t size = s.size();
  while (n > 0 && pos < size) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      // Walk a run of ASCII in one step, but not past the wanted unit.
      std::size_t run_end = skip_ascii(s, pos);
      std::size_t take = run_end - pos;
      // For "abcdé" and n = 2 the run is four bytes long, but only two are taken and the offset is
      // 2.
      if (take > n) take = n;
      pos += take;
      n -= take;
      continue;
    }
    pos += decode(s, pos).len;
    --n;
  }
  return pos;
}

std::string_view prefix(std::string_view s, std::size_t n) noexcept {
  return s.substr(0, byte_offset(s, n));
}

// Walks back one unit at a time, so the cost depends on `n` and not on the length of the text. For
// "aéb" and n = 2 the position goes from 4 to 3 to 1, leaving "éb".
std::string_view suffix(std::string_view s, std::size_t n) noexcept {
  std::size_t pos = s.size();
  while (n > 0 && pos > 0) {
    pos = prev_boundary(s, pos);
    --n;
  }
  return s.substr(pos);
}

std::string cut(std::string_view s, std::size_t n, std::string_view marker) {
  const std::size_t end = byte_offset(s, n);
  // Text of exactly `n` units is returned whole and without the marker. When it is cut, the marker
  // is added beyond the `n` units, so the result can be longer than `n`.
  if (end >= s.size()) return std::string(s);
  std::string out;
  out.reserve(end + marker.size());
  out.append(s.data(), end);
  out.append(marker);
  return out;
}

std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) noexcept {
  if (max_bytes >= s.size()) return s;
  // A limit inside a character moves back to its start: "aé" cut to 2 bytes gives "a".
  return s.substr(0, floor_boundary(s, max_bytes));
}

// --- boundaries ----------------------------------------------------------------------

bool is_boundary(std::string_view s, std::size_t i) noexcept {
  // The end, and any position past it, counts as a boundary.
  if (i >= s.size()) return true;
  return unit_start(s, i) == i;
}

std::size_t floor_boundary(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return s.size();
  return unit_start(s, i);
}

std::size_t ceil_boundary(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return s.size();
  const std::size_t start = unit_start(s, i);
  if (start == i) return i;
  // Inside a unit, the end of that unit is the next boundary: for "é" and i = 1 the result is 2.
  return start + decode(s, start).len;
}

std::size_t prev_boundary(std::string_view s, std::size_t i) noexcept {
  if (i > s.size()) i = s.size();
  if (i == 0) return 0;
  // The byte before `i` belongs to the wanted unit. If `i` lies inside a character, the result is
  // the start of that same character.
  return unit_start(s, i - 1);
}

std::size_t next_boundary(std::string_view s, std::size_t i) noexcept {
  if (i >= s.size()) return s.size();
  const std::size_t start = unit_start(s, i);
  // Always greater than `i` here, even when `i` is already a boundary, unlike `ceil_boundary`.
  return start + decode(s, start).len;
}

// --- white space ---------------------------------------------------------------------------

bool is_letter_or_digit(char32_t cp) noexcept {
  // Accepts letters and numbers of every script. Marks are not included, so a combining accent on
  // its own gives false.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

bool is_whitespace(char32_t cp) noexcept {
  // Of the control characters only tab to carriage return count; 1C to 1F do not.
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0x85) return false;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      // The range stops before U+200B, so the zero-width space is not white space here.
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::string_view trim_left(std::string_view s) noexcept {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Unit u = decode(s, pos);
    // A malformed unit ends the trimming, so damaged bytes are kept.
    if (!u.valid || !is_whitespace(u.cp)) break;
    pos += u.len;
  }
  return s.substr(pos);
}

std::string_view trim_right(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    const std::size_t start = prev_boundary(s, end);
    const Unit u = decode(s, start);
    // A valid unit that ends exactly at `end`; an invalid one is never space.
    if (!u.valid || start + u.len != end || !is_whitespace(u.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept { return trim_right(trim_left(s)); }

bool is_blank(std::string_view s) noexcept { return trim_left(s).empty(); }

std::string collapse_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool pending_blank = false;
  for (std::size_t i = 0; i < s.size();) {
    const Unit u = decode(s, i);
    if (u.valid && is_whitespace(u.cp)) {
      // A blank is only remembered here and is written when something follows it. Leading and
      // trailing white space therefore vanish, and "  a \t b " becomes "a b".
      pending_blank = !out.empty();
    } else {
      if (pending_blank) out.push_back(' ');
      pending_blank = false;
      out.append(s.substr(i, u.len));
    }
    i += u.len;
  }
  return out;
}

// --- lines -------------------------------------------------------------------------------

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = s.find('\n', start);
    std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // One carriage return is dropped from each line, also from a last line that has no line feed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The piece after the last line feed is added even when empty: "a\n" gives "a" and "", and
    // empty text gives one empty line.
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::vector<std::string_view> text_lines(std::string_view s) {
  if (s.empty()) return {};
  auto out = lines(s);
  // A final line feed ends the last line instead of starting another, so "a\n" is one line, while
  // "a\n\n" is "a" and an empty line.
  if (s.back() == '\n') out.pop_back();
  return out;
}

std::string lf_to_crlf(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 16);
  for (char c : s) {
    // Expects bare line feeds: an existing CR LF would come out as CR CR LF.
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string on_one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Skipping the carriage return of a pair makes CR LF a single space; a lone CR or LF becomes
    // one space each.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
    out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  }
  return out;
}

// --- display width -------------------------------------------------------------------------

namespace {

// Such values are kept away from the utf8proc property lookup by the callers below.
bool outside_unicode(char32_t cp) noexcept { return cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF); }

// The width of a code point from its properties (one table lookup serves
// both the width and the joining).
int width_of(const utf8proc_property_t* p) noexcept {
  const int w = p->charwidth;
  // Spacing marks take up a column of their own, even where the table gives them width 0.
  if (w == 0 && p->category == UTF8PROC_CATEGORY_MC) return 1;
  return w < 0 ? 0 : w;
}

bool joins(const utf8proc_property_t* p, char32_t prev, char32_t cp) noexcept {
  if (cp == 0x200C || cp == 0x200D) return true;                                        // joiners
  if ((cp >= 0xFE00 && cp <= 0xFE0F) || (cp >= 0xE0100 && cp <= 0xE01EF)) return true;  // variation selectors
  if (cp >= 0xE0020 && cp <= 0xE007F) return true;                                      // tags
  if (p->category == UTF8PROC_CATEGORY_MN || p->category == UTF8PROC_CATEGORY_ME) return true;
  // A pictograph straight after a zero-width joiner merges into the one before it: U+1F468 U+200D
  // U+1F469 takes 2 + 0 + 0 columns.
  return prev == 0x200D && p->boundclass == UTF8PROC_BOUNDCLASS_EXTENDED_PICTOGRAPHIC;
}

const utf8proc_property_t* properties(char32_t cp) noexcept {
  return utf8proc_get_property(static_cast<utf8proc_int32_t>(cp));
}

}  // namespace

int width(char32_t cp) noexcept {
  if (cp < 0x20 || cp == 0x7F) return 0;
  if (cp < 0x7F) return 1;
  if (outside_unicode(cp)) return 1;  // shown as U+FFFD
  return width_of(properties(cp));
}

bool joins_previous(char32_t prev, char32_t cp) noexcept {
  // U+00A9 is the lowest code point that can join, being a pictograph, so anything below skips the
  // table.
  if (cp < 0xA9 || outside_unicode(cp)) return false;
  return joins(properties(cp), prev, cp);
}

int width_after(char32_t prev, char32_t cp) noexcept {
  if (cp < 0xA9 || outside_unicode(cp)) return width(cp);
  const auto* p = properties(cp);
  return joins(p, prev, cp) ? 0 : width_of(p);
}

std::size_t width(std::string_view s) noexcept {
  std::size_t cols = 0;
  std::size_t pos = 0;
  char32_t prev = 0;
  const std::size_t n = s.size();
  while (pos < n) {
    const auto b = static_cast<unsigned char>(s[pos]);
    if (b < 0x80) {
      cols += (b >= 0x20 && b != 0x7F) ? 1 : 0;
      // `prev` has to follow ASCII too; otherwise a joiner seen earlier would still act on a
      // pictograph that comes after a letter.
      prev = b;
      ++pos;
      continue;
    }
    const Unit u = decode(s, pos);
    cols += static_cast<std::size_t>(width_after(prev, u.cp));
    prev = u.cp;
    pos += u.len;
  }
  return cols;
}

std::string_view prefix_by_width(std::string_view s, std::size_t columns) noexcept {
  std::size_t cols = 0;
  std::size_t pos = 0;
  char32_t prev = 0;
  while (pos < s.size()) {
    const Unit u = decode(s, pos);
    const auto w = static_cast<std::size_t>(width_after(prev, u.cp));
    // Units of width 0 still fit when the columns are used up, so accents and joined pictographs
    // stay with their base. With 3 columns and two characters of width 2, only the first is taken,
    // as 4 would exceed the limit.
    if (cols + w > columns) break;
    cols += w;
    prev = u.cp;
    pos += u.len;
  }
  return s.substr(0, pos);
}

// --- simple case mapping -------------------------------------------------------------------

char32_t to_lower(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  // Values beyond Unicode are returned unchanged without asking utf8proc.
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t to_upper(char32_t cp) noexcept {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  if (cp > 0x10FFFF) return cp;
  return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

namespace {

template <typename Map>
std::string map_case(std::string_view s, Map map) {
  std::string out;
  // Only an estimate, since a mapped character can need a different number of bytes.
  out.reserve(s.size());
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Unit u = decode(s, pos);
    // Mapping goes one code point at a time, without regard to its neighbours or the language.
    if (u.valid) append(out, map(u.cp));
    else out.append(s.data() + pos, u.len);  // keep bytes we cannot read
    pos += u.len;
  }
  return out;
}

}  // namespace

std::string to_lower(std::string_view s) {
  // The argument is a char32_t, so this calls the single-character overload and does not recurse.
  return map_case(s, [](char32_t c) { return to_lower(c); });
}

std::string to_upper(std::string_view s) {
  return map_case(s, [](char32_t c) { return to_upper(c); });
}

}  // namespace tarnwick::util::utf8
