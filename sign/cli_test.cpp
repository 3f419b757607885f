/*
 * Exercises the command line through the public parse function. Command lines are written as one
 * string, split into words and parsed with a fixed terminal description; the result is either an
 * Exit, checked for status and texts, or a Cmd, checked field by field. Where a test calls
 * std::get directly, an unexpected outcome throws and fails that test.
 */
#include "sign/cli.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include <fmt/format.h>

namespace ostrem_sign::cli {
namespace {

// Both switches are off and the lookup answers nullopt for every name, so results do not depend on
// where the tests run.
Terminal plain() {
  return Terminal{false, false, [](const char*) { return std::nullopt; }};
}

// Puts a program path first because parse expects one in args[0], then splits on whitespace with
// no quoting. An empty line gives the program path alone. Arguments with unusual bytes are pushed
// by the tests themselves.
std::vector<std::string> words(std::string_view line) {
  std::vector<std::string> args = {"/opt/bin/ostrem-sign"};
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) args.push_back(w);
  return args;
}

std::variant<Cmd, Exit> run(std::string_view line) { return parse(words(line), plain()); }

TEST(SignCli, UsageErrorsExitTwoOnStandardError) {
  struct Case {
    std::string_view line;
    std::string_view says;  // a piece of the message
  };
  // The rows go from missing required options through misspelled names, missing or repeated values
  // and misplaced arguments to bad help topics. A near miss such as "kegen" must bring a
  // suggestion, while "nothing-like-it" need only be reported as unrecognized.
  const Case cases[] = {
      {"keygen", "the required option '--out <OUT>' was not given"},
      {"policy --key k --input i", "'--output <OUTPUT>'"},
      {"update --key k --output o", "'--input <INPUT>'"},
      {"release --input i --output o", "'--key <KEY>'"},
      {"verify-release --input b", "'--anchor <ANCHOR>'"},
      {"inspect", "'--input <INPUT>'"},
      {"kegen --out x", "a similar subcommand exists: 'keygen'"},
      {"verify-relase", "'verify-release'"},
      {"nothing-like-it", "unrecognized subcommand 'nothing-like-it'"},
      {"keygen --out", "a value is required for '--out <OUT>'"},
      {"keygen --out a --out b", "'--out <OUT>' cannot be given more than once"},
      {"release --key k --input i --output o --version 1 --version 2", "more than once"},
      {"keygen --otu x", "a similar option exists: '--out'"},
      {"keygen --out x extra", "no positional arguments"},
      {"keygen --version", "unexpected argument '--version'"},
      {"inspect --input a --version", "unexpected argument '--version'"},
      {"--out x keygen", "options belong after the subcommand"},
      {"verify-release --anchor a --input b --ignore-missing", "'--ignore-missing'"},
      {"verify-release --anchor a --input b --ignore-missing=true --require x", "takes no value"},
      {"verify-release --anchor a --input b --require x y", "unexpected argument 'y'"},
      {"-x", "unexpected argument '-x'"},
      {"help nosuch", "unrecognized subcommand 'nosuch'"},
      {"help keygen extra", "unexpected argument 'extra'"},
  };
  for (const Case& c : cases) {
    auto r = run(c.line);
    // Must stop the test here, since std::get below would throw if the line had parsed into a
    // command.
    ASSERT_TRUE(std::holds_alternative<Exit>(r)) << c.line;
    const Exit& e = std::get<Exit>(r);
    EXPECT_EQ(e.status, 2) << c.line;
    EXPECT_TRUE(e.out.empty()) << c.line;
    // Only a fragment is matched, so the wording around it may change without touching the table.
    EXPECT_NE(e.err.find(c.says), std::string::npos) << c.line << "\n" << e.err;
    EXPECT_NE(e.err.find("Usage: ostrem-sign"), std::string::npos) << c.line;
  }
}

TEST(SignCli, TextValuesMustBeUtf8PathsNeedNot) {
  for (std::string_view opt : {"--require", "--min-version"}) {
    // This line is valid by itself, so the value added below is the sole cause of the error. A
    // second --require is fine because that option is repeatable.
    auto args = words("verify-release --anchor a --input b --require ok");
    args.push_back(std::string(opt));
    // The byte 0xff cannot occur anywhere in UTF-8.
    args.push_back("v\xff");
    auto e = std::get<Exit>(parse(args, plain()));
    EXPECT_EQ(e.status, 2) << opt;
    EXPECT_NE(e.err.find("invalid UTF-8"), std::string::npos) << e.err;
  }
  auto args = words("release --key k --input i --output o --version");
  args.push_back("1.2.3\xc0");
  EXPECT_EQ(std::get<Exit>(parse(args, plain())).status, 2);

  auto raw = words("keygen --out");
  // The same kind of bytes is accepted in a path, and the comparison on native() shows that they
  // arrive unchanged.
  raw.push_back("/tmp/\xff\xfe");
  auto k = std::get<Keygen>(std::get<Cmd>(parse(raw, plain())));
  EXPECT_EQ(k.out.native(), "/tmp/\xff\xfe");
}

TEST(SignCli, HelpAndVersion) {
  // With no arguments the usage text is an error: status 2 on standard error. Help that was asked
  // for, as in the loop below, goes to standard output with status 0.
  auto none = std::get<Exit>(run(""));
  EXPECT_EQ(none.status, 2);
  EXPECT_TRUE(none.out.empty());
  EXPECT_NE(none.err.find("Usage: ostrem-sign <COMMAND>"), std::string::npos);

  for (std::string_view line : {"--help", "-h", "help", "help help", "help keygen", "keygen --help",
                                "verify-release -h", "--version", "-V"}) {
    auto e = std::get<Exit>(run(line));
    EXPECT_EQ(e.status, 0) << line;
    EXPECT_FALSE(e.out.empty()) << line;
    EXPECT_TRUE(e.err.empty()) << line;
  }
  EXPECT_EQ(std::get<Exit>(run("--version")).out, "ostrem-sign 0.0.2\n");
  EXPECT_EQ(std::get<Exit>(run("-V")).out, "ostrem-sign 0.0.2\n");

  // The subcommands in order, then help.
  std::string top = std::get<Exit>(run("help")).out;
  // Each search starts where the last name was found, so a name listed too early is missed. The
  // line break and indent in the pattern keep "verify-release" from passing for "release".
  size_t at = 0;
  for (std::string_view name :
       {"keygen ", "policy ", "update ", "release ", "verify-release ", "inspect ", "help "}) {
    size_t found = top.find(fmt::format("\n  {}", name), at);
    // Stops before npos could become the next starting position.
    ASSERT_NE(found, std::string::npos) << name << "\n" << top;
    at = found;
  }
  EXPECT_NE(top.find("Print this message or the help of the given subcommand(s)"),
            std::string::npos);

  // Required options are spelled out in the usage line, while optional ones are folded into
  // [OPTIONS].
  std::string verify = std::get<Exit>(run("help verify-release")).out;
  for (std::string_view piece :
       {"Usage: ostrem-sign verify-release [OPTIONS] --anchor <ANCHOR> --input <INPUT>",
        "--dir <DIR>", "--require <REQUIRE>", "--min-version <MIN_VERSION>", "--ignore-missing",
        "The signer's 32-byte public key (`signing.pub`)"}) {
    EXPECT_NE(verify.find(piece), std::string::npos) << piece << "\n" << verify;
  }
  std::string keygen = std::get<Exit>(run("keygen -h")).out;
  // The line break right after <OUT> proves that no [OPTIONS] appears for a subcommand without
  // optional ones.
  EXPECT_NE(keygen.find("Usage: ostrem-sign keygen --out <OUT>\n"), std::string::npos) << keygen;
  EXPECT_NE(std::get<Exit>(run("release -h")).out.find("[default: 0.0.2]"), std::string::npos);
}

TEST(SignCli, ParsedValues) {
  EXPECT_EQ(std::get<Keygen>(std::get<Cmd>(run("keygen --out=/k"))).out, "/k");

  // The options come in reverse order to show that fields are filled by name, not by position.
  auto p = std::get<Policy>(std::get<Cmd>(run("policy --output o --input i --key k")));
  EXPECT_EQ(p.key, "k");
  EXPECT_EQ(p.input, "i");
  EXPECT_EQ(p.output, "o");
  // Update has the same fields as Policy, so the alternative held is what matters here.
  EXPECT_TRUE(
      std::holds_alternative<Update>(std::get<Cmd>(run("update --key k --input i --output o"))));

  // release's own --version is not the program's version flag.
  EXPECT_EQ(std::get<Release>(std::get<Cmd>(run("release --key k --input i --output o"))).version,
            "0.0.2");
  // The leading zero survives: the parser keeps the version as text and does not judge its form.
  EXPECT_EQ(
      std::get<Release>(std::get<Cmd>(run("release --version 01.2.3 --key k --input i --output o")))
          .version,
      "01.2.3");

  // Mixes the separate and the joined value forms. The names are given as b, then a, so a sorted
  // list would fail the order check below.
  auto v = std::get<VerifyRelease>(std::get<Cmd>(
      run("verify-release --anchor a.pub --input m.ozb --require b --require=a --min-version 1.0.0 "
          "--ignore-missing --dir d")));
  EXPECT_EQ(v.anchor, "a.pub");
  EXPECT_EQ(v.input, "m.ozb");
  EXPECT_EQ(v.dir, std::optional<Path>("d"));
  EXPECT_EQ(v.require, (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(v.min_version, "1.0.0");
  EXPECT_TRUE(v.ignore_missing);

  auto bare = std::get<VerifyRelease>(std::get<Cmd>(run("verify-release --anchor a --input m")));
  // Omitted options must stay empty, not turn into an empty path or text.
  EXPECT_FALSE(bare.dir || bare.min_version || bare.ignore_missing);
  EXPECT_TRUE(bare.require.empty());
  EXPECT_EQ(std::get<Inspect>(std::get<Cmd>(run("inspect --input b.ozb"))).input, "b.ozb");
}

}  // namespace
}  // namespace ostrem_sign::cli
