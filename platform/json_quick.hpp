#pragma once
// Inside the stream reader: the quick path that builds plainly well-formed values without
// RapidJSON, and hands every doubtful one back to it.

#include <cstddef>

#include "platform/json.hpp"

namespace ostrem_platform::json {

// Builds a value that lies whole in memory and is plainly well-formed exactly as the Builder
// builds it from RapidJSON's events (same items, spans, keys and strings, the same parts left
// out or stood in for), skipping what the selection leaves out without decoding it. It gives up
// on anything it does not take for certain: the end of the bytes inside the value (or right
// after a number, which more bytes could extend), any fault, escapes of code points
// in strings that are built, lone surrogates, numbers with an exponent, beyond 64 bits or with
// a fraction that would be built, nesting past the limit. The caller then parses the same bytes
// the full way, so that every refusal, its text and the place the reader stops stay RapidJSON's.
// Only where it gave up on the end of the bytes (`cut`) can more bytes change its answer.
struct QuickScan {
  bool built = false;  // the value was built: `used` bytes of the input are its text
  size_t used = 0;
  bool cut = false;  // not built because the bytes ended (more bytes may let it through)
};

// The input of the quick path is followed by a zero byte and readable bytes up to this many
// past its end: the zero byte stops every scan (no token holds it), so the scan needs no bound
// check of its own except where it stops, and strings are read 16 bytes at a time to the end.
constexpr size_t kQuickPad = 64;

// [begin, end) is the input; end[0] is 0 and kQuickPad bytes from `end` are readable. Appends
// the value's items, keys and strings to `doc`, which holds nothing else yet; on failure what
// it appended is left for the caller to clear.
QuickScan quick_build(Document& doc, const ParseOptions& options, const char* begin,
                      const char* end);

}  // namespace ostrem_platform::json
