// The daemon's command line as a user meets it: exit statuses, where texts go, colour.

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support.hpp"

namespace ostrem_tests {
namespace {

const std::string kBin = OSTREM_ENFORCER_BIN;

Output enforcer(std::vector<std::string> args, RunOptions options = {}) {
  args.insert(args.begin(), kBin);
  return run(args, options);
}

TEST(EnforcerCli, UsageErrorsExitTwoRunNothingAndLogNothing) {
  TempDir dir;
  const std::string data = (dir / "data").string();
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"--data", data, "status"},
      {"stauts"},
      {"status", "--data", data, "--retain-days", "36501"},
      {"status", "--data", data, "--retain-days", "0"},
      {"status", "--data", data, "--retain-bytes", "0"},
      {"status", "--data", data, "--max-log-bytes", "-1"},
      {"watch", "--data", data, "--max", "0x10"},
      {"stage-update", "--data", data},
      {"eval", "--data", data, "--surface", "exec"},
      {"status", "--data", data, "positional"},
  };
  RunOptions options;
  options.env["OSTREM_LOG"] = "trace";
  for (const auto& args : cases) {
    Output o = enforcer(args, options);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(o.status, 2) << line << o.err;
    EXPECT_EQ(o.out, "") << line;
    EXPECT_NE(o.err, "") << line;
    EXPECT_EQ(o.err.find("Error: "), std::string::npos) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(EnforcerCli, HelpAndVersion) {
  Output v = enforcer({"--version"});
  EXPECT_EQ(v.status, 0);
  EXPECT_EQ(v.out, "ostrem-enforcer 0.0.2\n");
  for (auto args : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"help"}, {"help", "watch"}, {"watch", "--help"}, {"-V"}}) {
    Output o = enforcer(args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_NE(o.out, "") << args[0];
    EXPECT_EQ(o.err, "") << args[0];
  }
  Output none = enforcer({});
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage:"), std::string::npos);
}

// Runs the program on a pseudo-terminal through script(1) and returns what the terminal saw.
Output on_terminal(const std::string& command, std::map<std::string, std::optional<std::string>> env) {
  RunOptions options;
  options.env = std::move(env);
  return run({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"}, options);
}

TEST(EnforcerCli, HelpColourFollowsTheTerminalAndTheEnvironment) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool colour;
  };
  const std::optional<std::string> unset;
  const Case cases[] = {
      {{{"TERM", "xterm"}, {"NO_COLOR", unset}, {"CLICOLOR", unset}, {"CLICOLOR_FORCE", unset}}, true},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}, {"CLICOLOR", unset}, {"CLICOLOR_FORCE", unset}}, false},
      {{{"TERM", "dumb"}, {"NO_COLOR", unset}, {"CLICOLOR", unset}, {"CLICOLOR_FORCE", unset}, {"CI", unset}},
       false},
      {{{"TERM", "xterm"}, {"NO_COLOR", unset}, {"CLICOLOR", "0"}, {"CLICOLOR_FORCE", unset}}, false},
  };
  for (const Case& c : cases) {
    Output o = on_terminal(kBin + " help", c.env);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("Usage:"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("\x1b[") != std::string::npos, c.colour) << o.out;
  }
  // Forced colour reaches a pipe too; NO_COLOR still wins.
  RunOptions forced;
  forced.env = {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", unset}};
  EXPECT_NE(enforcer({"help"}, forced).out.find("\x1b["), std::string::npos);
  forced.env["NO_COLOR"] = "1";
  EXPECT_EQ(enforcer({"help"}, forced).out.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace ostrem_tests
