#pragma once
// Runs one parsed subcommand of the daemon to its end.

#include "enforcer/cli.hpp"
#include "platform/error.hpp"

namespace ostrem_enforcer {

// Runs the subcommand; its error is what the process reports before exiting with status 1.
ostrem_platform::Result<void> dispatch(const cli::Cmd& cmd);

}  // namespace ostrem_enforcer
