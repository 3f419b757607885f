// The PE signer read on arbitrary bytes: as a whole image, as one certificate entry's content
// and as an X.509 name.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ident/publisher.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace pe = ostrem_ident::pe;
  const std::span<const uint8_t> bytes(data, size);
  (void)pe::signer_of_image(bytes);
  (void)pe::signer_of_signed_data(bytes);
  if (auto name = pe::parse_name(bytes)) (void)pe::subject_cn_or_o(*name);
  return 0;
}
