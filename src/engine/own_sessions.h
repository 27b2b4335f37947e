// Which sessions belong to one front end's request: its own session and that
// session's descendants (sub-agents, mission steps). Front ends that follow
// the event bus for one session (headless mode, the MCP server) use it to
// pick their events and approvals out of everything the bus carries.
//
// Thread-safety: one owner thread; the answers it remembers are its own.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "engine/core_state.h"

namespace tarnwick::server {

class OwnSessions {
 public:
  OwnSessions(CoreState& core, std::string root) : core_(core), root_(std::move(root)) {}

  // True for the root and its descendants, found through the cached parent
  // links and, for a session not cached yet, its ancestor chain from the
  // store. A store failure answers false and is not remembered, so the next
  // event asks again.
  bool contains(std::string_view id);

  const std::string& root() const { return root_; }

 private:
  CoreState& core_;
  std::string root_;
  std::set<std::string> own_, foreign_;
};

}  // namespace tarnwick::server
