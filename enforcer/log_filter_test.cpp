/*
 * Checks the filter at its three entry points: parsing a list and querying it, refusing malformed
 * lists, and falling back for the environment value. The cases use real daemon targets, one a
 * prefix of the other, so that the longest-match rule has something to decide.
 */
#include "enforcer/log_filter.hpp"

#include <gtest/gtest.h>

namespace ostrem_enforcer::log {
namespace {

constexpr std::string_view kApply = "ostrem_enforcer::apply";
constexpr std::string_view kMain = "ostrem_enforcer";

TEST(LogFilter, DirectivesSelectByLevelAndLongestTarget) {
  struct Case {
    std::string_view directives;
    Level level;
    std::string_view target;
    bool enabled;
  };
  // The pair with debug and error directives stands in both orders to show that target length
  // decides, not position. "ostrem_enforcer=off" also silences the longer apply target, as it
  // matches by prefix. "other" is covered by no directive and stays unwritten even at Error.
  const Case cases[] = {
      {"info", Level::Info, kMain, true},
      {"info", Level::Debug, kMain, false},
      {"info", Level::Error, kApply, true},
      {"DEBUG", Level::Debug, kApply, true},
      {"debug", Level::Trace, kApply, false},
      {"trace", Level::Trace, kMain, true},
      {"off", Level::Error, kMain, false},
      {"3", Level::Info, kMain, true},
      {"3", Level::Debug, kMain, false},
      {"warn,ostrem_enforcer::apply=debug", Level::Debug, kApply, true},
      {"warn,ostrem_enforcer::apply=debug", Level::Info, kMain, false},
      {"warn,ostrem_enforcer::apply=debug", Level::Warn, kMain, true},
      {"ostrem_enforcer=debug,ostrem_enforcer::apply=error", Level::Warn, kApply, false},
      {"ostrem_enforcer::apply=error,ostrem_enforcer=debug", Level::Warn, kApply, false},
      {"ostrem_enforcer::apply=error,ostrem_enforcer=debug", Level::Debug, kMain, true},
      {"ostrem_enforcer::apply", Level::Trace, kApply, true},
      {"ostrem_enforcer::apply", Level::Error, kMain, false},
      {"ostrem_enforcer=off", Level::Error, kApply, false},
      {"ostrem_enforcer::apply=debug", Level::Error, "other", false},
      // A span filter only applies inside its span, and the daemon has none.
      {"ostrem_enforcer[watch{pid=1}]=trace", Level::Error, kMain, false},
      {"info,ostrem_enforcer[watch]=trace", Level::Info, kMain, true},
      {"info,", Level::Info, kMain, true},
  };
  for (const Case& c : cases) {
    auto f = Filter::parse(c.directives);
    // Stops the test on a refused list, as the next line dereferences the result.
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.level, c.target), c.enabled)
        << c.directives << " " << level_name(c.level) << " " << c.target;
  }
}

// Each text breaks one step of the parser: an unknown level, a missing target, a space in a
// target, brackets that do not balance, an empty or badly named field, or text left after the span
// filter or the level.
TEST(LogFilter, MalformedDirectivesAreRefused) {
  for (std::string_view bad :
       {"x=verbose", "=info", "in fo", "ostrem_enforcer=loud", "info,ostrem_enforcer[watch{", "a[b",
        "a]=info", "a[{}]=info", "a[{x y}]=info", "a b=info", "a[s]x=info", "a=info=debug",
        "info,ostrem_enforcer[{=1}]=debug"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
}

TEST(LogFilter, EnvironmentFallbacks) {
  // Unset, not UTF-8, or any bad directive: the whole value becomes "info".
  for (const char* fallback : {static_cast<const char*>(nullptr), "\xff\xfe", "debug,ostrem[x{"}) {
    // "debug,ostrem[x{" opens with a good directive, yet Debug stays off: the list is dropped as a
    // whole, not piece by piece.
    Filter f = Filter::from_env(fallback);
    EXPECT_TRUE(f.enabled(Level::Info, kMain));
    EXPECT_FALSE(f.enabled(Level::Debug, kMain));
  }
  // Empty: no directive, nothing logged.
  Filter none = Filter::from_env("");
  // An empty value differs from an unset one: it parses to no directives, so not even errors pass.
  EXPECT_FALSE(none.enabled(Level::Error, kMain));
  // A good value is used as given and not mixed with the "info" fallback.
  EXPECT_TRUE(Filter::from_env("debug").enabled(Level::Debug, kApply));
}

}  // namespace
}  // namespace ostrem_enforcer::log
