#include "tools/permissions.h"

#include <algorithm>
#include <tuple>

#include "util/utf8.h"

namespace tarnwick::permissions {
namespace {

std::u32string code_points(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto u = util::utf8::decode(s, i);
    if (u.len == 0) break;
    out.push_back(u.cp);
    i += u.len;
  }
  return out;
}

enum class Tok : std::uint8_t { literal, one, any, segment, dirs };
struct Token {
  Tok kind;
  char32_t ch = 0;
};

std::vector<Token> tokenize(const std::u32string& p, bool path_mode) {
  std::vector<Token> out;
  for (std::size_t i = 0; i < p.size();) {
    const char32_t c = p[i];
    if (c == U'?') {
      out.push_back({Tok::one});
      ++i;
    } else if (c == U'*') {
      std::size_t j = i;
      while (j < p.size() && p[j] == U'*') ++j;
      const std::size_t run = j - i;
      if (!path_mode) {
        out.push_back({Tok::any});
      } else if (run == 1) {
        out.push_back({Tok::segment});
      } else if (j < p.size() && p[j] == U'/') {
        out.push_back({Tok::dirs});
        ++j;
      } else {
        out.push_back({Tok::any});
      }
      i = j;
    } else {
      out.push_back({Tok::literal, c});
      ++i;
    }
  }
  return out;
}

}  // namespace

std::optional<PermAction> parse_action(std::string_view word) {
  const std::string w = util::utf8::to_lower(util::utf8::trim(word));
  if (w == "allow") return PermAction::allow;
  if (w == "ask") return PermAction::ask;
  if (w == "deny") return PermAction::deny;
  return std::nullopt;
}

std::string_view action_word(PermAction a) {
  switch (a) {
    case PermAction::allow: return "allow";
    case PermAction::deny: return "deny";
    case PermAction::ask: break;
  }
  return "ask";
}

bool has_wildcard(std::string_view pattern) {
  return pattern.find_first_of("*?") != std::string_view::npos;
}

PermissionPolicy compile_policy(const PermissionsCfg& cfg) {
  PermissionPolicy policy;
  for (const auto& [name, word] : cfg.defaults) {
    policy.defaults.emplace_back(name, parse_action(word).value_or(PermAction::ask));
  }
  // The comparison is a lexicographic tuple, so it is a strict weak order:
  // exact names first, then more literal characters, then byte order.
  auto key = [](const std::string& name) {
    std::size_t literals = 0;
    for (char32_t c : code_points(name)) {
      if (c != U'*' && c != U'?') ++literals;
    }
    return std::make_tuple(has_wildcard(name), -static_cast<long long>(literals), std::string_view(name));
  };
  std::stable_sort(policy.defaults.begin(), policy.defaults.end(),
                   [&](const auto& a, const auto& b) { return key(a.first) < key(b.first); });
  for (const auto& r : cfg.rules) {
    policy.rules.push_back(
        {r.tool, r.pattern, std::string(action_word(parse_action(r.action).value_or(PermAction::ask)))});
  }
  return policy;
}

bool glob_match(std::string_view pattern, std::string_view text, bool path_mode) {
  const auto toks = tokenize(code_points(pattern), path_mode);
  const auto t = code_points(text);
  const std::size_t n = t.size();
  // row[i]: the tokens processed so far match t[i..n).
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  row[n] = 1;
  for (auto k = toks.rbegin(); k != toks.rend(); ++k) {
    const Token& tok = *k;
    std::fill(next.begin(), next.end(), 0);
    switch (tok.kind) {
      case Tok::literal:
        for (std::size_t i = 0; i < n; ++i) next[i] = t[i] == tok.ch && row[i + 1];
        break;
      case Tok::one:
        for (std::size_t i = 0; i < n; ++i) next[i] = (!path_mode || t[i] != U'/') && row[i + 1];
        break;
      case Tok::any: {
        char acc = 0;
        for (std::size_t i = n + 1; i-- > 0;) {
          acc = acc || row[i];
          next[i] = acc;
        }
        break;
      }
      case Tok::segment: {
        // Any run without "/": next[i] = row[i] || (t[i] != '/' && next[i+1]).
        next[n] = row[n];
        for (std::size_t i = n; i-- > 0;) next[i] = row[i] || (t[i] != U'/' && next[i + 1]);
        break;
      }
      case Tok::dirs: {
        // Empty, or any run ending in "/": next[i] = row[i] || exists j>i with t[j-1]=='/' && row[j].
        char acc = 0;  // exists j > i with t[j-1] == '/' && row[j]
        next[n] = row[n];
        for (std::size_t i = n; i-- > 0;) {
          if (t[i] == U'/' && row[i + 1]) acc = 1;
          next[i] = row[i] || acc;
        }
        break;
      }
    }
    std::swap(row, next);
  }
  return row[0] != 0;
}

bool tool_matches(std::string_view tool_glob, std::string_view tool) { return glob_match(tool_glob, tool, false); }

bool pattern_matches(std::string_view pattern, std::string_view subject, bool is_path_tool) {
  if (is_path_tool) {
    return glob_match(util::utf8::to_lower(pattern), util::utf8::to_lower(subject), false);
  }
  return glob_match(pattern, subject, false);
}

bool path_tool(std::string_view tool) {
  return tool == "read" || tool == "write" || tool == "edit" || tool == "list" || tool == "glob" || tool == "grep";
}

std::vector<std::pair<std::string, PermAction>> rules_for_tool(const PermissionPolicy& policy, std::string_view tool) {
  std::vector<std::pair<std::string, PermAction>> out;
  for (const auto& r : policy.rules) {
    if (tool_matches(r.tool, "read") || tool_matches(r.tool, tool)) {
      out.emplace_back(r.pattern, parse_action(r.action).value_or(PermAction::ask));
    }
  }
  return out;
}

}  // namespace tarnwick::permissions
