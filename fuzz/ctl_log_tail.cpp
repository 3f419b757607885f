// The control tool's readers of a log's tail (the newest decision, the observer state, the
// platform guess) never crash on any text; an observer state is always a short word.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ctl/verify.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The tail readers get text that read_tail already made valid UTF-8.
  const std::string tail =
      ostrem_platform::utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), size));
  if (auto last = ostrem_ctl::verify::newest_decision(tail))
    OSTREM_CHECK(ostrem_platform::is_valid_utf8(last->summary));
  if (auto observer = ostrem_ctl::verify::observer_state(tail))
    OSTREM_CHECK(observer->size() <= 64 && observer->starts_with("observer_"));
  (void)ostrem_ctl::verify::tail_platform(tail);
  return 0;
}
