// The update descriptor's CBOR and JSON readers on arbitrary bytes: never crash, and whatever
// they accept round-trips through the matching writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/signed.hpp"

using namespace ostrem_core;

namespace {

void json_round_trip(std::string_view text) {
  auto doc = package::package_from_json(text);
  if (!doc) return;
  auto written = package::package_to_json(*doc);
  if (!written) std::abort();  // the reader admits only valid UTF-8, so writing cannot fail
  auto again = package::package_from_json(*written);
  if (!again || !(*again == *doc)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  json_round_trip(std::string_view(reinterpret_cast<const char*>(data), size));
  auto doc = signed_doc::decode_payload<package::PackageDoc>(std::span<const uint8_t>(data, size));
  if (!doc) return 0;
  auto bytes = signed_doc::encode_payload(*doc);
  if (!bytes) std::abort();
  auto again = signed_doc::decode_payload<package::PackageDoc>(*bytes);
  if (!again || !(*again == *doc)) std::abort();
  return 0;
}
