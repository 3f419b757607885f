#pragma once
// Helpers shared by the daemon's judging subcommands (eval, run, watch).

#include <array>
#include <cstdint>
#include <string_view>

#include "core/engine.hpp"
#include "core/policy.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"

namespace ostrem_enforcer {

// "exec" or "write" in any ASCII letter case. Anything else (also "both") is the error
// "unknown surface '{}' (expected exec|write)" with the lower-cased text.
ostrem_platform::Result<ostrem_core::policy::Surface> parse_surface(std::string_view text);

// A SHA-256 given as 64 hexadecimal digits of either case. Errors: "hash must be hex" over the
// decoder's message, "hash must be 32 bytes (64 hex chars)".
ostrem_platform::Result<std::array<uint8_t, 32>> decode_hash(std::string_view text);

// The logged record of one verdict. The daemon only observes, so `enforced` is always false.
ostrem_proto::EnforcementEvent verdict_event(int64_t ts, ostrem_core::policy::Surface surface,
                                             ostrem_proto::SubjectRef subject,
                                             const ostrem_core::engine::Verdict& verdict,
                                             uint64_t policy_version);

}  // namespace ostrem_enforcer
