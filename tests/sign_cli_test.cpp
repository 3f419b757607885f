// The signing tool as a user meets it: exit statuses, which stream each text goes to, key
// directories refused for an unprivileged user, and bundles checked by an outside verifier.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/test_python.hpp"
#include "testing/support.hpp"

namespace ostrem_tests {
namespace {

// Runs the built signing tool as a child process and compares its exit status, standard output and
// standard error with what a user should see. Every test works in a temporary directory of its
// own, makes a key pair there with keygen and lets later commands read the files earlier ones
// wrote, so the order of commands within a test matters. Sealed bundles are then read back by the
// tool itself, or by a Python script that shares none of its code. One test drops from root to
// another user to reach the ownership and permission refusals.
const std::string kBin = OSTREM_SIGN_BIN;

// Takes the arguments by value because the binary's path is inserted in front of them. The second
// member of the options sets the working directory, which matters to tests that pass relative file
// names.
Output sign(std::vector<std::string> args, RunOptions options = {}) {
  args.insert(args.begin(), kBin);
  return run(args, options);
}

// Passes the tool's policy check because its default is deny; the allow.json written below differs
// there and is refused. Version 3 and the single rule come back in the inspect case as "policy
// corp v3 mode Enforce rules 1".
const std::string kPolicy = R"({"schema": 1, "policy_id": "corp", "version": 3,
  "issued_at": 1700000000, "mode": "enforce", "default_decision": "deny",
  "rules": [{"id": "tools", "action": "allow", "match": {"path": "/usr/bin/*"}, "surface": "exec"}]})";

// Hashes from inside the file's directory so that the checksum line carries the bare file name.
// The manifest then holds names without a temporary path in them.
std::string sum_line(const std::filesystem::path& file) {
  Output o = run({"/usr/bin/sha256sum", file.filename().string()}, {{}, file.parent_path()});
  return o.out;
}

TEST(SignCli, StatusesAndStreams) {
  TempDir dir;
  const std::string keys = (dir / "keys").string();
  const std::string key = keys + "/signing.key";
  write_file(dir / "policy.json", kPolicy);
  write_file(dir / "allow.json",
             R"({"schema":1,"policy_id":"p","version":1,"issued_at":0,"mode":"audit",
                 "default_decision":"allow","rules":[]})");
  write_file(dir / "junk.ozb", "definitely not a bundle");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a piece of standard output ("" for none at all)
    std::string err;  // a piece of standard error ("" for none at all)
  };
  // The rows run in order and depend on each other: the first keygen that succeeds creates the
  // key, its repeat must fail on the existing signing.pub, the policy row signs with that key, and
  // the later inspect row reads the policy.ozb it wrote.
  const Case cases[] = {
      {{}, 2, "", "Usage: ostrem-sign <COMMAND>"},
      {{"--version"}, 0, "ostrem-sign 0.0.2\n", ""},
      {{"help"}, 0, "verify-release", ""},
      {{"keygen", "--help"}, 0, "--out <OUT>", ""},
      {{"keygen"}, 2, "", "'--out <OUT>'"},
      {{"help", "--help"}, 0, "Usage: ostrem-sign help [COMMAND]", ""},
      {{"help", "-h"}, 0, "Usage: ostrem-sign help [COMMAND]", ""},
      {{"help", "keygen", "--help"}, 0, "--out <OUT>", ""},
      // The hint names the subcommand given when it takes the option, else one that does.
      {{"--input", "x", "inspect"}, 2, "", "as in 'ostrem-sign inspect --input ...'"},
      {{"--out", "x", "inspect"}, 2, "", "as in 'ostrem-sign keygen --out ...'"},
      // "--" ends the options; the tool takes no positional arguments.
      {{"keygen", "--", "--out", keys},
       2,
       "",
       "unexpected argument '--out'\n\n  the subcommand 'keygen' takes no positional arguments\n"},
      // Before the subcommand "--" has no place; it is no misspelling of "--help". After
      // `help` it ends help's options.
      {{"--", "keygen"}, 2, "", "error: unexpected argument '--'\n\nUsage: ostrem-sign <COMMAND>"},
      {{"--", "keygen", "--out", keys}, 2, "", "error: unexpected argument '--'\n\nUsage:"},
      {{"help", "--", "keygen"}, 0, "--out <OUT>", ""},
      {{"inspect", "--input", (dir / "junk.ozb").string(), "--"},
       1,
       "",
       "Error: malformed document: decode: "},
      {{"verify-release", "--anchor", "a", "--input", "b", "--ignore-missing"}, 2, "", "--require"},
      {{"keygen", "--out", keys}, 0, "key id : ", ""},
      {{"keygen", "--out", keys},
       1,
       "",
       "Error: create " + keys + "/signing.pub\n\nCaused by:\n    File exists (os error 17)\n"},
      {{"policy", "--key", key, "--input", (dir / "policy.json").string(), "--output",
        (dir / "policy.ozb").string()},
       0,
       "signed -> " + (dir / "policy.ozb").string() + " (",
       ""},
      {{"policy", "--key", key, "--input", (dir / "allow.json").string(), "--output",
        (dir / "x.ozb").string()},
       1,
       "",
       "Error: refusing to sign: 1 error(s) (ostrem-ctl validate reports the same):\n  - "
       "default_decision is Allow"},
      {{"policy", "--key", key, "--input", (dir / "none.json").string(), "--output",
        (dir / "x.ozb").string()},
       1,
       "",
       "Error: read " + (dir / "none.json").string() +
           "\n\nCaused by:\n    No such file or directory (os error 2)\n"},
      {{"inspect", "--input", (dir / "policy.ozb").string()},
       0,
       "body: policy corp v3 mode Enforce rules 1\n",
       ""},
      {{"inspect", "--input", (dir / "junk.ozb").string()},
       1,
       "",
       "Error: malformed document: decode: "},
  };
  for (const Case& c : cases) {
    Output o = sign(c.args);
    std::string line;
    // Joins the arguments so that a failure message shows which command it belongs to.
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(o.status, c.status) << line << "\n" << o.err;
    // An empty expectation needs its own branch: find("") succeeds at position 0 on any text, so a
    // search would accept unexpected output.
    if (c.out.empty()) {
      EXPECT_EQ(o.out, "") << line;
    } else {
      EXPECT_NE(o.out.find(c.out), std::string::npos) << line << "\n" << o.out;
    }
    if (c.err.empty()) {
      EXPECT_EQ(o.err, "") << line;
    } else {
      EXPECT_NE(o.err.find(c.err), std::string::npos) << line << "\n" << o.err;
    }
    // Checked for every row, so the misleading hint cannot come back in a command other than the
    // ones with a bare "--".
    EXPECT_EQ(o.err.find("a similar option exists: '--help'"), std::string::npos) << line;
  }
  // Both refused policy rows, the lint error and the missing input, name x.ozb as output; neither
  // may leave a file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "x.ozb"));

  // The exposed-key warning is the only standard-error line of a successful run.
  ASSERT_EQ(::chmod(key.c_str(), 0640), 0);
  Output warned = sign({"policy", "--key", key, "--input", (dir / "policy.json").string(),
                        "--output", (dir / "again.ozb").string()});
  EXPECT_EQ(warned.status, 0);
  EXPECT_EQ(warned.err, "warning: " + key + " is accessible to other users; chmod 600 it\n");
  // The same key and policy give the same bytes, so signing is repeatable and the warning changes
  // nothing in the bundle. policy.ozb comes from the table above.
  EXPECT_EQ(read_file(dir / "again.ozb"), read_file(dir / "policy.ozb"));
}

TEST(SignCli, KeygenRefusalsForAnUnprivilegedUser) {
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  }
  TempDir dir;
  // User 65534 must be able to enter the temporary directory to reach the copied binary and the
  // key directories.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  // The build tree may sit below a directory the other user cannot enter: run a copy.
  const std::string bin = (dir / "ostrem-sign").string();
  std::filesystem::copy_file(kBin, bin);
  ASSERT_EQ(::chmod(bin.c_str(), 0755), 0);
  // Sets the mode with chmod after creation so that the umask cannot narrow it, 0777 above all.
  // The checks are EXPECT because a failing ASSERT returns without a value, which a lambda
  // returning a string cannot do.
  auto make = [&](const char* name, uid_t owner, mode_t mode) {
    auto p = dir / name;
    std::filesystem::create_directory(p);
    EXPECT_EQ(::chown(p.c_str(), owner, owner), 0);
    EXPECT_EQ(::chmod(p.c_str(), mode), 0);
    return p.string();
  };
  // Each directory has one ground for refusal: this one is not writable by others but belongs to
  // user 1234, the next belongs to the caller but is open to everyone, and the third is private
  // but already holds a public key.
  const std::string someone_elses = make("someone-elses", 1234, 0755);
  const std::string open_to_all = make("open-to-all", 65534, 0777);
  const std::string has_key = make("has-key", 65534, 0700);
  const std::string own = make("own", 65534, 0700);
  write_file(std::filesystem::path(has_key) / "signing.pub", "old");
  // The file was written as root; handing it to the caller leaves its existence as the reason for
  // the refusal, not its owner.
  ASSERT_EQ(::chown((has_key + "/signing.pub").c_str(), 65534, 65534), 0);

  struct Case {
    std::string out;
    int status;
    std::string err;
  };
  // Standard error is compared whole here, not searched. The last row names two directory levels
  // that do not exist yet, which keygen has to create.
  const Case cases[] = {
      {someone_elses, 1,
       "Error: " + someone_elses + " is owned by another user; a key there could be swapped\n"},
      {open_to_all, 1,
       "Error: " + open_to_all + " is writable by other users; a key there could be swapped\n"},
      {has_key, 1,
       "Error: create " + has_key + "/signing.pub\n\nCaused by:\n    File exists (os error 17)\n"},
      {own + "/nested/keys", 0, ""},
  };
  for (const Case& c : cases) {
    // Root's supplementary groups are cleared too, since they could otherwise still grant access
    // that an ordinary user lacks.
    Output o = run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bin,
                    "keygen", "--out", c.out});
    EXPECT_EQ(o.status, c.status) << c.out << "\n" << o.err;
    EXPECT_EQ(o.err, c.err) << c.out;
  }
  // The refusal has to come before anything is written, so neither half of a key pair may be found
  // here.
  EXPECT_TRUE(std::filesystem::is_empty(someone_elses));
  EXPECT_TRUE(std::filesystem::is_empty(open_to_all));
  EXPECT_EQ(read_file(std::filesystem::path(has_key) / "signing.pub"), "old");
  struct stat st {};
  ASSERT_EQ(::stat((own + "/nested/keys/signing.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // The mask drops the file type bits that st_mode also carries and keeps the permission and
  // special bits, so the match with 0600 is exact.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(SignCli, BundlesVerifyOutsideOurCode) {
  if (auto why = ostrem_testing::python_lacks({"cbor2", "nacl"}); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string keys = (dir / "keys").string();
  ASSERT_EQ(sign({"keygen", "--out", keys}).status, 0);
  const std::string key = keys + "/signing.key";

  write_file(dir / "policy.json", kPolicy);
  std::string digest = "[";
  // Builds 32 numbers from 0 to 217 (31 * 7), each fitting a byte. No artifact is needed, as this
  // test only seals the descriptor.
  for (int i = 0; i < 32; ++i) digest += std::to_string(i * 7) + (i < 31 ? "," : "]");
  write_file(dir / "update.json",
             R"({"schema":1,"package_id":"agent","version":2,"agent_version":"0.0.2",
                 "platform":{"os":"macos","arch":"x86_64"},"artifact_sha256":)" +
                 digest + R"(,"artifact_bytes":4096,"not_after":1900000000})");
  write_file(dir / "app.tar.gz", "release bytes");
  write_file(dir / "SHA256SUMS", sum_line(dir / "app.tar.gz"));

  // The tag is the domain the outside verifier is told to check the signature under; the tool
  // itself is given only the subcommand.
  struct Seal {
    std::string sub, input, output, tag;
  };
  const Seal seals[] = {
      {"policy", "policy.json", "policy.ozb", "ostrem:policy:v1"},
      {"update", "update.json", "update.ozb", "ostrem:update:v1"},
      {"release", "SHA256SUMS", "release.ozb", "ostrem:release:v1"},
  };
  // The interpreter, script and public key come first, then the loop appends a tag and a bundle
  // path per seal. The first three entries are used again for the wrong-tag run.
  std::vector<std::string> check = {
      "/usr/bin/python3", std::string(OSTREM_SOURCE_DIR) + "/tests/fixtures/check_bundle.py",
      keys + "/signing.pub"};
  for (const Seal& s : seals) {
    Output o = sign({s.sub, "--key", key, "--input", (dir / s.input).string(), "--output",
                     (dir / s.output).string()});
    ASSERT_EQ(o.status, 0) << s.sub << o.err;
    check.push_back(s.tag);
    check.push_back((dir / s.output).string());
  }
  Output py = run(check);
  ASSERT_EQ(py.status, 0) << py.err;
  // "signer key id: " is 15 characters long, so the 16 characters after it are the key id.
  std::string id = sign({"inspect", "--input", (dir / "policy.ozb").string()}).out.substr(15, 16);
  // Lines follow the order of the seals. The fields include ones the inputs leave out, such as the
  // policy's not_after and the update's min_installed_version, so the body carries the full field
  // list.
  EXPECT_EQ(py.out,
            "ok " + id +
                " schema,policy_id,version,issued_at,not_after,mode,default_decision,rules\n"
                "ok " +
                id +
                " schema,package_id,version,agent_version,platform,artifact_sha256,"
                "artifact_bytes,min_installed_version,not_after\n"
                "ok " +
                id + " schema,sums,version,issued_at\n");

  // A signature under the wrong domain tag does not verify outside either.
  Output wrong =
      run({check[0], check[1], check[2], "ostrem:release:v1", (dir / "policy.ozb").string()});
  // This bundle has just passed under its own tag with the same key, so the tag alone makes the
  // difference.
  EXPECT_NE(wrong.status, 0);
}

TEST(SignCli, ReleaseVerifiedFromItsOwnDirectory) {
  TempDir dir;
  ASSERT_EQ(sign({"keygen", "--out", (dir / "keys").string()}).status, 0);
  write_file(dir / "a.tar.gz", "aaa");
  write_file(dir / "b.tar.gz", "bbb");
  // Each checksum line ends in its own newline, so joining two gives a two-file manifest.
  write_file(dir / "SHA256SUMS", sum_line(dir / "a.tar.gz") + sum_line(dir / "b.tar.gz"));
  ASSERT_EQ(sign({"release", "--key", (dir / "keys/signing.key").string(), "--input", "SHA256SUMS",
                  "--output", "SHA256SUMS.ozb", "--version", "1.4.0"},
                 {{}, dir.path()})
                .status,
            0);
  Output ok = sign({"verify-release", "--anchor", "keys/signing.pub", "--input", "SHA256SUMS.ozb"},
                   {{}, dir.path()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_TRUE(ok.out.starts_with("release OK: version 1.4.0 issued_at ")) << ok.out;
  EXPECT_TRUE(ok.out.ends_with(", signature valid, 2 file(s) match\n")) << ok.out;

  // The new content is also three bytes long, so only the hash can reveal the change.
  write_file(dir / "b.tar.gz", "bbB");
  Output bad = sign({"verify-release", "--anchor", "keys/signing.pub", "--input", "SHA256SUMS.ozb"},
                    {{}, dir.path()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  // The file is named without a directory because the bundle was given as a bare name; standard
  // output stays empty, with no partial success line.
  EXPECT_EQ(bad.err, "Error: b.tar.gz does not match the signed manifest\n");
}

}  // namespace
}  // namespace ostrem_tests
