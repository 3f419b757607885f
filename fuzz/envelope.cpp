// The envelope reader on arbitrary bytes: never crashes, and whatever it accepts re-encodes
// to bytes that decode to the same envelope.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/signed.hpp"

using namespace ostrem_core::signed_doc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto env = decode_payload<SignedDocument>(std::span<const uint8_t>(data, size));
  if (!env) return 0;
  auto bytes = encode_payload(*env);
  if (!bytes) std::abort();
  auto again = decode_payload<SignedDocument>(*bytes);
  if (!again || !(*again == *env)) std::abort();
  return 0;
}
