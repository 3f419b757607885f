#pragma once
// Hexadecimal text of bytes: lower case out, either case in.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ostrem_platform {

std::string hex_encode(std::span<const uint8_t> bytes);

// The value of one hex digit of either case, or -1 when `c` is not one.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

// Decodes an even number of hex digits of either case. Errors (the decoder's own texts):
// "Odd number of digits", "Invalid character 'c' at position N".
std::expected<std::vector<uint8_t>, std::string> hex_decode(std::string_view text);

// Decodes exactly N bytes; a text of another even length gives "Invalid string length".
template <size_t N>
std::expected<std::array<uint8_t, N>, std::string> hex_decode_array(std::string_view text) {
  auto v = hex_decode(text);
  if (!v) return std::unexpected(v.error());
  if (v->size() != N) return std::unexpected(std::string("Invalid string length"));
  std::array<uint8_t, N> out{};
  for (size_t i = 0; i < N; ++i) out[i] = (*v)[i];
  return out;
}

}  // namespace ostrem_platform
