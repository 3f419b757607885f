#pragma once
// The daemon's structured log: one line per event on standard output,
//   <UTC time, RFC 3339, microseconds, Z> <level right-aligned in 5> <message> name=value ...
// Events carry a target (the module that logs, such as "ostrem_enforcer::apply") that the
// filter of OSTREM_LOG selects on; the target is never written. Until `install` runs nothing is
// written, so library code may log freely from tests.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "enforcer/log_filter.hpp"
#include "platform/error.hpp"

namespace ostrem_enforcer::log {

// The target of the daemon's own events outside the modules that name theirs.
inline constexpr std::string_view kDefaultTarget = "ostrem_enforcer";

// One named field of an event; the value is kept as text (an error in its one-line form).
struct Field {
  Field(std::string_view n, std::string v) : name(n), value(std::move(v)) {}
  Field(std::string_view n, std::string_view v) : name(n), value(v) {}
  Field(std::string_view n, const char* v) : name(n), value(v) {}
  Field(std::string_view n, bool v) : name(n), value(v ? "true" : "false") {}
  Field(std::string_view n, const ostrem_platform::Error& e) : name(n), value(e.one_line()) {}
  template <typename T>
    requires std::integral<T> && (!std::same_as<T, bool>) && (!std::same_as<T, char>)
  Field(std::string_view n, T v) : name(n), value(fmt::to_string(v)) {}

  std::string_view name;
  std::string value;
};

// Makes `filter` and the colour choice the process-wide log for every thread. Later calls
// replace the earlier set-up.
void install(Filter filter, bool colour);

// The daemon's set-up: the filter from OSTREM_LOG (Filter::from_env), colour exactly when
// standard output is a terminal.
void install_from_env();

// Whether an event of this level and target would be written.
bool enabled(Level level, std::string_view target);

// Writes one event when the filter lets it through.
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

inline void error(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  write(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
  write(Level::Trace, target, message, fields);
}

// The whole line of one event (with its line end), as written; exposed for tests.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view message, std::span<const Field> fields, bool colour);

}  // namespace ostrem_enforcer::log
