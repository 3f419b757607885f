// Policy CBOR reader: any input is read or refused; what is read writes back and reads again
// to an equal policy with identical bytes on the second write.
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/policy_cbor.hpp"
#include "core/policy_json.hpp"

using namespace ostrem_core::policy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = policy_from_cbor(std::span<const uint8_t>(data, size));
  if (!doc) return 0;
  (void)doc->check_bounds();
  auto bytes = policy_to_cbor(*doc);
  if (!bytes) __builtin_trap();
  auto again = policy_from_cbor(*bytes);
  if (!again || !(*again == *doc)) __builtin_trap();
  auto bytes2 = policy_to_cbor(*again);
  if (!bytes2 || *bytes2 != *bytes) __builtin_trap();
  if (!policy_to_json(*doc)) __builtin_trap();
  return 0;
}
