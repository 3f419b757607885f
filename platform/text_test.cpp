/*
 * Checks the lossy conversion and the trim on byte strings chosen at the edges of UTF-8: cut,
 * overlong, surrogate and out-of-range sequences, and white space of one to three bytes.
 */
#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace ostrem_platform {
namespace {

TEST(Utf8Lossy, EachMaximalInvalidSubpartBecomesOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in, out;
  };
  // Literals such as "\x98" "a" are split because a hex escape would otherwise swallow the letter
  // after it.
  const Case cases[] = {
      {"plain", "plain"},
      {"\xc3\xa9", "\xc3\xa9"},
      {"/\xff", "/" + R},
      {"\xf0\x9f\x98", R},                // cut four-byte sequence: one replacement
      {"\xf0\x9f\x98" "a", R + "a"},
      {"\xe0\x80\x80", R + R + R},        // overlong: the lead alone is the subpart
      {"\xed\xa0\x80", R + R + R},        // surrogate
      {"\xc0\xaf", R + R},
      {"\xf4\x90\x80\x80", R + R + R + R},  // above U+10FFFF
      {"a\x80" "b", "a" + R + "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(TrimUnicodeSpace, BothEnds) {
  EXPECT_EQ(trim_unicode_space(" \t\r\n x y \n"), "x y");
  EXPECT_EQ(trim_unicode_space("\xe3\x80\x80x\xc2\xa0"), "x");  // U+3000, U+00A0
  EXPECT_EQ(trim_unicode_space("\xc2\x85"), "");                 // U+0085
  // The trailing space goes, then 0xff fails to decode and ends the trim.
  EXPECT_EQ(trim_unicode_space("x\xff "), "x\xff");
  EXPECT_EQ(trim_unicode_space(""), "");
}

}  // namespace
}  // namespace ostrem_platform
