#include "enforcer/dispatch.hpp"

#include <variant>

namespace ostrem_enforcer {

ostrem_platform::Result<void> dispatch(const cli::Cmd& cmd) {
  static constexpr const char* names[] = {"run", "eval", "status", "verify-log", "watch",
                                          "stage-update"};
  return ostrem_platform::fail("{} is not available in this build", names[cmd.index()]);
}

}  // namespace ostrem_enforcer
