// HTTP status codes in the words the system shows them with.
//
// Pure functions; safe on any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::net {

// The standard reason phrase of a status code ("Not Found" for 404); empty
// for a code without one.
std::string_view reason_phrase(long status);

// "404 Not Found"; a code without a standard phrase gives
// "599 <unknown status code>".
std::string status_text(long status);

}  // namespace tarnwick::net
