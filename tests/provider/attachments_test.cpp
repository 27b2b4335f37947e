/*
 * Checks the path from an image marker in chat text to a data URL: finding the names, telling the
 * type from the leading bytes, encoding to base64 and deciding which files may be loaded. The
 * fixture builds a throwaway project tree with accepted folders and near misses. Its tests write
 * real files with put and pass the returned path to load, which hands load_image the tree's own
 * screenshots folder. SetUp has to create the folders first, as put makes none.
 */
#include "provider/attachments.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace tarnwick::attachments {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string kPng = "\x89PNG\r\n\x1a\n"s + "x";

class AttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("tarnwick-att-" + std::to_string(::getpid()));
    // Clears what an earlier run with the same process id may have left, so stale links or files
    // can't change a result.
    fs::remove_all(root_);
    for (auto d : {".tarnwick/attachments", ".tarnwick/scratch/shots", ".tarnwick/attachments-old", "shots", "tmp/tarnwick-screenshots/run1"})
      fs::create_directories(root_ / d);
    // Kept because one test moves into the tree; TearDown goes back before deleting it, so the
    // process isn't left in a removed folder.
    cwd_ = fs::current_path();
  }
  void TearDown() override {
    fs::current_path(cwd_);
    fs::remove_all(root_);
  }
  std::string put(const fs::path& rel, std::string_view bytes) {
    auto p = root_ / rel;
    // The stream is a temporary, so it is flushed and closed at the end of this statement and load
    // sees the whole file.
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }
  std::optional<std::string> load(const std::string& name) {
    return load_image(name, root_ / "tmp" / "tarnwick-screenshots");
  }
  fs::path root_, cwd_;
};

TEST(ImageRefs, Markers) {
  // Names are trimmed and an empty one is still reported as "", while the last marker has no
  // closing bracket and is dropped.
  EXPECT_EQ(image_refs("a [image:  x.png ] b [image: ] c [image: y.png"), (std::vector<std::string>{"x.png", ""}));
  EXPECT_TRUE(image_refs("no markers").empty());
  EXPECT_TRUE(image_refs("[image: never closed").empty());
}

TEST(ImageSniff, SignaturesAndBase64) {
  EXPECT_EQ(sniff_image_type(kPng), std::optional<std::string_view>("image/png"));
  EXPECT_EQ(sniff_image_type("\xFF\xD8\xFFrest"), std::optional<std::string_view>("image/jpeg"));
  EXPECT_EQ(sniff_image_type("GIF87a.."), std::optional<std::string_view>("image/gif"));
  // The s suffix keeps the four zero bytes; a plain literal would end at the first one. One byte
  // less, as in the next check, is no longer WebP.
  EXPECT_EQ(sniff_image_type("RIFF\0\0\0\0WEBP"s), std::optional<std::string_view>("image/webp"));
  EXPECT_EQ(sniff_image_type("RIFF\0\0\0\0WEB"s), std::nullopt);
  EXPECT_EQ(sniff_image_type("hello"), std::nullopt);
  EXPECT_EQ(base64_encode(""), "");
  EXPECT_EQ(base64_encode("f"), "Zg==");
  EXPECT_EQ(base64_encode("fo"), "Zm8=");
  EXPECT_EQ(base64_encode("foo"), "Zm9v");
  // High bytes must be treated as unsigned: ff fe fd splits into 63, 63, 59, 61, which gives
  // "//79".
  EXPECT_EQ(base64_encode("\xff\xfe\xfd"), "//79");
}

TEST_F(AttachmentsTest, FolderRules) {
  const std::string ok = put(".tarnwick/attachments/a.png", kPng);
  EXPECT_EQ(load(ok), "data:image/png;base64," + base64_encode(kPng));
  EXPECT_TRUE(load(put(".tarnwick/scratch/shots/s.png", kPng)));
  EXPECT_TRUE(load(put("tmp/tarnwick-screenshots/run1/t.png", kPng)));
  // A sibling whose name only begins with "attachments", the project root,
  // a folder named like the last component only: skipped.
  EXPECT_FALSE(load(put(".tarnwick/attachments-old/a.png", kPng)));
  EXPECT_FALSE(load(put("a.png", kPng)));
  EXPECT_FALSE(load(put("shots/a.png", kPng)));
  // Judged by where the file really lies: ".." and links.
  EXPECT_TRUE(load((root_ / ".tarnwick/attachments-old/../attachments/a.png").string()));
  // The link sits in an accepted folder but leads to a.png in the project root, so it is refused;
  // the next link is the reverse case.
  fs::create_symlink(root_ / "a.png", root_ / ".tarnwick/attachments/link.png");
  EXPECT_FALSE(load((root_ / ".tarnwick/attachments/link.png").string()));
  fs::create_symlink(ok, root_ / "outside-link.png");
  EXPECT_TRUE(load((root_ / "outside-link.png").string()));
}

TEST_F(AttachmentsTest, ContentExtensionAndSize) {
  // The first bytes decide the type, not the extension.
  EXPECT_EQ(load(put(".tarnwick/attachments/p.jpg", kPng))->rfind("data:image/png;base64,", 0), 0u);
  EXPECT_FALSE(load(put(".tarnwick/attachments/t.png", "just text")));
  // Good PNG bytes don't help a .txt name: extension and content must both pass.
  EXPECT_FALSE(load(put(".tarnwick/attachments/p.txt", kPng)));
  EXPECT_FALSE(load(put(".tarnwick/attachments/e.png", "")));
  // Exactly kMaxImageBytes long, signature included, so the limit itself is accepted and one more
  // byte is refused.
  std::string big = kPng + std::string(kMaxImageBytes - kPng.size(), 'z');
  EXPECT_TRUE(load(put(".tarnwick/attachments/max.png", big)));
  EXPECT_FALSE(load(put(".tarnwick/attachments/over.png", big + "z")));
  EXPECT_FALSE(load((root_ / ".tarnwick/attachments/missing.png").string()));
}

TEST_F(AttachmentsTest, RelativeNameFromTheWorkingFolder) {
  // The upper-case extension must be accepted too.
  put(".tarnwick/attachments/shot.PNG", kPng);
  fs::current_path(root_);
  auto refs = image_refs("[image:   .tarnwick/attachments/shot.PNG  ]");
  ASSERT_EQ(refs.size(), 1u);
  EXPECT_TRUE(load(refs[0]));
}

}  // namespace
}  // namespace tarnwick::attachments
