// The administrator's tool's command line as a user meets it: exit statuses, which stream each
// text goes to, usage errors that run no body, and the parsed values.

#include <gtest/gtest.h>

#include "ctl/cli.hpp"
#include "testing/support.hpp"

namespace ostrem_tests {
namespace {

// Checks the command line at two levels. Most tests start the built program through ctl() and
// compare its exit status, standard output and standard error. The tests of parsed values call the
// parser inside the test process through parsed(), which turns a word list into the variant
// holding the chosen subcommand. Policies and other input files live in a temporary directory made
// by the test that needs them.
const std::string kBin = OSTREM_CTL_BIN;

// Takes the list by value because the program path is inserted at its front. Callers give only the
// words after the program name, and an empty list runs the tool with no arguments at all.
Output ctl(std::vector<std::string> args) {
  args.insert(args.begin(), kBin);
  return run(args);
}

// Every case runs the real program; a usage error must run no body, which the "not built yet"
// text of an unbuilt body or a body's own failure would show on standard error.
TEST(CtlCli, StatusesAndStreams) {
  // Standard output is checked only for being empty or not, and standard error only for containing
  // a piece of text. Exact texts are compared after the loop.
  struct Case {
    std::vector<std::string> args;
    int status;
    bool out;         // standard output non-empty
    std::string err;  // a piece of standard error ("" for none at all)
  };
  // The rows keep one pattern: status 0 goes with text on standard output and a silent standard
  // error, and status 2 with the reverse. Status 1 does not occur, since it would mean that a body
  // ran and failed. The two large numbers sit just past their types: 18446744073709551616 is
  // UINT64_MAX + 1, and 9223372036854775808 is INT64_MAX + 1.
  const Case cases[] = {
      {{}, 2, false, "Usage: ostrem-ctl <COMMAND>"},
      {{"--version"}, 0, true, ""},
      {{"-V"}, 0, true, ""},
      {{"--help"}, 0, true, ""},
      {{"help"}, 0, true, ""},
      {{"help", "fleet"}, 0, true, ""},
      {{"fleet", "--help"}, 0, true, ""},
      {{"help", "nosuch"}, 2, false, "unrecognized subcommand 'nosuch'"},
      {{"help", "fleet", "extra"}, 2, false, "unexpected argument 'extra'"},
      {{"stauts"}, 2, false, "a similar subcommand exists: 'status'"},
      {{"status", "--dat", "x"}, 2, false, "a similar option exists: '--data'"},
      {{"--data", "x", "status"}, 2, false, "as in 'ostrem-ctl status --data ...'"},
      // The hint names the subcommand given when it takes the option, else one that does.
      {{"--json", "validate", "x"}, 2, false, "as in 'ostrem-ctl validate --json ...'"},
      {{"--json", "serve"}, 2, false, "as in 'ostrem-ctl report --json ...'"},
      {{"--format", "json", "report"}, 2, false, "as in 'ostrem-ctl report --format ...'"},
      // The help of `help` itself.
      {{"help", "--help"}, 0, true, ""},
      {{"help", "-h"}, 0, true, ""},
      {{"help", "help"}, 0, true, ""},
      {{"help", "fleet", "-h"}, 0, true, ""},
      {{"help", "-h", "extra"}, 2, false, "unrecognized subcommand 'extra'"},
      {{"help", "help", "fleet"}, 2, false, "unexpected argument 'fleet'"},
      // A subcommand that takes no positional arguments is named.
      {{"status", "--", "--json"},
       2,
       false,
       "unexpected argument '--json'\n\n  the subcommand 'status' takes no positional arguments\n"},
      {{"verify-log", "extra"}, 2, false, "the subcommand 'verify-log' takes no positional"},
      // "--" ends a subcommand's options: before the subcommand it has no place, and it names
      // no option. After `help` it ends help's options, so the word after it is a subcommand.
      {{"--", "validate", "p.json"},
       2,
       false,
       "error: unexpected argument '--'\n\n  '--' belongs after the subcommand, as in "
       "'ostrem-ctl validate -- ...'\n"},
      {{"--", "status"},
       2,
       false,
       "error: unexpected argument '--'\n\nUsage: ostrem-ctl <COMMAND>"},
      {{"--"}, 2, false, "error: unexpected argument '--'\n\nUsage: ostrem-ctl <COMMAND>"},
      {{"help", "--", "validate"}, 0, true, ""},
      {{"help", "--", "-h"}, 2, false, "unrecognized subcommand '-h'"},
      {{"help", "--", "validate", "x"}, 2, false, "unexpected argument 'x'"},
      {{"-x"}, 2, false, "unexpected argument '-x'"},
      // Numbers: plain decimal digits, no sign for unsigned values, no prefix, no overflow.
      {{"mkupdate", "a", "--agent-version", "1", "--version", "-1"}, 2, false, "'-1'"},
      {{"mkupdate", "a", "--agent-version", "1", "--version", "+1"}, 2, false, "'+1'"},
      {{"mkupdate", "a", "--agent-version", "1", "--version", "0x10"}, 2, false, "'0x10'"},
      {{"mkupdate", "a", "--agent-version", "1", "--min-installed", "18446744073709551616"},
       2,
       false,
       "too large"},
      {{"mkupdate", "a", "--agent-version", "1", "--not-before", "9223372036854775808"},
       2,
       false,
       "out of range"},
      {{"mkupdate", "a", "--agent-version", "1", "--not-after", "1e3"}, 2, false, "'1e3'"},
      {{"fleet", "--fleet", "f", "--stale-after", "--5"}, 2, false, "--stale-after"},
      // Every flag and every non-list option given twice.
      {{"status", "--json", "--json"}, 2, false, "cannot be given more than once"},
      {{"status", "--data", "a", "--data", "b"}, 2, false, "cannot be given more than once"},
      {{"fleet", "--fleet", "f", "--q", "a", "--q", "b"}, 2, false, "more than once"},
      {{"wdac", "--enforce", "--enforce"}, 2, false, "more than once"},
      // A flag takes no value in any form.
      {{"status", "--json=false"}, 2, false, "the option '--json' takes no value"},
      {{"status", "--json=true"}, 2, false, "the option '--json' takes no value"},
      {{"verify-log", "--trust-base=1"}, 2, false, "takes no value"},
      {{"explain", "p", "--path", "/x", "--publisher-verified=true"}, 2, false, "takes no value"},
      // Value lists.
      {{"fleet", "--fleet", "f", "--stale", "yes"}, 2, false, "true, false"},
      {{"fleet", "--fleet", "f", "--stale", "1"}, 2, false, "'1'"},
      {{"fleet", "--fleet", "f", "--state", "bad"},
       2,
       false,
       "enforcing, attention, integrity, uninit"},
      {{"fleet", "--fleet", "f", "--platform", "bsd"}, 2, false, "windows, linux, macos, unknown"},
      {{"report", "--format", "xml"}, 2, false, "text, json, markdown"},
      {{"report", "--json", "--format", "text"}, 2, false, "cannot be used with"},
      {{"report", "--format=json", "--json"}, 2, false, "cannot be used with"},
      // Required arguments.
      {{"explain", "p"}, 2, false, "'--path <PATH>'"},
      {{"mkupdate", "a"}, 2, false, "'--agent-version <AGENT_VERSION>'"},
      {{"validate"}, 2, false, "'<INPUT>'"},
      {{"diff", "a"}, 2, false, "'<NEW>'"},
      {{"fleet"}, 2, false, "'--fleet <FLEET>'"},
      {{"validate", "a", "b"}, 2, false, "unexpected argument 'b'"},
      {{"status", "extra"}, 2, false, "unexpected argument 'extra'"},
      {{"explain", "p", "--path", "/opt/\xff"}, 2, false, "invalid UTF-8"},
  };
  for (const Case& c : cases) {
    Output o = ctl(c.args);
    // The printed argument list goes into each failure message, because the loop would otherwise
    // not tell which row failed.
    std::string line = testing::PrintToString(c.args);
    EXPECT_EQ(o.status, c.status) << line << "\n" << o.err;
    EXPECT_EQ(!o.out.empty(), c.out) << line << "\n" << o.out;
    // Needs its own branch: find("") matches at position 0 of any string, so the search below
    // would pass even when unexpected text was printed.
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "") << line;
    } else {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << line << "\n" << o.err;
    }
    // Capitals matter here. The parser's messages begin with "error:" while a failing body reports
    // "Error:", so a capital E in a usage error shows that a body was run.
    if (c.status == 2) {
      EXPECT_EQ(o.err.find("Error:"), std::string::npos) << line << "\n" << o.err;
    }
  }
  // Compared in full with the version number, so a new version of the tool has to change both
  // lines.
  EXPECT_EQ(ctl({"--version"}).out, "ostrem-ctl 0.0.2\n");
  EXPECT_EQ(ctl({"-V"}).out, "ostrem-ctl 0.0.2\n");
  std::string top = ctl({"help"}).out;
  EXPECT_NE(top.find("Exit status: 0 success, 1 failure (unreadable input, failed check, ERROR "
                     "finding), 2 usage error."),
            std::string::npos)
      << top;
  std::string fleet = ctl({"help", "fleet"}).out;
  EXPECT_NE(fleet.find("--stale-after <STALE_AFTER>"), std::string::npos) << fleet;
  // All three ways to ask for a subcommand's help must give the same bytes, so the text needs
  // checking only once, above.
  EXPECT_EQ(fleet, ctl({"fleet", "--help"}).out);
  EXPECT_EQ(fleet, ctl({"help", "fleet", "--help"}).out);
  std::string help = ctl({"help", "--help"}).out;
  EXPECT_EQ(help,
            "Print this message or the help of the given subcommand(s)\n\n"
            "Usage: ostrem-ctl help [COMMAND]\n\n"
            "Arguments:\n  [COMMAND]  The subcommand whose help to print\n\n"
            "Options:\n  -h, --help  Print help\n");
  EXPECT_EQ(help, ctl({"help", "-h"}).out);
  EXPECT_EQ(help, ctl({"help", "help"}).out);
  // The "--" after help is dropped and the next word is still looked up as a subcommand.
  EXPECT_EQ(ctl({"help", "--", "validate"}).out, ctl({"validate", "--help"}).out);
  // A known option where it does not belong is no misspelling of itself, and "--" is no
  // misspelling of any option.
  for (auto args : std::vector<std::vector<std::string>>{{"help", "fleet", "--json"},
                                                         {"status", "--", "--json"},
                                                         {"--", "validate", "p.json"},
                                                         {"--", "status"},
                                                         {"--"},
                                                         {"help", "--", "--"},
                                                         {"status", "--", "--"}}) {
    // These rows check only that no spelling hint appears. For example, {"status", "--", "--json"}
    // fails because --json is positional there, and suggesting '--json' in its place would send
    // the user in a circle.
    Output o = ctl(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.find("a similar option exists"), std::string::npos) << o.err;
  }
}

// Puts a full path in the first place, as a started program would see it. The parser is handed the
// program name along with the words, so leaving it out would make the first real word take its
// place.
std::vector<std::string> argv_of(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/ostrem-ctl");
  return words;
}

// Parses in this process and returns the subcommand. If the words are a usage error the result
// holds another alternative: the EXPECT records that, and std::get then throws, which ends the
// calling test. Use it only for words that should parse.
ostrem_ctl::cli::Cmd parsed(std::vector<std::string> words) {
  auto r = ostrem_ctl::cli::parse(argv_of(std::move(words)), {});
  EXPECT_TRUE(std::holds_alternative<ostrem_ctl::cli::Cli>(r));
  return std::get<ostrem_ctl::cli::Cli>(r).cmd;
}

TEST(CtlCli, ParsedValuesAndDefaults) {
  using namespace ostrem_ctl::cli;
  // Mixes the forms "--opt=value" and "--opt value" in one call, so both must end in the same
  // fields. The capital in "Ab" must also survive, since the parser is not to fold the case of the
  // query.
  auto f = std::get<Fleet>(parsed({"fleet", "--fleet", "r", "--stale-after=-5", "--stale", "false",
                                   "--state", "uninit", "--platform", "macos", "--q", "Ab"}));
  EXPECT_EQ(f.fleet, "r");
  EXPECT_EQ(f.stale_after, -5);
  EXPECT_EQ(f.stale, false);
  EXPECT_EQ(f.state, "uninit");
  EXPECT_EQ(f.platform, "macos");
  EXPECT_EQ(f.q, "Ab");
  // A negative number as a separate word is taken as the option's value although it begins with a
  // dash. Only a real number gets this far: the table above shows "--5" refused for the same
  // option.
  EXPECT_EQ(std::get<Fleet>(parsed({"fleet", "--fleet", "r", "--stale-after", "-5"})).stale_after,
            -5);
  auto bare = std::get<Fleet>(parsed({"fleet", "--fleet", "r"}));
  EXPECT_EQ(bare.stale_after, 86400);
  // None of these options was given, so every operand must test as false. One that gained a
  // default value would fail here.
  EXPECT_FALSE(bare.stale || bare.state || bare.platform || bare.q || bare.anchors || bare.json);

  auto s = std::get<Serve>(parsed(
      {"serve", "--allow-host", "b.example", "--allow-host=a.example", "--allow-host", "c"}));
  // A repeatable option collects its values in the order given, neither sorted nor reduced to the
  // last one: b.example stays ahead of a.example.
  EXPECT_EQ(s.allow_hosts, (std::vector<std::string>{"b.example", "a.example", "c"}));
  EXPECT_EQ(s.addr, "127.0.0.1:8750");
  EXPECT_EQ(s.data, "./ostrem-data");
  // The flag between the two --resolve options must not break the list or be taken as a path.
  auto w = std::get<Wdac>(parsed({"wdac", "--resolve", "z", "--enforce", "--resolve", "a"}));
  EXPECT_EQ(w.resolve, (std::vector<Path>{"z", "a"}));
  EXPECT_TRUE(w.enforce);
  EXPECT_FALSE(w.os_allow || w.merge_baseline);

  auto m = std::get<MkUpdate>(parsed({"mkupdate", "art", "--agent-version", "1.5.0"}));
  EXPECT_EQ(m.artifact, "art");
  EXPECT_EQ(m.version, 1u);
  EXPECT_EQ(m.min_installed, 0u);
  EXPECT_EQ(m.package_id, "ostrem-agent");
  EXPECT_FALSE(m.not_before || m.not_after || m.os || m.arch || m.out);
  // The extreme values that still fit: the largest unsigned, the smallest signed, and a number
  // with leading zeros, which is accepted and read as 7. The table of usage errors holds the
  // values one step further.
  auto m2 = std::get<MkUpdate>(
      parsed({"mkupdate", "art", "--agent-version", "2", "--version", "18446744073709551615",
              "--not-before", "-9223372036854775808", "--not-after", "007"}));
  EXPECT_EQ(m2.version, UINT64_MAX);
  EXPECT_EQ(m2.not_before, INT64_MIN);
  EXPECT_EQ(m2.not_after, 7);

  auto e = std::get<Explain>(parsed({"explain", "p.json", "--path", "/bin/ls"}));
  EXPECT_EQ(e.surface, "exec");
  EXPECT_EQ(e.input, "p.json");
  // --json and --format json end in the same field, so the code behind report needs to look only
  // at format. Giving both is refused in the table above.
  auto r = std::get<Report>(parsed({"report", "--json"}));
  EXPECT_EQ(r.format, Format::Json);
  EXPECT_EQ(std::get<Report>(parsed({"report", "--format", "markdown"})).format, Format::Markdown);
  EXPECT_EQ(std::get<Report>(parsed({"report"})).format, Format::Text);
  // The option stands ahead of both paths and must not shift them: the first positional is the old
  // policy and the second the new one.
  auto d = std::get<Diff>(parsed({"diff", "--json", "old.json", "new.json"}));
  EXPECT_EQ(d.old_path, "old.json");
  EXPECT_EQ(d.new_path, "new.json");
  EXPECT_TRUE(d.json);
  // Paths are raw bytes.
  EXPECT_EQ(std::get<Validate>(parsed({"validate", "/tmp/\xff.json"})).input, "/tmp/\xff.json");
}

TEST(CtlCli, ValidateAndDiffStatuses) {
  TempDir dir;
  const std::string good = (dir / "good.json").string();
  const std::string bad = (dir / "bad.json").string();
  // The hash is built as 64 hexadecimal digits, the length of a SHA-256 value, so that the policy
  // is valid and yields no findings.
  write_file(good, R"({"schema":1,"policy_id":"p","version":2,"issued_at":0,"mode":"enforce",
    "default_decision":"deny","rules":[{"id":"a","action":"allow","match":{"hash":")" +
                       std::string(64, 'a') + R"("},"surface":"exec"}]})");
  // An enforcing policy that allows by default and has no rules. It gives exactly one error, which
  // the count and the message below rely on.
  write_file(bad, R"({"schema":1,"policy_id":"p","version":1,"issued_at":0,"mode":"enforce",
    "default_decision":"allow","rules":[]})");
  Output ok = ctl({"validate", good});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("0 error(s), 0 warning(s)"), std::string::npos) << ok.out;

  // The findings go to standard output even when validation fails, so a script can still parse
  // them. The one-line summary goes to standard error and leaves the JSON whole.
  Output failed = ctl({"validate", "--json", bad});
  EXPECT_EQ(failed.status, 1);
  EXPECT_NE(failed.out.find("\"error_count\": 1"), std::string::npos) << failed.out;
  EXPECT_EQ(failed.err, "Error: policy failed validation: 1 error(s) (see findings above)\n");

  // Diff is a report and not a check. Going from deny to allow by default is flagged in the text,
  // yet the status stays 0; only unreadable input, as below, makes it 1.
  Output d = ctl({"diff", good, bad});
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_NE(d.out.find("POSTURE WEAKENED"), std::string::npos) << d.out;
  Output missing = ctl({"diff", (dir / "none").string(), good});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: read " + (dir / "none").string() +
                             "\n\nCaused by:\n    No such file or directory (os error 2)\n");
  // A parser message quoting outside text reaches the terminal sanitised.
  write_file(dir / "esc.json", R"({"\u001b[2J": 1})");
  // The raw string keeps the escape as six characters in the file, and the JSON parser turns it
  // into a real ESC byte inside the key. An error message that quotes the key would carry that
  // byte to the terminal.
  Output esc = ctl({"validate", (dir / "esc.json").string()});
  EXPECT_EQ(esc.status, 1);
  EXPECT_EQ(esc.err.find('\x1b'), std::string::npos) << esc.err;
  // Only the control byte is replaced, by U+FFFD. The harmless rest of the sequence, "[2J", stays
  // readable.
  EXPECT_NE(esc.err.find("\uFFFD[2J"), std::string::npos) << esc.err;
}

// "--" ends the options: every argument after it is positional, even one that begins with '-'.
TEST(CtlCli, DoubleDashEndsTheOptions) {
  TempDir dir;
  const std::string policy = R"({"schema":1,"policy_id":"p","version":2,"issued_at":0,
    "mode":"enforce","default_decision":"deny","rules":[{"id":"a","action":"allow",
    "match":{"hash":")" + std::string(64, 'a') +
                             R"("},"surface":"exec"}]})";
  // Both files hold the same valid policy, under names that look like options, so a successful
  // read shows that the name was taken as a path.
  write_file(dir / "-x.json", policy);
  write_file(dir / "--json", policy);
  RunOptions here;
  // The tool has to run inside the directory. A full path would begin with '/' and the test would
  // no longer have an argument that starts with a dash.
  here.cwd = dir.path();
  auto in_dir = [&](std::vector<std::string> args) {
    args.insert(args.begin(), kBin);
    return run(args, here);
  };

  Output text = in_dir({"validate", "--", "-x.json"});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("0 error(s), 0 warning(s)"), std::string::npos) << text.out;
  // The same word plays two parts depending on its place: ahead of "--" it selects JSON output,
  // and in the next run, after "--", it is the name of the file to read.
  Output json = in_dir({"validate", "--json", "--", "-x.json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_NE(json.out.find("\"error_count\": 0"), std::string::npos) << json.out;
  // The file named "--json", read as text.
  Output named = in_dir({"validate", "--", "--json"});
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_NE(named.out.find("0 error(s), 0 warning(s)"), std::string::npos) << named.out;
  // The first --json is the flag and the last one the new policy's file name, so both meanings
  // occur in one command.
  Output diff = in_dir({"diff", "--json", "--", "-x.json", "--json"});
  EXPECT_EQ(diff.status, 0) << diff.err;
  EXPECT_EQ(diff.out.find("Usage"), std::string::npos) << diff.out;
  // A "--" with nothing behind it is accepted. The positional given before it still counts.
  Output nothing_after = in_dir({"validate", "./-x.json", "--"});
  EXPECT_EQ(nothing_after.status, 0) << nothing_after.err;

  // Status 1 shows that the name passed the parser and failed in the body when the file was
  // opened. A parser that took it for an option would give 2.
  Output missing = in_dir({"validate", "--", "-nope.json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("Error: read -nope.json"), std::string::npos) << missing.err;
  // Words after "--" still count against the number of positionals: validate takes one, so the
  // second is a usage error although the first file exists.
  Output extra = in_dir({"validate", "--", "-x.json", "-y.json"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_NE(extra.err.find("unexpected argument '-y.json'"), std::string::npos) << extra.err;

  // --surface is the input here and sets nothing, so the surface keeps its default.
  auto e = std::get<ostrem_ctl::cli::Explain>(
      parsed({"explain", "--path", "/bin/ls", "--", "--surface"}));
  EXPECT_EQ(e.input, "--surface");
  EXPECT_EQ(e.surface, "exec");
}

}  // namespace
}  // namespace ostrem_tests
