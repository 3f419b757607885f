#pragma once
// The daemon's structured log: the sink behind the process-wide log facade
// (platform/log.hpp) that writes one line per event on standard output,
//   <UTC time, RFC 3339, microseconds, Z> <level right-aligned in 5> <message> name=value ...
// through spdlog. The target of an event (such as "ostrem_enforcer::apply") only selects it
// in the filter of OSTREM_LOG; it is never written.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "enforcer/log_filter.hpp"
#include "platform/log.hpp"

namespace ostrem_enforcer::log {

using ostrem_platform::log::debug;
using ostrem_platform::log::error;
using ostrem_platform::log::Field;
using ostrem_platform::log::info;
using ostrem_platform::log::warn;

// The target of the daemon's own events outside the modules that name theirs.
inline constexpr std::string_view kTarget = "ostrem_enforcer";

// Makes the line sink with `filter` and the colour choice the process-wide log for every
// thread.
void install(Filter filter, bool colour);

// The daemon's set-up: the filter from OSTREM_LOG (Filter::from_env), colour exactly when
// standard output is a terminal.
void install_from_env();

// The whole line of one event (with its line end), as the sink writes it.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view message, std::span<const Field> fields, bool colour);

}  // namespace ostrem_enforcer::log
