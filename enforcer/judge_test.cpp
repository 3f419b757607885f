/*
 * Pins the exact error texts of the two text parsers as well as their results, since callers show
 * these messages to users.
 */
#include "enforcer/judge.hpp"

#include <gtest/gtest.h>

namespace ostrem_enforcer {
namespace {

using ostrem_core::policy::Surface;

TEST(ParseSurface, AnyCaseOfExecOrWrite) {
  EXPECT_EQ(parse_surface("EXEC"), Surface::Exec);
  EXPECT_EQ(parse_surface("Write"), Surface::Write);
  // No trimming takes place: " exec" is refused with its space kept, while "BOTH" is quoted back
  // in lower case.
  for (auto [text, shown] : {std::pair{"both", "both"}, {"BOTH", "both"}, {"", ""}, {" exec", " exec"}}) {
    auto r = parse_surface(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().one_line(), fmt::format("unknown surface '{}' (expected exec|write)", shown));
  }
}

TEST(DecodeHash, SixtyFourDigitsOfEitherCase) {
  std::string upper(64, 'A');
  auto h = decode_hash(upper);
  ASSERT_TRUE(h);
  EXPECT_EQ((*h)[0], 0xaa);
  // 62 digits decode cleanly to 31 bytes, so the length check answers.
  EXPECT_EQ(decode_hash(std::string(62, 'a')).error().message(), "hash must be 32 bytes (64 hex chars)");
  // An odd digit count already fails in the decoder, so 63 digits give the other message.
  EXPECT_EQ(decode_hash(std::string(63, 'a')).error().message(), "hash must be hex");
  auto bad = decode_hash(std::string(63, 'a') + "g");
  EXPECT_EQ(bad.error().message(), "hash must be hex");
  // Two links: the "hash must be hex" context and the decoder's own message under it.
  EXPECT_EQ(bad.error().chain().size(), 2u);
}

}  // namespace
}  // namespace ostrem_enforcer
