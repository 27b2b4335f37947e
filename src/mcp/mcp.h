// The MCP client: the `[[mcp.servers]]` entries of the configuration turned
// into connected servers whose tools the model can call.
//
// One `McpClient` per connected server, kept in the `McpRegistry` under its
// sanitized name. A client's transport (a child over stdio, or a streamable
// HTTP session) sits in a `TransportSlot`: one request at a time holds the
// slot's lock for the whole request, so requests to one server run one after
// another while different servers work in parallel. A restart replaces the
// transport inside the slot; the client's tool list stays as listed at
// connection time.
//
// Thread-safety: free functions may be called from any thread. The registry
// is filled by one caller before it is shared (`insert`) and read from any
// thread afterwards. A `TransportSlot`'s transport may be touched only while
// holding its lock (`TransportSlot::lock`).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/config.h"
#include "provider/chat.h"
#include "util/abort.h"
#include "util/error.h"
#include "util/json.h"

namespace tarnwick::mcp {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr std::string_view kClientName = "tarnwick";
inline constexpr std::string_view kClientVersion = "0.2.5";

// Timers and limits; tests shrink them.
struct McpLimits {
  std::chrono::milliseconds connect{10'000};     // HTTP connection set-up
  std::chrono::milliseconds initialize{20'000};  // `initialize`
  std::chrono::milliseconds list_page{20'000};   // each `tools/list` request
  std::chrono::milliseconds call{300'000};       // each `tools/call`
  std::chrono::milliseconds cancel_stdio{2'000};  // the `notifications/cancelled` after a call's limit
  std::chrono::milliseconds cancel_http{5'000};
  std::chrono::milliseconds delete_session{5'000};  // the DELETE that ends an HTTP session
  // How long a failed handshake waits for the server's last words to reach
  // the standard-error tail.
  std::chrono::milliseconds stderr_settle{200};
};

// What the client needs from its surroundings.
struct McpOptions {
  McpLimits limits;
  // The core log (standard error and core.log): restart lines. Empty:
  // corelog::log.
  std::function<void(std::string_view)> log;
  // Standard error only: tool entries skipped while listing. Empty: stderr.
  std::function<void(std::string_view)> warn;

  void write_log(std::string_view line) const;
  void write_warn(std::string_view line) const;
};

// One tool as the server listed it.
struct McpTool {
  std::string name;
  std::string description;  // empty when absent or null
  json input_schema;        // null when absent
  bool operator==(const McpTool&) const = default;
};
// Reads a `tools/list` element: an object with `name` (text), `description`
// (text or null) and `inputSchema`, or an array of one to three elements in
// that order. Anything else is a reading error. The members are moved out of
// `v`, so a listing is not copied while it is read.
Result<McpTool> read_tool(json v);

// The bytes a server's whole tool listing may take, over all its pages.
inline constexpr std::size_t kMaxListingBytes = 16'777'216;

// The server process is gone: writing the request failed (`during_call`
// false: the server never received it) or its output ended while the answer
// was awaited (`during_call` true: it may have acted on it).
struct McpServerGone {
  std::string message;
  bool during_call = false;
};

// A failed request.
struct McpError {
  enum Kind {
    other,
    server_gone,      // see `gone`
    timed_out,        // the request's deadline passed; its answer is skipped later by id
    aborted,          // the caller's abort flag; the error is "aborted"
    expired_session,  // HTTP 404 while a session id was known
  };
  Kind kind = other;
  Error error;
  std::optional<McpServerGone> gone;

  static McpError make(Kind kind, std::string text) { return McpError{kind, Error(std::move(text)), {}}; }
};
template <typename T>
using McpResult = tl::expected<T, McpError>;

// The live connection of one server.
class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // One request; over HTTP with one new session when the server forgot the
  // old one (`tools/list`, `tools/call`).
  virtual McpResult<json> request(std::string_view method, const json& params, Deadline deadline,
                                  const util::AbortFlag* abort) = 0;
  virtual Result<void> notify(std::string_view method, const json& params, Deadline deadline,
                              const util::AbortFlag* abort) = 0;
  // The id the next request will take (the last request's id is this less one).
  virtual std::int64_t next_id() const = 0;
  // The size of the last answer `request` returned, in bytes as read (its
  // line, body or event data).
  virtual std::size_t answer_bytes() const = 0;
  // True when this is a child process that has exited (checked without
  // waiting); always false over HTTP.
  virtual bool stopped() = 0;
  virtual bool is_http() const = 0;
  // The child's process id (stdio only).
  virtual std::optional<pid_t> pid() const { return std::nullopt; }
};

// A connected server before it has a registry entry.
struct Connection {
  std::unique_ptr<McpTransport> transport;
  std::vector<McpTool> tools;  // as listed, duplicates of a model-facing name dropped
};

// The shared home of a server's transport. Lock order: a slot's lock is
// taken after the registry's read lock has been released.
class TransportSlot {
 public:
  TransportSlot(std::unique_ptr<McpTransport> transport, std::shared_ptr<const McpServerCfg> cfg,
                McpOptions options);

  // Holds the slot for one request (or a restart and its request).
  class Guard {
   public:
    Guard(Guard&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
    Guard& operator=(Guard&&) = delete;
    ~Guard();
    McpTransport& transport() const { return *slot_->transport_; }
    TransportSlot& slot() const { return *slot_; }

   private:
    friend class TransportSlot;
    explicit Guard(TransportSlot* slot) : slot_(slot) {}
    TransportSlot* slot_;
  };

  // Waits for the slot until the deadline or the abort; none when either
  // came first.
  std::optional<Guard> lock(Deadline deadline, const util::AbortFlag* abort);

  // Connects afresh with the saved entry and replaces the transport (the old
  // child's process tree is ended). The caller holds `guard`. Fails with
  // "mcp server `{}` stopped and could not be started again: {}"; an abort
  // gives "aborted".
  Result<void> restart(const Guard& guard, const util::AbortFlag* abort);

  const McpServerCfg& cfg() const { return *cfg_; }
  const McpOptions& options() const { return options_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool busy_ = false;  // guarded by mu_; true while a Guard lives
  // Touched only by the holder of a Guard.
  std::unique_ptr<McpTransport> transport_;
  const std::shared_ptr<const McpServerCfg> cfg_;
  const McpOptions options_;
};

// One connected server.
struct McpClient {
  std::string name;  // the sanitized name: registry key and tool-name prefix
  // As listed at connection time, never refreshed: names and descriptions.
  // Each schema is held once, by the tool's spec (`connect` moves it there).
  std::vector<McpTool> tools;
  // `to_tool_spec` of each tool, same order. `McpRegistry::insert` moves
  // them into its sorted view, so a client in the registry holds none.
  std::vector<provider::ToolSpec> specs;
  std::shared_ptr<TransportSlot> transport;  // never null
  std::shared_ptr<const McpServerCfg> cfg;
};

// Every connected tool's spec, sorted by name in byte order: built while the
// registry is filled and never changed afterwards, so readers share it
// without copying the list.
using ToolSpecList = std::shared_ptr<const std::vector<provider::ToolSpec>>;

// The connected servers by sanitized name. Invariant: no two entries share
// a name.
class McpRegistry {
 public:
  McpRegistry() = default;
  McpRegistry(const McpRegistry&) = delete;
  McpRegistry& operator=(const McpRegistry&) = delete;

  // Adds a client unless its name is taken (false then).
  bool insert(McpClient client);
  bool contains(std::string_view name) const;
  bool empty() const;
  std::vector<std::string> names() const;

  // What a call needs of one server, cloned under the read lock.
  struct Found {
    std::shared_ptr<TransportSlot> transport;
    std::string own_name;  // the tool's name on the server
  };
  // `server` is matched exactly; the tool's own name is that of the tool
  // whose model-facing name is "mcp__{server}__{tool}", else `tool`.
  std::optional<Found> find(std::string_view server, std::string_view tool) const;

  // Every connected tool's spec, sorted by name in byte order; never null.
  ToolSpecList tool_specs() const;
  // The same without waiting: none while the registry is being written.
  std::optional<ToolSpecList> try_tool_specs() const;
  // The transport slot of a server (tests and diagnostics).
  std::shared_ptr<TransportSlot> slot(std::string_view name) const;

 private:
  // All clients' specs sorted by name, and beside each the tool's own name
  // on its server (model-facing names are unique: server names hold no "_").
  struct SortedView {
    std::vector<provider::ToolSpec> specs;
    std::vector<std::string> own_names;
  };

  mutable std::shared_mutex mu_;
  std::map<std::string, McpClient, std::less<>> clients_;  // guarded by mu_
  // Guarded by mu_; never null. Replaced, never changed, once shared.
  std::shared_ptr<SortedView> view_ = std::make_shared<SortedView>();
};

// --- configuration entries ------------------------------------------------

// None when the entry is usable; otherwise "[mcp] skipping
// mcp.servers[{}]: needs a name and a command or url". An entry is unusable
// when its name is empty, or its `url` is missing or blank and its command
// empty.
std::optional<std::string> check_server_cfg(std::size_t position, const McpServerCfg& entry);
// ASCII letters and digits kept, every other character (a code point) one
// "-", at most 24 characters.
std::string sanitize_server_name(std::string_view name);
inline constexpr std::size_t kServerNameMax = 24;
// The trimmed `url` when it is present and not blank.
std::optional<std::string> usable_url(const McpServerCfg& entry);
McpServerCfg clone_server_cfg(const McpServerCfg& entry);

// --- connecting ------------------------------------------------------------

// Connects one server: streamable HTTP when `usable_url` gives a URL (the
// command is then ignored), else the command over stdio. `name` is the
// sanitized name.
Result<McpClient> connect(const std::string& name, const McpServerCfg& entry, const McpOptions& options,
                          const util::AbortFlag* abort = nullptr);
// The transport and tools alone (what a restart needs).
Result<Connection> open_connection(const std::string& name, const McpServerCfg& entry, const McpOptions& options,
                                   const util::AbortFlag* abort);

struct ConnectOutcome {
  std::string name;  // sanitized
  McpServerCfg entry;
  Result<McpClient> client;
};
// `connect` with its inputs handed back beside the outcome.
ConnectOutcome connect_task(std::string name, McpServerCfg entry, const McpOptions& options);

// Checks every entry, connects the usable ones concurrently and fills the
// registry. Returns the log lines in configuration order (skips, "connected"
// and "failed to start" lines); the caller logs them.
std::vector<std::string> connect_all(const std::vector<McpServerCfg>& entries, McpRegistry& registry,
                                     const McpOptions& options);

// --- helpers shared by the transports ---------------------------------------

// The JSON-RPC request and notification objects (members in name order).
json rpc_request(std::int64_t id, std::string_view method, const json& params);
json rpc_notification(std::string_view method, const json& params);
// `initialize` params for `protocol_version`.
json initialize_params(std::string_view protocol_version);
// Whether `id` is a JSON number equal to `want`.
bool id_matches(const json& id, std::int64_t want);
// Reads a `tools/list` result page: its tools (elements that do not read
// handed to `skipped` with the reading error) and its text `nextCursor`.
struct ToolPage {
  std::vector<McpTool> tools;
  std::optional<std::string> next_cursor;
};
Result<ToolPage> read_tool_page(json result, const std::function<void(const Error&)>& skipped);
// A message the JSON reader refused for its shape: valid JSON nested deeper
// than `util::json::kMaxDepth` levels, which is never made into a value.
// Only its top level is read, without building anything: whether it is an
// object with a `method`, and its `id` when that is a plain value.
struct RefusedMessage {
  bool has_method = false;
  std::optional<json> id;  // a number, text, boolean or null; none when absent or itself nested
};
// None when `text` is not such a message (not JSON at all, or not too deep).
std::optional<RefusedMessage> read_refused(std::string_view text);
// The text of a message's top-level `id` when the JSON reader keeps that
// number as a float (a fraction, an exponent, an integer past 64 bits), so
// that a dump would not give it back as written; none otherwise.
std::optional<std::string> float_id_text(std::string_view message);
// What a client with one request pending (`pending_id`) does with a refused
// message. A request of the server's own gets an error answer; a
// notification, and an answer whose id names another request (a late one),
// are skipped like any message not for the pending request; an answer whose
// id is the pending request's, or whose id cannot be read, fails the pending
// request at once: it may have been its answer, and failing it with the
// reason beats waiting for the whole limit.
enum class RefusedFate { skip, answer_error, fail_pending };
RefusedFate refused_fate(const RefusedMessage& message, std::int64_t pending_id);
// "mcp server sent a message nested deeper than 512 levels; it was dropped"
std::string too_deep_text();
// The error answer to a refused request of the server's own.
json too_deep_answer(const json& id);

// A server's listing counted over its pages. A page that takes it past
// kMaxListingBytes is not read: the tools read so far are kept and the core
// log says why.
class ListingBudget {
 public:
  explicit ListingBudget(std::string server) : server_(std::move(server)) {}
  // Counts one page of `bytes`; false when it passes the limit.
  bool admit(std::size_t bytes, std::size_t tools_so_far, const McpOptions& options);

 private:
  std::string server_;
  std::size_t used_ = 0;
  std::size_t pages_ = 0;  // admitted so far
};

// Drops tools whose model-facing name repeats an earlier one; `dropped` gets
// each dropped tool.
std::vector<McpTool> drop_duplicate_tools(const std::string& server, std::vector<McpTool> tools,
                                          const std::function<void(const McpTool&)>& dropped);

}  // namespace tarnwick::mcp

namespace tarnwick::mcp_serve {

// The two JSON-RPC answers, members in name order: {"id", "jsonrpc": "2.0",
// "result"} and {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}. The
// server mode answers with them, and so does the client when a server asks
// it something.
json result_response(const json& id, json result);
json error_response(const json& id, int code, std::string_view message);

}  // namespace tarnwick::mcp_serve
