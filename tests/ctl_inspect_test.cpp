// The administrator's tool next to the daemon: `ostrem-ctl verify-log` and
// `ostrem-enforcer verify-log` give the same verdict over a table of altered logs, `explain`
// gives the daemon's `eval` verdict, and `status` and `fleet` run as a user would.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <functional>

#include "core/engine.hpp"
#include "core/policy_json.hpp"
#include "ctl/test_support.hpp"
#include "enforcer/store.hpp"
#include "log/record.hpp"
#include "log/writer.hpp"
#include "testing/enforcer_fixture.hpp"

namespace ostrem_tests {
namespace {

namespace fs = std::filesystem;
using policy::Decision;
using policy::Match;
using policy::Mode;

#ifdef OSTREM_CTL_BIN

// Sets up a daemon host in a temporary place, runs the daemon's program and the administrator's
// tool on the same data, and compares what they say. The two print in different forms, so small
// helpers first turn each output into common words. Logs are written in-process with the log
// library, then altered on disk before either program starts. The tests exist only when the tool's
// path is defined at build time.
Output ctl(std::vector<std::string> args) {
  args.insert(args.begin(), OSTREM_CTL_BIN);
  return run(args);
}

// Only the time and the path depend on the index. For 0 to 8 both keep their width, so all nine
// lines of the log have the same length, and the size limit in the test below counts on that.
ostrem_proto::EnforcementEvent event(int i) {
  ostrem_proto::EnforcementEvent e;
  e.ts = 1700000000 + i;
  e.subject.path = "/usr/bin/tool-" + std::to_string(i);
  e.decision = Decision::Allow;
  e.reason = ostrem_core::engine::Reason::DefaultAllow;
  e.mode = Mode::Audit;
  e.policy_version = 3;
  return e;
}

using ostrem_ctl::testing::edit_lines;
using lines_fn = std::vector<std::string> (*)(const std::string&);
constexpr lines_fn lines_of = ostrem_ctl::testing::split_lines;

// The daemon's verdict from its exit status and message. It names no "truncated" kind for
// records removed ahead of the first retained segment, so a gap that expects the chain start
// (seq 0: these logs have no base then) counts as truncated, as the tool reports it.
std::string daemon_verdict(const Output& o) {
  if (o.status == 0) return "intact";
  if (o.err.find("truncated") != std::string::npos) return "truncated";
  if (o.err.find("expected seq 0, segment starts at") != std::string::npos) return "truncated";
  // Whatever else fails counts as tampered, even a run that failed for another reason. The
  // daemon's message is printed with a mismatch for that case.
  return "tampered";
}

std::string ctl_verdict(const Output& o) {
  // The last argument turns exceptions off: bad JSON gives a discarded value, which becomes a
  // readable text in the comparison instead of ending the test.
  auto j = nlohmann::json::parse(o.out, nullptr, false);
  if (j.is_discarded()) return "unparsable: " + o.out + o.err;
  const std::string integrity = j["integrity"];
  // Exit status and JSON must tell the same story. When they disagree, the returned text equals
  // none of the expected verdicts, so the case fails with the reason in view.
  if ((integrity == "ok") != (o.status == 0)) return "exit status disagrees: " + o.err;
  return integrity == "ok" ? "intact" : integrity;
}

TEST(CtlVerifyLog, SameVerdictAsTheDaemon) {
  // The alteration runs on the finished log, after the writer is gone. The high-water count is
  // what the saved state will claim, independent of how many records the log really has.
  struct Case {
    std::string name;
    std::function<void(const fs::path& data)> alter;
    uint64_t high_water;
    std::string verdict;
  };
  // An archive is found by the number of records written up to its end. With nine records in
  // threes, archive 3 holds seq 0 to 2, archive 6 holds seq 3 to 5, and events.log holds seq 6 to
  // 8.
  auto arch = [](const fs::path& data, uint64_t n) {
    return *ostrem_log::archive_path(data / "events.log", n);
  };
  auto head_of = [&](const fs::path& seg, size_t line) {
    return ostrem_log::parse_record(lines_of(read_file(seg))[line])->hash;
  };
  const Case cases[] = {
      {"intact", [](const fs::path&) {}, 9, "intact"},
      {"byte changed",
       [&](const fs::path& d) {
         edit_lines(arch(d, 3), [](auto& l) { l[1][l[1].find("tool-1") + 5] = '7'; });
       },
       9, "tampered"},
      {"record removed",
       [&](const fs::path& d) { edit_lines(arch(d, 6), [](auto& l) { l.erase(l.begin() + 1); }); },
       9, "tampered"},
      {"records swapped",
       [&](const fs::path& d) { edit_lines(arch(d, 3), [](auto& l) { std::swap(l[1], l[2]); }); },
       9, "tampered"},
      {"middle archive removed", [&](const fs::path& d) { fs::remove(arch(d, 6)); }, 9, "tampered"},
      {"oldest archive removed without a checkpoint",
       [&](const fs::path& d) { fs::remove(arch(d, 3)); }, 9, "truncated"},
      {"forged base",
       [&](const fs::path& d) {
         // The number and the hash are both the real ones for the first three records. The file is
         // wrong only in that it was put there by hand, and it must still not be accepted.
         write_file(ostrem_log::base_path(d / "events.log"),
                    ostrem_log::checkpoint_json({3, head_of(arch(d, 3), 2), 1700000100}));
       },
       9, "tampered"},
      {"base with nothing retained",
       [&](const fs::path& d) {
         // The hash is read from events.log, so this has to come before the removal. The saved
         // count is 0 in this case, so the verdict cannot come from comparing it with the records
         // left.
         write_file(ostrem_log::base_path(d / "events.log"),
                    ostrem_log::checkpoint_json({9, head_of(d / "events.log", 2), 1700000100}));
         fs::remove(d / "events.log");
       },
       0, "truncated"},
      {"log cut below the high-water count",
       [](const fs::path& d) { edit_lines(d / "events.log", [](auto& l) { l.pop_back(); }); }, 9,
       "truncated"},
      {"torn last line of the active file",
       [](const fs::path& d) {
         // Adds a record that breaks off without a newline, as a write cut short would leave it.
         // The nine complete records still reach the high-water count, so the log passes. The
         // temporary stream is closed at the end of the statement.
         std::ofstream(d / "events.log", std::ios::app | std::ios::binary) << "{\"seq\":9,";
       },
       9, "intact"},
  };
  for (const auto& c : cases) {
    // A fresh host for each case, so that one alteration cannot carry over into the next.
    Host host;
    {
      auto store = ostrem_enforcer::store::Store::open_inner(host.data(), true, std::nullopt);
      ASSERT_TRUE(store) << store.error().one_line();
      // Measures one line to set the segment limit: three lines and ten spare bytes fit, a fourth
      // line does not. The log therefore rotates after every third record, which the archive
      // numbers in the table depend on. A change that makes some lines longer would upset this.
      const size_t len = ostrem_log::record_line(0, ostrem_log::GENESIS, ostrem_log::GENESIS,
                                                 ostrem_proto::to_compact_json(event(0)))
                             .size();
      ostrem_log::EventLog writer(host.data() / "events.log", ostrem_log::GENESIS, 0, 3 * len + 10,
                                  std::nullopt, std::nullopt);
      for (int i = 0; i < 9; ++i) ASSERT_TRUE(writer.append(event(i)));
      // Sets the count the case asks for and saves it, since both programs are separate processes
      // and see only what is on disk. The block then ends, closing store and writer before the log
      // is altered.
      store->state.log_hwm = c.high_water;
      ASSERT_TRUE(store->persist());
    }
    c.alter(host.data());
    const Output daemon = host.enforcer("verify-log");
    const Output tool = ctl({"verify-log", "--data", host.data().string(), "--json"});
    // Both programs are held against the same expected word, which proves that they agree and also
    // that they are right.
    EXPECT_EQ(daemon_verdict(daemon), c.verdict) << c.name << ": " << daemon.err;
    EXPECT_EQ(ctl_verdict(tool), c.verdict) << c.name << ": " << tool.out << tool.err;
  }
}

TEST(CtlVerifyLog, TextOutput) {
  Host host;
  // The data directory exists but has no log yet. That is a failure with a message of its own,
  // different from the missing directory below.
  Output none = ctl({"verify-log", "--data", host.data().string()});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "Error: event log ABSENT: no event log (nothing to verify)\n");
  Output missing = ctl({"verify-log", "--data", (host.dir / "nowhere").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: data dir " + (host.dir / "nowhere").string() + " does not exist\n");

  {
    // The limit is far above three short lines, so there is a single segment. The block closes the
    // writer before the tool reads the file.
    ostrem_log::EventLog writer(host.data() / "events.log", ostrem_log::GENESIS, 0, 8388608,
                                std::nullopt, std::nullopt);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writer.append(event(i)));
  }
  Output ok = ctl({"verify-log", "--data", host.data().string()});
  EXPECT_EQ(ok.status, 0) << ok.err;
  // Only the log was written here and no state was saved, so the tool has no count to compare
  // with. It reports success but says what it could not check.
  EXPECT_EQ(ok.out,
            "event log OK \u2013 3 record(s) verified, chain intact (high-water 0: no state "
            "directory found, so a cut at the newest records cannot be seen)\n");
  Output json = ctl({"verify-log", "--data", host.data().string(), "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"integrity\": \"ok\",\n  \"records\": 3,\n  \"high_water\": 0,\n  \"base\": "
            "null,\n  \"error\": null\n}\n");
}

// The daemon's verdict line: "{Surface} {path} -> {Decision} (enforced=.., reason=.., rule=..)".
struct DaemonVerdict {
  // All four are kept as text, as the daemon prints them. The JSON values of the tool are turned
  // into the same form for the comparison.
  std::string decision, enforced, reason, rule;
};

// Parsed by hand: std::regex trips the compiler's uninitialised-use warning.
DaemonVerdict parse_eval(const std::string& out) {
  // Returns the text between two marks, or an empty string if the first is not found. If only the
  // second is missing, the subtraction gives a huge length and substr stops at the end of the
  // output.
  auto between = [&](std::string_view from, std::string_view to) {
    size_t a = out.find(from);
    if (a == std::string::npos) return std::string();
    a += from.size();
    return out.substr(a, out.find(to, a) - a);
  };
  const std::string shown = between("enforced=", ",") + "";
  std::string reason;
  const std::string display = between("reason=", ",");
  // The daemon prints a reason's display name and the tool its serialized name, so the name is
  // looked up and translated. A reason that is not in this list leaves the string empty and fails
  // the comparison, so a new one must be added here.
  for (auto r :
       {ostrem_core::engine::Reason::DenyRule, ostrem_core::engine::Reason::AllowRule,
        ostrem_core::engine::Reason::DefaultDeny, ostrem_core::engine::Reason::DefaultAllow,
        ostrem_core::engine::Reason::NonCanonicalPath})
    if (ostrem_core::engine::display_name(r) == display)
      reason = ostrem_core::engine::serialized_name(r);
  std::string decision = between("-> ", " (");
  // The tool writes decisions in lower case. The cast to unsigned char is needed because tolower
  // is undefined for negative values, which a plain char can hold.
  for (char& ch : decision) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return {decision, shown, reason, between("rule=", ")\n")};
}

TEST(CtlExplain, SameVerdictAsTheDaemonsEval) {
  Host host;
  std::array<uint8_t, 32> h{};
  // Thirty-two bytes of 0x5a, which one of the subjects below spells as 64 hexadecimal digits to
  // reach the "pinned" rule.
  h.fill(0x5a);
  policy::PolicyDoc doc =
      make_policy(3, Mode::Enforce, Decision::Deny,
                  {rule("allow-tools", Decision::Allow, Match::of_path("/opt/tools/*")),
                   rule("deny-nc", Decision::Deny, Match::of_path("/opt/tools/nc"), -5),
                   rule("signed-by-acme", Decision::Allow, Match::of_publisher("Acme")),
                   rule("pinned", Decision::Allow, Match::of_hash(h), 2),
                   rule("deny-tmp", Decision::Deny, Match::of_path("/tmp/**"))});
  // Built in place because this rule is for the write surface. The subject /srv/x is meant for it,
  // while the exec subjects must not be let through by its match-anything pattern.
  doc.rules.push_back({"write-any", Decision::Allow, Match::any(), policy::Surface::Write, 0});
  host.offer_policy(doc);
  const fs::path json = host.dir / "policy.json";
  // The same document reaches the two programs by different ways, as an offered policy for the
  // daemon and as a plain JSON file for the tool. A difference in the verdicts is then not due to
  // different rules.
  write_file(json, *ostrem_core::policy::policy_to_json(doc));

  // Each row starts with the surface and the path in the same order, since the path at index 3 is
  // used as the label in failure messages. The rows include overlapping rules, a path with "..", a
  // publisher, and a hash that matches no rule.
  const std::vector<std::vector<std::string>> subjects = {
      {"--surface", "exec", "--path", "/opt/tools/ls"},
      {"--surface", "exec", "--path", "/opt/tools/nc"},
      {"--surface", "write", "--path", "/srv/x"},
      {"--surface", "exec", "--path", "/opt/tools/../bin/sh"},
      {"--surface", "exec", "--path", "/srv/app", "--publisher", "Acme"},
      {"--surface", "exec", "--path", "/tmp/a", "--hash", std::string(64, 'A')},
      {"--surface", "exec", "--path", "/srv/b", "--hash",
       "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"},
      {"--surface", "exec", "--path", "<unbound>"},
  };
  for (const auto& s : subjects) {
    const Output daemon = host.enforcer("eval", s);
    ASSERT_EQ(daemon.status, 0) << daemon.err;
    const DaemonVerdict d = parse_eval(daemon.out);
    // The subject's words are appended unchanged, so both programs get the same options.
    std::vector<std::string> args = {"explain", json.string(), "--json"};
    args.insert(args.end(), s.begin(), s.end());
    const Output tool = ctl(args);
    ASSERT_EQ(tool.status, 0) << tool.err;
    auto j = nlohmann::json::parse(tool.out);
    const std::string label = s[3];
    EXPECT_EQ(j["decision"], d.decision) << label << ": " << daemon.out;
    EXPECT_EQ(j["enforced"] ? "true" : "false", d.enforced) << label;
    EXPECT_EQ(j["reason"], d.reason) << label;
    // When no rule matched, the tool gives null and the daemon prints a dash.
    EXPECT_EQ(j["rule"].is_null() ? "-" : j["rule"].get<std::string>(), d.rule) << label;
  }
}

TEST(CtlStatus, SealedByTheDaemonsOwnIntake) {
  Host host;
  host.offer_policy(
      make_policy(3, Mode::Enforce, Decision::Deny,
                  {rule("apps", Decision::Allow, Match::of_path("/Applications/**"))}));
  // The eval run makes the daemon take in the offered policy and write its state and one log
  // record. It must come before the status call, which expects a verified signature, one record
  // and a high-water count of 1.
  ASSERT_EQ(
      host.enforcer("eval", {"--surface", "exec", "--path", "/Applications/A.app/Contents/MacOS/A"})
          .status,
      0);
  Output text = ctl({"status", "--data", host.data().string()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("signature      verified\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("log integrity  OK, chain intact\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("event log      1 record(s)\n"), std::string::npos) << text.out;
  Output json = ctl({"status", "--data", host.data().string(), "--json"});
  EXPECT_EQ(json.status, 0) << json.err;
  auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["policy"]["signature_verified"], true);
  EXPECT_EQ(j["platform"], "macos");
  EXPECT_EQ(j["log"]["integrity"], "ok");
  EXPECT_EQ(j["anti_rollback"]["log_high_water"], 1);

  // The same host in a fleet: attention without --anchors, enforcing with them.
  const fs::path root = host.dir / "fleet";
  fs::create_directories(root);
  // The linked entry must not be listed as a host: the size check below expects mac-01 alone.
  fs::create_directory_symlink(host.data(), root / "linked");
  // Moves the whole data directory, so host.data() no longer exists from here on and later
  // commands have to go through the fleet directory.
  fs::rename(host.data(), root / "mac-01");
  Output fleet = ctl({"fleet", "--fleet", root.string(), "--json"});
  EXPECT_EQ(fleet.status, 0) << fleet.err;
  auto hosts = nlohmann::json::parse(fleet.out);
  ASSERT_EQ(hosts.size(), 1u) << fleet.out;
  EXPECT_EQ(hosts[0]["host_id"], "mac-01");
  EXPECT_EQ(hosts[0]["state"], "attention");
  // The anchors are taken from the moved host's own trust directory, which is why the path goes
  // through mac-01.
  Output anchored =
      ctl({"fleet", "--fleet", root.string(), "--anchors", (root / "mac-01/trust").string()});
  EXPECT_EQ(anchored.status, 0) << anchored.err;
  EXPECT_NE(anchored.out.find("1 host(s): 1 enforcing"), std::string::npos) << anchored.out;
  // An unknown state is a usage error with status 2, refused by the parser although the fleet
  // directory is good.
  Output bad = ctl({"fleet", "--fleet", root.string(), "--state", "nope"});
  EXPECT_EQ(bad.status, 2);
}

#endif

}  // namespace
}  // namespace ostrem_tests
