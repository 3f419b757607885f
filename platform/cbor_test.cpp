/*
 * Checks the CBOR writer against exact bytes and the reader against exact values, error messages
 * and offsets, with inputs given as hex strings. Most tests run tables whose expected text is
 * either the value or the error message, so success and failure share one comparison. The later
 * tests cover container traversal, the nesting limit and truncated input, and the last one runs a
 * vector file read from OSTREM_VECTORS_DIR.
 */
#include "platform/cbor.hpp"

#include <gtest/gtest.h>

#include "platform/file.hpp"
#include "platform/hex.hpp"
#include "platform/json.hpp"

namespace ostrem_platform::cbor {
namespace {

// The decode result is dereferenced unchecked, so every literal passed in must be valid hex.
std::vector<uint8_t> unhex(std::string_view h) { return *hex_decode(h); }

// Takes an rvalue because finish() can only be called on one, and expects a writer without a text
// failure.
std::string hex_of(Writer&& w) { return hex_encode(*std::move(w).finish()); }

TEST(CborWriter, ShortestHeadsAndDefiniteLengths) {
  struct Case {
    void (*write)(Writer&);
    std::string_view hex;
  };
  // The integers sit where the head grows: 23 fits the initial byte, 24 needs one more, 256 two
  // more and 65536 four more. The negatives are stored as -1-v, so -25 becomes 24 (38 18) and
  // INT64_MIN becomes 2^63 - 1.
  Case cases[] = {
      {[](Writer& w) { w.uint(0); }, "00"},
      {[](Writer& w) { w.uint(23); }, "17"},
      {[](Writer& w) { w.uint(24); }, "1818"},
      {[](Writer& w) { w.uint(255); }, "18ff"},
      {[](Writer& w) { w.uint(256); }, "190100"},
      {[](Writer& w) { w.uint(65536); }, "1a00010000"},
      {[](Writer& w) { w.uint(UINT64_MAX); }, "1bffffffffffffffff"},
      {[](Writer& w) { w.int64(-1); }, "20"},
      {[](Writer& w) { w.int64(-25); }, "3818"},
      {[](Writer& w) { w.int64(INT64_MIN); }, "3b7fffffffffffffff"},
      {[](Writer& w) { w.text("a"); }, "6161"},
      {[](Writer& w) { w.text(""); }, "60"},
      {[](Writer& w) { w.bytes(std::vector<uint8_t>(24, 7)); },
       "5818070707070707070707070707070707070707070707070707"},
      {[](Writer& w) { w.array(2); w.null(); w.boolean(true); }, "82f6f5"},
      {[](Writer& w) { w.map(1); w.text("k"); w.boolean(false); }, "a1616bf4"},
  };
  for (const auto& c : cases) {
    Writer w;
    c.write(w);
    EXPECT_EQ(hex_of(std::move(w)), c.hex);
  }
  Writer bad;
  // The byte ff cannot occur in UTF-8. text() itself reports nothing; the failure shows up in
  // finish().
  bad.text("\xff");
  auto r = std::move(bad).finish();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "text string is not valid UTF-8");
}

TEST(CborReader, ScalarsTagsAndBignums) {
  struct Case {
    std::string_view hex;
    std::string result;  // as read_int<int64_t>
  };
  // Both ends of int64_t are tried along with the first value beyond each: 3b with n = 2^63 means
  // -2^63 - 1. The nine-byte bignum is 2^64, one more than fits. A lone c1 fails at offset 1
  // because the tag has already been passed.
  Case cases[] = {
      {"00", "0"},
      {"1b7fffffffffffffff", "9223372036854775807"},
      {"1b8000000000000000",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"3b7fffffffffffffff", "-9223372036854775808"},
      {"3b8000000000000000",
       "invalid value: integer `-9223372036854775809`, expected i64"},
      {"c11a514b67b0", "1363896240"},          // tag 1 skipped
      {"d9d9f7d818182a", "42"},                // several tags skipped
      {"c617", "23"},                          // one-byte heads of tags 6 to 20 too
      {"d4cb01", "1"},
      {"c24101", "1"},                         // bignum 1
      {"c2480000000000000005", "5"},           // bignum with leading zero bytes
      {"c3420100", "-257"},                    // negative bignum
      {"c249010000000000000000", "invalid value: bignum too large, expected integer"},
      {"c25f4101ff", "1"},                     // indefinite bignum
      {"4101", "invalid type: byte array, expected integer"},
      {"6161", "invalid type: string, expected integer"},
      {"f6", "invalid type: null, expected integer"},
      {"f93c00", "invalid type: floating point, expected integer"},
      {"f5", "invalid type: boolean, expected integer"},
      {"80", "invalid type: sequence, expected integer"},
      {"a0", "invalid type: map, expected integer"},
      {"18", "unexpected end of input at offset 0"},
      {"c1", "unexpected end of input at offset 1"},
      {"ff", "unexpected break at offset 0"},
      {"1c", "malformed CBOR item at offset 0"},
  };
  for (const auto& c : cases) {
    auto bytes = unhex(c.hex);
    Reader r(bytes);
    auto v = r.read_int<int64_t>();
    EXPECT_EQ(v ? std::to_string(*v) : v.error().message(), c.result) << c.hex;
  }
  auto bytes = unhex("1910000000");  // trailing bytes are never examined
  Reader r(bytes);
  EXPECT_EQ(*r.read_int<uint16_t>(), 4096);
  // The head 19 10 00 takes three bytes, so the two zero bytes behind it stay unread.
  EXPECT_EQ(r.offset(), 3u);
  auto wide = unhex("1a00010000");
  Reader r2(wide);
  EXPECT_EQ(r2.read_int<uint16_t>().error().message(),
            "invalid value: integer `65536`, expected u16");
}

TEST(CborReader, StringsAndKeys) {
  auto ok_text = unhex("7f61616163ff");  // indefinite "a" "c" chunks joined
  Reader r1(ok_text);
  EXPECT_EQ(*r1.read_text(), "ac");
  // A byte string chunk (41 61) inside a text string has the wrong kind.
  auto bad_chunk = unhex("7f4161ff");
  EXPECT_FALSE(Reader(bad_chunk).read_text());
  // c3 opens a two-byte character, but 28 is not a continuation byte.
  auto bad_utf8 = unhex("62c328");
  EXPECT_EQ(Reader(bad_utf8).read_text().error().message(),
            "invalid UTF-8 in a text string at offset 0");
  // The chunk holds only the first byte of a two-byte character, and chunks are validated one by
  // one.
  auto bad_chunk_utf8 = unhex("7f61c3ff");
  EXPECT_FALSE(Reader(bad_chunk_utf8).read_text());
  // Invalid UTF-8 is refused even when the text is only skipped.
  EXPECT_FALSE(Reader(bad_utf8).skip());

  auto bytes_key = unhex("43616263");
  EXPECT_EQ(*Reader(bytes_key).read_key(), "abc");
  auto indefinite_key = unhex("7f616161ff");
  EXPECT_EQ(Reader(indefinite_key).read_key().error().message(),
            "invalid type: indefinite-length string, expected str or bytes");
  auto int_key = unhex("01");
  EXPECT_EQ(Reader(int_key).read_key().error().message(),
            "invalid type: integer, expected str or bytes");

  // Builds a text key with n bytes of content. The limit leaves out the head, so 4096 passes
  // although the whole item is three bytes longer.
  auto key_of = [](size_t n) {
    Writer w;
    w.text(std::string(n, 'k'));
    return *std::move(w).finish();
  };
  auto at_limit = key_of(4096);
  EXPECT_EQ(Reader(at_limit).read_key()->size(), 4096u);
  auto over = key_of(4097);
  EXPECT_EQ(Reader(over).read_key().error().message(),
            "invalid type: string of 4097 bytes, expected str or bytes of at most 4096 bytes");
  // A declared length far beyond the input is an end-of-input error, not an allocation.
  auto huge = unhex("5bffffffffffffff0001");
  // The head declares 2^64 - 256 bytes and a single one follows.
  EXPECT_EQ(Reader(huge).read_bytes().error().message(), "unexpected end of input at offset 0");
  EXPECT_FALSE(Reader(huge).skip());

  auto indefinite_bytes = unhex("5f4201024103ff");
  EXPECT_EQ(*Reader(indefinite_bytes).read_bytes(), (std::vector<uint8_t>{1, 2, 3}));
  // The same bytes that read_bytes joins are refused here, since short byte strings must have a
  // definite length.
  EXPECT_EQ(Reader(indefinite_bytes).read_short_bytes().error().message(),
            "invalid type: indefinite-length byte array, expected bytes");
}

// Reads a map of text keys to integers, in any length form, into "k=v;" pairs.
std::string read_map(std::string_view hex, Limits limits = {}) {
  // The vector is kept in a named variable because the reader only views it.
  auto bytes = unhex(hex);
  Reader r(bytes, limits);
  std::string out;
  auto n = r.enter_map();
  if (!n) return n.error().message();
  // Asking more() before each key works for both length forms, so the count from enter_map is not
  // needed.
  for (;;) {
    auto more = r.more();
    if (!more) return more.error().message();
    if (!*more) break;
    auto k = r.read_key();
    if (!k) return k.error().message();
    auto v = r.read_int<uint64_t>();
    if (!v) return v.error().message();
    out += *k + "=" + std::to_string(*v) + ";";
  }
  // Consumes the break of an indefinite map; for a definite one it only closes the frame.
  if (auto l = r.leave(); !l) return l.error().message();
  return out;
}

TEST(CborReader, MapsInEveryLengthForm) {
  struct Case {
    std::string_view hex;
    std::string result;
  };
  // In the first case, tag 2 before a plain integer has no effect. In the second, 41 62 is the key
  // "b" as a byte string, so the break at offset 6 stands where its value is due.
  Case cases[] = {
      {"a26161016162c202", "a=1;b=2;"},
      {"bf6161014162ff", "unexpected break at offset 6"},
      {"bf61610141620cff", "a=1;b=12;"},
      {"a0", ""},
      {"bfff", ""},
      {"a16161", "unexpected end of input at offset 3"},
      {"bf6161ff", "unexpected break at offset 3"},
      {"a1616101", "a=1;"},  // bytes after the map are not read
      {"80", "invalid type: sequence, expected map"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_map(c.hex), c.result) << c.hex;
}

TEST(CborReader, LeaveSkipsTheRestOfAContainer) {
  // An array of three: 1, an indefinite array holding [2] and {"a": 3}, and 4. The final 05 is a
  // separate item after it.
  auto bytes = unhex("83019f8102a1616103ff04" "05");
  Reader r(bytes);
  ASSERT_TRUE(r.enter_array());
  EXPECT_EQ(*r.read_int<int>(), 1);
  ASSERT_TRUE(r.leave());
  EXPECT_EQ(r.depth(), 0u);
  // leave() has to stop right before the 05.
  EXPECT_EQ(r.offset(), bytes.size() - 1);
}

TEST(CborReader, NestingLimitCountsTheOutermostItem) {
  // Wraps an empty array in levels - 1 arrays of one element, one byte per level, so the 33rd head
  // lies at offset 32.
  auto deep = [](size_t levels) {
    std::string s;
    for (size_t i = 0; i + 1 < levels; ++i) s += "81";
    return s + "80";
  };
  for (size_t levels : {32, 33}) {
    auto bytes = unhex(deep(levels));
    Reader r(bytes);
    auto s = r.skip();
    if (levels == 32) {
      EXPECT_TRUE(s) << s.error().message();
      EXPECT_EQ(r.offset(), bytes.size());
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), "recursion limit exceeded at offset 32");
    }
  }
  // Inside a map entered by hand the budget is shared with the caller's level.
  auto in_map = unhex("a16161" + deep(32));
  // The map is level 1 and its value has 32 levels of its own, which makes 33.
  Reader r(in_map);
  ASSERT_TRUE(r.enter_map());
  ASSERT_TRUE(r.read_key());
  EXPECT_FALSE(r.skip());
  // Tags do not nest: a long run of them is skipped without using the depth budget.
  std::string tags;
  // The run is far longer than the depth limit of 32, so counting tags as levels would make the
  // skip fail.
  for (int i = 0; i < 1000; ++i) tags += "c1";
  auto tagged = unhex(tags + "00");
  EXPECT_TRUE(Reader(tagged).skip());
}

TEST(CborReader, EveryAppendixItemIsSkippedOrRefused) {
  auto fd = open_fd(OSTREM_VECTORS_DIR "/cbor/appendix_a.json", O_RDONLY);
  ASSERT_TRUE(fd) << fd.error().message();
  auto text = read_all(fd->get(), 1 << 20);
  ASSERT_TRUE(text);
  auto doc = json::parse(*text);
  ASSERT_TRUE(doc) << doc.error().message();
  size_t skipped = 0, refused = 0;
  for (json::Node item : doc->root().children()) {
    auto bytes = unhex(item.find("hex")->string());
    Reader r(bytes);
    if (r.skip()) {
      // A skip that succeeds must also end exactly at the item's last byte.
      EXPECT_EQ(r.offset(), bytes.size()) << item.find("hex")->string();
      ++skipped;
    } else {
      ++refused;
    }
    // Truncations of every item must fail cleanly too.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      // Each proper prefix is tried, the empty one included, and none of them holds a complete
      // item.
      Reader t(std::span<const uint8_t>(bytes.data(), cut));
      EXPECT_FALSE(t.skip()) << item.find("hex")->string() << " cut at " << cut;
    }
  }
  // Every item lands in one of the two counters, so a change in the vector file's size shows up
  // here.
  EXPECT_EQ(skipped + refused, 82u);
  // Only the unassigned simple values are refused.
  EXPECT_EQ(refused, 3u);
}

}  // namespace
}  // namespace ostrem_platform::cbor
