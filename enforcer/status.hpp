#pragma once
// The daemon's posture: `status`, also printed by `run`.

#include <cstdio>

#include "enforcer/anchors.hpp"
#include "platform/error.hpp"

namespace ostrem_enforcer {

// Writes the posture lines of the state in force to `out`.
void print_status(const Ctx& ctx, std::FILE* out = stdout);

}  // namespace ostrem_enforcer
