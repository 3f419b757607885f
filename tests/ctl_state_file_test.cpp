// `ostrem-ctl` over a truncated event log (20 records written, the newest 10 removed) beside a
// state file the daemon refuses: one it cannot read or that fails any of its checks, or one that
// is missing while the directory shows earlier use (sealed caches, the log itself, or an archive
// of it). No command calls such a log "ok" or "verified", each says why the high-water count is
// unknown in the daemon's words, and `learn` refuses: wherever the daemon's own `verify-log`
// refuses a directory, the tool does not vouch for it. A state file in any form the daemon reads
// gives its count, and only a directory without any `state/` (a log copied elsewhere) keeps a
// count of 0, its verdicts saying that a cut at the newest records cannot be seen.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/record.hpp"
#include "log/writer.hpp"
#include "proto/records.hpp"
#include "testing/enforcer_fixture.hpp"
#include "testing/support.hpp"

namespace ostrem_tests {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

#if defined(OSTREM_CTL_BIN) && defined(OSTREM_ENFORCER_BIN)

// The state file as the daemon writes it after 20 records.
const std::string kState =
    "{\n  \"versions\": {},\n  \"format\": 2,\n  \"time_floor\": 0,\n  \"log_hwm\": 20\n}";

// What becomes of the high-water count in one data directory.
enum class Count {
  Unreadable,  // the daemon refuses the file, or its absence
  Twenty,      // read: 20
  Zero,        // no `state/` at all
};

// The state file with one member changed, as an editor leaves it.
std::string with_member(std::string_view member) {
  return "{\n  \"versions\": {},\n  " + std::string(member) +
         ",\n  \"format\": 2,\n  \"time_floor\": 0,\n  \"log_hwm\": 20\n}";
}
std::string with_format(std::string_view format) {
  return "{\n  \"versions\": {},\n  \"format\": " + std::string(format) +
         ",\n  \"time_floor\": 0,\n  \"log_hwm\": 20\n}";
}

// What `state/` holds besides the state file and the cached policy.
enum class StateDir {
  Implied,  // created only for the file or the cached policy
  Lock,     // `state/lock`, as the daemon leaves it
  Empty,    // an empty `state/`
  Linked,   // `state/` a symbolic link to another directory holding the files
};

struct Row {
  std::string host;                  // its directory under the fleet root
  std::optional<std::string> state;  // state/replay.json; none: no file
  bool caches;                       // state/policy.ozb, as the daemon caches it
  Count count;
  std::string cause;   // Unreadable: why, as the tool and the daemon name it ("{state}": the
                       // path of `state/`)
  std::string daemon;  // the start of the daemon's `verify-log` error
  StateDir dir = StateDir::Implied;
  bool log = true;  // false: the log's files deleted
};

constexpr std::string_view kMissing = "missing but sealed caches or the event log exist";

// The paths below are spliced into the texts; everything else is written out.
const std::vector<Row>& rows() {
  static const std::vector<Row> table = {
      {"stray-byte", kState + "x", true, Count::Unreadable,
       "trailing characters at line 6 column 2", "corrupt"},
      {"cut", kState.substr(0, 36), true, Count::Unreadable,
       "EOF while parsing an object at line 4 column 2", "corrupt"},
      {"duplicate", "{\"log_hwm\": 20, \"log_hwm\": 20}", true, Count::Unreadable,
       "duplicate field `log_hwm` at line 1 column 25", "corrupt"},
      {"bom", "\xEF\xBB\xBF" + kState, true, Count::Unreadable, "expected value at line 1 column 1",
       "corrupt"},
      {"fraction", "{\"log_hwm\": 421.0}", true, Count::Unreadable,
       "invalid type: floating point, expected u64 at line 1 column 17", "corrupt"},
      {"two-to-the-64", "{\"log_hwm\": 18446744073709551616}", true, Count::Unreadable,
       "invalid type: floating point, expected u64 at line 1 column 32", "corrupt"},
      {"trailing-data", kState + "\n{}", true, Count::Unreadable,
       "trailing characters at line 7 column 1", "corrupt"},
      {"missing", std::nullopt, true, Count::Unreadable, std::string(kMissing), "missing"},
      // The file and the cached policy both removed, `state/` and its lock kept: the log itself
      // shows that the daemon ran here.
      {"file-and-caches-deleted", std::nullopt, false, Count::Unreadable, std::string(kMissing),
       "missing", StateDir::Lock},
      {"state-emptied", std::nullopt, false, Count::Unreadable, std::string(kMissing), "missing",
       StateDir::Empty},
      // Members the tool does not keep, checked as the daemon checks them.
      {"format-256", with_format("256"), true, Count::Unreadable,
       "invalid value: integer `256`, expected u8 at line 3 column 15", "corrupt"},
      {"format-text", with_format("\"2\""), true, Count::Unreadable,
       "invalid type: string, expected u8 at line 3 column 15", "corrupt"},
      {"format-negative", with_format("-1"), true, Count::Unreadable,
       "invalid value: integer `-1`, expected u8 at line 3 column 14", "corrupt"},
      {"unattributed-negative", with_member("\"unattributed\": {\"policy\": -1}"), true,
       Count::Unreadable, "invalid value: integer `-1`, expected u64 at line 3 column 31",
       "corrupt"},
      {"unattributed-list", with_member("\"unattributed\": []"), true, Count::Unreadable,
       "invalid type: sequence, expected a map at line 3 column 20", "corrupt"},
      // No log left at all, and a state file the daemon refuses: still not "no event log".
      {"log-deleted", with_format("256"), true, Count::Unreadable,
       "invalid value: integer `256`, expected u8 at line 3 column 15", "corrupt",
       StateDir::Implied, false},
      // `state/` a link to a directory whose state file agrees with the cut log: the daemon
      // refuses to start on it, so neither program vouches for the log.
      {"state-linked", kState.substr(0, kState.size() - 4) + "10\n}", true, Count::Unreadable,
       "{state} is not a real directory", "symlink", StateDir::Linked},
      {"readable", kState, true, Count::Twenty, "", "truncated"},
      {"array-form", "[{}, {}, {}, 2, 0, 20]", true, Count::Twenty, "", "truncated"},
      {"copied-log", std::nullopt, false, Count::Zero, "", "missing"},
  };
  return table;
}

ostrem_proto::EnforcementEvent denied(int i) {
  ostrem_proto::EnforcementEvent e;
  e.ts = 1700000000 + i;
  e.subject.path = "/opt/tool-" + std::to_string(i);
  e.decision = policy::Decision::Deny;
  e.reason = ostrem_core::engine::Reason::DefaultDeny;
  e.mode = policy::Mode::Audit;
  e.policy_version = 1;
  return e;
}

// A log of 20 records of which the newest 10 are cut off.
void write_truncated_log(const fs::path& data) {
  {
    ostrem_log::EventLog writer(data / "events.log", ostrem_log::GENESIS, 0, 8388608, std::nullopt,
                                std::nullopt);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(writer.append(denied(i)));
  }
  const std::string text = read_file(data / "events.log");
  size_t at = 0;
  for (int i = 0; i < 10; ++i) at = text.find('\n', at) + 1;
  write_file(data / "events.log", text.substr(0, at));
}

class CtlStateFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new TempDir();
    const Key key(7);
    for (const Row& r : rows()) {
      const fs::path data = *root_ / r.host;
      // The anchor the cached policy verifies under, so that only the log stands in learn's way.
      fs::create_directories(data / "trust");
      write_file(data / "trust" / "admin.pub",
                 std::string_view(reinterpret_cast<const char*>(key.pub.data()), key.pub.size()));
      write_truncated_log(data);
      if (!r.log) fs::remove(data / "events.log");
      if (r.dir == StateDir::Linked) {
        fs::create_directories(data / "elsewhere");
        fs::create_directory_symlink(data / "elsewhere", data / "state");
      }
      if (r.state || r.caches || r.dir != StateDir::Implied) fs::create_directories(data / "state");
      if (r.dir == StateDir::Lock) write_file(data / "state" / "lock", "");
      if (r.state) write_file(data / "state" / "replay.json", *r.state);
      if (r.caches)
        write_file(
            data / "state" / "policy.ozb",
            key.seal_policy(make_policy(1, policy::Mode::Audit, policy::Decision::Deny, {})));
    }
  }
  static void TearDownTestSuite() {
    delete root_;
    root_ = nullptr;
  }

  static fs::path data(const Row& r) { return *root_ / r.host; }
  static std::string state_path(const Row& r) {
    return (data(r) / "state" / "replay.json").string();
  }
  // Why the count cannot be read, with `state/` shown as `state_dir`.
  static std::string cause(const Row& r, const std::string& state_dir) {
    std::string out = r.cause;
    if (auto at = out.find("{state}"); at != std::string::npos) out.replace(at, 7, state_dir);
    return out;
  }
  static std::string cause(const Row& r) { return cause(r, (data(r) / "state").string()); }
  // The log's error when the count cannot be read, with the state file's path as `path`.
  static std::string unknown(const Row& r, const std::string& path) {
    return unknown(r, path, (data(r) / "state").string());
  }
  static std::string unknown(const Row& r, const std::string& path, const std::string& state_dir) {
    return "state file " + path + " cannot be read (" + cause(r, state_dir) +
           "); the high-water count is unknown";
  }
  // The records on disk: the ten left, none when the log was deleted.
  static int records(const Row& r) { return r.log ? 10 : 0; }
  static Output ctl(std::vector<std::string> args) {
    args.insert(args.begin(), OSTREM_CTL_BIN);
    return run(args);
  }

  static TempDir* root_;
};

TempDir* CtlStateFile::root_ = nullptr;

TEST_F(CtlStateFile, VerifyLog) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    const Output text = ctl({"verify-log", "--data", data(r).string()});
    const Output js = ctl({"verify-log", "--data", data(r).string(), "--json"});
    switch (r.count) {
      case Count::Unreadable:
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.out, "");
        EXPECT_EQ(text.err, "Error: event log PENDING: " + unknown(r, state_path(r)) + "\n");
        EXPECT_EQ(js.status, 1);
        EXPECT_EQ(js.out,
                  "{\n  \"integrity\": \"pending\",\n  \"records\": " + std::to_string(records(r)) +
                      ",\n  \"high_water\": null,\n  \"base\": null,\n  \"error\": \"" +
                      unknown(r, state_path(r)) + "\"\n}\n");
        break;
      case Count::Twenty:
        EXPECT_EQ(text.status, 1);
        EXPECT_EQ(text.err,
                  "Error: event log TRUNCATED: 10 record(s) on disk but high-water mark is 20\n");
        EXPECT_EQ(js.status, 1);
        EXPECT_EQ(
            js.out,
            "{\n  \"integrity\": \"truncated\",\n  \"records\": 10,\n  \"high_water\": 20,\n  "
            "\"base\": null,\n  \"error\": \"10 record(s) on disk but high-water mark is "
            "20\"\n}\n");
        break;
      case Count::Zero:
        EXPECT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(text.out,
                  "event log OK \u2013 10 record(s) verified, chain intact (high-water 0: no state "
                  "directory found, so a cut at the newest records cannot be seen)\n");
        EXPECT_EQ(js.status, 0);
        break;
    }
  }
}

// The daemon's own reading of the same directories is what it always was.
TEST_F(CtlStateFile, TheDaemonRefusesTheSameFiles) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    RunOptions quiet;
    quiet.env = {{"OSTREM_LOG", ""}, {"OSTREM_ANCHORS", std::nullopt}};
    const Output o = run({OSTREM_ENFORCER_BIN, "verify-log", "--data", data(r).string()}, quiet);
    EXPECT_NE(o.status, 0);
    if (r.daemon == "corrupt") {
      EXPECT_NE(o.err.find("state file " + state_path(r) + " is corrupt (" + cause(r) +
                           "); refusing to start (fail-closed) \u2013 investigate tampering"),
                std::string::npos)
          << o.err;
    } else if (r.daemon == "symlink") {
      EXPECT_EQ(o.err, "Error: " + (data(r) / "state").string() +
                           " is a symlink; refusing (the state directory must be a real "
                           "directory)\n");
    } else if (r.daemon == "missing") {
      EXPECT_NE(o.err.find("state file " + state_path(r) +
                           " is missing but sealed caches or the event log exist; refusing to "
                           "start (fail-closed)"),
                std::string::npos)
          << o.err;
    } else {
      EXPECT_NE(o.err.find("truncated"), std::string::npos) << o.err;
    }
  }
}

// Why the daemon's error `err` refuses the data directory `dir` for its state: "corrupt (...)",
// "missing ..." or "a symlink ...", `dir` taken out; nothing when it refuses for anything else.
std::optional<std::string> state_refusal(const std::string& err, const fs::path& dir) {
  const std::string file = "state file " + (dir / "state" / "replay.json").string() + " is ";
  if (const size_t at = err.find(file); at != std::string::npos) {
    std::string cause = err.substr(at + file.size());
    return cause.substr(0, cause.find("; refusing to start"));
  }
  const std::string linked = (dir / "state").string() +
                             " is a symlink; refusing (the state directory must be a real "
                             "directory)";
  if (err.find(linked) != std::string::npos) return "a symlink";
  return std::nullopt;
}

// Both programs' `verify-log` on each directory, beside the daemon's start-up (`status`, on a
// copy of the directory, which start-up may change): wherever start-up refuses for the state
// file or its directory, the daemon's `verify-log` refuses for the same cause and the tool's
// answer is "pending" with the daemon's cause; where the daemon finds the log truncated, so does
// the tool, and start-up goes ahead. The one exception is a directory without any `state/`, which
// the tool reads as a copy of a log.
TEST_F(CtlStateFile, TheTwoProgramsAgree) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    RunOptions quiet;
    quiet.env = {{"OSTREM_LOG", ""}, {"OSTREM_ANCHORS", std::nullopt}};
    const Output daemon =
        run({OSTREM_ENFORCER_BIN, "verify-log", "--data", data(r).string()}, quiet);
    const Output tool = ctl({"verify-log", "--data", data(r).string()});
    TempDir scratch;
    const fs::path copy = scratch / "data";
    fs::copy(data(r), copy, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::create_directories(scratch / "inbox");
    const Output startup = run({OSTREM_ENFORCER_BIN, "status", "--data", copy.string(), "--inbox",
                                (scratch / "inbox").string()},
                               quiet);

    const auto refused = state_refusal(daemon.err, data(r));
    const auto refused_at_startup = state_refusal(startup.err, copy);
    // Start-up goes ahead exactly where the state file gives the count.
    EXPECT_EQ(startup.status == 0, r.count == Count::Twenty) << startup.err;
    EXPECT_EQ(refused_at_startup.has_value(), r.count != Count::Twenty) << startup.err;
    ASSERT_NE(daemon.status, 0);
    if (refused_at_startup) {
      EXPECT_EQ(refused, refused_at_startup) << daemon.err;
    } else {
      EXPECT_FALSE(refused) << daemon.err;
    }
    if (!refused) {
      // Not refused for the state file: the log is what both programs judge.
      EXPECT_NE(daemon.err.find("truncated"), std::string::npos) << daemon.err;
      EXPECT_EQ(tool.status, 1);
      EXPECT_TRUE(tool.err.starts_with("Error: event log TRUNCATED: ")) << tool.err;
      continue;
    }
    if (!fs::exists(data(r) / "state") && !fs::is_symlink(data(r) / "state")) {
      EXPECT_EQ(r.count, Count::Zero);
      EXPECT_EQ(tool.status, 0) << tool.err;
      continue;
    }
    EXPECT_EQ(tool.status, 1);
    EXPECT_TRUE(tool.err.starts_with("Error: event log PENDING: ")) << tool.err;
    if (*refused == "a symlink") {
      EXPECT_EQ(tool.err, "Error: event log PENDING: " + unknown(r, state_path(r)) + "\n");
      continue;
    }
    std::string cause = *refused;
    if (cause.starts_with("corrupt (")) cause = cause.substr(9, cause.size() - 10);
    EXPECT_EQ(tool.err, "Error: event log PENDING: state file " + state_path(r) +
                            " cannot be read (" + cause + "); the high-water count is unknown\n");
  }
}

TEST_F(CtlStateFile, Status) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    const Output text = ctl({"status", "--data", data(r).string()});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nevent log      " + std::to_string(records(r)) + " record(s)\n"),
              std::string::npos)
        << text.out;
    const Output js = ctl({"status", "--data", data(r).string(), "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    const json j = json::parse(js.out);
    switch (r.count) {
      case Count::Unreadable:
        EXPECT_NE(
            text.out.find("\nlog integrity  PENDING \u2013 " + unknown(r, state_path(r)) + "\n"),
            std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("\nanti-rollback  state file UNREADABLE (" + cause(r) +
                                "); floors and high-water count unknown\n"),
                  std::string::npos)
            << text.out;
        EXPECT_EQ(text.out.find("no state recorded"), std::string::npos) << text.out;
        EXPECT_EQ(j["log"]["integrity"], "pending");
        EXPECT_EQ(j["log"]["error"], unknown(r, state_path(r)));
        EXPECT_EQ(j["anti_rollback"], nullptr);
        EXPECT_EQ(j["initialized"], true);
        break;
      case Count::Twenty:
        EXPECT_NE(text.out.find("\nlog integrity  TRUNCATED \u2013 10 record(s) on disk but "
                                "high-water mark is 20\n"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("\nanti-rollback  policy floor none, log high-water 20, clock "
                                "floor 1970-01-01 00:00:00 UTC\n"),
                  std::string::npos)
            << text.out;
        EXPECT_EQ(j["log"]["integrity"], "truncated");
        EXPECT_EQ(j["anti_rollback"]["log_high_water"], 20);
        break;
      case Count::Zero:
        EXPECT_NE(text.out.find("\nlog integrity  OK, chain intact (no state directory found, "
                                "so a cut at the newest records cannot be seen)\n"),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("\nanti-rollback  no state recorded\n"), std::string::npos)
            << text.out;
        EXPECT_EQ(j["log"]["integrity"], "ok");
        break;
    }
  }
}

TEST_F(CtlStateFile, Report) {
  const std::map<Count, std::string> want = {
      {Count::Unreadable, "pending"}, {Count::Twenty, "truncated"}, {Count::Zero, "verified"}};
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    const Output o = ctl({"report", "--data", data(r).string(), "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json j = json::parse(o.out);
    EXPECT_EQ(j["posture"]["evidence_integrity"], want.at(r.count));
    EXPECT_EQ(j["posture"]["enforcing_now"], false);
    for (const json& c : j["controls"]) {
      if (c["id"] == "E8-AC-LOG") {
        EXPECT_EQ(c["met"], false);
      }
    }
    const Output text = ctl({"report", "--data", data(r).string()});
    EXPECT_NE(text.out.find("  evidence_integrity=" + want.at(r.count) + "  "), std::string::npos)
        << text.out;
    // Only the copy's "verified" says what it cannot vouch for.
    const Output md = ctl({"report", "--data", data(r).string(), "--format", "markdown"});
    const bool copy = r.count == Count::Zero;
    EXPECT_EQ(text.out.find("\nevidence note: no state directory found, so a cut at the newest "
                            "records cannot be seen\n") != std::string::npos,
              copy)
        << text.out;
    EXPECT_EQ(md.out.find("\nNo state directory was found beside the log, so a cut at the "
                          "newest records cannot be seen: the verification vouches for the "
                          "chain only.\n") != std::string::npos,
              copy)
        << md.out;
  }
}

TEST_F(CtlStateFile, Fleet) {
  const Output o = ctl({"fleet", "--fleet", root_->path().string(), "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const json hosts = json::parse(o.out);
  ASSERT_EQ(hosts.size(), rows().size());
  const std::map<Count, std::pair<std::string, std::string>> want = {
      {Count::Unreadable, {"pending", "integrity"}},
      {Count::Twenty, {"truncated", "integrity"}},
      {Count::Zero, {"ok", "attention"}}};
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    auto h = std::find_if(hosts.begin(), hosts.end(),
                          [&](const json& x) { return x["host_id"] == r.host; });
    ASSERT_NE(h, hosts.end());
    EXPECT_EQ((*h)["integrity"], want.at(r.count).first);
    EXPECT_EQ((*h)["state"], want.at(r.count).second);
    EXPECT_EQ((*h)["records"], records(r));
  }
  const Output text = ctl({"fleet", "--fleet", root_->path().string(), "--state", "integrity"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\nstray-byte             integrity  \u2013        audit       audit v1"
                          "       pending 10       "),
            std::string::npos)
      << text.out;
}

// `fleet --state integrity` lists every host that the summary line counts as an integrity issue:
// those whose count is unknown with the truncated ones; the copied log is not among them.
TEST_F(CtlStateFile, FleetIntegrityListsTheUnknownCounts) {
  const Output text = ctl({"fleet", "--fleet", root_->path().string(), "--state", "integrity"});
  ASSERT_EQ(text.status, 0) << text.err;
  size_t issues = 0;
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    const bool issue = r.count != Count::Zero;
    issues += issue;
    const size_t at = text.out.find("\n" + r.host + " ");
    EXPECT_EQ(at != std::string::npos, issue) << text.out;
    if (at != std::string::npos) {
      const size_t state = text.out.find_first_not_of(' ', at + 1 + r.host.size());
      EXPECT_EQ(text.out.substr(state, 10), "integrity ") << text.out;
    }
  }
  const std::string summary =
      "\nOstrem fleet \u2013 {} host(s): 0 enforcing, {} integrity issue(s), ";
  EXPECT_NE(text.out.find(fmt::format(fmt::runtime(summary), issues, issues)), std::string::npos)
      << text.out;
  const Output all = ctl({"fleet", "--fleet", root_->path().string()});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find(fmt::format(fmt::runtime(summary), rows().size(), issues)),
            std::string::npos)
      << all.out;
}

TEST_F(CtlStateFile, Learn) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    const Output o = ctl({"learn", "--data", data(r).string()});
    switch (r.count) {
      case Count::Unreadable:
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, "Error: " + unknown(r, state_path(r)) +
                             "; refusing to learn from evidence that may be incomplete\n");
        break;
      case Count::Twenty:
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err,
                  "Error: event log is truncated (10 records, high-water 20); refusing to learn "
                  "from incomplete evidence\n");
        break;
      case Count::Zero:
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(o.out.starts_with("learned from the verified log in " + data(r).string() +
                                      "\nhost " + data(r).string() +
                                      "  candidates 10  would-be-denied 10\n"))
            << o.out;
        break;
    }
  }
}

// The console's /api/status of each directory: the same verdict, the directory's path taken out
// of the error.
TEST_F(CtlStateFile, ConsoleStatus) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    Background server(
        {OSTREM_CTL_BIN, "serve", "--data", data(r).string(), "--addr", "127.0.0.1:0"});
    const std::string prefix = "Ostrem self-hosted console  http://127.0.0.1:";
    ASSERT_TRUE(eventually([&] {
      const std::string banner = server.err_so_far();
      return banner.find(prefix) != std::string::npos &&
             banner.find('/', banner.find(prefix) + prefix.size()) != std::string::npos;
    })) << server.err_so_far();
    const std::string banner = server.err_so_far();
    const int port = std::stoi(banner.substr(banner.find(prefix) + prefix.size()));
    const HttpReply reply = http_get(port, "/api/status");
    server.signal(SIGTERM);
    ASSERT_EQ(reply.status, 200) << reply.body;
    const json j = json::parse(reply.body);
    switch (r.count) {
      case Count::Unreadable:
        EXPECT_EQ(j["log"]["integrity"], "pending");
        EXPECT_EQ(j["log"]["error"], unknown(r, "state/replay.json", "state"));
        break;
      case Count::Twenty:
        EXPECT_EQ(j["log"]["integrity"], "truncated");
        EXPECT_EQ(j["log"]["error"], "10 record(s) on disk but high-water mark is 20");
        break;
      case Count::Zero:
        EXPECT_EQ(j["log"]["integrity"], "ok");
        EXPECT_EQ(j["log"]["error"], nullptr);
        break;
    }
  }
}

#endif

}  // namespace
}  // namespace ostrem_tests
