/*
 * Runs HTTP servers on the loopback address that show pages to a browser and let them be checked
 * at several widths. One page server, shared by the process, serves project folders under random
 * tokens; a collector page frames a file once per width with `__probe=1` in the address, and that
 * piece makes the file handler inject the probe scripts. For a running app there is one proxy per
 * origin, which forwards requests and injects the scripts in the same way. Handlers run on server
 * threads, so the token, launch, server and proxy tables are guarded by mutexes. In both servers
 * the port is bound first, then guard and routes are set, then serving starts.
 */
#include "tools/pagecheck_server.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <httplib.h>

#include "net/http_engine.h"
#include "net/http_server.h"
#include "net/url.h"
#include "platform/fs.h"
#include "tools/pagecheck.h"
#include "tools/pagecheck_probe.h"
#include "tools/workspace_paths.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace tarnwick::pagecheck {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kPlain = "text/plain; charset=utf-8";
// Hops are counted from 0, so up to 11 requests go out; the answer to the eleventh is passed on
// even if it is another redirect.
constexpr std::size_t kMaxRedirects = 10;
// The proxy waits this long for the app at most; a hung app must not keep
// a connection thread for ever.
constexpr std::chrono::minutes kForwardLimit{5};

// Gives 32 lowercase hex digits. The launch route accepts just the characters 0-9 and a-f, so
// another alphabet here would break those links.
std::string random_hex128() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    // A call may deliver fewer bytes than asked for or be interrupted by a signal; the loop then
    // asks for the rest.
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // getrandom cannot fail on a kernel that has it once the pool is
      // ready; should it, /dev/urandom is the same source.
      platform::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
      if (!fd || ::read(fd.get(), bytes.data() + got, bytes.size() - got) <= 0) std::abort();
      got = bytes.size();
    }
  }
  std::string out;
  // The padding to two digits keeps the length fixed: the byte 10 becomes "0a", not "a".
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// The query is returned undecoded, since the handlers split it at "&" before they decode values.
// "/frame" and "/frame?" both give an empty string.
std::string raw_query_of(const net::ServerRequest& req) {
  const auto q = req.target.find('?');
  return q == std::string::npos ? std::string() : req.target.substr(q + 1);
}

void plain(net::ServerResponse& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), std::string(kPlain));
}

// Only the server's own address is answered: a page elsewhere cannot reach
// the server through a name that resolves to 127.0.0.1.
bool host_allowed(const net::ServerRequest& req, std::uint16_t port) {
  // The port belongs to the comparison: with port 8080, "LOCALHOST:8080" passes after lowering,
  // but "localhost" alone does not.
  const std::string host = util::ascii_lower(req.get_header_value("Host"));
  return host == fmt::format("127.0.0.1:{}", port) || host == fmt::format("localhost:{}", port);
}

// A guard returns true when it has already answered the request and false to let it go on to the
// routes. The port is captured by value, so the guard can outlive the caller.
net::HttpServer::Guard host_guard(std::uint16_t port) {
  return [port](const net::ServerRequest& req, net::ServerResponse& res) {
    if (host_allowed(req, port)) return false;
    plain(res, 403, "wrong host");
    return true;
  };
}

// A prefix test, so that parameters such as "; charset=utf-8" do not matter.
bool is_html(std::string_view content_type) { return content_type.starts_with("text/html"); }

// The whole piece must match: "a=2&__probe=1" asks for the probe, "__probe=10" does not.
bool has_probe_piece(std::string_view raw_query) {
  for (const auto piece : query_pieces(raw_query))
    if (piece == "__probe=1") return true;
  return false;
}

// Characters that would end or change a URL path if written raw.
std::string encode_path_for_src(std::string_view path) {
  std::string out;
  for (char c : path) {
    switch (c) {
      case '"': out += "%22"; break;
      // A file really named "a%20b.html" has to travel as "a%2520b.html"; left raw, decoding would
      // turn it into a name with a space.
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

// Leaves "?", "#" and "%" alone, because the input is already a URL in which they have their
// meaning.
std::string quotes_to_percent(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') out += "%22";
    else out += c;
  }
  return out;
}

void serve_project_file(PageServer& server, const net::ServerRequest& req, net::ServerResponse& res) {
  const std::string token = req.matches[1];
  const std::string path = req.matches[2];
  const auto folder = server.folder_for(token);
  if (!folder) return plain(res, 404, "not found");
  tl::expected<ServedFile, Refusal> file;
  // Whatever the read throws, for instance when memory runs out, becomes a 500 answer here and
  // does not leave the handler.
  try {
    file = read_served_file(*folder, path);
  } catch (...) {
    return plain(res, 500, "read failed");
  }
  if (!file) return plain(res, file.error().status, file.error().text);
  // The type comes from the path that was read, not from the one requested: a folder address ends
  // up at its index.html and must be sent as HTML.
  const std::string_view type = mime_type(file->path);
  res.status = 200;
  // Project files change while they are being worked on, so the browser must fetch them anew on a
  // reload.
  res.set_header("cache-control", "no-store");
  if (has_probe_piece(raw_query_of(req)) && is_html(type)) {
    // The bytes are repaired to valid UTF-8 only on this probed path; without the probe piece the
    // file goes out byte for byte.
    res.set_content(inject_probe(util::utf8::repair(file->bytes)), std::string(type));
  } else {
    res.set_content(std::move(file->bytes), std::string(type));
  }
}

// The token is not looked up here. With an unknown one the collector page still loads, and each
// frame inside it gets the 404 from the file handler.
void serve_collector_page(const net::ServerRequest& req, net::ServerResponse& res) {
  const std::string token = req.matches[1];
  const std::string path = req.matches[2];
  const auto widths = collector_widths(raw_query_of(req));
  // For token "ab12" and path "site/a#b.html" the frame address is
  // "/p/ab12/site/a%23b.html?__probe=1". It has no host, so frame and collector share an origin
  // and the probe can call the parent's `__report`.
  const std::string src = fmt::format("/p/{}/{}?__probe=1", token, encode_path_for_src(url_path(path)));
  res.status = 200;
  res.set_content(collector_page(src, widths), std::string(kHtml));
}

void serve_frame_page(const net::ServerRequest& req, net::ServerResponse& res) {
  // `w=` and `h=` have to stand before `src=` in the query, since the source takes everything that
  // follows it.
  const std::string query = raw_query_of(req);
  const auto src = frame_source(query);
  if (!src) return plain(res, 400, "the frame source must be an http(s) address on this machine");
  res.status = 200;
  res.set_content(frame_page(*src, query_number(query, "w=", 390), query_number(query, "h=", 1500)),
                  std::string(kHtml));
}

void serve_launch(PageServer& server, const net::ServerRequest& req, net::ServerResponse& res) {
  // Taking removes the entry, so a second request for the same link gets 404.
  const auto target = server.take_launch(std::string(req.matches[1]));
  if (!target) return plain(res, 404, "not found");
  res.status = 302;
  res.set_header("location", *target);
  // A stored redirect would let the browser repeat the jump without asking the server.
  res.set_header("cache-control", "no-store");
}

void serve_app_collector(const net::ServerRequest& req, net::ServerResponse& res) {
  const std::string query = raw_query_of(req);
  res.status = 200;
  res.set_content(collector_page(app_frame_source(query), collector_widths(query)), std::string(kHtml));
}

bool is_local_target(std::string_view url) { return parse_local_url(url).has_value(); }

// A location resolved against the URL it came from (absolute, or a path).
std::optional<std::string> resolve_location(std::string_view base, std::string_view location) {
  if (location.empty()) return std::nullopt;
  if (location.find("://") != std::string_view::npos) return std::string(location);
  const auto scheme_end = base.find("://");
  if (scheme_end == std::string_view::npos) return std::nullopt;
  const auto path_start = base.find('/', scheme_end + 3);
  // Without a path in the base, `path_start` is npos and the whole base is the origin.
  const std::string_view origin = base.substr(0, path_start);
  if (location.starts_with("//")) return std::string(base.substr(0, scheme_end + 1)) + std::string(location);
  if (location.front() == '/') return std::string(origin) + std::string(location);
  // Relative to the folder of the current path.
  std::string_view path = path_start == std::string_view::npos ? "/" : base.substr(path_start);
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.rfind('/');
  return std::string(origin) + std::string(path.substr(0, slash + 1)) + std::string(location);
}

void forward_to_app(const std::string& base, const net::ServerRequest& req, net::ServerResponse& res) {
  std::vector<std::string_view> kept;
  bool probe = false;
  // The pieces in `kept` are views into this string, so it has to live until the URL is put
  // together.
  const std::string query = raw_query_of(req);
  for (const auto piece : query_pieces(query)) {
    // The app sees its query without the probe piece and without empty ones: "a=1&&__probe=1&b=2"
    // is forwarded as "a=1&b=2", in the same order.
    if (piece.empty()) continue;
    if (piece == "__probe=1") {
      probe = true;
      continue;
    }
    kept.push_back(piece);
  }
  // Taken from the raw target, so percent escapes reach the app just as the browser sent them.
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path.empty()) path = "/";
  std::string url = base + path;
  if (!kept.empty()) url += "?" + fmt::format("{}", fmt::join(kept, "&"));

  if (req.body.size() > kMaxForwardBody) return plain(res, 413, "request body too large");

  net::HttpRequest out;
  out.method = req.method;
  out.body = req.body;
  out.use_proxy = false;  // the app is on this machine; a user's proxy must not see it
  // A connection of its own per request: a development server that drops
  // idle keep-alive connections (or serves them from a small thread pool)
  // must not stall the page on a pooled one.
  out.isolated = true;
  // Just these four headers are copied to the app. The names are stored in lowercase, which the
  // exact comparison in the redirect step relies on.
  for (const char* name : {"content-type", "accept", "cookie", "authorization"})
    if (req.has_header(name)) out.headers.push_back({name, req.get_header_value(name)});

  // One deadline covers all redirect hops and the reading of the body together; it does not start
  // again for each request.
  const auto deadline = util::deadline_after(kForwardLimit);
  std::shared_ptr<net::HttpStream> stream;
  net::HttpHead head;
  for (std::size_t hop = 0;; ++hop) {
    out.url = url;
    stream = net::HttpEngine::shared().start(out);
    auto h = stream->wait_head(deadline);
    if (h.kind != net::HeadWait::ready) {
      stream->cancel();
      const std::string why = h.kind == net::HeadWait::failed ? net::describe(h.error) : "timed out";
      return plain(res, 502, fmt::format("the app at {} did not answer: {}", base, why));
    }
    head = *h.head;
    // 304 lies in the redirect range but tells the browser to use its cached copy, so it is passed
    // on like an ordinary answer.
    const bool redirect = head.status >= 300 && head.status < 400 && head.status != 304;
    const auto location = redirect ? net::find_header(head.headers, "location") : std::nullopt;
    if (!location || hop >= kMaxRedirects) break;
    // Redirects are followed only while they stay on this machine.
    auto next = resolve_location(url, util::utf8::trim(*location));
    // When the target is unusable or not local, the loop ends with the stream still open, and the
    // redirect answer itself is what gets read and passed on.
    if (!next || !is_local_target(*next)) break;
    stream->cancel();
    // The next location is resolved against this new address, not against the first one, so
    // relative redirects in a chain work.
    url = *next;
    // These cases turn into a GET without a body, and the content type goes with the body it
    // described. A 307 or 308 keeps method and body.
    if (head.status == 303 || ((head.status == 301 || head.status == 302) && out.method == "POST")) {
      out.method = "GET";
      out.body.clear();
      std::erase_if(out.headers, [](const net::Header& x) { return x.name == "content-type"; });
    }
  }
  // The answer is collected whole before anything is sent: the injection needs the complete page,
  // and a stream that breaks off can still be turned into a 502.
  std::string body;
  for (;;) {
    auto c = stream->next_chunk(deadline);
    if (c.kind == net::ChunkWait::chunk) {
      body += c.data;
      continue;
    }
    if (c.kind == net::ChunkWait::end) break;
    stream->cancel();
    return plain(res, 502, "the app's answer broke off");
  }
  std::string type;
  if (auto ct = net::find_header(head.headers, "content-type")) {
    // A value with control characters other than tab, or with bytes outside ASCII, is dropped as a
    // whole. The type then stays empty, which also means that no probe is injected.
    const bool visible = std::all_of(ct->begin(), ct->end(), [](char ch) {
      return ch == '\t' || (static_cast<unsigned char>(ch) >= 0x20 && static_cast<unsigned char>(ch) < 0x7f);
    });
    if (visible) type = std::string(*ct);
  }
  if (probe && is_html(type)) body = inject_probe(util::utf8::repair(body));
  res.status = static_cast<int>(head.status);
  res.set_header("cache-control", "no-store");
  // httplib would add its own Content-Type to a body without one; the app's
  // (possibly empty) value is what the browser must see.
  res.set_header("content-type", type);
  res.body = std::move(body);
}

// The page server's state outlives every handler: it is never destroyed,
// not even by the static destructors at exit, while its threads may serve.
struct ServerSlot {
  std::mutex mu;
  std::shared_ptr<PageServer> server;  // guarded by mu
};
ServerSlot& server_slot() {
  // The language makes the initialisation of a local static thread safe, so several first callers
  // may arrive here at once.
  static auto* slot = new ServerSlot();
  return *slot;
}

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::string> proxies;  // origin -> address; guarded by mu
};
Registry& app_proxy_registry() {
  static auto* r = new Registry();
  return *r;
}

}  // namespace

// --- PageServer -----------------------------------------------------------

std::string PageServer::address() const { return fmt::format("127.0.0.1:{}", port_); }

std::string PageServer::register_folder(const fs::path& folder) {
  // The lock spans both search and insertion; otherwise two threads could give the same folder two
  // tokens. Folders are compared as written, which is why `token_for_root` makes the path
  // canonical first.
  std::lock_guard g(mu_);
  for (const auto& [token, f] : tokens_)
    if (f == folder) return token;
  std::string token = random_hex128();
  tokens_.emplace(token, folder);
  return token;
}

std::optional<fs::path> PageServer::folder_for(std::string_view token) const {
  std::lock_guard g(mu_);
  const auto it = tokens_.find(std::string(token));
  if (it == tokens_.end()) return std::nullopt;
  // Hands out a copy, which stays valid after the lock is released.
  return it->second;
}

// `target` is a path on this server beginning with "/". The link stands for it until it is fetched
// once or forgotten.
std::string PageServer::launch_url(std::string target) {
  std::string id = random_hex128();
  {
    std::lock_guard g(mu_);
    launches_.emplace(id, std::move(target));
  }
  return fmt::format("http://{}/l/{}", address(), id);
}

void PageServer::forget_launch(const std::string& url) {
  const auto slash = url.rfind('/');
  if (slash == std::string::npos) return;
  std::lock_guard g(mu_);
  launches_.erase(url.substr(slash + 1));
}

std::optional<std::string> PageServer::take_launch(std::string_view id) {
  std::lock_guard g(mu_);
  // Lookup and removal happen under one lock, so of two simultaneous requests for a link just one
  // gets the target.
  const auto it = launches_.find(std::string(id));
  if (it == launches_.end()) return std::nullopt;
  std::string target = std::move(it->second);
  launches_.erase(it);
  return target;
}

LaunchTicket::LaunchTicket(std::shared_ptr<PageServer> server, const std::string& url)
    : server_(std::move(server)), url_(url) {
  // Uses the member, because the parameter has been moved from by now; the pointer must not be
  // null. Addresses that do not start with this server's own, such as that of an app proxy, are
  // kept unchanged.
  const std::string prefix = fmt::format("http://{}/", server_->address());
  if (url.starts_with(prefix)) {
    url_ = server_->launch_url(url.substr(prefix.size() - 1));
    launched_ = true;
  }
}

LaunchTicket::~LaunchTicket() {
  // Removes the entry in case the link was never opened, so unused launches do not pile up.
  if (launched_) server_->forget_launch(url_);
}

Result<std::shared_ptr<PageServer>> build_router() {
  auto& slot = server_slot();
  // Held during the whole construction, so callers arriving meanwhile wait and then get the same
  // server. After a failure the slot stays empty and the next call tries again.
  std::lock_guard g(slot.mu);
  if (slot.server) return slot.server;
  // The server lives for the process: it is never stopped or destroyed.
  auto* http = new net::HttpServer();
  // Port 0 lets the system choose a free port. The number is known only after this call, and both
  // the page server and the host guard need it.
  auto port = http->bind("127.0.0.1", 0);
  if (!port) {
    delete http;
    return fail(std::move(port.error()).context("starting the page server"));
  }
  auto server = std::make_shared<PageServer>(*port);
  // The handlers keep this raw pointer; it stays valid because the slot holds a shared pointer for
  // the rest of the process.
  PageServer* s = server.get();
  http->set_guard(host_guard(*port));
  // The first group is one path segment, the token; the second takes all the rest, slashes
  // included, and may be empty for the folder itself.
  http->route("GET", "/p/([^/]+)/(.*)", [s](const net::ServerRequest& req, net::ServerResponse& res) {
    serve_project_file(*s, req, res);
  });
  http->route("GET", "/c/([^/]+)/(.*)", serve_collector_page);
  http->route("GET", "/frame", serve_frame_page);
  http->route("GET", "/l/([0-9a-f]+)", [s](const net::ServerRequest& req, net::ServerResponse& res) {
    serve_launch(*s, req, res);
  });
  http->start();
  slot.server = server;
  return server;
}

Result<ServerToken> token_for_root(const fs::path& root) {
  auto server = TRY(build_router());
  std::error_code ec;
  // Different spellings of a folder, or a link to it, lead to one canonical path and so to one
  // token. If that fails, the path is used as given.
  fs::path folder = fs::canonical(root, ec);
  if (ec) folder = root;
  std::string token = server->register_folder(folder);
  return ServerToken{std::move(server), std::move(token)};
}

Result<std::string> start_app_proxy(std::string_view origin) {
  auto& reg = app_proxy_registry();
  {
    std::lock_guard g(reg.mu);
    if (const auto it = reg.proxies.find(std::string(origin)); it != reg.proxies.end()) return it->second;
  }
  net::HttpServerOptions opts;
  // The limit is the same one `forward_to_app` checks against.
  opts.payload_max_length = kMaxForwardBody;
  auto* http = new net::HttpServer(opts);  // serves for the process
  auto port = http->bind("127.0.0.1", 0);
  if (!port) {
    delete http;
    return fail(std::move(port.error()).context("starting the app proxy"));
  }
  // The handler lives as long as the process, so it needs its own copy; the view may end with the
  // caller's string.
  const std::string base(origin);
  const std::uint16_t p = *port;
  const auto guard = host_guard(p);
  const auto handle = [base](const net::ServerRequest& req, net::ServerResponse& res) {
    // This one path is kept back from the app. The collector comes from the proxy's own origin, so
    // the framed app pages can reach its `__report`.
    if ((req.method == "GET" || req.method == "HEAD") && req.path == "/__vesk_check") return serve_app_collector(req, res);
    forward_to_app(base, req, res);
  };
  // Methods without a route of the server are forwarded from the guard
  // (their body is not read there; such requests rarely carry one).
  http->set_guard([guard, handle](const net::ServerRequest& req, net::ServerResponse& res) {
    // The host check comes first, so a request under a wrong name is neither measured nor
    // forwarded.
    if (guard(req, res)) return true;
    if (req.has_header("Content-Length")) {
      std::uint64_t n = 0;
      const std::string v = req.get_header_value("Content-Length");
      const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // Refuses by the declared length alone. A value that is not a number or does not fit 64 bits
      // is not judged here.
      if (ec == std::errc() && n > kMaxForwardBody) {
        plain(res, 413, "request body too large");
        return true;
      }
    }
    static constexpr std::string_view kRouted[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"};
    if (std::find(std::begin(kRouted), std::end(kRouted), req.method) != std::end(kRouted)) return false;
    // A method such as OPTIONS is answered right here, and returning true keeps it away from the
    // routes.
    handle(req, res);
    return true;
  });
  for (const char* m : {"GET", "POST", "PUT", "PATCH", "DELETE"}) http->route(m, ".*", handle);
  http->start();
  const std::string address = fmt::format("127.0.0.1:{}", p);
  std::lock_guard g(reg.mu);
  reg.proxies[std::string(origin)] = address;
  return address;
}

// --- handler pieces ---------------------------------------------------------

tl::expected<ServedFile, Refusal> read_served_file(const fs::path& folder, std::string_view path) {
  const auto outside = [] { return tl::unexpected(Refusal{403, "outside the served folder"}); };
  const auto not_found = [] { return tl::unexpected(Refusal{404, "not found"}); };
  const auto too_large = [] { return tl::unexpected(Refusal{413, "file too large to preview"}); };
  auto resolved = workspace_paths::resolve_in_workspace(folder, path);
  if (!resolved) return outside();
  fs::path file = *resolved;
  std::error_code ec;
  if (fs::is_directory(file, ec)) file /= "index.html";
  // Without O_NONBLOCK, opening a named pipe that has no writer would block the thread; the check
  // for a regular file then turns such a pipe away.
  platform::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return not_found();
  struct stat st {};
  // Asks the open descriptor rather than the path, so the result holds for the very file that is
  // read below.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return not_found();
  if (static_cast<std::uint64_t>(st.st_size) > kMaxServedBytes) return too_large();
  // The file actually opened must lie in the folder, whatever links led
  // there or changed since the check above.
  const fs::path canon_folder = fs::canonical(folder, ec);
  if (ec) return outside();
  // On Linux this link names the file behind the descriptor. If it cannot be read, the path is
  // resolved once more instead.
  fs::path canon_file = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd.get()), ec);
  if (ec) canon_file = fs::canonical(file, ec);
  if (ec || !workspace_paths::relative_below(canon_file, canon_folder)) return outside();
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return not_found();
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
    // Checked again because the file may grow between fstat and the end of the reading.
    if (bytes.size() > kMaxServedBytes) return too_large();
  }
  return ServedFile{std::move(bytes), file};
}

std::string_view mime_type(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot alone makes no extension: ".html" is a hidden file without a type, while
  // "a.b.PNG" counts as "png".
  if (dot == std::string::npos || dot == 0) return "application/octet-stream";
  const std::string_view raw = std::string_view(name).substr(dot + 1);
  if (!util::utf8::is_valid(raw)) return "application/octet-stream";
  const std::string ext = util::ascii_lower(raw);
  static const std::pair<std::string_view, std::string_view> kTable[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"svg", "image/svg+xml"},             {"png", "image/png"},
      {"jpg", "image/jpeg"},                {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},                 {"webp", "image/webp"},
      {"ico", "image/x-icon"},              {"woff2", "font/woff2"},
      {"woff", "font/woff"},                {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"}, {"md", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},         {"avif", "image/avif"},
      {"mp4", "video/mp4"},                 {"webm", "video/webm"},
      {"xml", "application/xml"},           {"map", "application/json"},
  };
  for (const auto& [e, type] : kTable)
    if (e == ext) return type;
  return "application/octet-stream";
}

std::optional<std::uint32_t> parse_number(std::string_view text) {
  // One leading plus is accepted, so "+390" gives 390; an empty text and a lone "+" give nothing.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value far from overflow. 4294967295 is still
    // accepted, 4294967296 is not.
    if (v > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

// The result has at least one piece: "" gives one empty piece and "a&&b" gives "a", "" and "b".
// The pieces are views, so the query text must outlive them.
std::vector<std::string_view> query_pieces(std::string_view raw_query) {
  std::vector<std::string_view> out;
  for (std::size_t start = 0;;) {
    const auto amp = raw_query.find('&', start);
    out.push_back(raw_query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start));
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

std::vector<std::uint32_t> parse_widths(std::string_view list) {
  std::vector<std::uint32_t> out;
  for (std::size_t start = 0;;) {
    const auto comma = list.find(',', start);
    const auto item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // An item that is no number or lies outside the limits is skipped, and the others still count.
    if (const auto n = parse_number(item); n && *n >= kMinWidth && *n <= kMaxWidth) out.push_back(*n);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// Duplicates have to go, because the collector page stores reports by width and waits for as many
// distinct ones as there are frames; a repeated width would keep it waiting for ever.
std::vector<std::uint32_t> collector_widths(std::string_view raw_query) {
  std::vector<std::uint32_t> widths;
  for (const auto piece : query_pieces(raw_query)) {
    if (!piece.starts_with("w=")) continue;
    for (const auto w : parse_widths(piece.substr(2)))
      if (std::find(widths.begin(), widths.end(), w) == widths.end()) widths.push_back(w);
    // The first `w=` piece decides, even if nothing in it was usable; the defaults then step in.
    break;
  }
  if (widths.empty()) widths.assign(std::begin(kDefaultWidths), std::end(kDefaultWidths));
  return widths;
}

std::uint32_t query_number(std::string_view raw_query, std::string_view prefix, std::uint32_t fallback) {
  for (const auto piece : query_pieces(raw_query)) {
    if (!piece.starts_with(prefix)) continue;
    // The first piece with the prefix settles the result: with fallback 390, "w=x&w=500" gives
    // 390.
    return parse_number(piece.substr(prefix.size())).value_or(fallback);
  }
  return fallback;
}

// Turns a relative file path into the form used behind the token: ".//a/b" becomes "a/b".
std::string url_path(const fs::path& relative) {
  std::string s = util::utf8::repair(relative.string());
  std::replace(s.begin(), s.end(), '\\', '/');
  std::string_view v = s;
  while (v.starts_with("./")) v.remove_prefix(2);
  while (v.starts_with("/")) v.remove_prefix(1);
  return std::string(v);
}

// Each input character is replaced once, so the "&" of an inserted entity is not escaped again.
std::string html_attr(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// Without a border the frame's viewport is exactly `width` wide, and that is the number its probe
// reports back as `w`.
std::string iframe_tag(std::string_view src, std::uint32_t width) {
  return fmt::format("<iframe src=\"{}\" width=\"{}\" height=\"900\" style=\"border:0;display:block\"></iframe>",
                     html_attr(src), width);
}

// The script defining `__report` stands before the frames, so it exists when they call it. With
// three widths the result element is added when the third distinct width has reported. In the
// literal, doubled braces are plain braces to fmt, and four backslashes become two in the script
// and one in the JSON.
std::string collector_page(std::string_view src, const std::vector<std::uint32_t>& widths) {
  std::string frames;
  for (const auto w : widths) frames += iframe_tag(src, w);
  // The JSON is written into a script element whose text the DOM print
  // shows raw: "<", ">" and "&" are escaped so that neither a "</script>"
  // nor an entity in the page's text can break the result.
  return fmt::format(
      "<!doctype html><html><body style=\"margin:0\"><script>window.__res={{}};window.__report=function(o){{"
      "__res[o.w]=o;if(Object.keys(__res).length>={}){{var s=document.createElement('script');"
      "s.type='application/json';s.id='__probe';s.textContent=JSON.stringify(__res).replace(/</g,'\\\\u003c')"
      ".replace(/>/g,'\\\\u003e').replace(/&/g,'\\\\u0026');document.body.appendChild(s);}}}};</script>{}"
      "</body></html>",
      widths.size(), frames);
}

std::string frame_page(std::string_view src, std::uint32_t width, std::uint32_t height) {
  return fmt::format(
      "<!doctype html><html><body style=\"margin:0;background:#fff\"><iframe src=\"{}\" width=\"{}\" "
      "height=\"{}\" style=\"border:0;display:block\"></iframe></body></html>",
      html_attr(src), width, height);
}

// "&" stays raw because `path=` and `src=` take the whole rest of the query. "/a?x=1#z" becomes
// "/a%3Fx=1%23z"; a raw "#" would start a fragment, which browsers do not send.
std::string encode_query_value(std::string_view value) {
  std::string out;
  for (char c : value) {
    switch (c) {
      case '%': out += "%25"; break;
      case '?': out += "%3F"; break;
      case '#': out += "%23"; break;
      default: out += c;
    }
  }
  return out;
}

std::string decode_query_value(std::string_view value) { return net::percent_decode(value); }

// Widths have to stand before `path=`: "w=390&path=/shop%3Fa=1&b=2" gives the path
// "/shop?a=1&b=2".
std::string app_frame_source(std::string_view raw_query) {
  std::string path = "/";
  if (const auto at = raw_query.find("path="); at != std::string_view::npos)
    path = quotes_to_percent(decode_query_value(raw_query.substr(at + 5)));
  // The probe piece goes into the query, before any fragment ("/#/cart" of
  // an app with hash routes): behind the '#' the app would never see it.
  const std::size_t hash = std::min(path.find('#'), path.size());
  const std::string_view before = std::string_view(path).substr(0, hash);
  std::string out(before);
  // "/#/cart" becomes "/?__probe=1#/cart", and "/a?x=1" becomes "/a?x=1&__probe=1".
  out += before.find('?') != std::string_view::npos ? "&__probe=1" : "?__probe=1";
  out += std::string_view(path).substr(hash);
  return out;
}

// A missing `src=` gives an empty string, which is accepted and frames nothing in particular;
// nullopt is kept for a source that is not a local address and leads to the 400 answer.
std::optional<std::string> frame_source(std::string_view raw_query) {
  const auto at = raw_query.find("src=");
  if (at == std::string_view::npos) return std::string();
  std::string src = quotes_to_percent(decode_query_value(raw_query.substr(at + 4)));
  if (src.empty() || parse_local_url(src)) return src;
  return std::nullopt;
}

}  // namespace tarnwick::pagecheck
