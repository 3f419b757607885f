// One replay line: any bytes parse to a record or an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "enforcer/backend/replay.hpp"
#include "platform/text.hpp"

using namespace ostrem_enforcer::backend;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)rule_path(bytes);
  if (!ostrem_platform::is_valid_utf8(bytes)) return 0;
  auto r = parse_replay_line(ostrem_platform::trim_unicode_space(bytes));
  if (r && !std::holds_alternative<None>(r->detail)) abort();
  return 0;
}
