// A small blocking libcurl client for the fake server's own tests: one
// request at a time, the whole body collected, transfer errors reported as
// the CURLcode. A `CurlClient` keeps its easy handle, so consecutive
// requests reuse the connection.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::fake_llm::curl_test {

// `code` tells whether the transfer worked and `status` what the server answered: a 500 still
// comes with CURLE_OK. After a failed transfer `body` holds whatever arrived before it, and
// `status` stays 0 if no response came.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string error;

  // First header value with this name (case-insensitive), or empty.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size() && same; ++i) {
        // The casts matter because tolower is undefined for negative values, which a plain char
        // above 127 can have.
        same = std::tolower(static_cast<unsigned char>(k[i])) ==
               std::tolower(static_cast<unsigned char>(name[i]));
      }
      if (same) return v;
    }
    return {};
  }
};

// `body` is sent only with POST; other methods ignore it. `timeout_ms` covers the whole transfer,
// not each read.
struct FetchOptions {
  std::string method = "GET";
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  long timeout_ms = 20000;
  // When set, sent as Accept-Encoding (an empty text offers every encoding
  // curl supports).
  const char* accept_encoding = nullptr;
  // Receives the count of body bytes as they arrive.
  std::atomic<std::size_t>* progress = nullptr;
};

class CurlClient {
 public:
  CurlClient() {
    // The global setup must run once, before the first handle exists, even when several threads
    // create clients.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle_ = curl_easy_init();
  }
  ~CurlClient() { curl_easy_cleanup(handle_); }
  CurlClient(const CurlClient&) = delete;
  CurlClient& operator=(const CurlClient&) = delete;

  Fetched request(const std::string& url, const FetchOptions& opt) {
    Fetched out;
    Sink sink{&out, opt.progress};
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = handle_;
    // Clears the options of the previous request, so a POST leaves nothing behind for a later GET,
    // but keeps open connections for reuse.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for timeouts, which would be unsafe in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, opt.timeout_ms);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &CurlClient::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &CurlClient::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &out);
    // Setting this also makes curl decode the answer, so `body` and the progress count then hold
    // decoded bytes.
    if (opt.accept_encoding) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, opt.accept_encoding);
    if (opt.method == "POST") {
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      // curl keeps only the pointer, so `opt.body` must live until the transfer ends. The explicit
      // size lets a body contain NUL bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, opt.body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(opt.body.size()));
    } else if (opt.method != "GET") {
      // Changes only the method word of what is otherwise a GET.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, opt.method.c_str());
    }
    curl_slist* list = nullptr;
    bool has_type = false;
    for (const auto& line : opt.headers) {
      list = curl_slist_append(list, line.c_str());
      has_type = has_type || line.rfind("Content-Type:", 0) == 0;
    }
    // Without this curl would label the body as form data.
    if (opt.method == "POST" && !has_type) list = curl_slist_append(list, "Content-Type: application/json");
    if (list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    out.code = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    // Copied while the local buffer still exists.
    out.error = error;
    // The list is used during the transfer, so it can be freed only after it.
    curl_slist_free_all(list);
    return out;
  }

  Fetched get(const std::string& url, long timeout_ms = 20000) {
    FetchOptions o;
    o.timeout_ms = timeout_ms;
    return request(url, o);
  }

  Fetched post(const std::string& url, std::string body, std::vector<std::string> headers = {},
               long timeout_ms = 20000) {
    FetchOptions o;
    o.method = "POST";
    o.body = std::move(body);
    o.headers = std::move(headers);
    o.timeout_ms = timeout_ms;
    return request(url, o);
  }

 private:
  struct Sink {
    Fetched* out;
    std::atomic<std::size_t>* progress;
  };

  // curl may call this many times for one body. Progress receives the running total, so pieces of
  // 4 and 6 bytes store 4 and then 10, which another thread can watch. Returning any count other
  // than the one received would abort the transfer.
  static size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* sink = static_cast<Sink*>(user);
    sink->out->body.append(data, size * n);
    if (sink->progress) sink->progress->store(sink->out->body.size());
    return size * n;
  }

  // Called once per header line, including the status line and the closing blank line; those
  // without a colon are skipped. "X-A:  b\r\n" is stored as "X-A" and "b".
  static size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* out = static_cast<Fetched*>(user);
    std::string_view line(data, size * n);
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
      out->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return size * n;
  }

  CURL* handle_;
};

// The client lives for this one call, so each call opens a new connection; use a `CurlClient` to
// test reuse.
inline Fetched get(const std::string& url, long timeout_ms = 20000) {
  CurlClient c;
  return c.get(url, timeout_ms);
}

inline Fetched post(const std::string& url, std::string body, std::vector<std::string> headers = {},
                    long timeout_ms = 20000) {
  CurlClient c;
  return c.post(url, std::move(body), std::move(headers), timeout_ms);
}

}  // namespace tarnwick::fake_llm::curl_test
