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

bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
         static_cast<unsigned char>(c) >= 0x80;
}

std::size_t line_of_offset(std::string_view text, std::size_t offset) {
  offset = std::min(offset, text.size());
  return 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
}

// The lexer shared by the balance count and the whole-file scan: calls
// `on_bracket` for every bracket in code, with its line.
void lex(std::string_view s, Kind kind, const std::function<void(char, std::size_t)>& on_bracket) {
  const std::size_t n = s.size();
  std::size_t i = 0, line = 1;
  char last_sig = 0;  // last significant code character; '"' after a string or literal (a value)
  std::string last_word;
  long curly_depth = 0;
  std::vector<long> templates;  // curly depth at each "${" of an open template
  bool in_template = false;

  auto at = [&](std::size_t k) -> char { return k < n ? s[k] : '\0'; };
  // Skips a quoted string from the opening quote at i; stops after the
  // closing quote, or at the line feed (not consumed) when the string may
  // not span lines.
  // The closing quote of a character literal whose body starts at `k`, when
  // it comes on the same line no later than `last`.
  auto char_literal_end = [&](std::size_t k, std::size_t last) -> std::optional<std::size_t> {
    while (k < n && k <= last && s[k] != '\n') {
      if (s[k] == '\\') {
        k += 2;
        continue;
      }
      if (s[k] == '\'') return k;
      ++k;
    }
    return std::nullopt;
  };
  auto skip_quoted = [&](char quote, bool multiline) {
    std::size_t j = i + 1;
    while (j < n) {
      char c = s[j];
      if (c == '\\') {
        if (at(j + 1) == '\n') {
          if (!multiline) break;
          ++line;
        }
        j += 2;
        continue;
      }
      if (c == '\n') {
        if (!multiline) break;
        ++line;
      }
      if (c == quote) {
        ++j;
        break;
      }
      ++j;
    }
    i = std::min(j, n);
    last_sig = '"';
    last_word.clear();
  };

  while (i < n) {
    if (in_template) {
      char c = s[i];
      if (c == '\\') {
        if (at(i + 1) == '\n') ++line;
        i += 2;
        continue;
      }
      if (c == '\n') ++line;
      if (c == '`') {
        in_template = false;
        last_sig = '"';
        last_word.clear();
        ++i;
        continue;
      }
      if (c == '$' && at(i + 1) == '{') {
        templates.push_back(curly_depth);
        in_template = false;
        last_sig = '{';
        last_word.clear();
        i += 2;
        continue;
      }
      ++i;
      continue;
    }

    const char c = s[i];
    if (c == '\n') {
      ++line;
      ++i;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '/' && kind != Kind::style) {
      while (i < n && s[i] != '\n') ++i;
      continue;
    }
    if (c == '/' && at(i + 1) == '*') {
      int depth = 1;
      i += 2;
      while (i < n && depth > 0) {
        if (s[i] == '\n') ++line;
        if (s[i] == '*' && at(i + 1) == '/') {
          --depth;
          i += 2;
          continue;
        }
        if (kind == Kind::rust && s[i] == '/' && at(i + 1) == '*') {
          ++depth;
          i += 2;
          continue;
        }
        ++i;
      }
      continue;
    }
    if (c == '/' && kind == Kind::script) {
      static constexpr std::string_view kStarts = "(,=:[!&|?{};+-*%~^";
      static constexpr std::string_view kWords[] = {"return", "typeof", "case",  "do",     "else",      "in",
                                                    "of",     "void",   "yield", "await",  "delete",    "instanceof"};
      bool regex = last_sig == 0 || kStarts.find(last_sig) != std::string_view::npos;
      if (!regex && is_ident(last_sig)) {
        regex = std::find(std::begin(kWords), std::end(kWords), last_word) != std::end(kWords);
      }
      if (regex) {
        std::size_t j = i + 1;
        bool in_class = false, closed = false;
        while (j < n && s[j] != '\n') {
          if (s[j] == '\\') {
            if (at(j + 1) == '\n') break;
            j += 2;
            continue;
          }
          if (s[j] == '[') in_class = true;
          else if (s[j] == ']') in_class = false;
          else if (s[j] == '/' && !in_class) {
            closed = true;
            break;
          }
          ++j;
        }
        if (closed) {
          i = j + 1;
          last_sig = '"';
          last_word.clear();
          continue;
        }
      }
      last_sig = '/';
      last_word.clear();
      ++i;
      continue;
    }
    if (c == '"') {
      if (kind == Kind::c_family && at(i + 1) == '"' && at(i + 2) == '"') {
        std::size_t end = s.find("\"\"\"", i + 3);
        end = end == std::string_view::npos ? n : end + 3;
        line += static_cast<std::size_t>(std::count(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(end), '\n'));
        i = end;
        last_sig = '"';
        last_word.clear();
        continue;
      }
      if (kind == Kind::c_family && i > 0 && s[i - 1] == '@') {
        std::size_t j = i + 1;
        while (j < n) {
          if (s[j] == '\n') ++line;
          if (s[j] == '"') {
            if (at(j + 1) == '"') {
              j += 2;
              continue;
            }
            ++j;
            break;
          }
          ++j;
        }
        i = std::min(j, n);
        last_sig = '"';
        last_word.clear();
        continue;
      }
      skip_quoted('"', kind == Kind::rust || kind == Kind::style);
      continue;
    }
    if (c == '\'') {
      if (kind == Kind::script || kind == Kind::style) {
        skip_quoted('\'', kind == Kind::style);
        continue;
      }
      if (kind == Kind::c_family || kind == Kind::go) {
        if (auto close = char_literal_end(i + 1, i + 11)) {
          i = *close + 1;
          last_sig = '"';
          last_word.clear();
          continue;
        }
      } else if (kind == Kind::rust) {
        if (at(i + 1) == '\\') {
          if (auto close = char_literal_end(i + 2, i + 13)) {
            i = *close + 1;
            last_sig = '"';
            last_word.clear();
            continue;
          }
        } else {
          const std::size_t next = util::utf8::next_boundary(s, i + 1);
          if (next < n && s[next] == '\'') {
            i = next + 1;
            last_sig = '"';
            last_word.clear();
            continue;
          }
        }
      }
      last_sig = '\'';  // an ordinary character (a lifetime, an apostrophe)
      last_word.clear();
      ++i;
      continue;
    }
    if (kind == Kind::rust && c == 'r') {
      const bool starts = i == 0 || !is_ident(s[i - 1]) || (s[i - 1] == 'b' && (i < 2 || !is_ident(s[i - 2])));
      std::size_t j = i + 1;
      while (j < n && s[j] == '#') ++j;
      if (starts && at(j) == '"') {
        const std::string closing = "\"" + std::string(j - i - 1, '#');
        std::size_t end = s.find(closing, j + 1);
        end = end == std::string_view::npos ? n : end + closing.size();
        line += static_cast<std::size_t>(std::count(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(end), '\n'));
        i = end;
        last_sig = '"';
        last_word.clear();
        continue;
      }
    }
    if (kind == Kind::go && c == '`') {
      std::size_t end = s.find('`', i + 1);
      end = end == std::string_view::npos ? n : end + 1;
      line += static_cast<std::size_t>(std::count(s.begin() + static_cast<long>(i), s.begin() + static_cast<long>(end), '\n'));
      i = end;
      last_sig = '"';
      last_word.clear();
      continue;
    }
    if (kind == Kind::script && c == '`') {
      in_template = true;
      ++i;
      continue;
    }
    if (c == '(' || c == '[' || c == '{' || c == ')' || c == ']' || c == '}') {
      if (c == '}' && !templates.empty() && curly_depth == templates.back()) {
        templates.pop_back();
        in_template = true;
        ++i;
        continue;
      }
      if (c == '{') ++curly_depth;
      if (c == '}') --curly_depth;
      on_bracket(c, line);
      last_sig = c;
      last_word.clear();
      ++i;
      continue;
    }
    if (is_ident(c)) {
      std::size_t j = i;
      while (j < n && is_ident(s[j])) ++j;
      // Rust's raw strings begin inside what looks like an identifier
      // ("r#", "br\""); let the next round see the 'r'.
      if (kind == Kind::rust) {
        for (std::size_t k = i; k < j; ++k) {
          if (s[k] == 'r' && (k == i || (s[k - 1] == 'b' && k == i + 1)) && (at(k + 1) == '"' || at(k + 1) == '#')) {
            j = k;
            break;
          }
        }
        if (j == i) j = i + 1;
      }
      last_word.assign(s.substr(i, j - i));
      last_sig = s[j - 1];
      i = j;
      continue;
    }
    last_sig = c;
    last_word.clear();
    ++i;
  }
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
  if (!message) return std::nullopt;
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

std::optional<std::string> bracket_check(std::string_view text, Kind kind, std::string_view tool, const json& args) {
  if (tool == "edit") {
    std::vector<std::pair<std::string, std::string>> pairs;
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

std::optional<RunOutput> run_with_limit(const std::string& program, const std::vector<std::string>& args,
                                        const fs::path& cwd, std::chrono::milliseconds limit,
                                        std::chrono::milliseconds poll) {
  platform::SpawnOptions opts = tools::process::new_command(program);
  tools::process::add_args(opts, args);
  tools::process::strip_secret_env(opts);
  opts.cwd = cwd;
  opts.in = platform::StdioMode::null;
  opts.out = platform::StdioMode::pipe;
  opts.err = platform::StdioMode::pipe;
  opts.track_tree = true;
  auto spawned = platform::spawn(opts);
  if (!spawned) return std::nullopt;
  platform::Child child = std::move(*spawned);
  const pid_t pid = child.pid();

  RunOutput result;
  auto reader = [](platform::UniqueFd fd, std::string* into) {
    char buf[8192];
    while (true) {
      ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (into->size() < kMaxCapture) into->append(buf, std::min<std::size_t>(static_cast<std::size_t>(got), kMaxCapture - into->size()));
    }
  };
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
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCheckedBytes) return std::nullopt;
    auto bytes = platform::read_file(*resolved, kMaxCheckedBytes);
    if (!bytes || !util::utf8::is_valid(*bytes)) return std::nullopt;

    std::string ext = resolved->extension().string();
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
      problem = verdict ? *verdict : bracket_check(*bytes, Kind::script, tool, args);
    } else if (auto kind = kind_for_extension(ext)) {
      problem = bracket_check(*bytes, *kind, tool, args);
    }
    if (!problem) return std::nullopt;
    return fmt::format("check: {} {}. Fix this before going on.", arg, *problem);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tarnwick::editcheck
