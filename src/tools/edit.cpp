/*
 * Replaces passages of a UTF-8 file, given as pairs of old and new strings. apply_edit reads the
 * file once, sends the text through apply_one for one pair after another, and writes after the
 * last has succeeded, so a later pair must match what the earlier ones produced. apply_one
 * searches byte for byte and hands over to tolerant when it finds nothing. That fallback compares
 * whole trimmed lines and shifts the new lines to the indentation it meets. Carriage returns are
 * kept beside the split lines so that untouched lines come back as they were.
 */
#include "tools/edit.h"

#include <algorithm>
#include <optional>

#include "tools/file_tools.h"
#include "tools/workspace_paths.h"
#include "tools/writer.h"
#include "util/utf8.h"

namespace tarnwick::tools::edit {
namespace fs = std::filesystem;

namespace {

// One line of a split text. The view points into the string that was split, which must outlive it.
struct Line {
  std::string_view text;  // without its carriage return
  bool cr = false;
};

// Gives one more line than there are line feeds, so joining the result with '\n' restores the
// text. "a\r\nb\n" gives "a" with cr set, "b", and a last empty line; an empty text gives one
// empty line.
std::vector<Line> split_keep_cr(std::string_view text) {
  std::vector<Line> out;
  std::size_t start = 0;
  while (true) {
    std::size_t nl = text.find('\n', start);
    std::string_view piece = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    Line line{piece, false};
    if (!piece.empty() && piece.back() == '\r') {
      line.text = piece.substr(0, piece.size() - 1);
      line.cr = true;
    }
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

std::string_view trimmed(std::string_view s) { return util::utf8::trim(s); }

// Counts characters, not columns: a tab weighs the same as a space.
std::size_t indentation(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

std::size_t count_lf(std::string_view s) { return static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n')); }

// Slides a window of k lines over the file and scores it: one point for each non-blank old line
// equal to the file line after trimming, and one more if the first old line occurs anywhere in the
// window's first line. The second rule still finds a place when the model copied only part of a
// line. On a tie the earliest window stays, and a score of zero gives no hint at all.
std::string closest_hint(const std::vector<Line>& file, const std::vector<std::string_view>& old_lines) {
  const std::size_t k = old_lines.size();
  if (k == 0) return {};
  const std::string_view first = trimmed(old_lines[0]);
  std::size_t best_p = 0, best_score = 0;
  for (std::size_t p = 0; p < file.size(); ++p) {
    std::size_t score = 0;
    for (std::size_t j = 0; j < k && p + j < file.size(); ++j) {
      const std::string_view o = trimmed(old_lines[j]);
      if (!o.empty() && trimmed(file[p + j].text) == o) ++score;
    }
    if (!first.empty() && file[p].text.find(first) != std::string_view::npos) ++score;
    if (score > best_score) {
      best_score = score;
      best_p = p;
    }
  }
  if (best_score == 0) return {};
  const std::size_t end = std::min(best_p + k, file.size());
  std::string lines;
  const std::size_t n = std::min<std::size_t>(end - best_p, 12);
  for (std::size_t i = 0; i < n; ++i) {
    if (i) lines += '\n';
    lines += fmt::format("{:>5}\t{}", best_p + i + 1, file[best_p + i].text);
  }
  return fmt::format(". Closest match at lines {}-{} (copy old_str from here):\n{}", best_p + 1, end, lines);
}

// The replacement lines for one window, indented like the window.
std::vector<std::string> replacement_lines(const std::vector<Line>& file, std::size_t p, std::size_t k,
                                           std::string_view first_old, const std::vector<Line>& new_lines) {
  std::string_view fw;
  for (std::size_t j = 0; j < k; ++j) {
    if (!trimmed(file[p + j].text).empty()) {
      fw = file[p + j].text;
      break;
    }
  }
  // How far the file is indented beyond old_str. With 8 spaces in the file and 4 in old_str, delta
  // is 4 and each non-blank new line gains 4; the other way round, up to 4 leading characters are
  // dropped. The same shift for the whole block keeps its inner nesting.
  const long delta = static_cast<long>(indentation(fw)) - static_cast<long>(indentation(first_old));
  const char pad = indentation(fw) > 0 ? fw[0] : ' ';
  std::vector<std::string> out;
  out.reserve(new_lines.size());
  for (const auto& nl : new_lines) {
    std::string_view t = nl.text;
    // Blank lines stay empty, so the shift adds no trailing white space.
    if (trimmed(t).empty()) {
      out.emplace_back();
    } else if (delta < 0) {
      const std::size_t drop = std::min(static_cast<std::size_t>(-delta), indentation(t));
      out.emplace_back(t.substr(drop));
    } else {
      out.push_back(std::string(static_cast<std::size_t>(delta), pad) + std::string(t));
    }
  }
  // The last new line takes the ending of the window's last line, the others that of its first. At
  // the end of a file without a final line feed this keeps a stray carriage return from being
  // added.
  const bool first_cr = file[p].cr;
  const bool last_cr = file[p + k - 1].cr;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const bool last = i + 1 == out.size();
    if ((!last && first_cr) || (last && last_cr)) out[i] += '\r';
  }
  return out;
}

// Needs no exact text, only k consecutive lines that agree after trimming. Blank lines around
// old_str are removed first, so old_lines[0] has text and can serve as the reference for
// indentation.
Result<Applied> tolerant(std::string_view text, const Edit& edit, bool replace_all) {
  const auto file = split_keep_cr(text);
  std::vector<std::string_view> old_lines;
  for (const auto& l : split_keep_cr(edit.old_str)) old_lines.push_back(l.text);
  while (!old_lines.empty() && trimmed(old_lines.front()).empty()) old_lines.erase(old_lines.begin());
  while (!old_lines.empty() && trimmed(old_lines.back()).empty()) old_lines.pop_back();
  const std::size_t k = old_lines.size();
  if (k == 0) return fail("old_str not found");

  std::vector<std::string_view> old_trimmed;
  for (auto l : old_lines) old_trimmed.push_back(trimmed(l));
  std::vector<std::size_t> windows;
  // A file shorter than k lines still gets one try at 0, which the bounds test in the inner loop
  // rejects. Without this case the unsigned subtraction would wrap round.
  const std::size_t last_start = file.size() >= k ? file.size() - k : 0;
  for (std::size_t p = 0; p <= last_start; ++p) {
    bool match = true;
    for (std::size_t j = 0; j < k; ++j) {
      if (p + j >= file.size() || trimmed(file[p + j].text) != old_trimmed[j]) {
        match = false;
        break;
      }
    }
    if (match) windows.push_back(p);
  }
  if (windows.empty()) return fail("old_str not found{}", closest_hint(file, old_lines));
  if (windows.size() > 1 && !replace_all) {
    return fail("old_str matches {} places (ignoring indentation); make it unique or set replace_all",
                windows.size());
  }
  // Overlapping windows: the earliest wins, any window overlapping one
  // already chosen is skipped, and only chosen windows count.
  std::vector<std::size_t> chosen;
  // With k = 2 and windows at 0, 1 and 2, the ones at 0 and 2 are chosen.
  for (std::size_t p : windows) {
    if (chosen.empty() || p >= chosen.back() + k) chosen.push_back(p);
  }
  const auto new_lines = split_keep_cr(edit.new_str);
  std::vector<std::string> result;
  result.reserve(file.size());
  std::size_t next = 0;
  for (std::size_t p : chosen) {
    for (; next < p; ++next) result.push_back(std::string(file[next].text) + (file[next].cr ? "\r" : ""));
    for (auto& l : replacement_lines(file, p, k, old_lines[0], new_lines)) result.push_back(std::move(l));
    next = p + k;
  }
  for (; next < file.size(); ++next) result.push_back(std::string(file[next].text) + (file[next].cr ? "\r" : ""));
  Applied out;
  for (std::size_t i = 0; i < result.size(); ++i) {
    // Separators go between lines only; a final line feed comes back through the empty last
    // element made by split_keep_cr.
    if (i) out.text += '\n';
    out.text += result[i];
  }
  out.count = chosen.size();
  out.tolerant = true;
  return out;
}

}  // namespace

Result<std::vector<Edit>> parse_edits(const nlohmann::json& edits) {
  std::vector<Edit> out;
  for (const auto& e : edits) {
    auto old_it = e.is_object() ? e.find("old_str") : e.end();
    // The object test also guards the iterator: for anything but an object old_it is just the end
    // marker and must not be read.
    if (!e.is_object() || old_it == e.end() || !old_it->is_string()) return fail("each edit needs old_str");
    auto new_it = e.find("new_str");
    if (new_it == e.end() || !new_it->is_string()) return fail("each edit needs new_str");
    out.push_back({old_it->get<std::string>(), new_it->get<std::string>()});
  }
  return out;
}

// edit_in.old_str must not be empty. The search moves on by its length after each hit, so a length
// of zero would find the same place for ever; apply_edit refuses such edits beforehand.
Result<Applied> apply_one(std::string_view text, const Edit& edit_in, bool replace_all) {
  Edit edit = edit_in;
  // The model usually sends bare line feeds. In a text with CRLF, "a\nb" becomes "a\r\nb" and can
  // match exactly. new_str is converted along with it, so the inserted lines get the file's
  // endings.
  if (text.find("\r\n") != std::string_view::npos && edit.old_str.find("\r\n") == std::string::npos) {
    edit.old_str = util::utf8::lf_to_crlf(edit.old_str);
    edit.new_str = util::utf8::lf_to_crlf(edit.new_str);
  }
  std::vector<std::size_t> hits;
  // Hits do not overlap: "aa" is found in "aaaa" at 0 and 2.
  for (std::size_t pos = text.find(edit.old_str); pos != std::string_view::npos;
       pos = text.find(edit.old_str, pos + edit.old_str.size())) {
    hits.push_back(pos);
    if (!replace_all && hits.size() > 1) {
      // Count them all for the message.
      for (pos = text.find(edit.old_str, pos + edit.old_str.size()); pos != std::string_view::npos;
           pos = text.find(edit.old_str, pos + edit.old_str.size())) {
        hits.push_back(pos);
      }
      return fail("old_str matches {} times; make it unique (add a nearby line) or set replace_all", hits.size());
    }
  }
  if (hits.empty()) return tolerant(text, edit, replace_all);
  Applied out;
  std::size_t from = 0;
  for (std::size_t pos : hits) {
    out.text.append(text.substr(from, pos - from));
    out.text += edit.new_str;
    from = pos + edit.old_str.size();
  }
  out.text.append(text.substr(from));
  out.count = hits.size();
  return out;
}

Result<std::string> apply_edit(const fs::path& root, std::string_view path_arg, const std::vector<Edit>& edits,
                               bool replace_all) {
  // All edits are tested before the file is touched, as apply_one relies on non-empty search text.
  for (const auto& e : edits) {
    if (e.old_str.empty()) return fail(Error(std::string(kEmptyOldStr)));
  }
  const fs::path resolved = TRY(workspace_paths::resolve_in_workspace(root, path_arg));
  const std::string context_read = fmt::format("reading {}", workspace_paths::display_path(resolved));
  auto bytes = read_regular_file(resolved);
  if (!bytes) return fail(std::move(bytes).error().context(context_read));
  if (!util::utf8::is_valid(*bytes)) return fail(Error("the file is not valid UTF-8").context(context_read));

  // A working copy; the original bytes are kept for the line delta at the end.
  std::string text = *bytes;
  std::size_t total = 0;
  bool any_tolerant = false;
  for (std::size_t i = 0; i < edits.size(); ++i) {
    auto applied = apply_one(text, edits[i], replace_all);
    // Returning here comes before write_file, so a failing edit leaves the file as it was, even if
    // earlier ones matched. The position is named only if there are several.
    if (!applied) {
      const std::string which = edits.size() > 1 ? fmt::format(" (edit {} of {})", i + 1, edits.size()) : "";
      return fail("{} in {}{}", applied.error().one_line(), path_arg, which);
    }
    text = std::move(applied->text);
    total += applied->count;
    any_tolerant = any_tolerant || applied->tolerant;
  }
  auto wrote = write_file(resolved, text);
  if (!wrote) {
    return fail(std::move(wrote).error().context(fmt::format("writing {}", workspace_paths::display_path(resolved))));
  }
  // Counts line feeds before and after: 10 and 13 give "+3", and equal counts give "+0".
  const long delta = static_cast<long>(count_lf(text)) - static_cast<long>(count_lf(*bytes));
  return fmt::format("edited {}: replaced {} occurrence(s), line delta {:+}{}", path_arg, total, delta,
                     any_tolerant ? " (matched ignoring indentation/line endings)" : "");
}

}  // namespace tarnwick::tools::edit
