// Event-record readers (log events and report-batch files): never crash, and an event they
// accept is written back in a form they read as the same event.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/error.hpp"
#include "platform/text.hpp"
#include "proto/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto e = ostrem_proto::parse_event(text)) {
    auto again = ostrem_proto::parse_event(ostrem_proto::to_compact_json(*e));
    OSTREM_CHECK(again && *again == *e);
  }
  if (auto b = ostrem_proto::parse_report_batch(text)) {
    auto again = ostrem_proto::parse_report_batch(ostrem_proto::to_indented_json(*b));
    OSTREM_CHECK(again && *again == *b);
  }
  return 0;
}
