// MCP over standard input/output: a server started as a child process that
// speaks one JSON-RPC message per line.
//
// The answer to a request is read by the request itself (there is no reader
// task): the caller holds the transport's slot across writing the request
// and reading its answer. Bytes of a line not read to its end (a request
// that timed out or was aborted) stay buffered, so the next request goes on
// from there and skips the late answer by its id. Writes are non-blocking
// and polled against the request's deadline; bytes a deadline left unwritten
// are written first by the next message, so lines never interleave.
//
// The waits also watch the child's exit (its pidfd): a server that ends while
// a process it started keeps its output open gives no end of stream, so its
// own exit fails the request. A line over 8 MiB, or nested deeper than the
// JSON reader takes, fails the pending request at once with the reason.
//
// One task per connection reads the child's standard error into a shared
// tail of at most 4096 bytes.
//
// Thread-safety: one thread at a time (the holder of the slot).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "mcp/mcp.h"

namespace tarnwick::mcp {

inline constexpr std::size_t kStdioMaxMessage = 8'388'608;
inline constexpr std::size_t kStderrTailMax = 4096;
inline constexpr std::string_view kStdioProtocolVersion = "2024-11-05";

// The last bytes the child wrote to standard error.
struct StderrTail {
  std::mutex mu;
  std::string bytes;  // guarded by mu; at most kStderrTailMax
  void append(std::string_view chunk);
  std::string take_copy();
};

// The tail as shown in errors and logs: URLs without userinfo and query,
// the value after `token`, `key`, `secret` or `password` (any case) and "="
// or ":" replaced by "[redacted]".
std::string redact_stderr(std::string_view text);

// Starts the entry's command, performs the handshake and lists the tools.
// A failure after the child started carries the tail of its standard error.
Result<Connection> connect_stdio(const std::string& name, const McpServerCfg& entry, const McpOptions& options,
                                 const util::AbortFlag* abort);

}  // namespace tarnwick::mcp
