/*
 * Feeds whole command lines to the parser and checks both ways a call can go: an Exit with its
 * status and texts, or a typed command with its values. run() splits a line into arguments behind
 * a fixed program path, and plain() stands in for a terminal without colour. Results are unpacked
 * with std::get, which throws on the wrong alternative and so fails the test when a line takes the
 * other way.
 */
#include "enforcer/cli.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

namespace ostrem_enforcer::cli {
namespace {

// Both terminal flags are off and every environment lookup comes back unset, so the texts don't
// depend on the machine that runs the tests.
Terminal plain() { return Terminal{false, false, [](const char*) { return std::nullopt; }}; }

// Words are split at whitespace and quotes have no meaning, so an argument here can't contain a
// blank. An empty line leaves just the program path, which is the case of a call without
// arguments.
std::variant<Cmd, Exit> run(std::string_view line, const Terminal& t = plain()) {
  std::vector<std::string> args = {"/usr/local/bin/ostrem-enforcer"};
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) args.push_back(w);
  return parse(args, t);
}

// Many cases sit just past a limit: 0 and 36501 around the 1 to 36500 of --retain-days, and
// 18446744073709551616, which is 2^64 and one more than 64 bits hold. Others use a real option in
// the wrong place, such as --data ahead of the subcommand, --replay on status, or --data given
// twice.
TEST(Cli, UsageErrorsExitTwoAndRunNothing) {
  const std::string_view cases[] = {
      "",  // no arguments: the help goes to standard error
      "stauts",
      "--data x status",
      "status extra",
      "status --retain-days 0",
      "status --retain-days 36501",
      "status --retain-bytes 0",
      "status --max-log-bytes -1",
      "status --max-log-bytes +1",
      "status --max-log-bytes 0x10",
      "status --max-log-bytes 18446744073709551616",
      "watch --max 1e3",
      "stage-update --installed-version 1",
      "stage-update --artifact a --installed-version -2",
      "eval --surface exec",
      "eval --path /x",
      "eval --surface exec --path /x --assume-verified=false",
      "status --data",
      "status --data a --data b",
      "status --replay f",
      "eval --version",
      "help nosuch",
      "help status extra",
      "-x",
  };
  for (std::string_view line : cases) {
    auto r = run(line);
    // An assertion rather than an expectation, since the std::get below would throw if the line
    // had parsed.
    ASSERT_TRUE(std::holds_alternative<Exit>(r)) << line;
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 2) << line;
    EXPECT_TRUE(e.out.empty()) << line;
    EXPECT_FALSE(e.err.empty()) << line;
  }
}

// Help that was asked for is a success and goes to standard output, in contrast to the same call
// without arguments, which counts as a usage error.
TEST(Cli, HelpAndVersionExitZeroOnStandardOutput) {
  for (std::string_view line : {"--help", "-h", "help", "help eval", "eval --help", "status -h",
                                "--version", "-V", "help help"}) {
    auto r = run(line);
    ASSERT_TRUE(std::holds_alternative<Exit>(r)) << line;
    EXPECT_EQ(std::get<Exit>(r).status, 0) << line;
    EXPECT_FALSE(std::get<Exit>(r).out.empty()) << line;
    EXPECT_TRUE(std::get<Exit>(r).err.empty()) << line;
  }
  // Compared in full, so raising kVersion means changing this text too.
  EXPECT_EQ(std::get<Exit>(run("--version")).out, "ostrem-enforcer 0.0.2\n");
}

// Finding both the usage line and a subcommand name shows that the whole help is printed, not just
// a short error.
TEST(Cli, NoArgumentsPrintsHelpToStandardError) {
  auto e = std::get<Exit>(run(""));
  EXPECT_EQ(e.status, 2);
  EXPECT_NE(e.err.find("Usage: ostrem-enforcer <COMMAND>"), std::string::npos);
  EXPECT_NE(e.err.find("stage-update"), std::string::npos);
}

TEST(Cli, HelpListsCommonOptionsFirstWithValueNames) {
  std::string help = std::get<Exit>(run("eval --help")).out;
  std::vector<std::string_view> order = {
      "--data <DATA>",         "--inbox <INBOX>",           "--trust-dir <TRUST_DIR>",
      "--max-log-bytes <MAX_LOG_BYTES>", "--retain-days <RETAIN_DAYS>", "--retain-bytes <RETAIN_BYTES>",
      "--reader-group <READER_GROUP>",   "--surface <SURFACE>",         "--path <PATH>",
      "--hash <HASH>",         "--publisher <PUBLISHER>",   "--assume-verified"};
  // Each search starts at the previous match, which enforces the order: an option listed before
  // its predecessor would not be found even though the text contains it. The list holds the seven
  // common options, then the five of eval.
  size_t at = 0;
  for (auto item : order) {
    size_t found = help.find(item, at);
    ASSERT_NE(found, std::string::npos) << item << "\n" << help;
    at = found;
  }
  EXPECT_NE(help.find("Judge one operation against the active policy"), std::string::npos);
  EXPECT_NE(help.find("[aliases: --reader-account]"), std::string::npos);
  EXPECT_NE(help.find("[default: ./ostrem-data]"), std::string::npos);
  // Required options are spelled out in the usage line, while the optional ones are summed up as
  // [OPTIONS].
  EXPECT_NE(help.find("Usage: ostrem-enforcer eval [OPTIONS] --surface <SURFACE> --path <PATH>"),
            std::string::npos);
  std::string top = std::get<Exit>(run("help")).out;
  for (auto line : {"Print the in-force posture",
                    "Recompute the event-log hash chain and check it against the high-water mark"}) {
    EXPECT_NE(top.find(line), std::string::npos) << line;
  }
}

// Swapped letters (`stauts`) and a dropped one (`--surfce`) both lead to the intended name in
// quotes. `--data x status` has nothing misspelled, so its hint is about position instead, and a
// number out of range is answered with the permitted range.
TEST(Cli, SuggestionsForMistypedNames) {
  struct Case {
    std::string_view line;
    std::string_view hint;
  };
  for (const Case& c : {Case{"stauts", "'status'"}, Case{"verify-lgo", "'verify-log'"},
                        Case{"eval --surfce exec --path x", "'--surface'"},
                        Case{"watch --replya f", "'--replay'"},
                        Case{"--data x status", "after the subcommand"}}) {
    std::string err = std::get<Exit>(run(c.line)).err;
    EXPECT_NE(err.find(c.hint), std::string::npos) << c.line << "\n" << err;
  }
  EXPECT_NE(std::get<Exit>(run("status --retain-days 36501")).err.find("1 to 36500"),
            std::string::npos);
}

TEST(Cli, ParsedValues) {
  // One line covers both ways of attaching a value (`--data=/d` and `--inbox /i`), the alias of
  // --reader-group, the upper limit of --retain-days, a rotation size of 0 and leading zeros,
  // where 007 becomes 7.
  auto r = run(
      "status --data=/d --inbox /i --trust-dir /t --max-log-bytes 0 --retain-days 36500 "
      "--retain-bytes 007 --reader-account grp");
  ASSERT_TRUE(std::holds_alternative<Cmd>(r));
  const Common& c = common_of(std::get<Cmd>(r));
  EXPECT_TRUE(std::holds_alternative<Status>(std::get<Cmd>(r)));
  EXPECT_EQ(c.data, "/d");
  EXPECT_EQ(c.inbox, "/i");
  EXPECT_EQ(c.trust_dir, "/t");
  EXPECT_EQ(c.max_log_bytes, 0u);
  EXPECT_EQ(c.retain_days, 36500u);
  EXPECT_EQ(c.retain_bytes, 7u);
  EXPECT_EQ(c.reader_group, "grp");

  auto d = std::get<Cmd>(run("run"));
  // The qualifier is needed: inside a test body a bare `Run` would find the member function of
  // testing::Test before the command struct.
  EXPECT_TRUE(std::holds_alternative<cli::Run>(d));
  EXPECT_EQ(common_of(d).data, "./ostrem-data");
  EXPECT_EQ(common_of(d).inbox, "./ostrem-inbox");
  EXPECT_FALSE(common_of(d).trust_dir || common_of(d).max_log_bytes || common_of(d).retain_days ||
               common_of(d).retain_bytes || common_of(d).reader_group);

  // Text values arrive as typed. Neither the upper-case surface here nor the unknown `both` below
  // is changed or refused by the parser.
  auto e = std::get<Eval>(std::get<Cmd>(run("eval --surface EXEC --path /bin/ls --hash ab "
                                              "--publisher P --assume-verified")));
  EXPECT_EQ(e.surface, "EXEC");
  EXPECT_EQ(e.path, "/bin/ls");
  EXPECT_EQ(e.hash, "ab");
  EXPECT_EQ(e.publisher, "P");
  EXPECT_TRUE(e.assume_verified);
  auto e2 = std::get<Eval>(std::get<Cmd>(run("eval --surface both --path x")));
  EXPECT_FALSE(e2.hash || e2.publisher || e2.assume_verified);

  // The largest number accepted, 2^64 - 1, is one below the value that the usage-error cases
  // refuse.
  auto w = std::get<Watch>(std::get<Cmd>(run("watch --replay r.jsonl --max 18446744073709551615")));
  EXPECT_EQ(w.replay, "r.jsonl");
  EXPECT_EQ(w.max, UINT64_MAX);
  EXPECT_FALSE(std::get<Watch>(std::get<Cmd>(run("watch"))).max);

  auto u = std::get<StageUpdate>(std::get<Cmd>(run("stage-update --artifact a.pkg")));
  EXPECT_EQ(u.artifact, "a.pkg");
  EXPECT_EQ(u.installed_version, 0u);
  EXPECT_TRUE(std::holds_alternative<VerifyLog>(std::get<Cmd>(run("verify-log"))));
}

// The directory part is dropped. With the program path as the only argument the help lands in
// `err`, which is why it is searched there.
TEST(Cli, ProgramNameIsTheFileNameOfTheFirstArgument) {
  std::vector<std::string> args = {"./bin/oe"};
  EXPECT_NE(std::get<Exit>(parse(args, plain())).err.find("Usage: oe <COMMAND>"), std::string::npos);
}

// The rows fix which variable wins. NO_COLOR=1 beats even CLICOLOR_FORCE=1, which in turn gives
// colour without a terminal and in spite of CLICOLOR=0. On a terminal a missing or `dumb` TERM
// means no colour, unless CI or CLICOLOR=1 turns it on.
TEST(Cli, ColourChoice) {
  struct Case {
    bool tty;
    std::map<std::string, std::string> env;
    bool colour;
  };
  const Case cases[] = {
      {true, {{"TERM", "xterm"}}, true},
      {true, {}, false},
      {true, {{"TERM", "dumb"}}, false},
      {true, {{"TERM", "dumb"}, {"CI", "true"}}, true},
      {true, {{"CLICOLOR", "1"}}, true},
      {true, {{"TERM", "xterm"}, {"CLICOLOR", "0"}}, false},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", "1"}}, false},
      {true, {{"TERM", "xterm"}, {"NO_COLOR", ""}}, true},
      {false, {{"TERM", "xterm"}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}}, true},
      {false, {{"CLICOLOR_FORCE", "0"}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
      {false, {{"CLICOLOR_FORCE", "1"}, {"CLICOLOR", "0"}}, true},
  };
  for (const Case& c : cases) {
    Terminal t{c.tty, c.tty, [&](const char* name) -> std::optional<std::string> {
                 auto it = c.env.find(name);
                 if (it == c.env.end()) return std::nullopt;
                 return it->second;
               }};
    EXPECT_EQ(colour_for(c.tty, t), c.colour);
    // The same terminal then goes through a real help call, so the printed text has to agree with
    // colour_for(); the escape character that starts colour sequences is the evidence.
    std::string help = std::get<Exit>(run("help", t)).out;
    EXPECT_EQ(help.find('\x1b') != std::string::npos, c.colour);
  }
}

}  // namespace
}  // namespace ostrem_enforcer::cli
