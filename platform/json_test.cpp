/*
 * Checks JSON parsing, typed reading, writing and streaming by comparing values, raw text and
 * whole error messages, positions included. The parse and read tests run tables of input and
 * expected output, often through helpers that flatten a result or its error into one string. The
 * stream tests feed a StreamReader from a pipe or an in-memory file, with buffers from one byte up
 * and with read-ahead both off and on. Where two ways of reading must agree, two readers take the
 * same bytes in step and their texts, trees and refusals are compared, so the second reader serves
 * as the expected result.
 */
#include "platform/json.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/fd.hpp"
#include "platform/json_writer.hpp"

namespace ostrem_platform::json {
namespace {

// Folds both outcomes into one string, so that a table can expect `ok` and error texts alike.
std::string parse_error(std::string_view text, ParseOptions opt = {}) {
  auto d = parse(text, opt);
  if (d) return "ok";
  return d.error().message();
}

// The type follows from how the number is written and whether it fits 64 bits.
// 18446744073709551615 is the largest unsigned value and stays an integer, while one more becomes
// a float. 1e3 is a float although it is whole, and -0 counts as a plain integer.
TEST(JsonParse, TypesAndFoundNames) {
  struct Case {
    std::string text;
    Type type;
    std::string_view found;
  };
  Case cases[] = {
      {"null", Type::Null, "null"},
      {"true", Type::Bool, "boolean"},
      {"0", Type::Integer, "integer"},
      {"-0", Type::Integer, "integer"},
      {"18446744073709551615", Type::Integer, "integer"},
      {"-1", Type::NegativeInteger, "negative integer"},
      {"-9223372036854775808", Type::NegativeInteger, "negative integer"},
      {"18446744073709551616", Type::Float, "floating point"},
      {"1.0", Type::Float, "floating point"},
      {"1e3", Type::Float, "floating point"},
      {"\"s\"", Type::String, "string"},
      {"[]", Type::Array, "sequence"},
      {"{}", Type::Object, "map"},
  };
  for (const auto& c : cases) {
    auto d = parse(c.text);
    ASSERT_TRUE(d) << c.text << ": " << d.error().message();
    EXPECT_EQ(d->root().type(), c.type) << c.text;
    EXPECT_EQ(found_name(d->root().type()), c.found) << c.text;
  }
  // Both ends of the 64-bit ranges have to come back exactly, which a detour through a double
  // would not give.
  auto d = parse("18446744073709551615");
  EXPECT_EQ(d->root().uint_value(), UINT64_MAX);
  d = parse("-9223372036854775808");
  EXPECT_EQ(d->root().int_value(), INT64_MIN);
}

// Spans must leave out the white space around a value but keep what lies inside it, across nested
// values, escapes and a line break.
TEST(JsonParse, SpansGiveTheExactRawText) {
  std::string text = " {\"a\" : [1, {\"b\":\"x\\\"y\"} ,true],\n  \"c\":-2.5e1 , \"d\":{}}  ";
  auto d = parse(text);
  ASSERT_TRUE(d) << d.error().message();
  Node root = d->root();
  // The text has one space before the root and two after it, hence start 1 and length size - 3.
  EXPECT_EQ(root.raw(), text.substr(1, text.size() - 3));
  auto kids = root.children();
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(kids[0].key(), "a");
  EXPECT_EQ(kids[0].raw(), "[1, {\"b\":\"x\\\"y\"} ,true]");
  // The key's offset is that of its opening quote, so three bytes from there give the key with
  // both quotes.
  EXPECT_EQ(text.substr(kids[0].key_begin(), 3), "\"a\"");
  auto inner = kids[0].children();
  ASSERT_EQ(inner.size(), 3u);
  EXPECT_EQ(inner[0].raw(), "1");
  EXPECT_EQ(inner[1].raw(), "{\"b\":\"x\\\"y\"}");
  // The decoded string drops the backslash, while the raw text in the next check keeps the escape
  // as written.
  EXPECT_EQ(inner[1].children()[0].string(), "x\"y");
  EXPECT_EQ(inner[1].children()[0].raw(), "\"x\\\"y\"");
  EXPECT_EQ(inner[2].raw(), "true");
  EXPECT_EQ(kids[1].raw(), "-2.5e1");
  EXPECT_EQ(kids[2].raw(), "{}");
  EXPECT_EQ(root.find("c")->float_value(), -25.0);
  EXPECT_FALSE(root.find("zz"));
}

// Lines and columns count from 1. A syntax error points at the byte that could not be accepted,
// and an early end points one past the last byte: `[1,2` has four bytes and is reported at column
// 5.
TEST(JsonParse, SyntaxErrorsWithPositions) {
  struct Case {
    // Needs to be a std::string, because one case holds a NUL byte: its length is given as 3,
    // where a conversion from the bare literal would stop after `{}`.
    std::string text;
    std::string error;
  };
  Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 1"},
      {"   ", "EOF while parsing a value at line 1 column 4"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}{}", "trailing characters at line 1 column 3"},
      {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
      {"{\"a\":1,}", "key must be a string at line 1 column 8"},
      {"[1,\n2,\n x]", "expected value at line 3 column 2"},
      {"[1,2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 2"},
      {"\"\\udc00\"", "invalid unicode code point at line 1 column 8"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"NaN", "expected value at line 1 column 1"},
      {"01", "trailing characters at line 1 column 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(JsonParse, UnvalidatedStringsKeepTheirBytes) {
  std::string text = "{\"p\":\"a\xff\xfe\"}";
  // The default options refuse the same bytes, so the success below is due to the option and not
  // to the text.
  EXPECT_NE(parse_error(text), "ok");
  auto d = parse(text, ParseOptions{.validate_utf8 = false});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->root().find("p")->string(), "a\xff\xfe");
}

// Turning validation off lets raw bytes through but not an escape that stands for half a
// character. The column is that of the byte after a lone trailing escape: in the first case the
// escape fills columns 4 to 9 and the error is at 10. A lone leading one is reported at its
// backslash.
TEST(JsonParse, UnvalidatedStringsRefuseLoneSurrogateEscapes) {
  ParseOptions raw{.validate_utf8 = false};
  EXPECT_EQ(parse_error("[\"a\\udc00\"]", raw),
            "lone trailing surrogate in hex escape at line 1 column 10");
  EXPECT_EQ(parse_error("{\"\\udfff\":1}", raw),
            "lone trailing surrogate in hex escape at line 1 column 9");
  EXPECT_EQ(parse_error("\"\\ud800\"", raw), "lone leading surrogate in hex escape at line 1 column 2");
  // A pair is one character; a failed parse leaves nothing behind for the next one.
  auto d = parse("\"\\ud83d\\ude00\"", raw);
  ASSERT_TRUE(d);
  // The pair decodes as 0x10000 + (0x3d << 10) + 0x200 = 0x1f600, which takes these four bytes in
  // UTF-8.
  EXPECT_EQ(d->root().string(), "\xf0\x9f\x98\x80");
  // This text has a second fault, `1x`, after the surrogate. The earlier one must be reported, and
  // the next parse must then succeed.
  EXPECT_EQ(parse_error("[\"\\udc00\", 1x]", raw).substr(0, 6), "lone t");
  EXPECT_EQ(parse_error("\"ok\"", raw), "ok");
}

// The limit counts open brackets: 128 levels pass by default, and the 129th bracket is refused at
// its own column, 129.
TEST(JsonParse, NestingLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_EQ(parse_error(nested(128)), "ok");
  EXPECT_EQ(parse_error(nested(129)), "recursion limit exceeded at line 1 column 129");
  EXPECT_EQ(parse_error(nested(3), ParseOptions{.max_depth = 2}),
            "recursion limit exceeded at line 1 column 3");
  // Far deeper than any stack could recurse: refused, no crash.
  EXPECT_NE(parse_error(std::string(1000000, '[')), "ok");
  // With the limit raised, 100000 levels go through, so the option decides the depth and not the
  // size of the call stack.
  EXPECT_EQ(parse_error(nested(100000), ParseOptions{.max_depth = 1000000}), "ok");
}

// Reads the same text as an unsigned 16-bit and a signed 32-bit integer. The values sit on both
// sides of each bound, such as 65535 and 65536, or -2147483648 and -2147483649. Errors point at
// the value's last byte, so five digits give column 5.
TEST(JsonRead, IntegersAndRanges) {
  struct Case {
    std::string text;
    std::string u16;
    std::string i32;
  };
  Case cases[] = {
      {"65535", "65535", "65535"},
      {"65536", "invalid value: integer `65536`, expected u16 at line 1 column 5", "65536"},
      {"-1", "invalid value: integer `-1`, expected u16 at line 1 column 2", "-1"},
      {"2147483648", "invalid value: integer `2147483648`, expected u16 at line 1 column 10",
       "invalid value: integer `2147483648`, expected i32 at line 1 column 10"},
      {"-2147483648", "invalid value: integer `-2147483648`, expected u16 at line 1 column 11",
       "-2147483648"},
      {"-2147483649", "invalid value: integer `-2147483649`, expected u16 at line 1 column 11",
       "invalid value: integer `-2147483649`, expected i32 at line 1 column 11"},
      {"1.0", "invalid type: floating point, expected u16 at line 1 column 3",
       "invalid type: floating point, expected i32 at line 1 column 3"},
      {"\"1\"", "invalid type: string, expected u16 at line 1 column 3",
       "invalid type: string, expected i32 at line 1 column 3"},
  };
  for (const auto& c : cases) {
    auto d = parse(c.text);
    // These texts are all valid JSON, so a refusal expected in the table has to come from the
    // typed read.
    ASSERT_TRUE(d);
    auto u = read_int<uint16_t>(d->root());
    EXPECT_EQ(u ? std::to_string(*u) : u.error().message(), c.u16) << c.text;
    auto i = read_int<int32_t>(d->root());
    EXPECT_EQ(i ? std::to_string(*i) : i.error().message(), c.i32) << c.text;
  }
}

// The order matters to the test below, which expects positions: `audit` is 1 and `enforce` is 2.
constexpr std::string_view kModes[] = {"observe", "audit", "enforce"};

// Covers the string form and the object form. Names match byte for byte, without folding case or
// trimming spaces. A value of the wrong shape, such as a number or an object with two members, is
// reported at its first byte, whereas an unknown name in a string is reported at the string's last
// byte.
TEST(JsonRead, UnitVariants) {
  struct Case {
    std::string text;
    std::string result;
  };
  Case cases[] = {
      {"\"audit\"", "1"},
      {"{\"enforce\":null}", "2"},
      {"\"Enforce\"",
       "unknown variant `Enforce`, expected one of `observe`, `audit`, `enforce` at line 1 "
       "column 9"},
      {"\" audit\"", "unknown variant ` audit`, expected one of `observe`, `audit`, `enforce` "
                     "at line 1 column 8"},
      {"{\"audit\":1}", "invalid type: integer, expected unit at line 1 column 10"},
      {"{\"audit\":null,\"x\":null}", "expected value at line 1 column 1"},
      {"5", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto d = parse(c.text);
    ASSERT_TRUE(d);
    auto r = read_unit_variant(d->root(), kModes);
    EXPECT_EQ(r ? std::to_string(*r) : r.error().message(), c.result) << c.text;
  }
  // Two names take the `or` wording, which the three modes above cannot reach.
  std::string_view two[] = {"allow", "deny"};
  auto d = parse("\"x\"");
  EXPECT_EQ(read_unit_variant(d->root(), two).error().message(),
            "unknown variant `x`, expected `allow` or `deny` at line 1 column 3");
}

// The optional field lies between two required ones, so the tests can tell the order of fields
// from the order of members and can leave out the last one in an array.
constexpr Field kFields[] = {{"a", true}, {"b", false}, {"c", true}};

// Returns the fields in the order the callback received them, or the error text alone: what was
// gathered before a failure is dropped. The default minimum of 2 lets an array omit `c`, although
// `c` is required in an object.
std::string read_abc(std::string_view text, Unknown unknown = Unknown::Refuse,
                     std::optional<size_t> min_array = 2) {
  auto d = parse(text);
  if (!d) return d.error().message();
  RecordSpec spec{"struct Abc", kFields, unknown, min_array};
  std::string got;
  auto r = read_record(d->root(), spec, [&](size_t i, Node v) -> Result<void> {
    // Reading as an 8-bit value gives the callback a way to fail: 300 is refused here, and
    // read_record has to pass that error on unchanged.
    auto n = read_int<uint8_t>(v);
    if (!n) return fail(std::move(n.error()));
    got += fmt::format("{}={};", kFields[i].name, *n);
    return {};
  });
  return r ? got : r.error().message();
}

// Also fixes which fault wins when there are several. `{"b":1}` lacks both `a` and `c` and names
// `a`, the first in the spec. `{"a":300}` lacks `c` too, but the bad value is met first. Missing
// fields are reported at the closing brace, duplicates and unknown fields at the key.
TEST(JsonRead, Records) {
  struct Case {
    std::string text;
    std::string result;
    Unknown unknown = Unknown::Refuse;
  };
  Case cases[] = {
      {"{\"c\":3,\"a\":1}", "c=3;a=1;"},
      {"{\"a\":1,\"b\":2,\"c\":3}", "a=1;b=2;c=3;"},
      {"{\"a\":1,\"x\":2,\"c\":3}",
       "unknown field `x`, expected one of `a`, `b`, `c` at line 1 column 10"},
      {"{\"a\":1,\"x\":[{}],\"c\":3}", "a=1;c=3;", Unknown::Skip},
      {"{\"a\":1,\"a\":1,\"c\":3}", "duplicate field `a` at line 1 column 10"},
      {"{\"b\":1}", "missing field `a` at line 1 column 7"},
      {"{\"a\":1,\n\"b\":1\n}", "missing field `c` at line 3 column 1"},
      {"{\"a\":300}", "invalid value: integer `300`, expected u8 at line 1 column 8"},
      {"[1,2,3]", "a=1;b=2;c=3;"},
      {"[1,2]", "a=1;b=2;"},
      {"[1]", "invalid length 1, expected struct Abc with 3 elements at line 1 column 3"},
      {"[1,2,3,4]", "invalid length 4, expected struct Abc with 3 elements at line 1 column 9"},
      {"\"x\"", "invalid type: string, expected struct Abc at line 1 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_abc(c.text, c.unknown), c.result) << c.text;
  }
  // Without a minimum length a record cannot be written as an array, so this is a type error and
  // not a length error.
  EXPECT_EQ(read_abc("[1,2]", Unknown::Refuse, std::nullopt),
            "invalid type: sequence, expected struct Abc at line 1 column 5");
}

TEST(JsonWriter, CompactAndIndented) {
  Json j = Json::object();
  j["z"] = 1;
  j["a"] = Json::array();
  j["s"] = "\"\\\b\f\n\r\t\x01\x1f\x7f/é";
  j["o"] = Json::object();
  j["l"] = Json::array({1, nullptr});
  EXPECT_EQ(*dump_compact(j),
            "{\"z\":1,\"a\":[],\"s\":\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é\",\"o\":{},"
            "\"l\":[1,null]}");
  EXPECT_EQ(*dump_indented(j),
            "{\n  \"z\": 1,\n  \"a\": [],\n  \"s\": \"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é\",\n"
            "  \"o\": {},\n  \"l\": [\n    1,\n    null\n  ]\n}");
  // A lone 0xff byte is not UTF-8, so both writers must return a failure and no text.
  Json bad = std::string("\xff");
  EXPECT_FALSE(dump_compact(bad));
  EXPECT_FALSE(dump_indented(bad));
}

// Owns both ends of a pipe. A write end already closed is marked with -1, so the destructor does
// not close its number again, which might by then belong to another descriptor. The Pipe has to
// outlive the readers that use its read end.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // Writes everything before a reader exists, so the text must fit in the pipe's own buffer or the
  // write would block for good. Closing afterwards is what lets the reader see the end of the
  // input.
  void write_and_close(std::string_view s) {
    ASSERT_EQ(::write(fds_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // For tests that write in pieces, from another thread, and end the input themselves.
  void close_write() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2];
};

// Every stream test runs with the reader reading the descriptor itself and with read-ahead.
class JsonStream : public ::testing::TestWithParam<bool> {};
// Bool() yields false and true, and GetParam() goes to the reader as its read-ahead argument.
INSTANTIATE_TEST_SUITE_P(ReadAhead, JsonStream, ::testing::Bool());

// Values may follow each other with or without white space. A malformed one costs a skip_line()
// call, after which reading goes on, and a value still open when the input ends is told apart by
// its own failure kind.
TEST_P(JsonStream, ConcatenatedValuesMalformedLinesAndEnd) {
  Pipe p;
  p.write_and_close("{\"a\":1}{\"b\":2}\n  [3]\n{\"bad\" 1}\n\"tail\"\n{\"open\":");
  StreamReader r(p.read_end(), ParseOptions{}, 4, GetParam());  // tiny buffer: values cross refills
  auto v = r.next();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->root().raw(), "{\"a\":1}");
  v = r.next();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->text(), "{\"b\":2}");
  v = r.next();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->root().raw(), "[3]");
  EXPECT_EQ((*v)->root().error("x").message(), "x at line 2 column 5");
  v = r.next();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, StreamReader::Failure::Malformed);
  EXPECT_EQ(v.error().error.message(), "expected `:` at line 3 column 8");
  // The reader stopped inside the bad value. Without this call the next read would begin at the
  // `1` left on that line and not at `tail`.
  EXPECT_TRUE(r.skip_line());
  v = r.next();
  ASSERT_TRUE(v && *v);
  EXPECT_EQ((*v)->root().string(), "tail");
  v = r.next();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, StreamReader::Failure::Eof);
  v = r.next();
  // The unfinished value used up the input, so the following call reports a clean end: success
  // with no document.
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
}

TEST_P(JsonStream, EmptyAndWhitespaceOnlyInputEndCleanly) {
  Pipe p;
  p.write_and_close(" \n\t ");
  StreamReader r(p.read_end(), ParseOptions{}, 256 * 1024, GetParam());
  auto v = r.next();
  // The end of the input is a success holding an empty optional, so a caller has to test both
  // levels before using a document.
  ASSERT_TRUE(v);
  EXPECT_FALSE(*v);
}

TEST_P(JsonStream, DocumentSurvivesMove) {
  Pipe p;
  p.write_and_close("{\"k\":\"v\"}");
  StreamReader r(p.read_end(), ParseOptions{}, 256 * 1024, GetParam());
  auto v = r.next();
  ASSERT_TRUE(v && *v);
  Document d = std::move(**v);
  // Destroys the moved-from document, so a view in `d` that still pointed into the old object
  // would show up in the checks below.
  v->reset();
  EXPECT_EQ(d.root().raw(), "{\"k\":\"v\"}");
  EXPECT_EQ(d.root().find("k")->string(), "v");
}

// The quick path a stream reader takes for selective, unvalidated parsing must build exactly what
// the parser builds from RapidJSON's events, and leave every refusal to it.
constexpr Selection::Member kPickedMembers[] = {{"x", &kWhole}, {"y", &kWhole}};
// Selects two members by key and gives no selection by position, unlike the row below.
constexpr Selection kPicked{kPickedMembers, {}};
// Selects by position: the first element whole, nothing for the second, and `x` and `y` of the
// third.
constexpr const Selection* kRowElements[] = {&kWhole, nullptr, &kPicked};
constexpr Selection kRow{{}, kRowElements};
constexpr Selection::Member kTopMembers[] = {
    {"a", &kWhole}, {"b", &kPicked}, {"c", &kRow}, {"x", &kRow}};
// Has both members and elements, so one selection serves objects and arrays at the top level. The
// key `skip`, used throughout the inputs, is deliberately absent here. `x` means a row at this
// level but a whole value inside kPicked.
constexpr Selection kTop{kTopMembers, kRowElements};

// Walks two trees side by side and compares what the Node accessors give. A fatal check leaves
// just the current call, so sibling nodes are still compared after a mismatch.
void expect_same_tree(Node got, Node want, const std::string& where) {
  // Has to be fatal, because the switch below picks the value accessor by the wanted type, and
  // that fits `got` when the types agree.
  ASSERT_EQ(got.type(), want.type()) << where;
  EXPECT_EQ(got.key(), want.key()) << where;
  EXPECT_EQ(got.raw(), want.raw()) << where;
  EXPECT_EQ(got.key_begin(), want.key_begin()) << where;
  // The error texts carry line and column, so comparing them compares the positions kept for the
  // key and for the value.
  EXPECT_EQ(got.key_error("k").message(), want.key_error("k").message()) << where;
  EXPECT_EQ(got.error("e").message(), want.error("e").message()) << where;
  EXPECT_EQ(got.size(), want.size()) << where;
  switch (want.type()) {
    case Type::Bool:
      EXPECT_EQ(got.boolean(), want.boolean()) << where;
      break;
    case Type::Integer:
      EXPECT_EQ(got.uint_value(), want.uint_value()) << where;
      break;
    case Type::NegativeInteger:
      EXPECT_EQ(got.int_value(), want.int_value()) << where;
      break;
    case Type::Float:
      EXPECT_EQ(got.float_value(), want.float_value()) << where;
      break;
    case Type::String:
      EXPECT_EQ(got.string(), want.string()) << where;
      break;
    default:
      break;
  }
  auto a = got.children(), b = want.children();
  // The loop indexes both lists up to the first one's size, so unequal sizes have to stop here.
  ASSERT_EQ(a.size(), b.size()) << where;
  // The path grows with the depth, for example /1/0 for the first child of the second child.
  for (size_t i = 0; i < a.size(); ++i) expect_same_tree(a[i], b[i], where + "/" + std::to_string(i));
}

// Puts the bytes in an anonymous file, which has no pipe's capacity limit and gives the end of the
// input without a writer to close. The caller keeps the returned descriptor alive while a reader
// uses it.
UniqueFd memory_stream(std::string_view bytes) {
  UniqueFd fd(memfd_create("json-stream", MFD_CLOEXEC));
  EXPECT_TRUE(fd.valid());
  EXPECT_EQ(::write(fd.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  // Writing left the file offset at the end, where a reader would find nothing.
  lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

// Runs two readers over the same bytes, one with the quick path and one without, and requires the
// same values, trees, error kinds and error texts at each step. The values cover selected and
// skipped places for strings, escapes, numbers at the 64-bit edge and nesting, followed by
// malformed forms of these.
TEST_P(JsonStream, SelectiveStreamsBuildWhatTheParserBuilds) {
  // These arrays are placed inside an object, which takes one level: 127 brackets reach the
  // default limit of 128, and the 128 below go one past it.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
  const std::string values[] = {
      R"({"a":1,"b":{"x":"s","y":[1,{"z":2}],"w":3},"c":[5,{"q":[1]},{"x":true,"y":null,"n":1}]})",
      R"({ "skip" : { "k" : [ 1 , 2.5 , -3 , "s\"\\\/\b\f\n\r\t" , true , false , null ] } ,)"
      "\r\n\t\"a\" : \"v\" }",
      R"({"a":"\u00e9\ud83d\ude00","skip":"\u00e9\ud83d\ude00 \u0000"})",
      R"({"skip":"\u00E9","a":"caf\u00e9"})",
      R"({"a":[18446744073709551615,-9223372036854775808,-0,0,7],"skip":[18446744073709551616,1e5,0.5]})",
      R"({"a":18446744073709551616})",
      R"({"a":-9223372036854775809})",
      R"({"a":[99999999999999999999,-9999999999999999999,100000000000000000000]})",
      R"({"a":1.5,"b":{"x":-2.25e-3}})",
      R"({"skip":1E400,"a":1})",
      R"({"skip":123456789012345678901234567890,"a":1})",
      R"({"a":1,"a":2,"b":{"x":1,"x":{"deep":[1]}}})",
      R"({"c":[[1,[2]],{"x":1},{"x":[1,2],"y":{"z":[]}},"extra",{"more":1}]})",
      R"({"c":[{},[],"",0],"b":{},"x":[{"x":"raw \xff\xfe bytes"},[],{}]})",
      R"({"a\"b":1,"b":{"x\\":2,"x":3,"y\n":4},"skip":{"k\t":[{"\"":"\\"}]},"a":5})",
      R"({"skip":[{"k":[[],{},[{"q":{}}]]},[[[]]]],"a":{"b":[{"c":{}}]}})",
      R"([{"x":1},[1],{"x":{"y":[1]}},4])",
      R"("top")",
      R"(-12)",
      R"(true)",
      R"({})",
      "{\"skip\":" + deep_ok + ",\"a\":1}",
      "{\"a\":" + deep_ok + "}",
      // Refused: the selective reader must refuse them as the full one does.
      "{\"skip\":" + deep_bad + ",\"a\":1}",
      "{\"a\":" + deep_bad + "}",
      R"({"skip":[1,2,],"a":1})",
      R"({"skip":{"k" 1},"a":1})",
      R"({"skip":"\udc00","a":1})",
      R"({"skip":"\ud800x","a":1})",
      R"({"skip":"\ud800\u0041","a":1})",
      R"({"\udc00":1,"a":1})",
      R"({"a":"\udc00"})",
      R"({"skip":"\q","a":1})",
      R"({"skip":"\u12g4","a":1})",
      R"({"skip":01,"a":1})",
      R"({"skip":-,"a":1})",
      R"({"skip":1.,"a":1})",
      R"({"skip":1e,"a":1})",
      R"({"skip":tru,"a":1})",
      R"({"skip":nul})",
      "{\"skip\":\"\x01\",\"a\":1}",
      std::string("{\"skip\":\"a\0b\",\"a\":1}", 18),
      std::string("{\"skip\":1,\0\"a\":1}", 17),
      R"({"a":1}})",
      R"({"a":1,})",
      R"({"a" 1})",
      R"({,"a":1})",
      R"({"a":[1 2]})",
      R"({"skip":[1x],"a":1})",
      R"({"skip":truex,"a":1})",
      R"({"skip":nullnull,"a":1})",
      R"({"skip":"s"1,"a":1})",
      R"({"skip":{"k":1"l":2},"a":1})",
      R"({"skip":{"k":1,},"a":1})",
      R"({"skip":[1,2}],"a":1})",
      R"({"skip":{"k":[1}},"a":1})",
      R"({"skip":{"k"},"a":1})",
      R"({"b":{"x":1,"y"},"a":1})",
      std::string("{\"skip\":[1\0],\"a\":1}", 19),
      std::string("{\"skip\":[true\0],\"a\":1}", 22),
      std::string("{\"b\":{\"x\0\":1},\"a\":1}", 21),
  };
  for (const auto& value : values) {
    // Two copies, so that the second starts wherever the first left the buffer.
    std::string input = value + "\n" + value + "\n";
    // Without read-ahead a one-byte buffer cannot hold even `{}`, so there the values fall back to
    // the full parser. 4096 bytes hold both copies whole, and the sizes between cut values at
    // different places.
    for (size_t buffer : {size_t{1}, size_t{7}, size_t{17}, size_t{64}, size_t{4096}}) {
      std::string where = fmt::format("{} (buffer {})", value, buffer);
      ParseOptions quick;
      // StreamReader::next() tries the quick path when validation is off and a selection is set,
      // so both settings are needed for the comparison to mean something.
      quick.validate_utf8 = false;
      quick.select = &kTop;
      ParseOptions parsed = quick;
      // This one setting is the whole difference in options between the two readers.
      parsed.quick = false;
      auto in = memory_stream(input);
      auto in_parsed = memory_stream(input);
      StreamReader got(in.get(), quick, buffer, GetParam());
      StreamReader want(in_parsed.get(), parsed, buffer);
      // The bound ends the loop even if both readers kept failing; otherwise it stops at the end
      // of the input.
      for (int step = 0; step < 8; ++step) {
        auto a = got.next();
        auto b = want.next();
        ASSERT_EQ(a.has_value(), b.has_value()) << where;
        if (!a) {
          EXPECT_EQ(a.error().kind, b.error().kind) << where;
          EXPECT_EQ(a.error().error.message(), b.error().error.message()) << where;
          // Both readers must have stopped at the same place. If one had run on past the line
          // feed, the values after this would no longer match.
          ASSERT_EQ(got.skip_line(), want.skip_line()) << where;
          continue;
        }
        ASSERT_EQ(a->has_value(), b->has_value()) << where;
        if (!*a) break;
        EXPECT_EQ((*a)->text(), (*b)->text()) << where;
        expect_same_tree((*a)->root(), (*b)->root(), where);
        // Hands the buffers back after the last use of the document. The next value is then built
        // in used buffers, while the other reader starts afresh, so anything left behind would
        // show as a difference.
        got.recycle(std::move(**a));
      }
    }
  }
}

// A value complete in the bytes read comes out before the reader reads again, whatever its last
// bytes hold: the writer of a stream may stay quiet after it.
TEST_P(JsonStream, CompleteValuesComeOutBeforeTheNextRead) {
  struct Case {
    std::string value;
    bool refused;
  };
  // None of these is a bare number, since more digits could still follow one and the reader would
  // have to wait. The cases include forms the quick path gives up on, such as escapes and
  // fractions in selected places, so the fallback must not wait either.
  const Case cases[] = {
      {R"({"a":1,"skip":2.5e-3})", false},
      {R"({"a":1,"skip":[1E2]})", false},
      {R"({"a":"caf\u00e9"})", false},
      {R"({"b":{"x":"\u00e9"}})", false},
      {R"({"skip":"\ud83d\ude00"})", false},
      {R"({"skip":"\u00e9","a":1})", false},
      {R"({"skip":123456789012345678901234})", false},
      {R"({"skip":0.1234567890123456789})", false},
      {R"({"a":18446744073709551616})", false},
      {R"({"a":1.5})", false},
      {R"("\u0041")", false},
      {R"(true)", false},
      {R"({"skip":"\udc00"})", true},
      {R"({"skip":"\ud800\u0041"})", true},
      {R"({"skip":"\q"})", true},
      {R"({"a":1,"a" 2})", true},
      {R"(t")", true},
      {R"({"a":fa})", true},
      {R"({"skip":nu})", true},
  };
  for (const auto& c : cases) {
    for (std::string end : {"", "\n", " "}) {
      std::string where = c.value + (end.empty() ? "" : " then white space");
      ParseOptions quick;
      quick.validate_utf8 = false;
      quick.select = &kTop;
      Pipe p;
      std::string bytes = c.value + end;
      // The write end stays open, so the reader sees a quiet writer and not the end of the input.
      ASSERT_EQ(::write(p.write_end(), bytes.data(), bytes.size()),
                static_cast<ssize_t>(bytes.size()));
      StreamReader r(p.read_end(), quick, 256 * 1024, GetParam());
      int reads = 0;
      // Returning false ends the input at the second attempt, so a reader that asks too early
      // fails the count below instead of hanging the test.
      r.set_before_read([&] { return ++reads == 1; });  // a second read would wait for the writer
      auto v = r.next();
      EXPECT_EQ(reads, 1) << where;
      ASSERT_EQ(v.has_value(), !c.refused) << where;
      if (c.refused) {
        // A reader that had asked for more bytes and been told the input was over could report an
        // early end here instead.
        EXPECT_EQ(v.error().kind, StreamReader::Failure::Malformed) << where;
        continue;
      }
      ASSERT_TRUE(*v) << where;
      EXPECT_EQ((*v)->text(), c.value) << where;
    }
  }
}

// A value longer than the limit is refused without being held: the reader passes over the rest
// of it (following its strings and nesting over the bytes) and reads on from its end, or from
// the end of its line when that comes first, however the bytes come and whichever way the
// values are built.
TEST_P(JsonStream, ValuesPastTheLimitAreRefusedAndPassedOver) {
  // Small enough that the 64-byte buffer holds some of the long values whole and the smaller
  // buffers do not.
  constexpr size_t kLimit = 40;
  // The fixed text takes 17 bytes, 15 before the filler and 2 after, so 23 fillers make exactly 40
  // bytes. The limit is inclusive: this value must come out.
  const std::string at_limit = R"({"a":1,"skip":")" + std::string(kLimit - 17, 'x') + R"("})";
  ASSERT_EQ(at_limit.size(), kLimit);
  // One filler more, 41 bytes: the shortest length that is refused.
  const std::string over = R"({"a":1,"skip":")" + std::string(kLimit - 16, 'x') + R"("})";
  // Holds brackets, quotes and doubled backslashes inside strings, so a pass that counted brackets
  // without following strings and escapes would end at the wrong byte.
  const std::string tricky =
      R"({"a":2,"skip":"]}\"{[\\","n":[1,{"b":"}\"]"},[[{}]],"\\\\\""],"c":{"x":[)" +
      std::string(60, ' ') + R"(]}})";
  // The doubled braces are format escapes: the value ends in an escaped quote, a brace and a
  // bracket, and the real closing quote.
  const std::string long_string = fmt::format(R"("{}\"}}]")", std::string(100, 'y'));
  const std::string long_number = std::string(60, '7');
  struct Step {
    std::string text;  // the value's text when it comes out; empty when refused
    std::string error;
  };
  // Cut short past the limit: a string that never closes, nesting that never does. The pass
  // over them ends at their line's end.
  const std::string cut_string = R"({"a":7,"skip":")" + std::string(60, 'x');
  // Leaves an object and an array open. The fifteen inner arrays close, and the brackets in their
  // strings must not count.
  std::string cut_nesting = R"({"a":9,"n":[)";
  for (int i = 0; i < 15; ++i) cut_nesting += R"([1,"]"],)";
  // Puts values directly after refused ones, on the same line and on the next, so that each
  // refusal is followed by proof of where the reader went on. The last value is cut off by the end
  // of the input.
  const std::string input = R"({"a":0})" "\n" + at_limit + "\n" + over + "\n" + tricky +
                            R"({"a":3})" + long_string + "[4]\n" + long_number +
                            " [5]\n" + over + R"( {"a":6} )" + "\n" + cut_string +
                            "\n" R"({"a":8})" "\n" + cut_nesting + "\n[10]\n" +
                            tricky.substr(0, 70);
  const Step steps[] = {
      {R"({"a":0})", ""},
      {at_limit, ""},
      {"", "value longer than 40 bytes at line 3 column 1"},
      {"", "value longer than 40 bytes at line 4 column 1"},
      {R"({"a":3})", ""},
      {"", fmt::format("value longer than 40 bytes at line 4 column {}", tricky.size() + 8)},
      {"[4]", ""},
      {"", "value longer than 40 bytes at line 5 column 1"},
      {"[5]", ""},
      {"", "value longer than 40 bytes at line 6 column 1"},
      {R"({"a":6})", ""},
      {"", "value longer than 40 bytes at line 7 column 1"},
      {R"({"a":8})", ""},
      {"", "value longer than 40 bytes at line 9 column 1"},
      {"[10]", ""},
      // The input ends inside a value past the limit: refused all the same.
      {"", "value longer than 40 bytes at line 11 column 1"},
  };
  for (bool selective : {false, true}) {
    for (size_t buffer : {size_t{1}, size_t{7}, size_t{64}, size_t{4096}}) {
      std::string where = fmt::format("selective {} buffer {}", selective, buffer);
      ParseOptions options;
      // The selective round meets the conditions of the quick path; the other one goes through the
      // full parser.
      options.validate_utf8 = !selective;
      options.select = selective ? &kTop : nullptr;
      auto in = memory_stream(input);
      StreamReader r(in.get(), options, buffer, GetParam());
      r.set_value_limit(kLimit);
      // There is no skip_line() after a refusal here: the reader has already passed over the
      // value, and a line feed it left is taken as white space by the next call.
      for (const auto& step : steps) {
        auto v = r.next();
        if (step.text.empty()) {
          ASSERT_FALSE(v) << where << " " << step.error;
          EXPECT_EQ(v.error().kind, StreamReader::Failure::Malformed) << where;
          EXPECT_EQ(v.error().error.message(), step.error) << where;
          continue;
        }
        ASSERT_TRUE(v && *v) << where << " " << step.text;
        EXPECT_EQ((*v)->text(), step.text) << where;
      }
      auto v = r.next();
      ASSERT_TRUE(v) << where;
      EXPECT_FALSE(*v) << where;
    }
  }
}

// A value past the limit that spans lines is passed over to the first line feed after its first
// limit + 1 bytes, whether it lay whole in the buffer (built by the quick scan, then found too
// long) or was cut off at the limit: the reader reads on from the next line either way.
TEST_P(JsonStream, ValuePastTheLimitOverSeveralLinesEndsAtItsLineFeed) {
  constexpr size_t kLimit = 40;
  // The first line feed is at offset 47, past the 41 bytes that settle the refusal, so the pass
  // ends there although the object goes on to the next line.
  const std::string input = R"({"a":1,"skip":")" + std::string(30, 'x') + "\",\n" +
                            R"("b":[1,2]})" "\n" R"({"a":2})" "\n";
  // After the first line, the rest of the object is read as new values: `"b"` is a string by
  // itself, and the colon at column 4 cannot start a value.
  const std::vector<std::string> want = {
      "error: value longer than 40 bytes at line 1 column 1",
      R"("b")",
      "error: expected value at line 2 column 4",
      R"({"a":2})",
  };
  for (bool selective : {false, true}) {
    for (size_t buffer : {size_t{1}, size_t{7}, size_t{4096}}) {
      std::string where = fmt::format("selective {} buffer {}", selective, buffer);
      ParseOptions options;
      options.validate_utf8 = !selective;
      options.select = selective ? &kTop : nullptr;
      auto in = memory_stream(input);
      StreamReader r(in.get(), options, buffer, GetParam());
      r.set_value_limit(kLimit);
      std::vector<std::string> got;
      for (;;) {
        auto v = r.next();
        if (v && !*v) break;
        if (v) {
          got.emplace_back((*v)->text());
          continue;
        }
        got.push_back("error: " + v.error().error.message());
        if (v.error().kind != StreamReader::Failure::Malformed || !r.skip_line()) break;
      }
      EXPECT_EQ(got, want) << where;
    }
  }
}

// Read-ahead over a file (whole buffers at a time, so that a value cut by the end of one leaves
// more than the room kept in front of the next) and over a pipe written in pieces: values longer
// than that room, and longer than a whole buffer, come out as the reader reading by itself
// gives them.
TEST(JsonStreamReadAhead, LongValuesAcrossBuffersComeOutWhole) {
  std::string input;
  // The sizes lie around the reader's own: 70 KiB and 130 KiB exceed the 64 KiB kept in front of a
  // buffer, and 300 KiB exceeds the larger buffer of 256 KiB. The five-byte one checks that a
  // short value after a long one is unaffected.
  for (size_t len : {10u << 10, 70u << 10, 300u << 10, 5u, 130u << 10})
    input += fmt::format("{{\"skip\":\"{}\",\"a\":{}}}\n", std::string(len, 'x'), len);
  input += "{\"a\":1,\"bad\" 2}\n{\"a\":2}";
  for (bool piped : {false, true}) {
    for (size_t buffer : {size_t{4096}, size_t{256 * 1024}}) {
      std::string where = fmt::format("piped {} buffer {}", piped, buffer);
      ParseOptions quick;
      quick.validate_utf8 = false;
      quick.select = &kTop;
      Pipe p;
      std::thread writer;
      UniqueFd file;
      int source = p.read_end();
      if (piped) {
        // Needs a thread of its own: the input is over 500 KiB, so the writes block until the
        // reader takes bytes out. Pieces of 9000 bytes do not line up with either buffer size.
        writer = std::thread([&p, &input] {
          for (size_t at = 0; at < input.size(); at += 9000) {
            size_t n = std::min<size_t>(9000, input.size() - at);
            if (::write(p.write_end(), input.data() + at, n) != static_cast<ssize_t>(n)) break;
          }
          p.close_write();
        });
      } else {
        file = memory_stream(input);
        source = file.get();
      }
      auto in = memory_stream(input);
      size_t values = 0, refused = 0;
      {
        // Lives in an inner scope so that its thread is stopped before the pipe is drained below;
        // otherwise both would read from the same descriptor.
        StreamReader got(source, quick, buffer, true);
        StreamReader want(in.get(), quick, buffer);
        for (int step = 0; step < 20; ++step) {
          auto x = got.next();
          auto y = want.next();
          EXPECT_EQ(x.has_value(), y.has_value()) << where;
          if (!x || !y) {
            if (!x && !y) {
              EXPECT_EQ(x.error().error.message(), y.error().error.message()) << where;
            }
            ++refused;
            // A refusal is followed by a skip in both readers, so that they stay on the same line.
            if (!got.skip_line() || !want.skip_line()) break;
            continue;
          }
          EXPECT_EQ(x->has_value(), y->has_value()) << where;
          if (!*x || !*y) break;
          EXPECT_EQ((*x)->text(), (*y)->text()) << where;
          ++values;
        }
      }
      if (piped) {
        // Whatever the reader left is drained, so that the writer always ends.
        char sink[4096];
        // Ends when read() returns 0, which happens once the writer has closed its end. Joining
        // first could hang on a writer blocked by a full pipe.
        while (::read(p.read_end(), sink, sizeof sink) > 0) {
        }
        writer.join();
      }
      // Five long lines and the last `{"a":2}` make six; the line with the missing colon is the
      // one refusal. The counts also catch both readers stopping early together.
      EXPECT_EQ(values, 6u) << where;
      EXPECT_EQ(refused, 1u) << where;
    }
  }
}

// A reader reading ahead is destroyed while its writer is still there and quiet, and the hook
// before each buffer can end the input.
TEST(JsonStreamReadAhead, StopsWhileTheWriterIsQuiet) {
  Pipe p;
  ASSERT_EQ(::write(p.write_end(), "[1] [2]", 7), 7);
  {
    StreamReader r(p.read_end(), ParseOptions{}, 256 * 1024, true);
    auto v = r.next();
    ASSERT_TRUE(v && *v);
    // `[2]` is left unread on purpose: the reader is destroyed with input still buffered and its
    // thread waiting for more.
    EXPECT_EQ((*v)->text(), "[1]");
  }  // the thread waits for more and is stopped here
  Pipe q;
  // The second value lacks its bracket and the write end stays open, so nothing but the hook can
  // end the input.
  ASSERT_EQ(::write(q.write_end(), "[1] [2", 6), 6);
  StreamReader r(q.read_end(), ParseOptions{}, 256 * 1024, true);
  int calls = 0;
  // Allows the first buffer and refuses the second.
  r.set_before_read([&] { return ++calls < 2; });
  auto v = r.next();
  ASSERT_TRUE(v && *v);
  v = r.next();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().kind, StreamReader::Failure::Eof);
  // One call for the buffer with both values and one for the attempt to finish `[2`. Once the hook
  // has ended the input it is not asked again.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace ostrem_platform::json
