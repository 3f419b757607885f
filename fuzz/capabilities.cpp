// The capability object reader on arbitrary text: never crashes; what it accepts permits and
// covers consistently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/trust.hpp"

using namespace ostrem_core::trust;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto caps = caps_from_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!caps) return 0;
  if (!caps->covers(*caps) || !AnchorCaps{}.covers(*caps)) std::abort();
  // Narrowing a scope with itself changes nothing.
  TrustAnchors anchors;
  PublicKey key{};
  anchors.push_scoped(key, *caps);
  anchors.push_scoped(key, *caps);
  if (anchors.size() != 1 || !(anchors.anchors()[0].caps.covers(*caps))) std::abort();
  (void)caps->display();
  return 0;
}
