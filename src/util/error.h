// Errors as values.
//
// `Error` carries a message and a chain of context texts: the outermost
// context first, the root cause last. `Result<T>` is tl::expected<T, Error>.
// Library exceptions are caught at the boundary of the module that calls the
// library and turned into an `Error` there (see `util::from_exception`).
//
// Plain value types; safe to copy and move between threads.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tl/expected.hpp>

namespace tarnwick {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  // Adds an outer layer: "reading config" on top of "file not found".
  Error& context(std::string text) & {
    chain_.insert(chain_.begin(), std::move(text));
    return *this;
  }
  Error&& context(std::string text) && {
    chain_.insert(chain_.begin(), std::move(text));
    return std::move(*this);
  }

  // The outermost text (the last context added, or the message itself).
  const std::string& message() const;
  // Outermost first, root cause last. Never empty for a constructed error.
  const std::vector<std::string>& chain() const { return chain_; }
  // The root cause: the text the error was made with.
  const std::string& root() const;

  // Every text of the chain joined by ": ".
  std::string one_line() const;
  // "Error: <outer>", then, when there are causes, a blank line, "Caused by:"
  // and the causes indented by four blanks (numbered from 0 when there are
  // several).
  std::string report() const;

  // True when any text in the chain contains `needle`.
  bool mentions(std::string_view needle) const;

  // Equal chains, text by text.
  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
};

template <typename T = void>
using Result = tl::expected<T, Error>;

// Shorthand for returning an error: `return fail("no such file: {}", p);`
template <typename... Args>
tl::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return tl::unexpected<Error>(Error(fmt::format(f, std::forward<Args>(args)...)));
}
inline tl::unexpected<Error> fail(Error e) { return tl::unexpected<Error>(std::move(e)); }

namespace util {

// The error for an exception caught at a library boundary.
Error from_exception(const std::exception& e);
// The same for the current exception inside a catch (...) block; a thrown
// value that is no exception gives `not_an_exception`.
Error from_current_exception(std::string_view not_an_exception = "unknown exception");

}  // namespace util

// Adds a context layer to a failed result and passes a good one through:
//   auto text = read_file(p).map_error(add_context("reading config"));
struct add_context {
  std::string text;
  explicit add_context(std::string t) : text(std::move(t)) {}
  Error operator()(Error e) const { return std::move(e).context(text); }
};

template <typename T>
Result<T> with_context(Result<T> r, std::string text) {
  if (!r) r.error().context(std::move(text));
  return r;
}

}  // namespace tarnwick

// TRY(expr): evaluate a Result<T>; on error return the error from the
// enclosing function, else yield the value (a GNU statement expression).
// TRY_VOID(expr) does the same for Result<void>.
#define TRY(expr)                                                                    \
  ({                                                                                 \
    auto&& tarnwick_try_r_ = (expr);                                                 \
    if (!tarnwick_try_r_) return ::tl::unexpected(std::move(tarnwick_try_r_).error()); \
    std::move(*tarnwick_try_r_);                                                     \
  })
#define TRY_VOID(expr)                                              \
  do {                                                              \
    auto&& tarnwick_try_r_ = (expr);                                \
    if (!tarnwick_try_r_) return ::tl::unexpected(std::move(tarnwick_try_r_).error()); \
  } while (0)
