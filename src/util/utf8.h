// UTF-8 text helpers: validation, lossy repair, counting and cutting by code
// points, boundaries, Unicode white space, display widths and simple case
// mapping.
//
// "Characters" in the system's rules are code points. Input may be any
// bytes (tool output is often binary); no function here throws or reads out
// of bounds on invalid input.
//
// Invalid input is read in units, following the Unicode "maximal subpart"
// practice that WHATWG's decoder uses: every maximal invalid subsequence
// (a lead byte with as many fitting continuation bytes as follow it, or a
// stray byte) is one unit, which `repair` turns into one U+FFFD. Counting,
// cutting and boundary search use the same units, so
// `count(s) == count(repair(s))` and a cut never splits a valid character.
// Functions that return a `std::string_view` return a piece of their input
// (its bytes unchanged, invalid ones included).
//
// Stateless; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::util::utf8 {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One unit read from a byte string: a valid code point, or one maximal
// invalid subsequence (then `valid` is false and `cp` is U+FFFD).
struct Unit {
  char32_t cp = kReplacement;
  std::uint8_t len = 0;  // bytes taken, 1..4; 0 only at the end of input
  bool valid = false;
};

// Reads the unit that starts at byte `pos` (a `len` of 0 when pos >= size).
Unit decode(std::string_view s, std::size_t pos) noexcept;

// Appends the UTF-8 form of `cp`; surrogates and values above U+10FFFF are
// written as U+FFFD.
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);

// --- validation and repair ---------------------------------------------------

bool is_valid(std::string_view s) noexcept;
// Length of the longest valid prefix (s.size() when valid).
std::size_t valid_up_to(std::string_view s) noexcept;
// Each maximal invalid subsequence becomes one U+FFFD.
std::string repair(std::string_view s);
// The same, in place; does not allocate when `s` is already valid.
void repair_in_place(std::string& s);

// --- counting and cutting by code points --------------------------------------

// Number of units (code points, each invalid subsequence counting as one).
std::size_t count(std::string_view s) noexcept;
// Byte offset of the start of unit number `n` (s.size() when there are
// fewer than n+1 units).
std::size_t byte_offset(std::string_view s, std::size_t n) noexcept;

// The first `n` code points (all of `s` when it has no more).
std::string_view prefix(std::string_view s, std::size_t n) noexcept;
// The last `n` code points (all of `s` when it has no more).
std::string_view suffix(std::string_view s, std::size_t n) noexcept;
// `s` itself when it has at most `n` code points, else its first `n` code
// points followed by `marker` ("…", "\n… (diff cut)", ...).
std::string cut(std::string_view s, std::size_t n, std::string_view marker = {});

// The longest prefix of at most `max_bytes` bytes that ends on a boundary.
std::string_view truncate_bytes(std::string_view s, std::size_t max_bytes) noexcept;

// --- boundaries ----------------------------------------------------------------
// A boundary is a byte index where a unit starts, or s.size(). Indexes past
// the end are treated as s.size().

bool is_boundary(std::string_view s, std::size_t i) noexcept;
// The nearest boundary at or before / at or after `i`.
std::size_t floor_boundary(std::string_view s, std::size_t i) noexcept;
std::size_t ceil_boundary(std::string_view s, std::size_t i) noexcept;
// The nearest boundary strictly before `i` (0 when i is 0) and strictly after
// `i` (s.size() at the end): one character left or right of a cursor.
std::size_t prev_boundary(std::string_view s, std::size_t i) noexcept;
std::size_t next_boundary(std::string_view s, std::size_t i) noexcept;

// --- white space -------------------------------------------------------------------

// The Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_whitespace(char32_t cp) noexcept;
// A letter or a digit in the Unicode sense: the general categories L* and
// Nd, Nl, No.
bool is_letter_or_digit(char32_t cp) noexcept;
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_left(std::string_view s) noexcept;
std::string_view trim_right(std::string_view s) noexcept;
// True when `s` is empty or only white space.
bool is_blank(std::string_view s) noexcept;
// The words of `s` (split at white space) joined by single blanks: runs of
// white space become one space and none is left at either end.
std::string collapse_whitespace(std::string_view s);

// --- lines -----------------------------------------------------------------------

// The lines of `s`, split at "\n", each without a "\r" before its break; a
// text ending in a line break ends with an empty line, and "" is one empty
// line.
std::vector<std::string_view> lines(std::string_view s);
// The lines of a text as a file holds them: as `lines`, but a final line
// break ends the last line (no empty line after it), and "" has none.
std::vector<std::string_view> text_lines(std::string_view s);
// `s` with "\r\n" for every "\n" (for a text written with "\n" alone).
std::string lf_to_crlf(std::string_view s);
// `s` on one line: every line break ("\r\n", "\n" or a lone "\r") becomes one
// space.
std::string on_one_line(std::string_view s);

// --- display width -----------------------------------------------------------------

// Terminal columns of a code point: 2 for East Asian wide and full-width
// characters and wide emoji, 0 for non-spacing and enclosing marks, format
// characters and controls, else 1 (spacing marks too: terminals give them a
// column of their own). Invalid units are shown as U+FFFD (1 column).
int width(char32_t cp) noexcept;
// Whether `cp` is drawn on the character before it instead of in columns of
// its own: combining marks (non-spacing and enclosing), the zero-width joiner
// and non-joiner, variation selectors, tag characters, and a pictograph right
// after a zero-width joiner (`prev`, the code point before it; 0 at the
// start), which terminals join into the emoji before it. Other code points
// without width (controls, bidi and other format characters) are not drawn.
bool joins_previous(char32_t prev, char32_t cp) noexcept;
// The columns `cp` adds after `prev`: 0 when it joins the character before
// it, else `width(cp)`.
int width_after(char32_t prev, char32_t cp) noexcept;
// Columns of a text, counted with `width_after`.
std::size_t width(std::string_view s) noexcept;
// The longest prefix whose display width is at most `columns` (code points
// that join the last character kept stay with it).
std::string_view prefix_by_width(std::string_view s, std::size_t columns) noexcept;

// --- simple case mapping -------------------------------------------------------------

// One-to-one mappings per code point (no "ß" -> "SS"). Invalid bytes are
// kept as they are.
char32_t to_lower(char32_t cp) noexcept;
char32_t to_upper(char32_t cp) noexcept;
std::string to_lower(std::string_view s);
std::string to_upper(std::string_view s);

}  // namespace tarnwick::util::utf8
