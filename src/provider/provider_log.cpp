/*
 * Keeps one process-wide log sink behind a mutex and hands each line to it, or to the core log
 * when none is installed.
 */
#include "provider/provider_log.h"

#include "core/core_log.h"

#include <memory>
#include <mutex>
#include <string>

namespace tarnwick::provider {

namespace {

std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<LogSink>& sink_slot() {
  static std::shared_ptr<LogSink> slot;
  return slot;
}

void default_sink(std::string_view line, bool echo) { corelog::log_with_echo(echo, line); }

}  // namespace

void set_log_sink(LogSink sink) {
  std::shared_ptr<LogSink> next;
  if (sink) next = std::make_shared<LogSink>(std::move(sink));
  std::lock_guard lk(sink_mutex());
  sink_slot() = std::move(next);
}

void log_line(std::string_view line, bool echo) {
  // This reference keeps the sink alive during the call even if another thread replaces it
  // meanwhile.
  std::shared_ptr<LogSink> sink;
  {
    std::lock_guard lk(sink_mutex());
    sink = sink_slot();
  }
  // Called outside the lock: a sink may log or replace itself.
  if (sink) {
    (*sink)(line, echo);
  } else {
    default_sink(line, echo);
  }
}

}  // namespace tarnwick::provider
