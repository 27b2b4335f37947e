/*
 * Finds image references in user messages and turns the files they name into base64 data URLs.
 * message_images picks the user texts, image_refs extracts the names, and load_image resolves each
 * one to a real path, checks its extension and folder, reads it up to a size limit and takes the
 * type from its leading bytes. A name that fails a check is dropped without an error, so the
 * result may be shorter than the list of references but keeps its order.
 */
#include "provider/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <system_error>

#include "platform/fs.h"
#include "util/utf8.h"
#include "util/ascii.h"

namespace tarnwick::attachments {

namespace fs = std::filesystem;

namespace {

// The last `n` components of a folder, last one first.
std::vector<std::string> last_components(const fs::path& dir, std::size_t n) {
  std::vector<std::string> out;
  fs::path p = dir;
  // Stops at the root as well, so a short path gives fewer than n names. For
  // /p/.tarnwick/attachments and n = 3 the result is attachments, .tarnwick, p.
  while (out.size() < n && p.has_relative_path()) {
    out.push_back(p.filename().string());
    p = p.parent_path();
  }
  return out;
}

// Matches only a folder that itself ends in .tarnwick/attachments or .tarnwick/scratch/shots,
// ignoring ASCII case. A subfolder such as .tarnwick/attachments/old does not match, as "old"
// comes first in the reversed list.
bool in_project_folder(const fs::path& dir) {
  auto c = last_components(dir, 3);
  if (c.size() >= 2 && util::ascii_iequals(c[0], "attachments") && util::ascii_iequals(c[1], ".tarnwick")) return true;
  if (c.size() >= 3 && util::ascii_iequals(c[0], "shots") && util::ascii_iequals(c[1], "scratch") && util::ascii_iequals(c[2], ".tarnwick"))
    return true;
  return false;
}

// True when `dir` is `root` or lies inside it, component by component.
bool inside(const fs::path& dir, const fs::path& root) {
  // Comparing components keeps /tmp/shots2 from counting as inside /tmp/shots. Nothing is resolved
  // here, so both paths must already be canonical.
  auto d = dir.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++d) {
    if (r->empty()) continue;  // a trailing separator
    if (d == dir.end() || *d != *r) return false;
  }
  return true;
}

// Reads at most `limit` bytes; none when the file cannot be opened as a
// regular file.
std::optional<std::string> read_prefix(const fs::path& file, std::size_t limit) {
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // Tested on the open descriptor, so the answer concerns the file being read even if the path is
  // replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // The extra byte leaves room for the read that returns 0: a 10-byte file gets an 11-byte buffer,
  // is read in full and ends without the buffer growing.
  out.resize(std::min<std::size_t>(limit, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)) + 1));
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::read(fd, out.data() + got, out.size() - got);
    if (r < 0) {
      // A signal interrupted the call before any data was read; try again.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
    // The file grew while we read: keep reading up to the limit.
    if (got == out.size() && out.size() < limit) out.resize(std::min(limit, out.size() * 2));
  }
  ::close(fd);
  out.resize(got);
  return out;
}

}  // namespace

// A name ends at the first "]", so it cannot contain one, and an unclosed reference ends the scan.
// "[image: a.png] [image: b.png ]" gives a.png and b.png; repeated names are kept.
std::vector<std::string> image_refs(std::string_view text) {
  static constexpr std::string_view kOpen = "[image: ";
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    auto start = text.find(kOpen, pos);
    if (start == std::string_view::npos) break;
    start += kOpen.size();
    auto end = text.find(']', start);
    if (end == std::string_view::npos) break;
    out.emplace_back(util::utf8::trim(text.substr(start, end - start)));
    pos = end + 1;
  }
  return out;
}

bool has_image_extension(const fs::path& path) {
  std::string ext = path.extension().string();
  if (ext.empty()) return false;
  // extension() includes the dot, which is cut off before comparing: "a.PNG" gives "png".
  ext = util::ascii_lower(ext.substr(1));
  return ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "gif" || ext == "webp";
}

std::optional<fs::path> screenshot_dir() {
  auto tmp = platform::private_temp_dir();
  if (!tmp) return std::nullopt;
  return *tmp / "tarnwick-screenshots";
}

std::optional<std::string_view> sniff_image_type(std::string_view head) {
  static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
  // A shorter input only gives a shorter substr(0, n), which compares unequal. Reads at an index
  // or a later offset need the size checks below.
  if (head.substr(0, 8) == kPng) return "image/png";
  if (head.size() >= 3 && static_cast<unsigned char>(head[0]) == 0xFF &&
      static_cast<unsigned char>(head[1]) == 0xD8 && static_cast<unsigned char>(head[2]) == 0xFF)
    return "image/jpeg";
  if (head.substr(0, 6) == "GIF87a" || head.substr(0, 6) == "GIF89a") return "image/gif";
  // RIFF is a container for several formats, so the tag at offset 8 has to match too.
  if (head.size() >= 12 && head.substr(0, 4) == "RIFF" && head.substr(8, 4) == "WEBP") return "image/webp";
  return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, cut into four 6-bit indexes: "Man" gives "TWFu". The unsigned
    // casts stop bytes from 0x80 up from being sign-extended into the other bits.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes left over are padded to a full group of four: "M" gives "TQ==" and "Ma" gives
  // "TWE=".
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                       (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> load_image(std::string_view name) { return load_image(name, screenshot_dir()); }

std::optional<std::string> load_image(std::string_view name, const std::optional<fs::path>& screenshots) {
  std::error_code ec;
  const fs::path raw{std::string(name)};
  if (raw.empty()) return std::nullopt;
  // Resolves symlinks and "..", so the extension and folder checks apply to the real file and not
  // to a link pointing at it. A missing file fails here.
  const fs::path file = fs::canonical(raw, ec);
  if (ec || !fs::is_regular_file(file, ec)) return std::nullopt;
  if (!has_image_extension(file)) return std::nullopt;
  const fs::path dir = file.parent_path();
  bool allowed = in_project_folder(dir);
  if (!allowed && screenshots) {
    // Resolved as well, because the file's folder is already canonical and the two are compared by
    // component. If this fails, only the project folders count.
    const fs::path root = fs::canonical(*screenshots, ec);
    allowed = !ec && inside(dir, root);
  }
  if (!allowed) return std::nullopt;
  // Asking for one byte over the limit tells a file of exactly kMaxImageBytes from a larger one
  // without reading the rest.
  auto bytes = read_prefix(file, kMaxImageBytes + 1);
  if (!bytes || bytes->empty() || bytes->size() > kMaxImageBytes) return std::nullopt;
  // The content decides the type, so a PNG named a.jpg is sent as image/png.
  auto mime = sniff_image_type(*bytes);
  if (!mime) return std::nullopt;
  std::string url = "data:";
  url += *mime;
  url += ";base64,";
  url += base64_encode(*bytes);
  return url;
}

std::vector<std::string> loaded_images(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names)
    if (auto url = load_image(n)) out.push_back(std::move(*url));
  return out;
}

std::vector<std::string> message_images(const ordered_json& messages) {
  std::vector<std::string> out;
  if (!messages.is_array()) return out;
  for (const auto& m : messages) {
    if (!m.is_object()) continue;
    auto role = m.find("role");
    auto content = m.find("content");
    // Content that is not a plain string is passed over, and references in assistant or tool
    // messages load nothing.
    if (role == m.end() || content == m.end() || !role->is_string() || *role != "user" ||
        !content->is_string())
      continue;
    for (auto& url : loaded_images(image_refs(content->get_ref<const std::string&>())))
      out.push_back(std::move(url));
  }
  return out;
}

}  // namespace tarnwick::attachments
