// Checkpoint readers (the base file and the checkpoint event): never crash, and whatever they
// accept is written back to a form they read as the same checkpoint.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/record.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto c : {ostrem_log::parse_checkpoint(text), ostrem_log::parse_checkpoint_event(text)}) {
    if (!c) continue;
    (void)c->start();
    if (!ostrem_platform::is_valid_utf8(c->head)) continue;
    auto again = ostrem_log::parse_checkpoint(ostrem_log::checkpoint_json(*c));
    OSTREM_CHECK(again && *again == *c);
    auto event = ostrem_log::parse_checkpoint_event(ostrem_log::checkpoint_event_json(*c));
    OSTREM_CHECK(event && *event == *c);
  }
  return 0;
}
