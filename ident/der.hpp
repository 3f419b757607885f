#pragma once
// A small strict DER reader: one-byte identifiers only, definite lengths in their minimal form
// (the long form only from 128 on, one to four length bytes, no leading zero byte), every
// length within the enclosing value. Values are views into the caller's bytes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace ostrem_ident::der {

using Bytes = std::span<const uint8_t>;

// Identifier octets used by the signer read.
inline constexpr uint8_t INTEGER = 0x02;
inline constexpr uint8_t BIT_STRING = 0x03;
inline constexpr uint8_t OCTET_STRING = 0x04;
inline constexpr uint8_t OID = 0x06;
inline constexpr uint8_t UTF8_STRING = 0x0C;
inline constexpr uint8_t PRINTABLE_STRING = 0x13;
inline constexpr uint8_t TELETEX_STRING = 0x14;
inline constexpr uint8_t IA5_STRING = 0x16;
inline constexpr uint8_t SEQUENCE = 0x30;
inline constexpr uint8_t SET = 0x31;
// Context-specific constructed [n] and primitive [n].
constexpr uint8_t context_constructed(uint8_t n) { return static_cast<uint8_t>(0xA0 | n); }
constexpr uint8_t context_primitive(uint8_t n) { return static_cast<uint8_t>(0x80 | n); }

// One element: its identifier octet, its content and its whole encoding.
struct Tlv {
  uint8_t tag = 0;
  Bytes value;
  Bytes whole;
};

// Reads consecutive elements from a byte range. Any malformed element makes next() return
// nothing; the reader then stays where it was.
class Reader {
 public:
  explicit Reader(Bytes data) : data_(data) {}

  bool empty() const { return pos_ == data_.size(); }
  // The next element, consumed.
  std::optional<Tlv> next();
  // The next element without consuming it.
  std::optional<Tlv> peek() const;
  // The next element when its identifier is `tag`; nothing (and nothing consumed) otherwise,
  // so it also reads optional fields.
  std::optional<Tlv> expect(uint8_t tag);

 private:
  Bytes data_;
  size_t pos_ = 0;
};

// Parses one element at the front of `data`; `rest` receives what follows it.
std::optional<Tlv> parse_one(Bytes data, Bytes* rest = nullptr);

}  // namespace ostrem_ident::der
