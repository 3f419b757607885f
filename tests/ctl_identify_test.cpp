// identify, mkupdate and wdac through the real administrator's tool: which stream each text goes
// to, the exit statuses, and the failure reports.

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace ostrem_tests {
namespace {

// Runs the built tool on small files in a temporary directory and compares its output with texts
// put together from the file's path, size and digest. The digest comes from a separate system
// program, so the tool's hashing is checked against another implementation. Successful runs, runs
// that write a file and refused runs are told apart by which of the two streams stays empty.
const std::string kBin = OSTREM_CTL_BIN;

Output ctl(std::vector<std::string> args) {
  args.insert(args.begin(), kBin);
  return run(args);
}

// Keeps the first 64 characters, the digest in hexadecimal, and drops the file name that follows.
// If the program is absent the result is too short, and the comparisons in the tests fail.
std::string sha256sum(const std::filesystem::path& path) {
  return run({"/usr/bin/sha256sum", path.string()}).out.substr(0, 64);
}

TEST(CtlIdentify, TextJsonAndFailure) {
  TempDir dir;
  // The literal is split because a hex escape takes in every hex digit after it, so "\x7FELF"
  // would swallow the E. The content is one byte plus the twelve of "ELF and more", the 13 bytes
  // expected below.
  write_file(dir / "tool",
             "\x7F"
             "ELF and more");
  const std::string path = (dir / "tool").string();
  const std::string sum = sha256sum(dir / "tool");

  auto text = ctl({"identify", path});
  EXPECT_EQ(text.status, 0) << text.err;
  // A file without a publisher shows an en dash in the text form and null in the JSON form.
  EXPECT_EQ(text.out, "path       " + path + "\nsha256     " + sum +
                          "\nsize       13 bytes\nkind       elf\npublisher  \u2013\n");
  EXPECT_EQ(text.err, "");

  auto json = ctl({"identify", "--json", path});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"path\": \"" + path + "\",\n  \"sha256\": \"" + sum +
                          "\",\n  \"size\": 13,\n  \"kind\": \"elf\",\n  \"publisher\": null\n}\n");

  auto missing = ctl({"identify", (dir / "missing").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: identify " + (dir / "missing").string() +
                             "\n\nCaused by:\n    No such file or directory (os error 2)\n");
}

TEST(CtlMkUpdate, StdoutOutFileAndRefusal) {
  TempDir dir;
  write_file(dir / "agent.pkg", "artifact bytes");
  const std::string artifact = (dir / "agent.pkg").string();
  const std::string sum = sha256sum(dir / "agent.pkg");

  // Without --out the JSON itself goes to standard output and nothing to standard error, so the
  // output can be piped.
  auto printed =
      ctl({"mkupdate", artifact, "--agent-version", "1.5.0", "--os", "linux", "--arch", "x86_64"});
  EXPECT_EQ(printed.status, 0) << printed.err;
  EXPECT_EQ(printed.err, "");
  EXPECT_TRUE(printed.out.starts_with("{\n  \"schema\": 1,\n  \"package_id\": \"ostrem-agent\""))
      << printed.out;
  EXPECT_TRUE(printed.out.ends_with("\n  \"min_installed_version\": 0\n}\n")) << printed.out;

  const std::string out = (dir / "update.json").string();
  auto written = ctl({"mkupdate", artifact, "--agent-version", "1.5.0", "--os", "windows", "--arch",
                      "x86", "--version", "4", "--out", out});
  EXPECT_EQ(written.status, 0) << written.err;
  // With --out the JSON goes to the file and the note for the user to standard error, leaving
  // standard output empty.
  EXPECT_EQ(written.out, "");
  EXPECT_EQ(written.err, "wrote " + out + " - sha256 " + sum +
                             " (14 bytes) for windows/x86 v4.\nSign with: ostrem-sign update "
                             "--key <key> --input " +
                             out + " --output inbox/update.ozb\n");
  // The file lacks the final newline that the printed form has; apart from that the two must be
  // equal byte for byte. This also needs the output to be the same on each run.
  EXPECT_EQ(read_file(out) + "\n", ctl({"mkupdate", artifact, "--agent-version", "1.5.0", "--os",
                                        "windows", "--arch", "x86", "--version", "4"})
                                       .out);

  // Two things are wrong here, the missing artifact and the spelling of the system name. The
  // report names the second, so the options are checked before the artifact is read, and no output
  // file may be left behind.
  auto refused = ctl({"mkupdate", (dir / "missing").string(), "--agent-version", "1", "--os",
                      "MacOS", "--out", (dir / "never.json").string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "Error: unknown --os \"MacOS\" (expected linux, macos, or windows)\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "never.json"));
}

TEST(CtlWdac, MissingDataDirectory) {
  TempDir dir;
  auto r = ctl({"wdac", "--data", (dir / "nope").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: data dir " + (dir / "nope").string() + " does not exist\n");
}

}  // namespace
}  // namespace ostrem_tests
