/*
 * Builds the whole status text in one string and writes it with a single call, changing nothing in
 * the context. The policy line comes from one of four exclusive states, and the update line
 * appears only when a descriptor is pending. run_requests prints this before it looks for a spool,
 * so the status shows even when there is nothing to process.
 */
#include "enforcer/status.hpp"

#include <fmt/format.h>

#include "core/policy.hpp"
#include "core/replay.hpp"
#include "enforcer/cli.hpp"

namespace ostrem_enforcer {

using ostrem_platform::Error;
using ostrem_platform::fail;
using ostrem_platform::Result;

namespace policy = ostrem_core::policy;

void print_status(const Ctx& ctx, std::FILE* out) {
  const auto& in_force = ctx.in_force;
  std::string text = fmt::format("ostrem-enforcer {}\n", cli::kVersion);
  text += "backend        : macos-eslogger (observe) (realtime enforcing: false)\n";
  text += fmt::format("connector      : local (egresses: {})\n", ctx.egresses);
  // A loaded policy wins over the other states, and an expired one stays in this branch with a
  // tag.
  if (in_force.policy) {
    const policy::PolicyDoc& p = *in_force.policy;
    text += fmt::format("policy         : {} v{} mode={} default={} rules={}{}\n", p.policy_id,
                        p.version, policy::display_name(p.mode),
                        policy::display_name(p.default_decision), p.rules.size(),
                        in_force.expired ? "  [EXPIRED \u2013 still enforcing, re-sign]" : "");
  } else if (in_force.policy_rejected) {
    // Tested before the floor, so that a policy refused with a known reason is not reported as
    // lost.
    text += fmt::format(
        "policy         : REJECTED - {}; NOT enforcing, re-sign within this build's bounds\n",
        *in_force.policy_rejected);
  } else if (uint64_t floor = ctx.store.floor(ostrem_core::replay::DocKind::Policy); floor > 0) {
    // A floor above 0 is what separates a lost policy from one never committed: floor 5 with
    // nothing loaded prints LOST with v5, floor 0 prints NONE.
    text += fmt::format(
        "policy         : LOST - a policy was committed (floor v{}) but none now loads; "
        "FAIL-CLOSED default-deny, investigate tampering\n",
        floor);
  } else {
    text += "policy         : NONE (fail-closed: default-deny under enforce once provisioned)\n";
  }
  if (in_force.update) {
    const auto& u = *in_force.update;
    std::string_view validity;
    // An unset bound is not tested, and a time equal to a bound gets no tag: with not_after 2000,
    // the tag appears from 2001.
    if (u.not_before && in_force.now < *u.not_before) {
      validity = " [NOT YET VALID]";
    } else if (u.not_after && in_force.now > *u.not_after) {
      validity = " [EXPIRED - stage-update will refuse it]";
    }
    text += fmt::format(
        "update         : {} v{} agent={} {}/{} verified descriptor{}; NOT installed - verify with "
        "stage-update, install with the platform installer\n",
        u.package_id, u.version, u.agent_version, u.platform.os, u.platform.arch, validity);
  }
  std::fputs(text.c_str(), out);
}

}  // namespace ostrem_enforcer
