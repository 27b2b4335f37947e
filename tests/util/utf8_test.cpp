#include "util/utf8.h"

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::util::utf8 {
namespace {

using namespace std::string_literals;

const std::string kFffd = "\xEF\xBF\xBD";

std::string fffd(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += kFffd;
  return s;
}

// Printable form of bytes for failure messages.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%02X ", c);
    out += buf;
  }
  return out;
}

struct RepairCase {
  std::string in;
  std::string repaired;
  std::size_t units;
};

TEST(Utf8Repair, EachMaximalInvalidSubsequenceBecomesOneReplacement) {
  const std::vector<RepairCase> cases = {
      {"", "", 0},
      {"plain ascii", "plain ascii", 11},
      {"a\0b"s, "a\0b"s, 3},
      {"é€😀", "é€😀", 3},
      {"\xEF\xBF\xBD", kFffd, 1},              // U+FFFD itself is valid
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 1},  // U+10FFFF
      {"\x80", fffd(1), 1},                    // stray continuation byte
      {"\x80\x80\x80\x80\x80", fffd(5), 5},
      {"\xC3", fffd(1), 1},                    // cut 2-byte character
      {"\xE2\x82", fffd(1), 1},                // cut 3-byte character
      {"\xF0\x9F\x98", fffd(1), 1},            // cut 4-byte character
      {"\xF0\x9F\x98z", fffd(1) + "z", 2},
      {"\xE2\x82\xE2\x82\xAC", fffd(1) + "€", 2},  // a cut character before a whole one
      {"\xC0\xAF", fffd(2), 2},                // overlong: C0 never leads
      {"\xE0\x80\xAF", fffd(3), 3},            // overlong 3-byte form
      {"\xF0\x80\x80\x80", fffd(4), 4},        // overlong 4-byte form
      {"\xED\xA0\x80", fffd(3), 3},            // UTF-16 surrogate
      {"\xF4\x90\x80\x80", fffd(4), 4},        // above U+10FFFF
      {"\xF5\x80", fffd(2), 2},
      {"\xFF\xFE", fffd(2), 2},
      // The worked example of the Unicode standard (chapter 3, U+FFFD
      // substitution of maximal subparts).
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a"s + fffd(3) + "b" + fffd(1) + "c" + fffd(2) + "d", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(hex(repair(c.in)), hex(c.repaired));
    EXPECT_EQ(count(c.in), c.units);
    EXPECT_EQ(is_valid(c.in), c.in == c.repaired);
    std::string in_place = c.in;
    repair_in_place(in_place);
    EXPECT_EQ(in_place, c.repaired);
  }
}

TEST(Utf8Repair, ValidUpToStopsAtTheFirstBadUnit) {
  EXPECT_EQ(valid_up_to("abc"), 3u);
  EXPECT_EQ(valid_up_to("abcdefghij\xFFxyz"), 10u);  // past the 8-byte ASCII fast path
  EXPECT_EQ(valid_up_to("é\xE2\x82"), 2u);
}

TEST(Utf8Encode, RoundTripsAtEveryLengthEdgeAndRefusesNonScalars) {
  for (char32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    const std::string bytes = encode(cp);
    const Unit u = decode(bytes, 0);
    EXPECT_TRUE(u.valid) << std::hex << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(static_cast<std::uint32_t>(u.cp), static_cast<std::uint32_t>(cp));
    EXPECT_EQ(u.len, bytes.size());
  }
  EXPECT_EQ(encode(0xD800), kFffd);
  EXPECT_EQ(encode(0x110000), kFffd);
  EXPECT_EQ(decode("ab", 2).len, 0);  // end of input
}

// Builds a string of `n` pieces drawn from whole characters of every length
// and from bytes that make invalid sequences.
std::string random_text(std::mt19937& rng, int n) {
  static const std::vector<std::string> pieces = {
      "a", " ", "é", "€", "😀", "日", "\xCC\x81", "\x80", "\xBF", "\xC3", "\xE2\x82",
      "\xF0\x9F\x98", "\xED\xA0\x80", "\xF4\x90", "\xFF", "\xC0", "\xE0\x80", "\x00"s};
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::string s;
  for (int i = 0; i < n; ++i) s += pieces[pick(rng)];
  return s;
}

TEST(Utf8Boundaries, BackwardSearchAgreesWithForwardDecoding) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 2000; ++round) {
    const std::string s = random_text(rng, round % 40);
    std::vector<bool> boundary(s.size() + 1, false);
    std::size_t units = 0;
    for (std::size_t pos = 0; pos < s.size(); ++units) {
      boundary[pos] = true;
      pos += decode(s, pos).len;
    }
    boundary[s.size()] = true;

    SCOPED_TRACE(hex(s));
    ASSERT_EQ(count(s), units);
    const std::string fixed = repair(s);
    ASSERT_TRUE(is_valid(fixed));
    ASSERT_EQ(count(fixed), units);
    ASSERT_EQ(repair(fixed), fixed);
    for (std::size_t i = 0; i <= s.size(); ++i) {
      ASSERT_EQ(is_boundary(s, i), boundary[i]) << "at " << i;
      const std::size_t fl = floor_boundary(s, i);
      const std::size_t ce = ceil_boundary(s, i);
      ASSERT_TRUE(boundary[fl] && fl <= i) << "floor at " << i;
      ASSERT_TRUE(boundary[ce] && ce >= i) << "ceil at " << i;
      for (std::size_t k = fl + 1; k < i; ++k) ASSERT_FALSE(boundary[k]);
      for (std::size_t k = i + 1; k < ce; ++k) ASSERT_FALSE(boundary[k]);
      if (i > 0) {
        ASSERT_EQ(prev_boundary(s, i), floor_boundary(s, i - 1));
      }
      if (i < s.size()) {
        ASSERT_EQ(next_boundary(s, i), ceil_boundary(s, i + 1));
      }
    }
    // Prefix and suffix of every count split the string at a boundary.
    for (std::size_t n = 0; n <= units + 1; ++n) {
      const auto head = prefix(s, n);
      const auto tail = suffix(s, n);
      ASSERT_EQ(count(head), std::min(n, units));
      ASSERT_EQ(count(tail), std::min(n, units));
      ASSERT_TRUE(boundary[head.size()]);
      ASSERT_TRUE(boundary[s.size() - tail.size()]);
    }
  }
}

// "aé€😀": characters of 1, 2, 3 and 4 bytes; boundaries 0, 1, 3, 6, 10.
const std::string kMixed = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";

TEST(Utf8Cut, ByBytesFloorsToABoundary) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases = {
      {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {9, 6}, {10, 10}, {99, 10}};
  for (auto [max, kept] : cases) {
    EXPECT_EQ(truncate_bytes(kMixed, max), kMixed.substr(0, kept)) << "max " << max;
  }
  // Invalid input: the cut 3-byte sequence "E2 82" is one unit.
  const std::string broken = "a\xE2\x82" "b";
  EXPECT_EQ(truncate_bytes(broken, 2), "a");
  EXPECT_EQ(truncate_bytes(broken, 3), "a\xE2\x82");
  EXPECT_EQ(truncate_bytes("\x80\x80\x80", 2), "\x80\x80");  // stray bytes are units of one
}

TEST(Utf8Cut, ByCodePoints) {
  struct Case {
    std::size_t n;
    std::string head, tail;
  };
  const std::vector<Case> cases = {
      {0, "", ""},
      {1, "a", "\xF0\x9F\x98\x80"},
      {2, "a\xC3\xA9", "\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {3, "a\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {4, kMixed, kMixed},
      {50, kMixed, kMixed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prefix(kMixed, c.n), c.head) << c.n;
    EXPECT_EQ(suffix(kMixed, c.n), c.tail) << c.n;
  }
  EXPECT_EQ(byte_offset(kMixed, 2), 3u);
  EXPECT_EQ(byte_offset(kMixed, 9), kMixed.size());
  EXPECT_EQ(prefix("ab\xFF" "cd", 3), "ab\xFF");
  EXPECT_EQ(suffix("ab\xE2\x82", 1), "\xE2\x82");
}

TEST(Utf8Cut, CutAddsTheMarkerOnlyWhenSomethingWasDropped) {
  EXPECT_EQ(cut("héllo wörld", 5, "…"), "héllo…");
  EXPECT_EQ(cut("héllo", 5, "…"), "héllo");
  EXPECT_EQ(cut("héllo", 0, "…"), "…");
  EXPECT_EQ(cut("日本語", 2), "日本");
  EXPECT_EQ(cut("", 3, "…"), "");
}

TEST(Utf8Boundaries, CursorSteps) {
  EXPECT_EQ(next_boundary(kMixed, 0), 1u);
  EXPECT_EQ(next_boundary(kMixed, 1), 3u);
  EXPECT_EQ(next_boundary(kMixed, 2), 3u);
  EXPECT_EQ(next_boundary(kMixed, 6), 10u);
  EXPECT_EQ(next_boundary(kMixed, 10), 10u);
  EXPECT_EQ(prev_boundary(kMixed, 10), 6u);
  EXPECT_EQ(prev_boundary(kMixed, 8), 6u);
  EXPECT_EQ(prev_boundary(kMixed, 1), 0u);
  EXPECT_EQ(prev_boundary(kMixed, 0), 0u);
  EXPECT_EQ(prev_boundary(kMixed, 99), 6u);  // past the end counts as the end
  EXPECT_EQ(floor_boundary(kMixed, 99), 10u);
  EXPECT_EQ(ceil_boundary(kMixed, 4), 6u);
  EXPECT_EQ(floor_boundary(kMixed, 4), 3u);
  EXPECT_TRUE(is_boundary("", 0));
}

TEST(Utf8Trim, UnicodeWhiteSpace) {
  struct Case {
    std::string in, both, left, right;
  };
  const std::string ideographic = "\xE3\x80\x80";  // U+3000
  const std::string nbsp = "\xC2\xA0";             // U+00A0
  const std::string nel = "\xC2\x85";              // U+0085
  const std::string para = "\xE2\x80\xA9";         // U+2029
  const std::string zwsp = "\xE2\x80\x8B";         // U+200B is not white space
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", "", ""},
      {ideographic + nbsp + " x y" + nel + "\t", "x y", "x y" + nel + "\t", ideographic + nbsp + " x y"},
      {para + "x" + "\xE2\x80\x8A", "x", "x\xE2\x80\x8A", para + "x"},  // U+200A hair space
      {zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp, zwsp + "x" + zwsp},
      {" \xFF ", "\xFF", "\xFF ", " \xFF"},  // an invalid byte is not space
      {" \xC2", "\xC2", "\xC2", " \xC2"},    // nor is a cut character
      {"\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x", "\xE1\xA0\x8E" "x"},  // U+180E no longer is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(hex(c.in));
    EXPECT_EQ(trim(c.in), c.both);
    EXPECT_EQ(trim_left(c.in), c.left);
    EXPECT_EQ(trim_right(c.in), c.right);
  }
  EXPECT_TRUE(is_blank(ideographic + " \n"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(Utf8Trim, CollapseWhitespaceJoinsWordsWithSingleBlanks) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {" \n\t ", ""},
      {"  two\n\t  words  ", "two words"},
      {"a\u00a0b\u2003c\u3000", "a b c"},
      {"keep \xff bytes\x80", "keep \xff bytes\x80"},  // unreadable bytes are text, not space
  };
  for (const auto& c : cases) EXPECT_EQ(collapse_whitespace(c.in), c.out) << c.in;
}

TEST(Utf8Lines, SplitAndJoinLineBreaks) {
  struct Case {
    std::string_view text;
    std::vector<std::string_view> lines;
    std::string one_line;
    std::vector<std::string_view> text_lines;  // a final break ends the last line
  };
  const Case cases[] = {
      {"", {""}, "", {}},
      {"a", {"a"}, "a", {"a"}},
      {"a\nb", {"a", "b"}, "a b", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b", ""}, "a b ", {"a", "b"}},
      {"a\rb", {"a\rb"}, "a b", {"a\rb"}},  // a lone "\r" is no line break for lines, a blank on one line
      {"\n\n", {"", "", ""}, "  ", {"", ""}},
      {"x\r\r\ny", {"x\r", "y"}, "x  y", {"x\r", "y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines(c.text), c.lines) << c.text;
    EXPECT_EQ(on_one_line(c.text), c.one_line) << c.text;
    EXPECT_EQ(text_lines(c.text), c.text_lines) << c.text;
  }
  EXPECT_EQ(lf_to_crlf("a\nb\n\n"), "a\r\nb\r\n\r\n");
  EXPECT_EQ(lf_to_crlf("no break"), "no break");
}

TEST(Utf8Width, CjkEmojiCombiningAndControls) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"abc", 3},
      {"日本語", 6},
      {"한국", 4},
      {"\xEF\xBC\xA1", 2},          // U+FF21 full-width A
      {"\xE3\x80\x80", 2},          // U+3000 ideographic space
      {"😀", 2},
      {"👍x", 3},
      {"e\xCC\x81", 1},             // e + combining acute accent
      {"a\xE2\x80\x8B" "b", 2},     // zero-width space
      {"\t\x1B[0m\x7F", 3},         // controls take no column; "[0m" does
      {"\xC2\x85", 0},              // NEL, a C1 control
      {"\xFF", 1},                  // shown as U+FFFD
      {"\xE2\x82", 1},
      {"\u0939\u093F\u0902", 2},     // Hindi: the spacing vowel sign takes a column, the nasal sign none
      {"\u2764\uFE0F", 1},            // a variation selector takes none
      {"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},  // a family: one emoji
      {"a\u200Db", 2},               // a letter after a joiner keeps its column
  };
  for (const auto& [s, cols] : cases) EXPECT_EQ(width(s), cols) << hex(s);
  EXPECT_EQ(width(U'日'), 2);
  EXPECT_EQ(width(U'\u0301'), 0);
  EXPECT_EQ(width(U'\0'), 0);
  EXPECT_EQ(width(static_cast<char32_t>(0x110000)), 1);
}

TEST(Utf8Width, WhatJoinsTheCharacterBeforeIt) {
  struct Case {
    char32_t prev, cp;
    bool joins;
  };
  const Case cases[] = {
      {U'e', U'\u0301', true},         // combining acute (non-spacing)
      {U'\u0939', U'\u0902', true},    // Devanagari anusvara (non-spacing)
      {U'\u0939', U'\u093F', false},   // Devanagari vowel sign I (spacing: a column of its own)
      {U'1', U'\u20E3', true},         // enclosing keycap
      {U'\U0001F468', U'\u200D', true},  // zero-width joiner
      {U'a', U'\u200C', true},         // zero-width non-joiner
      {U'\u2764', U'\uFE0F', true},    // variation selector 16
      {U'\u845B', U'\U000E0100', true},  // ideographic variation selector
      {U'\U0001F3F4', U'\U000E0067', true},  // tag character of a subdivision flag
      {U'\u200D', U'\U0001F469', true},  // a pictograph after a joiner
      {U'\u200D', U'b', false},        // a letter after a joiner
      {U'a', U'\U0001F469', false},
      {U'a', U'\u202E', false},        // bidi override: not drawn at all
      {U'a', U'\u200B', false},        // zero-width space: not drawn at all
      {U'a', U'\x07', false},
      {U'a', U'b', false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(joins_previous(c.prev, c.cp), c.joins) << std::hex << std::uint32_t(c.cp);
    EXPECT_EQ(width_after(c.prev, c.cp), c.joins ? 0 : width(c.cp)) << std::hex << std::uint32_t(c.cp);
  }
  EXPECT_EQ(width(U'\u093F'), 1);
}

TEST(Utf8Width, PrefixByWidthNeverSplitsAWideCharacter) {
  EXPECT_EQ(prefix_by_width("日本語", 5), "日本");
  EXPECT_EQ(prefix_by_width("日本語", 6), "日本語");
  EXPECT_EQ(prefix_by_width("a日", 2), "a");
  EXPECT_EQ(prefix_by_width("e\xCC\x81x", 1), "e\xCC\x81");  // the mark stays with its letter
  EXPECT_EQ(prefix_by_width("abc", 0), "");
  // A joined family is one emoji: it fits in two columns whole.
  EXPECT_EQ(prefix_by_width("\U0001F468\u200D\U0001F469x", 2), "\U0001F468\u200D\U0001F469");
}

TEST(Utf8Case, SimpleMappingKeepsUnreadableBytes) {
  EXPECT_EQ(to_lower("ÀÉÎ ΣΑΣ Hello"), "àéî σασ hello");
  EXPECT_EQ(to_upper("àéî σας hello"), "ÀÉÎ ΣΑΣ HELLO");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i");  // U+0130: one code point to one
  EXPECT_EQ(to_upper("ǆ"), "Ǆ");
  EXPECT_EQ(to_lower("A\xFF" "B\xE2\x82"), "a\xFF" "b\xE2\x82");
  EXPECT_TRUE(to_lower(U'Ж') == U'ж');
  EXPECT_TRUE(to_upper(U'7') == U'7');
  EXPECT_TRUE(to_upper(static_cast<char32_t>(0x110000)) == static_cast<char32_t>(0x110000));
}

TEST(Utf8Classes, LettersAndDigitsOfEveryScript) {
  for (char32_t cp : {U'a', U'Z', U'7', U'ñ', U'ß', U'Ж', U'中', U'٣', U'Ⅻ', U'½'})
    EXPECT_TRUE(is_letter_or_digit(cp)) << static_cast<std::uint32_t>(cp);
  for (char32_t cp : {U' ', U'-', U'_', U'.', U'/', U':', U'\u0301', U'€', U'\U0001F600', kReplacement})
    EXPECT_FALSE(is_letter_or_digit(cp)) << static_cast<std::uint32_t>(cp);
}

}  // namespace
}  // namespace tarnwick::util::utf8
