/*
 * Each `ghost` message raises the view's sequence number; an eligible draft then starts a task
 * that asks for a decision, matches files, stores a `GhostEntry` and posts a `Preview`. Task,
 * window and run exchange results through the locked `EntryMap`, while `GuiState` changes in the
 * message handlers and the posted callback. A run removes its entry through the hook set by
 * `startup_seam`, and a second hook reads the named files. Both `take` and `apply_preview` compare
 * before accepting, so a late result for an older draft is not used. `startup_seam` has to run
 * first, since without a map no read-ahead starts.
 */
#include "gui/read_ahead.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/span.h"
#include "engine/scratch.h"
#include "platform/fs.h"
#include "tools/workspace_paths.h"
#include "util/blocking_pool.h"
#include "util/task.h"
#include "util/utf8.h"
#include "workspace/repomap.h"

namespace tarnwick::gui::read_ahead {

namespace {

namespace fs = std::filesystem;
namespace utf8 = util::utf8;

constexpr std::size_t kMaxFiles = 4;
constexpr std::size_t kNoteBudget = 48'000;
constexpr std::size_t kFileBudget = 24'000;
// With fewer bytes than this left in the note, no further file is begun, so the note does not end
// in a tiny scrap.
constexpr std::size_t kLeastBudget = 500;
constexpr std::string_view kNoteHead =
    "[ghost run] The request names these files; they were read just now, so you need not `read` them again before "
    "working on them:\n";

// The user's pick outranks the model's kind, and it counts even when there is no decision.
std::optional<Kind> kind_of(const GhostEntry& e) {
  if (e.chosen) return e.chosen;
  if (e.decision) return e.decision->kind;
  return std::nullopt;
}

// An empty optional equals neither kind, so an undecided draft gives false.
bool plans_first(std::optional<Kind> kind) { return kind == Kind::build || kind == Kind::fix; }

// What the trace span says the read-ahead found.
std::string span_detail(const GhostEntry& e) {
  const auto kind = kind_of(e);
  std::string detail = kind ? std::string(decide::kind_name(*kind)) : std::string("no decision");
  if (plans_first(kind)) detail += " · plan first";
  if (e.decision && e.decision->skill) detail += fmt::format(" · skill {}", *e.decision->skill);
  if (!e.files.empty()) detail += fmt::format(" · will read {}", fmt::join(e.files, ", "));
  return detail;
}

// Lines as an editor counts them: a last line break ends the last line.
std::size_t line_count(std::string_view text) {
  // `back()` below needs a non-empty text. "a\nb" has one break plus an open last line and
  // "a\nb\n" has two breaks, so both count 2.
  if (text.empty()) return 0;
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + (text.back() == '\n' ? 0 : 1);
}

// The file name a query word must equal, and its stem before the first ".".
bool names_the_file(const repomap::FileEntry& file, const std::vector<std::string>& words) {
  // The path is lowered but the words are compared as they come, so they must already be lower
  // case. For `src/gui/Read_Ahead.cpp` the name is `read_ahead.cpp` and the stem `read_ahead`.
  const std::string rel = utf8::to_lower(file.rel);
  const auto slash = rel.rfind('/');
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  const std::string stem = name.substr(0, name.find('.'));
  for (const auto& w : words) {
    if (w == name) return true;
    // A word counts as a path ending only if it holds a slash: `gui/protocol.h` matches
    // `src/gui/protocol.h`, whereas a bare `col.h` does not.
    if (w.find('/') != std::string::npos && rel.ends_with(w)) return true;
    // Stems of up to three characters are too likely to be ordinary words: `main` alone names
    // `main.cpp`, but `app` does not name `app.cpp` this way.
    if (w == stem && utf8::count(stem) > 3) return true;
  }
  return std::any_of(file.parts.begin(), file.parts.end(),
                     [&](const repomap::Part& p) { return repomap::name_matches(p.name, words); });
}

// A borrowed pointer, valid while the core holds the map and null until `startup_seam` has set it.
EntryMap* map_of(const CoreState& core) { return core.read_ahead.get(); }

void forget_entry(const CoreState& core, const std::string& key) {
  if (EntryMap* map = map_of(core)) map->forget(key);
}

// The read-ahead's body, on its own task.
std::optional<Preview> read_ahead_body(const std::shared_ptr<CoreState>& core, const std::string& key,
                                       const std::string& draft) {
  // The conditions `ghost` tested are tested again here, on the task. The empty result still
  // travels to `apply_preview`, where it clears the preview on screen.
  EntryMap* map = map_of(*core);
  if (map == nullptr || !core->config.decision.while_typing || !is_eligible(draft)) {
    forget_entry(*core, key);
    return std::nullopt;
  }
  const std::string text = server::run::collapse_white_space(draft);
  // An unchanged draft reuses its entry, which spares a model call and a scan and keeps the kind
  // the user picked.
  if (auto kept = map->find(key); kept && kept->text == text) return build_preview(*kept);

  GhostEntry entry;
  entry.text = text;
  entry.started = std::chrono::steady_clock::now();
  auto span = spans::start_span(core->trace_sink(), key, "ghost", "ghost run", "reading ahead while you type");
  // Without inputs, or when the decision fails, the entry just stays without a decision; the file
  // matching below goes on regardless.
  if (auto inputs = server::verify::decision_inputs(*core, key, text)) {
    const auto last = decide::last_reply_of(inputs->messages);
    entry.last_reply = last.value_or("");
    auto decided = decide::decide(inputs->endpoint, inputs->endpoint.key, text, inputs->skills,
                                  last ? std::optional<std::string_view>(*last) : std::nullopt);
    if (decided) entry.decision = std::move(*decided);
  }
  const fs::path root = server::session_view::workspace_for_session(*core, key);
  // The lambda owns copies of its paths and text, so it depends on no local of this function. A
  // failed scan leaves the file list empty.
  auto files = db::await_db_task(
      util::run_blocking([root, state_dir = core->data_dir, text] { return match_named_files(root, state_dir, text); }));
  if (files) entry.files = std::move(*files);
  entry.made = std::chrono::system_clock::now();
  entry.ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - entry.started).count());
  spans::end_span(std::move(span), span_detail(entry));
  // The preview has to be built before the entry is moved into the map. `store` may refuse the
  // entry in favour of one started later; its result is not needed, because the sequence number
  // then drops this preview too.
  Preview preview = build_preview(entry);
  map->store(key, std::move(entry));
  return preview;
}

bool ghost(GuiState& state, const std::string& text) {
  // Raised for ineligible text as well, so that a read-ahead still under way can no longer put its
  // preview on screen.
  const std::uint64_t seq = ++state.ghost_seq;
  const std::string key = state.current_chat.value_or("");
  if (map_of(*state.core) != nullptr && state.core->config.decision.while_typing && is_eligible(text)) {
    start_read_ahead(state.core, key, text, seq, state.ports.tasks);
    // Nothing on screen has changed yet: the old preview stays until the posted one replaces it.
    return false;
  }
  forget_entry(*state.core, key);
  // Read before the reset, so a push is asked for only when a preview really disappears.
  const bool shown = state.ghost.has_value();
  state.ghost.reset();
  return shown;
}

bool ghost_kind(GuiState& state, const std::string& name) {
  const auto kind = decide::kind_from_name(name);
  EntryMap* map = map_of(*state.core);
  if (!kind || map == nullptr) return false;
  // The pick is written into the stored entry, not just the view, so a later `take` hands it to
  // the run as `chosen_kind`.
  auto entry = map->choose(state.current_chat.value_or(""), *kind);
  if (!entry) return false;
  state.ghost = build_preview(*entry);
  return true;
}

}  // namespace

std::optional<GhostEntry> EntryMap::find(const std::string& key) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

bool EntryMap::store(const std::string& key, GhostEntry entry) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  // Start times decide, not finishing times. If A starts at 1 s and ends at 9 s while B starts at
  // 3 s and ends at 5 s, A arrives last and is refused; equal start times overwrite.
  if (it != entries_.end() && it->second.started > entry.started) return false;
  entries_[key] = std::move(entry);
  return true;
}

void EntryMap::forget(const std::string& key) {
  std::lock_guard lock(mu_);
  entries_.erase(key);
}

std::optional<GhostEntry> EntryMap::choose(const std::string& key, Kind kind) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  it->second.chosen = kind;
  return it->second;
}

std::optional<server::run::ReadAheadEntry> EntryMap::take(const std::string& session_id, const std::string& collapsed) {
  std::optional<GhostEntry> found;
  {
    std::lock_guard lock(mu_);
    if (auto own = entries_.find(session_id); own != entries_.end()) {
      // Moving out before the erase is what keeps the entry alive. An entry whose text differs is
      // erased as well, since the chat has moved on to another request.
      if (own->second.text == collapsed) found = std::move(own->second);
      entries_.erase(own);
    }
    if (!found) {
      // The entry under the empty key, unlike the session's own, stays in the map when its text
      // differs.
      if (auto early = entries_.find(""); early != entries_.end() && early->second.text == collapsed) {
        found = std::move(early->second);
        entries_.erase(early);
      }
    }
  }
  // The lock is already released here; the conversion works on an entry that no other thread can
  // reach.
  if (!found) return std::nullopt;
  server::run::ReadAheadEntry out;
  out.draft = std::move(found->text);
  out.decision = std::move(found->decision);
  out.last_reply = std::move(found->last_reply);
  out.made = found->made;
  out.chosen_kind = found->chosen;
  out.files = std::move(found->files);
  return out;
}

void startup_seam(const std::shared_ptr<CoreState>& core, server::run::PipelineHooks& hooks) {
  auto map = std::make_shared<EntryMap>();
  core->read_ahead = map;
  // A hook that is already set is kept, so a caller can supply its own before this call.
  if (!hooks.take_read_ahead)
    hooks.take_read_ahead = [map](const std::string& session_id, const std::string& collapsed) {
      return map->take(session_id, collapsed);
    };
  if (!hooks.read_files_note)
    hooks.read_files_note = [](const std::vector<std::string>& files, const std::filesystem::path& root) {
      return read_named_files(root, files).note;
    };
  // The hooks capture the map and not the core. A core captured in its own `forget_hooks` would
  // hold itself alive through a reference cycle.
  core->forget_hooks.push_back([map](const std::string& session_id) { map->forget(session_id); });
}

bool handle_ghost_msg(GuiState& state, const PageMsg& message) {
  if (const auto* g = std::get_if<msg::Ghost>(&message)) return ghost(state, g->text);
  if (const auto* k = std::get_if<msg::GhostKind>(&message)) return ghost_kind(state, k->kind);
  return false;
}

bool is_eligible(std::string_view draft) {
  const std::string_view t = utf8::trim(draft);
  if (!server::run::is_plain_request(t) || t.starts_with("$")) return false;
  // Collapsing turns tabs and line breaks into spaces, so one search finds any word gap. "fix
  // this" has 8 characters and passes; "fix it" has 6 and does not.
  const std::string words = utf8::collapse_whitespace(t);
  return words.find(' ') != std::string::npos && utf8::count(t) > 7;
}

void start_read_ahead(const std::shared_ptr<CoreState>& core, const std::string& key, const std::string& draft,
                      std::uint64_t seq, const TaskSender& tasks) {
  // The captured `core` pointer keeps the core alive for as long as the task runs.
  util::spawn_task("gui read-ahead", [core, key, draft, seq, tasks] {
    auto preview = read_ahead_body(core, key, draft);
    tasks.post([key, seq, preview = std::move(preview)](GuiState& s) mutable {
      return apply_preview(s, key, seq, std::move(preview));
    });
  });
}

bool apply_preview(GuiState& state, const std::string& key, std::uint64_t seq, std::optional<Preview> preview) {
  // The key is checked besides the number because the user may switch chats without typing, which
  // leaves the number as it was.
  if (seq != state.ghost_seq || key != state.current_chat.value_or("")) return false;
  state.ghost = std::move(preview);
  return true;
}

Preview build_preview(const GhostEntry& entry) {
  Preview p;
  p.text = entry.text;
  const auto kind = kind_of(entry);
  if (kind) p.kind = std::string(decide::kind_name(*kind));
  p.plan = plans_first(kind);
  if (entry.decision) p.skill = entry.decision->skill;
  p.files = entry.files;
  p.ms = entry.ms;
  p.chosen = entry.chosen.has_value();
  return p;
}

std::vector<std::string> match_named_files(const std::filesystem::path& root, const std::filesystem::path& state_dir,
                                           std::string_view draft) {
  const auto words = repomap::query_words(draft);
  // Returns before the scan, the costly part, when the draft holds no usable word.
  if (words.empty()) return {};
  const auto files = repomap::scan(root, state_dir);
  // The pointers refer to paths inside `files`, which must stay unchanged until `out` has copied
  // them.
  std::vector<std::pair<long, const std::string*>> named;
  for (const auto& f : files)
    if (names_the_file(f, words)) named.emplace_back(repomap::score_file(f, words, {}), &f.rel);
  // Higher scores come first; equal scores fall back to path order, so the same draft picks the
  // same files each time.
  std::sort(named.begin(), named.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return *a.second < *b.second;
  });
  std::vector<std::string> out;
  for (std::size_t i = 0; i < named.size() && i < kMaxFiles; ++i) out.push_back(*named[i].second);
  return out;
}

NamedFiles read_named_files(const std::filesystem::path& root, const std::vector<std::string>& files) {
  NamedFiles out;
  std::error_code ec;
  const fs::path top = fs::canonical(root, ec);
  if (ec) return out;
  std::string blocks;
  for (std::size_t i = 0; i < files.size() && i < kMaxFiles; ++i) {
    // Headings and fences count in `blocks` but not in a file's own limit, so `blocks` can pass
    // the budget; the test keeps the unsigned subtraction from wrapping. After two files cut to
    // their limits nothing is left and the loop ends.
    const std::size_t budget = blocks.size() < kNoteBudget ? kNoteBudget - blocks.size() : 0;
    if (budget < kLeastBudget) break;
    const std::string& rel = files[i];
    // Resolving links and ".." first lets the containment check see the file's real place, so a
    // link leading out of the project is skipped. A missing file sets `ec` and is skipped too.
    const fs::path file = fs::canonical(top / rel, ec);
    if (ec || !workspace_paths::relative_below(file, top)) continue;
    auto bytes = platform::read_file(file);
    // A NUL byte marks the file as binary, which has no use in a text note.
    if (!bytes || bytes->find('\0') != std::string::npos) continue;
    std::string text = utf8::repair(*bytes);
    const std::size_t limit = std::min(budget, kFileBudget);
    std::string remark;
    if (text.size() > limit) {
      // Counted before the cut, because the remark names both numbers. A line cut in the middle
      // counts among the first ones.
      const std::size_t total = line_count(text);
      text.resize(utf8::truncate_bytes(text, limit).size());
      remark = fmt::format(" (first {} of {} lines; `read` it for the rest)", line_count(text), total);
    }
    const auto dot = rel.rfind('.');
    // An extension of at most 5 bytes becomes the fence's language: `src/a.cpp` gives `cpp`, and a
    // longer one gives none.
    const std::string lang = dot != std::string::npos && rel.size() - dot - 1 < 6 ? rel.substr(dot + 1) : "";
    blocks += fmt::format("\n### {}{}\n```{}\n{}\n```\n", rel, remark, lang, text);
    out.read.push_back(rel);
  }
  if (!out.read.empty()) out.note = std::string(kNoteHead) + blocks;
  return out;
}

}  // namespace tarnwick::gui::read_ahead
