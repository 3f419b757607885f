// The Authenticode digests on arbitrary bytes: the header read, the page hashes and the
// streaming pass. The pass is fed in chunks whose sizes come from the input and must agree
// with one whole feed, so excluded ranges that cross chunk boundaries are checked too.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ident/authenticode.hpp"
#include "platform/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace ac = ostrem_ident::authenticode;
  const std::span<const uint8_t> bytes(data, size);
  const auto head = bytes.first(std::min(size, ac::HEAD_BYTES));
  const auto layout = ac::pe_layout(head, size);

  ac::Authenticode whole;
  if (layout) ac::page_hashes(head, *layout, whole);
  ac::Pass one(layout);
  one.feed(bytes);
  const auto plain = one.finish(whole);

  ac::Authenticode chunked;
  ac::Pass many(layout);
  size_t step = size ? data[size - 1] % 61 + 1 : 1;
  for (size_t at = 0; at < size; at += step)
    many.feed(bytes.subspan(at, std::min(step, size - at)));
  OSTREM_CHECK(many.finish(chunked) == plain);
  OSTREM_CHECK(chunked.sha256 == whole.sha256 && chunked.sha1 == whole.sha1);
  return 0;
}
