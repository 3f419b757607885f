// The state-file reader on arbitrary bytes: never crashes, and whatever it accepts is written
// back and read again to the same state.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "enforcer/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrem_enforcer::store;
  auto state = decode_state(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  auto text = encode_state(*state);
  OSTREM_CHECK(text.has_value());
  auto again = decode_state(*text);
  OSTREM_CHECK(again.has_value() && *again == *state);
  return 0;
}
