// Image attachments: "[image: NAME]" markers in message texts, and the
// checked loading of the named files as data URLs.
//
// Images may come only from a project's `.tarnwick/attachments/`, its
// `.tarnwick/scratch/shots/`, or the program's screenshot folder inside the
// private per-user temp folder. Anything else a marker names is skipped
// silently, as are files that are empty, larger than 5 MiB, or whose first
// bytes are not a PNG, JPEG, GIF or WEBP signature.
//
// Pure apart from reading files; safe on any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tarnwick::attachments {

inline constexpr std::size_t kMaxImageBytes = 5u * 1024 * 1024;

// The NAMEs of the markers in `text`, in order, each trimmed; an empty NAME
// is kept. A marker without its closing ']' ends the search.
std::vector<std::string> image_refs(std::string_view text);

// True for the extensions png, jpg, jpeg, gif and webp (ASCII case ignored).
bool has_image_extension(const std::filesystem::path& path);

// The program's screenshot folder: the private temp folder joined with
// "tarnwick-screenshots" (not created here); none when the private temp
// folder cannot be had.
std::optional<std::filesystem::path> screenshot_dir();

// The image as "data:{mime};base64,{bytes}", or nothing when any check fails.
std::optional<std::string> load_image(std::string_view name);
// The same with an explicit screenshot folder (tests; none: no such folder).
std::optional<std::string> load_image(std::string_view name,
                                      const std::optional<std::filesystem::path>& screenshots);

// The media type of an image by its first bytes; none for other content.
std::optional<std::string_view> sniff_image_type(std::string_view head);

// Standard base64 (RFC 4648, "+/", padded).
std::string base64_encode(std::string_view bytes);

// The data URLs of the loadable images named by the user messages (role
// "user", string "content") of a JSON message list, in order.
std::vector<std::string> message_images(const ordered_json& messages);
// The data URLs of the names that load, in order.
std::vector<std::string> loaded_images(const std::vector<std::string>& names);

}  // namespace tarnwick::attachments
