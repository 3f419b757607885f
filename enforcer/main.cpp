// The entry of ostrem-enforcer: start-up hygiene, the command line, the log, one subcommand.

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "enforcer/cli.hpp"
#include "enforcer/dispatch.hpp"
#include "enforcer/log.hpp"
#include "platform/process.hpp"

int main(int argc, char** argv) {
  ostrem_platform::process_start();
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = ostrem_enforcer::cli::parse(args, ostrem_enforcer::cli::Terminal::of_process());
  if (auto* exit = std::get_if<ostrem_enforcer::cli::Exit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    std::fflush(stdout);
    return exit->status;
  }
  ostrem_enforcer::log::install_from_env();
  auto result = ostrem_enforcer::dispatch(std::get<ostrem_enforcer::cli::Cmd>(parsed));
  std::fflush(stdout);
  if (!result) {
    std::fputs(result.error().report().c_str(), stderr);
    return 1;
  }
  return 0;
}
