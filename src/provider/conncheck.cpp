/*
 * Normalises a typed provider address with libcurl's URL parser. check_base_url supplies a missing
 * scheme, parses the result, cuts a known endpoint suffix, corrects the path for known services,
 * then writes the parts back and reads out the whole URL. Scheme, suffix and path changes collect
 * notes on the way, which are joined into one sentence at the end. Text that cannot be parsed
 * comes back trimmed and without a note.
 */
#include "provider/conncheck.h"

#include <curl/curl.h>

#include <memory>
#include <vector>

#include <fmt/format.h>

#include "util/utf8.h"
#include "util/ascii.h"

namespace tarnwick::conncheck {

namespace {

struct Service {
  std::string_view host;
  std::string_view api_path;
  std::string_view name;
};

constexpr Service kServices[] = {
    {"openrouter.ai", "/api/v1", "OpenRouter"},
    {"api.openai.com", "/v1", "OpenAI"},
    {"api.groq.com", "/openai/v1", "Groq"},
    {"generativelanguage.googleapis.com", "/v1beta/openai", "Gemini"},
    {"api.mistral.ai", "/v1", "Mistral"},
    {"api.together.xyz", "/v1", "Together"},
    {"api.deepseek.com", "/v1", "DeepSeek"},
};

// The longer suffix must stand before "/completions", because the first match ends the search:
// otherwise "/v1/chat/completions" would become "/v1/chat".
constexpr std::string_view kSuffixes[] = {"/chat/completions", "/completions", "/models", "/messages", "/responses"};

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> get_part(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
  std::string s(out);
  // libcurl allocates the part, so it is copied and then released with curl_free.
  curl_free(out);
  return s;
}

}  // namespace

CheckedUrl check_base_url(std::string_view text) {
  const std::string s(strip_slashes(util::utf8::trim(text)));
  std::vector<std::string> notes;
  std::string candidate;
  if (s.empty()) {
    candidate.clear();
  } else if (s.find("://") != std::string::npos) {
    candidate = s;
  } else {
    // The host is the text before the first '/' or ':'. "localhost:8080/v1" gives "localhost" and
    // http, "api.groq.com" gives https, and a name without a dot counts as local.
    const std::string host = util::ascii_lower(std::string_view(s).substr(0, s.find_first_of("/:")));
    const bool local = host == "localhost" || host.rfind("127.", 0) == 0 || host == "0.0.0.0" ||
                       host.find('.') == std::string::npos;
    const char* scheme = local ? "http" : "https";
    notes.push_back(fmt::format("added {}://", scheme));
    candidate = fmt::format("{}://{}", scheme, s);
  }
  if (candidate.empty()) return {s, std::nullopt};

  UrlPtr url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, candidate.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return {s, std::nullopt};
  auto raw_host = get_part(url.get(), CURLUPART_HOST);
  if (!raw_host || raw_host->empty()) return {s, std::nullopt};

  std::string path(strip_slashes(get_part(url.get(), CURLUPART_PATH).value_or("")));
  const std::string lower_path = util::ascii_lower(path);
  for (auto suffix : kSuffixes) {
    // The match uses the lower-case copy, but the cut is made on `path`, so the remaining part
    // keeps its case; ASCII lowering leaves the length unchanged.
    if (lower_path.size() >= suffix.size() && lower_path.compare(lower_path.size() - suffix.size(), suffix.size(), suffix) == 0) {
      path = path.substr(0, lower_path.size() - suffix.size());
      notes.push_back(fmt::format("removed `{}` (Vesk adds it)", suffix));
      break;
    }
  }

  // The URL parser's normal form: scheme and host in lower case.
  const std::string host_lower = util::ascii_lower(*raw_host);
  std::string host = host_lower;
  if (host.rfind("www.", 0) == 0) host = host.substr(4);
  const Service* service = nullptr;
  for (const auto& sv : kServices)
    if (host == sv.host) service = &sv;
  if (service) {
    if (path != service->api_path) {
      notes.push_back(fmt::format("{}'s API is at {}", service->name, service->api_path));
      path = std::string(service->api_path);
    }
  } else if (get_part(url.get(), CURLUPART_PORT) == std::optional<std::string>("11434") && path.empty()) {
    notes.push_back("Ollama's OpenAI-style API is at /v1");
    path = "/v1";
  }

  curl_url_set(url.get(), CURLUPART_HOST, host_lower.c_str(), 0);
  if (auto scheme = get_part(url.get(), CURLUPART_SCHEME))
    curl_url_set(url.get(), CURLUPART_SCHEME, util::ascii_lower(*scheme).c_str(), CURLU_NON_SUPPORT_SCHEME);
  curl_url_set(url.get(), CURLUPART_PATH, path.empty() ? "/" : path.c_str(), 0);
  // A null value clears the part; a query left in place would stand before the path that the
  // request code appends.
  curl_url_set(url.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(url.get(), CURLUPART_FRAGMENT, nullptr, 0);
  // The flag drops a port that is the scheme's default, such as 443 for https.
  auto full = get_part(url.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!full) return {s, std::nullopt};
  // An empty path was set as "/", so the slash is stripped again here.
  std::string address(strip_slashes(*full));

  std::optional<std::string> note;
  // Changes that left no note, such as a lower-cased host, are returned without a message.
  if (address != s && !notes.empty()) {
    std::string joined;
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (i) joined += ", ";
      joined += notes[i];
    }
    note = fmt::format("Provider address changed from `{}` to `{}`: {}.", s, address, joined);
  }
  return {address, note};
}

}  // namespace tarnwick::conncheck
