#pragma once
// The error chain shared by every program: an outermost message and the causes below it.

#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace ostrem_platform {

class Error {
 public:
  explicit Error(std::string message) { chain_.push_back(std::move(message)); }

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // The error of a failed system call: the system's text for `errnum` and its number.
  static Error os(int errnum);
  // Same as os(errno) read at the call.
  static Error last_os();

  // Wraps this error under a new outermost message.
  Error context(std::string outer) && {
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  // The outermost message.
  const std::string& message() const { return chain_.front(); }
  // Outermost message first, then each cause in turn.
  const std::vector<std::string>& chain() const { return chain_; }
  // Causes only (everything below the outermost message).
  std::vector<std::string> causes() const { return {chain_.begin() + 1, chain_.end()}; }
  // Errno of the innermost system error, 0 when the chain did not start at a system call.
  int os_code() const { return os_code_; }

  // "msg: cause: cause", the one-line form.
  std::string one_line() const;
  // "Error: msg" and, when there are causes, a blank line, "Caused by:" and the causes
  // indented by four spaces, numbered from "0: " when there are two or more. Ends in '\n'.
  std::string report() const;

  bool operator==(const Error&) const = default;

 private:
  std::vector<std::string> chain_;
  int os_code_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;

// Adds a context message to the error of `r`, leaving a success untouched.
template <typename T, typename... Args>
std::expected<T, Error> context(std::expected<T, Error>&& r, fmt::format_string<Args...> f,
                                Args&&... args) {
  if (r) return std::move(r);
  return std::unexpected(std::move(r.error()).context(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

template <typename... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error::format(f, std::forward<Args>(args)...));
}

// Ends the process at once with a message naming the thread and the source location.
[[noreturn]] void invariant_failed(const char* what, const char* file, int line);

}  // namespace ostrem_platform

#define OSTREM_CHECK(cond)                                                  \
  do {                                                                      \
    if (!(cond)) ::ostrem_platform::invariant_failed(#cond, __FILE__, __LINE__); \
  } while (0)
