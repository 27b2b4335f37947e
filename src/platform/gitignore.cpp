/*
 * Decides whether a path is ignored under .ignore files, .gitignore files, a repository's
 * info/exclude and git's global excludes file. Each file is parsed into a numbered pattern list,
 * where the highest-numbered pattern that fits gives the answer. The matcher loads what lies above
 * its root when it is built, then keeps a stack of levels that a walk pushes and pops as it enters
 * and leaves folders. A decision searches the stack from the innermost level outwards, then the
 * exclude file, then the global one, so the folders on the stack must be those that contain the
 * path asked about.
 */
#include "platform/gitignore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/fs.h"
#include "util/ascii.h"

namespace tarnwick::platform {
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// wildmatch

namespace {

// The two abort codes cut backtracking short. kAbortAll means that no star further left can help,
// because the text ran out or the pattern is malformed. kAbortToStarStar means that a single star
// hit a slash, so only a star that may cross slashes can still succeed.
enum WildResult { kMatch = 0, kNoMatch = 1, kAbortAll = -1, kAbortToStarStar = -2 };

using Byte = unsigned char;

// Tests one byte against a named class by ASCII ranges, independent of the locale. `known` tells
// an unknown class name apart from a byte that is simply not in the class.
bool in_class(std::string_view cls, Byte c, bool* known) {
  *known = true;
  bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z', digit = c >= '0' && c <= '9';
  if (cls == "alnum") return upper || lower || digit;
  if (cls == "alpha") return upper || lower;
  if (cls == "blank") return c == ' ' || c == '\t';
  if (cls == "cntrl") return c < 0x20 || c == 0x7f;
  if (cls == "digit") return digit;
  if (cls == "graph") return c > 0x20 && c < 0x7f;
  if (cls == "lower") return lower;
  if (cls == "print") return c >= 0x20 && c < 0x7f;
  if (cls == "punct") return c > 0x20 && c < 0x7f && !(upper || lower || digit);
  if (cls == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (cls == "upper") return upper;
  if (cls == "xdigit") return digit || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  *known = false;
  return false;
}

// Holds what stays fixed during one match: the pattern's bounds, the end of the text and the mode.
// `run` calls itself with positions inside these bounds.
struct Wild {
  const Byte* ps;  // pattern start (for "is this ** at the start")
  const Byte* pe;
  const Byte* te;
  bool pathname;

  // Gives 0 past the end, so the code can look one character ahead without a bounds check of its
  // own.
  Byte pch(const Byte* p) const { return p < pe ? *p : 0; }

  const Byte* find_slash(const Byte* t) const {
    return static_cast<const Byte*>(std::memchr(t, '/', static_cast<size_t>(te - t)));
  }

  // Matches the pattern from `p` against the whole text from `t`. Each turn uses up one pattern
  // item and one text byte; a star instead tries the rest of the pattern at successive text
  // positions by recursion.
  int run(const Byte* p, const Byte* t) const {
    for (; p < pe; ++t, ++p) {
      Byte p_ch = *p;
      // With the text used up, only a star can still match, as it may stand for nothing.
      if (t >= te && p_ch != '*') return kAbortAll;
      Byte t_ch = t < te ? *t : 0;
      switch (p_ch) {
        case '\\':
          ++p;
          if (p >= pe) return kNoMatch;  // a trailing backslash matches nothing
          // The escaped character is compared as it is, so "\*" matches only a star.
          if (t_ch != *p) return kNoMatch;
          continue;
        default:
          if (t_ch != p_ch) return kNoMatch;
          continue;
        case '?':
          // In pathname mode a slash has to be matched by a slash in the pattern or by a "**" that
          // stands as a whole component.
          if (pathname && t_ch == '/') return kNoMatch;
          continue;
        case '*': {
          bool match_slash;
          if (pch(p + 1) == '*') {
            const Byte* before = p;  // the first star
            ++p;
            while (pch(p + 1) == '*') ++p;
            ++p;  // past the stars
            bool at_start = before == ps || before[-1] == '/';
            bool at_end = p >= pe || *p == '/' || (*p == '\\' && pch(p + 1) == '/');
            if (at_start && at_end) {
              // "**/" may stand for no folder at all.
              if (p < pe && *p == '/' && run(p + 1, t) == kMatch) return kMatch;
              match_slash = true;
            } else {
              // Here the run of stars acts as a single star, which crosses slashes only outside
              // pathname mode.
              match_slash = !pathname;
            }
          } else {
            ++p;
            match_slash = !pathname;
          }
          if (p >= pe) {
            // A trailing "**" takes everything; a trailing "*" only the
            // rest of this component.
            if (!match_slash && find_slash(t)) return kNoMatch;
            return kMatch;
          }
          if (!match_slash && *p == '/') {
            // One star then a slash: the star takes the rest of this
            // component; the loop's step consumes both slashes.
            const Byte* slash = find_slash(t);
            if (!slash) return kNoMatch;
            t = slash;
            break;
          }
          // Tries each length of the star, shortest first, by matching the rest of the pattern
          // from each text position.
          for (; t < te; ++t) {
            int r = run(p, t);
            if (r != kNoMatch) {
              // A single star passes on a match and both aborts. A star that crosses slashes goes
              // on after kAbortToStarStar, because starting beyond that slash may still work.
              if (!match_slash || r != kAbortToStarStar) return r;
            } else if (!match_slash && *t == '/') {
              // The star may not take this slash. With "a*b" against "a/b" in pathname mode, "b"
              // fails at the slash and the search ends here.
              return kAbortToStarStar;
            }
          }
          return kAbortAll;
        }
        case '[': {
          ++p;
          p_ch = pch(p);
          // "^" and "!" both negate when they come first in the brackets.
          if (p_ch == '^') p_ch = '!';
          bool negated = p_ch == '!';
          if (negated) {
            ++p;
            p_ch = pch(p);
          }
          Byte prev_ch = 0;
          bool matched = false;
          // The closing "]" is tested only after the first member, so in "[]a]" the first "]" is
          // an ordinary member and the set holds "]" and "a".
          do {
            if (p >= pe) return kAbortAll;
            if (p_ch == '\\') {
              ++p;
              if (p >= pe) return kAbortAll;
              p_ch = *p;
              if (t_ch == p_ch) matched = true;
            } else if (p_ch == '-' && prev_ch && p + 1 < pe && p[1] != ']') {
              ++p;
              p_ch = *p;
              if (p_ch == '\\') {
                ++p;
                if (p >= pe) return kAbortAll;
                p_ch = *p;
              }
              // `prev_ch` is the lower bound, already tested as a member of its own: in "[a-c]",
              // "a" was read first and this line accepts "a" to "c". A "-" that is first, last or
              // right after a range or class is literal.
              if (t_ch <= p_ch && t_ch >= prev_ch) matched = true;
              p_ch = 0;  // a range cannot start a range
            } else if (p_ch == '[' && pch(p + 1) == ':') {
              const Byte* s = p + 2;
              const Byte* q = s;
              while (q < pe && *q != ']') ++q;
              if (q >= pe) return kAbortAll;
              // For "[:alpha:]", `s` is at the first "a" and `q` at the "]" after the colon, so
              // the name below is the 5 characters between the colons. The length test covers
              // "[:]", where the only colon is the opening one.
              if (q - s - 1 < 0 || q[-1] != ':') {
                // No ":]": the "[" is an ordinary member.
                p_ch = '[';
                if (t_ch == p_ch) matched = true;
                // In a do-while loop, continue goes to the loop condition, which steps past the
                // "[" only; the ":" after it is then read as a normal member.
                continue;
              }
              bool known = false;
              std::string_view cls(reinterpret_cast<const char*>(s), static_cast<size_t>(q - s - 1));
              if (in_class(cls, t_ch, &known)) matched = true;
              if (!known) return kAbortAll;
              p = q;
              p_ch = 0;
            } else if (t_ch == p_ch) {
              matched = true;
            }
          } while (prev_ch = p_ch, ++p, (p_ch = pch(p)) != ']');
          // In pathname mode a set never matches a slash, not even a negated set such as "[!a]".
          if (matched == negated || (pathname && t_ch == '/')) return kNoMatch;
          continue;
        }
      }
    }
    // The pattern is used up, so the match holds only if the text is too.
    return t < te ? kNoMatch : kMatch;
  }
};

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool pathname) {
  auto* ps = reinterpret_cast<const Byte*>(pattern.data());
  auto* ts = reinterpret_cast<const Byte*>(text.data());
  Wild w{ps, ps + pattern.size(), ts + text.size(), pathname};
  return w.run(ps, ts) == kMatch;
}

// ---------------------------------------------------------------------------
// IgnoreFile

namespace {

// Drops trailing blanks unless escaped with a backslash.
void trim_trailing_spaces(std::string& s) {
  // Start of the current run of blanks, or npos when the last character seen is not a plain blank.
  // For "a\" and two blanks, the escaped blank resets it and only the second is cut. Only the
  // space character counts, so tabs stay.
  size_t last_space = std::string::npos;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ' ') {
      if (last_space == std::string::npos) last_space = i;
    } else if (c == '\\') {
      ++i;
      if (i >= s.size()) return;
      last_space = std::string::npos;
    } else {
      last_space = std::string::npos;
    }
  }
  if (last_space != std::string::npos) s.resize(last_space);
}

// A backslash counts as a wildcard because an escaped name must go through wildmatch to lose its
// backslashes; it would never equal a real name in the lookup table.
bool has_wildcard(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

}  // namespace

IgnoreFile IgnoreFile::parse(std::string_view text) {
  IgnoreFile out;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Drops the "\r" of a CRLF line end before the tests below; otherwise "build/" would not be
    // seen to end in a slash.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (raw.empty() || raw[0] == '#') continue;
    std::string line(raw);
    // Has to run before the trailing slash is looked for, so that "build/ " still becomes a
    // pattern for folders only.
    trim_trailing_spaces(line);
    IgnorePattern pat;
    std::string_view p = line;
    if (!p.empty() && p[0] == '!') {
      pat.negated = true;
      p.remove_prefix(1);
    }
    if (!p.empty() && p.back() == '/') {
      pat.dir_only = true;
      p.remove_suffix(1);
    }
    if (p.empty()) continue;
    // Tested after the trailing slash is gone and before the leading one goes. "build/" therefore
    // matches by name at any depth, while "/build" is tied to the ignore file's own folder and
    // stored as "build".
    pat.basename = p.find('/') == std::string_view::npos;
    if (!pat.basename && p[0] == '/') p.remove_prefix(1);
    if (p.empty()) continue;
    pat.glob = std::string(p);
    pat.literal = !has_wildcard(pat.glob);
    auto index = static_cast<uint32_t>(out.patterns_.size());
    // Plain names go into a table, so a lookup replaces a glob test per pattern. Both lists get
    // their indexes in file order, and match relies on that to search from the back.
    if (pat.basename && pat.literal) {
      out.by_name_[pat.glob].push_back(index);
    } else {
      out.others_.push_back(index);
    }
    out.patterns_.push_back(std::move(pat));
  }
  return out;
}

// The last fitting pattern wins. With "*.log" as 0 and "!keep.log" as 1, the table gives 1 for
// keep.log, pattern 0 is not tried, and the result is included. `rel` is the path from the ignore
// file's folder and `name` its last component.
IgnoreMatch IgnoreFile::match(std::string_view rel, std::string_view name, bool is_dir) const {
  long best = -1;
  if (!by_name_.empty()) {
    auto it = by_name_.find(name);
    if (it != by_name_.end()) {
      for (auto k = it->second.rbegin(); k != it->second.rend(); ++k) {
        if (!patterns_[*k].dir_only || is_dir) {
          best = *k;
          break;
        }
      }
    }
  }
  // Goes backwards and stops at the index the table gave, since an earlier pattern could not
  // override it.
  for (auto k = others_.rbegin(); k != others_.rend() && static_cast<long>(*k) > best; ++k) {
    const IgnorePattern& pat = patterns_[*k];
    if (pat.dir_only && !is_dir) continue;
    // A pattern without a slash sees the last component alone; one with a slash sees the whole
    // relative path, with slashes kept significant.
    bool hit = pat.basename ? wildmatch(pat.glob, name, false) : wildmatch(pat.glob, rel, true);
    if (hit) {
      best = *k;
      break;
    }
  }
  if (best < 0) return IgnoreMatch::none;
  return patterns_[static_cast<size_t>(best)].negated ? IgnoreMatch::included : IgnoreMatch::ignored;
}

// ---------------------------------------------------------------------------
// git config and the global excludes file

IgnoreEnv IgnoreEnv::from_process() {
  // An unset variable leaves its field as it is; the code that uses these fields treats an empty
  // one as unset.
  IgnoreEnv env;
  if (const char* v = std::getenv("HOME")) env.home = v;
  if (const char* v = std::getenv("XDG_CONFIG_HOME")) env.xdg_config_home = v;
  if (const char* v = std::getenv("GIT_CONFIG_GLOBAL")) env.git_config_global = v;
  return env;
}

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_alnum(char c) { return is_alpha(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// A small reader of git's config syntax, enough to find one value.
class ConfigReader {
 public:
  explicit ConfigReader(std::string_view text) : s_(text) {}

  // Calls on_value(section, has_subsection, key, value) for each entry with
  // a value. Stops quietly at the first malformed line.
  template <class F>
  void read(F&& on_value) {
    // Line ends have no special role between entries, so a key may follow its header on the same
    // line, as in "[core] key = value". Values reported before a malformed line stand.
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (is_blank(c) || c == '\n') {
        ++i_;
      } else if (c == '#' || c == ';') {
        skip_line();
      } else if (c == '[') {
        if (!header()) return;
      } else if (is_alpha(c)) {
        size_t start = i_;
        while (i_ < s_.size() && (is_alnum(s_[i_]) || s_[i_] == '-')) ++i_;
        std::string key = util::ascii_lower(s_.substr(start, i_ - start));
        while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
        if (i_ < s_.size() && s_[i_] == '=') {
          ++i_;
          auto value = parse_value();
          if (!value) return;
          on_value(section_, has_sub_, key, *value);
        } else if (i_ >= s_.size() || s_[i_] == '\n' || s_[i_] == '#' || s_[i_] == ';') {
          skip_line();  // a bare key is a boolean "true"; not a path
        } else {
          return;
        }
      } else {
        return;
      }
    }
  }

 private:
  void skip_line() {
    while (i_ < s_.size() && s_[i_] != '\n') ++i_;
  }

  bool header() {
    ++i_;  // '['
    // Reads "[name]", "[name.sub]" or "[name "sub"]". The subsection's text is not kept, only the
    // fact that there is one.
    size_t start = i_;
    while (i_ < s_.size() && (is_alnum(s_[i_]) || s_[i_] == '-' || s_[i_] == '.')) ++i_;
    std::string name = util::ascii_lower(s_.substr(start, i_ - start));
    has_sub_ = false;
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      // "[section.sub]" is the old form of a subsection.
      if (auto dot = name.find('.'); dot != std::string::npos) {
        has_sub_ = true;
        name.resize(dot);
      }
      section_ = name;
      return !section_.empty();
    }
    if (i_ >= s_.size() || !is_blank(s_[i_])) return false;
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    while (i_ < s_.size() && s_[i_] != '"') {
      if (s_[i_] == '\n') return false;
      // Steps over the escaped character as well, so an escaped quote does not end the subsection
      // name.
      if (s_[i_] == '\\') ++i_;
      ++i_;
    }
    if (i_ >= s_.size()) return false;
    ++i_;  // closing quote
    if (i_ >= s_.size() || s_[i_] != ']') return false;
    ++i_;
    section_ = name;
    has_sub_ = true;
    return !section_.empty();
  }

  // Reads from after the "=" to the end of the line and uses up the newline. None means malformed:
  // an open quote at the end of the line or text, or an unknown escape.
  std::optional<std::string> parse_value() {
    std::string v;
    bool quote = false, comment = false;
    // Counts unquoted blanks that are held back until another character follows. Blanks inside the
    // value survive, as plain spaces, while leading and trailing ones disappear.
    size_t spaces = 0;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\r' && i_ < s_.size() && s_[i_] == '\n') continue;
      if (c == '\n') {
        if (quote) return std::nullopt;
        return v;
      }
      if (comment) continue;
      if (is_blank(c) && !quote) {
        if (!v.empty()) ++spaces;
        continue;
      }
      if (!quote && (c == ';' || c == '#')) {
        comment = true;
        continue;
      }
      v.append(spaces, ' ');
      spaces = 0;
      if (c == '\\') {
        if (i_ >= s_.size()) return std::nullopt;
        char e = s_[i_++];
        // Folds an escaped CRLF into an escaped newline, so both continue the value on the next
        // line.
        if (e == '\r' && i_ < s_.size() && s_[i_] == '\n') e = s_[i_++];
        switch (e) {
          case '\n': continue;
          case 't': v += '\t'; break;
          case 'b': v += '\b'; break;
          case 'n': v += '\n'; break;
          case '\\': case '"': v += e; break;
          default: return std::nullopt;
        }
        continue;
      }
      if (c == '"') {
        quote = !quote;
        continue;
      }
      v += c;
    }
    if (quote) return std::nullopt;
    return v;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string section_;
  bool has_sub_ = false;
};

std::optional<std::string> read_small_file(const fs::path& p, size_t cap) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, which the regular-file test then turns away.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > cap) return std::nullopt;
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked again while reading, as the file may have grown since fstat.
    if (out.size() > cap) return std::nullopt;
  }
  return out;
}

// Ignore files larger than this are taken as absent (as git does with its
// own, larger, limit): a runaway file must not stall every walk.
constexpr size_t kMaxIgnoreFile = 16u << 20;

// Takes ownership of `fd` and closes it on every path. An unreadable, oversized or pattern-free
// file gives none, so a decision has nothing to search there.
std::optional<IgnoreFile> load_ignore_fd(int fd) {
  UniqueFd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxIgnoreFile)
    return std::nullopt;
  std::string text;
  text.reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > kMaxIgnoreFile) return std::nullopt;
  }
  IgnoreFile f = IgnoreFile::parse(text);
  if (f.empty()) return std::nullopt;
  return f;
}

// In-tree ignore files are never read through a symlink.
std::optional<IgnoreFile> load_ignore_at(int dirfd, const char* name) {
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return load_ignore_fd(fd);
}

std::optional<IgnoreFile> load_ignore_path(const fs::path& p, bool nofollow) {
  // `nofollow` is set for ignore files in the folders above the root; the exclude file and the
  // user's global file may be symlinks.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | (nofollow ? O_NOFOLLOW : 0));
  if (fd < 0) return std::nullopt;
  return load_ignore_fd(fd);
}

std::string trim(std::string_view s) {
  while (!s.empty() && (is_blank(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return std::string(s);
}

// The git folder of the work tree at `folder`: ".git" itself, or the
// folder a ".git" file points to ("gitdir: ..."), as worktrees and
// submodules have. For a linked worktree the shared folder holds info/.
std::optional<fs::path> git_common_dir(const fs::path& folder) {
  fs::path dotgit = folder / ".git";
  struct stat st {};
  if (::lstat(dotgit.c_str(), &st) != 0) return std::nullopt;
  fs::path gitdir;
  if (S_ISDIR(st.st_mode)) {
    gitdir = dotgit;
  } else if (S_ISREG(st.st_mode)) {
    auto text = read_small_file(dotgit, 65536);
    if (!text || text->rfind("gitdir:", 0) != 0) return std::nullopt;
    // 7 is the length of "gitdir:". The trim removes the blank after it and the newline at the
    // end.
    fs::path target = trim(std::string_view(*text).substr(7));
    gitdir = target.is_absolute() ? target : folder / target;
  } else {
    return std::nullopt;
  }
  if (auto common = read_small_file(gitdir / "commondir", 65536)) {
    // A relative path in "commondir" counts from the git folder that holds it, not from the work
    // tree.
    fs::path c = trim(*common);
    return c.is_absolute() ? c : gitdir / c;
  }
  return gitdir;
}

std::optional<IgnoreFile> load_exclude(const fs::path& folder) {
  auto common = git_common_dir(folder);
  if (!common) return std::nullopt;
  return load_ignore_path(*common / "info" / "exclude", false);
}

std::optional<fs::path> expand_user_path(const std::string& value, const IgnoreEnv& env, const fs::path& base) {
  if (value.empty()) return std::nullopt;
  if (value[0] == '~') {
    size_t slash = value.find('/');
    // Takes the text between "~" and the slash: "~/x" gives an empty user, which means HOME, and
    // "~git/x" gives "git", which is looked up in the user database.
    std::string user = value.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
    std::string rest = slash == std::string::npos ? std::string() : value.substr(slash + 1);
    std::string home;
    if (user.empty()) {
      home = env.home;
    } else {
      struct passwd pw {};
      struct passwd* found = nullptr;
      std::vector<char> buf(16384);
      if (::getpwnam_r(user.c_str(), &pw, buf.data(), buf.size(), &found) == 0 && found) home = found->pw_dir;
    }
    if (home.empty()) return std::nullopt;
    return rest.empty() ? fs::path(home) : fs::path(home) / rest;
  }
  fs::path p(value);
  // A relative value is resolved against `base`, which the matcher sets to the repository's top
  // folder, or to its root outside a repository.
  return p.is_absolute() ? p : base / p;
}

}  // namespace

// The last entry wins when a key is repeated. Names are compared in lower case, and entries under
// a subsection do not count for the plain section.
std::optional<std::string> git_config_value(std::string_view text, std::string_view section, std::string_view key) {
  std::string want_section = util::ascii_lower(section), want_key = util::ascii_lower(key);
  std::optional<std::string> result;
  ConfigReader(text).read([&](const std::string& sec, bool has_sub, const std::string& k, const std::string& v) {
    if (!has_sub && sec == want_section && k == want_key) result = v;
  });
  return result;
}

std::optional<fs::path> global_excludes_path(const IgnoreEnv& env, const fs::path& base) {
  std::vector<fs::path> configs;
  // GIT_CONFIG_GLOBAL replaces both usual files rather than adding to them.
  if (!env.git_config_global.empty()) {
    configs.emplace_back(env.git_config_global);
  } else {
    if (!env.xdg_config_home.empty()) {
      configs.push_back(fs::path(env.xdg_config_home) / "git" / "config");
    } else if (!env.home.empty()) {
      configs.push_back(fs::path(env.home) / ".config" / "git" / "config");
    }
    if (!env.home.empty()) configs.push_back(fs::path(env.home) / ".gitconfig");
  }
  std::optional<std::string> value;
  for (const auto& c : configs) {
    auto text = read_small_file(c, 4u << 20);
    if (!text) continue;
    // A later file overrides an earlier one, so ~/.gitconfig, pushed last, wins over the XDG file.
    if (auto v = git_config_value(*text, "core", "excludesfile")) value = v;
  }
  // An empty setting falls through to the default locations. One that is set but cannot be
  // expanded gives none, without trying them.
  if (value && !value->empty()) return expand_user_path(*value, env, base);
  if (!env.xdg_config_home.empty()) return fs::path(env.xdg_config_home) / "git" / "ignore";
  if (!env.home.empty()) return fs::path(env.home) / ".config" / "git" / "ignore";
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// IgnoreMatcher

struct IgnoreMatcher::Level {
  // Kept apart from `gitignore` because this one applies across repository borders and is asked
  // first within its level.
  std::optional<IgnoreFile> ignore;
  std::optional<IgnoreFile> gitignore;
  size_t base_len = 0;  // this folder's prefix length in scratch_
  int repo = -1;        // index in repos_, -1 outside any repository
  // Tells leave_dir to drop the repository along with this level.
  bool starts_repo = false;
};

// One entry per repository that the current position lies in, outermost first; levels refer to it
// by index.
struct IgnoreMatcher::Repo {
  std::optional<IgnoreFile> exclude;
  size_t top_len = 0;  // the work tree's prefix length in scratch_
};

IgnoreMatcher::IgnoreMatcher(const fs::path& root, const IgnoreEnv& env) : root_(root) {
  std::error_code ec;
  fs::path canon = fs::canonical(root, ec);
  // Used when the root cannot be resolved, for instance because it does not exist; symlinks then
  // stay unresolved.
  if (ec) canon = fs::absolute(root, ec).lexically_normal();

  // The enclosing repository's top folder, if any.
  std::optional<fs::path> top;
  // Climbs until a folder has ".git", which may be a file in a worktree or submodule, or until a
  // folder is its own parent.
  for (fs::path d = canon;; d = d.parent_path()) {
    struct stat st {};
    if (::lstat((d / ".git").c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))) {
      top = d;
      break;
    }
    if (d == d.parent_path() || d.empty()) break;
  }

  // The folders above the root whose ignore files apply, outermost first.
  std::vector<fs::path> above;
  // When the root is itself the top of a repository, nothing above it applies, and enter_dir adds
  // that repository later.
  if (top != canon && canon != canon.parent_path()) {
    for (fs::path d = canon.parent_path();; d = d.parent_path()) {
      above.push_back(d);
      // Inside a repository the climb ends at its top folder; outside one it goes on to the file
      // system's root.
      if ((top && d == *top) || d == d.parent_path() || d.empty()) break;
    }
    std::reverse(above.begin(), above.end());
  }

  if (!above.empty()) {
    // With the repository at /w/p and the root at /w/p/sub/x, the prefix becomes "sub/x/". Paths
    // given relative to the root are then measured from the outermost folder that applies.
    fs::path rel = canon.lexically_relative(above.front());
    prefix_ = rel.generic_string();
    if (prefix_ == ".") prefix_.clear();
    if (!prefix_.empty()) prefix_ += '/';
    if (top && above.front() == *top) repos_.push_back(Repo{load_exclude(*top), 0});
    for (const auto& d : above) {
      std::string base = d.lexically_relative(above.front()).generic_string();
      // The extra 1 is for the slash: in that example /w/p gets 0 and /w/p/sub gets 4, so cutting
      // 4 characters leaves a path relative to sub.
      size_t base_len = base == "." || base.empty() ? 0 : base.size() + 1;
      Level lv;
      lv.ignore = load_ignore_path(d / ".ignore", true);
      lv.gitignore = load_ignore_path(d / ".gitignore", true);
      lv.base_len = base_len;
      // At most one repository is known at this point, the enclosing one at index 0.
      lv.repo = repos_.empty() ? -1 : 0;
      levels_.push_back(std::move(lv));
    }
  }

  if (auto g = global_excludes_path(env, top ? *top : canon)) global_ = load_ignore_path(*g, false);
}

IgnoreMatcher::~IgnoreMatcher() = default;

// Call it once per folder, from the root down, before asking about the folder's entries. With the
// prefix "sub/" and `rel_dir` "a/b" the base length is 4 + 3 + 1 = 8, so "sub/a/b/c.txt" is cut to
// "c.txt".
void IgnoreMatcher::enter_dir(int dirfd, std::string_view rel_dir, const DirMarkers& markers) {
  Level lv;
  lv.base_len = prefix_.size() + (rel_dir.empty() ? 0 : rel_dir.size() + 1);
  // A folder belongs to its parent's repository unless its own ".git" starts a new one.
  lv.repo = levels_.empty() ? -1 : levels_.back().repo;
  if (markers.has_git) {
    fs::path folder = rel_dir.empty() ? root_ : root_ / fs::path(std::string(rel_dir));
    repos_.push_back(Repo{load_exclude(folder), lv.base_len});
    lv.repo = static_cast<int>(repos_.size()) - 1;
    lv.starts_repo = true;
  }
  if (markers.has_ignore) lv.ignore = load_ignore_at(dirfd, ".ignore");
  if (markers.has_gitignore) lv.gitignore = load_ignore_at(dirfd, ".gitignore");
  levels_.push_back(std::move(lv));
}

void IgnoreMatcher::enter_dir_at(std::string_view rel_dir) {
  fs::path folder = rel_dir.empty() ? root_ : root_ / fs::path(std::string(rel_dir));
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DirMarkers m;
  if (fd >= 0) {
    struct stat st {};
    m.has_git = ::fstatat(fd, ".git", &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode));
    m.has_ignore = ::fstatat(fd, ".ignore", &st, AT_SYMLINK_NOFOLLOW) == 0;
    m.has_gitignore = ::fstatat(fd, ".gitignore", &st, AT_SYMLINK_NOFOLLOW) == 0;
  }
  // Called even when the open failed, so that the folder still has a level for leave_dir to
  // remove.
  enter_dir(fd, rel_dir, m);
  if (fd >= 0) ::close(fd);
}

void IgnoreMatcher::leave_dir() {
  if (levels_.empty()) return;
  // The flag lives in the level, so the repository has to go before the level does. Calls must
  // pair with enter_dir, because the levels from above the root lie on the same stack.
  if (levels_.back().starts_repo) repos_.pop_back();
  levels_.pop_back();
}

IgnoreMatch IgnoreMatcher::decide(std::string_view rel, bool is_dir) const {
  // `full` points into this shared buffer, which each call overwrites even though the method is
  // const, so calls on one matcher must not overlap.
  scratch_.assign(prefix_);
  scratch_.append(rel);
  std::string_view full = scratch_;
  size_t slash = rel.rfind('/');
  std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
  int repo = levels_.empty() ? -1 : levels_.back().repo;
  for (auto it = levels_.rbegin(); it != levels_.rend(); ++it) {
    // Skips a level whose folder prefix is longer than the path; substr would throw for it.
    if (it->base_len > full.size()) continue;
    std::string_view sub = full.substr(it->base_len);
    if (it->ignore) {
      if (auto m = it->ignore->match(sub, name, is_dir); m != IgnoreMatch::none) return m;
    }
    // A .gitignore counts only within the innermost repository, so an outer repository's rules do
    // not reach into a nested one.
    if (it->gitignore && it->repo == repo) {
      if (auto m = it->gitignore->match(sub, name, is_dir); m != IgnoreMatch::none) return m;
    }
  }
  // Outside a repository, patterns in the global file are matched relative to the matcher's root;
  // inside one, relative to the work tree's top.
  size_t top_len = prefix_.size();
  if (repo >= 0) {
    const Repo& r = repos_[static_cast<size_t>(repo)];
    top_len = r.top_len;
    if (r.exclude) {
      if (auto m = r.exclude->match(full.substr(top_len), name, is_dir); m != IgnoreMatch::none) return m;
    }
  }
  // The clamp keeps substr from throwing when the path is shorter than the top folder's prefix.
  if (global_) return global_->match(full.substr(std::min(top_len, full.size())), name, is_dir);
  return IgnoreMatch::none;
}

bool IgnoreMatcher::ignored(std::string_view rel, bool is_dir) const {
  // An explicit re-include and the absence of a matching rule both count as not ignored here.
  return decide(rel, is_dir) == IgnoreMatch::ignored;
}

Result<bool> path_is_ignored(const fs::path& root, std::string_view rel, bool is_dir, const IgnoreEnv& env) {
  struct stat st {};
  if (::stat(root.c_str(), &st) != 0) return fail("checking {}: {}", root.string(), std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return fail("checking {}: not a folder", root.string());
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  // An empty path means the root itself, which is never reported as ignored.
  if (rel.empty()) return false;
  IgnoreMatcher m(root, env);
  m.enter_dir_at("");
  size_t pos = 0;
  while ((pos = rel.find('/', pos)) != std::string_view::npos) {
    std::string_view dir = rel.substr(0, pos);
    // An ignored folder settles the answer for everything below it, so a later "!" rule cannot
    // bring back a file inside. For "a/b/c.txt" the loop asks about "a", enters it, asks about
    // "a/b", enters that, and the last line asks about the file itself.
    if (m.ignored(dir, true)) return true;
    m.enter_dir_at(dir);
    ++pos;
  }
  return m.ignored(rel, is_dir);
}

}  // namespace tarnwick::platform
