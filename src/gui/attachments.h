// Attachments from the page: the `pick_files` and `save_attachment`
// messages. Chosen files and pasted or dropped data are copied into the
// project's `.tarnwick/attachments` folder, each copy under a new name of
// its own, and the page gets one marker per copy to put into the message;
// an image marker makes the run send the image with it.
//
// The arms run on the window thread; the copies and the decoding run on the
// blocking pool and report back as a task that replaces the view's
// attachment list. Every failure becomes the note "Not attached: {why}".
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gui/protocol.h"
#include "gui/state.h"
#include "platform/fs.h"
#include "util/error.h"

namespace tarnwick::gui::attach {

// The largest file or decoded payload attached; one of exactly this size is
// taken.
inline constexpr std::uint64_t kMaxAttachmentBytes = 10ull << 20;

// True when the state must be pushed.
bool handle_attachment_msg(GuiState& state, const PageMsg& message);

// The last component of `given`, its first 80 characters, every character
// that is no letter or digit of any script and none of "-", "." and "_"
// made "_"; "file" when nothing else is left.
std::string clean_name(std::string_view given);

// ".tarnwick/attachments" of `folder`, made when missing (with its own
// ".gitignore" of "*"). Refused when `.tarnwick` or the attachments folder
// is anything but a real folder: project content may come from a cloned
// repository, and nothing is written through a link in it.
Result<std::filesystem::path> attachment_folder(const std::filesystem::path& folder);

// A new file in the attachment folder of `folder`, named "{ms}-{clean name}"
// or, when that is taken, "{ms}-{try}-{clean name}"; created exclusively,
// never through a link. Gives its path and the descriptor open for writing.
Result<std::pair<std::filesystem::path, platform::UniqueFd>> create_attachment_file(const std::filesystem::path& folder,
                                                                                  std::string_view given);

// "[image: {path}]" for an image extension, else "[file: {path}]".
std::string attachment_marker(const std::filesystem::path& path);

// Copies a chosen file into the attachment folder; gives its marker.
Result<std::string> copy_attachment(const std::filesystem::path& folder, const std::filesystem::path& source);
// Decodes pasted data (what follows the first "," of a data address, or
// all of it) and stores it under `name`; gives its marker.
Result<std::string> save_attachment(const std::filesystem::path& folder, std::string_view name, std::string_view data);

// Standard base64 (RFC 4648: "+", "/", "=" padding), strictly: no white
// space, no missing or misplaced padding, no bits left over.
Result<std::string> decode_base64(std::string_view text);

}  // namespace tarnwick::gui::attach
