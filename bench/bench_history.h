// A stored tool-heavy session for the benchmarks: a user turn every 20
// messages, else assistant call / tool result pairs of a plain size.
#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/messages.h"

namespace benchsupport {

inline std::vector<tarnwick::db::Message> history(std::size_t n) {
  using tarnwick::db::Message;
  using tarnwick::db::Part;
  std::vector<Message> out;
  out.reserve(n);
  for (std::size_t i = 0; out.size() < n; ++i) {
    Message m;
    if (i % 20 == 0) {
      m.role = "user";
      m.parts = {Part::text(fmt::format("please fix the failing test number {}", i))};
    } else if (i % 2 == 1) {
      m.role = "assistant";
      m.parts = {Part::text("Looking at it."),
                 Part::tool_call(fmt::format("c{}", i), "read", {{"path", fmt::format("src/f{}.rs", i)}})};
    } else {
      m.role = "tool";
      m.parts = {Part::tool_result(fmt::format("c{}", i - 1), std::string(800, 'o'), false)};
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace benchsupport
