/*
 * Builds errors from errno values, renders the chain as one line or as a multi-line report, and
 * ends the process when an invariant breaks.
 */
#include "platform/error.hpp"

#include <pthread.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ostrem_platform {

Error Error::os(int errnum) {
  char buf[256];
  // The returned pointer is used, not buf, because the GNU strerror_r may return a static string
  // and leave buf untouched.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  Error e(fmt::format("{} (os error {})", text, errnum));
  e.os_code_ = errnum;
  return e;
}

Error Error::last_os() { return os(errno); }

std::string Error::one_line() const {
  std::string out;
  for (size_t i = 0; i < chain_.size(); ++i) {
    if (i) out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = fmt::format("Error: {}\n", chain_.front());
  if (chain_.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain_.size() == 2) {
    out += fmt::format("    {}\n", chain_[1]);
  } else {
    // Numbering starts at 0 for the first cause, so chain_[1] prints as "    0: ".
    for (size_t i = 1; i < chain_.size(); ++i) out += fmt::format("{:>5}: {}\n", i - 1, chain_[i]);
  }
  return out;
}

void invariant_failed(const char* what, const char* file, int line) {
  // The preset "?" is what gets printed if the name can't be read.
  char name[32] = "?";
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::fprintf(stderr, "internal error in thread '%s' at %s:%d: %s\n", name, file, line, what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace ostrem_platform
