/*
 * Keeps provider API keys in one encrypted file and chooses which key may go to an address.
 * Loading reads the file, decrypts it through protect and hands the text to parse_saved_keys;
 * saving loads the list, replaces one entry, then formats, encrypts and rewrites the whole file.
 * Keys are tied to addresses by provider::endpoint_label, so saving and choosing must use the same
 * label form. pick_saved_key works on candidates the caller supplies and does not read the file
 * itself.
 */
#include "core/saved_keys.h"

#include "core/config.h"
#include "platform/fs.h"
#include "platform/secret_store.h"
#include "core/endpoint.h"
#include "util/utf8.h"

namespace tarnwick::gui::settings {

namespace {

constexpr std::string_view kCurrentForm = "vesk-keys-v3";
constexpr std::string_view kOlderForm = "vesk-key-v2";
// A key file larger than this is not ours; reading stops there.
constexpr std::size_t kMaxFileBytes = 1 << 20;

std::string trimmed(std::string_view s) { return std::string(util::utf8::trim(s)); }

// The result has at least one line, even for empty text, and parse_saved_keys relies on that when
// it calls front().
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

}  // namespace

std::filesystem::path key_file_path(const std::filesystem::path& data_dir) { return data_dir / "api_key.bin"; }
std::filesystem::path key_file_path() { return key_file_path(config::data_dir()); }
std::filesystem::path cipher_key_path(const std::filesystem::path& data_dir) { return data_dir / "secret.key"; }

// The first line selects the form. The current one has a "provider TAB key" line per key; the
// older one has the provider on its second line and a single key on its third. Text with neither
// header is taken whole as one key with no provider.
std::vector<SavedKey> parse_saved_keys(std::string_view text) {
  std::vector<SavedKey> out;
  const auto lines = split_lines(text);
  if (lines.front() == kCurrentForm) {
    for (std::size_t i = 1; i < lines.size(); ++i) {
      // The first tab separates the fields, so a later tab stays in the key. Lines without a tab
      // or with an empty key are skipped, and the others still load.
      const std::size_t tab = lines[i].find('\t');
      if (tab == std::string_view::npos) continue;
      std::string key = trimmed(lines[i].substr(tab + 1));
      if (key.empty()) continue;
      out.push_back({std::move(key), trimmed(lines[i].substr(0, tab))});
    }
  } else if (lines.front() == kOlderForm) {
    std::string provider = lines.size() > 1 ? trimmed(lines[1]) : std::string();
    std::string key = lines.size() > 2 ? trimmed(lines[2]) : std::string();
    if (!key.empty()) out.push_back({std::move(key), std::move(provider)});
  } else {
    std::string key = trimmed(text);
    if (!key.empty()) out.push_back({std::move(key), std::nullopt});
  }
  return out;
}

std::string format_saved_keys(const std::vector<SavedKey>& keys) {
  std::string out(kCurrentForm);
  for (const auto& k : keys) {
    out += '\n';
    out += k.provider.value_or("");
    out += '\t';
    out += k.key;
  }
  return out;
}

// Both directions use the same cipher key file, so a blob can be read back only with the
// secret.key it was written with.
Result<std::string> protect(std::string_view bytes, KeyCipher direction, const std::filesystem::path& data_dir) {
  const bool enc = direction == KeyCipher::encrypt;
  auto r = enc ? platform::secret_store::encrypt(bytes, cipher_key_path(data_dir))
               : platform::secret_store::decrypt(bytes, cipher_key_path(data_dir));
  if (!r) return fail("could not {} the key: {}", enc ? "encrypt" : "decrypt", r.error().one_line());
  return r;
}

// A missing file, a failed decryption and invalid UTF-8 all give an empty list, so callers cannot
// tell these from having no saved keys.
std::vector<SavedKey> load_saved_keys(const std::filesystem::path& data_dir) {
  auto blob = platform::read_file(key_file_path(data_dir), kMaxFileBytes);
  if (!blob) return {};
  auto plain = protect(*blob, KeyCipher::decrypt, data_dir);
  if (!plain || !util::utf8::is_valid(*plain)) return {};
  return parse_saved_keys(*plain);
}

std::vector<SavedKey> load_saved_keys() { return load_saved_keys(config::data_dir()); }

// Replaces the key of one endpoint. With A:k1 and B:k2 stored, saving k3 for B leaves A:k1 and
// B:k3; saving an empty key for B leaves just A:k1.
Result<void> save_keys(const std::filesystem::path& data_dir, std::string_view key, std::string_view address) {
  const std::string label = provider::endpoint_label(address);
  std::vector<SavedKey> keep;
  for (auto& k : load_saved_keys(data_dir))
    if (k.provider && *k.provider != label) keep.push_back(std::move(k));
  std::string t = trimmed(key);
  if (!t.empty()) keep.push_back({std::move(t), label});
  // The folder comes before protect because the cipher key file lives in it too.
  TRY_VOID(platform::ensure_private_dir(data_dir));
  // Encryption finishes before the write starts, so a failure here leaves the existing key file as
  // it was.
  const std::string blob = TRY(protect(format_saved_keys(keep), KeyCipher::encrypt, data_dir));
  const auto path = key_file_path(data_dir);
  return platform::write_file_atomic(path, blob, 0600).map_error(add_context(fmt::format("writing {}", path.string())));
}

Result<void> save_keys(std::string_view key, std::string_view address) {
  return save_keys(config::data_dir(), key, address);
}

// An explicit key that is not blank wins without any owner check. Otherwise the first candidate
// whose owner equals the address's label is returned. A key with another owner is never returned;
// the first such owner is reported instead, for missing_key_message to name.
KeyChoice pick_saved_key(std::string_view address, std::optional<std::string_view> explicit_key,
                         const std::vector<KeyCandidate>& candidates) {
  if (explicit_key) {
    std::string t = trimmed(*explicit_key);
    if (!t.empty()) return {std::move(t), std::nullopt, std::nullopt};
  }
  // Worked out at the first key that can be chosen: the label parses the
  // address, which opens libcurl.
  std::optional<std::string> label;
  std::optional<std::string> other;
  for (const auto& c : candidates) {
    std::string t = trimmed(c.key);
    if (t.empty()) continue;
    if (!label) label = provider::endpoint_label(address);
    if (c.owner == *label) return {std::move(t), std::move(*label), std::nullopt};
    if (!other) other = c.owner;
  }
  return {std::string(), std::nullopt, std::move(other)};
}

std::string missing_key_message(std::string_view address, const std::optional<std::string>& other_label) {
  const std::string label = provider::endpoint_label(address);
  if (other_label)
    return fmt::format(
        "No API key is saved for {}. The saved key belongs to {}, so it is not sent here. Paste this "
        "provider's key in Settings and Save.",
        label, *other_label);
  return fmt::format("No API key is saved for {}. Paste its key in Settings and Save, unless it needs none.", label);
}

// Gives the lower-cased name after the last slash, less one numeric suffix: "a/b/Foo-1234" gives
// "foo". An id without a slash has no base name.
std::optional<std::string> model_base_name(std::string_view model_id) {
  const std::string_view id = util::utf8::trim(model_id);
  const std::size_t slash = id.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string name(id.substr(slash + 1));
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::size_t dash = name.rfind('-');
  if (dash != std::string::npos) {
    const std::string_view tail = std::string_view(name).substr(dash + 1);
    bool digits = !tail.empty();
    for (char c : tail)
      if (c < '0' || c > '9') digits = false;
    // Only tails of exactly four or eight digits are cut, so "foo-12" stays whole and
    // "foo-1234-5678" becomes "foo-1234".
    if (digits && (tail.size() == 4 || tail.size() == 8)) name.resize(dash);
  }
  // Reached with nothing left by ids such as "a/" or "a/-1234".
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace tarnwick::gui::settings
