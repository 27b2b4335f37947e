// The local HTTP API: token, guard, the route table, the handlers and the
// event stream.
//
// `start_api` chooses the token (TARNWICK_API_TOKEN or a random one written
// to the private `api-token` file), binds 127.0.0.1, installs the guard and
// the 18 routes, and starts serving on threads of its own.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core_state.h"
#include "net/http_server.h"

namespace tarnwick {

namespace api_token {
inline constexpr const char* kEnvVar = "TARNWICK_API_TOKEN";
std::filesystem::path token_file_path(const std::filesystem::path& data_dir);
// 64 lower-case hex digits from the system's random source.
Result<std::string> random_token();
// Replaces the token file: created owner-only and exclusive, checked with
// fstat, then written (no line feed). Refuses when it cannot be owner-only.
Result<void> write_token_file(const std::filesystem::path& data_dir, std::string_view token);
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

// The running API. Keep it alive as long as the API should serve.
struct Api {
  std::shared_ptr<net::HttpServer> server;
  std::string address;  // "127.0.0.1:port"
  std::uint16_t port = 0;
  bool token_from_env = false;
  std::filesystem::path token_file;  // when the token is random
  std::string token;
  // "[api] API token: from $TARNWICK_API_TOKEN" or "[api] API token file: <path>".
  std::string token_line() const;
};

struct ApiOptions {
  std::optional<std::string> env_token;  // the variable's value; unset: read the environment
  bool read_env = true;
  net::HttpServerOptions server;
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
