// Log line readers: the record reader, its fast path for the writer's own form, the checkpoint
// recogniser and the reader of the event never crash; the fast path accepts only what the
// strict reader accepts, with the same values; a record keeps its event text as in the line.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "log/record.hpp"
#include "log/record_view.hpp"
#include "log/verify.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)ostrem_log::checkpoint_in(line);
  auto tree = ostrem_log::parse_record_tree(line);
  if (auto fast = ostrem_log::canonical_record(line)) {
    OSTREM_CHECK(tree.has_value());
    OSTREM_CHECK(fast->seq == tree->seq && fast->prev == tree->prev &&
                 fast->hash == tree->hash && fast->event == tree->event);
  }
  auto rec = ostrem_log::parse_record(line);
  OSTREM_CHECK(rec.has_value() == tree.has_value());
  if (rec) {
    OSTREM_CHECK(line.find(rec->event) != std::string_view::npos);
    (void)ostrem_log::hex32(rec->prev);
    (void)ostrem_log::hex32(rec->hash);
    (void)ostrem_proto::parse_event(rec->event);
    (void)ostrem_log::parse_checkpoint_event(rec->event);
  }
  return 0;
}
