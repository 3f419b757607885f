#include "enforcer/dispatch.hpp"

#include <cstdio>
#include <variant>

#include "enforcer/anchors.hpp"
#include "enforcer/stage_update.hpp"
#include "enforcer/status.hpp"
#include "enforcer/verify_log.hpp"

namespace ostrem_enforcer {

using ostrem_platform::fail;
using ostrem_platform::Result;

namespace {

template <typename F>
Result<void> with_ctx(const Common& common, F&& body) {
  auto ctx = bootstrap(common);
  if (!ctx) return fail(std::move(ctx.error()));
  return body(*ctx);
}

}  // namespace

Result<void> dispatch(const cli::Cmd& cmd) {
  return std::visit(
      [](const auto& c) -> Result<void> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cli::VerifyLog>) {
          return verify_log(c.common);
        } else if constexpr (std::is_same_v<T, cli::Status>) {
          return with_ctx(c.common, [&](Ctx& ctx) -> Result<void> {
            print_status(ctx);
            return {};
          });
        } else if constexpr (std::is_same_v<T, cli::StageUpdate>) {
          return with_ctx(c.common, [&](Ctx& ctx) -> Result<void> {
            auto lines = stage_update(ctx.in_force.update, c.artifact, c.installed_version,
                                      ctx.in_force.now);
            if (!lines) return fail(std::move(lines.error()));
            std::fputs(lines->c_str(), stdout);
            return {};
          });
        } else {
          static constexpr const char* names[] = {"run", "eval", "status", "verify-log", "watch",
                                                  "stage-update"};
          return fail("{} is not available in this build",
                      names[cli::Cmd(c).index()]);
        }
      },
      cmd);
}

}  // namespace ostrem_enforcer
