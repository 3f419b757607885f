#pragma once
// The fast reading of a log line in the writer's own form, for the verifier's inner loop.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "log/record.hpp"

namespace ostrem_log {

// Value of a hexadecimal digit of either case, -1 for any other byte.
inline constexpr std::array<int8_t, 256> kHexValue = [] {
  std::array<int8_t, 256> t{};
  t.fill(-1);
  for (int c = 0; c < 10; ++c) t['0' + c] = static_cast<int8_t>(c);
  for (int c = 0; c < 6; ++c) {
    t['a' + c] = static_cast<int8_t>(10 + c);
    t['A' + c] = static_cast<int8_t>(10 + c);
  }
  return t;
}();

// The fields of a record, viewing the line they were read from.
struct RecordView {
  uint64_t seq = 0;
  std::string_view prev;
  std::string_view hash;
  std::string_view event;
};

// Reads a line written exactly as the writer writes it ({"seq":N,"prev":"<64 hex>","hash":
// "<64 hex>","event":<value>} with nothing but white space after it) without building a tree.
// Accepts only lines that parse_record reads to the same values; for any other line (another
// layout, or one parse_record would refuse) returns none, and parse_record decides.
std::optional<RecordView> canonical_record(std::string_view text);

// parse_record without the fast path: the strict reader over a tree of the whole line.
Result<Record> parse_record_tree(std::string_view text);

}  // namespace ostrem_log
