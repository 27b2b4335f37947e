// Attachments through the page messages against a real core: files chosen
// in the chooser and data pasted into the page are copied into the
// project's attachment folder, and an image marker brings the image to the
// model.
#include "gui/attachments.h"

#include <fstream>

#include <gtest/gtest.h>

#include "gui/gui_fixture.h"
#include "provider/attachments.h"
#include "support/fake_llm.h"

namespace tarnwick::gui::attach {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The explicit lengths, 8 and 13, keep the zero bytes. The second literal starts with one, so a
// string built from it without a length would be empty.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR tiny", 13);

std::string read_bytes(const fs::path& p) { return platform::read_file(p).value_or(""); }

// "[image: PATH]" or "[file: PATH]" to PATH.
fs::path marker_path(const std::string& marker) {
  // Skips the colon and the blank, and drops the closing bracket. For "[file: /a]" the colon is at
  // 5 and the size is 10, so two characters are taken from position 7: "/a". The first ": " is
  // used, so a path that contains one itself still comes out whole.
  const auto colon = marker.find(": ");
  return marker.substr(colon + 2, marker.size() - colon - 3);
}

class AttachTest : public ::testing::Test, public testing::GuiFixture {
 protected:
  // The fake server has to run before open(), because the configuration is given its address.
  void SetUp() override {
    ASSERT_TRUE(llm_.start());
    Config cfg = config::default_config();
    cfg.provider.images = "on";  // the fake model's name says nothing about images
    open(llm_.base_url() + "/v1", std::move(cfg));
  }
  void TearDown() override { llm_.stop(); }

  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is returned.
  fs::path file_of(const std::string& rel, const std::string& bytes) {
    const fs::path p = path("outside") / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path folder() const { return workspace() / ".tarnwick" / "attachments"; }
  // The page picks; the chooser answers with `files`; the copies come back.
  void pick(std::vector<fs::path> files) {
    // The message alone changes nothing; it only makes the window ask for files. The answer then
    // queues the copying, and nothing is copied until run_next_task() runs that task, so the three
    // steps must stay in this order. A failed ASSERT here leaves only this helper, not the test
    // that called it.
    EXPECT_FALSE(page(R"({"type":"pick_files"})"));
    ASSERT_EQ(window.calls.back(), "choose_files");
    EXPECT_FALSE(window.files_answer(s(), std::move(files)));
    EXPECT_TRUE(run_next_task());
  }
  // A paste carries its data in the message, so there is no chooser step: the message queues the
  // task directly. Refusals also turn up only after the task has run.
  void paste(const json& message) {
    EXPECT_FALSE(page(message.dump()));
    EXPECT_TRUE(run_next_task());
  }

  // Must stay declared before llm_, which is constructed from it; members are initialised in the
  // order of declaration.
  fake_llm::Script script_;
  fake_llm::FakeLlm llm_{script_};
};

TEST_F(AttachTest, ChosenFilesAreCopiedUnderNewNamesAndTheListIsReplaced) {
  const fs::path a = file_of("a/notes.txt", "first");
  const fs::path b = file_of("b/notes.txt", "second");
  const fs::path shot = file_of("Shot.PNG", kPng);
  pick({a, b, shot});
  ASSERT_EQ(s().attach_items.size(), 3u);
  // The sequence number counts replacements of the list, not files: three files in one pick move
  // it by 1.
  EXPECT_EQ(s().attach_seq, 1u);
  EXPECT_TRUE(lines_of(LineKind::note).empty());
  const fs::path first = marker_path(s().attach_items[0]);
  const fs::path second = marker_path(s().attach_items[1]);
  EXPECT_EQ(s().attach_items[0], fmt::format("[file: {}]", first.string()));
  EXPECT_EQ(s().attach_items[2], fmt::format("[image: {}]", marker_path(s().attach_items[2]).string()));
  EXPECT_NE(first, second) << "the same name chosen twice gets two copies";
  EXPECT_EQ(first.parent_path(), folder());
  EXPECT_TRUE(first.filename().string().ends_with("-notes.txt")) << first;
  EXPECT_TRUE(second.filename().string().ends_with("-notes.txt")) << second;
  EXPECT_EQ(read_bytes(first), "first");
  EXPECT_EQ(read_bytes(second), "second");
  // The pattern "*" makes git ignore everything in the folder, this file included, so attachments
  // do not show up as changes in the user's project.
  EXPECT_EQ(read_bytes(folder() / ".gitignore"), "*\n");

  // The next pick replaces the list; a cancelled chooser changes nothing.
  pick({a});
  EXPECT_EQ(s().attach_items.size(), 1u);
  EXPECT_EQ(s().attach_seq, 2u);
  // An empty answer stands for a cancelled chooser. No task is queued, so run_next_task() is not
  // called here and the number stays at 2.
  EXPECT_FALSE(page(R"({"type":"pick_files"})"));
  EXPECT_FALSE(window.files_answer(s(), {}));
  EXPECT_EQ(queued_tasks(), 0u);
  EXPECT_EQ(s().attach_seq, 2u);
}

TEST_F(AttachTest, ATakenNameMovesToTheNextTryNumber) {
  // The folder has to exist before the loop below, since opening an output stream creates a file
  // but no directories.
  ASSERT_TRUE(attachment_folder(workspace()));
  // Every name the next two seconds could give on the first try is taken.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // A first try is named by the millisecond and the given name, as in "1234-x.txt"; the second try
  // puts the number in between, "1234-1-x.txt". The 2000 files cover two seconds from `now`, so
  // the creation below has to happen within that time to meet a taken name.
  for (auto ms = now; ms < now + 2000; ++ms) std::ofstream(folder() / fmt::format("{}-x.txt", ms)) << "taken";
  auto made = create_attachment_file(workspace(), "x.txt");
  ASSERT_TRUE(made) << made.error().one_line();
  const std::string name = made->first.filename().string();
  EXPECT_TRUE(name.ends_with("-1-x.txt")) << name;
  // A name made only of dots and underscores has nothing worth keeping and is replaced by "file".
  auto dots = create_attachment_file(workspace(), "._.");
  ASSERT_TRUE(dots);
  EXPECT_TRUE(dots->first.filename().string().ends_with("-file")) << dots->first;
}

TEST_F(AttachTest, TheLimitIsTenMebibytesAndOneTooLargeFileIsLeftOut) {
  const fs::path exact = file_of("exact.bin", std::string(kMaxAttachmentBytes, 'x'));
  const fs::path over = file_of("over.bin", std::string(kMaxAttachmentBytes + 1, 'x'));
  const fs::path small = file_of("small.txt", "s");
  // Each file is judged by itself: of these four, the first and third are attached, and the other
  // two leave one note each, in the order they were picked. A file of exactly the limit still
  // passes.
  pick({exact, over, small, path("outside/missing.txt")});
  ASSERT_EQ(s().attach_items.size(), 2u);
  EXPECT_EQ(fs::file_size(marker_path(s().attach_items[0])), kMaxAttachmentBytes);
  EXPECT_EQ(read_bytes(marker_path(s().attach_items[1])), "s");
  EXPECT_EQ(lines_of(LineKind::note),
            (std::vector<std::string>{
                fmt::format("Not attached: {} is larger than 10 MB", over.string()),
                fmt::format("Not attached: reading {}: No such file or directory", path("outside/missing.txt").string())}));

  // Without a name in the message the data is called pasted.png, which is why the refusal names
  // that file.
  paste({{"type", "save_attachment"}, {"data", attachments::base64_encode(std::string(kMaxAttachmentBytes + 1, 'x'))}});
  EXPECT_EQ(s().lines.back().text, "Not attached: pasted.png is larger than 10 MB");
  // The limit applies to the decoded bytes. The base64 text is about a third longer than the limit
  // here and is still accepted.
  paste({{"type", "save_attachment"}, {"name", "exact.bin"},
         {"data", attachments::base64_encode(std::string(kMaxAttachmentBytes, 'x'))}});
  ASSERT_EQ(s().attach_items.size(), 1u);
  EXPECT_EQ(fs::file_size(marker_path(s().attach_items[0])), kMaxAttachmentBytes);
}

// Both levels are checked, first .tarnwick and then the attachments folder inside it. The empty
// target folder after each attempt shows that not even the .gitignore was written through the
// link.
TEST_F(AttachTest, ALinkedProjectFolderIsNotWrittenThrough) {
  const fs::path elsewhere = path("elsewhere");
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, workspace() / ".tarnwick");
  pick({file_of("a.txt", "a")});
  EXPECT_TRUE(s().attach_items.empty());
  EXPECT_EQ(lines_of(LineKind::note),
            std::vector<std::string>{fmt::format("Not attached: creating {}: {} is a symbolic link", folder().string(),
                                                 (workspace() / ".tarnwick").string())});
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // This removes the link and not its target. A real .tarnwick must take its place so that the
  // second attempt gets as far as the linked attachments folder.
  fs::remove(workspace() / ".tarnwick");
  fs::create_directories(workspace() / ".tarnwick");
  fs::create_symlink(elsewhere, folder());
  paste({{"type", "save_attachment"}, {"data", "Zm9v"}});
  EXPECT_EQ(s().lines.back().text,
            fmt::format("Not attached: creating {0}: {0} is a symbolic link", folder().string()));
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(AttachTest, APastedImageReachesTheModel) {
  const std::string chat = [&] {
    EXPECT_TRUE(page(R"({"type":"new"})"));
    return s().current_chat.value_or("");
  }();
  paste({{"type", "save_attachment"}, {"data", "data:image/png;base64," + attachments::base64_encode(kPng)}});
  ASSERT_EQ(s().attach_items.size(), 1u);
  // Kept in a variable because the pastes below replace the list, while the message sent at the
  // end still refers to this first image.
  const std::string marker = s().attach_items[0];
  EXPECT_TRUE(marker.starts_with("[image: ")) << marker;
  EXPECT_TRUE(marker_path(marker).filename().string().ends_with("-pasted.png"));
  EXPECT_EQ(read_bytes(marker_path(marker)), kPng);

  paste({{"type", "save_attachment"}, {"name", "notes.txt"}, {"data", "aGVsbG8="}});
  EXPECT_TRUE(s().attach_items[0].starts_with("[file: ")) << "a text without a comma is the payload itself";
  EXPECT_EQ(read_bytes(marker_path(s().attach_items[0])), "hello");
  // Everything up to the comma is cut off before decoding: the length 11 in the refusal is that of
  // "not base64!" alone.
  paste({{"type", "save_attachment"}, {"data", "data:image/png;base64,not base64!"}});
  EXPECT_EQ(s().lines.back().text, "Not attached: the data is not base64: its length 11 is not a multiple of 4");

  // The reply has to be in place before the message is sent, as the run asks the model straight
  // away.
  llm_.add_rule(fake_llm::chat_once(fake_llm::text_response("a tiny picture")));
  EXPECT_TRUE(page(json{{"type", "send"}, {"text", "what is in this? " + marker}}.dump()));
  ASSERT_TRUE(run_finished(chat));
  // The marker in the text is only a path; the request must hold the bytes of the copied file,
  // encoded again as a data URL.
  const std::string body = llm_.requests().back().body;
  EXPECT_NE(body.find("data:image/png;base64," + attachments::base64_encode(kPng)), std::string::npos) << body;
}

}  // namespace
}  // namespace tarnwick::gui::attach
