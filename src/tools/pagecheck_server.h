// The page checker's own HTTP servers on 127.0.0.1.
//
// The page server (one per process, started on first use, serving until the
// process ends) serves the files of registered folders under a secret token
// ("/p/{token}/{path}", the probe injected into HTML on "__probe=1"), the
// collector page that frames one page once per width and gathers the probe
// reports ("/c/{token}/{path}?w=..."), and the frame page that shows an
// address at a fixed size ("/frame?w=..&h=..&src=..", for phone screenshots).
// It also hands out single-use launch addresses ("/l/{id}") that redirect
// once to a page of the server, so a folder's token never appears on a
// browser's command line.
//
// An app proxy (one per local origin, started on first use) puts the same
// collector in front of a running app ("/__vesk_check?w=..&path=..") and
// forwards every other request to the app, injecting the probe into HTML
// answers requested with "__probe=1".
//
// Both accept only requests whose Host is "127.0.0.1:<port>" or
// "localhost:<port>" (a page on another site cannot reach them through a
// rebound name). Tokens are 128 random bits from the OS.
//
// Thread-safe: handlers run on the servers' connection threads; the token
// and launch tables sit behind one mutex held only for a lookup or insert.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <tl/expected.hpp>

#include "util/error.h"

namespace tarnwick::net {
class HttpServer;
}

namespace tarnwick::pagecheck {

inline constexpr std::uint32_t kDefaultWidths[] = {375, 1440};
inline constexpr std::uint32_t kMinWidth = 200;
inline constexpr std::uint32_t kMaxWidth = 4000;
inline constexpr std::uint64_t kMaxServedBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxForwardBody = 32ull << 20;

class PageServer {
 public:
  PageServer(std::uint16_t port) : port_(port) {}

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;

  // The folder's token: the same folder (path equality) keeps its token for
  // the life of the process; a new one gets 32 lowercase hex digits.
  std::string register_folder(const std::filesystem::path& folder);
  std::optional<std::filesystem::path> folder_for(std::string_view token) const;

  // A single-use address that redirects to `target` (a path of this server
  // with its query). The browser is started on it instead of the target.
  std::string launch_url(std::string target);
  // Drops an unused launch address.
  void forget_launch(const std::string& url);
  // The target of a launch id, removed from the table; none when unknown or
  // already used.
  std::optional<std::string> take_launch(std::string_view id);

 private:
  const std::uint16_t port_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::filesystem::path> tokens_;  // guarded by mu_
  std::unordered_map<std::string, std::string> launches_;          // guarded by mu_
};

// The process-wide page server, started on the first call. A failed start
// stores nothing; a later call tries again.
Result<std::shared_ptr<PageServer>> build_router();

// The page server and the token of the root (canonicalised when possible).
struct ServerToken {
  std::shared_ptr<PageServer> server;
  std::string token;
};
Result<ServerToken> token_for_root(const std::filesystem::path& root);

// The address ("127.0.0.1:<port>") of the app proxy for the origin
// ("http://localhost:3000"), started on first use.
Result<std::string> start_app_proxy(std::string_view origin);

// A launch address for a page-server URL, removed again when dropped
// (used or not).
class LaunchTicket {
 public:
  LaunchTicket(std::shared_ptr<PageServer> server, const std::string& url);
  ~LaunchTicket();
  LaunchTicket(const LaunchTicket&) = delete;
  LaunchTicket& operator=(const LaunchTicket&) = delete;
  // The address to start the browser on: the launch address for a URL of
  // the page server, any other URL unchanged.
  const std::string& url() const { return url_; }

 private:
  std::shared_ptr<PageServer> server_;
  std::string url_;
  bool launched_ = false;
};

// --- pieces of the handlers (pure) -------------------------------------------

// A file as read for an answer, or a refusal with its status and text.
struct ServedFile {
  std::string bytes;
  std::filesystem::path path;  // the file finally read (index.html for a folder)
};
struct Refusal {
  int status = 0;
  std::string text;
};
tl::expected<ServedFile, Refusal> read_served_file(const std::filesystem::path& folder, std::string_view path);

// Content-Type by the final path's extension (ASCII case-insensitive).
std::string_view mime_type(const std::filesystem::path& path);

// Decimal digits with at most one leading '+', up to 4294967295; none for
// anything else.
std::optional<std::uint32_t> parse_number(std::string_view text);
// The valid widths (200 to 4000) of a comma-separated list, in order.
std::vector<std::uint32_t> parse_widths(std::string_view list);
// The same with repeated widths dropped and the defaults when none is left:
// what a collector frames.
std::vector<std::uint32_t> collector_widths(std::string_view raw_query);
// The number of the first query piece that begins with `prefix`.
std::uint32_t query_number(std::string_view raw_query, std::string_view prefix, std::uint32_t fallback);

// The project-relative path as a URL path: '\' to '/', leading "./" and
// '/' removed, not percent-encoded.
std::string url_path(const std::filesystem::path& relative);

// The value escaped for a double-quoted HTML attribute.
std::string html_attr(std::string_view value);

std::string iframe_tag(std::string_view src, std::uint32_t width);
std::string collector_page(std::string_view src, const std::vector<std::uint32_t>& widths);
std::string frame_page(std::string_view src, std::uint32_t width, std::uint32_t height);

// The frame source of the app collector: everything after the first
// "path=" of the query ("/" without one), decoded, '"' as "%22", then
// "?__probe=1" or "&__probe=1" (before a fragment, which stays last).
std::string app_frame_source(std::string_view raw_query);
// The frame source of "/frame": everything after the first "src=",
// decoded, '"' as "%22"; none when it is neither empty nor an http(s)
// address on this machine.
std::optional<std::string> frame_source(std::string_view raw_query);

// The last value of a query ("path=" of the app collector, "src=" of the
// frame page) is taken to the end of the query, '&' included. The HTTP
// server refuses a request line with a second '?', so the value travels
// with '%', '?' and '#' escaped, and the handlers decode it whole: the
// original text comes back exactly.
std::string encode_query_value(std::string_view value);
std::string decode_query_value(std::string_view value);

// The pieces of a raw query split at '&'.
std::vector<std::string_view> query_pieces(std::string_view raw_query);

}  // namespace tarnwick::pagecheck
