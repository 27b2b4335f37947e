/*
 * Parses a TOML file into a tree, changes one table of it and writes the tree back, after saving a
 * copy of the old text with the key values cut out by their source positions. An edit resolves
 * links once and uses that path for the read, the backup and the write, so all three act on the
 * same file. The backup is made from the raw text once it has parsed, and the configuration file
 * itself is written last. The edit reports failures as `Result` errors, while the backup text and
 * the key lookup turn theirs into an empty optional. No state is kept between calls.
 */
#include "gui/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "platform/fs.h"
#include "util/utf8.h"

namespace tarnwick::gui::settings {

namespace fs = std::filesystem;

namespace {

// Link chains longer than this are loops (the kernel's own limit).
constexpr int kMaxLinks = 40;
// When a text starts with these three bytes, its first line begins at byte 3 for `byte_at`,
// because the parser gives them no column.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

struct FileText {
  std::string text;
  mode_t mode = 0600;
};

// The file's text and mode; none when it does not exist.
Result<std::optional<FileText>> read_existing(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // Only a missing path counts as an absent file. If other failures did too, the edit would
    // start from an empty table and write over a file it could not read.
    if (errno == ENOENT) return std::optional<FileText>{};
    return fail("reading {}: {}", file.string(), std::strerror(errno));
  }
  auto text = platform::read_file(file);
  if (!text) return fail(std::move(text.error()));
  // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644, which the
  // rewrite then passes on.
  return std::optional<FileText>{FileText{std::move(*text), static_cast<mode_t>(st.st_mode & 07777)}};
}

Result<toml::table> parse_toml(std::string_view text, const fs::path& file) {
  if (!util::utf8::is_valid(text)) return fail("{} is not UTF-8 text; fix it or delete it first", file.string());
  try {
    return toml::parse(text, file.string());
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    Error why(at.line > 0 ? fmt::format("{} at line {} column {}", e.description(), at.line, at.column)
                          : std::string(e.description()));
    return fail(std::move(why).context(fmt::format("{} is not valid TOML; fix it or delete it first", file.string())));
  } catch (const std::exception& e) {
    return fail(util::from_exception(e).context(
        fmt::format("{} is not valid TOML; fix it or delete it first", file.string())));
  }
}

// Every value below `n` that is neither a table nor an array.
void collect_leaves(const toml::node& n, std::vector<const toml::node*>& out) {
  if (const auto* t = n.as_table()) {
    for (const auto& [k, v] : *t) collect_leaves(v, out);
  } else if (const auto* a = n.as_array()) {
    for (const auto& e : *a) collect_leaves(e, out);
  } else {
    out.push_back(&n);
  }
}

// The leaves of every `api_key` member at any depth.
void collect_key_values(const toml::node& n, std::vector<const toml::node*>& out) {
  if (const auto* t = n.as_table()) {
    for (const auto& [k, v] : *t) {
      if (k.str() == "api_key") {
        // Below an `api_key` the member names no longer matter: `api_key = { a = "x", b = ["y"] }`
        // gives two leaves, and both are cut.
        collect_leaves(v, out);
      } else {
        collect_key_values(v, out);
      }
    }
  } else if (const auto* a = n.as_array()) {
    for (const auto& e : *a) collect_key_values(e, out);
  }
}

// The parser counts columns in code points from 1 and skips a leading
// byte-order mark; `starts` holds each line's first byte.
std::optional<std::size_t> byte_at(std::string_view text, const std::vector<std::size_t>& starts,
                                   const toml::source_position& p) {
  if (p.line == 0 || p.column == 0 || p.line > starts.size()) return std::nullopt;
  const std::size_t line_start = starts[p.line - 1];
  const std::size_t line_end = p.line < starts.size() ? starts[p.line] : text.size();
  const std::string_view line = text.substr(line_start, line_end - line_start);
  const std::size_t n = p.column - 1;
  // `n` may equal the count, which is the position just past the last character, where a value's
  // end can lie. In `api_key = "é"` the value runs from column 11 to column 14, so `n` is 10 and
  // 13 and the bytes are 10 and 14, since é takes two.
  if (n > util::utf8::count(line)) return std::nullopt;
  return line_start + util::utf8::byte_offset(line, n);
}

bool every_key_left_out(const toml::table& doc) {
  std::vector<const toml::node*> leaves;
  collect_key_values(doc, leaves);
  // `kLeftOut` carries its TOML quotes for pasting into the text; a parsed string has none, so
  // they are cut off for the comparison. A document without keys passes, as there is no leaf to
  // fail.
  const std::string_view left_out = kLeftOut.substr(1, kLeftOut.size() - 2);
  return std::all_of(leaves.begin(), leaves.end(), [&](const toml::node* n) {
    const auto* s = n->as_string();
    return s && s->get() == left_out;
  });
}

std::optional<std::string> redacted(std::string_view text, const toml::table& doc) {
  std::vector<const toml::node*> leaves;
  collect_key_values(doc, leaves);
  std::vector<std::size_t> starts{text.starts_with(kBom) ? kBom.size() : 0};
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') starts.push_back(i + 1);
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto* leaf : leaves) {
    const auto begin = byte_at(text, starts, leaf->source().begin);
    const auto end = byte_at(text, starts, leaf->source().end);
    // Even an empty string spans its two quotes, so an empty or reversed span means the position
    // is wrong. The whole backup is then given up rather than written with a value still in it.
    if (!begin || !end || *end <= *begin) return std::nullopt;
    spans.emplace_back(*begin, *end);
  }
  // The leaves come in the tree's key order, not in text order, and the copy loop below moves only
  // forward. A span that starts before `from` would overlap the one before it, which also ends the
  // attempt.
  std::sort(spans.begin(), spans.end());
  std::string out;
  std::size_t from = 0;
  for (const auto& [begin, end] : spans) {
    if (begin < from) return std::nullopt;
    out.append(text.substr(from, begin - from));
    out.append(kLeftOut);
    from = end;
  }
  out.append(text.substr(from));
  return out;
}

// Floats are written with six significant digits when that loses nothing for
// any of them (0.7 stays "0.7"); otherwise every float keeps its full
// round-trip precision.
bool floats_survive_short_form(const toml::node& n) {
  if (const auto* t = n.as_table()) {
    for (const auto& [k, v] : *t)
      if (!floats_survive_short_form(v)) return false;
    return true;
  }
  if (const auto* a = n.as_array()) {
    for (const auto& e : *a)
      if (!floats_survive_short_form(e)) return false;
    return true;
  }
  const auto* f = n.as_floating_point();
  // Only finite floats have digits to lose, so other values, infinities and NaN never force the
  // long form.
  if (!f || !std::isfinite(f->get())) return true;
  char buf[64];
  // One byte of the buffer is held back for the terminator that `strtod` needs. 0.1234567 becomes
  // "0.123457", reads back as another number and so fails the test.
  const auto r = std::to_chars(buf, buf + sizeof buf - 1, f->get(), std::chars_format::general, 6);
  *r.ptr = '\0';
  return std::strtod(buf, nullptr) == f->get();
}

std::string serialise(const toml::table& doc) {
  auto flags = toml::toml_formatter::default_flags;
  if (floats_survive_short_form(doc)) flags |= toml::format_flags::relaxed_float_precision;
  std::ostringstream os;
  os << toml::toml_formatter(doc, flags);
  std::string out = std::move(os).str();
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

fs::path resolve_config_path(const fs::path& file) {
  fs::path p = file;
  for (int i = 0; i < kMaxLinks; ++i) {
    std::error_code ec;
    // A path that does not exist is not a link, so a dangling link resolves to its missing target
    // and a new file is created there, with the link left in place.
    if (!fs::is_symlink(fs::symlink_status(p, ec))) break;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    // A link /a/config.toml that points to ../b/c.toml gives /a/../b/c.toml, whatever the working
    // directory is.
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

fs::path backup_path(const fs::path& file) {
  fs::path out = file;
  out.replace_filename(file.stem().string() + ".toml.bak");
  return out;
}

std::optional<std::string> backup_text(std::string_view text) {
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto out = redacted(text, doc);
  if (!out) return std::nullopt;
  // Checked by reading it back: a position the parser reported differently
  // must never let a key through into the backup.
  try {
    if (!every_key_left_out(toml::parse(*out))) return std::nullopt;
  } catch (const std::exception&) {
    return std::nullopt;
  }
  auto lines = util::utf8::lines(*out);
  // An empty piece after the final newline would make the join end in one newline too many. A sole
  // empty line is kept.
  if (lines.size() > 1 && lines.back().empty()) lines.pop_back();
  std::string joined;
  for (const auto line : lines) {
    joined.append(line);
    joined += '\n';
  }
  return joined;
}

void write_config_backup(const fs::path& file, std::string_view text, mode_t mode) {
  // Without a backup text nothing is written, so an earlier backup stays, and the caller's edit
  // goes on either way.
  if (auto backup = backup_text(text)) (void)platform::write_file_atomic(backup_path(file), *backup, mode);
}

Result<void> edit_config_file(const fs::path& file, const ConfigEdit& edit) {
  const fs::path target = resolve_config_path(file);
  auto existing = TRY(read_existing(target));
  toml::table doc;
  mode_t mode = 0600;
  if (existing) {
    doc = TRY(parse_toml(existing->text, target));
    mode = existing->mode;
    write_config_backup(target, existing->text, mode);
  }
  toml::node* node = doc.get(edit.table);
  if (node && !node->is_table()) return fail("[{}] in {} is not a table", edit.table, target.string());
  // The new table lives inside `doc`, so the changes made below through `table` are part of what
  // `serialise` writes.
  if (!node) node = doc.insert_or_assign(edit.table, toml::table{}).first->second.as_table();
  toml::table& table = *node->as_table();
  for (const auto& [key, value] : edit.set) {
    if (const auto* s = std::get_if<std::string>(&value)) {
      table.insert_or_assign(key, *s);
    } else {
      table.insert_or_assign(key, std::get<double>(value));
    }
  }
  // Removals come after the sets, so a key named in both lists ends up removed; erasing an absent
  // key does nothing.
  for (const auto& key : edit.remove) table.erase(key);

  const fs::path folder = target.parent_path();
  std::error_code ec;
  // A bare file name has no folder to create. With `ec` a failed lookup does not throw but reads
  // as missing, and `ensure_private_dir` then reports the trouble.
  if (!folder.empty() && !fs::exists(folder, ec)) TRY_VOID(platform::ensure_private_dir(folder));
  return platform::write_file_atomic(target, serialise(doc), mode);
}

std::optional<PlainKey> plain_key_in_file(const fs::path& file) {
  const fs::path target = resolve_config_path(file);
  auto existing = read_existing(target);
  // The outer test is a failed read, the inner one a missing file; both mean no key here.
  if (!existing || !*existing) return std::nullopt;
  auto doc = parse_toml((*existing)->text, target);
  if (!doc) return std::nullopt;
  const auto* provider = doc->get_as<toml::table>("provider");
  if (!provider) return std::nullopt;
  const auto* key = provider->get_as<std::string>("api_key");
  if (!key || util::utf8::is_blank(key->get())) return std::nullopt;
  PlainKey out{std::string(util::utf8::trim(key->get())), {}};
  if (const auto* base = provider->get_as<std::string>("base_url")) out.base_url = util::utf8::trim(base->get());
  return out;
}

}  // namespace tarnwick::gui::settings
