/*
 * Serves the loopback HTTP API and its event stream. start_api settles the token, binds the port,
 * writes the token files, installs the guard and the routes and only then starts the server. A
 * request passes guard first, then a handler that validates its input and calls the database, run
 * or front-end functions. The two list handlers go through SharedBuilds, so simultaneous requests
 * for the same list share one query. Handlers hold the core weakly and answer 503 once it is gone.
 * The api_token functions also clear away token files that finished instances left behind.
 */
#include "engine/http_api.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <httplib.h>

#include "core/core_log.h"
#include "core/messages.h"
#include "core/sessions.h"
#include "core/todo.h"
#include "engine/approvals.h"
#include "engine/frontend_calls.h"
#include "engine/run.h"
#include "platform/fs.h"
#include "platform/proc.h"
#include "provider/models.h"
#include "util/blocking_pool.h"
#include "util/utf8.h"

namespace tarnwick {

// The page, embedded at build time from web/brain.html.
namespace web {
extern const char kBrainHtml[];
extern const std::size_t kBrainHtmlSize;
}  // namespace web

namespace api_token {

// This name has no port, and start_api writes the same token here after the per-port file, so it
// holds the token of the instance that wrote it last. port_of_token_file rejects it for its
// length, which keeps the stale-file removal away from it.
std::filesystem::path token_file_path(const std::filesystem::path& data_dir) { return data_dir / "api-token"; }

std::filesystem::path port_token_file_path(const std::filesystem::path& data_dir, std::uint16_t port) {
  return data_dir / fmt::format("api-token-{}", port);
}

// Reverses port_token_file_path and accepts only names that function could have produced:
// "api-token-8080" gives 8080, while "api-token-080", "api-token-70000" and "api-token-80.tmp"
// give nullopt. Removal rests on this strictness, since a name accepted here may be deleted.
std::optional<std::uint16_t> port_of_token_file(std::string_view file_name) {
  constexpr std::string_view kPrefix = "api-token-";
  // Refusing a name no longer than the prefix leaves at least one character in `digits`, which the
  // digits[0] test below needs.
  if (file_name.size() <= kPrefix.size() || file_name.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  const std::string_view digits = file_name.substr(kPrefix.size());
  // The names this program writes: decimal without leading zeros, 1-65535.
  if (digits.size() > 5 || digits[0] == '0') return std::nullopt;
  // Five digits reach at most 99999, so the sum cannot overflow and one range check after the loop
  // is enough.
  std::uint32_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// Gives 32 random bytes as 64 lowercase hex characters, or an error when the kernel has no
// randomness to give. There is no weaker fallback.
Result<std::string> random_token() {
  unsigned char bytes[32];
  std::size_t got = 0;
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
  // from `got` until the buffer is full.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("no random source for the API token: {}", std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (unsigned char b : bytes) {
    // The high half goes first, so byte 0x3f becomes "3f".
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// Creates the private data directory, then replaces `file` atomically, so a reader sees the old
// token or the whole new one. An error means that the token was not put in place.
Result<void> write_token_file(const std::filesystem::path& data_dir, const std::filesystem::path& file,
                              std::string_view token) {
  if (auto r = platform::ensure_private_dir(data_dir); !r) {
    return fail(std::move(r.error()).context("creating " + data_dir.string()));
  }
  // The temp file is checked before the token goes in: a file system that
  // cannot keep it owner-only never holds the token.
  return platform::write_file_atomic_with(file, token, 0600, [&file](int fd, std::string_view bytes) -> Result<void> {
    struct stat st {};
    // The check uses the open descriptor, so it concerns the very file about to receive the token.
    // Any group or other permission bit refuses it: mode 0644 leaves 044 after the mask. A file
    // system that ignores Unix modes is caught here although 0600 was asked for.
    if (::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
      return fail(
          "the API token file {} could not be made readable by its owner only, so no token was written; "
          "set TARNWICK_API_TOKEN to choose a token without a file",
          file.string());
    }
    return platform::write_all(fd, bytes);
  });
}

// Only selects and touches no file, so the rule can be tried with plain lists. With files for
// 8080, 8081 and 8082, own port 8080 and 8081 listening, only the file for 8082 is stale. Names
// that carry no port are skipped.
std::vector<std::filesystem::path> stale_token_files(const std::vector<std::filesystem::path>& listed,
                                                     std::uint16_t own_port,
                                                     const std::vector<std::uint16_t>& listening) {
  std::vector<std::filesystem::path> stale;
  for (const auto& file : listed) {
    const auto port = port_of_token_file(file.filename().string());
    if (!port || *port == own_port) continue;
    if (std::find(listening.begin(), listening.end(), *port) != listening.end()) continue;
    stale.push_back(file);
  }
  return stale;
}

// The directory must be listed before the ports are read. An instance writes its file only after
// binding its port, so a listed file of a live instance has its port in the later reading. In the
// opposite order, an instance starting in between would look finished and lose its file.
void remove_stale_token_files(const std::filesystem::path& data_dir, std::uint16_t own_port,
                              const ListeningPorts& listening) {
  std::vector<std::filesystem::path> listed;
  std::error_code ec;
  // The error_code forms do not throw. An unreadable directory ends the loop, and the names
  // gathered so far are still handled.
  for (std::filesystem::directory_iterator it(data_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto port = port_of_token_file(it->path().filename().string());
    if (port && *port != own_port) listed.push_back(it->path());
  }
  // The listeners are read only for another instance's file: reading the
  // kernel's socket tables costs milliseconds on a busy host.
  if (listed.empty()) return;
  const auto ports = listening ? listening() : platform::proc::tcp_listen_ports(::geteuid());
  // When the listeners cannot be read, nothing is deleted, because a live instance could not be
  // told from a finished one.
  if (!ports) return;
  for (const auto& file : stale_token_files(listed, own_port, *ports)) {
    // Only a successful unlink is logged. A file that another instance removed first passes
    // silently.
    if (::unlink(file.c_str()) == 0) corelog::append("[api] removed the token file of a finished instance: " + file.string());
  }
}

}  // namespace api_token

namespace server::http {
namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// Accepts 0x20 to 0x7e, so tabs, control bytes and anything above ASCII fail, and an empty string
// passes. The loop variable is unsigned so that bytes from 0x80 up do not turn negative.
bool visible_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

// Looser than port_of_token_file: one leading '+', leading zeros and 0 are allowed, so "+0080"
// gives 80. The limit of five characters applies after the sign and keeps the sum far from
// overflow.
std::optional<std::uint32_t> parse_port_text(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

// {"error": message}
std::string error_body(std::string_view message) {
  ordered_json j = ordered_json::object();
  j["error"] = std::string(message);
  return util::json::dump(j);
}

void json_error(Res& res, int status, std::string_view message) { net::reply_json(res, status, error_body(message)); }

// The detail goes to the core log, and the client gets a fixed text that tells nothing of the
// cause.
void internal_error(Res& res, const Error& e) {
  corelog::append("[core] internal error: " + e.one_line());
  json_error(res, 500, "internal error");
}

constexpr std::string_view kSessionNotFound = "session not found";
void session_not_found(Res& res) { json_error(res, 404, kSessionNotFound); }

// Element by element: the same text as dumping the whole array, without a
// JSON tree of the whole list beside the text.
template <class T>
std::string dump_list(const std::vector<T>& items) {
  // An empty vector gives "[]".
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    ordered_json j;
    db::to_json(j, items[i]);
    out += util::json::dump(j);
  }
  out += ']';
  return out;
}

// Answers a request from a shared build: an error of the build is this
// request's internal error.
void reply_shared(const Req& req, Res& res, const SharedBuilds::Built& built) {
  if (!built) return internal_error(res, built.error());
  net::reply_json(req, res, built->status, built->body);
}

SharedBuilds::Reply shared_reply(int status, std::string body) {
  return SharedBuilds::Reply{status, std::make_shared<const net::SharedBody>(std::move(body))};
}

std::string dump_one(const db::Session& s) {
  ordered_json j;
  db::to_json(j, s);
  return util::json::dump(j);
}

// 1: exists, 0: missing, -1: answered 500.
int session_exists(CoreState& core, const std::string& id, Res& res) {
  auto r = db::with_db(core.db, [id](const db::Db& d) { return db::get_session(d, id); });
  if (!r) {
    internal_error(res, r.error());
    return -1;
  }
  return r->has_value() ? 1 : 0;
}

// Reads a required or optional string member; false when it answered 422.
bool read_string(const json& body, std::string_view key, bool required, std::string& out, Res& res) {
  // The result has two layers. An outer failure means the member is there with another type, which
  // is why body.at can name that type. An empty inner value means the member is absent, which is
  // an error only when `required` is set.
  auto v = util::json::get_string(body, key);
  if (!v) {
    net::reject_body(res, fmt::format("{}: invalid type: {}, expected a string", key,
                                      util::json::type_name(body.at(std::string(key)))));
    return false;
  }
  if (!*v) {
    if (required) {
      net::reject_body(res, fmt::format("missing field `{}`", key));
      return false;
    }
    // An absent optional member reads as "", so the caller cannot tell it from an empty string
    // that was sent.
    out.clear();
    return true;
  }
  out = std::move(**v);
  return true;
}

// Follows the same two layers as read_string; an absent optional member reads as false.
bool read_bool(const json& body, std::string_view key, bool required, bool& out, Res& res) {
  auto v = util::json::get_bool(body, key);
  if (!v) {
    net::reject_body(res, fmt::format("{}: invalid type: {}, expected a boolean", key,
                                      util::json::type_name(body.at(std::string(key)))));
    return false;
  }
  if (!*v) {
    if (required) {
      net::reject_body(res, fmt::format("missing field `{}`", key));
      return false;
    }
    out = false;
    return true;
  }
  out = **v;
  return true;
}

std::string mode_json(std::string_view mode) {
  json j = json::object();
  j["mode"] = std::string(mode);
  return util::json::dump(j);
}

// ---- handlers -------------------------------------------------------------

void create_session(CoreState& core, const Req& req, Res& res) {
  auto body = net::read_json_body(req, res);
  if (!body) return;
  std::string title;
  if (!read_string(*body, "title", false, title, res)) return;
  // A missing title and an empty one both arrive as "" and get the default. A title of blanks is
  // kept as sent, because nothing is trimmed here.
  if (title.empty()) title = "new session";
  auto s = db::with_db(core.db, [title](const db::Db& d) { return db::create_session(d, title); });
  if (!s) return internal_error(res, s.error());
  // Emitted only after the row exists, so a subscriber that reacts by asking for the session can
  // find it.
  emit(core, ev::SessionCreated{s->id, s->title});
  net::reply_json(res, 200, dump_one(*s));
}

void list_sessions(CoreState& core, SharedBuilds& builds, const Req& req, Res& res) {
  // The build may capture by reference because SharedBuilds::get runs it on the calling thread
  // before returning.
  auto built = builds.get("sessions", [&core]() -> SharedBuilds::Built {
    auto s = TRY(db::with_db(core.db, [](const db::Db& d) { return db::list_sessions(d); }));
    return shared_reply(200, dump_list(s));
  });
  reply_shared(req, res, *built);
}

void rename_session(CoreState& core, const Req& req, Res& res, const std::string& id) {
  auto body = net::read_json_body(req, res);
  if (!body) return;
  std::string title;
  if (!read_string(*body, "title", true, title, res)) return;
  const std::string trimmed(util::utf8::trim(title));
  if (trimmed.empty()) return json_error(res, 400, "title is empty");
  // An unknown id comes back as an empty optional rather than an error, which separates 404 from
  // 500. The row is read again after the change, so the reply shows what was stored, with the
  // trimmed title.
  auto r = db::with_db(core.db, [id, trimmed](const db::Db& d) -> Result<std::optional<db::Session>> {
    auto s = TRY(db::get_session(d, id));
    if (!s) return std::optional<db::Session>{};
    TRY_VOID(db::rename_session(d, id, trimmed));
    return db::get_session(d, id);
  });
  if (!r) return internal_error(res, r.error());
  if (!*r) return session_not_found(res);
  net::reply_json(res, 200, dump_one(**r));
}

void delete_session(CoreState& core, const Req&, Res& res, const std::string& id) {
  const int exists = session_exists(core, id, res);
  if (exists < 0) return;
  if (exists == 0) return session_not_found(res);
  const auto deadline = std::chrono::steady_clock::now() + core.timings.delete_wait;
  // An active run is aborted and awaited first, so that the chat is not deleted under a run still
  // at work on it. abort_run giving false means there was no run, and the wait is skipped. If the
  // run outlasts delete_wait, nothing is deleted and the client gets 409.
  if (run::abort_run(core, id) && !core.runs.wait_gone(id, deadline)) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(core.timings.delete_wait).count();
    return json_error(res, 409, fmt::format("the run did not stop within {} s; try again", secs));
  }
  auto del = db::run([&core, id] { return frontend::delete_chat(core, core.db, id, "[core]"); });
  if (!del) return internal_error(res, del.error());
  // The session existed at the first check, but another request may have deleted it during the
  // wait, so this result is tested as well.
  if (!*del) return session_not_found(res);
  res.status = 204;
}

void list_messages(CoreState& core, SharedBuilds& builds, const Req& req, Res& res, const std::string& id) {
  // The key carries the session id, so only requests for the same session share a build. A missing
  // session is a successful build holding a 404 reply; only a database failure takes the error
  // path to 500.
  auto built = builds.get("messages/" + id, [&core, &id]() -> SharedBuilds::Built {
    auto r = TRY(db::with_db(core.db, [id](const db::Db& d) -> Result<std::optional<std::vector<db::Message>>> {
      auto s = TRY(db::get_session(d, id));
      if (!s) return std::optional<std::vector<db::Message>>{};
      return db::load_messages(d, id);
    }));
    if (!r) return shared_reply(404, error_body(kSessionNotFound));
    return shared_reply(200, dump_list(*r));
  });
  reply_shared(req, res, *built);
}

void post_prompt(const std::shared_ptr<CoreState>& core, const Req& req, Res& res, const std::string& id) {
  auto body = net::read_json_body(req, res);
  if (!body) return;
  std::string content;
  if (!read_string(*body, "content", true, content, res)) return;
  const int exists = session_exists(*core, id, res);
  if (exists < 0) return;
  if (exists == 0) return session_not_found(res);
  // Tested after the session check, so blank content for an unknown session gives 404, not 400.
  if (util::utf8::is_blank(content)) return json_error(res, 400, "content is empty");
  run::start_run(core, id, content);
  res.status = 202;
}

void post_abort(CoreState& core, const Req&, Res& res, const std::string& id) {
  // The 202 below means the stop was requested, not that the run has ended; delete_session has to
  // wait separately for that.
  if (!run::abort_run(core, id)) return json_error(res, 404, "no run is active in this session");
  res.status = 202;
}

void get_mode(CoreState& core, const Req&, Res& res, const std::string& id) {
  const int exists = session_exists(core, id, res);
  if (exists < 0) return;
  if (exists == 0) return session_not_found(res);
  net::reply_json(res, 200, mode_json(session_is_build_mode(core, id) ? "build" : "plan"));
}

void put_mode(CoreState& core, const Req& req, Res& res, const std::string& id) {
  auto body = net::read_json_body(req, res);
  if (!body) return;
  std::string mode;
  if (!read_string(*body, "mode", true, mode, res)) return;
  const int exists = session_exists(core, id, res);
  if (exists < 0) return;
  if (exists == 0) return session_not_found(res);
  // The reply is built from the parsed value, so a request for "BUILD" is answered with "build".
  auto build = parse_session_mode(mode);
  if (!build) return json_error(res, 400, "unknown mode: use plan or build");
  set_session_mode(core, id, *build);
  net::reply_json(res, 200, mode_json(*build ? "build" : "plan"));
}

void get_model(CoreState& core, const Req&, Res& res) {
  const std::string current = session_view::current_model(*core.provider);
  auto listed = session_view::list_models(*core.provider);
  json j = json::object();
  // A failed listing gives an empty `available` list with status 200, so the client still learns
  // the current model.
  j["available"] = listed ? *listed : std::vector<std::string>{};
  j["current"] = current;
  net::reply_json(res, 200, util::json::dump(j));
}

void put_model(CoreState& core, const Req& req, Res& res) {
  auto body = net::read_json_body(req, res);
  if (!body) return;
  std::string model;
  if (!read_string(*body, "model", true, model, res)) return;
  const std::string trimmed(util::utf8::trim(model));
  if (trimmed.empty()) return json_error(res, 400, "model is empty");
  session_view::set_model(*core.provider, trimmed);
  json j = json::object();
  // Read back from the provider instead of echoing the request, so the reply shows the model it
  // now reports.
  j["current"] = session_view::current_model(*core.provider);
  net::reply_json(res, 200, util::json::dump(j));
}

void get_permission_mode(CoreState& core, const Req&, Res& res) {
  net::reply_json(res, 200, mode_json(permission_mode_name(permission_mode(core))));
}

void put_permission_mode(CoreState& core, const Req& req, Res& res) {
  auto body = net::read_json_body(req, res);
  if (!body) return;
  std::string word;
  if (!read_string(*body, "mode", true, word, res)) return;
  auto mode = parse_permission_mode(word);
  if (!mode) return json_error(res, 400, "unknown permission mode: use default, manual or turbo");
  auto released = frontend::set_permission_mode(core, *mode);
  json j = json::object();
  // The name comes from the parsed mode, so the accepted alias "auto" is answered as "turbo".
  j["mode"] = std::string(permission_mode_name(*mode));
  j["released"] = released;
  net::reply_json(res, 200, util::json::dump(j));
}

void list_approvals(CoreState& core, const Req&, Res& res) {
  ordered_json a = ordered_json::array();
  // These are the same events that events_stream sends again after a lag, so a client can rebuild
  // its list of open approvals from either.
  for (const auto& e : frontend::pending_approval_events(core)) a.push_back(event_json(e));
  net::reply_json(res, 200, util::json::dump(a));
}

void post_approval(CoreState& core, const Req& req, Res& res, const std::string& id) {
  auto body = net::read_json_body(req, res);
  if (!body) return;
  bool allow = false, always = false;
  if (!read_bool(*body, "allow", true, allow, res)) return;
  if (!read_bool(*body, "always", false, always, res)) return;
  if (!frontend::answer_approval(core, id, allow, always))
    return json_error(res, 404, "approval not found (already answered or timed out)");
  res.status = 200;
}

}  // namespace

// Gives each caller a build that began after its call, so a change made before the request is
// never missed. Suppose A is building when B and C arrive: neither may take A's result, so B leads
// the next build and C waits for it. When A ends, B builds once for both. Different keys do not
// wait for each other's builds.
std::shared_ptr<const SharedBuilds::Built> SharedBuilds::get(const std::string& key, const std::function<Built()>& build) {
  std::unique_lock lk(mu_);
  Entry& e = entries_[key];  // stays in place until erased: the map's nodes do not move
  std::shared_ptr<Flight> flight;
  bool lead = false;
  if (!e.running) {
    flight = e.running = std::make_shared<Flight>();
    lead = true;
  } else {
    if (!e.next) {
      e.next = std::make_shared<Flight>();
      lead = true;
    }
    flight = e.next;
    // Counts the leader too, so B and C waiting behind A make 2.
    ++flight->waiting;
    if (lead) {
      // `e` stays valid through this wait: an entry is erased only when it has no `next`, and this
      // caller's flight is the `next`. A newcomer may take the free running slot before this
      // thread wakes, in which case the predicate makes it wait once more.
      cv_.wait(lk, [&e] { return !e.running; });
      e.running = std::exchange(e.next, nullptr);
    }
  }
  if (!lead) {
    // The caller holds the flight itself, so the result stays reachable even after the entry is
    // erased.
    cv_.wait(lk, [&flight] { return flight->result != nullptr; });
    return flight->result;
  }
  // The build runs unlocked, so others can queue for this key or build another one meanwhile.
  lk.unlock();
  std::shared_ptr<const Built> result;
  // An exception becomes an error result. If it escaped, `running` would stay set and every later
  // caller for this key would wait forever.
  try {
    result = std::make_shared<const Built>(build());
  } catch (...) {
    result = std::make_shared<const Built>(fail(util::from_current_exception()));
  }
  lk.lock();
  flight->result = result;
  e.running = nullptr;
  if (!e.next) entries_.erase(key);
  // One condition variable serves all keys and both kinds of waiter, so all are woken and each
  // tests its own condition.
  cv_.notify_all();
  return result;
}

// Counts the callers queued for the next build, its leader included. The caller whose build is
// running is not counted.
std::size_t SharedBuilds::waiting(const std::string& key) const {
  std::lock_guard lk(mu_);
  const auto it = entries_.find(key);
  return it == entries_.end() || !it->second.next ? 0 : it->second.next->waiting;
}

std::optional<Refusal> guard(const GuardState& state, const std::optional<std::string>& host, std::string_view path,
                             const std::optional<std::string>& authorization) {
  const Refusal forbidden{403, "forbidden: unexpected Host header"};
  if (!host || !visible_ascii(*host)) return forbidden;
  std::string h(util::utf8::trim(*host));
  for (auto& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view name = h;
  // HTTP clients leave out the port when it is 80, so a bare "localhost" matches only a server on
  // port 80.
  std::uint32_t port = 80;
  // Splits at the first colon: "LOCALHOST:8080" becomes "localhost" and 8080, while "[::1]:8080"
  // leaves ":1]:8080", which is no port, and is refused.
  if (auto colon = name.find(':'); colon != std::string_view::npos) {
    auto p = parse_port_text(name.substr(colon + 1));
    if (!p) return forbidden;
    port = *p;
    name = name.substr(0, colon);
  }
  if ((name != "127.0.0.1" && name != "localhost") || port != state.port) return forbidden;
  if (path == "/api/health" || path == "/brain") return std::nullopt;
  std::string_view presented;
  // A missing header, another scheme or a differently written "Bearer " leaves `presented` empty.
  // That cannot match, since start_api never sets an empty token.
  if (authorization && visible_ascii(*authorization) && authorization->starts_with("Bearer ")) {
    presented = util::utf8::trim(std::string_view(*authorization).substr(7));
  }
  // The lengths must agree before the loop, which indexes both strings with one counter.
  bool ok = presented.size() == state.token.size();
  if (ok) {
    unsigned char diff = 0;  // every byte is compared, whatever differs first
    for (std::size_t i = 0; i < presented.size(); ++i) {
      diff |= static_cast<unsigned char>(presented[i] ^ state.token[i]);
    }
    ok = diff == 0;
  }
  if (!ok) return Refusal{401, "unauthorized: send the header Authorization: Bearer <token>"};
  return std::nullopt;
}

// True is build and false is plan, so callers must test whether there is a value before reading
// it. Case is ignored but blanks are not trimmed: "PLAN" is accepted and " plan" is not.
std::optional<bool> parse_session_mode(std::string_view text) {
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
  };
  const std::string l = lower(text);
  if (l == "plan") return false;
  if (l == "build") return true;
  return std::nullopt;
}

// Unlike parse_session_mode this trims first, so " Turbo " is accepted.
std::optional<PermissionMode> parse_permission_mode(std::string_view text) {
  std::string l(util::utf8::trim(text));
  for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (l == "default") return PermissionMode::default_mode;
  if (l == "manual") return PermissionMode::manual;
  if (l == "turbo" || l == "auto") return PermissionMode::turbo;
  return std::nullopt;
}

// The switch has no default label, so a compiler can warn when a new mode is not handled here.
std::string_view permission_mode_name(PermissionMode m) {
  switch (m) {
    case PermissionMode::manual: return "manual";
    case PermissionMode::turbo: return "turbo";
    case PermissionMode::default_mode: break;
  }
  return "default";
}

std::string_view brain_page() { return std::string_view(web::kBrainHtml, web::kBrainHtmlSize); }

std::string health_json() {
  ordered_json j = ordered_json::object();
  j["ok"] = true;
  j["version"] = std::string(kVersion);
  return util::json::dump(j);
}

// Runs until the client is gone, the server stops or the bus closes. Each pass either writes one
// queued frame or, with the queue empty, waits for the bus, so frames leave in the order they were
// queued.
void events_stream(util::BroadcastReceiver<ServerEvent>& rx, CoreState& core, net::SseWriter& out) {
  std::deque<std::string> queue;
  const auto keep_alive = core.timings.keep_alive;
  auto last_frame = std::chrono::steady_clock::now();
  for (;;) {
    if (!queue.empty()) {
      if (!out.write(queue.front())) return;
      queue.pop_front();
      last_frame = std::chrono::steady_clock::now();
      continue;
    }
    // The deadline counts from the last frame written, so a busy stream sends no keep-alives and a
    // quiet one sends one after each keep_alive interval.
    auto r = rx.recv(last_frame + keep_alive, &out.stopping());
    switch (r.kind) {
      case util::RecvResult<ServerEvent>::value: {
        std::string text;
        try {
          text = event_text(*r.item);
        } catch (...) {
          // Goes back to the loop without touching last_frame, so a skipped event does not put off
          // the next keep-alive.
          continue;  // an event that cannot become JSON is left out
        }
        queue.push_back("data: " + text + "\n\n");
        break;
      }
      case util::RecvResult<ServerEvent>::lagged:
        // The subscriber fell behind and r.lost events are gone. An approval request may be among
        // them, and its run would wait for an answer the client does not know to give, so the
        // pending ones are sent again. A client must therefore accept an approval it has already
        // seen.
        queue.push_back(fmt::format("event: lagged\ndata: {}\n\n", r.lost));
        for (const auto& e : frontend::pending_approval_events(core)) queue.push_back("data: " + event_text(e) + "\n\n");
        break;
      case util::RecvResult<ServerEvent>::timeout:
        // A line starting with a colon is a comment in the event-stream format, which clients
        // ignore. Writing it also shows whether the connection is still there.
        queue.push_back(":\n\n");
        break;
      case util::RecvResult<ServerEvent>::closed:
      case util::RecvResult<ServerEvent>::aborted:
        return;
    }
  }
}

// Names where the token comes from, never the token itself, so the line can be printed.
std::string Api::token_line() const {
  if (token_from_env) return fmt::format("[api] API token: from ${}", api_token::kEnvVar);
  return "[api] API token file: " + token_file.string();
}

// An error before the end returns without a started server. `options` is taken by value because
// its listening_ports function is moved into the clean-up task.
Result<Api> start_api(const std::shared_ptr<CoreState>& core, std::uint16_t port, ApiOptions options) {
  Api api;
  std::optional<std::string> env = options.env_token;
  // A token given in the options wins over the environment. If it is blank, the environment is
  // still not read, and a random token is made.
  if (!env && options.read_env) {
    if (const char* v = std::getenv(api_token::kEnvVar)) env = std::string(v);
  }
  const std::string trimmed = env ? std::string(util::utf8::trim(*env)) : std::string();
  if (!trimmed.empty()) {
    api.token = trimmed;
    api.token_from_env = true;
  } else {
    api.token = TRY(api_token::random_token());
  }
  options.server.max_streams = core->timings.max_event_streams;
  auto server = std::make_shared<net::HttpServer>(options.server);
  // Binds to loopback only, so other machines cannot connect. From here on the code uses the port
  // that bind reports, not the one requested.
  api.port = TRY(server->bind("127.0.0.1", port));
  api.address = fmt::format("127.0.0.1:{}", api.port);
  // The files are written once the port is known and listening, which is
  // what lets a later start tell a live instance's file from a stale one.
  if (!api.token_from_env) {
    api.token_file = api_token::port_token_file_path(core->data_dir, api.port);
    TRY_VOID(api_token::write_token_file(core->data_dir, api.token_file, api.token));
    api.token_file_removal = std::make_shared<platform::ScopedFileRemoval>(api.token_file.string());
    // This file gets no removal object, unlike the per-port one, so it stays behind when the
    // instance ends until a later start overwrites it.
    TRY_VOID(api_token::write_token_file(core->data_dir, api_token::token_file_path(core->data_dir), api.token));
  }
  // Off the start path: nothing the start does waits for it.
  api.stale_files_removed =
      util::run_blocking([dir = core->data_dir, port = api.port, listening = std::move(options.listening_ports)] {
        api_token::remove_stale_token_files(dir, port, listening);
      }).share();

  // The guard keeps its own copy of the token and port, because `api` is handed to the caller.
  GuardState gs{api.token, api.port};
  server->set_guard([gs](const httplib::Request& req, httplib::Response& res) {
    std::optional<std::string> host, auth;
    if (req.has_header("Host")) host = req.get_header_value("Host");
    if (req.has_header("Authorization")) auth = req.get_header_value("Authorization");
    // The guard judges the path as sent, the same form the routes match, so an encoded spelling of
    // /api/health does not count as an open path.
    auto refusal = guard(gs, host, net::raw_path(req), auth);
    if (!refusal) return false;
    res.status = refusal->status;
    // HTTP requires a 401 reply to name the scheme it expects.
    if (refusal->status == 401) res.set_header("WWW-Authenticate", "Bearer");
    res.set_content(refusal->body, "text/plain; charset=utf-8");
    return true;
  });

  std::weak_ptr<CoreState> weak = core;
  // Routes match the path as sent; `{id}` is one segment, percent-decoded.
  auto bind = [weak](auto fn) {
    return [weak, fn](const httplib::Request& req, httplib::Response& res, const std::vector<std::string>& groups) {
      // The strong reference lasts for the whole handler, so the core cannot disappear in the
      // middle of a request. Between requests the routes do not keep it alive.
      auto c = weak.lock();
      if (!c) {
        res.status = 503;
        return;
      }
      try {
        fn(c, req, res, groups);
      } catch (const std::exception& e) {
        internal_error(res, util::from_exception(e));
      }
    };
  };
  // Needs at least one character and stops at a slash, so "/api/sessions/a/b" does not match a
  // route that ends with the id.
  const std::string id = "([^/]+)";
  auto& s = *server;
  auto route = [&s](std::string method, std::string pattern, net::HttpServer::SegmentHandler h) {
    s.route_segments(std::move(method), std::move(pattern), std::move(h));
  };
  route("POST", "/api/sessions", bind([](auto c, auto& q, auto& r, auto&) { create_session(*c, q, r); }));
  // Shared by this API's requests only: another core has other sessions.
  auto builds = std::make_shared<SharedBuilds>();
  route("GET", "/api/sessions", bind([builds](auto c, auto& q, auto& r, auto&) { list_sessions(*c, *builds, q, r); }));
  route("PATCH", "/api/sessions/" + id, bind([](auto c, auto& q, auto& r, auto& g) { rename_session(*c, q, r, g[0]); }));
  route("DELETE", "/api/sessions/" + id, bind([](auto c, auto& q, auto& r, auto& g) { delete_session(*c, q, r, g[0]); }));
  route("GET", "/api/sessions/" + id + "/messages",
        bind([builds](auto c, auto& q, auto& r, auto& g) { list_messages(*c, *builds, q, r, g[0]); }));
  route("POST", "/api/sessions/" + id + "/prompt",
        bind([](auto c, auto& q, auto& r, auto& g) { post_prompt(c, q, r, g[0]); }));
  route("POST", "/api/sessions/" + id + "/abort",
        bind([](auto c, auto& q, auto& r, auto& g) { post_abort(*c, q, r, g[0]); }));
  route("GET", "/api/sessions/" + id + "/mode", bind([](auto c, auto& q, auto& r, auto& g) { get_mode(*c, q, r, g[0]); }));
  route("PUT", "/api/sessions/" + id + "/mode", bind([](auto c, auto& q, auto& r, auto& g) { put_mode(*c, q, r, g[0]); }));
  route("GET", "/api/model", bind([](auto c, auto& q, auto& r, auto&) { get_model(*c, q, r); }));
  route("PUT", "/api/model", bind([](auto c, auto& q, auto& r, auto&) { put_model(*c, q, r); }));
  route("GET", "/api/permission-mode", bind([](auto c, auto& q, auto& r, auto&) { get_permission_mode(*c, q, r); }));
  route("PUT", "/api/permission-mode", bind([](auto c, auto& q, auto& r, auto&) { put_permission_mode(*c, q, r); }));
  route("GET", "/api/approvals", bind([](auto c, auto& q, auto& r, auto&) { list_approvals(*c, q, r); }));
  route("POST", "/api/approvals/" + id, bind([](auto c, auto& q, auto& r, auto& g) { post_approval(*c, q, r, g[0]); }));
  // The route is stored inside the server, so capturing the shared pointer would make the server
  // own itself and never be destroyed. A plain pointer is enough, as the handler runs only while
  // the server does.
  net::HttpServer* sp = server.get();
  route("GET", "/api/events", bind([sp](auto c, auto&, auto& r, auto&) {
          // Subscribed here, before the headers go out: a client that posts a
          // prompt as soon as it has them misses none of its events.
          auto rx = std::make_shared<util::BroadcastReceiver<ServerEvent>>(c->events.subscribe());
          // The stream body runs after this handler's own reference is gone, so it takes a weak
          // one and locks it again. If the core has ended by then, the stream closes without a
          // frame.
          std::weak_ptr<CoreState> wc = c;
          sp->stream(r, [rx, wc](net::SseWriter& out) {
            auto core = wc.lock();
            if (core) events_stream(*rx, *core, out);
          });
        }));
  route("GET", "/api/health", bind([](auto, auto&, auto& r, auto&) { net::reply_json(r, 200, health_json()); }));
  route("GET", "/brain", bind([](auto, auto&, auto& r, auto&) {
          r.status = 200;
          r.set_content(std::string(brain_page()), "text/html; charset=utf-8");
        }));
  // Started only after the guard and all routes are in place, so no request is answered unchecked.
  server->start();
  api.server = std::move(server);
  return api;
}

}  // namespace server::http
}  // namespace tarnwick
