// The entry of ostrem-sign: start-up hygiene, the command line, one subcommand.

#include <string>

#include "platform/cli_driver.hpp"
#include "sign/cli.hpp"
#include "sign/dispatch.hpp"

int main(int argc, char** argv) {
  namespace cli = ostrem_sign::cli;
  return ostrem_platform::cli::main_of<cli::Cmd>(
      argc, argv, cli::parse,
      [](const cli::Cmd& cmd) -> ostrem_platform::Result<void> {
        std::string out;
        std::string err;
        auto result = ostrem_sign::run(cmd, out, err);
        // Printed before the result is checked, so a warning gathered in err still reaches stderr
        // when the command fails; the text in out goes to stdout only after success.
        std::fputs(err.c_str(), stderr);
        if (!result) return result;
        return ostrem_platform::cli::write_stdout(out);
      },
      ostrem_platform::cli::LineFeeds::Keep);
}
