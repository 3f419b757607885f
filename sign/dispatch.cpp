#include "sign/dispatch.hpp"

#include "sign/keygen.hpp"

namespace ostrem_sign {

ostrem_platform::Result<void> run(const cli::Cmd& cmd, std::string& out, std::string& err) {
  (void)err;
  if (const auto* k = std::get_if<cli::Keygen>(&cmd)) {
    auto text = keygen(k->out);
    if (!text) return ostrem_platform::fail(std::move(text.error()));
    out += *text;
    return {};
  }
  return ostrem_platform::fail("not built yet");
}

}  // namespace ostrem_sign
