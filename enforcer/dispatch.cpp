/*
 * Initialises the crypto library, then hands each command type to the function that carries it
 * out. Five of the six go through with_ctx(), which builds a context from the shared options
 * first, while verify-log works from the options alone. Failures travel back to the caller as the
 * Result.
 */
#include "enforcer/dispatch.hpp"

#include <cstdio>
#include <variant>

#include "core/crypto.hpp"
#include "enforcer/anchors.hpp"
#include "enforcer/eval.hpp"
#include "enforcer/run.hpp"
#include "enforcer/stage_update.hpp"
#include "enforcer/status.hpp"
#include "enforcer/verify_log.hpp"
#include "enforcer/watch.hpp"

namespace ostrem_enforcer {

using ostrem_platform::fail;
using ostrem_platform::Result;

namespace {

// When the bootstrap fails, `body` is not run. The context is local to this call, so `body` must
// not keep a reference to it.
template <typename F>
Result<void> with_ctx(const Common& common, F&& body) {
  auto ctx = bootstrap(common);
  if (!ctx) return fail(std::move(ctx.error()));
  return body(*ctx);
}

}  // namespace

Result<void> dispatch(const cli::Cmd& cmd) {
  if (auto ready = ostrem_core::crypto::init(); !ready)
    return fail(std::move(ready.error()).context("start-up"));
  return std::visit(
      [](const auto& c) -> Result<void> {
        using T = std::decay_t<decltype(c)>;
        // Skipping the bootstrap means the log can be checked even when a context could not be
        // built.
        if constexpr (std::is_same_v<T, cli::VerifyLog>) {
          return verify_log(c.common);
        } else if constexpr (std::is_same_v<T, cli::Run>) {
          return with_ctx(c.common, [&](Ctx& ctx) { return run_requests(ctx, c.common); });
        } else if constexpr (std::is_same_v<T, cli::Eval>) {
          return with_ctx(c.common, [&](Ctx& ctx) { return eval(ctx, c); });
        } else if constexpr (std::is_same_v<T, cli::Status>) {
          return with_ctx(c.common, [&](Ctx& ctx) -> Result<void> {
            print_status(ctx);
            return {};
          });
        } else if constexpr (std::is_same_v<T, cli::Watch>) {
          return with_ctx(c.common, [&](Ctx& ctx) { return watch::watch(ctx, c); });
        } else {
          // StageUpdate is the one type left. A type added to Cmd needs its own branch above, or
          // it falls in here.
          return with_ctx(c.common, [&](Ctx& ctx) -> Result<void> {
            auto lines = stage_update(ctx.in_force.update, c.artifact, c.installed_version,
                                      ctx.in_force.now);
            if (!lines) return fail(std::move(lines.error()));
            std::fputs(lines->c_str(), stdout);
            return {};
          });
        }
      },
      cmd);
}

}  // namespace ostrem_enforcer
