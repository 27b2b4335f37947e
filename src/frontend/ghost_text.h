// How a stored read-ahead note is shown when a chat is loaded: the long
// list of files the model was given up front shrinks to one line naming them.
//
// Pure function; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::ghost {

inline constexpr std::string_view kGhostMarker = "[ghost run] The request names these files";

// A text without the marker is returned unchanged.
std::string display_text(std::string_view stored);

}  // namespace tarnwick::ghost
