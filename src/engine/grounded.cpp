#include "engine/grounded.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <utf8proc.h>

#include "util/utf8.h"
#include "workspace/repomap.h"

namespace tarnwick::grounded {
namespace {

namespace utf8 = util::utf8;

bool ascii_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_alnum(char c) { return ascii_alpha(c) || ascii_digit(c); }

// A word character in the Unicode sense (letters, marks, digits, connector
// punctuation such as "_"), or one of the path characters ".", "/", "\", "-".
bool path_char(char32_t cp) {
  if (cp == '.' || cp == '/' || cp == '\\' || cp == '-') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT: case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN: case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND: case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
      return true;
    default:
      return false;
  }
}

// Whether a file name with an extension ends right before byte `end`:
// one or more path characters, ".", a letter and up to five letters or
// digits. Checked by hand (not with a regular expression) so a long answer
// costs linear time.
bool file_with_extension_ends_at(std::string_view s, std::size_t end) {
  for (std::size_t k = 1; k <= 6 && k <= end; ++k) {
    const std::size_t ext = end - k;  // first character of the extension
    if (!ascii_alnum(s[ext])) break;  // longer extensions would hold it too
    if (!ascii_alpha(s[ext])) continue;
    if (ext < 2 || s[ext - 1] != '.') continue;
    const utf8::Unit u = utf8::decode(s, utf8::prev_boundary(s, ext - 1));
    if (u.valid && path_char(u.cp)) return true;
  }
  return false;
}

}  // namespace

bool has_line_reference(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t digits = std::string_view::npos;
    if (s[i] == ':') digits = i + 1;
    else if (s[i] == '#' && i + 1 < s.size() && s[i + 1] == 'L') digits = i + 2;
    else continue;
    if (digits >= s.size() || !ascii_digit(s[digits])) continue;
    if (file_with_extension_ends_at(s, i)) return true;
  }
  return false;
}

std::optional<std::string> note_for_paths(const std::vector<std::string>& paths, std::string_view answer) {
  if (utf8::count(answer) < kMinAnswerChars) return std::nullopt;
  if (has_line_reference(answer)) return std::nullopt;
  const std::string lower = utf8::to_lower(answer);
  std::vector<std::string_view> named;
  for (const auto& p : paths) {
    const auto slash = p.rfind('/');
    const std::string name = utf8::to_lower(slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1));
    if (name.size() < 6 || lower.find(name) == std::string::npos) continue;
    named.push_back(p);
    if (named.size() == 3) break;
  }
  if (named.empty()) return std::nullopt;
  return fmt::format(
      "[grounded] This answer talks about {} but points at no line, so it was not checked against the code. Ask "
      "\"show me the lines\" to have it cite them.",
      fmt::join(named, ", "));
}

std::optional<std::string> check_answer(const std::filesystem::path& workspace, const std::filesystem::path& data_dir,
                                        std::string_view answer) {
  // The cheap tests first: most answers never need the scan.
  if (utf8::count(answer) < kMinAnswerChars || has_line_reference(answer)) return std::nullopt;
  std::vector<std::string> paths;
  for (auto& f : repomap::scan(workspace, data_dir)) paths.push_back(std::move(f.rel));
  return note_for_paths(paths, answer);
}

}  // namespace tarnwick::grounded
