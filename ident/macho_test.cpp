/*
 * Runs the code-signing launcher and the team check against small shell scripts in place of the
 * real tool, so that each test dictates the exit status, the standard error and the delay. A
 * script records its process id and arguments before it runs the test's own body. Afterwards a
 * test can therefore read what was passed, or see that nothing was started. The launcher must also
 * leave no child behind, which is checked for the whole test process and so relies on no other
 * child running at that time.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>

#include "ident/publisher.hpp"
#include "ident/testing.hpp"

using namespace std::chrono_literals;
using namespace ostrem_ident;
using namespace ostrem_ident::testing;

namespace {

// A fake code-signing tool in a temporary directory. It records its arguments (NUL-separated)
// and its process id, then runs `body`.
class FakeTool {
 public:
  explicit FakeTool(const std::string& body) {
    // Both records are written before `body`, so they exist even when the body kills the shell or
    // replaces it with exec. The directory stands in single quotes in the script, so its path must
    // not contain one.
    write_file(program(),
               "#!/bin/sh\n"
               "echo $$ > '" +
                   dir_ / "pid" +
                   "'\n"
                   "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                   dir_ / "argv" + "'\n" + body + "\n",
               0755);
    // The launcher only requires a regular file here, and the scripts never read it.
    write_file(dir_ / "target", std::string("\xCF\xFA\xED\xFE"));
  }
  std::string program() const { return dir_ / "codesign"; }
  std::string target() const { return dir_ / "target"; }
  std::string path(const std::string& name) const { return dir_ / name; }
  // The redirection creates the argv file even for an empty argument list, so its presence shows
  // that the script ran.
  bool started() const { return ::access((dir_ / "argv").c_str(), F_OK) == 0; }
  // Splitting at the NUL that ends each argument keeps spaces, quotes and newlines inside an
  // argument intact.
  std::vector<std::string> argv() const {
    auto bytes = read_file(dir_ / "argv");
    std::vector<std::string> out;
    std::string cur;
    for (uint8_t b : bytes) {
      if (b == 0) {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(static_cast<char>(b));
      }
    }
    return out;
  }
  pid_t pid() const {
    auto b = read_file(dir_ / "pid");
    return static_cast<pid_t>(std::stol(std::string(b.begin(), b.end())));
  }

 private:
  TempDir dir_;
};

// No child of this process is left, running or as a zombie.
bool no_children() {
  int st;
  // With WNOHANG a running child gives 0 and a zombie gives its id; only -1 with ECHILD means that
  // there is none. A zombie found here is reaped by the call, so a second call could no longer
  // report it.
  return ::waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

const std::string kTeam = "ABCDE12345";
// Mixed case on purpose: the requirement must carry the digits in lower case.
const std::string kHash40 = "0123456789ABCDEF0123456789abcdef01234567";

}  // namespace

TEST(Codesign, DisplayQueryArgumentsAndText) {
  FakeTool tool("printf 'Executable=x\\nAuthority=Someone\\n' >&2; echo stdout-is-discarded");
  auto out = macho::display_query(tool.target(), tool.program());
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->text, "Executable=x\nAuthority=Someone\n");
  EXPECT_EQ(tool.argv(), (std::vector<std::string>{"-dv", "--verbose=2", "--", tool.target()}));
  EXPECT_TRUE(no_children());
}

TEST(Codesign, LauncherOutcomes) {
  struct Case {
    std::string body;
    // A failing exit or a death by signal still yields an output, with success false; nothing is
    // expected only when the text is not UTF-8 or the deadline passes.
    std::optional<macho::CodesignOutput> expected;
  } cases[] = {
      {"printf 'Authority=A\\n' >&2; exit 1", macho::CodesignOutput{false, "Authority=A\n"}},
      {"exit 0", macho::CodesignOutput{true, ""}},
      {"kill -TERM $$", macho::CodesignOutput{false, ""}},
      {"printf 'ok\\377\\n' >&2", std::nullopt},  // not UTF-8
      {"printf '\\303\\251t\\303\\251\\n' >&2", macho::CodesignOutput{true, "\xC3\xA9t\xC3\xA9\n"}},
      // More than a pipe buffer written before exiting: the writer blocks until the deadline.
      {"exec head -c 300000 /dev/zero >&2", std::nullopt},
  };
  for (const auto& c : cases) {
    FakeTool tool(c.body);
    EXPECT_EQ(macho::codesign({"-x"}, tool.target(), tool.program()), c.expected) << c.body;
    EXPECT_TRUE(no_children()) << c.body;
  }
}

TEST(Codesign, PathMustBeARegularFileAfterLinks) {
  FakeTool tool("exit 0");
  ASSERT_EQ(::symlink(tool.target().c_str(), tool.path("link").c_str()), 0);
  auto via_link = macho::codesign({}, tool.path("link"), tool.program());
  ASSERT_TRUE(via_link);
  // The link is followed only for the file check; the tool receives the path as the caller gave
  // it.
  EXPECT_EQ(tool.argv(), (std::vector<std::string>{"--", tool.path("link")}));

  // A fresh tool, because the first has already run and started() must still be false below.
  FakeTool other("exit 0");
  ::mkdir(other.path("dir").c_str(), 0755);
  EXPECT_FALSE(macho::codesign({}, other.path("dir"), other.program()));
  EXPECT_FALSE(macho::codesign({}, other.path("missing"), other.program()));
  // The explicit length 13 keeps the NUL and the x after the 11 characters of the path. As a C
  // string it would name just /etc/passwd, so the launcher has to look for the NUL itself.
  EXPECT_FALSE(macho::codesign({}, std::string("/etc/passwd\0x", 13), other.program()));
  EXPECT_FALSE(other.started()) << "no child for a path that is not a regular file";

  // A tool that is missing or not executable.
  EXPECT_FALSE(macho::codesign({}, other.target(), other.path("missing-tool")));
  EXPECT_FALSE(macho::codesign({}, other.target(), other.target()));
  EXPECT_TRUE(no_children());
}

TEST(Codesign, HungToolIsKilledAtTheDeadline) {
  // With exec, sleep takes over the shell's process id, so the kill reaches it directly and pid()
  // names the process that hung. The text printed before the hang is not returned.
  FakeTool tool("printf 'Authority=Late\\n' >&2; exec sleep 60");
  auto start = std::chrono::steady_clock::now();
  auto out = macho::display_query(tool.target(), tool.program());
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(out);
  EXPECT_GE(took, 3s);
  EXPECT_LT(took, 8s) << "killed near 3 seconds";
  EXPECT_TRUE(no_children()) << "the killed tool is reaped";
  // Signal 0 only tests for existence. A zombie would still be found, so ESRCH shows that the
  // process was reaped as well as killed.
  EXPECT_EQ(::kill(tool.pid(), 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(Codesign, TeamRequirementShape) {
  const std::string hash64(64, 'F');
  struct Case {
    std::string team;
    std::string hash;
    // Lengths count bytes: the non-ASCII team below has ten characters but eleven bytes.
    bool ok;
  } cases[] = {
      {kTeam, kHash40, true},
      {"0123456789", hash64, true},
      {"ABCDEFGHIJ", std::string(40, 'a'), true},
      {"ABCDe12345", kHash40, false},   // lower-case letter
      {"ABCDE1234", kHash40, false},    // 9 characters
      {"ABCDE123456", kHash40, false},  // 11 characters
      {"ABCDE-2345", kHash40, false},
      {"ABCDE1234\xC3\x89", kHash40, false},  // non-ASCII
      {kTeam, kHash40 + "0", false},          // 41 digits
      {kTeam, kHash40.substr(0, 39), false},
      {kTeam, std::string(63, '0'), false},
      {kTeam, std::string(39, '0') + "g", false},
      {kTeam, "", false},
      {"", kHash40, false},
  };
  for (const auto& c : cases) {
    auto req = macos_team_requirement(c.team, c.hash);
    EXPECT_EQ(req.has_value(), c.ok) << c.team << " " << c.hash;
    // This tool always succeeds, so the result of verify_macos_team depends on the format of the
    // team and hash alone.
    FakeTool tool("exit 0");
    EXPECT_EQ(verify_macos_team(tool.target(), c.team, c.hash, "arm64", tool.program()), c.ok);
    EXPECT_EQ(tool.started(), c.ok) << "no child is started for malformed input";
  }
  EXPECT_EQ(macos_team_requirement(kTeam, kHash40),
            "cdhash H\"0123456789abcdef0123456789abcdef01234567\" and (anchor apple or (anchor "
            "apple generic and (certificate leaf[field.1.2.840.113635.100.6.1.9] or (certificate "
            "leaf[subject.OU] = \"ABCDE12345\" and certificate "
            "leaf[field.1.2.840.113635.100.6.1.13]))))");
}

TEST(Codesign, VerifyTeamRunsTheToolWithTheRequirement) {
  struct Case {
    std::string body;
    // Exit status 0 is not enough: the row with the byte 377 (octal) fails because the launcher
    // refuses text that is not UTF-8.
    bool verified;
  } cases[] = {
      {"exit 0", true},
      {"printf 'valid on disk\\n' >&2; exit 0", true},
      {"printf 'failed requirement\\n' >&2; exit 1", false},
      {"printf '\\377' >&2; exit 0", false},
      {"kill -KILL $$", false},
  };
  for (const auto& c : cases) {
    FakeTool tool(c.body);
    EXPECT_EQ(verify_macos_team(tool.target(), kTeam, kHash40, "x86_64", tool.program()),
              c.verified)
        << c.body;
    // Checked for failing rows too, since the arguments are recorded before the body runs. The
    // requirement, with its spaces and quotes, has to arrive joined to -R= as a single argument.
    EXPECT_EQ(tool.argv(),
              (std::vector<std::string>{"--verify", "--ignore-resources", "--arch", "x86_64",
                                        "-R=" + *macos_team_requirement(kTeam, kHash40), "--",
                                        tool.target()}));
  }
  FakeTool none("exit 0");
  EXPECT_FALSE(verify_macos_team(none.target(), kTeam, kHash40, "arm64", none.path("missing")));
  EXPECT_TRUE(no_children());
}
