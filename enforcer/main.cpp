// The entry of ostrem-enforcer: start-up hygiene, the command line, the log, one subcommand.

#include "enforcer/cli.hpp"
#include "enforcer/dispatch.hpp"
#include "enforcer/log.hpp"

int main(int argc, char** argv) {
  namespace cli = ostrem_enforcer::cli;
  return ostrem_platform::cli::main_of<cli::Cmd>(
      argc, argv, cli::parse,
      [](const cli::Cmd& cmd) {
        ostrem_enforcer::log::install_from_env();
        return ostrem_enforcer::dispatch(cmd);
      },
      ostrem_platform::cli::LineFeeds::Keep);
}
