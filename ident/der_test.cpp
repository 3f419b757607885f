/*
 * Exercises the DER parser on two levels: a table of single encodings handed to parse_one, and one
 * byte string walked by a Reader past a wrong tag, two good elements and a bad one.
 */
#include "ident/der.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace der = ostrem_ident::der;

TEST(Der, LengthFormsMustBeMinimal) {
  struct Case {
    std::vector<uint8_t> bytes;
    bool ok;
    // Compared only for accepted rows; the 0 in refused rows is a filler.
    size_t value_size;
  };
  std::vector<uint8_t> long127 = {0x04, 0x81, 0x7F};
  // The resize appends zero bytes as content, so all 127 announced bytes are present and the row
  // can fail only for its length form.
  long127.resize(3 + 127);
  std::vector<uint8_t> long128 = {0x04, 0x81, 0x80};
  long128.resize(3 + 128);
  std::vector<uint8_t> long256 = {0x04, 0x82, 0x01, 0x00};
  long256.resize(4 + 256);
  // 00 01 00 reads as 256 and 256 content bytes follow, so nothing but the leading zero byte can
  // cause the refusal.
  std::vector<uint8_t> padded256 = {0x04, 0x83, 0x00, 0x01, 0x00};
  padded256.resize(5 + 256);
  const Case cases[] = {
      {{0x04, 0x00}, true, 0},
      {{0x04, 0x02, 'a', 'b'}, true, 2},
      {long128, true, 128},
      {long256, true, 256},
      {long127, false, 0},                         // long form for a short length
      {padded256, false, 0},                       // leading zero length byte
      {{0x30, 0x80, 0x00, 0x00}, false, 0},        // indefinite length (BER)
      {{0x04, 0x85, 0, 0, 0, 0, 1, 0}, false, 0},  // five length bytes
      {{0x04, 0x03, 'a', 'b'}, false, 0},          // runs past the end
      {{0x04, 0x82, 0x01}, false, 0},              // cut inside the length
      {{0x1F, 0x22, 0x00}, false, 0},              // high tag number form
      {{0x04}, false, 0},
      {{}, false, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    der::Bytes rest;
    auto t = der::parse_one(c.bytes, &rest);
    EXPECT_EQ(t.has_value(), c.ok) << "case " << i;
    if (t && c.ok) {
      EXPECT_EQ(t->value.size(), c.value_size) << "case " << i;
      EXPECT_EQ(t->whole.size(), c.bytes.size()) << "case " << i;
      EXPECT_TRUE(rest.empty());
    }
  }
}

TEST(Der, ReaderWalksAndStopsAtBadElements) {
  // INTEGER 5 (02 01 05), an empty SET (31 00), then 04 81 01 00, which writes the length 1 in the
  // long form.
  const std::vector<uint8_t> bytes = {0x02, 0x01, 0x05, 0x31, 0x00, 0x04, 0x81, 0x01, 0x00};
  der::Reader r(bytes);
  EXPECT_FALSE(r.expect(der::SEQUENCE)) << "a wrong tag consumes nothing";
  auto i = r.expect(der::INTEGER);
  ASSERT_TRUE(i);
  EXPECT_EQ(i->value[0], 5);
  EXPECT_EQ(r.peek()->tag, der::SET);
  EXPECT_TRUE(r.next());
  EXPECT_FALSE(r.next()) << "non-minimal length";
  // The failed next() left the position at 5 of 9 bytes, which is how a caller tells a malformed
  // element from the normal end.
  EXPECT_FALSE(r.empty());
}
