#pragma once
// The filter of the daemon's structured log: which events of which targets are written.
//
// Directives are comma-separated. Each is a level alone ("debug"), a target alone (every level
// of that target), or a target, an optional span filter in brackets and "=" with a level
// ("ostrem_enforcer::apply=warn", "ostrem_enforcer[scan{path=/x}]=debug"). A target matches an
// event target it is a prefix of; the directive with the longest matching target decides, a
// level alone covers every target, and an event that no directive covers is not written.
// The daemon has no spans, so a directive with a span filter is accepted but never enables
// anything.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/log.hpp"

namespace ostrem_enforcer::log {

using ostrem_platform::log::Level;
using ostrem_platform::log::level_name;

class Filter {
 public:
  // The filter that lets nothing through.
  Filter() = default;

  // Parses a directive list; nothing when any directive does not parse.
  static std::optional<Filter> parse(std::string_view directives);

  // The filter for the value of the environment variable: unset, not UTF-8 or holding a
  // directive that does not parse gives the single directive "info"; an empty value gives a
  // filter without directives (nothing is written).
  static Filter from_env(const char* value);

  // Whether an event of this level and target is written.
  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;        // empty for a level alone
    bool in_span = false;      // has a span filter: never applies outside that span
    std::optional<Level> max;  // most verbose level written; nothing for "off"
  };
  std::vector<Directive> directives_;
};

}  // namespace ostrem_enforcer::log
