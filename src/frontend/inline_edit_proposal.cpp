/*
 * Turns one instruction about one workspace file into an `EditProposal` and writes nothing to
 * disk. `propose_edit` runs the path, permission and size checks before it reads the file, then
 * makes a single completion call. The reply goes through `strip_fences` first and
 * `keep_line_endings` second: in the other order the old trailing breaks would be attached after a
 * closing fence. The cleaned text is compared with the old one, and both are cut by `split_lines`
 * so that the diff and the first changed line rest on the same items.
 */
#include "frontend/inline_edit_proposal.h"

#include <fmt/format.h>

#include <system_error>

#include "core/sessions.h"
#include "engine/core_state.h"
#include "engine/oneshot.h"
#include "platform/fs.h"
#include "tools/inline_edit.h"
#include "tools/line_diff.h"
#include "tools/permission_decision.h"
#include "tools/workspace_paths.h"
#include "util/utf8.h"

namespace tarnwick::inline_edit {

namespace {

bool blank(std::string_view s) { return util::utf8::trim(s).empty(); }

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

// Unwraps only when every test below holds; any doubt gives the reply back whole, since cutting
// real file content is worse than leaving a fence in the preview. "Here it is:\n```cpp\nint
// x;\n```" gives "int x;".
std::string strip_fences(std::string_view reply, std::string_view old_text) {
  const std::string whole(reply);
  const auto lines = util::utf8::lines(reply);
  std::size_t fence = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (starts_with(util::utf8::trim_left(lines[i]), "```")) {
      fence = i;
      break;
    }
  if (fence == lines.size()) return whole;
  std::size_t last = lines.size();
  for (std::size_t i = lines.size(); i-- > 0;)
    if (!blank(lines[i])) {
      last = i;
      break;
    }
  // Nothing but blank lines follows the opening fence, so there is no closing one.
  if (last == lines.size() || last <= fence) return whole;
  const std::string_view fence_line = util::utf8::trim_left(lines[fence]);
  // The closing line must be exactly as many backticks as the opening one has. With "````md" that
  // is four, so a "```" line inside stays content.
  const std::size_t ticks = fence_line.find_first_not_of('`') == std::string_view::npos
                                ? fence_line.size()
                                : fence_line.find_first_not_of('`');
  if (util::utf8::trim(lines[last]) != std::string(ticks, '`')) return whole;
  const std::string_view old_trimmed = util::utf8::trim_left(old_text);
  // A file that itself begins with a fence may rightly come back with one, so it is not unwrapped.
  if (starts_with(old_trimmed, "```")) return whole;
  std::string preamble;
  for (std::size_t i = 0; i < fence; ++i) {
    if (i) preamble += '\n';
    preamble += lines[i];
  }
  const std::string_view pre = util::utf8::trim(preamble);
  // More text than this before the fence is taken as file content, such as a document that ends in
  // a code block.
  if (pre.size() > kMaxPreambleBytes) return whole;
  if (!pre.empty()) {
    // A short lead-in that matches the start of the old file is content too: for an old text
    // starting "# Notes", the reply "# Notes\n```sh\nls\n```" is kept whole.
    const auto first = util::utf8::trim(pre.substr(0, pre.find('\n')));
    if (starts_with(old_trimmed, first)) return whole;
  }
  std::string out;
  for (std::size_t i = fence + 1; i < last; ++i) {
    if (i > fence + 1) out += '\n';
    out += lines[i];
  }
  return out;
}

// Example: old "a\r\nb\r\n" and new "a\nc" give "a\nc\r\n" after the tail is added, then "a\nc\n",
// then "a\r\nc\r\n".
std::string keep_line_endings(std::string_view new_text, std::string_view old_text) {
  const auto old_end = old_text.find_last_not_of("\r\n");
  // An old text of nothing but line breaks is all tail; an empty one has no tail, so the new text
  // then loses its trailing breaks.
  const std::string_view tail = old_end == std::string_view::npos ? old_text : old_text.substr(old_end + 1);
  const auto new_end = new_text.find_last_not_of("\r\n");
  std::string out(new_end == std::string_view::npos ? std::string_view() : new_text.substr(0, new_end + 1));
  out += tail;
  if (old_text.find("\r\n") == std::string_view::npos) return out;
  std::string lf;
  lf.reserve(out.size());
  // Existing "\r\n" pairs are folded to "\n" first so that the conversion starts from one form. A
  // lone '\r' is kept.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\r' && i + 1 < out.size() && out[i + 1] == '\n') continue;
    lf += out[i];
  }
  return util::utf8::lf_to_crlf(lf);
}

// Empty text gives one empty item, so the result is never an empty list.
std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const auto nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

std::size_t first_changed_line(const std::vector<std::string>& old_lines, const std::vector<std::string>& new_lines) {
  std::size_t k = 0;
  const std::size_t shorter = std::min(old_lines.size(), new_lines.size());
  while (k < shorter && old_lines[k] == new_lines[k]) ++k;
  // Lines cut from the end leave no changed line in the new text, so the answer is held to its
  // last line: {a,b,c} to {a,b} has k = 2, last = 1 and gives 2.
  const std::size_t last = new_lines.empty() ? 0 : new_lines.size() - 1;
  return std::min(k, last) + 1;
}

Result<EditProposal> propose_edit(CoreState& core, const std::string& session_id, const std::string& path,
                                  const std::string& instruction, const util::AbortFlag& abort) {
  if (blank(instruction)) return fail("edit instruction is empty");
  const auto root = db::session_workspace(core.db, core.workspace_roots, core.workspace, session_id);
  auto resolved = TRY(check_edit_path(root, path));
  const std::string key = workspace_paths::path_key(root, path);
  // Both rules count, as the content is sent to the model and an edit is proposed. Only a deny
  // stops here; other decisions go on.
  for (const std::string_view tool : {"read", "edit"}) {
    const auto d = permissions::decide(core.permissions, tool, key);
    if (d.action == PermAction::deny) return fail("a permission rule denies `{}` for {} (rule {})", tool, key, d.key);
  }
  std::error_code ec;
  // The size is checked before reading, so an oversized file is never loaded for the prompt.
  // Exactly `kMaxInlineEditBytes` still passes.
  const auto size = std::filesystem::file_size(resolved, ec);
  if (ec) return tl::unexpected(Error(ec.message()).context(fmt::format("reading {}", resolved.string())));
  if (size > kMaxInlineEditBytes)
    return fail("file is {} bytes; inline /edit caps at {} bytes", size, kMaxInlineEditBytes);
  auto old = platform::read_file(resolved);
  if (!old || !util::utf8::is_valid(*old)) {
    // A failed read and invalid UTF-8 share one outer message; the cause tells them apart.
    Error cause = old ? Error("stream did not contain valid UTF-8") : std::move(old.error());
    return tl::unexpected(std::move(cause).context(fmt::format("reading {} (not UTF-8 text?)", resolved.string())));
  }
  const std::string user = fmt::format("FILE: {}\n\n<file>\n{}\n</file>\n\nINSTRUCTION: {}", path, *old, instruction);
  const std::string reply = TRY(server::scoped_complete_once(std::string(kInlineEditLabel), session_id, core,
                                                               std::string(kInlineEditPrompt), user, false, abort));
  std::string new_text = keep_line_endings(strip_fences(reply, *old), *old);
  // Tested after cleaning, so a reply that differs only by a fence or trailing line breaks counts
  // as unchanged.
  if (new_text == *old) return fail("model returned the file unchanged");
  const auto old_lines = split_lines(*old);
  const auto new_lines = split_lines(new_text);
  EditProposal p;
  p.path = path;
  p.resolved = std::move(resolved);
  p.diff = sessions::line_diff(old_lines, new_lines);
  p.line = first_changed_line(old_lines, new_lines);
  p.old = std::move(*old);
  p.new_text = std::move(new_text);
  return p;
}

}  // namespace tarnwick::inline_edit
