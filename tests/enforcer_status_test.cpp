// `status`, `stage-update` and `verify-log` of the daemon, run as a user would.

#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "enforcer/store.hpp"
#include "log/writer.hpp"
#include "testing/enforcer_fixture.hpp"

namespace ostrem_tests {
namespace {

using policy::Decision;
using policy::Mode;

// The lines that open the output of `status` in these tests. The posture tests compare the entire
// output, so a change of version, backend or connector text has to be made here too.
constexpr std::string_view kHead =
    "ostrem-enforcer 0.0.2\n"
    "backend        : macos-eslogger (observe) (realtime enforcing: false)\n"
    "connector      : local (egresses: false)\n";

// Wall-clock time in whole seconds since the Unix epoch, the unit in which the tests set
// `not_before` and `not_after`.
int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

package::PackageDoc update_for(std::string_view artifact) {
  package::PackageDoc d;
  d.package_id = "agent";
  // The package version is a number of its own, printed as "v9", and is separate from the version
  // of the agent inside the package, printed as "agent 0.0.3".
  d.version = 9;
  d.agent_version = "0.0.3";
  d.platform = {"macos", "x86_64"};
  // Hash and size come from the same bytes, so a file with exactly this content matches the
  // descriptor and any other content does not.
  d.artifact_sha256 = *ostrem_core::crypto::sha256(artifact);
  d.artifact_bytes = artifact.size();
  return d;
}

TEST(EnforcerStatus, PostureLines) {
  Host host;
  Output none = host.enforcer("status");
  EXPECT_EQ(none.status, 0) << none.err;
  // Having no policy is a state to report and not an error, so the exit status stays 0. The
  // explicit `std::string` is there because a `string_view` cannot be joined to a literal with
  // `+`.
  EXPECT_EQ(none.out, std::string(kHead) +
                          "policy         : NONE (fail-closed: default-deny under enforce once "
                          "provisioned)\n");

  auto p = make_policy(5, Mode::Audit, Decision::Deny, {});
  p.policy_id = "corp-baseline";
  host.offer_policy(p);
  EXPECT_EQ(host.enforcer("status").out,
            std::string(kHead) + "policy         : corp-baseline v5 mode=Audit default=Deny rules=0\n");

  // The version goes up together with the new expiry, so that this policy takes the place of v5.
  // Its end date is in the past, yet the policy stays loaded and is marked as expired instead of
  // being dropped.
  p.version = 6;
  p.not_after = 1700000001;
  host.offer_policy(p);
  EXPECT_EQ(host.enforcer("status").out,
            std::string(kHead) +
                "policy         : corp-baseline v6 mode=Audit default=Deny rules=0  [EXPIRED \u2013 "
                "still enforcing, re-sign]\n");
}

TEST(EnforcerStatus, LostPolicyPointsAtTampering) {
  Host host;
  host.offer_policy(make_policy(4, Mode::Enforce, Decision::Deny, {}));
  // This run takes up the offered policy and so leaves the version floor behind. Without it the
  // later `status` would have nothing to tell a lost policy from one that was never provisioned.
  ASSERT_EQ(host.enforcer("status").status, 0);
  // Both copies have to go, the offered one and the one kept in the state directory, or a policy
  // could still be loaded from the one that remains.
  std::filesystem::remove(host.inbox() / "policy.ozb");
  std::filesystem::remove(host.data() / "state" / "policy.ozb");
  Output o = host.enforcer("status");
  EXPECT_EQ(o.status, 0) << o.err;
  // The floor v4 is still known after both policy files are gone, and that is what turns the
  // "NONE" of a fresh host into "LOST".
  EXPECT_EQ(o.out, std::string(kHead) +
                       "policy         : LOST - a policy was committed (floor v4) but none now loads; "
                       "FAIL-CLOSED default-deny, investigate tampering\n");
}

TEST(EnforcerStatus, PendingUpdateAndItsValidity) {
  Host host;
  auto d = update_for("bin");
  // Read once for the whole table. The bounds an hour away cannot be crossed while the test runs,
  // and `now - 1` has already passed when the first case starts.
  const int64_t now = now_seconds();
  struct Case {
    // An unset bound leaves that side of the validity period open.
    std::optional<int64_t> not_before, not_after;
    std::string suffix;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {now + 3600, std::nullopt, " [NOT YET VALID]"},
      {std::nullopt, now - 1, " [EXPIRED - stage-update will refuse it]"},
      {now - 10, now + 3600, ""},
  };
  for (const Case& c : cases) {
    ++d.version;  // a newer descriptor replaces the cached one
    d.not_before = c.not_before;
    d.not_after = c.not_after;
    host.offer_update(d);
    Output o = host.enforcer("status");
    EXPECT_EQ(o.status, 0) << o.err;
    // The suffix is matched between "descriptor" and the semicolon, so a case with an empty suffix
    // also proves that no validity mark is printed. The version is raised before each offer, so
    // the four cases expect v10 to v13.
    EXPECT_NE(o.out.find(fmt::format("update         : agent v{} agent=0.0.3 macos/x86_64 verified "
                                     "descriptor", d.version) +
                         c.suffix +
                         "; NOT installed - verify with stage-update, install with the platform "
                         "installer\n"),
              std::string::npos)
        << o.out;
  }
}

TEST(EnforcerStageUpdate, AcceptsAndRefuses) {
  Host host;
  write_file(host.dir / "agent.pkg", "agent bytes");
  const std::string artifact = (host.dir / "agent.pkg").string();
  // The artifact exists already, so the missing descriptor is the one thing left to refuse.
  Output no_update = host.enforcer("stage-update", {"--artifact", artifact});
  EXPECT_EQ(no_update.status, 1);
  EXPECT_EQ(no_update.err,
            "Error: no verified agent-update descriptor is pending (offer a signed update.ozb first)\n");

  auto d = update_for("agent bytes");
  // The minimum is inclusive: installed version 3 is accepted below and version 2 is refused.
  d.min_installed_version = 3;
  host.offer_update(d);
  Output ok = host.enforcer("stage-update", {"--artifact", artifact, "--installed-version", "3"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Success means the artifact was checked against the descriptor. Nothing is installed, and the
  // message has to say so.
  EXPECT_EQ(ok.out,
            "STAGEABLE: agent v9 (agent 0.0.3) for macos/x86_64 - artifact matches the signed "
            "descriptor\napplying the artifact (binary swap) is the packaging layer's deliberate, "
            "reversible step; this command only verifies.\n");
  Output old = host.enforcer("stage-update", {"--artifact", artifact, "--installed-version", "2"});
  EXPECT_EQ(old.status, 1);
  EXPECT_EQ(old.err,
            "Error: NOT stageable: installed v2 is below the package's minimum v3 for this upgrade\n");
  // The new content has the same 11 bytes in length, so the size check cannot notice the change
  // and the hash has to. The installed version is 3 again, which rules out the minimum as the
  // cause.
  write_file(host.dir / "agent.pkg", "agent byteZ");
  Output changed = host.enforcer("stage-update", {"--artifact", artifact, "--installed-version", "3"});
  EXPECT_EQ(changed.err, "Error: NOT stageable: on-disk artifact does not match the signed hash/size\n");
  Output missing = host.enforcer("stage-update", {"--artifact", artifact + ".gone"});
  EXPECT_EQ(missing.err, "Error: " + artifact + ".gone not found\n");
}

}  // namespace
}  // namespace ostrem_tests


namespace ostrem_tests {
namespace {

// A mistyped --data does not verify: a data directory that is not there is an error naming
// it, and nothing is created. An existing directory without a log is the intact, empty log.
TEST(EnforcerVerifyLog, ADataDirectoryThatIsNotThereIsAnError) {
  // The program is started with `run` in this test, so that `--data` can name directories other
  // than the host's own.
  Host host;
  const auto nosuch = host.dir / "nosuch";
  Output missing = run({OSTREM_ENFORCER_BIN, "verify-log", "--data", nosuch.string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "Error: data dir " + nosuch.string() + " does not exist\n");
  EXPECT_FALSE(std::filesystem::exists(nosuch));

  // Now a plain file takes the missing path, which has to give a different message from the one
  // for a path that is not there.
  write_file(nosuch, "x");
  Output file = run({OSTREM_ENFORCER_BIN, "verify-log", "--data", nosuch.string()});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.err, "Error: data dir " + nosuch.string() + " is not a directory\n");

  std::filesystem::create_directory(host.dir / "empty");
  Output empty = run({OSTREM_ENFORCER_BIN, "verify-log", "--data", (host.dir / "empty").string()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "event log OK: 0 records, chain intact, high-water count 0\n");
  // Checking an empty log leaves no trace: no log, state or lock file remains in the directory.
  EXPECT_TRUE(std::filesystem::is_empty(host.dir / "empty"));
}

// Builds a log of three records with the daemon's own writer, then damages the file in two ways: a
// changed record breaks the hash chain, and a missing last record shows only against the stored
// count.
TEST(EnforcerVerifyLog, IntactTamperedAndTruncated) {
  Host host;
  Output empty = host.enforcer("verify-log");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "event log OK: 0 records, chain intact, high-water count 0\n");

  const auto log = host.data() / "events.log";
  {
    // Store and writer live in a block of their own, so both are destroyed before `verify-log`
    // runs on the same directory.
    auto store = ostrem_enforcer::store::Store::open_inner(host.data(), true, std::nullopt);
    ASSERT_TRUE(store) << store.error().one_line();
    // The chain starts from the genesis value at sequence 0, so "/a", "/b" and "/c" become records
    // 0, 1 and 2.
    ostrem_log::EventLog writer(log, ostrem_log::GENESIS, 0, 8388608, std::nullopt, std::nullopt);
    for (const char* path : {"/a", "/b", "/c"}) {
      ostrem_proto::EnforcementEvent e;
      e.ts = 1700000000;
      e.subject.path = path;
      ASSERT_TRUE(writer.append(e));
    }
    // The writer is not connected to the store, so the test sets the count itself, and `persist`
    // puts it on disk where `verify-log` can read it. It has to equal the number of records
    // appended above.
    store->state.log_hwm = 3;
    ASSERT_TRUE(store->persist());
  }
  Output ok = host.enforcer("verify-log");
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "event log OK: 3 records, chain intact, high-water count 3\n");

  const std::string text = read_file(log);
  std::string altered = text;
  // Swaps four characters for four others, so the line keeps its length and stays valid JSON. "/b"
  // is the second record, hence "seq 1" in the error.
  altered.replace(altered.find("\"/b\""), 4, "\"/x\"");
  write_file(log, altered);
  Output tampered = host.enforcer("verify-log");
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(tampered.out, "");
  EXPECT_EQ(tampered.err, "Error: hash mismatch at seq 1 in " + log.string() + " (record altered)\n");

  // Cuts the last record from the unaltered text. The search starts at `size - 2` to step over the
  // final newline, finds the newline that ends the second record, and the `+ 1` keeps it, so two
  // complete lines remain.
  write_file(log, text.substr(0, text.rfind('\n', text.size() - 2) + 1));
  Output truncated = host.enforcer("verify-log");
  EXPECT_EQ(truncated.status, 1);
  // The two records left form a valid chain by themselves. The stored count of 3 is what gives the
  // cut away.
  EXPECT_EQ(truncated.err, "Error: event log verified 2 records but high-water count is 3: truncated\n");
}

}  // namespace
}  // namespace ostrem_tests
