/*
 * Checks a file that the write or edit tool has just changed and returns one sentence about the
 * first problem found, or nothing. check_edited_files must run after the write, since it reads the
 * file from disk, and picks a check by extension: a parser for JSON and TOML, an outside
 * interpreter for Python and plain JavaScript, and bracket matching for other source files or when
 * Node gives no verdict. Bracket matching rests on Lexer, which skips strings, comments and
 * literals and reports the remaining brackets to a callback. Whatever prevents a check counts as
 * no problem, so silence does not prove the file correct.
 */
#include "tools/editcheck.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include <toml++/toml.h>

#include "platform/fs.h"
#include "platform/process.h"
#include "tools/process.h"
#include "tools/workspace_paths.h"
#include "util/utf8.h"

namespace tarnwick::editcheck {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// This is 2 MiB; the test is for greater, so a file of exactly this size is still checked.
constexpr std::uint64_t kMaxCheckedBytes = 2097152;
constexpr std::size_t kMaxCapture = 1 << 20;  // per stream; the rest is read and dropped

// Parses the file's bytes with Python's own parser; prints one marker line.
constexpr const char* kPythonScript =
    "import sys\n"
    "p = sys.argv[1]\n"
    "try:\n"
    "    src = open(p, 'rb').read()\n"
    "except Exception:\n"
    "    print('VESK-SKIP')\n"
    "    sys.exit(0)\n"
    "try:\n"
    "    import ast\n"
    "    ast.parse(src, p)\n"
    "    print('VESK-OK')\n"
    "except SyntaxError as e:\n"
    "    print('VESK-ERR', e.lineno or 0, str(e.msg).replace('\\n', ' '))\n"
    "except Exception:\n"
    "    print('VESK-SKIP')\n";

// Bytes from 0x80 up count as identifier characters, which keeps a name with multi-byte UTF-8
// letters in one piece.
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::size_t line_of_offset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// The lexer shared by the balance count and the whole-file scan: calls
// `on_bracket` for every bracket in code, with its line. One pass over the
// text; each token method looks at the character at `i_` and returns whether
// it took a token there (the pass then goes on from the new `i_`).
class Lexer {
 public:
  // Keeps references to the text and the callback without copying them, so both must outlive the
  // run.
  Lexer(std::string_view s, Kind kind, const std::function<void(char, std::size_t)>& on_bracket)
      : s_(s), n_(s.size()), kind_(kind), on_bracket_(on_bracket) {}

  void run() {
    while (i_ < n_) {
      if (in_template_) {
        template_text();
        continue;
      }
      const char c = s_[i_];
      // The order matters. Comments must be tried before slash, or "//" could be read as a regular
      // expression, and raw strings before word, which would take their leading r as a name. Each
      // method either moves i_ forward or returns false, and take_sign accepts whatever is left,
      // so the loop makes progress.
      if (space(c) || comment(c) || slash(c) || double_quoted(c) || single_quoted(c) || raw_string(c) ||
          bracket(c) || word(c))
        continue;
      take_sign(c);
    }
  }

 private:
  // Reads past the end as '\0', so the callers can look ahead without bounds checks.
  char at(std::size_t k) const { return k < n_ ? s_[k] : '\0'; }

  // One significant character of code, taken as it stands.
  bool take_sign(char c) {
    last_sig_ = c;
    last_word_.clear();
    ++i_;
    return true;
  }

  // A string, character literal or regular expression ended: a value.
  void after_value() {
    // A quote is neither an operator nor an identifier character, so slash reads a following '/'
    // as division.
    last_sig_ = '"';
    last_word_.clear();
  }

  // Moves to `end`, counting the line feeds passed, after a value.
  void skip_value_to(std::size_t end) {
    line_ += static_cast<std::size_t>(
        std::count(s_.begin() + static_cast<long>(i_), s_.begin() + static_cast<long>(end), '\n'));
    i_ = end;
    after_value();
  }

  // The closing quote of a character literal whose body starts at `k`, when
  // it comes on the same line no later than `last`.
  std::optional<std::size_t> char_literal_end(std::size_t k, std::size_t last) const {
    while (k < n_ && k <= last && s_[k] != '\n') {
      // An escape is passed as two characters, so the quote in '\'' does not end the literal.
      if (s_[k] == '\\') {
        k += 2;
        continue;
      }
      if (s_[k] == '\'') return k;
      ++k;
    }
    return std::nullopt;
  }

  // Skips a quoted string from the opening quote at i_; stops after the
  // closing quote, or at the line feed (not consumed) when the string may
  // not span lines.
  void skip_quoted(char quote, bool multiline) {
    std::size_t j = i_ + 1;
    while (j < n_) {
      char c = s_[j];
      if (c == '\\') {
        if (at(j + 1) == '\n') {
          if (!multiline) break;
          // The step of two below jumps over this line feed, so it is counted here.
          ++line_;
        }
        j += 2;
        continue;
      }
      if (c == '\n') {
        if (!multiline) break;
        ++line_;
      }
      if (c == quote) {
        ++j;
        break;
      }
      ++j;
    }
    // A backslash as the last character moves j one past the end.
    i_ = std::min(j, n_);
    after_value();
  }

  // Inside a script's template text: up to the closing backquote or a "${".
  void template_text() {
    const char c = s_[i_];
    if (c == '\\') {
      if (at(i_ + 1) == '\n') ++line_;
      i_ += 2;
      return;
    }
    if (c == '\n') ++line_;
    if (c == '`') {
      in_template_ = false;
      after_value();
      ++i_;
      return;
    }
    if (c == '$' && at(i_ + 1) == '{') {
      // Remembers the depth outside the "${" so that bracket can recognise the matching "}". In
      // `${ {a:1}.a }` the value 0 is stored, the inner pair goes to 1 and back, and the "}" met
      // at 0 returns to the text. A stack is needed because the inserted code may hold templates
      // of its own.
      templates_.push_back(curly_depth_);
      in_template_ = false;
      // Code starts afresh after "${", so a '/' here may open a regular expression.
      last_sig_ = '{';
      last_word_.clear();
      i_ += 2;
      return;
    }
    ++i_;
  }

  // Leaves last_sig_ and last_word_ alone, so slash still sees "return" before the '/' in "return
  // /x/".
  bool space(char c) {
    if (c == '\n') {
      ++line_;
      ++i_;
      return true;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i_;
      return true;
    }
    return false;
  }

  // "//" line comments (not in style sheets) and "/* */" block comments,
  // which nest in Rust.
  bool comment(char c) {
    if (c != '/') return false;
    // The line feed that ends a line comment is not consumed; space counts it in the next round.
    // Style sheets are left out because "//" there also occurs inside unquoted addresses.
    if (at(i_ + 1) == '/' && kind_ != Kind::style) {
      while (i_ < n_ && s_[i_] != '\n') ++i_;
      return true;
    }
    if (at(i_ + 1) != '*') return false;
    int depth = 1;
    i_ += 2;
    while (i_ < n_ && depth > 0) {
      if (s_[i_] == '\n') ++line_;
      if (s_[i_] == '*' && at(i_ + 1) == '/') {
        --depth;
        i_ += 2;
        continue;
      }
      if (kind_ == Kind::rust && s_[i_] == '/' && at(i_ + 1) == '*') {
        ++depth;
        i_ += 2;
        continue;
      }
      ++i_;
    }
    return true;
  }

  // A script's '/': a regular expression where a value may start (after an
  // operator or one of the keywords that precede values), else division.
  bool slash(char c) {
    if (c != '/' || kind_ != Kind::script) return false;
    static constexpr std::string_view kStarts = "(,=:[!&|?{};+-*%~^";
    static constexpr std::string_view kWords[] = {"return", "typeof", "case",  "do",     "else",      "in",
                                                  "of",     "void",   "yield", "await",  "delete",    "instanceof"};
    // In "a / b" the last character is an identifier's and the word "a" is no keyword, so this is
    // division. In "x = /[(]/" the '=' makes it a regular expression, and its bracket must not be
    // counted. Zero means that no code has been seen yet.
    bool regex = last_sig_ == 0 || kStarts.find(last_sig_) != std::string_view::npos;
    if (!regex && is_ident(last_sig_)) {
      regex = std::find(std::begin(kWords), std::end(kWords), last_word_) != std::end(kWords);
    }
    if (regex) {
      std::size_t j = i_ + 1;
      bool in_class = false, closed = false;
      while (j < n_ && s_[j] != '\n') {
        if (s_[j] == '\\') {
          if (at(j + 1) == '\n') break;
          j += 2;
          continue;
        }
        // Inside a character class a '/' does not end the expression, as in /[/]/.
        if (s_[j] == '[') in_class = true;
        else if (s_[j] == ']') in_class = false;
        else if (s_[j] == '/' && !in_class) {
          closed = true;
          break;
        }
        ++j;
      }
      // Without a closing '/' on the same line the guess is dropped, and the slash is taken as an
      // ordinary sign.
      if (closed) {
        i_ = j + 1;
        after_value();
        return true;
      }
    }
    return take_sign('/');
  }

  // Double-quoted strings: C#'s """raw""" and @"verbatim" forms, and plain
  // ones (spanning lines in Rust and style sheets).
  bool double_quoted(char c) {
    if (c != '"') return false;
    if (kind_ == Kind::c_family && at(i_ + 1) == '"' && at(i_ + 2) == '"') {
      // The search starts behind the three opening quotes. If no closing three follow, the rest of
      // the text counts as string.
      std::size_t end = s_.find("\"\"\"", i_ + 3);
      skip_value_to(end == std::string_view::npos ? n_ : end + 3);
      return true;
    }
    if (kind_ == Kind::c_family && i_ > 0 && s_[i_ - 1] == '@') {
      std::size_t j = i_ + 1;
      while (j < n_) {
        if (s_[j] == '\n') ++line_;
        if (s_[j] == '"') {
          // In the verbatim form a doubled quote stands for one quote and a backslash escapes
          // nothing, so @"C:\" ends at its second quote.
          if (at(j + 1) == '"') {
            j += 2;
            continue;
          }
          ++j;
          break;
        }
        ++j;
      }
      i_ = std::min(j, n_);
      after_value();
      return true;
    }
    skip_quoted('"', kind_ == Kind::rust || kind_ == Kind::style);
    return true;
  }

  // Single quotes: strings in scripts and style sheets, character literals
  // in the C family, Go and Rust, else an ordinary character (a lifetime,
  // an apostrophe).
  bool single_quoted(char c) {
    if (c != '\'') return false;
    if (kind_ == Kind::script || kind_ == Kind::style) {
      skip_quoted('\'', kind_ == Kind::style);
      return true;
    }
    if (kind_ == Kind::c_family || kind_ == Kind::go) {
      // The limit allows ten characters between the quotes, enough for '\U0001F600'. An apostrophe
      // with no partner that near on its line is taken as a plain sign and swallows nothing.
      if (auto close = char_literal_end(i_ + 1, i_ + 11)) {
        i_ = *close + 1;
        after_value();
        return true;
      }
    } else if (kind_ == Kind::rust) {
      if (at(i_ + 1) == '\\') {
        if (auto close = char_literal_end(i_ + 2, i_ + 13)) {
          i_ = *close + 1;
          after_value();
          return true;
        }
      } else {
        // Looks for the closing quote right after one whole character, which may take several
        // bytes. In '{' it is there and the bracket is skipped; in &'a str a space stands there,
        // so the quote marks a lifetime.
        const std::size_t next = util::utf8::next_boundary(s_, i_ + 1);
        if (next < n_ && s_[next] == '\'') {
          i_ = next + 1;
          after_value();
          return true;
        }
      }
    }
    return take_sign('\'');
  }

  // Rust's r"..."/r#"..."# (and b-prefixed) raw strings, Go's `raw`
  // strings, and the start of a script's template text.
  bool raw_string(char c) {
    if (kind_ == Kind::rust && c == 'r') {
      const bool starts =
          i_ == 0 || !is_ident(s_[i_ - 1]) || (s_[i_ - 1] == 'b' && (i_ < 2 || !is_ident(s_[i_ - 2])));
      std::size_t j = i_ + 1;
      while (j < n_ && s_[j] == '#') ++j;
      // The quote tells a raw string from a raw identifier such as r#type, which is left to word.
      if (starts && at(j) == '"') {
        // The closing mark needs as many '#' as the opening: r##"a"#b"## has two, so the quote
        // followed by one '#' inside does not end it.
        const std::string closing = "\"" + std::string(j - i_ - 1, '#');
        std::size_t end = s_.find(closing, j + 1);
        skip_value_to(end == std::string_view::npos ? n_ : end + closing.size());
        return true;
      }
      return false;
    }
    if (kind_ == Kind::go && c == '`') {
      std::size_t end = s_.find('`', i_ + 1);
      skip_value_to(end == std::string_view::npos ? n_ : end + 1);
      return true;
    }
    if (kind_ == Kind::script && c == '`') {
      in_template_ = true;
      ++i_;
      return true;
    }
    return false;
  }

  // A bracket in code; the "}" that closes a template's "${" goes back to
  // the template text.
  bool bracket(char c) {
    if (c != '(' && c != '[' && c != '{' && c != ')' && c != ']' && c != '}') return false;
    // Neither the "${" nor its "}" reaches on_bracket_, so the pair stays out of the balance and
    // of the bracket stack.
    if (c == '}' && !templates_.empty() && curly_depth_ == templates_.back()) {
      templates_.pop_back();
      in_template_ = true;
      ++i_;
      return true;
    }
    if (c == '{') ++curly_depth_;
    if (c == '}') --curly_depth_;
    on_bracket_(c, line_);
    return take_sign(c);
  }

  // Keeps the word and its last character, from which slash decides between division and a regular
  // expression.
  bool word(char c) {
    if (!is_ident(c)) return false;
    std::size_t j = i_;
    while (j < n_ && is_ident(s_[j])) ++j;
    // Rust's raw strings begin inside what looks like an identifier
    // ("r#", "br\""); let the next round see the 'r'.
    if (kind_ == Kind::rust) {
      for (std::size_t k = i_; k < j; ++k) {
        if (s_[k] == 'r' && (k == i_ || (s_[k - 1] == 'b' && k == i_ + 1)) && (at(k + 1) == '"' || at(k + 1) == '#')) {
          j = k;
          break;
        }
      }
      // Happens when raw_string has declined an r, as in r#type. Taking one character guarantees
      // that the pass moves on.
      if (j == i_) j = i_ + 1;
    }
    last_word_.assign(s_.substr(i_, j - i_));
    last_sig_ = s_[j - 1];
    i_ = j;
    return true;
  }

  const std::string_view s_;
  const std::size_t n_;
  const Kind kind_;
  const std::function<void(char, std::size_t)>& on_bracket_;
  std::size_t i_ = 0, line_ = 1;
  char last_sig_ = 0;  // last significant code character; '"' after a string or literal (a value)
  std::string last_word_;
  // Can go below zero, as edits are checked as fragments that may begin with "}". It is only
  // compared with the depths in templates_.
  long curly_depth_ = 0;
  std::vector<long> templates_;  // curly depth at each "${" of an open template
  bool in_template_ = false;
};

// A lambda passed here turns into a temporary std::function that lives until the call returns,
// long enough for the reference held by Lexer.
void lex(std::string_view s, Kind kind, const std::function<void(char, std::size_t)>& on_bracket) {
  Lexer(s, kind, on_bracket).run();
}

char opening_for(char closing) { return closing == ')' ? '(' : closing == ']' ? '[' : '{'; }

std::string trim_copy(std::string_view s) { return std::string(util::utf8::trim(s)); }

// Blanks "//" and "/* */" comments outside strings (keeping their line
// feeds) and commas that only white space separates from "}" or "]".
std::string relax_json(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < n && s[j] != '"') j += s[j] == '\\' ? 2 : 1;
      // An escape at the very end can carry j past the text; an unclosed string is copied up to
      // the last character.
      j = std::min(j, n - 1);
      out.append(s.substr(i, j - i + 1));
      i = j;
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '/') {
      while (i < n && s[i] != '\n') ++i;
      if (i < n) out += '\n';
      continue;
    }
    if (c == '/' && i + 1 < n && s[i + 1] == '*') {
      std::size_t end = s.find("*/", i + 2);
      const std::size_t stop = end == std::string_view::npos ? n : end + 2;
      for (std::size_t k = i; k < stop; ++k) {
        if (s[k] == '\n') out += '\n';
      }
      // The loop's own increment then lands on the first character after the comment.
      i = stop - 1;
      continue;
    }
    out += c;
  }
  // Trailing commas, now that comments are gone (strings still skipped).
  std::string result;
  result.reserve(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '"') {
      std::size_t j = i + 1;
      while (j < out.size() && out[j] != '"') j += out[j] == '\\' ? 2 : 1;
      j = std::min(j, out.size() - 1);
      result.append(out, i, j - i + 1);
      i = j;
      continue;
    }
    // A second pass is needed because a comment may stand between the comma and the bracket: "1,
    // // last" followed by "}" shows its trailing comma only once the comment is gone. In "[1,,]"
    // just the second comma goes, so the text remains invalid.
    if (c == ',') {
      std::size_t k = i + 1;
      while (k < out.size() && (out[k] == ' ' || out[k] == '\t' || out[k] == '\n' || out[k] == '\r')) ++k;
      if (k < out.size() && (out[k] == '}' || out[k] == ']')) continue;
    }
    result += c;
  }
  return result;
}

std::optional<std::string> check_python(const fs::path& file, const CheckOptions& options) {
  for (const auto& interpreter : options.python) {
    // -I runs Python in isolated mode, which keeps the working folder off the import path. That
    // folder is the checked file's own, and an ast.py in it would otherwise be imported in place
    // of the standard module.
    auto run = run_with_limit(interpreter, {"-I", "-c", kPythonScript, file.string()}, file.parent_path(),
                              options.limit, options.poll);
    if (!run) continue;
    std::optional<std::string> marker;
    std::size_t start = 0;
    const std::string& out = run->out;
    while (start <= out.size()) {
      std::size_t nl = out.find('\n', start);
      std::string line = trim_copy(std::string_view(out).substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (line.starts_with("VESK-")) {
        marker = line;
        break;
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // No marker means that this interpreter could not do the job, so the next is tried. The first
    // one that prints a marker decides, even if it only says skip.
    if (!marker) continue;
    if (marker->starts_with("VESK-ERR ")) {
      std::string_view rest = std::string_view(*marker).substr(9);
      std::size_t digits = 0;
      while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
      if (digits > 0 && digits < rest.size() && rest[digits] == ' ') {
        return fmt::format("line {}: Python syntax error: {}", rest.substr(0, digits), rest.substr(digits + 1));
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Node's verdict: a problem, no problem, or none when the bracket scan must
// decide instead.
std::optional<std::optional<std::string>> check_node(const fs::path& file, const CheckOptions& options) {
  auto run = run_with_limit(options.node, {"--check", file.string()}, file.parent_path(), options.limit, options.poll);
  if (!run) return std::nullopt;
  // An empty inner optional says that the file is fine; a plain nullopt would leave the outer one
  // empty and send the caller to the bracket scan.
  if (run->code == 0) return std::optional<std::string>();
  const std::string& err = run->err;
  std::string first_line = err.substr(0, err.find('\n'));
  std::optional<std::string> message;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t nl = err.find('\n', start);
    std::string_view line = std::string_view(err).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (line.find("SyntaxError") != std::string_view::npos) {
      message = trim_copy(line);
      break;
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // Node failed for some reason other than syntax, which says nothing about the file.
  if (!message) return std::nullopt;
  // Node's first error line has the form path:line. Searching from the right copes with colons in
  // the path: "/w/a.js:3" gives 3. Without digits there the message goes out with no line.
  const std::size_t colon = first_line.rfind(':');
  if (colon != std::string::npos) {
    std::string digits;
    for (std::size_t k = colon + 1; k < first_line.size() && first_line[k] >= '0' && first_line[k] <= '9'; ++k) {
      digits += first_line[k];
    }
    if (!digits.empty()) return std::optional<std::string>(fmt::format("line {}: {}", digits, *message));
  }
  return std::optional<std::string>(*message);
}

// For an edit, the whole file is scanned only if the edits changed the number of open brackets, so
// an imbalance that was there before is not blamed on them. Replacing "if (x) {" by "while (x) {"
// sums to zero and ends here; dropping the "{" gives curly -1 and leads to the scan. A write is
// scanned regardless.
std::optional<std::string> bracket_check(std::string_view text, Kind kind, std::string_view tool, const json& args) {
  if (tool == "edit") {
    std::vector<std::pair<std::string, std::string>> pairs;
    // contains must come first, because operator[] on a const json requires the key to exist.
    if (args.contains("edits") && args["edits"].is_array()) {
      for (const auto& e : args["edits"]) {
        if (auto p = edit_texts(e)) pairs.push_back(std::move(*p));
      }
    }
    if (pairs.empty()) {
      if (auto p = edit_texts(args)) pairs.push_back(std::move(*p));
    }
    Balance sum;
    for (const auto& [old_text, new_text] : pairs) {
      const Balance o = check_brackets(old_text, kind), nw = check_brackets(new_text, kind);
      // Summed over all pairs, so a "{" added by one edit and its "}" added by another cancel out.
      sum.round += nw.round - o.round;
      sum.square += nw.square - o.square;
      sum.curly += nw.curly - o.curly;
    }
    if (sum == Balance{}) return std::nullopt;
  }
  return scan_brackets(text, kind);
}

std::string lower_ascii(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

}  // namespace

// Expects the extension in lower case and without its dot; one that is not in the table gets no
// bracket check.
std::optional<Kind> kind_for_extension(std::string_view ext) {
  static constexpr std::pair<std::string_view, Kind> kTable[] = {
      {"rs", Kind::rust},       {"c", Kind::c_family},     {"h", Kind::c_family},    {"cc", Kind::c_family},
      {"cpp", Kind::c_family},  {"cxx", Kind::c_family},   {"hpp", Kind::c_family},  {"hh", Kind::c_family},
      {"java", Kind::c_family}, {"cs", Kind::c_family},    {"kt", Kind::c_family},   {"kts", Kind::c_family},
      {"swift", Kind::c_family}, {"scala", Kind::c_family}, {"dart", Kind::c_family}, {"go", Kind::go},
      {"js", Kind::script},     {"jsx", Kind::script},     {"mjs", Kind::script},    {"cjs", Kind::script},
      {"ts", Kind::script},     {"mts", Kind::script},     {"cts", Kind::script},    {"tsx", Kind::script},
      {"css", Kind::style},     {"scss", Kind::style},     {"less", Kind::style},
  };
  for (const auto& [e, k] : kTable) {
    if (e == ext) return k;
  }
  return std::nullopt;
}

// Opening minus closing brackets, regardless of order, so ")(" gives zero. Negative counts are
// normal for a fragment that closes more than it opens.
Balance check_brackets(std::string_view text, Kind kind) {
  Balance b;
  lex(text, kind, [&](char c, std::size_t) {
    switch (c) {
      case '(': ++b.round; break;
      case ')': --b.round; break;
      case '[': ++b.square; break;
      case ']': --b.square; break;
      case '{': ++b.curly; break;
      default: --b.curly; break;
    }
  });
  return b;
}

std::optional<std::string> scan_brackets(std::string_view text, Kind kind) {
  std::vector<std::pair<char, std::size_t>> stack;
  std::optional<std::string> problem;
  lex(text, kind, [&](char c, std::size_t line) {
    // The lexer cannot be stopped from here, so later brackets are ignored and the first problem
    // is kept.
    if (problem) return;
    if (kind == Kind::style && c != '{' && c != '}') return;
    if (c == '(' || c == '[' || c == '{') {
      stack.emplace_back(c, line);
      return;
    }
    if (stack.empty()) {
      problem = fmt::format("line {}: `{}` here has nothing open to close", line, c);
    } else if (stack.back().first != opening_for(c)) {
      problem = fmt::format("line {}: `{}` here closes the `{}` opened at line {}", line, c, stack.back().first,
                            stack.back().second);
    } else {
      stack.pop_back();
    }
  });
  if (problem) return problem;
  if (!stack.empty()) {
    return fmt::format(
        "line {}: `{}` opened here is never closed (the file may be cut short, or a closing bracket was dropped)",
        stack.front().second, stack.front().first);
  }
  return std::nullopt;
}

namespace {
// Validates without building a document, so deep nesting costs no stack and
// big files no memory; keeps the first error.
struct JsonValidator : nlohmann::json_sax<json> {
  std::size_t byte = 0;
  std::string message;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // The parser counts the characters it has read, so this position starts at 1; check_json
    // subtracts one for the offset.
    byte = position;
    message = ex.what();
    return false;
  }
};
}  // namespace

std::optional<std::string> check_json(std::string_view text) {
  try {
    JsonValidator first;
    if (json::sax_parse(text, &first)) return std::nullopt;
    // A file that is valid apart from comments and trailing commas passes without a word. If this
    // fails too, the error from the strict pass is reported, because its position refers to the
    // file as written rather than to the shortened copy.
    JsonValidator second;
    const std::string relaxed = relax_json(text);
    if (json::sax_parse(relaxed, &second)) return std::nullopt;
    const std::size_t at = first.byte > 0 ? first.byte - 1 : 0;
    return fmt::format("line {}: not valid JSON: {}", line_of_offset(text, at), first.message);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> check_toml(std::string_view text) {
  try {
    (void)toml::parse(text);
    return std::nullopt;
  } catch (const toml::parse_error& e) {
    std::string message = trim_copy(e.description());
    // Keeps the report on one line.
    std::replace(message.begin(), message.end(), '\n', ' ');
    const auto line = e.source().begin.line;
    if (line > 0) return fmt::format("line {}: not valid TOML: {}", line, message);
    return fmt::format("not valid TOML: {}", message);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::pair<std::string, std::string>> edit_texts(const json& obj) {
  if (!obj.is_object()) return std::nullopt;
  auto o = obj.find("old_str");
  auto n = obj.find("new_str");
  if (o == obj.end() || n == obj.end() || !o->is_string() || !n->is_string()) return std::nullopt;
  return std::make_pair(o->get<std::string>(), n->get<std::string>());
}

// Nothing comes back if the program cannot be started, cannot be waited for or exceeds the limit;
// its output is then dropped. A non-zero exit code still counts as a result.
std::optional<RunOutput> run_with_limit(const std::string& program, const std::vector<std::string>& args,
                                        const fs::path& cwd, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds poll) {
  platform::SpawnOptions opts = tools::process::new_command(program);
  tools::process::add_args(opts, args);
  tools::process::strip_secret_env(opts);
  opts.cwd = cwd;
  // A program that reads its input gets end of file at once instead of waiting.
  opts.in = platform::StdioMode::null;
  opts.out = platform::StdioMode::pipe;
  opts.err = platform::StdioMode::pipe;
  opts.track_tree = true;
  auto spawned = platform::spawn(opts);
  if (!spawned) return std::nullopt;
  platform::Child child = std::move(*spawned);
  const pid_t pid = child.pid();

  // The reader threads write into this through pointers, so both must be joined before it is used
  // or returned.
  RunOutput result;
  auto reader = [](platform::UniqueFd fd, std::string* into) {
    char buf[8192];
    while (true) {
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      // Reading goes on after the cap is reached, since a full pipe would block the program.
      if (into->size() < kMaxCapture) into->append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), kMaxCapture - into->size()));
    }
  };
  // Each pipe has its own thread: if they were read in turn, a program filling the other one would
  // stall.
  std::thread out_reader(reader, child.take_stdout(), &result.out);
  std::thread err_reader(reader, child.take_stderr(), &result.err);

  const auto start = std::chrono::steady_clock::now();
  std::optional<platform::ExitStatus> status;
  while (true) {
    auto polled = child.try_wait();
    if (!polled) break;
    if (*polled) {
      status = **polled;
      break;
    }
    // Tested after the wait, so a program that has just ended still counts. The sleep can carry
    // the total beyond the limit by about one poll interval.
    if (std::chrono::steady_clock::now() - start >= limit) break;
    std::this_thread::sleep_for(poll);
  }
  // Ends the group in every case: after a time-out, and for helpers the
  // program left behind holding the pipes (the readers end with them).
  tools::process::kill_tree(pid);
  out_reader.join();
  err_reader.join();
  if (!status) return std::nullopt;
  result.code = status->shell_code();
  return result;
}

std::optional<std::string> check_edited_files(const fs::path& root, std::string_view tool, const json& args,
                                              const CheckOptions& options) {
  try {
    if (tool != "write" && tool != "edit") return std::nullopt;
    if (!args.is_object() || !args.contains("path") || !args["path"].is_string()) return std::nullopt;
    const std::string arg = args["path"].get<std::string>();
    auto resolved = workspace_paths::resolve_in_workspace(root, arg);
    if (!resolved) return std::nullopt;
    struct stat st {};
    // The type is tested before opening, because reading a named pipe or a device could block.
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCheckedBytes) return std::nullopt;
    auto bytes = platform::read_file(*resolved, kMaxCheckedBytes);
    if (!bytes || !util::utf8::is_valid(*bytes)) return std::nullopt;

    std::string ext = resolved->extension().string();
    // Drops the dot, so ".JSON" becomes "json". Without an extension the string stays empty and no
    // check applies.
    if (!ext.empty()) ext = lower_ascii(ext.substr(1));
    std::optional<std::string> problem;
    if (ext == "json") {
      problem = check_json(*bytes);
    } else if (ext == "toml") {
      problem = check_toml(*bytes);
    } else if (ext == "py" || ext == "pyw") {
      problem = check_python(*resolved, options);
    } else if (ext == "js" || ext == "mjs" || ext == "cjs") {
      auto verdict = check_node(*resolved, options);
      // The outer optional says whether Node could judge, the inner one whether it found a
      // problem. TypeScript and JSX files do not come this way and go straight to the bracket
      // check.
      problem = verdict ? *verdict : bracket_check(*bytes, Kind::script, tool, args);
    } else if (auto kind = kind_for_extension(ext)) {
      problem = bracket_check(*bytes, *kind, tool, args);
    }
    if (!problem) return std::nullopt;
    // Names the path as the model gave it, not the resolved one.
    return fmt::format("check: {} {}. Fix this before going on.", arg, *problem);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tarnwick::editcheck
