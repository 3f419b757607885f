#pragma once
// Runs one parsed subcommand of the signing tool.

#include <string>

#include "platform/error.hpp"
#include "sign/cli.hpp"

namespace ostrem_sign {

// Runs `cmd`. What it reports on success is appended to `out`; warnings (the only one is the
// exposed-key warning of the sealing commands) to `err`, also when the command then fails.
ostrem_platform::Result<void> run(const cli::Cmd& cmd, std::string& out, std::string& err);

}  // namespace ostrem_sign
