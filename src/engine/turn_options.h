// The caller's options for one agent-loop turn, read by every phase of the
// turn (the loop borrows them; the caller owns them). A plain record.
//
// Only what the tool-call dispatcher reads is here so far; the agent loop
// adds the rest of its options to this record.
#pragma once

#include <filesystem>
#include <optional>

namespace tarnwick::server::agent_loop {

struct TurnOptions {
  // The folder the tools of this turn work in (an isolated worker folder);
  // absent: the session's folder.
  std::optional<std::filesystem::path> folder;
};

}  // namespace tarnwick::server::agent_loop
