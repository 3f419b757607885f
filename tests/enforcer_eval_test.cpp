// `eval`, `status` and `stage-update` of the daemon, run as a user would.

#include <gtest/gtest.h>
#include <sys/file.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "core/crypto.hpp"
#include "platform/hex.hpp"
#include "proto/records.hpp"
#include "testing/enforcer_fixture.hpp"

namespace ostrem_tests {
namespace {

using policy::Decision;
using policy::Match;
using policy::Mode;

// Runs the daemon's program on temporary hosts and compares its verdict lines, log records and
// refusals with the expected text. A test that needs a verdict first offers a policy, because eval
// without one stops before it writes a log. The policy built here denies by default and has an
// allow rule and a deny rule that both cover /opt/tools/nc, so precedence shows, plus a publisher
// rule for the verified and unverified cases. The startup tests instead spoil one condition at a
// time, such as the trust directory or the lock, and expect status 1 with the reason on standard
// error.
policy::PolicyDoc sample_policy(uint64_t version = 3, Mode mode = Mode::Enforce) {
  return make_policy(version, mode, Decision::Deny,
                     {rule("allow-tools", Decision::Allow, Match::of_path("/opt/tools/*")),
                      rule("deny-nc", Decision::Deny, Match::of_path("/opt/tools/nc")),
                      rule("signed-by-acme", Decision::Allow, Match::of_publisher("Acme"))});
}

TEST(EnforcerEval, VerdictLinesAndLoggedRecords) {
  Host host;
  host.offer_policy(sample_policy());
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  // The nc row matches allow-tools as well as deny-nc, and the deny wins although it is listed
  // second. The path with ".." also begins with /opt/tools/, yet it is refused as non-canonical
  // with no rule named. The two Acme rows differ only in --assume-verified: a publisher that is
  // merely claimed does not match the publisher rule.
  const Case cases[] = {
      {{"--surface", "exec", "--path", "/opt/tools/ls"},
       "Exec /opt/tools/ls -> Allow (enforced=false, reason=AllowRule, rule=allow-tools)\n"},
      {{"--surface", "EXEC", "--path", "/opt/tools/nc"},
       "Exec /opt/tools/nc -> Deny (enforced=true, reason=DenyRule, rule=deny-nc)\n"},
      {{"--surface", "Write", "--path", "/srv/x"},
       "Write /srv/x -> Deny (enforced=true, reason=DefaultDeny, rule=-)\n"},
      {{"--surface", "exec", "--path", "/opt/tools/../bin/sh"},
       "Exec /opt/tools/../bin/sh -> Deny (enforced=true, reason=NonCanonicalPath, rule=-)\n"},
      {{"--surface", "exec", "--path", "/srv/app", "--publisher", "Acme"},
       "Exec /srv/app -> Deny (enforced=true, reason=DefaultDeny, rule=-)\n"},
      {{"--surface", "exec", "--path", "/srv/app", "--publisher", "Acme", "--assume-verified"},
       "Exec /srv/app -> Allow (enforced=false, reason=AllowRule, rule=signed-by-acme)\n"},
  };
  size_t n = 0;
  // The rows share one host, so their order fixes the order of the log: lines[1] is the nc row and
  // lines[2] the /srv/x row.
  for (const Case& c : cases) {
    Output o = host.enforcer("eval", c.args);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, c.line);
    ++n;
  }
  auto lines = host.log_lines();
  // Each eval appends exactly one record, denials included.
  ASSERT_EQ(lines.size(), n);
  // Deny under enforce is printed as enforced but logged as not: the daemon blocks nothing.
  EXPECT_NE(lines[1].find(R"("decision":"deny","enforced":false,"reason":"deny_rule","rule_id":"deny-nc","mode":"enforce","policy_version":3)"),
            std::string::npos)
      << lines[1];
  // Where the printed line shows "rule=-", the record leaves the key out altogether.
  EXPECT_EQ(lines[2].find("rule_id"), std::string::npos);
  // Six rows ran as six separate processes, so a value of 6 shows that the state file carries the
  // count from one run to the next.
  EXPECT_NE(read_file(host.data() / "state" / "replay.json").find("\"log_hwm\": 6"), std::string::npos)
      << read_file(host.data() / "state" / "replay.json");
}

TEST(EnforcerEval, HashIdentityAndErrors) {
  Host host;
  // Audit mode with a default deny and no rules: the verdict is Deny, but it is printed with
  // enforced=false.
  host.offer_policy(make_policy(1, Mode::Audit, Decision::Deny, {}));
  write_file(host.dir / "tool", "#!/bin/sh\n");
  // Computed from the same ten bytes that were written to the file, which is also where size=10 in
  // the expected text comes from.
  std::string digest =
      ostrem_platform::hex_encode(*ostrem_core::crypto::sha256(std::string("#!/bin/sh\n")));
  Output identified = host.enforcer("eval", {"--surface", "exec", "--path", (host.dir / "tool").string()});
  EXPECT_EQ(identified.status, 0) << identified.err;
  EXPECT_EQ(identified.out, fmt::format("identity       : sha256={} kind=Unknown size=10\n"
                                        "Exec {} -> Deny (enforced=false, reason=DefaultDeny, rule=-)\n",
                                        digest, (host.dir / "tool").string()));
  // Upper-case digits are accepted and logged in lower case, so the record is searched for 64
  // times 'a'. The file exists here too, but a hash given by the caller leaves out the identity
  // line.
  std::string upper(64, 'A');
  Output hashed = host.enforcer("eval", {"--surface", "exec", "--path", (host.dir / "tool").string(),
                                         "--hash", upper});
  EXPECT_EQ(hashed.out.find("identity"), std::string::npos);
  EXPECT_NE(host.log_lines().back().find(std::string(64, 'a')), std::string::npos);
  // A directory has no content to hash, so the verdict comes without an identity line.
  Output dir = host.enforcer("eval", {"--surface", "exec", "--path", host.dir.path().string()});
  EXPECT_EQ(dir.out.find("identity"), std::string::npos);

  struct Failure {
    std::vector<std::string> args;
    std::string err;
  };
  // The surface is lower-cased before it is looked up, so BOTH is reported as 'both'. A hash of 62
  // digits decodes to 31 bytes and fails on length, while 63 digits fail earlier, in the hex
  // decoding, which adds a cause.
  const Failure failures[] = {
      {{"--surface", "both", "--path", "/x"}, "Error: unknown surface 'both' (expected exec|write)\n"},
      {{"--surface", "BOTH", "--path", "/x"}, "Error: unknown surface 'both' (expected exec|write)\n"},
      {{"--surface", "exec", "--path", "/x", "--hash", std::string(62, 'a')},
       "Error: hash must be 32 bytes (64 hex chars)\n"},
      {{"--surface", "exec", "--path", "/x", "--hash", std::string(63, 'a')},
       "Error: hash must be hex\n\nCaused by:\n    Odd number of digits\n"},
  };
  for (const Failure& f : failures) {
    Output o = host.enforcer("eval", f.args);
    EXPECT_EQ(o.status, 1);
    // Compared whole, so an extra line on standard error, such as a log message, would fail the
    // test.
    EXPECT_EQ(o.err, f.err);
    EXPECT_EQ(o.out, "");
  }
}

TEST(EnforcerEval, NoPolicyComesBeforeTheSurface) {
  Host host;
  // The surface is invalid as well, so the message shows which of the two checks runs first.
  Output o = host.enforcer("eval", {"--surface", "both", "--path", "/x"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: no active policy provisioned\n");
  EXPECT_FALSE(std::filesystem::exists(host.data() / "events.log"));
}

TEST(EnforcerStartup, RefusalsExitOneWithTheReason) {
  Host host;
  // The trust directory itself stays; only the key in it goes.
  std::filesystem::remove(host.data() / "trust" / "admin.pub");
  Output none = host.enforcer("status");
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_TRUE(none.err.starts_with("Error: no trust anchors")) << none.err;

  Host open_trust;
  ::chmod((open_trust.data() / "trust").c_str(), 0777);
  Output writable = open_trust.enforcer("status");
  EXPECT_EQ(writable.status, 1);
  EXPECT_EQ(writable.out, "");
  EXPECT_NE(writable.err.find("is group/world-writable; refusing (trust root must not be tamperable)"),
            std::string::npos)
      << writable.err;

  Host busy;
  // This first run creates state/lock, which the open below needs because it does not pass
  // O_CREAT.
  ASSERT_EQ(busy.enforcer("status").status, 0);
  int fd = ::open((busy.data() / "state" / "lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // The lock belongs to this open descriptor, so it has to stay open until the eval below has
  // returned. LOCK_NB makes the test fail at once instead of hanging if the lock is already taken.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  Output held = busy.enforcer("eval", {"--surface", "exec", "--path", "/x"});
  ::close(fd);
  EXPECT_EQ(held.status, 1);
  EXPECT_EQ(held.out, "");
  EXPECT_NE(held.err.find("is held by another ostrem-enforcer process"), std::string::npos) << held.err;
}

// A trust directory that is there but cannot be taken as one is skipped as a missing one is,
// and the refusal says why: a data directory that is a file (or is not there at all, which is
// said first), a trust directory this user may not reach.
TEST(EnforcerStartup, NoAnchorsTellsWhyTheTrustDirectoryWasSkipped) {
  Host host;
  const auto file = host.dir / "plain-file";
  write_file(file, "x");
  // Builds the expected text up to the last cause; the caller appends the system's own error
  // message.
  auto refusal = [](const std::filesystem::path& trust) {
    return "Error: no trust anchors (embed BUILTIN_ANCHORS, place *.pub in " + trust.string() +
           ", or set OSTREM_ANCHORS)\n\nCaused by:\n    0: stat " + trust.string() + "\n    1: ";
  };
  RunOptions quiet;
  quiet.env["OSTREM_LOG"] = "";
  // With the variable unset, anchors can come from the trust directory, whose absence is what the
  // messages are about.
  quiet.env["OSTREM_ANCHORS"] = std::nullopt;
  // A data directory that is not there is said first; the anchors' line follows as the cause.
  Output not_dir = run(
      {OSTREM_ENFORCER_BIN, "status", "--data", file.string(), "--inbox", host.inbox().string()},
      quiet);
  EXPECT_EQ(not_dir.status, 1);
  const std::string trust = (file / "trust").string();
  // Looking up a name below a regular file fails with ENOTDIR, which is error 20 on Linux.
  EXPECT_EQ(not_dir.err, "Error: data dir " + file.string() +
                             " is not a directory\n\nCaused by:\n    0: no trust anchors (embed "
                             "BUILTIN_ANCHORS, place *.pub in " +
                             trust + ", or set OSTREM_ANCHORS)\n    1: stat " + trust +
                             "\n    2: Not a directory (os error 20)\n");
  const auto nosuch = host.dir / "nosuch";
  Output missing = run(
      {OSTREM_ENFORCER_BIN, "status", "--data", nosuch.string(), "--inbox", host.inbox().string()},
      quiet);
  EXPECT_EQ(missing.status, 1);
  // Here the cause has no stat line below it, and a single cause is printed without a number.
  EXPECT_EQ(missing.err, "Error: data dir " + nosuch.string() +
                             " does not exist\n\nCaused by:\n    no trust anchors (embed "
                             "BUILTIN_ANCHORS, place *.pub in " +
                             (nosuch / "trust").string() + ", or set OSTREM_ANCHORS)\n");
  // A status run must not create the data directory that it was pointed at.
  EXPECT_FALSE(std::filesystem::exists(nosuch));

  // The checks above have already run by now; only the last case needs root, to switch to another
  // user.
  if (::geteuid() != 0 || !std::filesystem::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  }
  // Mode 0700 closes the data directory to user 65534, so the stat of trust inside it fails with
  // EACCES, error 13. The data directory can still be seen from outside, and the message starts
  // with the anchors.
  ASSERT_EQ(::chmod(host.data().c_str(), 0700), 0);
  Output denied = run(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", OSTREM_ENFORCER_BIN,
       "status", "--data", host.data().string(), "--inbox", host.inbox().string()},
      quiet);
  EXPECT_EQ(denied.status, 1);
  EXPECT_EQ(denied.err, refusal(host.data() / "trust") + "Permission denied (os error 13)\n");
}

}  // namespace
}  // namespace ostrem_tests
