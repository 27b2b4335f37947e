// MCP over streamable HTTP: every JSON-RPC message is one POST to the
// server's URL, answered with a JSON body or an event stream that carries
// the answer.
//
// The session keeps the id and protocol version the server handed out,
// answers the server's own requests inside a stream (queued to one sender
// task per session, so the stream is read on), opens one new session when
// the server forgot the old one (404), and ends the session with a DELETE
// when it is dropped.
//
// Thread-safety: one thread at a time (the holder of the slot); the tasks
// it starts share nothing with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "mcp/mcp.h"

namespace tarnwick::mcp {

inline constexpr std::string_view kHttpProtocolVersion = "2025-11-25";
inline constexpr std::size_t kHttpMaxAnswer = 16'777'216;
inline constexpr std::size_t kHttpMaxErrorBody = 65'536;
inline constexpr std::size_t kHttpErrorShown = 300;
// The answers to a server's own requests: at most this many wait to be
// sent, and this many are under way at once.
inline constexpr std::size_t kRepliesQueued = 64;
inline constexpr std::size_t kRepliesInFlight = 4;
// The error a server request gets when the queue is full.
inline constexpr int kBusyCode = -32000;
inline constexpr std::string_view kBusyText = "too many requests are waiting for this client's answers";

// The URL as error texts show it: without userinfo, query and fragment,
// "?..." appended when it had a query; "(the configured url)" when it does
// not parse.
std::string shown_url(std::string_view url);

// Checks the headers, initializes and lists the tools.
Result<Connection> connect_http(const std::string& name, const std::string& url, const McpServerCfg& entry,
                                const McpOptions& options, const util::AbortFlag* abort);

}  // namespace tarnwick::mcp
