// `ostrem-ctl` over a truncated event log (20 records written, the newest 10 removed) beside a
// state file it cannot read, or one that is missing while the daemon's sealed caches are there:
// no command calls such a log "ok" or "verified", each says why the high-water count is unknown,
// and `learn` refuses. A state file in any form the daemon reads gives its count, and only a
// directory with neither the file nor the caches (a log copied elsewhere) keeps a count of 0.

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
  Unreadable,  // the file cannot be read (or is missing beside sealed caches)
  Twenty,      // read: 20
  Zero,        // no state file and no caches
};

struct Row {
  std::string host;                  // its directory under the fleet root
  std::optional<std::string> state;  // state/replay.json; none: no file
  bool caches;                       // state/policy.ozb, as the daemon caches it
  Count count;
  std::string cause;   // Unreadable: why, as the tool and the daemon name it
  std::string daemon;  // the start of the daemon's `verify-log` error
};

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
      {"missing", std::nullopt, true, Count::Unreadable, "missing, but sealed caches exist",
       "missing"},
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
      if (r.state || r.caches) fs::create_directories(data / "state");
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
  // The log's error when the count cannot be read, with the state file's path as `path`.
  static std::string unknown(const Row& r, const std::string& path) {
    return "state file " + path + " cannot be read (" + r.cause +
           "); the high-water count is unknown";
  }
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
                  "{\n  \"integrity\": \"pending\",\n  \"records\": 10,\n  \"high_water\": "
                  "null,\n  \"base\": null,\n  \"error\": \"" +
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
                  "event log OK \u2013 10 record(s) verified, chain intact (high-water 0)\n");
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
      EXPECT_NE(o.err.find("state file " + state_path(r) + " is corrupt (" + r.cause +
                           "); refusing to start (fail-closed) \u2013 investigate tampering"),
                std::string::npos)
          << o.err;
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

TEST_F(CtlStateFile, Status) {
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    const Output text = ctl({"status", "--data", data(r).string()});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nevent log      10 record(s)\n"), std::string::npos) << text.out;
    const Output js = ctl({"status", "--data", data(r).string(), "--json"});
    ASSERT_EQ(js.status, 0) << js.err;
    const json j = json::parse(js.out);
    switch (r.count) {
      case Count::Unreadable:
        EXPECT_NE(
            text.out.find("\nlog integrity  PENDING \u2013 " + unknown(r, state_path(r)) + "\n"),
            std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("\nanti-rollback  state file UNREADABLE (" + r.cause +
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
        EXPECT_NE(text.out.find("\nlog integrity  OK, chain intact\n"), std::string::npos)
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
  }
}

TEST_F(CtlStateFile, Fleet) {
  const Output o = ctl({"fleet", "--fleet", root_->path().string(), "--json"});
  ASSERT_EQ(o.status, 0) << o.err;
  const json hosts = json::parse(o.out);
  ASSERT_EQ(hosts.size(), rows().size());
  const std::map<Count, std::pair<std::string, std::string>> want = {
      {Count::Unreadable, {"pending", "attention"}},
      {Count::Twenty, {"truncated", "integrity"}},
      {Count::Zero, {"ok", "attention"}}};
  for (const Row& r : rows()) {
    SCOPED_TRACE(r.host);
    auto h = std::find_if(hosts.begin(), hosts.end(),
                          [&](const json& x) { return x["host_id"] == r.host; });
    ASSERT_NE(h, hosts.end());
    EXPECT_EQ((*h)["integrity"], want.at(r.count).first);
    EXPECT_EQ((*h)["state"], want.at(r.count).second);
    EXPECT_EQ((*h)["records"], 10);
  }
  const Output text = ctl({"fleet", "--fleet", root_->path().string(), "--state", "attention"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_NE(text.out.find("\nstray-byte             attention  \u2013        audit       audit v1"
                          "       pending 10       "),
            std::string::npos)
      << text.out;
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
        EXPECT_EQ(j["log"]["error"], unknown(r, "state/replay.json"));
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
