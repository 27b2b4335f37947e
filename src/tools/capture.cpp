/*
 * Keeps both ends of a byte stream in bounded memory and shortens text around a marker. `push`
 * fills the head, then a ring that overwrites its oldest bytes, and `tail` puts the ring back in
 * order. After each push `total_` equals the head size plus `ring_size_` plus `dropped_`.
 */
#include "tools/capture.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "util/utf8.h"

namespace tarnwick::tools {

void OutputCapture::push(std::string_view chunk) {
  total_ += chunk.size();
  if (head_.size() < kHeadBytes) {
    std::size_t take = std::min(chunk.size(), kHeadBytes - head_.size());
    head_.append(chunk.data(), take);
    chunk.remove_prefix(take);
  }
  if (chunk.empty()) return;
  // Allocated only once output outgrows the head; the copies below need the full size in place.
  if (ring_.empty()) ring_.resize(kTailBytes);
  const std::size_t cap = kTailBytes;
  // The chunk alone fills the ring, so all older tail bytes go: 70000 bytes onto a ring holding
  // 100 drop 100 + 4464.
  if (chunk.size() >= cap) {
    dropped_ += ring_size_ + (chunk.size() - cap);
    std::memcpy(ring_.data(), chunk.data() + (chunk.size() - cap), cap);
    ring_start_ = 0;
    ring_size_ = cap;
    return;
  }
  // Write at the end of the ring, wrapping; overwritten bytes are dropped.
  std::size_t pos = (ring_start_ + ring_size_) % cap;
  // With start 0, size 65000 and a 1000-byte chunk, 536 bytes fit at the end and 464 wrap to the
  // front. The size would be 66000, so 464 bytes count as dropped and the start moves to 464.
  std::size_t first = std::min(chunk.size(), cap - pos);
  std::memcpy(ring_.data() + pos, chunk.data(), first);
  std::memcpy(ring_.data(), chunk.data() + first, chunk.size() - first);
  std::size_t size = ring_size_ + chunk.size();
  if (size > cap) {
    std::size_t over = size - cap;
    dropped_ += over;
    ring_start_ = (ring_start_ + over) % cap;
    size = cap;
  }
  ring_size_ = size;
}

std::string OutputCapture::tail() const {
  std::string out;
  out.reserve(ring_size_);
  std::size_t first = std::min(ring_size_, kTailBytes - ring_start_);
  if (ring_size_ > 0) {
    out.append(ring_.data() + ring_start_, first);
    out.append(ring_.data(), ring_size_ - first);
  }
  return out;
}

std::string OutputCapture::joined() const {
  std::string out;
  out.reserve(head_.size() + ring_size_);
  out.append(head_);
  out.append(tail());
  return out;
}

std::string cut_middle(std::string_view text, std::size_t head, std::size_t tail,
                       std::uint64_t dropped) {
  const std::size_t len = text.size();
  const bool covers = head >= len || tail >= len - std::min(head, len);  // head + tail >= len, no overflow
  if (dropped == 0 && covers) return std::string(text);
  const std::size_t head_end = util::utf8::floor_boundary(text, std::min(head, len));
  std::string out(text.substr(0, head_end));
  if (tail == 0) {
    out += fmt::format("\n… [truncated {} bytes]", len - head_end + dropped);
    return out;
  }
  std::size_t tail_start = tail >= len ? 0 : len - tail;
  // Starting no earlier than `head_end` keeps text from appearing twice when earlier drops force a
  // marker: 10 ASCII bytes with head 8, tail 5 and 100 dropped show 8, report 100 and show the
  // last 2.
  tail_start = util::utf8::ceil_boundary(text, std::max(tail_start, head_end));
  out += fmt::format("\n… [{} bytes cut from the middle] …\n", tail_start - head_end + dropped);
  out.append(text.substr(tail_start));
  return out;
}

}  // namespace tarnwick::tools
