// What a test reads back from a real core: the texts of a session's stored
// messages, its usage rows and the notes its event bus carried.
//
// Thread-safety: the receiver and the note list belong to the calling test
// thread; the store may be read from any thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "core/db.h"
#include "core/messages.h"
#include "engine/core_state.h"
#include "engine/events.h"

namespace testsupport {

// The first part's text of each stored message of `role` in `session`,
// oldest first; a message that opens with another kind of part gives none,
// and so does a store that cannot be read.
inline std::vector<std::string> stored_texts(const tarnwick::CoreState& core, const std::string& session,
                                             const std::string& role) {
  std::vector<std::string> out;
  auto messages = tarnwick::db::load_messages(core.db, session);
  if (!messages) return out;
  for (const auto& m : *messages)
    if (m.role == role && !m.parts.empty())
      if (auto t = std::get_if<tarnwick::db::Part::Text>(&m.parts[0].value)) out.push_back(t->text);
  return out;
}

// The usage log's (purpose, session id) rows in booking order, only those of
// `session` when one is given.
inline std::vector<std::tuple<std::string, std::string>> usage_rows(
    const tarnwick::CoreState& core, const std::optional<std::string>& session = std::nullopt) {
  std::vector<std::tuple<std::string, std::string>> out;
  auto g = tarnwick::db::lock_connection(core.db);
  SQLite::Statement st(g.get(), "SELECT purpose, session_id FROM usage_log ORDER BY id");
  while (st.executeStep()) {
    std::string purpose = st.getColumn(0).getString(), id = st.getColumn(1).getString();
    if (!session || id == *session) out.emplace_back(std::move(purpose), std::move(id));
  }
  return out;
}

// Adds to `notes` the text of every note `rx` carries until it has been
// quiet for 20 ms, and gives `notes`.
inline std::vector<std::string>& collect_notes(tarnwick::util::BroadcastReceiver<tarnwick::ServerEvent>& rx,
                                               std::vector<std::string>& notes) {
  for (;;) {
    auto r = rx.recv(std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
    if (!r.ok()) break;
    if (auto n = r.item->get<tarnwick::ev::Note>()) notes.push_back(n->text);
  }
  return notes;
}

// Whether one of `notes` is exactly `text`.
inline bool has_text(const std::vector<std::string>& notes, const std::string& text) {
  return std::find(notes.begin(), notes.end(), text) != notes.end();
}

}  // namespace testsupport
