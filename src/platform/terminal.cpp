#include "platform/terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/signals.h"
#include "util/utf8.h"

namespace tarnwick::platform::terminal {

namespace utf8 = util::utf8;

// --- CellBuffer ---------------------------------------------------------------------

void CellBuffer::resize(int width, int height) {
  width_ = std::max(width, 0);
  height_ = std::max(height, 0);
  cells_.assign(std::size_t(width_) * height_, Cell{});
}

void CellBuffer::fill(int x, int y, int w, int h, Style style) {
  int x0 = std::max(x, 0), y0 = std::max(y, 0);
  int x1 = std::min(x + w, width_), y1 = std::min(y + h, height_);
  if (x0 >= x1) return;
  for (int yy = y0; yy < y1; ++yy) {
    // A wide character cut by the rectangle's edges loses its other half too.
    if (x0 > 0 && at(x0, yy).ch == 0) blank(x0 - 1, yy);
    if (x1 < width_ && at(x1, yy).ch == 0) blank(x1, yy);
    for (int xx = x0; xx < x1; ++xx) {
      Cell& c = at(xx, yy);
      c.ch = U' ';
      c.style = style;
      c.marks.size = 0;
    }
  }
}

void CellBuffer::blank(int x, int y) {
  Cell& c = at(x, y);
  c.ch = U' ';
  c.marks.size = 0;
}

bool CellBuffer::join_left(int x, int y, char32_t cp) {
  if (y < 0 || y >= height_ || x <= 0 || x > width_) return false;
  int lead = x - 1;
  if (at(lead, y).ch == 0 && lead > 0) --lead;  // the right half of a wide character
  Cell& c = at(lead, y);
  if (c.ch == 0) return false;
  std::string_view marks = c.marks.view();
  char32_t last = marks.empty() ? c.ch : utf8::decode(marks, utf8::prev_boundary(marks, marks.size())).cp;
  if (!utf8::joins_previous(last, cp)) return false;
  std::string bytes = utf8::encode(cp);
  if (c.marks.size + bytes.size() <= Marks::kCapacity) {
    std::memcpy(c.marks.bytes + c.marks.size, bytes.data(), bytes.size());
    c.marks.size = std::uint8_t(c.marks.size + bytes.size());
  }
  return true;
}

int CellBuffer::put_own(int x, int y, char32_t ch, int w, Style style, int limit) {
  if (y < 0 || y >= height_ || x < 0 || w <= 0) return 0;
  int end = std::min(limit, width_);
  if (x + w > end) return 0;
  // Blank the halves of wide characters this write cuts.
  if (at(x, y).ch == 0 && x > 0) blank(x - 1, y);
  int after = x + w;
  if (after < width_ && at(after, y).ch == 0) blank(after, y);
  at(x, y) = Cell{ch, style, {}};
  if (w == 2) at(x + 1, y) = Cell{0, style, {}};
  return w;
}

int CellBuffer::put(int x, int y, char32_t ch, Style style, int limit) {
  if (ch >= 0x80 && join_left(x, y, ch)) return 0;
  return put_own(x, y, ch, utf8::width(ch), style, limit);
}

int CellBuffer::put_text(int x, int y, std::string_view text, Style style, int limit) {
  int col = x;
  bool drawn = false;  // a character of this text is on the grid: what joins it goes into its cell
  for (std::size_t i = 0; i < text.size();) {
    auto u = utf8::decode(text, i);
    i += u.len;
    if (u.cp >= 0x80 && drawn && join_left(col, y, u.cp)) continue;
    int w = utf8::width(u.cp);
    if (w <= 0) continue;
    if (put_own(col, y, u.cp, w, style, limit) == 0) break;
    drawn = true;
    col += w;
  }
  return col - x;
}

std::string CellBuffer::text() const {
  std::string out;
  for (int y = 0; y < height_; ++y) {
    std::string row;
    for (int x = 0; x < width_; ++x) {
      const Cell& c = at(x, y);
      if (c.ch == 0) continue;
      utf8::append(row, c.ch);
      row += c.marks.view();
    }
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += row;
    out += '\n';
  }
  return out;
}

// --- Screen -------------------------------------------------------------------------

namespace {

void append_colour(std::string& out, int base, Colour c) {
  if (c == 0) {
    fmt::format_to(std::back_inserter(out), ";{}", base == 38 ? 39 : 49);
  } else {
    fmt::format_to(std::back_inserter(out), ";{};2;{};{};{}", base, (c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF);
  }
}

void append_style(std::string& out, const Style& s) {
  out += "\x1b[0";
  if (s.attrs & kBold) out += ";1";
  if (s.attrs & kItalic) out += ";3";
  append_colour(out, 38, s.fg);
  append_colour(out, 48, s.bg);
  out += 'm';
}

void append_move(std::string& out, int x, int y) { fmt::format_to(std::back_inserter(out), "\x1b[{};{}H", y + 1, x + 1); }

}  // namespace

void Screen::render(const CellBuffer& next, std::optional<std::pair<int, int>> cursor, std::string& out) {
  bool full = shown_.width() != next.width() || shown_.height() != next.height();
  // Synchronised output keeps a half-written frame from showing where the
  // terminal supports it; others ignore the private mode.
  out += "\x1b[?2026h\x1b[?25l";
  if (full) out += "\x1b[0m\x1b[2J";
  std::optional<Style> current;
  int cx = -1, cy = -1;  // where the terminal's cursor is, when known
  for (int y = 0; y < next.height(); ++y) {
    for (int x = 0; x < next.width(); ++x) {
      const Cell& c = next.at(x, y);
      if (c.ch == 0) continue;  // the right half of a wide character
      if (!full && shown_.at(x, y) == c) {
        // A wide character whose right half changed must be rewritten too.
        bool wide_tail_changed = x + 1 < next.width() && next.at(x + 1, y).ch == 0 && !(shown_.at(x + 1, y) == next.at(x + 1, y));
        if (!wide_tail_changed) continue;
      }
      if (cx != x || cy != y) append_move(out, x, y);
      if (!current || !(*current == c.style)) {
        append_style(out, c.style);
        current = c.style;
      }
      utf8::append(out, c.ch);
      if (c.marks.size > 0) out += c.marks.view();
      cx = x + std::max(utf8::width(c.ch), 1);
      cy = y;
      // The terminal's wrap state is not relied on, nor its advance after a
      // cluster (terminals differ on joined emoji and selectors).
      if (cx >= next.width() || c.marks.size > 0) cx = -1;
    }
  }
  out += "\x1b[0m";
  if (cursor && cursor->first >= 0 && cursor->first < next.width() && cursor->second >= 0 && cursor->second < next.height()) {
    append_move(out, cursor->first, cursor->second);
    out += "\x1b[?25h";
  }
  out += "\x1b[?2026l";
  shown_ = next;
}

// --- KeyDecoder ---------------------------------------------------------------------

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

enum class Step { Done, Incomplete };

std::uint8_t csi_mods(int param) { return param > 1 ? std::uint8_t((param - 1) & 7) : 0; }

std::optional<Key> tilde_key(int code) {
  switch (code) {
    case 1: case 7: return Key{KeyCode::Home};
    case 2: return Key{KeyCode::Insert};
    case 3: return Key{KeyCode::Delete};
    case 4: case 8: return Key{KeyCode::End};
    case 5: return Key{KeyCode::PageUp};
    case 6: return Key{KeyCode::PageDown};
    case 11: case 12: case 13: case 14: case 15: return Key{KeyCode::F, 0, std::uint8_t(code - 10)};
    case 17: case 18: case 19: case 20: case 21: return Key{KeyCode::F, 0, std::uint8_t(code - 11)};
    case 23: case 24: return Key{KeyCode::F, 0, std::uint8_t(code - 12)};
    default: return std::nullopt;
  }
}

std::optional<Key> letter_key(char final) {
  switch (final) {
    case 'A': return Key{KeyCode::Up};
    case 'B': return Key{KeyCode::Down};
    case 'C': return Key{KeyCode::Right};
    case 'D': return Key{KeyCode::Left};
    case 'H': return Key{KeyCode::Home};
    case 'F': return Key{KeyCode::End};
    case 'Z': return Key{KeyCode::BackTab, 0, 0, kShift};
    case 'P': return Key{KeyCode::F, 0, 1};
    case 'Q': return Key{KeyCode::F, 0, 2};
    case 'R': return Key{KeyCode::F, 0, 3};
    case 'S': return Key{KeyCode::F, 0, 4};
    default: return std::nullopt;
  }
}

// A key for one control or printable byte sequence outside escapes.
Key plain_key(char32_t cp) {
  switch (cp) {
    case 0x0D: case 0x0A: return Key{KeyCode::Enter};
    case 0x09: return Key{KeyCode::Tab};
    case 0x7F: case 0x08: return Key{KeyCode::Backspace};
    case 0x1B: return Key{KeyCode::Esc};
    case 0x00: return Key{KeyCode::Char, U' ', 0, kCtrl};
    default: break;
  }
  if (cp >= 0x01 && cp <= 0x1A) return Key{KeyCode::Char, char32_t(U'a' + cp - 1), 0, kCtrl};
  if (cp >= 0x1C && cp <= 0x1F) return Key{KeyCode::Char, char32_t(U'4' + cp - 0x1C), 0, kCtrl};
  return Key{KeyCode::Char, cp};
}

// Bytes needed by the UTF-8 lead byte `b` (0 for a byte that starts nothing).
int utf8_need(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return 2;
  if (b >= 0xE0 && b <= 0xEF) return 3;
  if (b >= 0xF0 && b <= 0xF4) return 4;
  return 0;
}

// True when s (starting with a lead byte) may still become one valid
// character once more bytes arrive.
bool utf8_incomplete(std::string_view s) {
  int need = utf8_need((unsigned char)s[0]);
  if (need == 0 || int(s.size()) >= need) return false;
  for (std::size_t i = 1; i < s.size(); ++i)
    if (((unsigned char)s[i] & 0xC0) != 0x80) return false;
  return true;
}

// Reads one unit of text at s[0]: a key for the character (UTF-8 decoded,
// invalid bytes as U+FFFD).
Step read_char(std::string_view s, bool final, std::size_t& used, Key& key) {
  if (!final && utf8_incomplete(s)) return Step::Incomplete;
  auto u = utf8::decode(s, 0);
  used = u.len;
  key = plain_key(u.cp);
  return Step::Done;
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes, std::vector<InputEvent>& out) {
  pending_.append(bytes);
  drain(out, false);
}

std::optional<std::chrono::milliseconds> KeyDecoder::wait_limit() const {
  if (paste_state_ != PasteState::None) return limits_.paste_idle;
  if (!pending_.empty()) return limits_.esc_wait;
  return std::nullopt;
}

void KeyDecoder::timeout(std::vector<InputEvent>& out) {
  if (paste_state_ == PasteState::None) {
    drain(out, true);
    return;
  }
  // The end marker did not come: what arrived is the paste, a tail that
  // looked like the start of the marker included.
  if (paste_state_ == PasteState::Open) {
    paste_ += pending_;
    end_paste(out);
  }
  pending_.clear();
  paste_state_ = PasteState::None;
}

void KeyDecoder::end_paste(std::vector<InputEvent>& out) {
  if (paste_.size() > limits_.paste_max) paste_.resize(utf8::truncate_bytes(paste_, limits_.paste_max).size());
  utf8::repair_in_place(paste_);
  if (!paste_.empty()) out.push_back(Paste{std::move(paste_)});
  paste_.clear();
}

std::size_t KeyDecoder::take_paste(std::string_view s, std::size_t pos, std::vector<InputEvent>& out) {
  const auto end = s.find(kPasteEnd, pos);
  std::size_t stop = end;
  if (end == std::string_view::npos) {
    // Keep a tail that may be the start of the end marker.
    std::size_t keep = 0;
    for (std::size_t k = std::min(kPasteEnd.size() - 1, s.size() - pos); k > 0; --k) {
      if (s.substr(s.size() - k) == kPasteEnd.substr(0, k)) {
        keep = k;
        break;
      }
    }
    stop = s.size() - keep;
  }
  if (paste_state_ == PasteState::Open) {
    paste_.append(s.substr(pos, stop - pos));
    if (paste_.size() >= limits_.paste_max) {
      end_paste(out);
      paste_state_ = PasteState::Skipping;  // the rest of this paste is dropped
    }
  }
  if (end == std::string_view::npos) return stop;
  if (paste_state_ == PasteState::Open) end_paste(out);
  paste_state_ = PasteState::None;
  return end + kPasteEnd.size();
}

void KeyDecoder::drain(std::vector<InputEvent>& out, bool final) {
  std::size_t pos = 0;
  std::string_view s = pending_;
  while (pos < s.size()) {
    if (paste_state_ != PasteState::None) {
      pos = take_paste(s, pos, out);
      if (paste_state_ != PasteState::None) break;
      continue;
    }
    std::string_view rest = s.substr(pos);
    if (rest[0] != '\x1b') {
      Key key;
      std::size_t used = 0;
      if (read_char(rest, final, used, key) == Step::Incomplete) break;
      out.push_back(key);
      pos += used;
      continue;
    }
    // An escape: CSI, SS3, Alt+key or a lone ESC.
    if (rest.size() == 1) {
      if (!final) break;
      out.push_back(Key{KeyCode::Esc});
      pos += 1;
      continue;
    }
    char second = rest[1];
    if (second == '[') {
      if (rest.substr(0, kPasteStart.size()) == kPasteStart) {
        paste_state_ = PasteState::Open;
        pos += kPasteStart.size();
        continue;
      }
      // The Linux console's F1..F5: ESC [ [ A..E.
      if (rest.size() >= 3 && rest[2] == '[') {
        if (rest.size() < 4) {
          if (!final) break;
        } else {
          char f = rest[3];
          if (f >= 'A' && f <= 'E') out.push_back(Key{KeyCode::F, 0, std::uint8_t(f - 'A' + 1)});
          pos += 4;
          continue;
        }
      }
      // Parameters, intermediates, final byte.
      std::size_t i = 2;
      while (i < rest.size() && (unsigned char)rest[i] >= 0x20 && (unsigned char)rest[i] <= 0x3F) ++i;
      if (i >= rest.size()) {
        if (!final) break;
        // An unfinished sequence at the timeout: ESC and the rest as typed.
        out.push_back(Key{KeyCode::Esc});
        pos += 1;
        continue;
      }
      unsigned char fin = (unsigned char)rest[i];
      std::string_view params = rest.substr(2, i - 2);
      pos += i + 1;
      if (fin < 0x40 || fin > 0x7E) continue;  // malformed: dropped
      int p[2] = {0, 0};
      int n = 0;
      bool other = false;
      for (char c : params) {
        if (c >= '0' && c <= '9') {
          if (n < 2) p[n] = std::min(p[n] * 10 + (c - '0'), 100000);
        } else if (c == ';') {
          ++n;
        } else {
          other = true;  // private markers (<, ?, =, >) and sub-parameters
        }
      }
      if (other) continue;  // mouse reports and the like: not keys
      if (fin == 'I' || fin == 'O') {
        if (params.empty()) out.push_back(Focus{fin == 'I'});
        continue;
      }
      std::optional<Key> key = fin == '~' ? tilde_key(p[0]) : letter_key(char(fin));
      if (!key) continue;
      key->mods |= csi_mods(p[1]);
      out.push_back(*key);
      continue;
    }
    if (second == 'O') {
      if (rest.size() < 3) {
        if (!final) break;
        out.push_back(Key{KeyCode::Char, U'O', 0, kAlt});
        pos += 2;
        continue;
      }
      auto key = letter_key(rest[2]);
      pos += 3;
      if (key) out.push_back(*key);
      continue;
    }
    if (second == '\x1b') {
      out.push_back(Key{KeyCode::Esc});
      pos += 1;
      continue;
    }
    // Alt held with a key: ESC then the key's bytes.
    Key key;
    std::size_t used = 0;
    if (read_char(rest.substr(1), final, used, key) == Step::Incomplete) break;
    key.mods |= kAlt;
    out.push_back(key);
    pos += 1 + used;
  }
  pending_.erase(0, pos);
}

// --- the console ----------------------------------------------------------------------

namespace {

// Process-wide restore state. Signal handlers and the exit path must reach
// it without a CoreState, so it lives here: the saved modes, the output
// descriptor and the precomputed leave sequence.
struct RestoreState {
  std::atomic<bool> active{false};
  // The thread (kernel tid) writing a frame, 0 while none is. A writer
  // stores it before it checks `active`, the restore clears `active` before
  // it reads this (both sequentially consistent), so either the frame is
  // never started or the restore sees it and lets it finish.
  std::atomic<long> frame_writer{0};
  int in_fd = -1;
  int out_fd = -1;
  struct termios saved {};
};
RestoreState g_restore;
std::atomic<bool> g_hooks_registered{false};
int g_winch_pipe[2] = {-1, -1};

constexpr std::string_view kEnter = "\x1b[?1049h\x1b[?2004h\x1b[?25l";
constexpr std::string_view kLeave = "\x1b[0m\x1b[?2026l\x1b[?2004l\x1b[?1049l\x1b[?25h";

void on_winch(int) {
  int saved = errno;
  if (g_winch_pipe[1] >= 0) {
    char b = 1;
    [[maybe_unused]] auto r = ::write(g_winch_pipe[1], &b, 1);
  }
  errno = saved;
}

void restore_hook(int) { restore_console(); }
void restore_flusher() { restore_console(); }

std::string sys_error(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

long current_tid() noexcept { return ::syscall(SYS_gettid); }

// Waits for a frame another thread is writing, so the leave sequence comes
// after its last byte. Bounded: a console that stopped reading must not
// hold the exit path.
void wait_for_frame_in_flight() noexcept {
  const long self = current_tid();
  for (int i = 0; i < 250; ++i) {
    const long writer = g_restore.frame_writer.load();
    if (writer == 0 || writer == self) return;
    struct timespec ts {0, 1000000};
    ::nanosleep(&ts, nullptr);
  }
}

}  // namespace

void restore_console() noexcept {
  if (!g_restore.active.exchange(false)) return;
  int saved = errno;
  wait_for_frame_in_flight();
  // Each step is tried even when one before it failed.
  ::tcsetattr(g_restore.in_fd, TCSAFLUSH, &g_restore.saved);
  std::size_t off = 0;
  while (off < kLeave.size()) {
    ssize_t n = ::write(g_restore.out_fd, kLeave.data() + off, kLeave.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += std::size_t(n);
  }
  errno = saved;
}

bool console_active() noexcept { return g_restore.active.load(); }

Result<void> check_usable(const char* term, bool output_is_terminal) {
  if (term != nullptr && std::string_view(term) == "dumb")
    return fail("this terminal cannot show the full-screen view (TERM=dumb)");
  if (!output_is_terminal)
    return fail("standard output is not a terminal; the full-screen view needs one");
  return {};
}

Result<std::unique_ptr<Terminal>> Terminal::open(int in_fd, int out_fd, InputLimits limits) {
  TRY_VOID(check_usable(std::getenv("TERM"), ::isatty(out_fd) == 1));
  if (::isatty(in_fd) != 1) return fail("standard input is not a terminal; the full-screen view needs one");
  if (g_restore.active.load()) return fail("the terminal is already in use by this program");

  struct termios saved {};
  if (::tcgetattr(in_fd, &saved) != 0) return fail(Error(sys_error("reading the terminal modes")));
  struct termios raw = saved;
  raw.c_iflag &= ~tcflag_t(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
  raw.c_oflag &= ~tcflag_t(OPOST);
  raw.c_cflag |= CS8;
  raw.c_lflag &= ~tcflag_t(ECHO | ICANON | IEXTEN | ISIG);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;

  if (!g_hooks_registered.exchange(true)) {
    add_fatal_hook(&restore_hook);
    add_exit_flusher(&restore_flusher);
  }
  g_restore.in_fd = in_fd;
  g_restore.out_fd = out_fd;
  g_restore.saved = saved;
  if (::tcsetattr(in_fd, TCSAFLUSH, &raw) != 0) return fail(Error(sys_error("switching the terminal to raw mode")));
  g_restore.active.store(true);

  std::unique_ptr<Terminal> t(new Terminal(in_fd, out_fd, limits));
  if (auto w = t->write_all(kEnter); !w) {
    restore_console();
    return fail(std::move(w.error()).context("entering the alternate screen"));
  }
  if (g_winch_pipe[0] < 0) {
    if (::pipe2(g_winch_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
      restore_console();
      return fail(Error(sys_error("watching the terminal size")));
    }
    struct sigaction sa {};
    sa.sa_handler = &on_winch;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGWINCH, &sa, nullptr);
  }
  if (auto sz = t->size(); !sz) {
    restore_console();
    return fail(std::move(sz.error()));
  }
  return t;
}

Terminal::~Terminal() { restore_console(); }

Result<std::pair<int, int>> Terminal::size() const {
  struct winsize ws {};
  if (::ioctl(out_fd_, TIOCGWINSZ, &ws) != 0) return fail(Error(sys_error("reading the terminal size")));
  return std::pair<int, int>{ws.ws_col, ws.ws_row};
}

Result<void> Terminal::write_all(std::string_view bytes) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(out_fd_, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      struct pollfd p {out_fd_, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return fail(Error(sys_error("writing to the terminal")));
    off += std::size_t(n);
  }
  return {};
}

Result<void> Terminal::draw(const CellBuffer& frame, std::optional<std::pair<int, int>> cursor) {
  g_restore.frame_writer.store(current_tid());
  struct FrameDone {
    ~FrameDone() { g_restore.frame_writer.store(0); }
  } done;
  if (!g_restore.active.load()) return {};
  out_buf_.clear();
  screen_.render(frame, cursor, out_buf_);
  return write_all(out_buf_);
}

Result<bool> Terminal::read_events(std::optional<std::chrono::milliseconds> timeout, std::vector<InputEvent>& out) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::milliseconds;
  auto start = Clock::now();
  std::size_t before = out.size();
  // Whole milliseconds from now until `t`, rounded up, at least 0.
  auto ms_until = [](Clock::time_point t) {
    auto left = std::chrono::ceil<milliseconds>(t - Clock::now()).count();
    return int(std::clamp<std::int64_t>(left, 0, INT_MAX));
  };
  for (;;) {
    int wait = timeout ? ms_until(start + *timeout) : -1;
    // The decoder's wait runs from the last input, whatever the caller's limit.
    std::optional<Clock::time_point> due;
    if (auto limit = decoder_.wait_limit()) {
      due = last_input_ + *limit;
      int left = ms_until(*due);
      if (wait < 0 || left < wait) wait = left;
    }
    struct pollfd fds[2] = {{in_fd_, POLLIN, 0}, {g_winch_pipe[0], POLLIN, 0}};
    int r = ::poll(fds, g_winch_pipe[0] >= 0 ? 2 : 1, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error(sys_error("waiting for terminal input")));
    }
    if (r == 0) {
      if (due && Clock::now() >= *due) decoder_.timeout(out);
      if (out.size() > before || (timeout && Clock::now() - start >= *timeout)) return true;
      continue;
    }
    if (fds[1].revents & POLLIN) {
      char drain[64];
      while (::read(g_winch_pipe[0], drain, sizeof drain) > 0) {
      }
      auto sz = size();
      if (sz) out.push_back(Resize{sz->first, sz->second});
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      char buf[4096];
      ssize_t n = ::read(in_fd_, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(Error(sys_error("reading terminal input")));
      }
      if (n == 0) {
        decoder_.timeout(out);
        return false;
      }
      last_input_ = Clock::now();
      decoder_.feed(std::string_view(buf, std::size_t(n)), out);
    }
    if (out.size() > before) return true;
  }
}

}  // namespace tarnwick::platform::terminal
