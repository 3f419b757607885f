/*
 * Exercises the fleet view made from a directory of per-host data directories: listing and
 * checking host names, summarising each host under a set of trust anchors, filtering the summaries
 * and rendering them. The filter and table tests fill FleetHost values by hand. Tests on the Fleet
 * fixture instead write host directories with policies and event logs, then call fleet_summary on
 * them. The clock is an argument of that call, so each expected staleness is fixed.
 */
#include "ctl/fleet.hpp"

#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "ctl/test_support.hpp"
#include "log/test_support.hpp"

namespace ostrem_ctl::fleet {
namespace {

namespace fs = std::filesystem;
using ostrem_log::testing::TempDir;
using ostrem_log::testing::write_file;
using testing::event_json;
using testing::observer_json;
using testing::run;
using testing::seal;
using testing::write_events;

// Uses a shell pipeline as an independent model of fleet_dirs. The seed is fixed and the C++
// standard defines the mt19937 sequence, so each run generates the same names.
TEST(FleetDirs, AgainstLsSortGrep) {
  TempDir root(ostrem_log::testing::memory_dir());
  std::mt19937 rng(7);
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-";
  // Short names repeat, above all those of one character, where there are just 65 choices.
  // create_directory returns false without throwing when the directory exists, and far more than
  // 2048 distinct names remain.
  for (int i = 0; i < 5000; ++i) {
    std::string name;
    const size_t len = 1 + rng() % 20;
    for (size_t k = 0; k < len; ++k) name += alphabet[rng() % alphabet.size()];
    fs::create_directory(root.path() / name);
  }
  // Not hosts: a space, a non-ASCII letter, 129 bytes, a file, links to a directory.
  fs::create_directory(root.path() / "with space");
  fs::create_directory(root.path() / "caf\xC3\xA9");
  fs::create_directory(root.path() / std::string(129, 'a'));
  fs::create_directory(root.path() / std::string(128, 'A'));
  // In byte order a leading '-' or '0' comes before the letters, so a file or link wrongly taken
  // for a host would land near the front and shift the names compared after it.
  write_file(root.path() / "-file", "x");
  fs::create_directory_symlink(root.path() / "with space", root.path() / "-link");
  fs::create_directory_symlink(root.path() / "with space", root.path() / "0link");

  HostList got = fleet_dirs(root.path());
  // ls -p puts a slash after directories but not after files or links, and -A keeps names that
  // start with a dot. LC_ALL=C makes sort compare bytes. head comes last, so invalid names use up
  // none of the 2048 places.
  auto oracle = run("ls -Ap '" + root.path().string() +
                    "' | grep '/$' | sed 's#/$##' | LC_ALL=C sort | "
                    "grep -E '^[A-Za-z0-9._-]{1,128}$' | grep -vx '\\.\\|\\.\\.' | head -2048");
  ASSERT_TRUE(oracle);
  std::istringstream lines(*oracle);
  std::vector<std::string> want;
  for (std::string l; std::getline(lines, l);) want.push_back(l);
  // Confirms that the pipeline reached the limit; with fewer names the cut-off would go unchecked.
  // Comparing by index then checks the order too.
  ASSERT_EQ(want.size(), 2048u);
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ASSERT_EQ(got[i].first, want[i]) << i;
    ASSERT_EQ(got[i].second, root.path() / want[i]) << i;
  }
  EXPECT_TRUE(fleet_dirs(root.path() / "missing").empty());
}

// Checks the edges of the id rule: 1 to 128 bytes from a small ASCII set. Three dots pass, since
// just the exact names . and .. are refused, which in a path mean the directory itself and its
// parent.
TEST(FleetDirs, HostIds) {
  for (const char* ok : {"a", "A.b_c-9", "..."}) EXPECT_TRUE(valid_host_id(ok)) << ok;
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("a b"),
                          std::string("caf\xC3\xA9"), std::string(129, 'x'), std::string("a/b")})
    EXPECT_FALSE(valid_host_id(bad)) << bad;
  EXPECT_TRUE(valid_host_id(std::string(128, 'x')));
}

const std::string kMacPath = "/Applications/A.app/Contents/MacOS/A";

// Owns one scratch fleet root per test. GTEST_SKIP returns from SetUp and keeps the test body from
// running, so nothing is sealed without the Python tools.
class Fleet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::have_python_tools()) GTEST_SKIP() << "needs /usr/bin/python3 with nacl and cbor2";
    verify::testing::reset();
  }
  // A host with a sealed policy of `which` and a log of one decision at `ts`. A host with a
  // cached policy has the state file the daemon keeps beside it.
  fs::path host(const std::string& id, const std::string& which, const std::string& path,
                int64_t ts = 1700000000) {
    // An empty `which` leaves out the policy and the state file, and an empty `path` leaves out
    // the log, so passing both empty gives a bare directory.
    fs::path d = root_.path() / id;
    fs::create_directory(d);
    if (!which.empty()) {
      seal(d, which);
      // log_hwm has to agree with the log written below: 1 for the single event, 0 without a log.
      // StateTable later sets 5 over a one-record log and expects integrity.
      write_file(d / "state/replay.json", path.empty() ? R"({"log_hwm":0})" : R"({"log_hwm":1})");
    }
    if (!path.empty())
      write_events(d, {event_json(false, "allow", path, "allow_rule", "enforce", 4, ts)});
    return d;
  }
  TempDir root_;
};

TEST_F(Fleet, StateTable) {
  TempDir console;
  seal(console.path(), "verified");
  const status::Trust anchors = *status::console_trust(console.path() / "trust").value();
  TempDir other;
  seal(other.path(), "unknown_key");  // its trust/ holds key a, the fleet's b signs nothing
  // Replaces key a with a file of 32 equal bytes. The foreign column below then expects integrity
  // for each host except uninit, which has nothing to check.
  fs::remove(other.path() / "trust/a.pub");
  ostrem_log::testing::write_file(other.path() / "trust/c.pub", std::string(32, '\x05'));
  ::chmod((other.path() / "trust/c.pub").c_str(), 0644);
  const status::Trust foreign = *status::console_trust(other.path() / "trust").value();

  host("uninit", "", "");
  host("tampered", "verified", kMacPath);
  {
    std::string log = ostrem_log::testing::read_file(root_.path() / "tampered/events.log");
    // The search string is five characters long, so offset 6 is the second character after the
    // colon. Flipping the lowest bit of a digit gives a neighbouring digit, as '7' becomes '6', so
    // the timestamp keeps its length and still looks like a number while the record no longer
    // matches what was logged.
    log[log.find("\"ts\":") + 6] ^= 1;
    write_file(root_.path() / "tampered/events.log", log);
  }
  fs::path layout = host("layout", "", kMacPath);
  fs::create_directory_symlink(root_.path(), layout / "state");
  host("corrupt", "corrupt", kMacPath);
  host("enforcing", "verified", kMacPath);
  host("windows", "verified", "C:\\Tools\\a.exe");
  host("observe", "observe", kMacPath);
  host("nolog", "verified", "");
  // One record on disk where the daemon recorded five.
  host("truncated", "verified", kMacPath);
  write_file(root_.path() / "truncated/state/replay.json", R"({"log_hwm":5})");
  // Every segment pruned or removed and the state reset: the base proves records existed.
  const ostrem_log::Checkpoint base{40, std::string(64, 'a'), 1700000000};
  host("pruned_away", "verified", "");
  write_file(ostrem_log::base_path(root_.path() / "pruned_away/events.log"),
             ostrem_log::checkpoint_json(base));
  write_file(root_.path() / "pruned_away/state/replay.json", R"({"log_hwm":0})");
  // Differs from the host uninit by the base file alone, which is enough to move the expected
  // state from uninit to integrity.
  host("base_only", "", "");
  write_file(ostrem_log::base_path(root_.path() / "base_only/events.log"),
             ostrem_log::checkpoint_json(base));

  // Holds one expected state per trust set. The row named enforcing shows the effect of trust on
  // unchanged data: enforcing with console anchors, attention when self-attested, integrity with
  // foreign anchors. The enforcing flag has one column because the loop expects false for each
  // host under self-attestation.
  struct Case {
    std::string id;
    std::string with_anchors, self_attested, foreign_anchors;
    bool enforcing_with_anchors;
  } cases[] = {
      {"uninit", "uninit", "uninit", "uninit", false},
      {"tampered", "integrity", "integrity", "integrity", false},
      {"layout", "integrity", "integrity", "integrity", false},
      {"corrupt", "integrity", "integrity", "integrity", false},
      {"enforcing", "enforcing", "attention", "integrity", true},
      {"windows", "attention", "attention", "integrity", false},
      {"observe", "attention", "attention", "integrity", false},
      {"nolog", "attention", "attention", "integrity", false},
      {"truncated", "integrity", "integrity", "integrity", false},
      {"pruned_away", "integrity", "integrity", "integrity", false},
      {"base_only", "integrity", "integrity", "integrity", false},
  };
  // This is 100,000,000 seconds after the default event time, far past the limit of 86400. The
  // enforcing row still expects enforcing, so an old last event does not lower the state.
  const int64_t now = 1800000000;
  for (const auto& c : cases) {
    const fs::path d = root_.path() / c.id;
    FleetHost a = fleet_summary(c.id, d, anchors, 86400, now);
    FleetHost s = fleet_summary(c.id, d, status::Trust::self_attested(), 86400, now);
    FleetHost f = fleet_summary(c.id, d, foreign, 86400, now);
    EXPECT_EQ(a.state, c.with_anchors) << c.id;
    EXPECT_EQ(s.state, c.self_attested) << c.id;
    EXPECT_EQ(f.state, c.foreign_anchors) << c.id;
    EXPECT_EQ(a.enforcing, c.enforcing_with_anchors) << c.id;
    EXPECT_FALSE(s.enforcing) << c.id;
    EXPECT_EQ(a.anchors, "console") << c.id;
    EXPECT_EQ(s.anchors, "host") << c.id;
  }
  // Without an event there is no age to compare, so the host is not stale even at a limit of 0.
  FleetHost nolog = fleet_summary("nolog", root_.path() / "nolog", anchors, 0, now);
  EXPECT_EQ(nolog.integrity, "absent");
  EXPECT_EQ(nolog.records, 0u);
  EXPECT_FALSE(nolog.stale);
  FleetHost win = fleet_summary("windows", root_.path() / "windows", anchors, 86400, now);
  EXPECT_EQ(win.platform, "windows");
  EXPECT_EQ(win.mode, "enforce");

  auto json = to_json(fleet_summary("enforcing", root_.path() / "enforcing", anchors, 86400, now));
  // Collects the keys in iteration order, so the comparison fails when to_json gains, loses,
  // renames or moves one.
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"host_id",
                                            "initialized",
                                            "mode",
                                            "version",
                                            "signature_verified",
                                            "default_deny",
                                            "expired",
                                            "enforcing",
                                            "integrity",
                                            "records",
                                            "log_base",
                                            "trust_anchors",
                                            "last_event_ts",
                                            "last_event",
                                            "policy_floor",
                                            "platform",
                                            "arch",
                                            "observer",
                                            "stale",
                                            "anchors",
                                            "signer",
                                            "policy_sha256",
                                            "anchor_mismatch",
                                            "data_dir_error",
                                            "policy_error",
                                            "policy_rejected",
                                            "state"}));
  EXPECT_TRUE(json["policy_rejected"].is_null());
  EXPECT_EQ(json["platform"], "macos");

  // A policy refused for its scope carries the refusal text.
  host("scoped", "out_of_scope", kMacPath);
  FleetHost scoped =
      fleet_summary("scoped", root_.path() / "scoped", status::Trust::host(), 1, now);
  ASSERT_TRUE(scoped.policy_rejected);
  EXPECT_NE(scoped.policy_rejected->find("scoped to"), std::string::npos);
}

// The event is at 1000, and a host is stale when now minus 1000 is greater than the limit. An age
// equal to the limit is still fresh: 87400 gives 86400 and false, 87401 gives 86401 and true. A
// limit of -5 makes even age 0 stale. With now at the int64_t minimum, a wrapping subtraction
// would give 2^63 - 1000 and report stale.
TEST_F(Fleet, Staleness) {
  const fs::path d = host("h", "verified", kMacPath, 1000);
  const auto trust = status::Trust::self_attested();
  struct Case {
    int64_t now, limit;
    bool stale;
  } cases[] = {
      {1000, 0, false},
      {1001, 0, true},
      {1001, 1, false},
      {1000, -5, true},
      {87400, 86400, false},
      {87401, 86400, true},
      // The age saturates at the bottom instead of wrapping round to a large positive value.
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(), false},
      {std::numeric_limits<int64_t>::min(), 0, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(fleet_summary("h", d, trust, c.limit, c.now).stale, c.stale)
        << c.now << " " << c.limit;
}

TEST(FleetFilterTest, ConstructionAndMatching) {
  EXPECT_EQ(FleetFilter::create("bad\n", std::nullopt, std::nullopt, std::nullopt).error(),
            "state \"bad\\n\": want one of enforcing, attention, integrity, uninit");
  EXPECT_EQ(FleetFilter::create(std::nullopt, "Linux", std::nullopt, std::nullopt).error(),
            "platform \"Linux\": want one of windows, linux, macos, unknown");
  // With both words bad the state error is the one returned, so the state is checked first.
  EXPECT_EQ(FleetFilter::create("bad", "bad", std::nullopt, std::nullopt).error(),
            "state \"bad\": want one of enforcing, attention, integrity, uninit");
  EXPECT_EQ(FleetFilter::create(std::nullopt, std::nullopt, "", std::nullopt)->text, std::nullopt);

  // Leaves the platform unset, which the table expects to match both the platform word unknown and
  // a text search for it.
  FleetHost h;
  h.host_id = "Web-01";
  h.state = "attention";
  h.integrity = "ok";
  h.mode = "audit";
  h.arch = "aarch64";
  h.observer = "observer_unavailable:exited";
  h.last_event =
      "ALLOW exec /Applications/\xC3\x89t\xC3\xA9.app (allow_rule, audit mode, policy v1)";
  h.stale = true;
  FleetHost bare;
  bare.host_id = "bare";
  bare.state = "uninit";
  bare.integrity = "absent";
  bare.platform = "linux";

  // Absent criteria match both hosts, and the last row needs all four to hold. Text is found
  // without regard to case in several fields: WEB-0 in the host id, AArch64 in the architecture,
  // ABSENT in the integrity. The ÉTÉ row needs case folding beyond ASCII, as the é in the event
  // has to match a capital É.
  struct Case {
    std::optional<std::string> state, platform, text;
    std::optional<bool> stale;
    bool h, bare;
  } cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, true, true},
      {"attention", std::nullopt, std::nullopt, std::nullopt, true, false},
      {"uninit", std::nullopt, std::nullopt, std::nullopt, false, true},
      {std::nullopt, "unknown", std::nullopt, std::nullopt, true, false},
      {std::nullopt, "linux", std::nullopt, std::nullopt, false, true},
      {std::nullopt, std::nullopt, std::nullopt, true, true, false},
      {std::nullopt, std::nullopt, std::nullopt, false, false, true},
      {std::nullopt, std::nullopt, "WEB-0", std::nullopt, true, false},
      {std::nullopt, std::nullopt, "AArch64", std::nullopt, true, false},
      {std::nullopt, std::nullopt, "UNAVAILABLE:EX", std::nullopt, true, false},
      {std::nullopt, std::nullopt, "\xC3\x89T\xC3\x89", std::nullopt, true, false},  // ÉTÉ
      {std::nullopt, std::nullopt, "unknown", std::nullopt, true, false},
      {std::nullopt, std::nullopt, "ABSENT", std::nullopt, false, true},
      {std::nullopt, std::nullopt, "nowhere", std::nullopt, false, false},
      {"attention", "unknown", "web", true, true, false},
  };
  for (const auto& c : cases) {
    auto f = FleetFilter::create(c.state, c.platform, c.text, c.stale);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->matches(h), c.h) << c.text.value_or("-") << " " << c.state.value_or("-");
    EXPECT_EQ(f->matches(bare), c.bare) << c.text.value_or("-") << " " << c.state.value_or("-");
  }
}

TEST(FleetText, Table) {
  FleetHost a;
  // The literal is split because a \x escape takes in as many hex digits as follow: joined, \x1b01
  // would be read as one escape. The expected table shows the control byte as U+FFFD.
  a.host_id =
      "mac-\x1b"
      "01";
  a.initialized = true;
  a.mode = "enforce";
  a.version = 4;
  a.enforcing = true;
  a.integrity = "ok";
  a.records = 12;
  a.platform = "macos";
  a.observer = "observer_unavailable:exited";
  a.stale = true;
  a.last_event = "ALLOW exec /x (allow_rule, enforce mode, policy v4)";
  a.state = "enforcing";
  FleetHost b;
  b.host_id = "new";
  b.integrity = "absent";
  b.state = "uninit";
  const std::string text = fleet_text({a, b}, "/fleet", true);
  EXPECT_EQ(
      text,
      "Ostrem fleet \u2013 2 host(s): 1 enforcing, 0 integrity issue(s), 1 not initialized, 1 "
      "stale\n\n"
      "HOST                   STATE      OS       STATUS      POLICY         LOG              "
      "LAST DECISION\n"
      "mac-\xEF\xBF\xBD"
      "01                enforcing  macos    enforcing   enforce v4     ok 12 "
      "           NOT OBSERVING (exited) STALE ALLOW exec /x (allow_rule, enforce mode, "
      "policy v4)\n"
      "new                    uninit     \u2013        uninit      \u2013              absent 0 "
      "        \u2013\n");
  // Passing false puts the self-attestation notice ahead of the summary line. With no hosts, the
  // column header is dropped as well, and a line naming the fleet root takes the place of the
  // table.
  EXPECT_EQ(
      fleet_text({}, "/fleet", false),
      "no --anchors: every host is self-attested (never signed or enforcing)\n"
      "Ostrem fleet \u2013 0 host(s): 0 enforcing, 0 integrity issue(s), 0 not initialized, 0 "
      "stale\n\nno matching host data dirs under /fleet\n");
}

}  // namespace
}  // namespace ostrem_ctl::fleet
