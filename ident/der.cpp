#include "ident/der.hpp"

namespace ostrem_ident::der {

std::optional<Tlv> parse_one(Bytes data, Bytes* rest) {
  if (data.size() < 2) return std::nullopt;
  uint8_t tag = data[0];
  // High tag numbers (low five bits all set) take more identifier octets: not used here.
  if ((tag & 0x1F) == 0x1F) return std::nullopt;
  size_t pos = 1;
  uint8_t first = data[pos++];
  uint64_t len = 0;
  if (first < 0x80) {
    len = first;
  } else {
    size_t count = first & 0x7F;
    // 0x80 is the indefinite form (BER only); more than four length bytes is refused.
    if (count == 0 || count > 4) return std::nullopt;
    if (data.size() - pos < count) return std::nullopt;
    if (data[pos] == 0) return std::nullopt;  // leading zero: not minimal
    for (size_t i = 0; i < count; ++i) len = (len << 8) | data[pos + i];
    pos += count;
    if (len < 0x80) return std::nullopt;  // fits the short form
  }
  if (len > data.size() - pos) return std::nullopt;
  Tlv t;
  t.tag = tag;
  t.value = data.subspan(pos, static_cast<size_t>(len));
  t.whole = data.first(pos + static_cast<size_t>(len));
  if (rest) *rest = data.subspan(pos + static_cast<size_t>(len));
  return t;
}

std::optional<Tlv> Reader::next() {
  Bytes rest;
  auto t = parse_one(data_.subspan(pos_), &rest);
  if (t) pos_ = data_.size() - rest.size();
  return t;
}

std::optional<Tlv> Reader::peek() const { return parse_one(data_.subspan(pos_)); }

std::optional<Tlv> Reader::expect(uint8_t tag) {
  auto t = peek();
  if (!t || t->tag != tag) return std::nullopt;
  return next();
}

}  // namespace ostrem_ident::der
