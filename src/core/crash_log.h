// The crash log: crash.log in the data folder, appended to and never
// truncated. One record per event: "[{unix seconds}] {message}\n", where the
// message begins "fatal: " (a failed start) or "panic: " (an exception that
// escaped a task, or a fatal signal); it may span lines.
//
// The crash log never reports an error of its own.
//
// Thread-safety: appends may come from any thread and are not serialised
// with each other (each is one write(2) of a whole record, so records do not
// mix). The fatal-signal hook uses only async-signal-safe calls on a path
// computed when the handlers were installed.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::main {

// Creates the data folder when missing and appends one record.
void append_crash_log(std::string_view message);
// The same with an explicit file and time (tests; the entry uses the above).
void append_crash_log_to(const std::filesystem::path& file, std::string_view message,
                         std::chrono::system_clock::time_point now);

// data folder / "crash.log".
std::filesystem::path crash_log_path();

// The process-wide panic handler: writes the description and a line break
// to standard error, then appends it ("panic: ..." already) to the crash log.
void crash_panic_hook(std::string_view description);

// Installs the crash handling, before anything else runs: the panic handler
// for tasks and the entry, and a hook on the platform layer's fatal-signal
// and terminate handlers that appends "panic: ..." to `crash_file` (default:
// crash_log_path()) with async-signal-safe calls only.
void install_crash_handling();
void install_crash_handling(const std::filesystem::path& crash_file);
// The two halves: the panic handler alone (cheap, first thing in the
// process), and the fatal-signal hook with the platform handlers.
void install_panic_hook(const std::filesystem::path& crash_file);
void install_fatal_signal_hook();

// Formats the record the signal hook writes, into `buf` (async-signal-safe);
// returns its length. `signo` 0 stands for std::terminate.
std::size_t format_signal_record(char* buf, std::size_t cap, long long secs, int signo, const char* detail);

}  // namespace tarnwick::main
