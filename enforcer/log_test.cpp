/*
 * Compares whole lines from format_line, byte for byte, so spacing, padding and escapes are all
 * pinned without capturing standard output. A fixed time keeps the expected text constant.
 */
#include "enforcer/log.hpp"

#include <gtest/gtest.h>

namespace ostrem_enforcer::log {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;

// 2025-01-02T03:04:05.123456Z
const std::chrono::system_clock::time_point kTime{seconds(1735787045) + microseconds(123456)};

// Numbers and booleans are shown as plain text, and a value with spaces is not quoted.
TEST(LogLine, PlainLayout) {
  std::vector<Field> fields = {{"error", "open x: No such file"}, {"line", 7}, {"ok", false}};
  EXPECT_EQ(format_line(kTime, Level::Warn, "identity extraction failed", fields, false),
            "2025-01-02T03:04:05.123456Z  WARN identity extraction failed error=open x: No such "
            "file line=7 ok=false\n");
  // ERROR fills the five columns, so a single space precedes it; INFO below gets two.
  EXPECT_EQ(format_line(kTime, Level::Error, "m", {}, false),
            "2025-01-02T03:04:05.123456Z ERROR m\n");
  EXPECT_EQ(format_line(kTime, Level::Info, "m", {}, false), "2025-01-02T03:04:05.123456Z  INFO m\n");
  EXPECT_EQ(format_line(kTime, Level::Debug, "m", {}, false), "2025-01-02T03:04:05.123456Z DEBUG m\n");
  // The epoch itself shows that zero microseconds still take six digits.
  EXPECT_EQ(format_line(std::chrono::system_clock::time_point{}, Level::Trace, "m", {}, false),
            "1970-01-01T00:00:00.000000Z TRACE m\n");
}

// The path carries a line feed with a forged entry and an ESC that would clear the screen. Both
// come out escaped, so one event remains one line; the tab in the message is escaped as well.
TEST(LogLine, ControlCharactersCannotForgeLines) {
  std::vector<Field> fields = {{"path", "/tmp/x\n2025-01-01T00:00:00.000000Z  INFO forged\x1b[2J"}};
  EXPECT_EQ(format_line(kTime, Level::Info, "observed\texec", fields, false),
            "2025-01-02T03:04:05.123456Z  INFO observed\\texec "
            "path=/tmp/x\\n2025-01-01T00:00:00.000000Z  INFO forged\\u{1b}[2J\n");
}

TEST(LogLine, ColourLayout) {
  std::vector<Field> fields = {{"id", "p1"}};
  // The padding space of " INFO" lies inside the colour codes, and the value p1 follows the last
  // reset.
  EXPECT_EQ(format_line(kTime, Level::Info, "policy", fields, true),
            "\x1b[2m2025-01-02T03:04:05.123456Z\x1b[0m \x1b[32m INFO\x1b[0m policy "
            "\x1b[3mid\x1b[0m\x1b[2m=\x1b[0mp1\n");
  // Info is left out here because the full line above already pins its green.
  for (auto [level, code] : {std::pair{Level::Trace, "\x1b[35m"}, {Level::Debug, "\x1b[34m"},
                             {Level::Warn, "\x1b[33m"}, {Level::Error, "\x1b[31m"}}) {
    EXPECT_NE(format_line(kTime, level, "m", {}, true).find(code), std::string::npos);
  }
}

}  // namespace
}  // namespace ostrem_enforcer::log
