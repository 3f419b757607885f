// The administrator's tool's reader of the daemon's state file on arbitrary bytes: never
// crashes, and the signer floors it derives hold well-formed key ids.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ctl/replay_state.hpp"
#include "platform/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ostrem_ctl::status;
  auto state = parse_replay(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!state) return 0;
  for (const SignerFloor& s : state->signer_floors()) {
    OSTREM_CHECK(s.key_id.size() == 16);
    OSTREM_CHECK(state->floor(s.kind).value_or(0) >= s.floor);
  }
  return 0;
}
