// The daemon's command line as a user meets it: exit statuses, where texts go, colour.

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/support.hpp"

namespace ostrem_tests {
namespace {

// Runs the daemon's program with whole command lines and checks what a caller sees: exit status,
// the text on each output stream and colour escapes. Refused command lines must end with status 2
// and an empty standard output, while requests for help end with status 0 and an empty standard
// error. Runs go through one helper that puts the program path first; the colour cases add a
// pseudo-terminal, because colour depends on where the output goes. No test here provisions a data
// directory, and the one path that is named must stay absent.
const std::string kBin = OSTREM_ENFORCER_BIN;

// Takes the arguments by value because it puts the program path in front of them. It adds no
// option of its own, so a table row is the complete command line after the program name.
Output enforcer(std::vector<std::string> args, RunOptions options = {}) {
  args.insert(args.begin(), kBin);
  return run(args, options);
}

TEST(EnforcerCli, UsageErrorsExitTwoRunNothingAndLogNothing) {
  TempDir dir;
  // Only the parent directory exists at this point; the check after the loop relies on nothing
  // here creating the path itself.
  const std::string data = (dir / "data").string();
  struct Case {
    std::vector<std::string> args;
    std::string says;  // a piece of the usage error
  };
  // Rows are matched by a fragment of the error, not the whole text. Range rows sit just past a
  // limit: 36501 days against a maximum of 36500, and 0 against a minimum of 1. For a misplaced
  // option the hint names a subcommand that takes it, so --surface before status points to eval,
  // not to the status that was typed.
  const Case cases[] = {
      {{}, "Usage: ostrem-enforcer <COMMAND>"},
      {{"--data", data, "status"}, "as in 'ostrem-enforcer status --data ...'"},
      {{"--max", "3", "watch", "--data", data}, "as in 'ostrem-enforcer watch --max ...'"},
      {{"--surface", "exec", "status"}, "as in 'ostrem-enforcer eval --surface ...'"},
      {{"help", "-h", "extra"}, "unrecognized subcommand 'extra'"},
      // "--" ends the options, and the daemon takes no positional arguments.
      {{"status", "--data", data, "--", "--inbox", "x"},
       "unexpected argument '--inbox'\n\n  the subcommand 'status' takes no positional arguments"},
      {{"watch", "--data", data, "x"}, "the subcommand 'watch' takes no positional arguments"},
      // Before the subcommand "--" has no place; it is no misspelling of "--help".
      {{"--", "status"}, "error: unexpected argument '--'\n\nUsage: ostrem-enforcer <COMMAND>"},
      {{"--", "status", "--data", data}, "error: unexpected argument '--'\n\nUsage:"},
      {{"stauts"}, "a similar subcommand exists: 'status'"},
      {{"status", "--data", data, "--retain-days", "36501"}, "not in the range 1 to 36500"},
      {{"status", "--data", data, "--retain-days", "0"}, "'--retain-days <RETAIN_DAYS>'"},
      {{"status", "--data", data, "--retain-bytes", "0"}, "below the minimum 1"},
      {{"status", "--data", data, "--max-log-bytes", "-1"}, "expected plain decimal digits"},
      {{"watch", "--data", data, "--max", "0x10"}, "invalid value '0x10' for '--max <MAX>'"},
      {{"stage-update", "--data", data}, "'--artifact <ARTIFACT>' was not given"},
      {{"eval", "--data", data, "--surface", "exec"}, "'--path <PATH>' was not given"},
      {{"status", "--data", data, "positional"}, "unexpected argument 'positional'"},
      {{"status", "--data", data, "--data", data}, "cannot be given more than once"},
      // A flag takes no value in any form.
      {{"eval", "--data", data, "--surface", "exec", "--path", "/x", "--assume-verified=true"},
       "the option '--assume-verified' takes no value"},
      {{"eval", "--data", data, "--surface", "exec", "--path", "/x", "--assume-verified=false"},
       "takes no value"},
      {{"eval", "--data", data, "--surface", "exec", "--path", "/x", "--assume-verified",
        "--assume-verified"},
       "cannot be given more than once"},
      // Text values must be UTF-8: the logged subject must be the one judged.
      {{"eval", "--data", data, "--surface", "exec", "--path", "/opt/\xff"},
       "invalid UTF-8 was detected in the value \"/opt/\\x{ff}\" for '--path <PATH>'"},
      {{"eval", "--data", data, "--surface", "ex\xc0", "--path", "/x"}, "'--surface <SURFACE>'"},
      {{"eval", "--data", data, "--surface", "exec", "--path", "/x", "--hash", "\xed\xa0\x80"},
       "invalid UTF-8"},
      {{"eval", "--data", data, "--surface", "exec", "--path", "/x", "--publisher", "P\xff"},
       "'--publisher <PUBLISHER>'"},
      {{"status", "--data", data, "--reader-group", "g\xff"}, "'--reader-group <READER_GROUP>'"},
  };
  RunOptions options;
  // Trace asks for verbose logging, and standard output must stay empty even so.
  options.env["OSTREM_LOG"] = "trace";
  for (const Case& c : cases) {
    Output o = enforcer(c.args, options);
    // Joined only to name the failing row, since the rows share the same checks.
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(o.status, 2) << line << o.err;
    EXPECT_EQ(o.out, "") << line;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << line << "\n" << o.err;
    // The search is case-sensitive. Usage errors begin with a lower-case "error: ", while the
    // capitalised prefix belongs to commands that started and then failed with status 1.
    EXPECT_EQ(o.err.find("Error: "), std::string::npos) << line;
    // Nothing raw from the command line reaches the terminal.
    EXPECT_EQ(o.err.find('\xff'), std::string::npos) << line;
    EXPECT_EQ(o.err.find("a similar option exists: '--help'"), std::string::npos) << line;
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

TEST(EnforcerCli, HelpAndVersion) {
  Output v = enforcer({"--version"});
  EXPECT_EQ(v.status, 0);
  // Compared whole, so a change of the version number has to be made here as well.
  EXPECT_EQ(v.out, "ostrem-enforcer 0.0.2\n");
  // These spellings need only succeed and print to standard output; the comparisons after the loop
  // check which text some of them give.
  for (auto args : std::vector<std::vector<std::string>>{{"--help"},
                                                         {"-h"},
                                                         {"help"},
                                                         {"help", "watch"},
                                                         {"watch", "--help"},
                                                         {"-V"},
                                                         {"help", "--help"},
                                                         {"help", "-h"},
                                                         {"help", "watch", "--help"},
                                                         {"help", "--", "watch"}}) {
    Output o = enforcer(args);
    EXPECT_EQ(o.status, 0) << args[0];
    EXPECT_NE(o.out, "") << args[0];
    EXPECT_EQ(o.err, "") << args[0];
  }
  Output help = enforcer({"help", "--help"});
  EXPECT_NE(help.out.find("Usage: ostrem-enforcer help [COMMAND]"), std::string::npos) << help.out;
  EXPECT_EQ(help.out, enforcer({"help", "-h"}).out);
  // With a subcommand named, -h after help gives the help of that subcommand, not of help itself.
  EXPECT_EQ(enforcer({"help", "watch", "-h"}).out, enforcer({"watch", "--help"}).out);
  EXPECT_EQ(enforcer({"help", "--", "watch"}).out, enforcer({"watch", "--help"}).out);
  // An empty command line prints its usage text to standard error, so a pipe reading standard
  // output receives nothing.
  Output none = enforcer({});
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("Usage:"), std::string::npos);
}

// Runs the program on a pseudo-terminal through script(1) and returns what the terminal saw.
Output on_terminal(const std::string& command,
                   std::map<std::string, std::optional<std::string>> env) {
  RunOptions options;
  options.env = std::move(env);
  // -e passes on the exit status of the command, which the caller checks, -q drops script's own
  // start and end messages, and /dev/null takes the typescript. Both streams of the command go to
  // the one terminal, so they arrive together in the result's out.
  return run({"/usr/bin/script", "-q", "-e", "-c", command, "/dev/null"}, options);
}

TEST(EnforcerCli, HelpColourFollowsTheTerminalAndTheEnvironment) {
  if (access("/usr/bin/script", X_OK) != 0) GTEST_SKIP() << "script(1) is not installed";
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    bool colour;
  };
  // An empty optional marks a variable as unset, so that a setting in the shell running the tests
  // does not decide a row.
  const std::optional<std::string> unset;
  // The first row is the baseline with colour; the others turn colour off by one cause each:
  // NO_COLOR, a dumb terminal, or CLICOLOR=0.
  const Case cases[] = {
      {{{"TERM", "xterm"}, {"NO_COLOR", unset}, {"CLICOLOR", unset}, {"CLICOLOR_FORCE", unset}},
       true},
      {{{"TERM", "xterm"}, {"NO_COLOR", "1"}, {"CLICOLOR", unset}, {"CLICOLOR_FORCE", unset}},
       false},
      {{{"TERM", "dumb"},
        {"NO_COLOR", unset},
        {"CLICOLOR", unset},
        {"CLICOLOR_FORCE", unset},
        {"CI", unset}},
       false},
      {{{"TERM", "xterm"}, {"NO_COLOR", unset}, {"CLICOLOR", "0"}, {"CLICOLOR_FORCE", unset}},
       false},
  };
  for (const Case& c : cases) {
    Output o = on_terminal(kBin + " help", c.env);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find("Usage:"), std::string::npos) << o.out;
    // Comparing two booleans checks both directions: an escape sequence must be present when
    // colour is expected and absent when it is not.
    EXPECT_EQ(o.out.find("\x1b[") != std::string::npos, c.colour) << o.out;
  }
  // Forced colour reaches a pipe too; NO_COLOR still wins.
  RunOptions forced;
  forced.env = {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", unset}};
  EXPECT_NE(enforcer({"help"}, forced).out.find("\x1b["), std::string::npos);
  // CLICOLOR_FORCE is still set in the same map, so this run has both variables and shows which
  // one takes precedence.
  forced.env["NO_COLOR"] = "1";
  EXPECT_EQ(enforcer({"help"}, forced).out.find("\x1b["), std::string::npos);
}

}  // namespace
}  // namespace ostrem_tests
