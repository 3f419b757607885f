// Policy JSON reader: any input is read or refused; what is read writes back (indented JSON
// and CBOR) and reads again to an equal policy.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/policy_cbor.hpp"
#include "core/policy_json.hpp"

using namespace ostrem_core::policy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = policy_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc) return 0;
  (void)doc->check_bounds();
  auto text = policy_to_json(*doc);
  if (!text) __builtin_trap();
  auto again = policy_from_json(*text);
  if (!again || !(*again == *doc)) __builtin_trap();
  auto bytes = policy_to_cbor(*doc);
  if (!bytes) __builtin_trap();
  auto from_cbor = policy_from_cbor(*bytes);
  if (!from_cbor || !(*from_cbor == *doc)) __builtin_trap();
  return 0;
}
