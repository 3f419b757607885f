// The release manifest's CBOR reader and listing parser on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/signed.hpp"

using namespace ostrem_core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = signed_doc::decode_payload<release::ReleaseDoc>(std::span<const uint8_t>(data, size));
  if (!doc) return 0;
  if (auto entries = doc->entries()) {
    for (const auto& e : *entries) {
      // Names point into the listing and are never empty.
      if (e.name.empty() || e.name.data() < doc->sums.data() ||
          e.name.data() + e.name.size() > doc->sums.data() + doc->sums.size()) {
        std::abort();
      }
    }
  }
  auto bytes = signed_doc::encode_payload(*doc);
  if (!bytes) std::abort();
  auto again = signed_doc::decode_payload<release::ReleaseDoc>(*bytes);
  if (!again || !(*again == *doc)) std::abort();
  return 0;
}
