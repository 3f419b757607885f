// Learning an allow-list from what a host ran, with the built programs only: the daemon replays
// real files under an audit policy, `ostrem-ctl learn` drafts the next policy from the verified
// log, `ostrem-sign` seals it without a finding, the daemon adopts it, and the learned files are
// then allowed by their rules while another file is still denied. Then the compliance evidence
// of the same directory in its three forms.

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "proto/records.hpp"
#include "testing/support.hpp"

namespace ostrem_tests {
namespace {

namespace fs = std::filesystem;

struct Host {
  TempDir dir;
  fs::path data = dir / "data";
  fs::path inbox = dir / "inbox";
  std::string key = (dir / "keys" / "signing.key").string();

  Output enforcer(const std::string& sub, const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv = {OSTREM_ENFORCER_BIN, sub,    "--data", "data",
                                     "--inbox",           "inbox"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {{{"OSTREM_LOG", "warn"}}, dir.path()});
  }
  Output sign(std::vector<std::string> args) const {
    args.insert(args.begin(), OSTREM_SIGN_BIN);
    return run(args, {{}, dir.path()});
  }
  Output ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), OSTREM_CTL_BIN);
    return run(args, {{}, dir.path()});
  }
  // Replays one start of each image through `watch`.
  Output watch(const std::vector<fs::path>& images) const {
    std::string replay;
    for (const auto& image : images) {
      replay += "{\"pid\": 7, \"image_path\": \"" + image.string() +
                "\", \"ppid\": 1, \"ts\": 1700000100}\n";
    }
    write_file(dir / "starts.jsonl", replay);
    return enforcer("watch", {"--replay", "starts.jsonl"});
  }
  // The events of the active log, in order.
  std::vector<ostrem_proto::EnforcementEvent> events() const {
    std::vector<ostrem_proto::EnforcementEvent> out;
    const std::string text = read_file(data / "events.log");
    size_t pos = 0;
    while (pos < text.size()) {
      const size_t nl = text.find('\n', pos);
      const std::string line = text.substr(pos, nl - pos);
      pos = nl + 1;
      auto start = line.find("\"event\":");
      auto e = ostrem_proto::parse_event(line.substr(start + 8, line.size() - start - 9));
      if (e) out.push_back(*e);
    }
    return out;
  }
};

void expect_ok(const Output& o, std::string_view what) {
  EXPECT_EQ(o.status, 0) << what << "\n" << o.out << o.err;
}

// A signing key trusted by the host, and an audit-mode, default-deny policy offered in the
// inbox that allows only /usr/bin/env.
void set_up(const Host& h) {
  expect_ok(h.sign({"keygen", "--out", "keys"}), "keygen");
  fs::create_directories(h.data / "trust");
  fs::create_directories(h.inbox);
  ASSERT_EQ(::chmod(h.data.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((h.data / "trust").c_str(), 0700), 0);
  fs::copy_file(h.dir / "keys" / "signing.pub", h.data / "trust" / "signing.pub");

  write_file(
      h.dir / "audit.json",
      "{\"schema\": 1, \"policy_id\": \"learnme\", \"version\": 1, \"issued_at\": "
      "1700000000, \"mode\": \"audit\", \"default_decision\": \"deny\", \"rules\": [{\"id\": "
      "\"env\", \"action\": \"allow\", \"match\": {\"path\": \"/usr/bin/env\"}, \"surface\": "
      "\"exec\"}]}");
  expect_ok(
      h.sign({"policy", "--key", h.key, "--input", "audit.json", "--output", "inbox/policy.ozb"}),
      "seal audit policy");
}

TEST(CtlLearn, LearnedPolicyIsSealedAdoptedAndAllowsWhatRan) {
  Host h;
  set_up(h);

  // Real files run under it; two of them twice.
  fs::create_directories(h.dir / "apps");
  const fs::path tool = h.dir / "apps" / "tool", helper = h.dir / "apps" / "helper",
                 other = h.dir / "apps" / "other";
  write_file(tool, "tool bytes");
  write_file(helper, "helper bytes");
  write_file(other, "other bytes");
  Output observed = h.watch({tool, helper, "/usr/bin/env", tool, helper});
  expect_ok(observed, "watch");
  EXPECT_TRUE(observed.out.ends_with("observed 5 exec(s); 4 would block under enforce\n"))
      << observed.out;

  // Suggestions first, then the whole draft.
  Output suggested = h.ctl({"learn", "--data", "data"});
  expect_ok(suggested, "learn");
  EXPECT_TRUE(
      suggested.out.starts_with("learned from the verified log in data\n"
                                "host data  candidates 2  would-be-denied 2\n\n"
                                "suggested rules"))
      << suggested.out;

  Output learned = h.ctl({"learn", "--data", "data", "--out", "draft.json"});
  expect_ok(learned, "learn --out");
  EXPECT_EQ(learned.out, "");
  EXPECT_TRUE(learned.err.starts_with(
      "wrote draft.json v2 from the verified log in data - extends learnme v1 (1 existing "
      "rule(s)); adds 2 hash rule(s), 0 path rule(s); mode Audit.\n"))
      << learned.err;
  const auto draft = nlohmann::json::parse(read_file(h.dir / "draft.json"));
  EXPECT_EQ(draft["policy_id"], "learnme");
  EXPECT_EQ(draft["version"], 2);
  ASSERT_EQ(draft["rules"].size(), 3u);
  EXPECT_EQ(draft["rules"][0]["id"], "env");

  // The signing tool seals the draft without a finding; the daemon adopts it.
  Output sealed =
      h.sign({"policy", "--key", h.key, "--input", "draft.json", "--output", "inbox/policy.ozb"});
  expect_ok(sealed, "seal draft");
  EXPECT_EQ(sealed.err, "");
  Output status = h.enforcer("status");
  expect_ok(status, "status");
  EXPECT_NE(status.out.find("learnme v2 mode=Audit default=Deny rules=3"), std::string::npos)
      << status.out;

  // The learned files are allowed by their new rules; the file never seen is still denied.
  const size_t before = h.events().size();
  expect_ok(h.watch({tool, helper, other}), "watch after adoption");
  const auto events = h.events();
  ASSERT_EQ(events.size(), before + 3);
  for (size_t i = 0; i < 2; ++i) {
    const auto& e = events[before + i];
    EXPECT_EQ(e.decision, ostrem_proto::Decision::Allow) << e.subject.path;
    EXPECT_EQ(e.reason, ostrem_proto::Reason::AllowRule);
    ASSERT_TRUE(e.rule_id);
    EXPECT_TRUE(e.rule_id->starts_with(i == 0 ? "allow-tool-" : "allow-helper-")) << *e.rule_id;
    EXPECT_EQ(e.policy_version, 2u);
  }
  EXPECT_EQ(events[before + 2].decision, ostrem_proto::Decision::Deny);
  EXPECT_EQ(events[before + 2].reason, ostrem_proto::Reason::DefaultDeny);

  // Nothing left to learn but the file that was denied.
  Output again = h.ctl({"learn", "--data", "data"});
  expect_ok(again, "learn again");
  EXPECT_NE(again.out.find("candidates 1  would-be-denied 1"), std::string::npos) << again.out;

  // The evidence of the same directory, in its three forms.
  Output text = h.ctl({"report", "--data", "data"});
  expect_ok(text, "report");
  EXPECT_TRUE(
      text.out.starts_with("Ostrem compliance evidence \u2013 data\n"
                           "posture: enforcing_now=false  evidence_integrity=verified  "
                           "policy_mode=audit  default_deny=true  signed=true"))
      << text.out;
  EXPECT_NE(text.out.find("events 8  window 1700000100..1700000100\n"), std::string::npos);
  Output json = h.ctl({"report", "--data", "data", "--json"});
  expect_ok(json, "report --json");
  const auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["summary"]["events"], 8);
  EXPECT_EQ(j["status"]["log"]["integrity"], "ok");
  EXPECT_EQ(j["controls"].size(), 5u);
  Output md = h.ctl({"report", "--data", "data", "--format", "markdown"});
  expect_ok(md, "report --format markdown");
  EXPECT_TRUE(md.out.starts_with("# Ostrem compliance evidence \u2013 data\n\n")) << md.out;
}

// A file written and then started is learned for both surfaces: after adoption its start is
// allowed too, whether the rule pins its hash or (for a path never hashed) its path.
TEST(CtlLearn, AFileSeenOnBothSurfacesIsAllowedToStart) {
  Host h;
  set_up(h);
  fs::create_directories(h.dir / "apps");
  const fs::path hashed = h.dir / "apps" / "both";
  write_file(hashed, "written then started");
  const std::string unhashed = "/opt/ostrem-learn-test/never-there";
  auto eval = [&](const std::string& surface, const std::string& path) {
    return h.enforcer("eval", {"--surface", surface, "--path", path});
  };
  for (const std::string& path : {hashed.string(), unhashed}) {
    for (const std::string surface : {"write", "exec"}) {
      Output o = eval(surface, path);
      expect_ok(o, "eval " + surface + " " + path);
      EXPECT_NE(o.out.find("-> Deny (enforced=false, reason=DefaultDeny"), std::string::npos)
          << o.out;
    }
  }

  Output learned = h.ctl({"learn", "--data", "data", "--out", "draft.json"});
  expect_ok(learned, "learn --out");
  EXPECT_NE(learned.err.find("adds 2 hash rule(s), 2 path rule(s)"), std::string::npos)
      << learned.err;
  expect_ok(
      h.sign({"policy", "--key", h.key, "--input", "draft.json", "--output", "inbox/policy.ozb"}),
      "seal draft");
  Output status = h.enforcer("status");
  expect_ok(status, "status");
  EXPECT_NE(status.out.find("learnme v2 mode=Audit"), std::string::npos) << status.out;

  for (const std::string& path : {hashed.string(), unhashed}) {
    for (const std::string surface : {"write", "exec"}) {
      Output o = eval(surface, path);
      expect_ok(o, "eval after adoption");
      EXPECT_NE(o.out.find("-> Allow (enforced=false, reason=AllowRule, rule=allow-"),
                std::string::npos)
          << surface << " " << path << "\n"
          << o.out;
    }
  }
}

TEST(CtlLearn, LearnsFromTheReportSpool) {
  Host h;
  set_up(h);
  write_file(h.inbox / "requests.jsonl",
             "{\"surface\": \"exec\", \"path\": \"/opt/app/run\"}\n"
             "{\"surface\": \"exec\", \"path\": \"/opt/app/run\"}\n");
  Output ran = h.enforcer("run");
  expect_ok(ran, "run");
  Output learned = h.ctl({"learn", "--inbox", "inbox"});
  expect_ok(learned, "learn --inbox");
  EXPECT_TRUE(learned.out.starts_with("learned from 1 report(s) in inbox/spool\n")) << learned.out;

  Output missing = h.ctl({"learn", "--inbox", "nowhere"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "Error: no spool directory at nowhere/spool \u2013 run the enforcer in observe/audit "
            "mode first\n");
  fs::create_directories(h.dir / "empty");
  Output no_log = h.ctl({"report", "--data", "empty"});
  EXPECT_EQ(no_log.status, 1);
  EXPECT_EQ(no_log.err, "Error: no event log at empty/events.log \u2013 run the enforcer first\n");
}

}  // namespace
}  // namespace ostrem_tests
