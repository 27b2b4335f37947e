// Where the provider client's log lines go.
//
// Lines ("[provider] ...", "[api] ...") are handed to one sink. The default
// sink appends to the core log; tests and the start-up body may install
// another (for example one that also echoes to standard error). `echo` asks
// the sink to copy the line to standard error as well.
//
// Thread-safe: the sink may be replaced and called from any thread.
#pragma once

#include <functional>
#include <string_view>

namespace tarnwick::provider {

using LogSink = std::function<void(std::string_view line, bool echo)>;

// Installs `sink`; an empty function restores the default.
void set_log_sink(LogSink sink);

// Hands one line (without its line break) to the sink.
void log_line(std::string_view line, bool echo = false);

}  // namespace tarnwick::provider
