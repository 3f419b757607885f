// The entry of ostrem-sign: start-up hygiene, the command line, one subcommand.

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "platform/process.hpp"
#include "sign/cli.hpp"
#include "sign/dispatch.hpp"

int main(int argc, char** argv) {
  ostrem_platform::process_start();
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = ostrem_sign::cli::parse(args, ostrem_sign::cli::Terminal::of_process());
  if (auto* exit = std::get_if<ostrem_sign::cli::Exit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    std::fflush(stdout);
    return exit->status;
  }
  std::string out;
  std::string err;
  auto result = ostrem_sign::run(std::get<ostrem_sign::cli::Cmd>(parsed), out, err);
  std::fputs(err.c_str(), stderr);
  if (!result) {
    std::fputs(result.error().report().c_str(), stderr);
    return 1;
  }
  std::fputs(out.c_str(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}
