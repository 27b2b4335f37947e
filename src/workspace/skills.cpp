/*
 * Turns Markdown files into named skills and slash commands, and these into prompt text.
 * `load_folder` collects the paths and `parse_skill` makes a record of each; `add_unique` then
 * merges folders so that the first one to supply a name wins, which makes the order of the folders
 * a matter of precedence. Links are followed in the user's and the program's folders but not in
 * those of the workspace. Nothing is cached, so each load reads the disk again. The `next_...`
 * functions hand out one result per call and keep their place in a position the caller owns.
 */
#include "workspace/skills.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "core/messages.h"
#include "platform/fs.h"
#include "util/ascii.h"
#include "util/utf8.h"
#include "workspace/worktree.h"

namespace tarnwick::skills {
namespace {

namespace fs = std::filesystem;
namespace utf8 = util::utf8;

// A skill is a page of instructions; anything far larger is not one, and
// reading it whole would only cost memory.
constexpr std::size_t kMaxSkillBytes = 1 << 20;

std::string_view strip_bom(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  return text;
}


bool begins_with_blank(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Removes one outer pair, and only when both marks are the same. Escapes inside are left as they
// stand, and a single quote character alone is kept.
std::string unquote(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    v = v.substr(1, v.size() - 2);
  return std::string(v);
}

// Understands one "key: value" per line, not full YAML. The split is at the first colon, so
// "description: Use when: asked" keeps "Use when: asked". Unknown keys are passed over, a repeated
// key overwrites the earlier one, and an empty value changes nothing, so a field nobody filled
// gets its default in `parse_skill`.
void read_front_matter(std::string_view fm, Skill& s) {
  auto lines = utf8::lines(fm);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = utf8::trim(line.substr(0, colon));
    std::string_view raw = utf8::trim(line.substr(colon + 1));
    std::string value;
    if (raw == ">" || raw == "|" || raw == ">-" || raw == "|-") {
      // Folded and literal blocks alike: line breaks do not survive.
      while (i + 1 < lines.size() && begins_with_blank(lines[i + 1])) {
        // Advancing `i` here uses up the block's lines, so the outer loop does not take a colon
        // inside them for a key. The first line without a leading blank or tab, an empty one
        // included, ends the block.
        std::string_view piece = utf8::trim(lines[++i]);
        if (!value.empty() && !piece.empty()) value += ' ';
        value += piece;
      }
    } else {
      value = unquote(raw);
    }
    if (value.empty()) continue;
    if (key == "name")
      s.name = std::move(value);
    else if (key == "description")
      s.description = std::move(value);
    else if (key == "summary")
      s.summary = std::move(value);
  }
}

// "skills/review/SKILL.md" is named "review" after its folder, while "skills/lint.md" is named
// "lint".
std::string default_name(const fs::path& path) {
  if (!path.has_filename()) return "doc";
  std::string stem = path.stem().string();
  if (util::ascii_iequals(stem, "SKILL")) {
    fs::path parent = path.parent_path();
    if (parent.has_filename()) return parent.filename().string();
    return stem;
  }
  return stem;
}

// Takes the first line that is not blank, without its heading marks: "## Review a change" gives
// "Review a change". A line of nothing but marks gives an empty description; later lines are not
// tried.
std::string default_description(std::string_view body) {
  for (auto line : utf8::lines(body)) {
    if (utf8::is_blank(line)) continue;
    while (!line.empty() && line.front() == '#') line.remove_prefix(1);
    line = utf8::trim(line);
    return std::string(utf8::prefix(line, 120));
  }
  return {};
}

// The words are views into `text`, which must outlive them. Bytes that are not valid UTF-8 count
// as part of a word.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    auto u = utf8::decode(text, i);
    bool space = u.valid && utf8::is_whitespace(u.cp);
    if (!space && !in_word) {
      start = i;
      in_word = true;
    } else if (space && in_word) {
      words.push_back(text.substr(start, i - start));
      in_word = false;
    }
    i += u.len;
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

// Joining the words with single blanks first lets the search for ". " also find a sentence that
// ended at a line break. "Runs tests. Then reports." gives "Runs tests", while the dot in "v1.2"
// cuts nothing.
std::string summary_of(std::string_view description) {
  std::string joined;
  for (auto w : words_of(description)) {
    if (!joined.empty()) joined += ' ';
    joined += w;
  }
  std::string_view first = joined;
  if (auto dot = first.find(". "); dot != std::string_view::npos) first = first.substr(0, dot);
  first = utf8::trim(first);
  while (!first.empty() && first.back() == '.') first.remove_suffix(1);
  if (utf8::count(first) <= 90) return std::string(first);
  std::string out;
  std::size_t chars = 0;
  for (auto w : words_of(first)) {
    std::size_t wc = utf8::count(w);
    // Keeps the result within 90 characters: with 80 used, a word of 8 passes (88), and the blank,
    // the word and the ellipsis make exactly 90. If the first word alone has 89 or more, only the
    // ellipsis is left.
    if (chars + wc >= 89) break;
    if (!out.empty()) {
      out += ' ';
      ++chars;
    }
    out += w;
    chars += wc;
  }
  out += "\u2026";
  return out;
}

// `lstat` looks at the link itself, not at its target. A path that does not exist counts as no
// link.
bool is_link(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Without following, a link reports its own type, so it is not a regular file even if its target
// is.
bool is_file(const fs::path& p, bool follow_links) {
  std::error_code ec;
  auto st = follow_links ? fs::status(p, ec) : fs::symlink_status(p, ec);
  return !ec && fs::is_regular_file(st);
}

std::optional<std::string> read_text(const fs::path& p, bool follow_links) {
  if (!follow_links && is_link(p)) return std::nullopt;
  auto text = platform::read_file(p, kMaxSkillBytes);
  if (!text) return std::nullopt;
  utf8::repair_in_place(*text);
  return std::move(*text);
}

// Accepts two shapes, "name.md" directly in the folder and "name/SKILL.md" one level down, and
// goes no deeper. A folder that is missing or cannot be opened gives an empty list; an error
// halfway keeps what was found so far.
std::vector<Skill> load_folder(const fs::path& folder, bool follow_links) {
  std::vector<fs::path> paths;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // A separate error code, because `ec` ends the loop: an entry that cannot be examined is
    // passed over and the rest still load.
    std::error_code ec2;
    auto st = follow_links ? it->status(ec2) : it->symlink_status(ec2);
    if (ec2) continue;
    if (fs::is_regular_file(st)) {
      if (p.extension() == ".md") paths.push_back(p);
    } else if (fs::is_directory(st)) {
      fs::path inner = p / "SKILL.md";
      if (is_file(inner, follow_links)) paths.push_back(inner);
    }
  }
  // The file system promises no order. Sorting decides which of two files with the same name wins
  // in `add_unique`.
  std::sort(paths.begin(), paths.end());
  std::vector<Skill> out;
  for (const auto& p : paths)
    if (auto text = read_text(p, follow_links)) out.push_back(parse_skill(p, *text));
  return out;
}

// `seen` carries over from folder to folder, so a later skill with a known name is dropped. This
// also holds for two files within one folder.
void add_unique(std::vector<Skill>& into, std::set<std::string, std::less<>>& seen, std::vector<Skill> more) {
  for (auto& s : more)
    if (seen.insert(s.name).second) into.push_back(std::move(s));
}

// A project folder under the workspace that is safe to read: neither
// ".tarnwick" nor the sub-folder is a link.
std::optional<fs::path> project_folder(const fs::path& workspace, std::string_view sub) {
  fs::path dot = workspace / ".tarnwick";
  fs::path dir = dot / sub;
  if (is_link(dot) || is_link(dir)) return std::nullopt;
  return dir;
}

// Compares path components, not characters, so "/a/skills2/x.md" is not under "/a/skills". It
// works on the text of the paths alone: links are not resolved and the disk is not touched. A path
// equal to the folder counts as under it.
bool under(const fs::path& path, const fs::path& folder) {
  auto p = path.lexically_normal(), f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// A variable set to nothing is treated like one that is not set.
const char* env_value(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

// With XDG_CONFIG_HOME the folder lies directly below it; with either home variable ".config"
// comes in between. USERPROFILE is asked before HOME.
std::optional<fs::path> user_config_dir() {
  if (const char* xdg = env_value("XDG_CONFIG_HOME")) return fs::path(xdg) / "tarnwick";
  const char* home = env_value("USERPROFILE");
  if (!home) home = env_value("HOME");
  if (home) return fs::path(home) / ".config" / "tarnwick";
  return std::nullopt;
}

// The link is provided by Linux; where it cannot be read there is no program folder, and
// `skill_dirs_from` goes on without one.
std::optional<fs::path> program_dir() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe.parent_path();
}

std::vector<fs::path> skill_dirs() { return skill_dirs_from(user_config_dir(), program_dir()); }

// The user's folder comes first, so its skills win over the program's when names are equal.
std::vector<fs::path> skill_dirs_from(const std::optional<fs::path>& config_dir,
                                      const std::optional<fs::path>& prog_dir) {
  std::vector<fs::path> candidates;
  if (config_dir) candidates.push_back(*config_dir / "skills");
  if (prog_dir) candidates.push_back(*prog_dir / "skills");
  std::vector<fs::path> out;
  std::set<fs::path> seen;
  for (const auto& c : candidates) {
    std::error_code ec;
    if (!fs::is_directory(c, ec)) continue;
    // Two paths to the same folder are recognised by their canonical form and kept once, but the
    // path is returned as it was given.
    if (seen.insert(worktree::canonical_or_same(c)).second) out.push_back(c);
  }
  return out;
}

std::vector<Skill> load_skill_files(const fs::path& folder, bool follow_links) {
  return load_folder(folder, follow_links);
}

std::vector<Skill> load_from_dirs(const std::vector<fs::path>& folders) {
  std::vector<Skill> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& f : folders) add_unique(out, seen, load_folder(f, true));
  return out;
}

std::vector<Skill> load_workspace_skills(const fs::path& workspace) {
  return load_workspace_skills(workspace, skill_dirs());
}

std::vector<Skill> load_workspace_skills(const fs::path& workspace, const std::vector<fs::path>& global_dirs) {
  std::vector<Skill> out = load_from_dirs(global_dirs);
  // `load_from_dirs` keeps its own set of names, so it is built again here. A workspace skill can
  // add a name but not replace a global one.
  std::set<std::string, std::less<>> seen;
  for (const auto& s : out) seen.insert(s.name);
  if (auto dir = project_folder(workspace, "skills")) add_unique(out, seen, load_folder(*dir, false));
  return out;
}

// The same precedence as for skills, the user's before the workspace's, but the program folder is
// not searched.
std::vector<Skill> load_commands(const fs::path& workspace) {
  std::vector<Skill> out;
  std::set<std::string, std::less<>> seen;
  if (auto cfg = user_config_dir()) add_unique(out, seen, load_folder(*cfg / "commands", true));
  if (auto dir = project_folder(workspace, "commands")) add_unique(out, seen, load_folder(*dir, false));
  return out;
}

// "---\nname: a\n---\nBody" gives "name: a\n" and "Body". The opening line must be the very first
// bytes and exactly three dashes. Without a closing line the result is none, and `parse_skill`
// then takes the whole text as the body.
std::optional<std::pair<std::string, std::string>> split_front_matter(std::string_view text) {
  std::size_t first_break;
  if (text.starts_with("---\r\n"))
    first_break = 5;
  else if (text.starts_with("---\n"))
    first_break = 4;
  else
    return std::nullopt;
  std::size_t pos = first_break;
  while (pos <= text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = nl == std::string_view::npos ? text.substr(pos) : text.substr(pos, nl - pos);
    // Trimming on the right lets the closing line carry blanks or a carriage return; an indented
    // "---" does not close.
    if (utf8::trim_right(line) == "---") {
      std::string fm(text.substr(first_break, pos - first_break));
      std::string body = nl == std::string_view::npos ? std::string() : std::string(text.substr(nl + 1));
      return std::make_pair(std::move(fm), std::move(body));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return std::nullopt;
}

Skill parse_skill(const fs::path& path, std::string_view text) {
  // A byte order mark would hide the opening "---" from `split_front_matter`.
  text = strip_bom(text);
  Skill s;
  s.path = path;
  std::string body;
  if (auto split = split_front_matter(text)) {
    read_front_matter(split->first, s);
    body = std::move(split->second);
  } else {
    body = std::string(text);
  }
  // The order from here on matters: the default description is taken from the body, and the
  // default summary from the description.
  s.body = std::string(utf8::trim(body));
  if (s.name.empty()) s.name = default_name(path);
  if (s.description.empty()) s.description = default_description(s.body);
  if (s.summary.empty()) s.summary = summary_of(s.description);
  return s;
}

// A file called SKILL.md is left unnamed, others are shown: "- lint (lint.md): Runs the linter".
std::string skill_list_line(const Skill& skill) {
  std::string file = skill.path.filename().string();
  std::string suffix = util::ascii_iequals(file, "SKILL.md") ? std::string() : fmt::format(" ({})", file);
  return fmt::format("- {}{}: {}", skill.name, suffix, skill.summary);
}

// Start with `pos` at 0 and pass the same list each time. `pos` moves past an entry before it is
// tested, so the next call continues behind the one returned; none means the list is used up.
std::optional<std::string> next_listed_skill(const std::vector<Skill>& skills, const fs::path& folder,
                                             std::size_t& pos) {
  while (pos < skills.size()) {
    const Skill& s = skills[pos++];
    if (under(s.path, folder)) return skill_list_line(s);
  }
  return std::nullopt;
}

// Blank lines and names without a skill are passed over. A name listed twice gives its skill
// twice.
std::optional<Skill> next_baked_skill(const std::vector<std::string>& lines, const std::vector<Skill>& skills,
                                      std::size_t& pos) {
  while (pos < lines.size()) {
    std::string_view name = utf8::trim(lines[pos++]);
    if (name.empty()) continue;
    for (const auto& s : skills)
      if (s.name == name) return s;
  }
  return std::nullopt;
}

std::optional<std::string> next_rule_section(const std::vector<std::pair<std::string, fs::path>>& files,
                                             std::size_t& pos) {
  while (pos < files.size()) {
    const auto& [label, path] = files[pos++];
    auto text = read_trimmed(path);
    if (!text) continue;
    std::string rule = *text;
    // The text was trimmed before the split, so it is trimmed again after it. A file that holds
    // only front matter ends up empty and is passed over.
    if (auto split = split_front_matter(rule)) rule = std::string(utf8::trim(split->second));
    if (rule.empty()) continue;
    return fmt::format("From {}:\n{}", label, rule);
  }
  return std::nullopt;
}

// A blank file gives none just like an unreadable one, so a returned text is never empty.
std::optional<std::string> read_trimmed(const fs::path& file) {
  auto text = read_text(file, true);
  if (!text) return std::nullopt;
  std::string_view t = utf8::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Goes by the extension alone; what cannot be read is dropped later by `next_rule_section`.
// Sorted, as a directory listing has no fixed order.
std::vector<fs::path> rule_files(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    auto ext = it->path().extension();
    if (ext == ".md" || ext == ".mdc") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// "/fix  the bug" gives the name "fix" and the arguments "the bug". The name must match exactly,
// case included. None means the request is no known command and stands as typed.
std::optional<Expansion> expand_command(const std::vector<Skill>& commands, std::string_view request) {
  std::string_view req = utf8::trim(request);
  if (!req.starts_with('/')) return std::nullopt;
  req.remove_prefix(1);
  std::size_t end = 0;
  while (end < req.size()) {
    auto u = utf8::decode(req, end);
    if (u.valid && utf8::is_whitespace(u.cp)) break;
    end += u.len;
  }
  std::string name(req.substr(0, end));
  if (name.empty()) return std::nullopt;
  std::string args(utf8::trim(req.substr(end)));
  auto cmd = std::find_if(commands.begin(), commands.end(), [&](const Skill& s) { return s.name == name; });
  if (cmd == commands.end()) return std::nullopt;

  // Both placeholders in one pass, so arguments that themselves hold
  // "{args}" are not expanded a second time.
  const std::string& body = cmd->body;
  std::string text;
  bool placeholder = false;
  // Copying byte by byte cannot split a character wrongly: both placeholders are ASCII, and no
  // byte of a longer UTF-8 character equals an ASCII one. The steps of 10 and 6 are the lengths of
  // the placeholders.
  for (std::size_t i = 0; i < body.size();) {
    std::string_view rest = std::string_view(body).substr(i);
    if (rest.starts_with("$ARGUMENTS")) {
      text += args;
      i += 10;
      placeholder = true;
    } else if (rest.starts_with("{args}")) {
      text += args;
      i += 6;
      placeholder = true;
    } else {
      text += body[i++];
    }
  }
  // A command without a placeholder still gets its arguments, as a paragraph at the end. With
  // empty arguments a placeholder simply vanishes.
  if (!args.empty() && !placeholder) text += "\n\n" + args;
  Expansion e{name, text, fmt::format("[slash command `/{}` expanded]\n{}", name, text)};
  return e;
}

Result<std::optional<Expansion>> expand_command_task(const db::Db& db, const std::string& session_id,
                                                     const std::string& request,
                                                     const std::optional<std::string>& extra,
                                                     const fs::path& workspace) {
  // The messages are stored in the order the conversation should show: the request as typed, then
  // the extra text, then the expansion's note. The user's own message is never replaced by the
  // expanded text.
  TRY_VOID(db::append_message(db, session_id, "user", {db::Part::text(request)}));
  if (extra) TRY_VOID(db::append_message(db, session_id, "system", {db::Part::text(*extra)}));
  std::optional<Expansion> expansion;
  // Commands are read from disk only for a request that can name one.
  if (utf8::trim(request).starts_with('/')) expansion = expand_command(load_commands(workspace), request);
  if (expansion) TRY_VOID(db::append_message(db, session_id, "system", {db::Part::text(expansion->note)}));
  return expansion;
}

}  // namespace tarnwick::skills
