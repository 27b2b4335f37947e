// Output capture and the middle cut.
#include <string>

#include <gtest/gtest.h>

#include "tools/capture.h"
#include "tools/shell.h"
#include "util/utf8.h"

namespace tarnwick::tools {
namespace {

TEST(CutMiddle, Cases) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t head, tail;
    std::uint64_t dropped;
    std::string want;
  } cases[] = {
      {"exactly head + tail is whole", "abcdef", 3, 3, 0, "abcdef"},
      {"shorter than the budgets", "abc", 10, 10, 0, "abc"},
      {"cut from the middle", "abcdefgh", 2, 3, 0, "ab\n… [3 bytes cut from the middle] …\nfgh"},
      {"no tail", "abcdefgh", 3, 0, 0, "abc\n… [truncated 5 bytes]"},
      {"dropped bytes are counted even when the text fits", "abcdef", 3, 3, 10,
       "abc\n… [10 bytes cut from the middle] …\ndef"},
      {"dropped with no tail", "abc", 5, 0, 7, "abc\n… [truncated 7 bytes]"},
      // "é" is 2 bytes (c3 a9), "€" 3 bytes (e2 82 ac).
      {"head inside a 3-byte character moves back", "ab€cdef", 4, 2, 0,
       "ab\n… [5 bytes cut from the middle] …\nef"},
      {"tail start inside a character moves forward", "abcd€f", 2, 3, 0,
       "ab\n… [5 bytes cut from the middle] …\nf"},
      {"tail budget beyond the text starts at the head end", "éééééé", 3, 100, 1,
       "é\n… [1 bytes cut from the middle] …\nééééé"},
      {"empty text", "", 0, 0, 0, ""},
      {"zero budgets", "abc", 0, 0, 0, "\n… [truncated 3 bytes]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cut_middle(c.text, c.head, c.tail, c.dropped), c.want) << c.name;
  }
}

TEST(CutMiddle, HugeBudgetsDoNotOverflow) {
  EXPECT_EQ(cut_middle("abc", SIZE_MAX, SIZE_MAX, 0), "abc");
}

TEST(OutputCapture, KeepsHeadAndLatestTailAndCountsTheGap) {
  OutputCapture cap;
  EXPECT_FALSE(cap.produced());
  std::string all;
  // Chunks of an odd size so the ring wraps at arbitrary points.
  for (int i = 0; all.size() < 300000; ++i) {
    std::string chunk(7001, static_cast<char>('a' + i % 26));
    chunk[0] = static_cast<char>('0' + i % 10);
    cap.push(chunk);
    all += chunk;
  }
  EXPECT_TRUE(cap.produced());
  EXPECT_EQ(cap.total(), all.size());
  EXPECT_EQ(cap.head(), all.substr(0, OutputCapture::kHeadBytes));
  EXPECT_EQ(cap.tail(), all.substr(all.size() - OutputCapture::kTailBytes));
  EXPECT_EQ(cap.dropped(), all.size() - OutputCapture::kHeadBytes - OutputCapture::kTailBytes);

  // One chunk larger than the ring.
  OutputCapture big;
  std::string huge(OutputCapture::kHeadBytes + 3 * OutputCapture::kTailBytes + 5, 'x');
  huge.back() = 'z';
  big.push(huge);
  EXPECT_EQ(big.tail().size(), OutputCapture::kTailBytes);
  EXPECT_EQ(big.tail().back(), 'z');
  EXPECT_EQ(big.dropped(), 2 * OutputCapture::kTailBytes + 5);
}

// 200000 bytes: "xxx", then 4-byte characters, the last one cut short.
std::string emoji_stream() {
  std::string s = "xxx";
  while (s.size() < 200000) s += "😀";
  s.resize(200000);
  return s;
}

TEST(RenderCapture, TwoHundredThousandBytesWithCharactersAtBothCuts) {
  const std::string text = emoji_stream();
  OutputCapture cap;
  for (std::size_t off = 0; off < text.size(); off += OutputCapture::kReadChunk)
    cap.push(std::string_view(text).substr(off, OutputCapture::kReadChunk));
  EXPECT_EQ(cap.total(), 200000u);
  EXPECT_EQ(cap.dropped(), 200000u - 16384 - 65536);

  std::string shown = shell::render_capture(cap, 3000, 9000);
  ASSERT_TRUE(util::utf8::is_valid(shown));
  // The kept 81920 bytes decode to 81922 (the cut-short last character
  // becomes U+FFFD). The head's 3000 falls inside the 750th character and
  // moves back to 2999; the tail's start, 81922 - 9000 = 72922, falls inside
  // a character and moves forward to 72923. Not shown: 72923 - 2999 bytes of
  // the kept text plus the 118080 dropped by the capture.
  std::string head = "xxx";
  for (int i = 0; i < 749; ++i) head += "😀";
  const std::string marker = "\n… [188004 bytes cut from the middle] …\n";
  ASSERT_EQ(shown.substr(0, head.size()), head);
  ASSERT_EQ(shown.substr(head.size(), marker.size()), marker);
  std::string tail = shown.substr(head.size() + marker.size());
  EXPECT_EQ(tail.size(), 8999u);
  EXPECT_EQ(tail.substr(0, 4), "😀");
  EXPECT_EQ(tail.substr(tail.size() - 3), "\xEF\xBF\xBD");
}

TEST(RenderCapture, InvalidBytesBecomeReplacementCharacters) {
  OutputCapture cap;
  cap.push("ok \xff\xfe done");
  EXPECT_EQ(shell::render_capture(cap, 3000, 9000), "ok \xEF\xBF\xBD\xEF\xBF\xBD done");
}

}  // namespace
}  // namespace tarnwick::tools
