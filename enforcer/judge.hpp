#pragma once
// Helpers shared by the daemon's judging subcommands (eval, run, watch).

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine.hpp"
#include "core/policy.hpp"
#include "platform/error.hpp"
#include "proto/records.hpp"

namespace ostrem_enforcer {

// The longest the judging of one start (eval, watch) waits for the identification of its image,
// from the moment its read began. Past it the start is judged without identity, its image
// recorded unidentified HASH_TIMEOUT, and the read ends at its next chunk: one huge file (a
// sparse terabyte costs its owner nothing) cannot hold up every start behind it. A 1 GiB program
// is hashed in a few seconds on two loaded cores (bench/ident.cpp).
inline constexpr std::chrono::seconds kHashTimeLimit{30};

// The recorded cause of an image whose hashing ran past kHashTimeLimit.
inline constexpr std::string_view HASH_TIMEOUT = "hash_timeout";

// The recorded cause of an image that found every identification worker busy.
inline constexpr std::string_view HASH_SATURATED = "hash_saturated";

// The image evidence of a start whose image `path` was hashed past the time limit (warned):
// nothing else is known of it, so it is judged without hash or publisher.
ostrem_proto::ImageEvidence hash_timeout_evidence(const std::string& path);

// The image evidence of a start judged without identity for `cause`, nothing else known.
ostrem_proto::ImageEvidence unidentified_evidence(std::string_view cause);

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
