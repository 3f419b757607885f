/*
 * Converts bytes to lower-case hex text and back, with decoding errors given as plain strings.
 */
#include "platform/hex.hpp"

#include <fmt/format.h>

namespace ostrem_platform {

std::string hex_encode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xf];
  }
  return out;
}

std::expected<std::vector<uint8_t>, std::string> hex_decode(std::string_view text) {
  // All characters are checked before the length, so "0g1" reports the 'g' rather than the odd
  // count, and the conversion below meets valid digits only.
  for (size_t i = 0; i < text.size(); ++i) {
    if (hex_digit_value(text[i]) < 0) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // Bytes outside printable ASCII are shown escaped, a newline as \x0a, which keeps the
      // message readable.
      std::string shown = c >= 0x20 && c < 0x7f ? std::string(1, text[i])
                                                 : fmt::format("\\x{:02x}", c);
      return std::unexpected(fmt::format("Invalid character '{}' at position {}", shown, i));
    }
  }
  if (text.size() % 2) return std::unexpected(std::string("Odd number of digits"));
  std::vector<uint8_t> out(text.size() / 2);
  // The first digit of a pair is the high half: "1f" gives 1 << 4 | 15 = 31.
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<uint8_t>(hex_digit_value(text[2 * i]) << 4 | hex_digit_value(text[2 * i + 1]));
  return out;
}

}  // namespace ostrem_platform
