#pragma once
// The fixed part of a PE image's headers that both the signer read and the Authenticode digests
// locate: the DOS stub's pointer to the PE signature, the optional header's magic and, from it,
// the count and the table of data directories. All offsets are 64-bit, so 32-bit values from
// the file cannot wrap.

#include <cstdint>
#include <optional>
#include <span>

namespace ostrem_ident::pe_header {

inline uint64_t le16(std::span<const uint8_t> b, uint64_t at) {
  return uint64_t{b[at]} | uint64_t{b[at + 1]} << 8;
}
inline uint64_t le32(std::span<const uint8_t> b, uint64_t at) {
  return uint64_t{b[at]} | uint64_t{b[at + 1]} << 8 | uint64_t{b[at + 2]} << 16 |
         uint64_t{b[at + 3]} << 24;
}

struct Header {
  uint64_t e = 0;      // offset of the "PE\0\0" signature
  uint64_t count = 0;  // number of data directories
  uint64_t dirs = 0;   // offset of the data directory table
};

// "MZ" in a buffer of at least 64 bytes, the PE signature at the offset stored at 60, the
// magic 0x20B (PE32+) or 0x10B (PE32) at e + 24, and the whole directory count field inside
// `b`; nothing when any of these is missing or cut off.
inline std::optional<Header> locate(std::span<const uint8_t> b) {
  const uint64_t n = b.size();
  if (n < 64 || b[0] != 'M' || b[1] != 'Z') return std::nullopt;
  const uint64_t e = le32(b, 60);
  if (e + 4 > n || b[e] != 'P' || b[e + 1] != 'E' || b[e + 2] != 0 || b[e + 3] != 0)
    return std::nullopt;
  if (e + 26 > n) return std::nullopt;
  uint64_t count_at = 0;
  switch (le16(b, e + 24)) {
    case 0x20B:
      count_at = e + 132;
      break;
    case 0x10B:
      count_at = e + 116;
      break;
    default:
      return std::nullopt;
  }
  if (count_at + 4 > n) return std::nullopt;
  return Header{e, le32(b, count_at), count_at + 4};
}

}  // namespace ostrem_ident::pe_header
