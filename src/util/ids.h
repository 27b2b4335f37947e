// Record ids and the wall clock of the store.
//
// A general id is a prefix, "_" and 16 lowercase hexadecimal digits
// ("ses_00c0ffee12345678"): the SipHash-1-3 of the time in nanoseconds and a
// process-wide counter, under a key pair drawn once per process from the
// OS random source. Todo ids are "todo_" and 16 digits by a rule of their
// own (key zero; sub-second nanoseconds, thread number, a second counter).
// Ids are opaque: nothing parses them or sorts by them. Uniqueness within a
// process rests on the counters; across processes on the time and the key.
// The tables' primary keys catch the (unlikely) collision.
//
// Stored times are signed Unix milliseconds.
//
// Every function may be called from any number of threads at once; none
// takes a lock after the first call (which draws the key pair, concurrent
// first callers waiting for it).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarnwick::db {

using WallClock = std::chrono::system_clock;

// Prefixes in use.
inline constexpr std::string_view kSessionPrefix = "ses";
inline constexpr std::string_view kMessagePrefix = "msg";
inline constexpr std::string_view kProjectPrefix = "prj";
inline constexpr std::string_view kApprovalPrefix = "apr";
inline constexpr std::string_view kSpanPrefix = "span";
inline constexpr std::string_view kCallPrefix = "call";  // tool calls that arrive without an id

// Unix time in milliseconds: whole seconds * 1000 + sub-second nanoseconds
// / 1,000,000. 0 when the clock reads earlier than 1970.
std::int64_t now_ms();
std::int64_t unix_ms(WallClock::time_point t) noexcept;
// Nanoseconds since the epoch; 0 before 1970.
std::uint64_t unix_nanos(WallClock::time_point t) noexcept;

// A new general id with `prefix` (one of the prefixes above). Never fails.
std::string new_id(std::string_view prefix);
// A new todo id, "todo_" and 16 hexadecimal digits. Never fails.
std::string new_todo_id();

// The same as the two above with the time given instead of read from the
// clock (tests set it before 1970 or hold it fixed); the counters still
// advance.
std::string new_id_at(std::string_view prefix, WallClock::time_point t);
std::string new_todo_id_at(WallClock::time_point t);

// "{prefix}_{value:016x}".
std::string format_id(std::string_view prefix, std::uint64_t value);

}  // namespace tarnwick::db
