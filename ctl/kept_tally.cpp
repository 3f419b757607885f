/*
 * Turns one archive of a log into a key and folds keys into a running SHA-256. archive_key takes
 * the number from the file name and the rest from the stat result; add_key feeds that record to
 * the digest. The digest depends on the order of the keys, so callers add them in chain order.
 */
#include "ctl/kept_tally.hpp"

#include <array>
#include <charconv>
#include <cstring>

namespace ostrem_ctl::kept {

std::optional<ostrem_log::SegmentInfo> archive_key(const fs::path& path, const struct stat& st) {
  // "<active>.<digits>": the number and the digits of the name, as a listing reads them.
  const std::string name = path.filename().string();
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot + 1 == name.size()) return std::nullopt;
  const std::string_view digits = std::string_view(name).substr(dot + 1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // Leading zeros count through the width: "x.007" and "x.7" both read as 7 but differ in digits.
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.size() > UINT16_MAX)
    return std::nullopt;
  return ostrem_log::SegmentInfo::of(st, n, uint16_t(digits.size()), false);
}

void add_key(ostrem_core::crypto::Sha256Stream& digest, const ostrem_log::SegmentInfo& key) {
  // Every member at a fixed width (no padding bytes hashed).
  std::array<uint8_t, 8 * 6 + 4 * 3 + 2 + 1> bytes{};
  size_t at = 0;
  auto put = [&](auto v) {
    // Low byte first, whatever the host's byte order.
    for (size_t i = 0; i < sizeof(v); ++i) bytes[at++] = uint8_t(uint64_t(v) >> (8 * i));
  };
  put(key.n);
  put(key.dev);
  put(key.ino);
  put(key.size);
  put(key.mtime_sec);
  put(key.ctime_sec);
  put(key.mtime_nsec);
  put(key.ctime_nsec);
  put(key.mode);
  put(key.digits);
  put(uint8_t(key.active));
  digest.update(std::span<const uint8_t>(bytes.data(), at));
}

}  // namespace ostrem_ctl::kept
