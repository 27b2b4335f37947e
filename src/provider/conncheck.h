// The provider address check: turns what a user typed into the base URL the
// request code expects (the program appends "/chat/completions",
// "/messages" or "/models" itself) and says in one sentence what it changed
// and why. No network request is made.
//
// Pure; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::conncheck {

struct CheckedUrl {
  std::string address;
  std::optional<std::string> note;  // shown when the address was changed
  bool operator==(const CheckedUrl&) const = default;
};

CheckedUrl check_base_url(std::string_view text);

}  // namespace tarnwick::conncheck
