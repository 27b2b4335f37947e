// Reading process state from /proc.
//
// Liveness comes from /proc/<pid>/stat, where a zombie (state Z) or a dead
// task (X) counts as gone: on machines whose PID 1 does not reap orphans a
// finished process may stay a zombie for ever, so kill(pid, 0) would call it
// alive.
//
// `read_stat`, `is_alive` and `for_each_pid` are async-signal-safe (no
// allocation, no locks; open/read/close and getdents64 only), so the fatal
// signal handlers can use them. Everything here is safe to call from any
// thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tarnwick::platform::proc {

// The fields of /proc/<pid>/stat the process layer needs.
struct Stat {
  pid_t pid = 0;
  char state = '?';  // R, S, D, T, t, Z, X, I, ...
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  std::uint64_t start_time = 0;  // clock ticks after boot; tells a reused pid apart
};

// True for the states that mean the process has ended (zombie or dead).
constexpr bool state_is_gone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Parses the text of a stat file. False when it is malformed.
bool parse_stat(const char* text, std::size_t len, Stat& out) noexcept;

// Reads /proc/<pid>/stat. False when the process does not exist (or the file
// cannot be read or parsed).
bool read_stat(pid_t pid, Stat& out) noexcept;

// True when the process exists and has not ended (zombies count as gone).
bool is_alive(pid_t pid) noexcept;

// Calls fn(pid, ctx) for every process listed in /proc, in directory order.
// Returns false when /proc cannot be read.
bool for_each_pid(void (*fn)(pid_t pid, void* ctx), void* ctx) noexcept;

// Every process whose stat could be read, zombies included.
std::vector<Stat> snapshot();

// Listening TCP sockets (not async-signal-safe). The tables list the sockets
// of the caller's network namespace, with the owner's uid: a port with no
// LISTEN row owned by `uid` has no listener of that user.

// The local ports of the LISTEN rows owned by `uid` in the text of
// /proc/net/tcp or /proc/net/tcp6, in table order. Malformed rows are passed
// over.
std::vector<std::uint16_t> parse_tcp_listen_ports(std::string_view table, uid_t uid);

// Both tables' ports together; none when neither table could be read.
std::optional<std::vector<std::uint16_t>> tcp_listen_ports(uid_t uid);

// Whether `pid` may be a live process running the same program as this one,
// for files named after their writer's pid: true for this process, and for a
// live process whose command name (/proc/<pid>/comm) equals this process's or
// whose executable (/proc/<pid>/exe) is the same file as this process's; true
// as well when the process exists but cannot be inspected. False only when
// the pid is certainly not such a process: gone (or a zombie), or alive and
// running another program (a pid reused by an unrelated process). Allocates;
// not for signal handlers.
bool may_run_same_program(pid_t pid);

}  // namespace tarnwick::platform::proc
