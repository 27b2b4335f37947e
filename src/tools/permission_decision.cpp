/*
 * Decides a tool call in layers: policy rules in order, then the tool's default, then remembered
 * answers, with the permission mode applied last by a separate call. A bash command is first cut
 * into parts, and each part is decided as a command of its own; one deny settles the whole line,
 * and an exact remembered answer for the whole line can turn an ask into an allow. Redirects,
 * risky git and find forms and addresses that carry data are tested separately, so that a broad
 * allow does not cover them. The policy and the lookup arrive through the context, whose policy
 * pointer must be set.
 */
#include "tools/permission_decision.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <array>
#include <memory>

#include "net/curl_shim.h"
#include "net/guarded_fetch.h"
#include "tools/workspace_paths.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::permissions {
namespace {

std::string join_key(std::string_view a, std::string_view b) {
  std::string k;
  k.reserve(a.size() + b.size() + 1);
  k += a;
  k += ':';
  k += b;
  return k;
}

// The function is tested before the call because calling an empty std::function throws; decide and
// check_call leave it empty.
bool is_remembered(const DecideContext& ctx, std::string_view tool, std::string_view pattern) {
  return ctx.remembered && ctx.remembered(tool, pattern);
}

// Accepts the flag alone or with an attached value: for "--exec" it takes "--exec=cmd" but not
// "--execute", where a 'u' follows instead of '='.
bool starts_with_eq(std::string_view word, std::string_view flag) {
  return word == flag || (word.size() > flag.size() && word.substr(0, flag.size()) == flag && word[flag.size()] == '=');
}

// A fixed ASCII set, independent of the locale; bytes of multi-byte UTF-8 characters never count
// as blank.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The views point into `s`, which must outlive them. Quotes are ordinary characters here, so a
// quoted "a b" yields two words, each with one quote still attached.
std::vector<std::string_view> ascii_words(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_blank(s[i])) ++i;
    std::size_t start = i;
    while (i < s.size() && !is_blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Splitter state: the part being read and whether it writes into a file.
struct Splitter {
  std::vector<CommandPart> parts;
  std::string part;
  bool redirects = false;

  // Blank text adds no part, so "a ;; b" gives two. The redirect flag is cleared with the text, or
  // one part's redirect would mark the next.
  void end_part() {
    auto t = util::utf8::trim(part);
    if (!t.empty()) parts.push_back(CommandPart{std::string(t), redirects});
    part.clear();
    redirects = false;
  }
};

bool redirect_target_stop(char c) {
  return is_blank(c) || c == '&' || c == ';' || c == '<' || c == '>' || c == '|';
}

// Compound statements span separators: "for x in a; do rm b; done" would be cut into pieces such
// as "do rm b", which no longer start with the program that runs. Only the first word counts, so
// "echo if" is still split.
bool gives_up_first_word(std::string_view part) {
  static constexpr std::array<std::string_view, 17> kCompound = {
      "if", "then", "elif", "else", "fi", "case", "esac", "for", "select",
      "while", "until", "do", "done", "function", "time", "coproc", "!"};
  auto words = ascii_words(part);
  if (words.empty()) return false;
  const std::string first = util::utf8::to_lower(words.front());
  for (auto w : kCompound)
    if (first == w) return true;
  return false;
}

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// The parts of a URL the approval check reads.
struct UrlParts {
  std::string scheme, host;
  bool carries_data = false;  // non-empty query, user name or password
};

// libcurl allocates the string, so it is copied and then released with curl_free. An absent part
// gives none, which keeps it distinct from an empty one.
std::optional<std::string> url_part(CURLU* u, CURLUPart part) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, 0) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  curl_free(out);
  return s;
}

std::optional<UrlParts> read_url(const std::string& text) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u) return std::nullopt;
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return std::nullopt;
  auto host = url_part(u.get(), CURLUPART_HOST);
  auto scheme = url_part(u.get(), CURLUPART_SCHEME);
  if (!host || host->empty() || !scheme) return std::nullopt;
  UrlParts p;
  p.scheme = util::ascii_lower(*scheme);
  p.host = *host;
  for (CURLUPart part : {CURLUPART_QUERY, CURLUPART_USER, CURLUPART_PASSWORD}) {
    auto v = url_part(u.get(), part);
    // A password counts as soon as it is present, even when empty; a query or user name must have
    // text.
    if (part == CURLUPART_PASSWORD ? v.has_value() : (v && !v->empty())) p.carries_data = true;
  }
  return p;
}

std::string slash_lower(std::string_view s) {
  std::string out = util::utf8::to_lower(s);
  for (auto& c : out)
    if (c == '\\') c = '/';
  return out;
}

bool rule_matches(const DecideContext& ctx, std::string_view pattern, std::string_view tool,
                  std::string_view subject) {
  if (path_tool(tool) && !ctx.workspace.empty()) return path_rule_matches(pattern, subject, ctx.workspace);
  return pattern_matches(pattern, subject, path_tool(tool));
}

}  // namespace

// One pass over the text, with `quote` holding the open quote character or 0. In the switch,
// `continue` means the character is fully handled, while `break` falls through to the append at
// the bottom. Quotes and backslashes stay in the text: `make && echo "a;b" > out` gives `make` and
// `echo "a;b" > out`, the second marked as redirecting.
std::optional<std::vector<CommandPart>> split_command(std::string_view s) {
  Splitter sp;
  char quote = 0;
  const std::size_t n = s.size();
  auto at = [&](std::size_t k) -> char { return k < n ? s[k] : '\0'; };
  std::size_t i = 0;
  while (i < n) {
    const char c = s[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
        sp.part += c;
        ++i;
        continue;
      }
      if (quote == '"') {
        // Double quotes still run substitutions, which would hide a command from the rules. Single
        // quotes expand nothing, so their content is not tested.
        if (c == '`' || (c == '$' && at(i + 1) == '(')) return std::nullopt;
        // The pair is taken together, so an escaped quote does not end the string.
        if (c == '\\' && i + 1 < n) {
          sp.part += c;
          sp.part += s[i + 1];
          i += 2;
          continue;
        }
      }
      sp.part += c;
      ++i;
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        sp.part += c;
        ++i;
        continue;
      case '$':
        // `$(` runs another command, and `$'` starts a string with escapes this quote tracking
        // does not follow. A plain `$HOME` is kept as text.
        if (at(i + 1) == '(' || at(i + 1) == '\'') return std::nullopt;
        break;
      case '(':
      case ')':
      case '`':
      case '{':
      case '}':
        return std::nullopt;
      case '<':
        // The body of a here-document would be read as further commands. A single '<' stays as
        // text, and `<(` is refused at its parenthesis.
        if (at(i + 1) == '<') return std::nullopt;
        break;
      case '>': {
        // Read on, the '|' of `>|` would be taken for a pipe and cut the redirect in two.
        if (at(i + 1) == '|') return std::nullopt;
        sp.part += '>';
        ++i;
        if (at(i) == '>') {
          sp.part += '>';
          ++i;
        }
        if (at(i) == '&') {
          // `2>&1` and `>&-` copy or close a descriptor and leave the flag alone; `>&out` names a
          // file and sets it.
          const char d = at(i + 1);
          const bool duplicates = (d >= '0' && d <= '9') || d == '-';
          if (!duplicates) sp.redirects = true;
        } else {
          // Looks ahead for the target without moving `i`. Only the exact text /dev/null is
          // exempt; a quoted or missing target sets the flag.
          std::size_t k = i;
          while (k < n && (s[k] == ' ' || s[k] == '\t')) ++k;
          std::size_t end = k;
          while (end < n && !redirect_target_stop(s[end])) ++end;
          if (s.substr(k, end - k) != "/dev/null") sp.redirects = true;
        }
        continue;  // the target is read on as ordinary text
      }
      case '&': {
        if (at(i + 1) == '&') {
          sp.end_part();
          i += 2;
          continue;
        }
        const char last = sp.part.empty() ? '\0' : sp.part.back();
        // Keeps `2>&1` and `&>log` whole, whereas the '&' in `sleep 5 & ls` ends a part.
        if (last == '<' || last == '>' || at(i + 1) == '>') break;  // part of a redirect
        sp.end_part();
        ++i;
        continue;
      }
      case '|':
        sp.end_part();
        i += (at(i + 1) == '|' || at(i + 1) == '&') ? 2 : 1;
        continue;
      case ';':
      case '\n':
      case '\r':
        sp.end_part();
        ++i;
        continue;
      case '\\':
        // A final backslash would continue onto a line that is not there. Otherwise the escaped
        // character is copied with it, so `a\;b` is not split.
        if (i + 1 >= n) return std::nullopt;
        sp.part += c;
        sp.part += s[i + 1];
        i += 2;
        continue;
      default:
        break;
    }
    sp.part += c;
    ++i;
  }
  // With a quote still open, separators after it were read as plain text, so the cuts cannot be
  // relied on.
  if (quote) return std::nullopt;
  sp.end_part();
  for (const auto& p : sp.parts)
    if (gives_up_first_word(p.text)) return std::nullopt;
  return std::move(sp.parts);
}

// Words lose their outer quotes and the program is reduced to its file name, so `/usr/bin/git` and
// `git.exe` are both treated as git.
bool risky_command(std::string_view command) {
  std::vector<std::string_view> words;
  for (auto w : ascii_words(command)) {
    while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
    words.push_back(w);
  }
  if (words.empty()) return false;
  std::string_view program = words.front();
  if (auto slash = program.find_last_of("/\\"); slash != std::string_view::npos) program.remove_prefix(slash + 1);
  if (program.size() >= 4 && program.substr(program.size() - 4) == ".exe") program.remove_suffix(4);
  const bool git = program == "git";
  const bool find = program == "find";

  // Index of git's subcommand; the words before it are global options. In `git -C dir log -c` it
  // is 3, so the last `-c` belongs to `log` and is not flagged, while in `git -c a=b log` the `-c`
  // at 1 is.
  std::size_t sub = words.size();
  if (git) {
    static constexpr std::array<std::string_view, 8> kTakesValue = {
        "-C", "-c", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix", "--attr-source"};
    std::size_t i = 1;
    while (i < words.size() && !words[i].empty() && words[i].front() == '-') {
      bool takes = false;
      for (auto f : kTakesValue)
        if (words[i] == f) takes = true;
      i += takes ? 2 : 1;
    }
    // An option that lacks its value steps past the end: `git -C` has two words but leaves `i` at
    // 3.
    sub = std::min(i, words.size());
  }
  // `-x` runs a command for rebase but means something else elsewhere, as in `git clean -x`, so it
  // counts only beside this word.
  bool has_rebase = false;
  for (auto w : words)
    if (w == "rebase") has_rebase = true;

  for (std::size_t j = 1; j < words.size(); ++j) {
    const auto w = words[j];
    if (starts_with_eq(w, "--exec")) return true;
    if (git) {
      // The two-character prefix also catches a value joined to the option, as in `-cname=value`.
      if (j < sub && (w.substr(0, 2) == "-c" || starts_with_eq(w, "--config-env") || starts_with_eq(w, "--exec-path")))
        return true;
      if (starts_with_eq(w, "--upload-pack") || starts_with_eq(w, "--receive-pack")) return true;
      if (w == "-x" && has_rebase) return true;
    }
    if (find && (w == "-exec" || w == "-execdir" || w == "-ok" || w == "-okdir" || w == "-delete")) return true;
  }
  return false;
}

bool url_needs_approval(std::string_view tool, std::string_view subject) {
  const bool navigate = tool == "browser_navigate";
  if (tool != "webfetch" && !navigate) return false;
  const std::string_view text = util::utf8::trim(subject);
  if (text.substr(0, 8) == "search: ") return false;
  auto url = read_url(std::string(text));
  if (!url) url = read_url("https://" + std::string(text));
  // Without libcurl no address parses; the browser does not need curl, so a
  // navigation must not skip its question for that reason.
  if (!url) return !net::load_curl_library().has_value();
  if (url->scheme != "http" && url->scheme != "https") return false;

  std::string host = url->host;
  // inet_pton does not accept the brackets a URL puts around an IPv6 address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // IPv6 zone id
  in_addr a4{};
  in6_addr a6{};
  const bool v4 = inet_pton(AF_INET, host.c_str(), &a4) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), &a6) == 1;
  if (v4 && reinterpret_cast<const unsigned char*>(&a4.s_addr)[0] == 127) return false;
  if (v6 && IN6_IS_ADDR_LOOPBACK(&a6)) return false;
  if (!v4 && !v6) {
    std::string name = util::ascii_lower(host);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || name == "localhost") return false;
    // ".localhost" is 10 characters long; the size test demands something in front of it.
    if (name.size() > 10 && name.substr(name.size() - 10) == ".localhost") return false;
  }
  // A page in the browser can reach private services the fetcher's address
  // guard would refuse; loopback stays allowed above for dev servers. Names
  // are not resolved inside a decision.
  if (navigate && (v4 || v6) && !net::is_global_ip(host)) return true;
  return url->carries_data;
}

// Works on the text alone: the path need not exist and links are not followed. With workspace /w,
// "src/../a.txt" is tried as "a.txt" and "/w/a.txt", and the workspace itself as ".".
bool path_rule_matches(std::string_view pattern, std::string_view subject, const std::filesystem::path& workspace) {
  namespace fs = std::filesystem;
  const fs::path given{std::string(subject)};
  const fs::path absolute = given.is_absolute() ? given : workspace / given;
  std::string relative;
  if (auto below = workspace_paths::relative_below(absolute.lexically_normal(), workspace.lexically_normal())) {
    relative = below->empty() ? std::string(".") : below->generic_string();
  } else {
    relative = std::string(subject);
  }
  const std::string p = slash_lower(pattern);
  return glob_match(p, slash_lower(relative), false) ||
         glob_match(p, slash_lower(absolute.lexically_normal().generic_string()), false);
}

// The first rule that matches both tool and subject settles the result, so rule order matters and
// later rules are not consulted. Defaults are reached only when no rule matches.
PermDecision decide_remembered(const DecideContext& ctx, std::string_view tool, std::string_view subject) {
  const PermissionPolicy& policy = *ctx.policy;
  for (const auto& rule : policy.rules) {
    if (!tool_matches(rule.tool, tool) || !rule_matches(ctx, rule.pattern, tool, subject)) continue;
    // An action that cannot be parsed becomes an ask, so a misspelt rule does not open anything.
    const PermAction action = parse_action(rule.action).value_or(PermAction::ask);
    PermDecision d{action, join_key(rule.tool, rule.pattern)};
    if (action == PermAction::deny) return d;
    if (action == PermAction::ask) {
      // "Always allow" stores the call's own (tool, subject). The rule's
      // glob pair is never looked up: a stored command that happens to read
      // like the rule's pattern would otherwise open every call it covers.
      if (!is_remembered(ctx, tool, subject)) return d;
      d.action = PermAction::allow;
    }
    // An allow for `git *` does not carry `git -c a=b log`: that asks under the call's own key
    // unless this exact command is remembered. A rule without a wildcard is taken at its word.
    if (tool == "bash" && has_wildcard(rule.pattern) && risky_command(subject) &&
        !is_remembered(ctx, tool, subject))
      return PermDecision{PermAction::ask, join_key(tool, subject)};
    d.action = PermAction::allow;
    return d;
  }
  PermDecision d{PermAction::ask, join_key(tool, subject)};
  for (const auto& [name, action] : policy.defaults) {
    if (!tool_matches(name, tool)) continue;
    if (action == PermAction::deny) {
      d.action = PermAction::deny;
      return d;
    }
    if (action == PermAction::allow && !url_needs_approval(tool, subject)) {
      d.action = PermAction::allow;
      return d;
    }
    // The first default for the tool is the only one used. An ask, or an allow held back by the
    // address check, leaves the choice to the remembered answers below.
    break;
  }
  d.action = is_remembered(ctx, tool, subject) ? PermAction::allow : PermAction::ask;
  return d;
}

PermDecision decide(const PermissionPolicy& policy, std::string_view tool, std::string_view subject) {
  DecideContext ctx;
  ctx.policy = &policy;
  return decide_remembered(ctx, tool, subject);
}

PermDecision decide_single(const PermissionPolicy& policy, std::string_view subject) {
  return decide(policy, "webfetch", subject);
}

PermDecision decide_bash(const PermissionPolicy& policy, std::string_view command) {
  return decide(policy, "bash", command);
}

namespace {

PermDecision decide_call_keyed(const DecideContext& ctx, std::string_view tool, std::string_view subject) {
  if (tool != "bash") return decide_remembered(ctx, tool, subject);
  const std::string whole_key = join_key("bash", subject);
  const auto whole_remembered = [&] { return is_remembered(ctx, "bash", subject); };
  auto parts = split_command(subject);
  if (!parts) {
    // The unsplit line is still run through the rules so that a deny can hit. An allow found here
    // is not honoured; only a remembered answer for the exact line lets it run.
    auto d = decide_remembered(ctx, tool, subject);
    if (d.action == PermAction::deny) return d;
    return PermDecision{whole_remembered() ? PermAction::allow : PermAction::ask, whole_key};
  }
  if (parts->size() <= 1) {
    auto d = decide_remembered(ctx, tool, subject);
    // An allow for `echo *` covers what the command prints, not the file in `echo x > f`, so the
    // redirect asks separately.
    if (d.action == PermAction::allow && parts->size() == 1 && parts->front().redirects && !whole_remembered())
      return PermDecision{PermAction::ask, whole_key};
    return d;
  }
  bool all_allow = true;
  for (const auto& part : *parts) {
    auto d = decide_remembered(ctx, tool, part.text);
    if (d.action == PermAction::deny) return d;
    // The loop goes on after a part that is not allowed, since a later part may still be denied,
    // and a deny outranks even a remembered whole line.
    if (d.action != PermAction::allow || part.redirects) all_allow = false;
  }
  if (all_allow || whole_remembered()) return PermDecision{PermAction::allow, whole_key};
  return PermDecision{PermAction::ask, whole_key};
}

}  // namespace

PermAction decide_call(const DecideContext& ctx, std::string_view tool, std::string_view subject) {
  return decide_call_keyed(ctx, tool, subject).action;
}

PermDecision check_call(const PermissionPolicy& policy, std::string_view tool, std::string_view subject) {
  DecideContext ctx;
  ctx.policy = &policy;
  return decide_call_keyed(ctx, tool, subject);
}

// The order of the tests matters: a deny is returned before turbo can allow it. Manual mode turns
// an allow that came from the policy into an ask, but keeps one the user has remembered for this
// exact subject.
PermAction apply_mode(PermAction decided, std::uint8_t mode, bool session_turbo, const DecideContext& ctx,
                      std::string_view tool, std::string_view subject) {
  if (decided == PermAction::deny) return PermAction::deny;
  if (mode == 2 || session_turbo) return PermAction::allow;
  if (mode == 1 && decided == PermAction::allow && !is_remembered(ctx, tool, subject)) return PermAction::ask;
  return decided;
}

}  // namespace tarnwick::permissions
