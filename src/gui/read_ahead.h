// Read-ahead while the user types: for a draft in the composer the window
// asks the decision model ahead of time what kind of request it is and
// which skill it calls for, and picks the project files it names. The guess
// is shown under the message box (`Preview`), the user may correct its kind,
// and a run of the same text takes the stored result instead of asking the
// decision model again, with the named files read into a note.
//
// The results live in one `EntryMap` per core (`CoreState::read_ahead`,
// made by `startup_seam`), keyed by chat id, or by the empty text while the
// window has no chat. The page messages (`ghost`, `ghost_kind`) and
// `apply_preview` run on the window thread; the read-ahead itself runs as a
// task of its own, its file work on the blocking pool, and never touches the
// view: it posts its preview, which is dropped unless the sequence number
// and the chat still match.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/decide.h"
#include "engine/pipeline.h"
#include "gui/protocol.h"
#include "gui/state.h"

namespace tarnwick::gui::read_ahead {

// What one read-ahead found for a draft.
struct GhostEntry {
  std::string text;                    // the draft, white space collapsed
  std::optional<Decision> decision;    // none: no decision could be had
  std::string last_reply;              // the chat's reply the decision saw
  std::vector<std::string> files;      // project-relative, at most 4
  MonoTime started{};                  // when the read-ahead began
  std::chrono::system_clock::time_point made{};  // when it ended
  std::uint64_t ms = 0;                // what it took
  std::optional<Kind> chosen;          // the kind the user picked on the page
};

// The read-ahead results of one core. Thread-safe: every member holds the
// one mutex for a single lookup, insert or removal.
class EntryMap {
 public:
  // A copy of the key's entry.
  std::optional<GhostEntry> find(const std::string& key) const;
  // Stores the entry unless the key holds one that started later (a newer
  // read-ahead finished first). True when stored.
  bool store(const std::string& key, GhostEntry entry);
  void forget(const std::string& key);
  // The user's pick of the kind; the entry afterwards, none without one.
  std::optional<GhostEntry> choose(const std::string& key, Kind kind);
  // The run start's take: the session's own entry leaves the map either
  // way and is given when its text is `collapsed`; failing that, the entry
  // kept while the window had no chat, when its text is `collapsed`.
  std::optional<server::run::ReadAheadEntry> take(const std::string& session_id, const std::string& collapsed);

 private:
  mutable std::mutex mu_;
  std::map<std::string, GhostEntry> entries_;  // guarded by mu_
};

// The start-up seam: one map per core in `CoreState::read_ahead`, the run
// pipeline's take and file-note hooks over it, and a forget hook that drops
// a deleted chat's entry.
void startup_seam(const std::shared_ptr<CoreState>& core, server::run::PipelineHooks& hooks);

// `ghost` and `ghost_kind`. True when the state must be pushed.
bool handle_ghost_msg(GuiState& state, const PageMsg& message);

// A plain request (not starting with "/", "[" or "TURBO-CONTINUE:") that
// does not start with "$", of more than one word and more than 7
// characters, trimmed.
bool is_eligible(std::string_view draft);

// Starts the read-ahead of `draft` for the chat `key`; it ends by posting
// `apply_preview` with `seq`.
void start_read_ahead(const std::shared_ptr<CoreState>& core, const std::string& key, const std::string& draft,
                      std::uint64_t seq, const TaskSender& tasks);

// Takes the posted preview only while `seq` is the view's latest and `key`
// is the chat on screen.
bool apply_preview(GuiState& state, const std::string& key, std::uint64_t seq, std::optional<Preview> preview);

Preview build_preview(const GhostEntry& entry);

// The project files the draft names, best first, at most 4. Blocking.
std::vector<std::string> match_named_files(const std::filesystem::path& root, const std::filesystem::path& state_dir,
                                           std::string_view draft);

// What the run gets of the named files: a note with their contents, within
// 48000 bytes in all and 24000 for one file, each cut at a character
// boundary; none when no file could be read. Blocking.
struct NamedFiles {
  std::optional<std::string> note;
  std::vector<std::string> read;  // the files the note holds
};
NamedFiles read_named_files(const std::filesystem::path& root, const std::vector<std::string>& files);

}  // namespace tarnwick::gui::read_ahead
