#pragma once
// CBOR (RFC 8949) reading and writing for the signed documents.
//
// Reader: a pull reader over bytes in memory that decodes one item head at a time (libcbor's
// streaming decoder) under fixed limits: nesting depth (the outermost item is level 1), a
// scratch size for keys and identifiers, text strings that must be valid UTF-8. It never sizes
// memory from a declared length: only bytes actually present are copied. Only what the caller
// reads is examined; bytes after the leading item are never looked at.
//
//   cbor::Reader r(bytes);
//   auto n = r.enter_map();                  // count, or nullopt for indefinite length
//   while (*r.more()) { auto key = r.read_key(); ... r.read_int<uint16_t>() ... }
//   r.leave();
//
// Writer: shortest heads, definite lengths, text strings checked for UTF-8.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/error.hpp"
#include "platform/integer_name.hpp"

namespace ostrem_platform::cbor {

enum class Kind : uint8_t {
  Unsigned,
  Negative,
  Bytes,
  Text,
  Array,
  Map,
  Tag,
  Bool,
  Null,
  Undefined,
  Float,
  Break,
};

// The word type errors use for what was found: "integer", "negative integer", "byte array",
// "string", "sequence", "map", "boolean", "null", "floating point"; "tag" and "break" for the
// two kinds a typed read never reports (tags are skipped, a stray break is malformed).
std::string_view found_name(Kind k);

// One decoded item head.
struct Head {
  Kind kind = Kind::Null;
  // Unsigned: the value. Negative: n, the value being -1-n. Bytes/Text: content length.
  // Array: element count. Map: entry count. Tag: tag number. Bool: 0 or 1.
  uint64_t value = 0;
  bool indefinite = false;   // Bytes/Text/Array/Map of indefinite length
  double float_value = 0;    // Float
  std::span<const uint8_t> content;  // definite Bytes/Text: the content bytes
  size_t offset = 0;         // where the head starts in the input
  size_t size = 0;           // bytes of the head, plus the content of a definite string
};

// An integer as CBOR holds it: from -2^64 to 2^64-1.
struct Integer {
  bool negative = false;
  uint64_t n = 0;  // the value is n, or -1-n when negative
  std::string to_string() const;
};

struct Limits {
  size_t max_depth = 32;   // levels of maps and arrays, the outermost counting as 1
  size_t scratch = 4096;   // longest key or identifier (read_key, read_short_bytes)
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input, Limits limits = {});
  explicit Reader(std::string_view input, Limits limits = {});

  // Offset of the next unread byte.
  size_t offset() const { return pos_; }
  // Number of maps and arrays entered and not yet left.
  size_t depth() const { return frames_.size(); }

  // The next head as it stands (tags are not skipped); nothing is consumed.
  Result<Head> peek_head();
  // Skips tags, then tells the kind of the next item without consuming it.
  Result<Kind> peek();

  // Each typed read skips tags first, consumes one whole item, and on a wrong kind fails with
  // "invalid type: {found_name}, expected {expected}".

  // An integer; a byte string after tag 2 (positive) or 3 (negative) is a big-endian bignum,
  // accepted when it fits the range above ("invalid value: bignum too large" otherwise).
  Result<Integer> read_integer(std::string_view expected = "integer");
  // An integer in T's range; out of range: "invalid value: integer `{}`, expected {u16}".
  template <typename T>
  Result<T> read_int(std::string_view expected = "integer");
  Result<bool> read_bool(std::string_view expected = "boolean");
  // Consumes a null or undefined when one is next (after tags); false leaves the item unread.
  Result<bool> read_null_if_present();
  // A text string of definite or indefinite length, joined; must be valid UTF-8.
  Result<std::string> read_text(std::string_view expected = "string");
  // A byte string of definite or indefinite length, joined.
  Result<std::vector<uint8_t>> read_bytes(std::string_view expected = "bytes");
  // A key or identifier: a definite-length text or byte string of at most `scratch` bytes,
  // returned as its bytes (a byte string's bytes need not be UTF-8). Longer or indefinite:
  // invalid type.
  Result<std::string> read_key(std::string_view expected = "str or bytes");
  // A definite-length byte string of at most `scratch` bytes.
  Result<std::vector<uint8_t>> read_short_bytes(std::string_view expected = "bytes");

  // Enters a map or an array: returns its count, or nullopt for indefinite length. Entering
  // beyond max_depth fails with "recursion limit exceeded".
  Result<std::optional<uint64_t>> enter_map(std::string_view expected = "map");
  Result<std::optional<uint64_t>> enter_array(std::string_view expected = "array");
  // Whether the innermost entered container has another item (in a map: another key, or the
  // value after a key).
  Result<bool> more();
  // Skips what is left of the innermost container, its break included, and leaves it.
  Result<void> leave();
  // Skips one whole item (tags, nested items and string chunks included) under the same
  // depth and UTF-8 rules as reading it.
  Result<void> skip();

 private:
  struct Frame {
    bool map = false;
    bool indefinite = false;
    bool in_value = false;   // map: a key was read, its value is next
    uint64_t remaining = 0;  // definite: entries (map) or elements (array) not yet complete
  };

  Result<Head> decode_at(size_t pos);
  Result<Head> next_head();  // peek_head + consume
  Result<void> skip_tags(bool* bignum_positive, bool* bignum_negative);
  Result<void> check_room();
  void item_done();
  Result<void> enter(Head h);
  Result<void> check_text(std::span<const uint8_t> bytes, size_t at);
  // Reads the chunks of an indefinite string after its head up to and with the break.
  Result<void> read_chunks(Kind kind, std::string* out);
  Error malformed(std::string what, size_t at) const;
  Error type_error(const Head& h, std::string_view expected) const;

  std::span<const uint8_t> in_;
  Limits limits_;
  size_t pos_ = 0;
  std::vector<Frame> frames_;
  std::optional<Head> cached_;
};

// Writes items with the shortest heads and definite lengths.
class Writer {
 public:
  void uint(uint64_t v);
  void int64(int64_t v);
  void bytes(std::span<const uint8_t> b);
  // Text must be valid UTF-8; otherwise finish() fails.
  void text(std::string_view s);
  void array(uint64_t count);
  void map(uint64_t count);
  void boolean(bool b);
  void null();

  // The bytes written, or the first failure ("text string is not valid UTF-8").
  Result<std::vector<uint8_t>> finish() &&;

 private:
  void head(uint8_t major, uint64_t v);
  std::vector<uint8_t> out_;
  std::optional<std::string> failure_;
};

// ---- template definitions

template <typename T>
Result<T> Reader::read_int(std::string_view expected) {
  auto v = read_integer(expected);
  if (!v) return fail(std::move(v.error()));
  auto out_of_range = [&] {
    return Error::format("invalid value: integer `{}`, expected {}", v->to_string(),
                         integer_name<T>());
  };
  if (!v->negative) {
    if (v->n > static_cast<uint64_t>(std::numeric_limits<T>::max())) return fail(out_of_range());
    return static_cast<T>(v->n);
  }
  if constexpr (std::is_unsigned_v<T>) {
    return fail(out_of_range());
  } else {
    // value = -1 - n >= min  <=>  n <= -1 - min
    uint64_t limit = static_cast<uint64_t>(-(std::numeric_limits<T>::min() + 1));
    if (v->n > limit) return fail(out_of_range());
    return static_cast<T>(-1 - static_cast<int64_t>(v->n));
  }
}

}  // namespace ostrem_platform::cbor
