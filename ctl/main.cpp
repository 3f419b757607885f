// The entry of ostrem-ctl: start-up, the command line, one subcommand body.

#include "ctl/cli.hpp"

int main(int argc, char** argv) { return ostrem_ctl::cli::main(argc, argv); }
