// The pure pieces of attachments: the cleaned names and the strict base64
// decoder.
#include "gui/attachments.h"

#include <random>

#include <gtest/gtest.h>

#include "provider/attachments.h"

namespace tarnwick::gui::attach {
namespace {

// What follows the last slash is the name, so "folder/" leaves nothing and becomes "file". Letters
// outside ASCII stay, while the euro sign and a byte that is not valid UTF-8 become one underscore
// each. The cut at 80 comes from the end, so the long name loses its ".png".
TEST(AttachmentNames, TheLastComponentCleaned) {
  struct Case {
    std::string given;
    std::string want;
  };
  const Case cases[] = {
      {"photo.png", "photo.png"},
      {"/home/me/shots/screen shot (2).png", "screen_shot__2_.png"},
      {"größe€-v1_2.txt", "größe_-v1_2.txt"},
      {"..__..", "file"},
      {"", "file"},
      {"folder/", "file"},
      {"a\\b.txt", "a_b.txt"},  // a backslash is part of a Linux name
      {std::string(200, 'x') + ".png", std::string(80, 'x')},
      {"bad\xff.txt", "bad_.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.given), c.want) << c.given;
}

TEST(StrictBase64, DecodesTheStandardAlphabetAndRefusesTheRest) {
  struct Good {
    const char* text;
    std::string want;
  };
  const Good good[] = {{"", ""}, {"Zg==", "f"}, {"Zm8=", "fo"}, {"Zm9v", "foo"}, {"Zm9vYmFy", "foobar"},
                       {"+/+/", "\xfb\xff\xbf"}};
  for (const auto& g : good) {
    auto got = decode_base64(g.text);
    ASSERT_TRUE(got) << g.text << ": " << got.error().one_line();
    EXPECT_EQ(*got, g.want) << g.text;
  }
  struct Bad {
    const char* text;
    const char* why;
  };
  // Positions count from 1, and the length is checked first, so "Zm9v" with a line break fails by
  // its length. Unused bits must be zero: in "Zh==" the h is 33, binary 100001, and its last four
  // bits belong to no byte. In "Zm9=" the 9 is 61, binary 111101, with two such bits.
  const Bad bad[] = {
      {"Zg=", "its length 3 is not a multiple of 4"},
      {"Zm9v\n", "its length 5 is not a multiple of 4"},
      {"Zg=a", "character 3 (0x3d) is not in its alphabet"},
      {"Z===", "character 2 (0x3d) is not in its alphabet"},
      {"Zg==Zg==", "character 3 (0x3d) is not in its alphabet"},
      {"Zh==", "the bits before the padding at character 3 are not zero"},
      {"Zm9=", "the bits before the padding at character 4 are not zero"},
      {"Zm 9", "character 3 (0x20) is not in its alphabet"},
      {"Zm-_", "character 3 (0x2d) is not in its alphabet"},  // the URL alphabet is not taken
  };
  for (const auto& b : bad) {
    auto got = decode_base64(b.text);
    ASSERT_FALSE(got) << b.text;
    EXPECT_EQ(got.error().one_line(), std::string("the data is not base64: ") + b.why) << b.text;
  }
  // The fixed seed gives the same bytes on every run. Lengths 0 to 63 cover each remainder by 3,
  // and so each form of padding.
  std::mt19937 gen(7);
  for (std::size_t n = 0; n < 64; ++n) {
    std::string bytes(n, '\0');
    for (auto& ch : bytes) ch = static_cast<char>(gen());
    EXPECT_EQ(decode_base64(attachments::base64_encode(bytes)).value_or("?"), bytes) << n;
  }
}

}  // namespace
}  // namespace tarnwick::gui::attach
