// Bounded capture of a command's output, and the middle cut that shortens
// long tool output for the model.
//
// An `OutputCapture` keeps the first 16384 bytes of a stream (the head), the
// latest 65536 bytes after them (the tail ring) and a count of the bytes
// dropped between the two, however much the command prints. It is a plain
// value owned by the thread that reads the stream.
//
// `cut_middle` is the one way long tool output is shortened: it keeps a head
// and a tail around a marker and never cuts inside a UTF-8 character.
// Stateless; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::tools {

class OutputCapture {
 public:
  static constexpr std::size_t kHeadBytes = 16384;
  static constexpr std::size_t kTailBytes = 65536;
  static constexpr std::size_t kReadChunk = 8192;  // what the readers read at a time

  // Appends one chunk: it fills the head first, the rest goes to the tail
  // ring, whose oldest bytes are dropped (and counted) past its size.
  void push(std::string_view chunk);

  const std::string& head() const { return head_; }
  // The bytes in the tail ring, oldest first.
  std::string tail() const;
  // head() followed by tail().
  std::string joined() const;
  std::uint64_t dropped() const { return dropped_; }
  // Every byte pushed so far.
  std::uint64_t total() const { return total_; }
  // A stream produced output exactly when its head is not empty.
  bool produced() const { return !head_.empty(); }

 private:
  std::string head_;
  std::vector<char> ring_;  // kTailBytes once the head is full
  std::size_t ring_start_ = 0;
  std::size_t ring_size_ = 0;
  std::uint64_t dropped_ = 0;
  std::uint64_t total_ = 0;
};

// Shortens `text` to a head of at most `head` bytes and a tail of at most
// `tail` bytes around a marker; `dropped` counts bytes already left out
// before (0 for an ordinary text):
//  - unchanged when nothing was dropped and head + tail covers the text;
//  - with tail 0: the head and "\n… [truncated {} bytes]";
//  - else the head, "\n… [{} bytes cut from the middle] …\n" and the tail.
// The numbers count every byte not shown, `dropped` included. The head end
// moves back and the tail start forward to character boundaries.
std::string cut_middle(std::string_view text, std::size_t head, std::size_t tail,
                       std::uint64_t dropped = 0);

}  // namespace tarnwick::tools
