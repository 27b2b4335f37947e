/*
 * Joins an error's chain of texts into a line or a report, and turns caught exceptions into
 * single-text errors.
 */
#include "util/error.h"

#include <typeinfo>

namespace tarnwick {

namespace {
// Gives message() and root() something to refer to that outlives the call when a
// default-constructed Error has no texts.
const std::string kEmpty;
}

const std::string& Error::message() const { return chain_.empty() ? kEmpty : chain_.front(); }

const std::string& Error::root() const { return chain_.empty() ? kEmpty : chain_.back(); }

std::string Error::one_line() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = "Error: " + message();
  if (chain_.size() <= 1) return out;
  out += "\n\nCaused by:";
  // A chain of a, b, c lists "0: b" and "1: c"; a lone cause gets no number.
  const bool numbered = chain_.size() > 2;
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += "\n    ";
    if (numbered) out += fmt::format("{}: ", i - 1);
    out += chain_[i];
  }
  return out;
}

bool Error::mentions(std::string_view needle) const {
  for (const auto& t : chain_)
    if (t.find(needle) != std::string::npos) return true;
  return false;
}

namespace util {

Error from_exception(const std::exception& e) {
  const char* what = e.what();
  return Error(what && *what ? std::string(what) : std::string(typeid(e).name()));
}

Error from_current_exception(std::string_view not_an_exception) {
  try {
    // Rethrows the exception being handled to match its type; with none active, this ends in
    // std::terminate.
    throw;
  } catch (const std::exception& e) {
    return from_exception(e);
  } catch (...) {
    return Error(std::string(not_an_exception));
  }
}

}  // namespace util
}  // namespace tarnwick
