#pragma once
// The daemon's structured log events: a level, a target (the module that logs, such as
// "ostrem_enforcer::apply"), a message and named fields. Every log call of the daemon goes
// through write(); the process-wide sink decides how the line looks. The default sink is a
// plain spdlog line "message name=value ..."; the command line installs the real formatter.

#include <concepts>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/error.hpp"

namespace ostrem_enforcer::log {

enum class Level { Error, Warn, Info, Debug, Trace };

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

using Sink = std::function<void(Level level, std::string_view target, std::string_view message,
                                std::span<const Field> fields)>;

// Replaces the process-wide sink; an empty sink restores the default. Meant for start-up and
// tests, before other threads log.
void set_sink(Sink sink);

// Writes one event through the sink.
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

}  // namespace ostrem_enforcer::log
