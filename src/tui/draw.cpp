/*
 * Paints one frame of the terminal interface into a cell buffer from the view state. draw_frame
 * divides the screen into header, optional team and agent panels, queued messages, transcript,
 * input box and footer, then paints the command palette and at most one overlay over them, so the
 * order of its calls decides what covers what. Session text has its control characters replaced
 * before it is measured and placed. Drawing also writes to the state: layout_line keeps each
 * transcript line's wrapped rows for the next frame, and the scrollable parts store how far they
 * can scroll.
 */
#include "tui/draw.h"

#include <algorithm>

#include <fmt/format.h>

#include "frontend/commands.h"
#include "util/utf8.h"

namespace tarnwick::tui::draw {

namespace utf8 = util::utf8;
namespace term = platform::terminal;
using state::LineKind;
using state::TuiState;
using state::WorkStatus;

namespace {

// --- colours ---------------------------------------------------------------------------

constexpr term::Colour kAccent = term::hex(0x9EFC62);
constexpr term::Colour kInk = term::hex(0x10131A);
constexpr term::Colour kText = term::hex(0xF1F5F9);
constexpr term::Colour kGray = term::hex(0xACB3BF);
constexpr term::Colour kDim = term::hex(0x6B7280);
constexpr term::Colour kLine = term::hex(0x536175);
constexpr term::Colour kLavender = term::hex(0xA3AED0);
constexpr term::Colour kRed = term::hex(0xEF4444);
constexpr term::Colour kGreen = term::hex(0x22C55E);
constexpr term::Colour kOrange = term::hex(0xFFA500);
constexpr term::Colour kBar = term::hex(0x202327);
// Indexed by agent number modulo 4.
constexpr term::Colour kCardColours[4] = {kAccent, kLavender, kOrange, kDim};

constexpr Style fg(term::Colour c, std::uint8_t attrs = 0) { return Style{c, 0, attrs}; }
constexpr Style on(term::Colour f, term::Colour b, std::uint8_t attrs = 0) { return Style{f, b, attrs}; }

// Covers the C0 range, DEL and the C1 range. Tab and line breaks are in it too, so callers that
// treat those differently must test for them first.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

int cols(std::string_view s) { return int(utf8::width(s)); }

struct Span {
  std::string text;
  Style style;
};

// Draws spans from (x, y) before `limit`; returns the column after them.
int draw_spans(CellBuffer& buf, int x, int y, int limit, const std::vector<Span>& spans) {
  for (const auto& s : spans) x += buf.put_text(x, y, s.text, s.style, limit);
  return x;
}

int spans_width(const std::vector<Span>& spans) {
  int w = 0;
  for (const auto& s : spans) w += cols(s.text);
  return w;
}

// The spans cut to `columns`: `spans` when they fit, else their longest
// start of at most `columns` - 1 columns followed by "…".
std::vector<Span> cut_spans(const std::vector<Span>& spans, int columns) {
  if (spans_width(spans) <= columns) return spans;
  std::vector<Span> out;
  if (columns <= 0 || spans.empty()) return out;
  // One column is kept for the "…". With "abc" and "defg" cut to 5 columns the budget is 4: "abc"
  // leaves 1, "d" leaves 0, and the result is "abcd…".
  int budget = columns - 1;
  for (const auto& span : spans) {
    if (budget <= 0) break;
    std::string part(utf8::prefix_by_width(span.text, std::size_t(budget)));
    const int w = cols(part);
    budget -= w;
    // A wide character that does not fit can leave budget unused. Stopping at the first span that
    // was cut keeps a later, narrower span from being drawn after a gap in the text.
    const bool whole = w == cols(span.text);
    out.push_back({std::move(part), span.style});
    if (!whole) break;
  }
  // The mark takes the style of the last span kept. When `columns` is 1 nothing was kept, so it
  // takes the first span's style.
  out.push_back({"…", out.empty() ? spans.front().style : out.back().style});
  return out;
}

// A bordered box; returns the inner area.
Rect draw_box(CellBuffer& buf, Rect r, Style border, const std::vector<Span>& title, const std::vector<Span>& bottom = {}) {
  // Too small for a border: nothing is drawn and the inner area is empty, which callers must check
  // before placing text in it.
  if (r.w < 2 || r.h < 2) return Rect{r.x, r.y, 0, 0};
  int x1 = r.x + r.w - 1, y1 = r.y + r.h - 1;
  for (int x = r.x + 1; x < x1; ++x) {
    buf.put(x, r.y, U'─', border);
    buf.put(x, y1, U'─', border);
  }
  for (int y = r.y + 1; y < y1; ++y) {
    buf.put(r.x, y, U'│', border);
    buf.put(x1, y, U'│', border);
  }
  buf.put(r.x, r.y, U'┌', border);
  buf.put(x1, r.y, U'┐', border);
  buf.put(r.x, y1, U'└', border);
  buf.put(x1, y1, U'┘', border);
  // The titles overwrite the border line already drawn and stop before `x1`, so the right corners
  // stay intact.
  draw_spans(buf, r.x + 1, r.y, x1, title);
  draw_spans(buf, r.x + 1, y1, x1, bottom);
  return Rect{r.x + 1, r.y + 1, r.w - 2, r.h - 2};
}

// These three tables are indexed directly by numbers in the view state (the team's phase, the
// picker's kind and effort), so their order must match the meaning of those numbers.
const char* kPhaseNames[4] = {"planning", "working", "reviewing", "done"};
const char* kMissionKinds[4] = {"Explore", "Commit", "Merge PR", "Custom"};
const char* kEfforts[5] = {"Low", "Medium", "High", "Xhigh", "Max"};

// layout_line puts this at the start of each logical row. Rows that arise from wrapping do not get
// it and start at the first column.
std::string_view prefix_of(LineKind kind) { return kind == LineKind::User ? "› " : "  "; }

Style style_of(LineKind kind) {
  switch (kind) {
    case LineKind::User: return fg(kAccent, term::kBold);
    case LineKind::Assistant: return fg(kText);
    case LineKind::Reasoning: return fg(kGray, term::kItalic);
    case LineKind::Tool: return fg(kDim);
    case LineKind::Note: return fg(kLavender);
    case LineKind::Error: return fg(kRed, term::kBold);
  }
  return {};
}

// Sanitised text of one overlay line: tabs as four blanks, controls as the
// placeholder (the approval detail has its own rendering).
std::string clean_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto u = utf8::decode(text, i);
    i += u.len;
    // Four blanks wherever the tab stands, which keeps the indentation of diff and help lines;
    // layout_line, in contrast, fills up to a tab stop.
    if (u.cp == U'\t') out += "    ";
    else if (is_control(u.cp)) out += kPlaceholder;
    else utf8::append(out, u.cp);
  }
  return out;
}

// The approval detail's rendering of one line: tabs as four blanks, other
// controls as "\u{..}".
std::string escaped_detail(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto u = utf8::decode(text, i);
    i += u.len;
    if (u.cp == U'\t') out += "    ";
    else if (is_control(u.cp)) out += fmt::format("\\u{{{:x}}}", std::uint32_t(u.cp));
    else utf8::append(out, u.cp);
  }
  return out;
}

// A scrolled paragraph of styled lines (each already sanitised), wrapped to
// the inner area; returns the scroll limit.
std::uint16_t draw_paragraph(CellBuffer& buf, Rect inner, const std::vector<Span>& lines, std::uint16_t scroll) {
  // A screen row as the byte range [a, b) of one line's text, so nothing is copied and the row can
  // still find its line's style.
  struct Row {
    std::size_t line;
    std::uint32_t a, b;
  };
  std::vector<Row> rows;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> tmp;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    tmp.clear();
    // wrap_row yields a row even for empty text, so blank lines keep their place in the paragraph.
    wrap_row(lines[i].text, 0, std::max(inner.w, 1), tmp);
    for (auto [a, b] : tmp) rows.push_back(Row{i, a, b});
  }
  // The limit is the largest useful first row: 30 rows in an area 10 high give 20, and 0 means
  // that everything fits. It is capped next because it is returned in 16 bits.
  std::size_t limit = rows.size() > std::size_t(std::max(inner.h, 0)) ? rows.size() - std::size_t(inner.h) : 0;
  limit = std::min<std::size_t>(limit, state::kNoLimit);
  // A scroll position past the limit, as after the window has grown, shows the last page; the
  // caller's own value is not changed here.
  std::size_t first = std::min<std::size_t>(limit, scroll);
  for (int y = 0; y < inner.h && first + std::size_t(y) < rows.size(); ++y) {
    const Row& r = rows[first + y];
    std::string_view t = lines[r.line].text;
    buf.put_text(inner.x, inner.y + y, t.substr(r.a, r.b - r.a), lines[r.line].style, inner.x + inner.w);
  }
  return std::uint16_t(limit);
}

// Word-fills `text` into lines of at most `width` columns (for cards).
std::vector<std::string> fill_words(std::string_view text, int width, int max_lines) {
  std::vector<std::string> out;
  std::string current;
  bool left_over = false;
  std::size_t i = 0;
  // Words are split on the raw text and cleaned afterwards, so line breaks and tabs act as word
  // gaps and never reach clean_label.
  auto next_word = [&]() -> std::optional<std::string> {
    while (i < text.size()) {
      auto u = utf8::decode(text, i);
      if (!utf8::is_whitespace(u.cp)) break;
      i += u.len;
    }
    if (i >= text.size()) return std::nullopt;
    std::size_t start = i;
    while (i < text.size()) {
      auto u = utf8::decode(text, i);
      if (utf8::is_whitespace(u.cp)) break;
      i += u.len;
    }
    return clean_label(text.substr(start, i - start));
  };
  while (auto word = next_word()) {
    std::string w = std::move(*word);
    // A word wider than the whole line is shortened to `width` - 1 columns and "…"; it is not
    // carried over to the next line.
    if (cols(w) > width) w = std::string(utf8::prefix_by_width(w, std::size_t(std::max(width - 1, 0)))) + "…";
    if (current.empty()) {
      current = std::move(w);
    } else if (cols(current) + 1 + cols(w) <= width) {
      current += ' ';
      current += w;
    } else {
      out.push_back(std::move(current));
      current = std::move(w);
      // The last allowed line was just closed while a word was still waiting, so text is lost and
      // the end gets a "…". With width 7 and two lines, "one two three four" gives "one two" and
      // "three…". Text that exactly fills the lines leaves the loop normally and gets no mark.
      if (int(out.size()) == max_lines) {
        left_over = true;
        break;
      }
    }
  }
  if (!left_over && !current.empty()) out.push_back(std::move(current));
  // Callers can count on at least one line, which is empty when the text has no words.
  if (out.empty()) out.emplace_back();
  if (left_over) {
    std::string& last = out.back();
    if (!last.ends_with("…")) {
      // Without a free column for the mark, the line gives up its end to make room.
      if (cols(last) + 1 > width) last = std::string(utf8::prefix_by_width(last, std::size_t(std::max(width - 1, 0))));
      last += "…";
    }
  }
  return out;
}

// --- the parts of a frame --------------------------------------------------------------------

void draw_header(CellBuffer& buf, const TuiState& s, int y, int width) {
  buf.fill(0, y, width, 1, on(0, kBar));
  std::vector<Span> left;
  Style sep = on(kLine, kBar);
  left.push_back({" tarnwick ", on(kInk, kAccent, term::kBold)});
  left.push_back({" │ ", sep});
  left.push_back({fmt::format("session {}", s.session ? clean_label(utf8::prefix(*s.session, 12)) : std::string("-")), on(kGray, kBar)});
  left.push_back({" │ ", sep});
  left.push_back({fmt::format("mode {}", s.mode == state::ModeMark::Plan ? "plan" : "build"), on(kGray, kBar)});
  left.push_back({" │ ", sep});
  static constexpr const char* kSpinner[4] = {"◐", "◓", "◑", "◒"};
  if (s.busy) left.push_back({fmt::format("{} working", kSpinner[s.tick % 4]), on(kOrange, kBar)});
  else left.push_back({"ready", on(kGreen, kBar)});
  if (s.turbo) {
    left.push_back({" │ ", sep});
    left.push_back({" TURBO ", on(kInk, kOrange, term::kBold)});
  }
  std::vector<Span> right;
  if (s.model) {
    right.push_back({fmt::format("model {}", clean_label(*s.model)), on(kLavender, kBar)});
    right.push_back({" │ ", sep});
  }
  switch (s.api) {
    case state::ApiState::Up: right.push_back({fmt::format("api ok {}ms", s.latency_ms), on(kGreen, kBar)}); break;
    case state::ApiState::Unknown: right.push_back({"api …", on(kGray, kBar)}); break;
    case state::ApiState::Down:
      right.push_back({s.api_label.empty() ? std::string("api DOWN") : fmt::format("api: {}", clean_label(s.api_label)), on(kRed, kBar)});
      break;
  }
  if (s.stats) {
    right.push_back({" │ ", sep});
    right.push_back({fmt::format("debt +{} −{} · {} hint(s)", s.stats->added, s.stats->deleted, s.stats->hints), on(kLavender, kBar)});
  }
  // The left part keeps its place whatever the width: what this terminal
  // is doing must always show. The right part takes the room left over,
  // right-aligned, and is cut from its end when that is too little.
  const int lw = draw_spans(buf, 0, y, width, left);
  const int rw = spans_width(right);
  if (rw <= width - lw) {
    draw_spans(buf, width - rw, y, width, right);
  } else if (width - lw > 1) {
    // With width 80, a left part of 50 and a right part of 40, the right part starts at column 51
    // and is cut to 29 columns, which leaves one blank between the two.
    draw_spans(buf, lw + 1, y, width, cut_spans(right, width - lw - 1));
  }
}

// A running card keeps its own colour, so neighbours can be told apart; a finished one changes to
// the colour of its outcome.
Style status_style(WorkStatus st, term::Colour card_colour) {
  switch (st) {
    case WorkStatus::Working: return fg(card_colour);
    case WorkStatus::Done: return fg(kGreen);
    case WorkStatus::Failed: return fg(kRed);
  }
  return {};
}

std::string_view status_text(WorkStatus st) {
  switch (st) {
    case WorkStatus::Working: return "● working";
    case WorkStatus::Done: return "✓ done";
    case WorkStatus::Failed: return "✗ failed";
  }
  return "";
}

// Equal columns for n cards inside `inner`.
Rect column_of(Rect inner, int i, int n) {
  // Each edge is computed from the full width, so one card ends exactly where the next begins and
  // no columns are left over. For a width of 78 and four cards the edges are 0, 19, 39, 58 and 78.
  int x0 = inner.x + inner.w * i / n, x1 = inner.x + inner.w * (i + 1) / n;
  return Rect{x0, inner.y, x1 - x0, inner.h};
}

void draw_team(CellBuffer& buf, const state::TeamView& team, Rect area) {
  // The clamp keeps an unexpected phase number inside the table.
  std::string phase = kPhaseNames[std::clamp(team.phase, 0, 3)];
  std::string goal = clean_label(team.goal);
  std::string title;
  // The reviewer's text appears in the "reviewing" and "done" phases, and the goal is then cut to
  // 30 columns instead of 40 to make room for it.
  if ((team.phase == 2 || team.phase == 3) && team.reviewer)
    title = fmt::format(" team · {} · {} — {} ", cut_to_width(goal, 30), phase, cut_to_width(clean_label(*team.reviewer), 40));
  else
    title = fmt::format(" team · {} · {} ", cut_to_width(goal, 40), phase);
  Rect inner = draw_box(buf, area, fg(kLine), {{title, {}}});
  if (inner.h < 4 || inner.w < 12) return;
  if (team.entries.empty()) {
    buf.put_text(inner.x, inner.y, "spawning agents…", fg(kGray), inner.x + inner.w);
    return;
  }
  int n = int(std::min<std::size_t>(team.entries.size(), 4));
  for (int i = 0; i < n; ++i) {
    const auto& e = team.entries[i];
    Rect r = column_of(inner, i, n);
    term::Colour cc = kCardColours[i % 4];
    // The border takes 2 columns and "Agent 1 · " takes 10, so a card 39 wide leaves 27 for the
    // subtask. The floor of 4 keeps the limit positive on narrow cards.
    std::size_t cut = std::size_t(std::max(r.w - 2 - 10, 4));
    std::string title_text = fmt::format("Agent {} · {}", i + 1, cut_to_width(clean_label(e.subtask), cut));
    card(buf, r, cc, status_style(e.status, cc).fg, title_text, status_text(e.status), e.detail);
  }
}

void draw_agents(CellBuffer& buf, const std::vector<state::AgentCard>& agents, Rect area, state::Clock::time_point now) {
  std::size_t working = std::count_if(agents.begin(), agents.end(), [](const auto& a) { return a.status == WorkStatus::Working; });
  std::string title = working > 0 ? fmt::format(" agents · {} running / {} ", working, agents.size())
                                  : fmt::format(" agents · {} finished ", agents.size());
  Rect inner = draw_box(buf, area, fg(kLine), {{title, {}}});
  if (inner.h < 4 || inner.w < 12) return;
  // At most four cards fit, and this order gives the places to running agents first.
  auto order = agent_order(agents);
  int n = int(std::min<std::size_t>(order.size(), 4));
  for (int i = 0; i < n; ++i) {
    std::size_t index = order[i];
    const auto& a = agents[index];
    Rect r = column_of(inner, i, n);
    int inner_w = r.w - 2;
    // The colour follows the agent's index in the list, not its place on screen, so an agent keeps
    // its colour when the order changes.
    term::Colour cc = kCardColours[index % 4];
    // A finished agent's time stands still at its end. The clamp to 0 below covers a start that
    // lies after `now`.
    auto end = a.finished ? *a.finished : now;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(end - a.started).count();
    std::string status = fmt::format("{} {}s · {}", status_text(a.status), std::max<std::int64_t>(secs, 0),
                                     cut_to_width(clean_label(a.detail), std::size_t(std::max(inner_w - 14, 3))));
    card(buf, r, cc, status_style(a.status, cc).fg, cut_to_width(clean_label(a.name), std::size_t(std::max(inner_w, 4))), status, a.task);
  }
}

void draw_transcript(CellBuffer& buf, TuiState& s, Rect area) {
  // This return comes before any layout, so the cached rows and the scroll limit keep their values
  // from an earlier frame.
  if (area.w < 2 || area.h < 2) return;
  int inner_w = std::max(area.w - 2, 1);
  int visible = area.h - 2;
  std::size_t total = 0;
  // The sum needs the layout of every line, but layout_line returns its cached count at once for a
  // line whose text and width have not changed.
  for (auto& line : s.lines) total += layout_line(line, inner_w);
  std::size_t m = total > std::size_t(visible) ? total - std::size_t(visible) : 0;
  s.transcript_scroll_limit = m;
  // The scroll counts rows upwards from the newest one, so 0 follows the end. With 100 rows, 20
  // visible and a scroll of 5, `m` is 80, `top` is 75 and rows 75 to 94 are shown. A scroll beyond
  // `m` shows the first page.
  std::size_t top = m > s.transcript_scroll ? m - s.transcript_scroll : 0;
  std::string title = s.transcript_scroll >= m ? std::string(" transcript ") : fmt::format(" transcript · ↑{} earlier ", top);
  Rect inner = draw_box(buf, area, fg(kLine), {{title, {}}});
  std::size_t end = std::min(total, top + std::size_t(visible));
  // Walk back from the newest line to the rows on screen.
  std::size_t row_index = total;  // global index of the row after the current line's rows
  // Starting at the end avoids visiting the older lines above the view; the loop stops once a
  // line's first row is at or above `top`.
  for (std::size_t li = s.lines.size(); li-- > 0 && row_index > top;) {
    const auto& line = s.lines[li];
    std::size_t n = line.layout.rows.size();
    std::size_t first = row_index - n;
    for (std::size_t k = 0; k < n; ++k) {
      std::size_t g = first + k;
      if (g < top || g >= end) continue;
      auto [a, b] = line.layout.rows[k];
      buf.put_text(inner.x, inner.y + int(g - top), std::string_view(line.layout.display).substr(a, b - a), style_of(line.kind),
                   inner.x + inner.w);
    }
    row_index = first;
  }
}

// Rows of the queued messages above the input box: a heading and up to
// three messages, none when the transcript would get fewer than 3 rows.
int queue_rows(const TuiState& s, int middle_h) {
  if (s.queued.empty()) return 0;
  const int want = 1 + int(std::min<std::size_t>(s.queued.size(), 3));
  const int room = middle_h - 3;
  // A single free row would hold a heading without a message, so nothing is shown. Five queued
  // messages ask for 4 rows; with `middle_h` at 6 the room is 3, and 3 rows are used.
  return room < 2 ? 0 : std::min(want, room);
}

void draw_queued(CellBuffer& buf, const TuiState& s, Rect area) {
  const int limit = area.x + area.w;
  const std::size_t n = s.queued.size();
  const std::string heading =
      n == 1 ? std::string(" queued — sends when this run ends · Backspace on an empty line takes it back")
             : fmt::format(" queued ({}) — sent in order as each run ends · Backspace on an empty line takes back the last", n);
  buf.put_text(area.x, area.y, cut_to_width(heading, std::size_t(std::max(area.w - 1, 0))), fg(kGray), limit);
  const std::size_t rows = std::size_t(area.h - 1);
  // When not all messages fit, the last row is given up for the count. Five messages in 3 rows
  // show two and "… and 3 more". queue_rows gives at least 2 rows in total, so `rows` is at least
  // 1 here.
  const std::size_t shown = n > rows ? rows - 1 : n;
  for (std::size_t i = 0; i < shown; ++i) {
    std::string row = cut_to_width(fmt::format(" › {}", clean_label(s.queued[i])), std::size_t(std::max(area.w - 1, 0)));
    buf.put_text(area.x, area.y + 1 + int(i), row, fg(kAccent), limit);
  }
  if (shown < n) buf.put_text(area.x, area.y + 1 + int(shown), fmt::format("   … and {} more", n - shown), fg(kGray), limit);
}

void draw_input(Frame& frame, const TuiState& s, Rect area) {
  CellBuffer& buf = frame.cells;
  Rect inner = draw_box(buf, area, fg(s.busy ? kLine : kAccent), {{" message ", {}}});
  if (inner.h < 1 || inner.y >= buf.height()) return;  // the box does not fit on the screen
  int w = std::max(inner.w, 1);
  if (s.input.empty()) {
    buf.put_text(inner.x, inner.y, s.busy ? " agent working — input queued until ready" : " type your message…", fg(kDim),
                 inner.x + inner.w);
    // The cursor is set just while input is accepted and inside the right border; otherwise the
    // reset made by draw_frame stands.
    if (!s.busy && inner.x < area.x + area.w - 1) frame.cursor = std::pair<int, int>{inner.x, inner.y};
    return;
  }
  // The shown form of the input, one cluster per cell: a character and what
  // joins it (marks, joiners, selectors), with its width. `c` is the width
  // of the characters before the cursor.
  struct Glyph {
    std::size_t begin, end;  // bytes of `shown`
    int w;
  };
  std::string shown;
  std::vector<Glyph> glyphs;
  int c = 0;
  char32_t prev = 0;
  std::size_t index = 0;
  // `index` counts code points while `i` counts bytes, and `s.cursor` is compared with `index`: it
  // is a position in characters, not bytes.
  for (std::size_t i = 0; i < s.input.size(); ++index) {
    auto u = utf8::decode(s.input, i);
    i += u.len;
    char32_t cp = u.cp == U'\t' ? U'→' : u.cp == U'\n' ? U'⏎' : is_control(u.cp) ? U'·' : u.cp;
    const std::size_t at = shown.size();
    utf8::append(shown, cp);
    const bool joins = !glyphs.empty() && utf8::joins_previous(prev, cp);
    const int cw = joins ? 0 : utf8::width(cp);
    // A joining character extends the cluster before it, so scrolling and drawing below cannot
    // separate a mark from its base.
    if (joins) glyphs.back().end = shown.size();
    else glyphs.push_back({at, shown.size(), cw});
    if (index < s.cursor) c += cw;
    prev = cp;
  }
  // The columns that must scroll off on the left to keep the cursor inside. With `w` 20 and 25
  // columns before the cursor, 6 must go, which puts the cursor in the last column. Whole clusters
  // are skipped, so a wide one may take off one column more than needed.
  int need = std::max(c - w + 1, 0);
  int skipped = 0;
  std::size_t first = 0;
  while (first < glyphs.size() && skipped < need) skipped += glyphs[first++].w;
  int x = inner.x;
  for (std::size_t i = first; i < glyphs.size(); ++i) {
    const Glyph& g = glyphs[i];
    if (g.w == 0) continue;  // nothing to draw it on
    if (x + g.w > inner.x + w) break;
    std::string_view cluster = std::string_view(shown).substr(g.begin, g.end - g.begin);
    x += buf.put_text(x, inner.y, cluster, fg(kText), inner.x + inner.w);
  }
  int cx = inner.x + c - skipped;
  if (!s.busy && cx < area.x + area.w - 1) frame.cursor = std::pair<int, int>{cx, inner.y};
}

void draw_palette(CellBuffer& buf, const TuiState& s, Rect input) {
  if (!s.palette) return;
  const auto& rows = *s.palette;
  // The list grows upwards from the input box and may take all rows but the header's. With the box
  // at row 20 and 30 matches, `h` is 19, the list starts at row 1 and 17 commands show.
  int h = std::min(input.y - 1, int(rows.size()) + 2);
  if (h < 3) return;
  int w = std::min(input.w, 64);
  Rect area{input.x, input.y - h, w, h};
  // The transcript is already drawn in these cells and would show through beside short entries.
  buf.fill(area.x, area.y, area.w, area.h);
  Rect inner = draw_box(buf, area, fg(kLine), {{" commands ", {}}});
  auto table = commands::command_table();
  int shown = h - 2;
  std::size_t sel = s.palette_selection;
  // Moves the window just far enough to keep the selection on its last row: with 17 rows shown and
  // selection 20, the first entry is 4.
  std::size_t first = sel >= std::size_t(shown) ? sel - std::size_t(shown) + 1 : 0;
  for (int i = 0; i < shown && first + i < rows.size(); ++i) {
    std::size_t idx = first + i;
    // The palette holds indexes into the command table; one outside the table leaves its row
    // blank.
    if (rows[idx] >= table.size()) continue;
    const auto& row = table[rows[idx]];
    std::string text = fmt::format(" {:<26} {}", commands::command_form(row), row.desc);
    bool selected = idx == sel;
    Style st = selected ? on(kInk, kAccent, term::kBold) : fg(kText);
    // Filled first so that the highlight spans the whole row and not just the text.
    if (selected) buf.fill(inner.x, inner.y + i, inner.w, 1, st);
    buf.put_text(inner.x, inner.y + i, text, st, inner.x + inner.w);
  }
}

void draw_footer(CellBuffer& buf, const TuiState& s, int y, int width) {
  buf.fill(0, y, width, 1, on(0, kBar));
  std::string_view text;
  Style st = on(kGray, kBar);
  // The tests run in the same order as the overlays at the end of draw_frame, so the keys named
  // here belong to the overlay on top. Change both together.
  if (s.approval) {
    text = " APPROVAL NEEDED: [y] once  [a] always  [n/Esc] deny ";
    st = on(kInk, kAccent, term::kBold);
  } else if (s.edit_preview) {
    text = " EDIT PREVIEW: [y] apply  [n/Esc] reject ";
    st = on(kInk, kAccent, term::kBold);
  } else if (s.mission_picker) {
    text = " ↑↓ mission   ←→ effort   Enter run   Esc cancel ";
  } else if (s.sessions_picker) {
    text = " ↑↓ select   Enter switch   Esc close ";
  } else if (s.help_open) {
    text = " ↑↓ scroll   any other key closes ";
  } else if (s.palette) {
    text = " ↑↓ select   Tab complete   Enter run   Esc dismiss ";
  } else {
    text = " Enter send · Tab complete · / commands · F1 help · ↑↓ scroll · /team /edit /parallel ";
  }
  buf.put_text(0, y, text, st, width);
}

Rect clear_overlay(CellBuffer& buf, Rect r) {
  buf.fill(r.x, r.y, r.w, r.h);
  return r;
}

void draw_approval(CellBuffer& buf, TuiState& s, Rect full) {
  const auto& a = *s.approval;
  Rect area = clear_overlay(buf, centered_rect(80, 70, full));
  std::string title = s.approvals_waiting.empty() ? std::string(" approval ")
                                                  : fmt::format(" approval · {} more waiting ", s.approvals_waiting.size());
  Rect inner = draw_box(buf, area, fg(kLine), {{title, {}}},
                        {{" [y] allow once  [a] always (this workspace)  [n/Esc] deny  [↑↓] scroll ", fg(kAccent)}});
  std::vector<Span> lines;
  lines.push_back({"Tool approval required", fg(kRed, term::kBold)});
  lines.push_back({fmt::format("Tool:  {}", clean_label(a.tool)), fg(kText)});
  // An approval from another session names it, so the user knows whose call it is.
  if (!a.session_id.empty() && (!s.session || *s.session != a.session_id)) {
    std::string who = a.parent_id ? fmt::format("Session:  {} (sub-agent of {})", clean_label(a.session_id), clean_label(*a.parent_id))
                                  : fmt::format("Session:  {}", clean_label(a.session_id));
    lines.push_back({std::move(who), fg(kText)});
  }
  lines.push_back({"Input:", fg(kText)});
  // The detail is split into lines before escaping; the other way round, its line breaks would be
  // escaped as controls and the text would become one long line.
  for (auto l : utf8::text_lines(a.detail)) lines.push_back({escaped_detail(l), fg(kGray)});
  // draw_paragraph knows the limit once it has wrapped the text to this width, so the state gets a
  // new value with each frame.
  s.approval_scroll_limit = draw_paragraph(buf, inner, lines, s.approval_scroll);
}

void draw_edit_preview(CellBuffer& buf, TuiState& s, Rect full) {
  const auto& p = *s.edit_preview;
  Rect area = clear_overlay(buf, centered_rect(80, 70, full));
  Rect inner = draw_box(buf, area, fg(kLine), {{" edit preview ", {}}}, {{" [y] apply   [n/Esc] reject   [↑↓] scroll ", fg(kAccent)}});
  std::vector<Span> lines;
  lines.push_back({fmt::format(" edit {}  (first change at line {})", clean_label(p.path), p.line), fg(kAccent, term::kBold)});
  lines.push_back({"", {}});
  for (const auto& d : p.diff) {
    // The first character alone decides the colour; lines that start with neither sign are shown
    // as context.
    Style st = d.starts_with("+") ? fg(kGreen) : d.starts_with("-") ? fg(kRed) : fg(kGray);
    lines.push_back({clean_text(d), st});
  }
  s.preview_scroll_limit = draw_paragraph(buf, inner, lines, s.preview_scroll);
}

void draw_mission(CellBuffer& buf, const state::MissionPicker& m, Rect full) {
  Rect area = clear_overlay(buf, centered_rect(60, 45, full));
  Rect inner = draw_box(buf, area, fg(kLine), {{" mission ", {}}});
  std::vector<std::vector<Span>> rows;
  rows.push_back({{"Missions", fg(kText, term::kBold)}});
  rows.push_back({});
  for (int k = 0; k < 4; ++k) {
    bool sel = k == m.kind;
    rows.push_back({{fmt::format("  {} {}", sel ? "●" : " ", kMissionKinds[k]), sel ? fg(kAccent, term::kBold) : fg(kText)}});
  }
  rows.push_back({});
  rows.push_back({{"Mission effort", fg(kText, term::kBold)}});
  std::vector<Span> efforts;
  for (int e = 0; e < 5; ++e) {
    if (e > 0) efforts.push_back({"·", fg(kLine)});
    efforts.push_back({fmt::format(" {} ", kEfforts[e]), e == m.effort ? on(kInk, kAccent, term::kBold) : fg(kGray)});
  }
  rows.push_back(std::move(efforts));
  rows.push_back({});
  rows.push_back({{"[↑↓] mission  [←→] effort  [Enter] run  [Esc] cancel", fg(kAccent)}});
  // This overlay does not scroll: rows beyond the inner height are dropped from the bottom. All
  // eleven rows need a box 13 high.
  for (int y = 0; y < inner.h && y < int(rows.size()); ++y) draw_spans(buf, inner.x, inner.y + y, inner.x + inner.w, rows[y]);
}

void draw_help(CellBuffer& buf, TuiState& s, Rect full) {
  Rect area = clear_overlay(buf, centered_rect(76, 84, full));
  Rect inner = draw_box(buf, area, fg(kLine), {{" help — any key to close ", {}}});
  std::vector<Span> lines;
  for (auto l : utf8::text_lines(commands::help_text())) lines.push_back({clean_text(l), {}});
  s.help_scroll_limit = draw_paragraph(buf, inner, lines, s.help_scroll);
}

void draw_sessions(CellBuffer& buf, const TuiState& s, Rect full) {
  const auto& list = *s.sessions_picker;
  Rect area = clear_overlay(buf, centered_rect(72, 70, full));
  Rect inner = draw_box(buf, area, fg(kLine), {{" sessions ", {}}});
  int y = inner.y;
  int limit = inner.x + inner.w;
  if (list.empty()) {
    buf.put_text(inner.x, y++, "no sessions yet", fg(kGray), limit);
  } else {
    // Two rows go to the border, one to a blank line and one to the key hints, so a box 16 high
    // lists 12 sessions.
    int shown = std::max(area.h - 4, 1);
    std::size_t sel = s.sessions_selection;
    std::size_t first = sel >= std::size_t(shown) ? sel - std::size_t(shown) + 1 : 0;
    for (int i = 0; i < shown && first + i < list.size() && y < inner.y + inner.h; ++i) {
      const auto& row = list[first + i];
      std::string title = row.title;
      for (char& c : title)
        if (c == '\r' || c == '\n') c = ' ';
      std::string text = fmt::format(" {} {} {}", row.parent_id ? "↳" : " ", cut_to_width(clean_label(row.id), 20),
                                     cut_to_width(clean_label(title), 44));
      bool selected = first + i == sel;
      Style st = selected ? on(kInk, kAccent, term::kBold) : fg(kText);
      if (selected) buf.fill(inner.x, y, inner.w, 1, st);
      buf.put_text(inner.x, y++, text, st, limit);
    }
  }
  ++y;
  if (y < inner.y + inner.h) buf.put_text(inner.x, y, "[↑↓] select   [Enter] switch   [Esc] close", fg(kAccent), limit);
}

}  // namespace

// --- text shaping ----------------------------------------------------------------------------------

std::string clean_label(std::string_view text) {
  // Line breaks and tabs become one blank each, so a label stays on one row; clean_text widens
  // tabs instead.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto u = utf8::decode(text, i);
    i += u.len;
    if (u.cp == U'\n' || u.cp == U'\r' || u.cp == U'\t') out += ' ';
    else if (is_control(u.cp)) out += kPlaceholder;
    else utf8::append(out, u.cp);
  }
  return out;
}

std::string cut_to_width(std::string_view text, std::size_t columns) {
  if (utf8::width(text) <= columns) return std::string(text);
  // The "…" comes on top of `columns`, so a shortened result can be one column wider than asked:
  // 12 columns cut to 10 may take 11. Callers with a hard edge pass one less, as draw_queued does.
  std::string out(utf8::prefix_by_width(text, columns));
  out += "…";
  return out;
}

// Takes the text from byte `from` as alternating runs of blanks and non-blanks, fills rows
// greedily and appends their byte ranges to `rows`. Offsets count from the start of `text`, which
// lets layout_line resume in the middle. Line breaks and other controls must have been removed
// before.
void wrap_row(std::string_view text, std::size_t from, int width, std::vector<std::pair<std::uint32_t, std::uint32_t>>& rows) {
  width = std::max(width, 1);
  const std::size_t n = text.size();
  std::size_t row_start = from;
  std::size_t word_end = from;  // end of the row's last word: blanks before a break are dropped
  std::size_t pushed = rows.size();
  int col = 0;
  auto push = [&](std::size_t a, std::size_t b) { rows.emplace_back(std::uint32_t(a), std::uint32_t(b)); };
  std::size_t i = from;
  char32_t prev = 0;  // the code point before j: what joins it adds no column
  while (i < n) {
    bool space = text[i] == ' ';
    std::size_t j = i;
    int tw = 0;
    const char32_t token_prev = prev;
    while (j < n && (text[j] == ' ') == space) {
      unsigned char b = static_cast<unsigned char>(text[j]);
      if (b < 0x80) {  // ASCII (no controls here): one column
        ++tw;
        prev = b;
        ++j;
        continue;
      }
      auto u = utf8::decode(text, j);
      tw += utf8::width_after(prev, u.cp);
      prev = u.cp;
      j += u.len;
    }
    if (col + tw <= width) {
      col += tw;
      i = j;
      if (!space) word_end = j;
      continue;
    }
    if (col > 0) {
      // In "ab cd  efgh" at width 8, "efgh" would end at column 11, so the row closes at byte 5,
      // after "cd", and the next starts at byte 7. A row made of blanks alone has no word end and
      // is kept up to `i`.
      push(row_start, word_end > row_start ? word_end : i);
      col = 0;
      if (space) {  // the blanks at a break are dropped
        i = j;
        row_start = j;
        continue;
      }
      row_start = i;
      if (tw <= width) {
        col = tw;
        i = j;
        word_end = j;
        continue;
      }
    }
    // A token wider than a whole line: cut it by characters (never before
    // one that joins the character before it, which adds no column).
    char32_t before = token_prev;
    for (std::size_t k = i; k < j;) {
      auto u = utf8::decode(text, k);
      int cw = utf8::width_after(before, u.cp);
      before = u.cp;
      // The test for `col` > 0 lets a character wider than the whole row have a row to itself
      // instead of producing an empty one before it. "abcdefghij" at width 4 gives bytes 0-4 and
      // 4-8 here; "ij" stays open, and later words may join it.
      if (col + cw > width && col > 0) {
        push(row_start, k);
        row_start = k;
        col = 0;
      }
      col += cw;
      k += u.len;
    }
    i = j;
    if (!space) word_end = j;
  }
  // Pushes the row still open. Empty input gets one empty row, while blanks dropped at a final
  // break add none, because `row_start` has then reached `n`.
  if (row_start < n || rows.size() == pushed) push(row_start, n);
}

std::size_t layout_line(state::ViewLine& line, int width) {
  auto& L = line.layout;
  width = std::max(width, 1);
  // Text shorter than what was already consumed must have been replaced, so everything is rebuilt.
  // Text of equal or greater length is taken to be the old text with more appended, so a caller
  // that changes earlier characters must reset the layout itself.
  if (line.text.size() < L.source_done) {
    L.reset();
    L.width = width;
  } else if (L.width != width) {
    // The display form does not depend on the width: only the rows go.
    L.rows.clear();
    L.width = width;
  } else if (L.source_done == line.text.size()) {
    return L.rows.size();
  }
  // Rows before the last one cannot change when text is appended: rewrap
  // from the last row's start.
  std::size_t restart = 0;
  if (!L.rows.empty()) {
    // The last row is wrapped again because appended characters may lengthen its last word and
    // push that word to a new row.
    restart = L.rows.back().first;
    L.rows.pop_back();
  }
  // Sanitise the new text into the display form.
  std::string_view prefix = prefix_of(line.kind);
  const int prefix_w = cols(prefix);
  std::string_view src = line.text;
  std::size_t i = L.source_done;
  while (i < src.size()) {
    unsigned char b = static_cast<unsigned char>(src[i]);
    // This quick path skips decoding for plain runs. At a row start it must not be taken, since
    // the prefix has to be added first by the code below.
    if (b >= 0x20 && b < 0x7F && !L.at_row_start) {  // printable ASCII: itself, one column
      std::size_t j = i + 1;
      while (j < src.size() && static_cast<unsigned char>(src[j]) >= 0x20 && static_cast<unsigned char>(src[j]) < 0x7F) ++j;
      L.display.append(src.substr(i, j - i));
      L.column += int(j - i);
      i = j;
      continue;
    }
    auto u = utf8::decode(src, i);
    // "\r\n" counts as one break. A '\r' followed by anything else falls through and is shown as
    // the placeholder.
    if (u.cp == U'\r') {
      if (i + 1 == src.size()) break;  // may be the first half of "\r\n": wait for more
      if (src[i + 1] == '\n') {
        i += 1;
        continue;
      }
    }
    if (u.cp == U'\n') {
      if (L.at_row_start) L.display += prefix;  // an empty row still shows its prefix
      L.display += '\n';
      L.at_row_start = true;
      L.column = 0;
      i += u.len;
      continue;
    }
    if (L.at_row_start) {
      L.display += prefix;
      L.column = prefix_w;
      L.at_row_start = false;
    }
    if (u.cp == U'\t') {
      // Tab stops are four columns apart, counted from the end of the prefix. With a prefix of 2,
      // a tab at column 5 adds 1 blank and one at column 2 adds 4.
      int n = 4 - ((L.column - prefix_w) % 4);
      L.display.append(std::size_t(n), ' ');
      L.column += n;
    } else if (!u.valid || is_control(u.cp)) {
      L.display += kPlaceholder;
      L.column += 1;
    } else {
      int w = utf8::width(u.cp);
      // A pictograph after a joiner is drawn on the emoji before it.
      if (w > 0 && L.display.ends_with("\u200D")) w = utf8::width_after(U'\u200D', u.cp);
      L.display.append(src.substr(i, u.len));
      L.column += w;
    }
    i += u.len;
  }
  // This can stay one short of the text's length when a final '\r' is waiting; the next call then
  // does not take the early return and looks at it again.
  L.source_done = i;
  // Wrap each logical row from the restart point.
  std::string_view d = L.display;
  std::size_t pos = restart;
  while (pos < d.size()) {
    std::size_t nl = d.find('\n', pos);
    std::size_t end = nl == std::string_view::npos ? d.size() : nl;
    // The text is cut at its end but not at its start, so the stored offsets remain valid for the
    // whole display string.
    wrap_row(d.substr(0, end), pos, width, L.rows);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return L.rows.size();
}

// --- public drawing helpers ---------------------------------------------------------------------

Rect centered_rect(int width_percent, int height_percent, Rect area) {
  // Integer division rounds down: 80 by 70 percent of an 80 by 24 screen gives a box 64 wide and
  // 16 high, placed at column 8 and row 4.
  int h = area.h * std::clamp(height_percent, 0, 100) / 100;
  int w = area.w * std::clamp(width_percent, 0, 100) / 100;
  return Rect{area.x + (area.w - w) / 2, area.y + (area.h - h) / 2, w, h};
}

void card(CellBuffer& buf, Rect area, term::Colour card_colour, term::Colour status_colour, std::string_view title,
          std::string_view status_line, std::string_view body) {
  // The border and status line carry the status colour and the title the card's colour, so both
  // can be read at a glance.
  Rect inner = draw_box(buf, area, fg(status_colour), {});
  if (inner.w <= 0 || inner.h <= 0) return;
  int limit = inner.x + inner.w;
  buf.put_text(inner.x, inner.y, clean_label(title), fg(card_colour, term::kBold), limit);
  if (inner.h > 1) buf.put_text(inner.x, inner.y + 1, clean_label(status_line), fg(status_colour), limit);
  // Of the card's height, two rows are border, one is the title and one the status. A card 6 high
  // has 2 rows left for the body.
  auto lines = fill_words(body, inner.w, std::max(area.h - 4, 1));
  for (std::size_t k = 0; k < lines.size() && 2 + int(k) < inner.h; ++k)
    buf.put_text(inner.x, inner.y + 2 + int(k), lines[k], fg(kGray), limit);
}

std::vector<std::size_t> agent_order(const std::vector<state::AgentCard>& cards) {
  std::vector<std::size_t> order(cards.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Returns indexes and leaves the cards where they are. Working cards come first, then the latest
  // start; the stable sort keeps equal cards in list order, so they do not swap places between
  // frames.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    bool wa = cards[a].status == WorkStatus::Working, wb = cards[b].status == WorkStatus::Working;
    if (wa != wb) return wa;
    return cards[a].started > cards[b].started;
  });
  return order;
}

void draw_frame(Frame& frame, TuiState& s, state::Clock::time_point now) {
  CellBuffer& buf = frame.cells;
  const int W = buf.width(), H = buf.height();
  buf.fill(0, 0, W, H);
  // Cleared before the size check, so a frame without room for input has no cursor left from the
  // previous one.
  frame.cursor.reset();
  if (W <= 0 || H <= 0) return;
  const Rect full{0, 0, W, H};
  // The five rows are the header, the three of the input box and the footer.
  const int middle_h = std::max(H - 5, 0);
  draw_header(buf, s, 0, W);
  Rect middle{0, 1, W, middle_h};
  // A panel takes 8 rows, so the thresholds leave at least 6 for the transcript: 14 is 8 + 6, and
  // 22 is 8 + 8 + 6. When there is room for just one panel, the agents win over the team.
  bool agents_shown = !s.agents.empty() && middle_h >= 14;
  bool team_shown = s.team && middle_h >= (agents_shown ? 22 : 14);
  if (team_shown) {
    draw_team(buf, *s.team, Rect{0, middle.y, W, 8});
    middle.y += 8;
    middle.h -= 8;
  }
  if (agents_shown) {
    draw_agents(buf, s.agents, Rect{0, middle.y, W, 8}, now);
    middle.y += 8;
    middle.h -= 8;
  }
  // Measured after the panels have taken their share. The rows come off the bottom of the
  // transcript, which puts the queue directly above the input box.
  if (const int rows = queue_rows(s, middle.h); rows > 0) {
    middle.h -= rows;
    draw_queued(buf, s, Rect{0, middle.y + middle.h, W, rows});
  }
  draw_transcript(buf, s, middle);
  // Uses the original `middle_h`, since `middle` has been moved and shrunk by the panels.
  Rect input{0, 1 + middle_h, W, 3};
  draw_input(frame, s, input);
  draw_palette(buf, s, input);
  draw_footer(buf, s, H - 1, W);
  // Overlays come last because they cover everything else. One is drawn at a time, and a pending
  // approval takes precedence over any other that is open.
  if (s.approval) draw_approval(buf, s, full);
  else if (s.edit_preview) draw_edit_preview(buf, s, full);
  else if (s.mission_picker) draw_mission(buf, *s.mission_picker, full);
  else if (s.sessions_picker) draw_sessions(buf, s, full);
  else if (s.help_open) draw_help(buf, s, full);
}

}  // namespace tarnwick::tui::draw
