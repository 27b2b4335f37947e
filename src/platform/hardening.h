// Keeping the program's secrets from other processes of the same user.
//
// A child never gets the secret variables in its environment (process.h),
// but a process of the same user could still read them from
// /proc/<pid>/environ, which shows the environment block the program was
// started with (the strings between the kernel's env_start and env_end, on
// the initial stack), whatever setenv and unsetenv did since. And it could
// read the program's memory (/proc/<pid>/mem, ptrace) or a core dump.
//
// `hide_env_values` moves the values out of that block: each variable keeps
// its value for getenv (set again, so the environment's entry points to a
// copy on the heap) and the bytes of its value in the block are overwritten
// with NULs, so /proc/<pid>/environ shows "NAME=" and nothing after it.
// `forbid_inspection` makes the process non-dumpable: no core dump, and
// /proc/<pid>/environ, /proc/<pid>/mem and ptrace are refused to other
// processes without CAP_SYS_PTRACE.
//
// Thread-safety: `hide_env_values` calls setenv, so it must run before any
// other thread exists (the process entry calls it first thing).
// `forbid_inspection` may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "util/error.h"

namespace tarnwick::platform {

// Hides the values of the named variables from /proc/self/environ (see
// above). Names that are not set are passed over. Fails when the block's
// bounds cannot be read from /proc/self/stat (nothing is changed then) or
// setenv fails (the names before it are hidden).
Result<void> hide_env_values(std::span<const std::string_view> names);

// prctl(PR_SET_DUMPABLE, 0). The error is the system's text.
Result<void> forbid_inspection();

// ---------------------------------------------------------------------------
// Seams for tests.

// The addresses [env_start, env_end) from the text of /proc/<pid>/stat
// (fields 50 and 51); none when the text is malformed or the range empty.
struct AddressRange {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
};
std::optional<AddressRange> parse_env_range(std::string_view stat_text);

// Overwrites with NULs the value of every "NAME=value" string in the block
// [begin, end) of NUL-ended strings whose name is `name`. Gives how many
// strings it changed.
std::size_t wipe_env_block_values(char* begin, char* end, std::string_view name);

}  // namespace tarnwick::platform
