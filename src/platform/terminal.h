// The raw terminal: a cell grid with 24-bit colours and wide characters, a
// flush that writes only the cells that changed, a key decoder for the byte
// stream of a terminal, and the console itself (raw mode, the alternate
// screen, bracketed paste, the cursor, its size and resizes).
//
// Thread-safety: `CellBuffer`, `Screen` and `KeyDecoder` are plain values
// owned by one thread. A `Terminal` is owned by the screen's thread; its
// input side (`read_events`) and its output side (`draw`, `write_all`) share
// no state, so one input thread may wait in `read_events` while the screen's
// thread draws. `size` may be called from either. `restore_console` may be
// called from any thread and from signal handlers, any number of times.
#pragma once

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace tarnwick::platform::terminal {

// --- cells ----------------------------------------------------------------------

// A 24-bit colour packed as 0x01RRGGBB; 0 is the terminal's default colour.
using Colour = std::uint32_t;
constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return 0x01000000u | (std::uint32_t(r) << 16) | (std::uint32_t(g) << 8) | b;
}
constexpr Colour hex(std::uint32_t rrggbb) { return 0x01000000u | (rrggbb & 0xFFFFFFu); }

enum : std::uint8_t { kBold = 1, kItalic = 2 };

struct Style {
  Colour fg = 0;
  Colour bg = 0;
  std::uint8_t attrs = 0;  // kBold | kItalic
  bool operator==(const Style&) const = default;
};

// The code points drawn on a cell's character (`util::utf8::joins_previous`:
// combining marks, joiners, variation selectors, a pictograph after a
// joiner), in UTF-8 and in order. Bounded, so a cell stays a plain value: a
// code point that no longer fits is dropped.
struct Marks {
  static constexpr std::size_t kCapacity = 31;
  std::uint8_t size = 0;
  char bytes[kCapacity] = {};  // only the first `size` bytes count

  std::string_view view() const { return {bytes, size}; }
  bool operator==(const Marks& o) const {
    return size == o.size && (size == 0 || std::memcmp(bytes, o.bytes, size) == 0);
  }
};

// One column. A wide character fills its own cell and the one to its right;
// that second cell is a continuation (`ch` 0) and is never written itself.
// A cell holds a short cluster: its character and the marks drawn on it.
struct Cell {
  char32_t ch = U' ';
  Style style;
  Marks marks;
  bool operator==(const Cell&) const = default;
};

// A width × height grid of cells, row-major.
class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(int width, int height) { resize(width, height); }

  void resize(int width, int height);  // clears every cell
  int width() const { return width_; }
  int height() const { return height_; }

  Cell& at(int x, int y) { return cells_[std::size_t(y) * width_ + x]; }
  const Cell& at(int x, int y) const { return cells_[std::size_t(y) * width_ + x]; }

  // Blanks every cell of the rectangle (clipped to the grid) in `style`.
  void fill(int x, int y, int w, int h, Style style = {});

  // Writes one character at (x, y) if it fits before column `limit`
  // (exclusive, clipped to the width) and returns its width: 0 when it does
  // not fit or has no width. A code point that joins the character before it
  // (`util::utf8::joins_previous`) is added to the cell left of x instead (and 0
  // returned); other code points without width (format characters,
  // controls) are not drawn: callers sanitise text first. Overwriting half
  // of a wide character blanks its other half.
  int put(int x, int y, char32_t ch, Style style, int limit = INT32_MAX);

  // Writes `text` from (x, y) while it fits before `limit`; returns the
  // columns written. Code points that join the character before them go
  // into its cell; those before the text's first character are not drawn.
  // Invalid UTF-8 is drawn as U+FFFD.
  int put_text(int x, int y, std::string_view text, Style style, int limit = INT32_MAX);

  // The grid's characters as text, one line per row, trailing blanks cut:
  // what a terminal shows without colours (tests compare it).
  std::string text() const;

  bool operator==(const CellBuffer&) const = default;

 private:
  // Adds `cp` to the cell left of x when it joins that cell's last code
  // point; true when it did (or dropped it for want of room).
  bool join_left(int x, int y, char32_t cp);
  // Writes a character with a width of its own (`w` columns).
  int put_own(int x, int y, char32_t ch, int w, Style style, int limit);
  // Blanks the cell (keeping its style): the other half of a wide
  // character cut by a write.
  void blank(int x, int y);

  int width_ = 0;
  int height_ = 0;
  std::vector<Cell> cells_;
};

// The last grid sent to the terminal, and the diff against the next one.
class Screen {
 public:
  // Appends to `out` the bytes that turn the shown grid into `next`, then
  // the cursor: placed and shown at `cursor` (x, y), or hidden. A size
  // change or the first frame clears the screen and writes every cell.
  void render(const CellBuffer& next, std::optional<std::pair<int, int>> cursor, std::string& out);
  // Forgets what is shown, so the next render writes everything.
  void invalidate() { shown_ = CellBuffer(); }

 private:
  CellBuffer shown_;
};

// --- keys -------------------------------------------------------------------------

enum class KeyCode : std::uint8_t {
  Char, Enter, Tab, BackTab, Backspace, Esc, Up, Down, Left, Right,
  Home, End, PageUp, PageDown, Insert, Delete, F,
};
enum : std::uint8_t { kShift = 1, kAlt = 2, kCtrl = 4 };

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;         // KeyCode::Char: the character (lower-case letter for Ctrl+letter)
  std::uint8_t number = 0; // KeyCode::F: 1..12
  std::uint8_t mods = 0;   // kShift | kAlt | kCtrl
  bool operator==(const Key&) const = default;
};
struct Paste {
  std::string text;  // valid UTF-8 (invalid bytes became U+FFFD)
  bool operator==(const Paste&) const = default;
};
struct Focus {
  bool gained = false;
  bool operator==(const Focus&) const = default;
};
struct Resize {
  int width = 0, height = 0;
  bool operator==(const Resize&) const = default;
};
using InputEvent = std::variant<Key, Paste, Focus, Resize>;

// How long input may wait for the rest of what it started, and how much a
// paste may hold. Tests shrink them.
struct InputLimits {
  // A lone ESC or an unfinished sequence or character.
  std::chrono::milliseconds esc_wait{30};
  // A paste whose end marker does not come (a broken nested terminal, a cut
  // connection) ends after this long without input.
  std::chrono::milliseconds paste_idle{2000};
  // A paste ends once it holds this many bytes; the rest of it, up to its
  // end marker or the idle limit, is dropped.
  std::size_t paste_max = std::size_t(8) << 20;
};

// Turns the terminal's input bytes into events. Bytes may arrive split at
// any point: an incomplete escape sequence or UTF-8 character waits for the
// next `feed`, and `timeout` ends the wait (a lone ESC becomes the Esc key).
// Inside a bracketed paste every byte is text, escape bytes included; the
// paste ends at its end marker, at `timeout` (what was collected becomes the
// paste) or at `paste_max` bytes.
class KeyDecoder {
 public:
  explicit KeyDecoder(InputLimits limits = {}) : limits_(limits) {}

  void feed(std::string_view bytes, std::vector<InputEvent>& out);
  // How long the caller may wait for more input before calling `timeout`:
  // `esc_wait` while bytes wait for the rest of a sequence, `paste_idle`
  // while a paste is open, none when nothing waits.
  std::optional<std::chrono::milliseconds> wait_limit() const;
  // Gives the bytes that waited their meaning without further input, and
  // ends an open paste with what it collected.
  void timeout(std::vector<InputEvent>& out);

 private:
  enum class PasteState : std::uint8_t { None, Open, Skipping };
  // Decodes pending_ from the start; leaves an incomplete tail when `final`
  // is false.
  void drain(std::vector<InputEvent>& out, bool final);
  // Takes paste bytes from s[pos..]: up to the end marker, the cap, or the
  // end of s (keeping a tail that may start the end marker). Returns the
  // position after what it took.
  std::size_t take_paste(std::string_view s, std::size_t pos, std::vector<InputEvent>& out);
  void end_paste(std::vector<InputEvent>& out);

  InputLimits limits_;
  std::string pending_;
  PasteState paste_state_ = PasteState::None;
  std::string paste_;
};

// --- the console ------------------------------------------------------------------

// An error when the front end cannot take over this output: TERM is "dumb"
// or the output is not a terminal. `term` is the TERM value (null: unset).
Result<void> check_usable(const char* term, bool output_is_terminal);

// The console in full-screen raw mode. At most one is open per process:
// the restore state it fills is process-wide so that signal handlers can
// reach it.
class Terminal {
 public:
  // Checks the output (`check_usable`), saves the terminal modes, switches
  // raw mode on, then the alternate screen, bracketed paste and the hidden
  // cursor, and starts watching for resizes. On failure nothing stays
  // changed. The restore is registered with the fatal-signal hooks and the
  // exit flushers the first time.
  static Result<std::unique_ptr<Terminal>> open(int in_fd, int out_fd, InputLimits limits = {});
  ~Terminal();  // restores the console
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  // Columns and rows (TIOCGWINSZ).
  Result<std::pair<int, int>> size() const;

  // Waits up to `timeout` (none: without limit) for input or a resize and
  // appends what arrived. Returns false at the end of input.
  Result<bool> read_events(std::optional<std::chrono::milliseconds> timeout, std::vector<InputEvent>& out);

  // Draws `frame` (only the changed cells) and places or hides the cursor.
  // Once the console has been given back (`restore_console`, also from a
  // signal's exit path while the screen's thread still runs) it draws
  // nothing and succeeds: the shell's screen is not the program's.
  Result<void> draw(const CellBuffer& frame, std::optional<std::pair<int, int>> cursor);

  // Writes every byte (retrying short writes and EINTR).
  Result<void> write_all(std::string_view bytes);

 private:
  Terminal(int in_fd, int out_fd, InputLimits limits) : in_fd_(in_fd), out_fd_(out_fd), decoder_(limits) {}
  int in_fd_;
  int out_fd_;
  KeyDecoder decoder_;
  // When input last arrived: the decoder's wait runs from there.
  std::chrono::steady_clock::time_point last_input_{};
  Screen screen_;
  std::string out_buf_;
};

// Gives the console back: raw mode off (the saved modes), bracketed paste
// off, the normal screen, the cursor shown. Does nothing unless a Terminal
// put the console into raw mode since the last restore. A frame being
// written on another thread is let finish first (up to a quarter second),
// so no byte of it follows the leave sequence. Async-signal-safe (atomics,
// nanosleep, tcsetattr and write of precomputed bytes only); errors are
// ignored.
void restore_console() noexcept;

// True while the console is in raw mode (the process-wide active flag).
bool console_active() noexcept;

}  // namespace tarnwick::platform::terminal
