/*
 * Builds the diff in three stretches: shared head, differing middle, shared tail. A middle that is
 * small enough is walked along a table of subsequence lengths; the two loops after it emit
 * whatever is left over, which is the whole middle when no table was built.
 */
#include "tools/line_diff.h"

#include <algorithm>
#include <cstdint>

#include <fmt/format.h>

namespace tarnwick::sessions {
namespace {

constexpr std::size_t kMaxTableCells = 1'000'000;

}  // namespace

std::vector<std::string> line_diff(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
  const std::size_t m = a.size(), n = b.size();
  std::size_t p = 0;
  while (p < m && p < n && a[p] == b[p]) ++p;
  // Counting from `p` keeps head and tail from claiming the same line: {x} against {x, x} gives a
  // head of one, no tail and one added line.
  std::size_t s = 0;
  while (p + s < m && p + s < n && a[m - 1 - s] == b[n - 1 - s]) ++s;

  std::vector<std::string> out;
  out.reserve(m + n - p - s);
  for (std::size_t i = 0; i < p; ++i) out.push_back(fmt::format(" {}", a[i]));

  const std::size_t h = m - p - s, t = n - p - s;
  const auto mid_a = [&](std::size_t i) -> const std::string& { return a[p + i]; };
  const auto mid_b = [&](std::size_t j) -> const std::string& { return b[p + j]; };
  std::size_t i = 0, j = 0;
  // Division avoids an overflowing product, and `t >= 1` must be tested before it. A middle of
  // 2000 by 500 lines just fits; 2000 by 501 does not.
  if (h >= 1 && t >= 1 && h <= kMaxTableCells / t) {
    // L[i][j]: length of the longest common subsequence of the middle tails
    // from i and j; one extra row and column of zeros.
    const std::size_t cols = t + 1;
    std::vector<std::uint32_t> table((h + 1) * cols, 0);
    const auto at = [&](std::size_t r, std::size_t c) -> std::uint32_t& { return table[r * cols + c]; };
    // Filled from the last cell backwards, because each cell reads the row below and the column to
    // its right.
    for (std::size_t r = h; r-- > 0;)
      for (std::size_t c = t; c-- > 0;)
        at(r, c) = mid_a(r) == mid_b(c) ? at(r + 1, c + 1) + 1 : std::max(at(r + 1, c), at(r, c + 1));
    while (i < h && j < t) {
      if (mid_a(i) == mid_b(j)) {
        out.push_back(fmt::format(" {}", mid_a(i)));
        ++i, ++j;
      } else if (at(i + 1, j) >= at(i, j + 1)) {  // ties go to deletion
        out.push_back(fmt::format("- {}", mid_a(i++)));
      } else {
        out.push_back(fmt::format("+ {}", mid_b(j++)));
      }
    }
  }
  for (; i < h; ++i) out.push_back(fmt::format("- {}", mid_a(i)));
  for (; j < t; ++j) out.push_back(fmt::format("+ {}", mid_b(j)));

  for (std::size_t k = m - s; k < m; ++k) out.push_back(fmt::format(" {}", a[k]));
  return out;
}

}  // namespace tarnwick::sessions
