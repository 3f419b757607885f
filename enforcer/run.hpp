#pragma once
// `run`: judges every line of the inbox's request spool, appends the verdicts, writes one
// report batch into the inbox's spool/ directory and then moves the request spool aside.

#include <cstdio>

#include "enforcer/anchors.hpp"
#include "enforcer/common.hpp"
#include "enforcer/common.hpp"
#include "platform/error.hpp"

namespace ostrem_enforcer {

// Longest request line (after trimming) and largest request spool.
inline constexpr size_t kMaxRequestLine = 65536;
inline constexpr uint64_t kMaxRequestSpool = 16777216;

// Processes the request spool of `ctx`'s inbox (after printing the posture to `out`).
ostrem_platform::Result<void> run_requests(Ctx& ctx, const Common& common, std::FILE* out = stdout);

}  // namespace ostrem_enforcer
