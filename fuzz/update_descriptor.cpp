// The update descriptor's CBOR reader on arbitrary bytes: never crashes, and whatever it
// accepts round-trips through the writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/signed.hpp"

using namespace ostrem_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = signed_doc::decode_payload<package::PackageDoc>(std::span<const uint8_t>(data, size));
  if (!doc) return 0;
  auto bytes = signed_doc::encode_payload(*doc);
  if (!bytes) std::abort();
  auto again = signed_doc::decode_payload<package::PackageDoc>(*bytes);
  if (!again || !(*again == *doc)) std::abort();
  return 0;
}
