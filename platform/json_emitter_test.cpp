/*
 * Checks the emitters against nlohmann's own output. A tree is replayed as events into a
 * TextEmitter, and the resulting text, or the failure message, must equal what dump() gives for
 * that tree. The comparison runs over chosen edge cases and then over random byte strings. Two
 * further tests write events by hand, one through to_text to pin the failure message and one
 * through to_tree to pin member order.
 */
#include "platform/json_emitter.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ostrem_platform::json {
namespace {

// Emits a tree as events, the way a record's writer would.
void emit(Emitter& e, const Json& j) {
  switch (j.type()) {
    case Json::value_t::object:
      e.begin_object();
      for (const auto& [k, v] : j.items()) {
        e.key(k);
        emit(e, v);
      }
      e.end_object();
      break;
    case Json::value_t::array:
      e.begin_array();
      for (const auto& v : j) emit(e, v);
      e.end_array();
      break;
    case Json::value_t::string:
      e.string(j.get_ref<const std::string&>());
      break;
    case Json::value_t::boolean:
      e.boolean(j.get<bool>());
      break;
    case Json::value_t::number_integer:
      e.signed_integer(j.get<int64_t>());
      break;
    case Json::value_t::number_unsigned:
      e.unsigned_integer(j.get<uint64_t>());
      break;
    // Takes null and also any kind without a case, floating point included, so a tree holding a
    // float would compare as null against its digits. Keep floats out of the trees passed here.
    default:
      e.null();
  }
}

// What nlohmann writes for `j`, or its exception text.
std::string nlohmann_text(const Json& j, int indent, Json::error_handler_t handler) {
  try {
    // An indent of -1 puts everything on one line. The false leaves non-ASCII characters as UTF-8
    // rather than escaping them, as the emitter does.
    return j.dump(indent, ' ', false, handler);
  } catch (const std::exception& e) {
    return std::string("error: ") + e.what();
  }
}

std::string emitted_text(const Json& j, Layout layout, BadUtf8 bad) {
  std::string out;
  TextEmitter e(out, layout, bad);
  emit(e, j);
  // The text written before the failure is dropped, and the prefix matches nlohmann_text's, so two
  // failures compare by message alone.
  if (e.failure()) return "error: " + *e.failure();
  return out;
}

// Every layout and handler gives nlohmann's bytes (or its error text).
void expect_same(const Json& j, const std::string& label) {
  struct Mode {
    int indent;
    Layout layout;
    Json::error_handler_t handler;
    BadUtf8 bad;
  };
  for (const Mode m : {Mode{-1, Layout::compact, Json::error_handler_t::strict, BadUtf8::fail},
                       Mode{-1, Layout::compact, Json::error_handler_t::replace, BadUtf8::replace},
                       Mode{2, Layout::indented, Json::error_handler_t::strict, BadUtf8::fail},
                       Mode{2, Layout::indented, Json::error_handler_t::replace, BadUtf8::replace}})
    ASSERT_EQ(emitted_text(j, m.layout, m.bad), nlohmann_text(j, m.indent, m.handler))
        << label << " indent " << m.indent;
}

TEST(JsonEmitter, SameBytesAsNlohmann) {
  // The explicit length of 6 keeps the bytes after the embedded zero. The literal ending in \xe6
  // is split before "a" because a hex escape would otherwise take the "a" as another digit.
  const std::string tricky[] = {
      "",
      "plain",
      std::string("nul\0in", 6),
      "\x01\x07\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f\x7f",
      "quote \" backslash \\ slash /",
      "line\u2028sep\u2029para",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80",
      "bad \xff byte",
      "overlong \xc0\xaf",
      "surrogate \xed\xa0\x80",
      "cut \xe6\x97",
      "cut at end \xf0\x9f\x98",
      "stray \x80\x80 continuation",
      "lead then ascii \xe6"
      "a",
      "too big \xf4\x90\x80\x80",
  };
  for (const std::string& s : tricky) {
    expect_same(Json(s), "string");
    expect_same(Json::object({{s, s}}), "key");
  }
  // The casts keep the top values unsigned: 1 << 63 is one more than INT64_MAX. The last number is
  // -(2^53 + 1), which a double cannot hold, so a detour through floating point would change its
  // digits.
  const Json numbers = Json::array({0, -1, 1, INT64_MIN, INT64_MAX, uint64_t(UINT64_MAX),
                                    uint64_t(1) << 63, -9007199254740993LL});
  expect_same(numbers, "numbers");
  Json nested = Json::object();
  nested["empty_object"] = Json::object();
  nested["empty_array"] = Json::array();
  nested["null"] = nullptr;
  nested["bools"] = Json::array({true, false});
  nested["deep"] = Json::array({Json::object({{"a", Json::array({Json::array(), 1, "x"})}}),
                                Json::object(), Json::array({Json::object()})});
  nested["text"] = tricky[5];
  expect_same(nested, "nested");
  expect_same(Json::array(), "top empty array");
  expect_same(Json::object(), "top empty object");
  expect_same(Json(nullptr), "top null");
}

// Random byte strings, mostly near UTF-8, through every handler.
TEST(JsonEmitter, RandomStringsSameAsNlohmann) {
  // The fixed seed gives the same strings on every run, so a mismatch can be reproduced.
  std::mt19937 rng(20261217);
  const uint8_t pool[] = {0x00, 0x0a, 0x1f, 0x22, 0x41, 0x5c, 0x7f, 0x80, 0x8f,
                          0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc1, 0xc2, 0xdf, 0xe0,
                          0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  for (int n = 0; n < 20000; ++n) {
    // Lengths run from 0 to 8, the empty string included.
    std::string s(rng() % 9, '\0');
    for (char& c : s) c = char(pool[rng() % sizeof pool]);
    expect_same(Json(s), "random");
    // A failed ASSERT_EQ returns only from expect_same, so without this check the loop would carry
    // on after the first mismatch.
    if (HasFatalFailure()) return;
  }
}

TEST(JsonEmitter, FailureNamesTheByteAndStopsWriting) {
  auto text = to_text([](Emitter& e) {
    e.begin_object();
    e.member("ok", "fine");
    // The "x" is index 0, which puts the bad byte at the index 1 named in the expected message.
    e.member("bad", "x\xff");
    e.member("after", 1);
    e.end_object();
  });
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().one_line(),
            "serialize JSON: [json.exception.type_error.316] invalid UTF-8 byte at index 1: 0xFF");
}

TEST(JsonEmitter, TreeHasTheMembersInOrder) {
  const Json j = to_tree([](Emitter& e) {
    e.begin_object();
    e.member("z", uint64_t(1));
    e.member("a", std::optional<std::string>());
    e.key("list");
    e.begin_array();
    e.value(-2);
    e.begin_object();
    e.end_object();
    e.end_array();
    e.end_object();
  });
  // Sorted members would print as a, list, z, so this text also proves that insertion order is
  // kept.
  EXPECT_EQ(j.dump(), R"({"z":1,"a":null,"list":[-2,{}]})");
}

}  // namespace
}  // namespace ostrem_platform::json
