// Commands on whole sessions: the reference resolver behind `/resume` and
// `/diff`, the session diff, the plain text of a message and the fork.
//
// Thread-safety: free functions, callable from any thread; the resolver, the
// diff and the fork block on the database (front ends with an event loop
// call them on the blocking pool). A fork is one transaction: it is
// complete or absent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "engine/core_state.h"
#include "util/error.h"

namespace tarnwick::sessions {

// A session id, a unique prefix of one, or a list number (1: the most
// recently updated session; a leading "+" is allowed). A full id wins over
// a prefix, a prefix over a number.
Result<std::string> resolve_session_ref(const db::Db& db, std::string_view reference);

// The diff of the current session's transcript against another session's
// (by reference) or its parent's; errors become the text "[error] diff: …".
std::string diff_sessions(CoreState& core, const std::string& current, const std::optional<std::string>& reference);

// "role: text" per message, in stored order.
std::vector<std::string> transcript_lines(const std::vector<db::Message>& messages);

// A message's parts as one capped plain text.
std::string message_text(const std::vector<db::Part>& parts);

// Copies the session with all its messages (their times kept) into a new
// child session titled `title`.
Result<db::Session> fork_session(const db::Db& db, const std::string& source_id, const std::string& title);

// A fork that keeps the source's plan or build mode, so a read-only chat
// stays read-only in its copy. Front ends fork through this.
Result<db::Session> fork_session_keeping_mode(CoreState& core, const std::string& source_id,
                                              const std::string& title);

}  // namespace tarnwick::sessions
