// The local HTTP API: token, guard, the route table, the handlers and the
// event stream.
//
// `start_api` chooses the token (TARNWICK_API_TOKEN or a random one), binds
// 127.0.0.1, writes a random token to the private token files, installs the
// guard and the 18 routes, and starts serving on threads of its own.
//
// Token files. Several instances may share one data folder, so each writes
// its random token to its own `api-token-{port}` (the file its start line
// names, removed when the instance ends) and also to `api-token`, which
// holds the newest instance's token for readers that know only that name.
// Both are replaced atomically, so parallel starts never see a half-made
// file. At start an instance removes, beside the start rather than before
// it goes on, the `api-token-{port}` files of ports on which no listener of
// this user is left.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/core_state.h"
#include "platform/signals.h"
#include "net/http_server.h"

namespace tarnwick {

namespace api_token {
inline constexpr const char* kEnvVar = "TARNWICK_API_TOKEN";
// `api-token`: the newest instance's token.
std::filesystem::path token_file_path(const std::filesystem::path& data_dir);
// `api-token-{port}`: the token of the instance serving on `port`.
std::filesystem::path port_token_file_path(const std::filesystem::path& data_dir, std::uint16_t port);
// The port in the name of an `api-token-{port}` file; none for other names.
std::optional<std::uint16_t> port_of_token_file(std::string_view file_name);
// 64 lower-case hex digits from the system's random source.
Result<std::string> random_token();
// Replaces `file` (in `data_dir`, created 0700 when missing) atomically with
// the token (no line feed): a temp file made owner-only and checked with
// fstat before the token goes in, then renamed over the old one. Refuses
// when the file cannot be owner-only.
Result<void> write_token_file(const std::filesystem::path& data_dir, const std::filesystem::path& file,
                              std::string_view token);
// The `api-token-{port}` files among `listed`, other than `own_port`'s,
// whose port is missing from `listening`.
std::vector<std::filesystem::path> stale_token_files(const std::vector<std::filesystem::path>& listed,
                                                     std::uint16_t own_port,
                                                     const std::vector<std::uint16_t>& listening);
// The ports this user's sockets listen on; none when they cannot be read.
using ListeningPorts = std::function<std::optional<std::vector<std::uint16_t>>()>;
// Lists `data_dir` for the `api-token-{port}` files of other ports than
// `own_port`; only when there is one, reads the ports this user's sockets
// listen on (`listening`, or the system's socket tables when it is empty),
// then removes the stale files. In that order: a file in the listing was
// written after its instance started listening, so a live instance is always
// among the listeners read. Nothing is removed when the listeners cannot be
// read.
void remove_stale_token_files(const std::filesystem::path& data_dir, std::uint16_t own_port,
                              const ListeningPorts& listening = {});
}  // namespace api_token

namespace server::http {

inline constexpr std::string_view kVersion = "0.2.5";

struct GuardState {
  std::string token;
  std::uint16_t port = 0;
};

// The guard's verdict: nothing (pass) or the status and plain-text body.
struct Refusal {
  int status;
  std::string body;
};
std::optional<Refusal> guard(const GuardState& state, const std::optional<std::string>& host,
                             std::string_view path, const std::optional<std::string>& authorization);

// The builds of large answers (the session list, a session's messages),
// shared by the requests that wait for them. A request never takes an
// answer whose build began before it arrived, which could miss a change
// made just before: requests that come while a build of their key runs wait
// for the next one, which begins when that one ends and serves them all. So
// however many clients ask at once, at most two builds of a key are alive
// and each answer exists once, whatever the number of connections sending it.
//
// Thread-safe. A build runs on the thread of the request that leads it,
// outside the lock; what it throws is its waiters' error.
class SharedBuilds {
 public:
  struct Reply {
    int status = 200;
    std::shared_ptr<const net::SharedBody> body;
  };
  using Built = Result<Reply>;

  std::shared_ptr<const Built> get(const std::string& key, const std::function<Built()>& build);
  // Requests waiting for the next build of `key` (for tests).
  std::size_t waiting(const std::string& key) const;

 private:
  struct Flight {
    std::shared_ptr<const Built> result;  // set once, when the build ends
    std::size_t waiting = 0;              // requests that joined it before it began
  };
  struct Entry {
    std::shared_ptr<Flight> running;  // the build under way
    std::shared_ptr<Flight> next;     // the one the requests since it began wait for
  };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::string, Entry> entries_;  // guarded by mu_, with the flights' fields
};

// The running API. Keep it alive as long as the API should serve.
struct Api {
  std::shared_ptr<net::HttpServer> server;
  std::string address;  // "127.0.0.1:port"
  std::uint16_t port = 0;
  bool token_from_env = false;
  std::filesystem::path token_file;  // `api-token-{port}`, when the token is random
  std::string token;
  // Removes `token_file` when the last copy of this Api is gone.
  std::shared_ptr<platform::ScopedFileRemoval> token_file_removal;
  // Ready once other instances' stale token files are removed, which runs on
  // the blocking pool beside the start (nothing needs to wait for it).
  std::shared_future<void> stale_files_removed;
  // "[api] API token: from $TARNWICK_API_TOKEN" or "[api] API token file: <path>".
  std::string token_line() const;
};

struct ApiOptions {
  std::optional<std::string> env_token;  // the variable's value; unset: read the environment
  bool read_env = true;
  net::HttpServerOptions server;
  // Where the clean-up of stale token files reads the listening ports;
  // empty: the system's socket tables.
  api_token::ListeningPorts listening_ports;
};

Result<Api> start_api(const std::shared_ptr<CoreState>& core, std::uint16_t port, ApiOptions options = {});

// The streamed frames of one client. `rx` is subscribed before the headers go out.
void events_stream(util::BroadcastReceiver<ServerEvent>& rx, CoreState& core, net::SseWriter& out);

std::string_view brain_page();
std::string health_json();

// "unknown mode" etc.: plan/build; none when invalid.
std::optional<bool> parse_session_mode(std::string_view text);  // true: build
std::optional<PermissionMode> parse_permission_mode(std::string_view text);
std::string_view permission_mode_name(PermissionMode m);

}  // namespace server::http
}  // namespace tarnwick
