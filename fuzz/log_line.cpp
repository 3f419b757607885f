// Log line readers: the record reader, the checkpoint recogniser and the reader of the event
// the line carries never crash, and a record read keeps its event text as found in the line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/record.hpp"
#include "log/verify.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)ostrem_log::checkpoint_in(line);
  auto rec = ostrem_log::parse_record(line);
  if (rec) {
    OSTREM_CHECK(line.find(rec->event) != std::string_view::npos);
    (void)ostrem_log::hex32(rec->prev);
    (void)ostrem_log::hex32(rec->hash);
    (void)ostrem_proto::parse_event(rec->event);
    (void)ostrem_log::parse_checkpoint_event(rec->event);
  }
  return 0;
}
