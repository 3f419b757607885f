// Raw CBOR layer: skipping any bytes, and walking them with the typed reads, never crashes.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/cbor.hpp"

using namespace ostrem_platform;

namespace {
// Reads every item with the typed calls, entering containers; stops at the first error.
void walk(cbor::Reader& r) {
  for (int steps = 0; steps < 100000; ++steps) {
    if (r.depth() > 0) {
      auto more = r.more();
      if (!more) return;
      if (!*more) {
        if (!r.leave()) return;
        if (r.depth() == 0) return;
        continue;
      }
    } else if (steps > 0) {
      return;
    }
    auto k = r.peek();
    if (!k) return;
    bool ok = true;
    switch (*k) {
      case cbor::Kind::Map: ok = r.enter_map().has_value(); break;
      case cbor::Kind::Array: ok = r.enter_array().has_value(); break;
      case cbor::Kind::Text: ok = r.read_text().has_value(); break;
      case cbor::Kind::Bytes: ok = r.read_bytes().has_value(); break;
      case cbor::Kind::Unsigned:
      case cbor::Kind::Negative: ok = r.read_int<int64_t>().has_value() || r.skip().has_value(); break;
      default: ok = r.skip().has_value(); break;
    }
    if (!ok) return;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  cbor::Reader a(in);
  (void)a.skip();
  cbor::Reader b(in, cbor::Limits{.max_depth = 8, .scratch = 16});
  walk(b);
  return 0;
}
