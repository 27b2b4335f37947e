/*
 * Turns chosen files and pasted base64 data into files in the project's attachment folder and
 * gives the page a marker for each. The window thread only gathers the folder and the input; a
 * pool job then checks the size, creates the file and fills it, and posts a task that updates the
 * view. Both ways in share `create_attachment_file`, which makes the folder and picks an unused
 * name. Expected failures travel as `Result` errors and become lines in the chat, and a file that
 * could not be written in full is removed again.
 */
#include "gui/attachments.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

#include "gui/payload.h"
#include "provider/attachments.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"

namespace tarnwick::gui::attach {

namespace {

namespace fs = std::filesystem;
namespace utf8 = util::utf8;

constexpr std::size_t kNameChars = 80;
constexpr std::size_t kNameTries = 1000;
constexpr std::size_t kCopyPiece = 8192;
// Whole megabytes for the error texts: 10 << 20 bytes shifted back gives 10.
constexpr std::uint64_t kLimitMb = kMaxAttachmentBytes >> 20;

Error system_error(int err) { return Error(std::strerror(err)); }

std::uint64_t now_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A system clock set before 1970 gives a negative count, which would become a huge number when
  // cast to unsigned.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// `dir` as a real folder, made when missing; a link or a file in its place
// is refused.
Result<void> real_folder(const fs::path& dir) {
  // After `mkdir` the loop goes round and looks at the path again, so a folder made by someone
  // else in between (EEXIST) passes the same checks as one made here.
  for (;;) {
    struct stat st {};
    // `lstat` looks at the link itself; `stat` would follow it and report the target's folder.
    if (::lstat(dir.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) return fail("{} is a symbolic link", dir.string());
      if (!S_ISDIR(st.st_mode)) return fail("{} is not a folder", dir.string());
      return {};
    }
    if (errno != ENOENT) return tl::unexpected(system_error(errno));
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return tl::unexpected(system_error(errno));
  }
}

// The bits of one base64 character; -1 for anything else.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

tl::unexpected<Error> not_base64(std::string_view why) { return fail("the data is not base64: {}", why); }

// Copies the whole of `in` to `out`, at most `limit` bytes.
Result<void> copy_bounded(int in, int out, const fs::path& source) {
  std::array<char, kCopyPiece> piece{};
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(in, piece.data(), piece.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tl::unexpected(system_error(errno).context(fmt::format("copying {}", source.string())));
    if (n == 0) return {};
    total += static_cast<std::uint64_t>(n);
    // Counted while reading, since a file can grow after its size was checked. The test comes
    // before the write, so the copy never holds more than the limit.
    if (total > kMaxAttachmentBytes) return fail("{} is larger than {} MB", source.string(), kLimitMb);
    if (auto written = platform::write_all(out, std::string_view(piece.data(), static_cast<std::size_t>(n))); !written)
      return tl::unexpected(std::move(written.error()).context(fmt::format("copying {}", source.string())));
  }
}

// The markers of the copies replace the view's list; every failure gets its
// line.
bool show_attached(GuiState& state, const std::vector<std::string>& markers, const std::vector<std::string>& errors) {
  for (const auto& e : errors) state::append_line(state, LineKind::note, fmt::format("Not attached: {}", e));
  if (!markers.empty()) {
    // The list is replaced, not extended, and `attach_seq` moves only together with it. When every
    // copy failed, both stay as they were and only the notes appear.
    state.attach_items = markers;
    ++state.attach_seq;
  }
  return true;
}

void copy_chosen(const fs::path& folder, std::vector<fs::path> files, const TaskSender& tasks) {
  (void)util::run_blocking([folder, files = std::move(files), tasks] {
    std::vector<std::string> markers, errors;
    for (const auto& f : files) {
      // A file that fails does not stop the ones after it: its error is kept and the markers of
      // the others still arrive, in the order chosen.
      if (auto marker = copy_attachment(folder, f)) {
        markers.push_back(std::move(*marker));
      } else {
        errors.push_back(marker.error().one_line());
      }
    }
    tasks.post([markers = std::move(markers), errors = std::move(errors)](GuiState& s) {
      return show_attached(s, markers, errors);
    });
  });
}

bool pick_files(GuiState& state) {
  if (state.ports.window == nullptr) return false;
  // The folder is taken when the dialog opens, so the copies go there even if the current folder
  // changes before the user has chosen. An empty choice starts nothing.
  state.ports.window->choose_files([folder = payload::current_folder(state)](GuiState& s, std::vector<fs::path> files) {
    if (files.empty()) return false;
    copy_chosen(folder, std::move(files), s.ports.tasks);
    return false;
  });
  return false;
}

bool save_pasted(GuiState& state, const msg::SaveAttachment& m) {
  (void)util::run_blocking(
      [folder = payload::current_folder(state), name = m.name, data = m.data, tasks = state.ports.tasks] {
        auto marker = save_attachment(folder, name, data);
        std::vector<std::string> markers, errors;
        if (marker) {
          markers.push_back(std::move(*marker));
        } else {
          errors.push_back(marker.error().one_line());
        }
        tasks.post([markers = std::move(markers), errors = std::move(errors)](GuiState& s) {
          return show_attached(s, markers, errors);
        });
      });
  return false;
}

}  // namespace

bool handle_attachment_msg(GuiState& state, const PageMsg& message) {
  if (std::holds_alternative<msg::PickFiles>(message)) return pick_files(state);
  if (const auto* m = std::get_if<msg::SaveAttachment>(&message)) return save_pasted(state, *m);
  return false;
}

// "/tmp/my photo.png" becomes "my_photo.png". Dropping the folders and replacing separators keeps
// the result a single path component.
std::string clean_name(std::string_view given) {
  const std::string last = utf8::repair(fs::path(std::string(given)).filename().string());
  const std::string_view kept = utf8::prefix(last, kNameChars);
  std::string out;
  for (std::size_t i = 0; i < kept.size();) {
    // Steps by whole code points, so a letter of several bytes is kept entire and a replaced
    // character gives one "_", not one per byte.
    const auto u = utf8::decode(kept, i);
    if (utf8::is_letter_or_digit(u.cp) || u.cp == '-' || u.cp == '.' || u.cp == '_') {
      out.append(kept.substr(i, u.len));
    } else {
      out += '_';
    }
    i += u.len;
  }
  // Catches the empty name as well as "." and "..", which would not name a file, and names made
  // only of replaced characters.
  if (out.find_first_not_of("._") == std::string::npos) return "file";
  return out;
}

Result<std::filesystem::path> attachment_folder(const std::filesystem::path& folder) {
  const fs::path dot = folder / ".tarnwick";
  const fs::path dir = dot / "attachments";
  const std::string context = fmt::format("creating {}", dir.string());
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return tl::unexpected(Error(ec.message()).context(context));
  // `.tarnwick` is checked before the folder inside it, because `lstat` on the inner path would
  // follow a link in the outer one.
  for (const fs::path& step : {dot, dir})
    if (auto made = real_folder(step); !made) return tl::unexpected(std::move(made.error()).context(context));
  // Exclusive: an existing ignore file, or a link in its place, is left alone.
  if (auto ignore = platform::create_exclusive(dir / ".gitignore", 0644)) {
    platform::UniqueFd fd(*ignore);
    (void)platform::write_all(fd.get(), "*\n");
  }
  return dir;
}

Result<std::pair<std::filesystem::path, platform::UniqueFd>> create_attachment_file(const std::filesystem::path& folder,
                                                                                  std::string_view given) {
  const fs::path dir = TRY(attachment_folder(folder));
  const std::string clean = clean_name(given);
  // At millisecond 1700000000000 the names tried are "1700000000000-a.png", then
  // "1700000000000-1-a.png" if the clock still shows the same value; it is read anew for each try.
  for (std::size_t attempt = 0; attempt < kNameTries; ++attempt) {
    const std::string name = attempt == 0 ? fmt::format("{}-{}", now_ms(), clean)
                                          : fmt::format("{}-{}-{}", now_ms(), attempt, clean);
    const fs::path path = dir / name;
    auto fd = platform::create_exclusive(path, 0600);
    if (fd) return std::pair{path, platform::UniqueFd(*fd)};
    std::error_code ec;
    // Tells a taken name from a real failure such as a full disk. `symlink_status` does not follow
    // links, so a dangling link also counts as taken.
    if (fs::symlink_status(path, ec).type() != fs::file_type::not_found) continue;  // the name is taken
    return tl::unexpected(std::move(fd.error()));
  }
  return fail("no free attachment name for {}", given);
}

std::string attachment_marker(const std::filesystem::path& path) {
  return fmt::format("[{}: {}]", attachments::has_image_extension(path) ? "image" : "file", path.string());
}

Result<std::string> copy_attachment(const std::filesystem::path& folder, const std::filesystem::path& source) {
  const std::string reading = fmt::format("reading {}", source.string());
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return tl::unexpected(system_error(errno).context(reading));
  // An early refusal before the file is opened; `copy_bounded` enforces the limit again on the
  // bytes really read.
  if (static_cast<std::uint64_t>(st.st_size) > kMaxAttachmentBytes)
    return fail("{} is larger than {} MB", source.string(), kLimitMb);
  // Not blocking: a named pipe chosen by mistake must not hold the copy.
  platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!in) return tl::unexpected(system_error(errno).context(reading));
  // Asks the open descriptor, not the path, which may name another file by now. Folders, pipes and
  // devices are refused before a destination file is created.
  if (::fstat(in.get(), &st) != 0) return tl::unexpected(system_error(errno).context(reading));
  if (!S_ISREG(st.st_mode)) return tl::unexpected(Error("not a regular file").context(reading));
  auto [path, out] = TRY(create_attachment_file(folder, source.string()));
  if (auto copied = copy_bounded(in.get(), out.get(), source); !copied) {
    ::unlink(path.c_str());
    return tl::unexpected(std::move(copied.error()));
  }
  return attachment_marker(path);
}

Result<std::string> save_attachment(const std::filesystem::path& folder, std::string_view name, std::string_view data) {
  const auto comma = data.find(',');
  // The comma is not in the base64 alphabet, so the first one can only end a header:
  // "data:image/png;base64,TWE=" leaves "TWE=".
  const std::string_view payload = comma == std::string_view::npos ? data : data.substr(comma + 1);
  // Every 4 characters are at most 3 bytes: a payload this long is too large
  // whatever it holds, and is not decoded.
  if (payload.size() / 4 * 3 > kMaxAttachmentBytes + 2) return fail("{} is larger than {} MB", name, kLimitMb);
  const std::string bytes = TRY(decode_base64(payload));
  // The estimate above counts padding as data, so it allows 2 bytes extra: a full 10485760 bytes
  // encode to 3495254 groups, counted as 10485762. One or two bytes too many are caught only here.
  if (bytes.size() > kMaxAttachmentBytes) return fail("{} is larger than {} MB", name, kLimitMb);
  auto [path, out] = TRY(create_attachment_file(folder, name));
  if (auto written = platform::write_all(out.get(), bytes); !written) {
    ::unlink(path.c_str());
    return tl::unexpected(std::move(written.error()).context(fmt::format("writing {}", path.string())));
  }
  return attachment_marker(path);
}

// Works in groups of four characters, 6 bits each, giving three bytes. "TWE=" has one pad, so
// three characters count: the group is 0x4D6100 and its top two bytes are "Ma". Empty text gives
// an empty result.
Result<std::string> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return not_base64(fmt::format("its length {} is not a multiple of 4", text.size()));
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    // Only the last group may be shortened by padding. A "=" anywhere else is looked up like any
    // character and refused, as is the first one in "====", where just two count as padding.
    const std::size_t chars = i + 4 == text.size() ? 4 - pad : 4;
    for (std::size_t k = 0; k < 4; ++k) {
      const unsigned char c = static_cast<unsigned char>(text[i + k]);
      int v = 0;  // the padding counted above
      if (k < chars) {
        v = base64_value(c);
        if (v < 0) return not_base64(fmt::format("character {} (0x{:02x}) is not in its alphabet", i + k + 1, c));
      }
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    const std::size_t bytes = chars - 1;
    // With 2 bytes the low 8 bits of the group must be zero, with 1 byte the low 16. "TWF=" leaves
    // 0x40 there and is refused, so each byte sequence has just one accepted spelling.
    if (chars < 4 && (group & ((1u << (8 * (3 - bytes))) - 1)) != 0)
      return not_base64(fmt::format("the bits before the padding at character {} are not zero", i + chars + 1));
    // The first byte sits in the highest bits of the group, so the shifts run 16, 8, 0.
    for (std::size_t b = 0; b < bytes; ++b) out += static_cast<char>((group >> (16 - 8 * b)) & 0xFF);
  }
  return out;
}

}  // namespace tarnwick::gui::attach
