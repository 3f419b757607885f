#pragma once
// Runs one parsed subcommand of the administrator's tool to its end.

#include "ctl/cli.hpp"
#include "platform/error.hpp"

namespace ostrem_ctl {

using ostrem_platform::Result;

// Runs exactly one body; its error is what the process reports before exiting with status 1.
Result<void> dispatch(const cli::Cmd& cmd);

// One body per subcommand.
Result<void> run_report(const cli::Report& args);
Result<void> run_learn(const cli::Learn& args);
Result<void> run_validate(const cli::Validate& args);
Result<void> run_diff(const cli::Diff& args);
Result<void> run_explain(const cli::Explain& args);
Result<void> run_identify(const cli::Identify& args);
Result<void> run_mkupdate(const cli::MkUpdate& args);
Result<void> run_verify_log(const cli::VerifyLog& args);
Result<void> run_status(const cli::Status& args);
Result<void> run_fleet(const cli::Fleet& args);
Result<void> run_serve(const cli::Serve& args);
Result<void> run_wdac(const cli::Wdac& args);

}  // namespace ostrem_ctl
