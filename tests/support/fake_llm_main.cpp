// fake-llm: the fake model server as a program, for end-to-end tests that
// start `tarnwick` as a child process.
//
//   fake-llm [--script FILE] [--port N] [--port-file FILE] [--log FILE]
//            [--steps N] [--tool NAME] [--args JSON] [--text TEXT]
//
// --script FILE     a JSON script (fake_llm_script.h describes the form)
// --port N          port on 127.0.0.1 (default 0: any free port)
// --port-file FILE  after binding, write the port and a newline to FILE
//                   (written to a temporary file and renamed, so a reader
//                   never sees a partial number)
// --log FILE        append every request to FILE as one JSON line
// --steps, --tool, --args, --text
//                   the default tool-calling loop: call TOOL with the JSON
//                   argument text ARGS while the request holds fewer than N
//                   tool results, then answer TEXT (override the script's
//                   "default")
//
// Once serving it prints "listening on 127.0.0.1:PORT" and a newline on
// standard output and flushes. SIGTERM or SIGINT stops it with status 0.
// Bad arguments exit with status 2, a failed start with status 1, each
// with a message on standard error.
#include <signal.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fake_llm.h"

namespace fake = tarnwick::fake_llm;

namespace {

constexpr std::string_view kUsage =
    "usage: fake-llm [--script FILE] [--port N] [--port-file FILE] [--log FILE]\n"
    "                [--steps N] [--tool NAME] [--args JSON] [--text TEXT]\n";

struct Args {
  std::optional<std::string> script;
  int port = 0;
  std::optional<std::string> port_file;
  std::optional<std::string> log;
  std::optional<std::size_t> steps;
  std::optional<std::string> tool;
  std::optional<std::string> args;
  std::optional<std::string> text;
};

int usage_error(std::string_view message) {
  std::cerr << "fake-llm: " << message << "\n" << kUsage;
  return 2;
}

template <typename T>
bool parse_number(std::string_view s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

tarnwick::Result<void> write_port_file(const std::string& path, int port) {
  std::string tmp = fmt::format("{}.tmp.{}", path, ::getpid());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << port << "\n";
    out.flush();
    if (!out) return tarnwick::fail("cannot write {}", tmp);
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    return tarnwick::fail("cannot write the port file {}", path);
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (flag == "-h" || flag == "--help") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc) return usage_error(fmt::format("{} needs a value", flag));
    std::string value = argv[++i];
    if (flag == "--script") {
      args.script = value;
    } else if (flag == "--port") {
      if (!parse_number(value, args.port) || args.port < 0 || args.port > 65535) {
        return usage_error(fmt::format("--port: not a port number: {}", value));
      }
    } else if (flag == "--port-file") {
      args.port_file = value;
    } else if (flag == "--log") {
      args.log = value;
    } else if (flag == "--steps") {
      std::size_t n = 0;
      if (!parse_number(value, n)) return usage_error(fmt::format("--steps: not a count: {}", value));
      args.steps = n;
    } else if (flag == "--tool") {
      args.tool = value;
    } else if (flag == "--args") {
      args.args = value;
    } else if (flag == "--text") {
      args.text = value;
    } else {
      return usage_error(fmt::format("unknown option {}", flag));
    }
  }

  fake::Script script;
  if (args.script) {
    auto loaded = fake::load_script_file(*args.script);
    if (!loaded) {
      std::cerr << "fake-llm: " << loaded.error().one_line() << "\n";
      return 2;
    }
    script = std::move(*loaded);
  }
  if (args.steps) script.default_reply.steps = *args.steps;
  if (args.tool) script.default_reply.tool = *args.tool;
  if (args.args) script.default_reply.arguments = *args.args;
  if (args.text) script.default_reply.text = *args.text;

  fake::Options options;
  options.port = args.port;
  if (args.log) options.log_path = *args.log;

  // Block the stop signals in every thread; the main thread takes them with
  // sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // Writes to a client that has gone must not end the program.
  signal(SIGPIPE, SIG_IGN);

  fake::FakeLlm server(std::move(script), options);
  if (auto started = server.start(); !started) {
    std::cerr << "fake-llm: " << started.error().one_line() << "\n";
    return 1;
  }
  if (args.port_file) {
    if (auto written = write_port_file(*args.port_file, server.port()); !written) {
      std::cerr << "fake-llm: " << written.error().one_line() << "\n";
      server.stop();
      return 1;
    }
  }
  std::cout << "listening on 127.0.0.1:" << server.port() << std::endl;

  int sig = 0;
  while (sigwait(&stop_signals, &sig) != 0) {
  }
  server.stop();
  return 0;
}
