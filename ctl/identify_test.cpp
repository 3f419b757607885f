/*
 * Checks the identification output and the update descriptors against independent tools: file,
 * sha256sum, stat and Python's JSON reader. The Kinds fixture builds small PE and Mach-O files,
 * and a fake code-signing script shows through its log whether it was started. MkUpdateTest keeps
 * one set of valid arguments that each test alters before calling run, which captures the standard
 * output text and the report separately. The Kinds tests and the signed PE test skip themselves
 * when their tools are not installed.
 */
#include "ctl/identify.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "ident/testing.hpp"

namespace ostrem_ctl::identify {
namespace {

using ostrem_ident::testing::read_file;
using ostrem_ident::testing::sh;
using ostrem_ident::testing::TempDir;
using ostrem_ident::testing::write_file;

// The name is pasted unquoted into a shell command, so it has to be a plain word. A zero exit code
// from command -v means the shell found it.
bool have(const std::string& program) {
  return sh("command -v " + program + " >/dev/null 2>&1").code == 0;
}

// The first llvm-lipo on this machine, versioned or not.
std::string lipo() {
  for (const char* p : {"llvm-lipo", "llvm-lipo-16", "llvm-lipo-14"})
    if (have(p)) return p;
  return "";
}

// A fake code-signing tool: records that it ran and prints a team identifier.
std::string fake_codesign(const TempDir& dir, const std::string& team) {
  const std::string path = dir / "codesign";
  // Division binds tighter than addition, so dir / "codesign.log" is joined into one path before
  // the script text is put together. The script prints to standard error, and mode 0755 lets it be
  // executed directly. The log lies in the caller's directory, where a test can look for it or
  // delete it.
  write_file(path,
             "#!/bin/sh\necho ran >> '" + dir / "codesign.log" +
                 "'\necho 'Authority=Developer ID Application: Example (" + team +
                 ")' >&2\necho 'TeamIdentifier=" + team + "' >&2\nexit 0\n",
             0755);
  return path;
}

// Executables of each kind made here, with the kind name ours must give and the start of what
// `file -b` says about them.
class Kinds : public ::testing::Test {
 protected:
  struct Sample {
    std::string path;
    std::string kind;
    std::string file_says;
  };

  void SetUp() override {
    for (const char* tool : {"clang-16", "lld-link", "file"})
      if (!have(tool)) GTEST_SKIP() << tool << " is not installed (tools/setup installs it)";
    if (lipo().empty()) GTEST_SKIP() << "no llvm-lipo (tools/setup installs llvm-16)";
    // The function includes no header and calls nothing, and it serves as the entry point itself,
    // so the links below need no C runtime or Windows SDK.
    write_file(dir_ / "t.c", std::string("int start(void) { return 42; }\n"));
    const std::string c = dir_ / "t.c";
    // ASSERT_EQ inside the lambda returns from the lambda alone, so SetUp goes on to the next
    // build. The fatal failure is still recorded, and GoogleTest then does not run the test body.
    auto build = [&](const std::string& cmd) { ASSERT_EQ(sh(cmd + " 2>&1").code, 0) << cmd; };
    build("clang-16 --target=x86_64-pc-windows-msvc -c '" + c + "' -o '" + dir_ / "a.obj" +
          "' && lld-link /nodefaultlib /entry:start /subsystem:console /machine:x64 /out:'" +
          dir_ / "pe64.exe" + "' '" + dir_ / "a.obj" + "'");
    build("clang-16 --target=i686-pc-windows-msvc -c '" + c + "' -o '" + dir_ / "b.obj" +
          "' && lld-link /nodefaultlib /entry:start /subsystem:console /machine:x86 /out:'" +
          dir_ / "pe32.exe" + "' '" + dir_ / "b.obj" + "'");
    // The Mach-O samples stay unlinked object files, which already carry a Mach-O header, so no
    // Apple linker is needed.
    build("clang-16 --target=x86_64-apple-macos11 -c '" + c + "' -o '" + dir_ / "thin.o" + "'");
    build("clang-16 --target=arm64-apple-macos11 -c '" + c + "' -o '" + dir_ / "arm.o" + "'");
    // A universal file holds one slice per architecture, which is why the arm64 object is built
    // although it is not a sample by itself.
    build(lipo() + " -create '" + dir_ / "thin.o" + "' '" + dir_ / "arm.o" + "' -output '" +
          dir_ / "fat.o" + "'");
    // Both PE widths share the kind pe, while thin and universal Mach-O files have kinds of their
    // own. /bin/sh stands for ELF, so this list expects a system whose shell is an ELF file.
    samples_ = {{"/bin/sh", "elf", "ELF"},
                {dir_ / "pe64.exe", "pe", "PE32+ executable"},
                {dir_ / "pe32.exe", "pe", "PE32 executable"},
                {dir_ / "thin.o", "macho", "Mach-O 64-bit x86_64"},
                {dir_ / "fat.o", "macho-fat", "Mach-O universal binary"}};
  }

  TempDir dir_;
  std::vector<Sample> samples_;
};

TEST_F(Kinds, AgreeWithFile) {
  const std::string codesign = fake_codesign(dir_, "ABCDE12345");
  for (const auto& s : samples_) {
    // -b leaves out the file name and -L follows links, as /bin/sh is often one. Just the start is
    // compared, because the rest of the description varies with the file and the version of the
    // tool.
    EXPECT_EQ(sh("file -b -L '" + s.path + "'").out.substr(0, s.file_says.size()), s.file_says)
        << s.path;
    auto text = identify_output(s.path, false, codesign);
    ASSERT_TRUE(text) << text.error().one_line();
    EXPECT_NE(text->find("\nkind       " + s.kind + "\n"), std::string::npos) << *text;
    // The hash and size against sha256sum and stat.
    const std::string sum = sh("sha256sum < '" + s.path + "'").out.substr(0, 64);
    // stat ends its output with a line feed, which the substr below cuts off before the size is
    // compared.
    const std::string size = sh("stat -L -c %s '" + s.path + "'").out;
    EXPECT_NE(text->find("sha256     " + sum + "\nsize       " + size.substr(0, size.size() - 1) +
                         " bytes\n"),
              std::string::npos)
        << *text;
  }
}

TEST_F(Kinds, TeamOnlyForMachO) {
  const std::string codesign = fake_codesign(dir_, "ABCDE12345");
  for (const auto& s : samples_) {
    ::unlink((dir_ / "codesign.log").c_str());
    // The log is deleted before each sample, so its presence after this call tells whether the
    // tool ran for this very file. The prefix test on the kind covers both macho and macho-fat.
    auto json = identify_output(s.path, true, codesign);
    ASSERT_TRUE(json) << json.error().one_line();
    const bool macho = s.kind.starts_with("macho");
    EXPECT_EQ(::access((dir_ / "codesign.log").c_str(), F_OK) == 0, macho) << s.path;
    EXPECT_EQ(json->find("\"team_id\": \"ABCDE12345\"") != std::string::npos, macho) << *json;
    auto text = identify_output(s.path, false, codesign);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("team id    ABCDE12345 (macOS publisher rules match this)\n") !=
                  std::string::npos,
              macho)
        << *text;
  }
  // The fat file's record: six members, team_id last, checked by Python's JSON reader.
  auto json = identify_output(dir_ / "fat.o", true, codesign);
  ASSERT_TRUE(json);
  write_file(dir_ / "fat.json", *json);
  auto keys =
      sh("/usr/bin/python3 -c \"import json,sys; print(list(json.load(open(sys.argv[1]))))\" '" +
         dir_ / "fat.json" + "'");
  EXPECT_EQ(keys.out, "['path', 'sha256', 'size', 'kind', 'publisher', 'team_id']\n");
  // A tool that fails or is missing leaves the team out.
  for (const std::string& program :
       {std::string("/nonexistent/codesign"), std::string("/bin/false")}) {
    auto quiet = identify_output(dir_ / "thin.o", true, program);
    ASSERT_TRUE(quiet);
    EXPECT_EQ(quiet->find("team_id"), std::string::npos) << program;
  }
}

TEST(Identify, TextAndJsonOfAnElfFile) {
  TempDir dir;
  // The literal is split because E is a hex digit and would otherwise be read as part of the \x7F
  // escape. The length is given as 15: one byte plus the 14 characters of the second piece. The
  // four leading magic bytes are enough for the kind elf.
  write_file(dir / "f", std::string("\x7F"
                                    "ELF rest of it",
                                    15));
  const std::string sum = sh("sha256sum < '" + dir / "f" + "'").out.substr(0, 64);
  auto text = identify_output(dir / "f", false, "/nonexistent");
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "path       " + dir / "f" + "\nsha256     " + sum +
                       "\nsize       15 bytes\nkind       elf\npublisher  \u2013\n");
  auto json = identify_output(dir / "f", true, "/nonexistent");
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\n  \"path\": \"" + dir / "f" + "\",\n  \"sha256\": \"" + sum +
                       "\",\n  \"size\": 15,\n  \"kind\": \"elf\",\n  \"publisher\": null\n}\n");
}

TEST(Identify, SignedPePublisher) {
  if (!have("osslsigncode") || !have("openssl")) GTEST_SKIP() << "osslsigncode is not installed";
  TempDir dir;
  write_file(dir / "a.exe", ostrem_ident::testing::minimal_pe());
  // Makes a self-signed certificate valid for two days and signs the minimal PE file with it. The
  // steps are joined with &&, so a failure in one of them gives a nonzero code and stops the test
  // here.
  ASSERT_EQ(sh("cd '" + dir.path() +
               "' && openssl req -x509 -newkey rsa:2048 -nodes -keyout k.pem -out c.pem "
               "-subj '/CN=Throwaway Signer' -days 2 2>/dev/null && osslsigncode sign -certs "
               "c.pem -key k.pem -in a.exe -out s.exe >/dev/null")
                .code,
            0);
  auto text = identify_output(dir / "s.exe", false);
  ASSERT_TRUE(text);
  // The subject is read from the signature the file carries, and verified stays false: the name is
  // shown as a claim, not as a checked identity.
  EXPECT_NE(text->find("\npublisher  Throwaway Signer (verified: false)\n"), std::string::npos)
      << *text;
  auto json = identify_output(dir / "s.exe", true);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find("\"publisher\": {\n    \"subject\": \"Throwaway Signer\",\n    "
                       "\"verified\": false\n  }\n}\n"),
            std::string::npos)
      << *json;
}

TEST(Identify, Failures) {
  TempDir dir;
  ::mkdir((dir / "d").c_str(), 0755);
  struct Case {
    std::string path;
    std::string cause;
  };
  for (const Case& c : {Case{dir / "missing", "No such file or directory"},
                        Case{dir / "d", "not a regular file"}}) {
    auto r = identify_output(c.path, false);
    ASSERT_FALSE(r) << c.path;
    // The outer message names the command and the path, and the reason sits one level down as the
    // first cause.
    EXPECT_EQ(r.error().message(), "identify " + c.path);
    ASSERT_FALSE(r.error().causes().empty());
    EXPECT_NE(r.error().causes()[0].find(c.cause), std::string::npos) << r.error().one_line();
  }
}

// ---- mkupdate ----

class MkUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file is 100000 + 4 = 100004 bytes long, the size the tests below expect. The different
    // ending means that a hash over just the leading part would not match sha256sum.
    write_file(dir_ / "agent.pkg", std::string(100000, 'x') + "tail");
    args_.artifact = dir_ / "agent.pkg";
    args_.agent_version = "1.5.0";
    args_.os = "linux";
    args_.arch = "x86_64";
  }
  // Both streams are emptied first, so a second call in one test sees its own output alone. On
  // failure nothing is added to out_, which lets the refusal test expect it empty.
  Result<void> run() {
    out_.str("");
    err_.str("");
    auto text = mkupdate(args_, err_);
    if (!text) return std::unexpected(text.error());
    out_ << *text;
    return {};
  }
  TempDir dir_;
  cli::MkUpdate args_;
  std::ostringstream out_, err_;
};

TEST_F(MkUpdateTest, DefaultsOnStandardOutput) {
  // Without these two the values of the build are used. The script below expects linux and x86_64,
  // so the test holds for a build on that platform.
  args_.os.reset();
  args_.arch.reset();
  ASSERT_TRUE(run());
  EXPECT_EQ(err_.str(), "");
  write_file(dir_ / "d.json", out_.str());
  // The key list is compared in order and lacks not_before and not_after, since unset bounds are
  // left out of the descriptor. artifact_sha256 is an array of byte values, not a hex string,
  // hence the bytes() call. Version 1, minimum 0 and the package id are defaults of MkUpdate, as
  // no test code sets them here.
  const std::string script =
      "import hashlib, json, subprocess, sys\n"
      "text = open(sys.argv[1]).read()\n"
      "assert text.endswith('}\\n') and not text.endswith('\\n\\n')\n"
      "d = json.loads(text)\n"
      "assert list(d) == ['schema', 'package_id', 'version', 'agent_version', 'platform', "
      "'artifact_sha256', 'artifact_bytes', 'min_installed_version'], list(d)\n"
      "want = bytes.fromhex(subprocess.run(['sha256sum', sys.argv[2]], capture_output=True, "
      "text=True).stdout.split()[0])\n"
      "assert bytes(d['artifact_sha256']) == want\n"
      "assert d['artifact_bytes'] == 100004 and d['schema'] == 1 and d['version'] == 1\n"
      "assert d['min_installed_version'] == 0 and d['package_id'] == 'ostrem-agent'\n"
      "assert d['agent_version'] == '1.5.0'\n"
      "assert d['platform'] == {'os': 'linux', 'arch': 'x86_64'}, d['platform']\n"
      "print('ok')\n";
  write_file(dir_ / "check.py", script);
  // Standard error is merged into the output, so a failed Python assertion shows up in the
  // comparison as the text received instead of ok.
  EXPECT_EQ(sh("/usr/bin/python3 '" + dir_ / "check.py" + "' '" + dir_ / "d.json" + "' '" +
               dir_ / "agent.pkg" + "' 2>&1")
                .out,
            "ok\n")
      << out_.str();
}

TEST_F(MkUpdateTest, OutFileAndReport) {
  args_.out = dir_ / "update.json";
  args_.version = 9;
  // Equal bounds are the narrowest window that is accepted.
  args_.not_before = 100;
  args_.not_after = 100;
  ASSERT_TRUE(run());
  EXPECT_EQ(out_.str(), "");
  const std::string out = args_.out->string();
  const auto bytes = read_file(out);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_TRUE(text.ends_with("\n  \"not_after\": 100\n}")) << text;
  const std::string sum = sh("sha256sum < '" + args_.artifact.string() + "'").out.substr(0, 64);
  EXPECT_EQ(err_.str(), "wrote " + out + " - sha256 " + sum +
                            " (100004 bytes) for linux/x86_64 v9.\nSign with: ostrem-sign update "
                            "--key <key> --input " +
                            out + " --output inbox/update.ozb\n");
  // Printed on standard output, the same text with a line feed.
  args_.out.reset();
  ASSERT_TRUE(run());
  EXPECT_EQ(out_.str(), text + "\n");
}

TEST_F(MkUpdateTest, RefusalsComeBeforeTheArtifactIsRead) {
  struct Case {
    std::string name;
    std::optional<std::string> os, arch;
    std::optional<int64_t> not_before, not_after;
    std::string error;
  };
  // Rows with more than one wrong value fix the order of the checks. bsd with sparc reports the
  // system, not the architecture, and arm64 with the window 101 to 100 reports the architecture,
  // not the window. The last row has valid words and an equal window, so it gets as far as the
  // artifact.
  const std::vector<Case> cases = {
      {"os is case-sensitive",
       "MacOS",
       "x86_64",
       {},
       {},
       "unknown --os \"MacOS\" (expected linux, macos, or windows)"},
      {"arm64 is no arch",
       "macos",
       "arm64",
       {},
       {},
       "unknown --arch \"arm64\" (expected x86_64, aarch64, x86, or arm)"},
      {"os before arch",
       "bsd",
       "sparc",
       {},
       {},
       "unknown --os \"bsd\" (expected linux, macos, or windows)"},
      {"quoted with escapes",
       "li\"nux\n",
       "x86",
       {},
       {},
       "unknown --os \"li\\\"nux\\n\" (expected linux, macos, or windows)"},
      {"window", "windows", "arm", 101, 100,
       "--not-before is after --not-after: the update could never stage"},
      {"window after platform", "windows", "arm64", 101, 100,
       "unknown --arch \"arm64\" (expected x86_64, aarch64, x86, or arm)"},
      {"artifact last", "windows", "x86", 100, 100, "read artifact " + dir_ / "missing"},
  };
  // The artifact is missing in each case, so reading it too early would replace the expected
  // message with the read error. The output path must not exist after any refusal.
  args_.artifact = dir_ / "missing";
  args_.out = dir_ / "never.json";
  for (const auto& c : cases) {
    args_.os = c.os;
    args_.arch = c.arch;
    args_.not_before = c.not_before;
    args_.not_after = c.not_after;
    auto r = run();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
    EXPECT_EQ(out_.str() + err_.str(), "") << c.name;
    EXPECT_NE(::access(args_.out->c_str(), F_OK), 0) << c.name;
  }
}

TEST_F(MkUpdateTest, WriteFailureNamesThePath) {
  args_.out = dir_ / "no-such-dir/update.json";
  auto r = run();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write " + args_.out->string());
  // The code of the failed system call is still available after the context line has been added.
  // The empty report shows that nothing is announced before the write succeeds.
  EXPECT_EQ(r.error().os_code(), ENOENT);
  EXPECT_EQ(err_.str(), "");
}

}  // namespace
}  // namespace ostrem_ctl::identify
