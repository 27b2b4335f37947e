/*
 * Turns permission settings into an ordered policy, matches globs over code points, and derives
 * the text of a call that rules are matched against. Both matchers share tokenize: glob_match runs
 * one pattern through a backward table, while GlobSet merges many token sequences into one
 * automaton with MinimalBuilder and steps a set of live states over the text. The two must agree
 * on what each token kind means, so a change to one kind touches glob_match, add_closure and
 * matches together.
 */
#include "tools/permissions.h"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "tools/workspace_paths.h"
#include "util/json.h"
#include "util/utf8.h"

namespace tarnwick::permissions {
namespace {

// Decoding ends early if the decoder reports length 0, since the index would then stand still;
// what was decoded up to there is returned.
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

// The order of the kinds is part of the sort order of tokens, and the values pass through
// Edge::kind as a byte and back.
enum class Tok : std::uint8_t { literal, one, any, segment, dirs };
struct Token {
  Tok kind;
  char32_t ch = 0;
  friend bool operator==(const Token& a, const Token& b) { return a.kind == b.kind && a.ch == b.ch; }
  friend bool operator<(const Token& a, const Token& b) {
    return a.kind != b.kind ? a.kind < b.kind : a.ch < b.ch;
  }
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
    // Counted in code points, not bytes, so longer encodings gain no rank. `bash` sorts before
    // `web*` with 3 literals, and that before `*` with 0.
    std::size_t literals = 0;
    for (char32_t c : code_points(name)) {
      if (c != U'*' && c != U'?') ++literals;
    }
    return std::make_tuple(has_wildcard(name), -static_cast<long long>(literals), std::string_view(name));
  };
  std::stable_sort(policy.defaults.begin(), policy.defaults.end(),
                   [&](const auto& a, const auto& b) { return key(a.first) < key(b.first); });
  for (const auto& r : cfg.rules) {
    // Rules keep their configured order, unlike the defaults, and the action is stored in its
    // normal spelling: ` DENY ` becomes `deny`, an unknown word `ask`.
    policy.rules.push_back(
        {r.tool, r.pattern, std::string(action_word(parse_action(r.action).value_or(PermAction::ask)))});
  }
  return policy;
}

// Works from the last token to the first. `a*c` against `abc` starts as row 0001; the literal c
// gives 0010, the star 1110 and the literal a 1000, so row[0] is set and the whole text matches.
bool glob_match(std::string_view pattern, std::string_view text, bool path_mode) {
  const auto toks = tokenize(code_points(pattern), path_mode);
  const auto t = code_points(text);
  const std::size_t n = t.size();
  // row[i]: the tokens processed so far match t[i..n).
  std::vector<char> row(n + 1, 0), next(n + 1, 0);
  row[n] = 1;
  for (auto k = toks.rbegin(); k != toks.rend(); ++k) {
    const Token& tok = *k;
    // The literal and one cases leave next[n] unwritten, and after a swap the buffer holds an
    // older row, so it has to be cleared.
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

namespace {

// The minimal acyclic automaton over token sequences, built from the
// sequences in sorted order (each state is compared with the registered
// ones once its last word is complete, and merged into an equal one), so
// peak memory follows the merged automaton plus one word, not the sum of
// all words.
class MinimalBuilder {
 public:
  struct State {
    bool final = false;
    std::vector<std::pair<Token, std::uint32_t>> edges;  // sorted by token
  };

  // State 0 is the start and exists from the beginning. The registry stores ids, and its functors
  // look the states up through this object, so a state must not change while registered and the
  // builder must stay at its address.
  MinimalBuilder() : registry_(16, Hash{this}, Same{this}) { states_.emplace_back(); }

  // Words must come in ascending order without repeats.
  void add(const std::vector<Token>& word) {
    std::uint32_t s = 0;
    std::size_t i = 0;
    // The common prefix with the previous word runs along last edges.
    while (i < word.size() && !states_[s].edges.empty() && states_[s].edges.back().first == word[i]) {
      s = states_[s].edges.back().second;
      ++i;
    }
    // Sorted input means that no later word can return to this branch, so it can be frozen before
    // the new edge is appended.
    if (!states_[s].edges.empty()) register_tail(s);
    for (; i < word.size(); ++i) {
      const std::uint32_t n = new_state();
      states_[s].edges.emplace_back(word[i], n);
      s = n;
    }
    states_[s].final = true;
  }

  // Registers what is left of the last word; the automaton is then final.
  const std::vector<State>& finish() {
    register_tail(0);
    return states_;
  }

 private:
  struct Hash {
    const MinimalBuilder* b;
    // Targets are hashed by id, which works because children are settled before their parent.
    // Equal hashes merely lead to a full comparison in Same.
    std::size_t operator()(std::uint32_t id) const {
      const State& st = b->states_[id];
      std::size_t h = st.final ? 0x9e3779b97f4a7c15ULL : 0;
      for (const auto& [tok, to] : st.edges) {
        const std::uint64_t v =
            (static_cast<std::uint64_t>(tok.kind) << 56) ^ (static_cast<std::uint64_t>(tok.ch) << 24) ^ to;
        h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      }
      return h;
    }
  };
  struct Same {
    const MinimalBuilder* b;
    bool operator()(std::uint32_t x, std::uint32_t y) const {
      const State& a = b->states_[x];
      const State& c = b->states_[y];
      return a.final == c.final && a.edges == c.edges;
    }
  };

  std::uint32_t new_state() {
    if (!free_.empty()) {
      const std::uint32_t id = free_.back();
      free_.pop_back();
      return id;
    }
    states_.emplace_back();
    return static_cast<std::uint32_t>(states_.size() - 1);
  }

  // The states below `s` along last edges are the unregistered rest of the
  // previous word; each, deepest first, is merged into an equal registered
  // state or registered itself.
  void register_tail(std::uint32_t s) {
    std::vector<std::uint32_t> chain{s};
    while (!states_[chain.back()].edges.empty()) chain.push_back(states_[chain.back()].edges.back().second);
    // The state `s` itself, at k = 0, stays out because it may still receive edges. Going upwards
    // matters: a parent is compared by the ids of its children, so its last edge must point to the
    // merged child first.
    for (std::size_t k = chain.size() - 1; k > 0; --k) {
      const std::uint32_t child = chain[k];
      const auto it = registry_.find(child);
      if (it != registry_.end()) {
        states_[chain[k - 1]].edges.back().second = *it;
        // Reset to blank, as new_state hands out freed ids as they are.
        states_[child] = State{};
        free_.push_back(child);
      } else {
        registry_.insert(child);
      }
    }
  }

  std::vector<State> states_;
  std::vector<std::uint32_t> free_;
  std::unordered_set<std::uint32_t, Hash, Same> registry_;
};

bool is_loop(Tok t) { return t == Tok::any || t == Tok::segment || t == Tok::dirs; }

}  // namespace

// Sorting and removing repeats meets the precondition of MinimalBuilder::add. An empty list leaves
// nodes_ empty and matches nothing, whereas an empty pattern makes node 0 final and matches the
// empty text.
GlobSet::GlobSet(const std::vector<std::string>& patterns, bool path_mode) : path_mode_(path_mode) {
  if (patterns.empty()) return;
  std::vector<std::vector<Token>> words;
  words.reserve(patterns.size());
  for (const auto& p : patterns) words.push_back(tokenize(code_points(p), path_mode));
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  MinimalBuilder builder;
  for (const auto& w : words) builder.add(w);
  words.clear();
  const auto& states = builder.finish();

  // Number the reachable states depth first from the start.
  constexpr std::uint32_t kUnset = UINT32_MAX;
  std::vector<std::uint32_t> number(states.size(), kUnset);
  std::vector<std::uint32_t> order;
  std::vector<std::uint32_t> todo{0};
  number[0] = 0;
  order.push_back(0);
  while (!todo.empty()) {
    const std::uint32_t s = todo.back();
    todo.pop_back();
    for (const auto& [tok, to] : states[s].edges) {
      if (number[to] != kUnset) continue;
      number[to] = static_cast<std::uint32_t>(order.size());
      order.push_back(to);
      todo.push_back(to);
    }
  }
  nodes_.resize(order.size());
  std::vector<std::uint32_t> loop_edges;
  for (std::size_t n = 0; n < order.size(); ++n) {
    const auto& st = states[order[n]];
    nodes_[n].final = st.final;
    nodes_[n].first_edge = static_cast<std::uint32_t>(edges_.size());
    nodes_[n].edge_count = static_cast<std::uint32_t>(st.edges.size());
    for (const auto& [tok, to] : st.edges) {
      Edge e;
      e.kind = static_cast<std::uint8_t>(tok.kind);
      e.ch = tok.ch;
      e.to = number[to];
      if (is_loop(tok.kind)) {
        // Loop states are numbered after all nodes: with 3 nodes, the second wildcard edge gets id
        // 4, and loops_[4 - 3] leads back to the edge.
        e.loop = static_cast<std::uint32_t>(order.size() + loops_.size());
        loops_.push_back(static_cast<std::uint32_t>(edges_.size()));
      }
      edges_.push_back(e);
    }
  }
  // Zero marks a state as unseen, since matches raises the generation to at least 1 before using
  // the marks.
  seen_.assign(state_count(), 0);
}

// Adds `state` and every state reachable from it without reading a
// character: a wildcard's loop from the node before it, the node after an
// `any` or `segment` loop, and the node after an empty run of folders.
void GlobSet::add_closure(std::uint32_t state, std::vector<std::uint32_t>& set) const {
  stack_.clear();
  stack_.push_back(state);
  while (!stack_.empty()) {
    const std::uint32_t s = stack_.back();
    stack_.pop_back();
    // Adds a state once per generation, which bounds the set by state_count and ends the walk
    // where paths meet.
    if (seen_[s] == generation_) continue;
    seen_[s] = generation_;
    set.push_back(s);
    if (s < nodes_.size()) {
      const Node& n = nodes_[s];
      for (std::uint32_t k = 0; k < n.edge_count; ++k) {
        const Edge& e = edges_[n.first_edge + k];
        const auto kind = static_cast<Tok>(e.kind);
        if (!is_loop(kind)) continue;
        stack_.push_back(e.loop);
        // An empty dirs run is taken from the node; once in its loop, a slash has to be read
        // before e.to is reached.
        if (kind == Tok::dirs) stack_.push_back(e.to);
      }
    } else {
      const Edge& e = edges_[loops_[s - nodes_.size()]];
      if (static_cast<Tok>(e.kind) != Tok::dirs) stack_.push_back(e.to);
    }
  }
}

bool GlobSet::matches(std::string_view text) const {
  if (nodes_.empty()) return false;
  std::vector<std::uint32_t> current, next;
  const auto start_generation = [&] {
    if (++generation_ == 0) {  // wrapped: old marks could collide
      std::fill(seen_.begin(), seen_.end(), 0);
      generation_ = 1;
    }
  };
  start_generation();
  add_closure(0, current);
  const std::u32string t = code_points(text);
  for (const char32_t c : t) {
    if (current.empty()) return false;
    // The marks of the previous set must expire, or states present in both sets would be left out
    // of `next`.
    start_generation();
    next.clear();
    for (const std::uint32_t s : current) {
      if (s < nodes_.size()) {
        const Node& n = nodes_[s];
        for (std::uint32_t k = 0; k < n.edge_count; ++k) {
          const Edge& e = edges_[n.first_edge + k];
          const auto kind = static_cast<Tok>(e.kind);
          // Wildcard edges need no step here, as add_closure has already put their loop states
          // into the set.
          if ((kind == Tok::literal && e.ch == c) || (kind == Tok::one && (!path_mode_ || c != U'/')))
            add_closure(e.to, next);
        }
        continue;
      }
      const Edge& e = edges_[loops_[s - nodes_.size()]];
      switch (static_cast<Tok>(e.kind)) {
        case Tok::any:
          add_closure(s, next);
          break;
        case Tok::segment:
          if (c != U'/') add_closure(s, next);
          break;
        case Tok::dirs:
          add_closure(s, next);
          if (c == U'/') add_closure(e.to, next);
          break;
        default:
          break;
      }
    }
    std::swap(current, next);
  }
  for (const std::uint32_t s : current)
    if (s < nodes_.size() && nodes_[s].final) return true;
  return false;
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

// A rule for `read` is returned whichever tool is asked about, and a glob such as `*` that fits
// both names is still added once.
std::vector<std::pair<std::string, PermAction>> rules_for_tool(const PermissionPolicy& policy, std::string_view tool) {
  std::vector<std::pair<std::string, PermAction>> out;
  for (const auto& r : policy.rules) {
    if (tool_matches(r.tool, "read") || tool_matches(r.tool, tool)) {
      out.emplace_back(r.pattern, parse_action(r.action).value_or(PermAction::ask));
    }
  }
  return out;
}

std::string subject_of_call(const std::filesystem::path& root, std::string_view tool, const json& input) {
  using util::json::str_or;
  if (tool == "bash") return str_or(input, "command");
  if (tool == "read" || tool == "write" || tool == "edit" || tool == "glob" || tool == "grep")
    return workspace_paths::path_key(root, str_or(input, "path"));
  if (tool == "list") return workspace_paths::path_key(root, str_or(input, "path", "."));
  if (tool == "webfetch") {
    // A non-blank query wins over a URL, and the prefix lets a rule tell searches from addresses.
    const std::string query = str_or(input, "query");
    if (!util::utf8::is_blank(query)) return "search: " + query;
    return str_or(input, "url");
  }
  if (tool == "browser_navigate") return str_or(input, "url");
  return util::json::dump(input);
}

}  // namespace tarnwick::permissions
