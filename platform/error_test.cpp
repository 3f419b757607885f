/*
 * Checks the exact text of error reports, that context is added to failures alone, and the hex
 * helpers' round trip and messages. The expected strings are compared literally, so a change of
 * wording or spacing in the code must be made here too.
 */
#include "platform/error.hpp"

#include <gtest/gtest.h>

#include "platform/hex.hpp"

namespace ostrem_platform {
namespace {

// The three cases cover the three layouts: no cause, a single unnumbered cause, and numbered
// causes.
TEST(ErrorReport, LayoutByNumberOfCauses) {
  struct Case {
    Error error;
    std::string report;
  };
  Case cases[] = {
      {Error("boom"), "Error: boom\n"},
      {Error("inner").context("outer"), "Error: outer\n\nCaused by:\n    inner\n"},
      {Error("c").context("b").context("a"), "Error: a\n\nCaused by:\n    0: b\n    1: c\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.report(), c.report);
  EXPECT_EQ(Error("c").context("b").context("a").one_line(), "a: b: c");

  // Cause numbers are right-aligned in five columns.
  Error deep("c0");
  // Eleven wraps give the chain c11 down to c0. The outermost c11 is no cause, so c10 gets number
  // 0 and c0 gets number 10, the first with two digits.
  for (int i = 1; i <= 11; ++i) deep = std::move(deep).context(fmt::format("c{}", i));
  std::string report = deep.report();
  EXPECT_NE(report.find("\n    0: c10\n"), std::string::npos) << report;
  EXPECT_NE(report.find("\n   10: c0\n"), std::string::npos) << report;
}

TEST(ErrorContext, WrapsOnlyFailures) {
  Result<int> ok = 3;
  EXPECT_EQ(*context(std::move(ok), "read {}", "x"), 3);
  Result<int> bad = fail(Error::os(2));
  auto wrapped = context(std::move(bad), "read {}", "/etc/x");
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(wrapped.error().message(), "read /etc/x");
  EXPECT_EQ(wrapped.error().chain()[1], "No such file or directory (os error 2)");
  // The code set by Error::os survives the wrapping.
  EXPECT_EQ(wrapped.error().os_code(), 2);
}

TEST(Hex, RoundTripAndErrors) {
  std::vector<uint8_t> bytes = {0x00, 0x01, 0x0a, 0x10, 0xab, 0xff};
  EXPECT_EQ(hex_encode(bytes), "00010a10abff");
  // Upper and lower case digits decode alike, while encoding gives lower case.
  EXPECT_EQ(*hex_decode("00010A10abFF"), bytes);
  EXPECT_EQ(hex_decode("abc").error(), "Odd number of digits");
  EXPECT_EQ(hex_decode("0g").error(), "Invalid character 'g' at position 1");
  EXPECT_EQ(hex_decode_array<2>("0011").value()[1], 0x11);
  EXPECT_EQ(hex_decode_array<2>("00").error(), "Invalid string length");
}

}  // namespace
}  // namespace ostrem_platform
