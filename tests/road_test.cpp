// The whole road as a new user walks it, with the built programs only: a signing key, a trust
// anchor, a sealed policy adopted by the daemon, single starts, replayed starts and a request
// spool judged and logged, an older policy refused as a rollback, an agent update checked
// against its sealed descriptor, the host seen from the administrator's side (status, log
// verification, compliance evidence, a learned draft sealed and adopted, the WDAC export's
// refusal, the web console on a free loopback port), the log's chain verified and one altered
// byte caught, and a release checked against its manifest.

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "testing/support.hpp"

namespace ostrem_tests {
namespace {

struct Road {
  TempDir dir;
  std::filesystem::path keys = dir / "keys";
  std::filesystem::path data = dir / "data";
  std::filesystem::path inbox = dir / "inbox";
  std::string key = (keys / "signing.key").string();

  // The daemon on this road's data directory and inbox; its log shows warnings and errors.
  Output enforcer(const std::string& sub, const std::vector<std::string>& args = {}) const {
    std::vector<std::string> argv = {OSTREM_ENFORCER_BIN, sub,    "--data", "data",
                                     "--inbox",           "inbox"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, {{{"OSTREM_LOG", "warn"}}, dir.path()});
  }
  Output ctl(std::vector<std::string> args) const {
    args.insert(args.begin(), OSTREM_CTL_BIN);
    return run(args, {{}, dir.path()});
  }
  Output sign(std::vector<std::string> args) const {
    args.insert(args.begin(), OSTREM_SIGN_BIN);
    return run(args, {{}, dir.path()});
  }
  // The policy of the road at `version`, default-deny with one allow and one deny rule.
  std::string policy(int version, std::string_view default_decision = "deny") const {
    return "{\"schema\": 1, \"policy_id\": \"road\", \"version\": " + std::to_string(version) +
           ", \"issued_at\": 1700000000, \"mode\": \"enforce\", \"default_decision\": \"" +
           std::string(default_decision) +
           "\", \"rules\": ["
           "{\"id\": \"tools\", \"action\": \"allow\", \"match\": {\"path\": \"/usr/bin/*\"}, "
           "\"surface\": \"exec\"},"
           "{\"id\": \"no-curl\", \"action\": \"deny\", \"match\": {\"path\": \"/usr/bin/curl\"}, "
           "\"surface\": \"exec\"}]}";
  }
  void expect_ok(const Output& o, std::string_view what) const {
    EXPECT_EQ(o.status, 0) << what << "\n" << o.out << o.err;
  }
};

TEST(Road, FromKeyToVerifiedLogAndRelease) {
  Road r;
  // A key pair, and its public half installed as the host's trust anchor.
  Output keygen = r.sign({"keygen", "--out", "keys"});
  r.expect_ok(keygen, "keygen");
  std::filesystem::create_directories(r.data / "trust");
  std::filesystem::create_directories(r.inbox);
  ASSERT_EQ(::chmod(r.data.c_str(), 0700), 0);
  ASSERT_EQ(::chmod((r.data / "trust").c_str(), 0700), 0);
  std::filesystem::copy_file(r.keys / "signing.pub", r.data / "trust" / "signing.pub");

  // A policy with a lint finding is refused; the good one is sealed into the inbox.
  write_file(r.dir / "permissive.json", r.policy(1, "allow"));
  Output refused =
      r.sign({"policy", "--key", r.key, "--input", "permissive.json", "--output", "x.ozb"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("refusing to sign: 1 error(s)"), std::string::npos) << refused.err;
  EXPECT_FALSE(std::filesystem::exists(r.dir / "x.ozb"));

  write_file(r.dir / "policy.json", r.policy(2));
  Output sealed =
      r.sign({"policy", "--key", r.key, "--input", "policy.json", "--output", "inbox/policy.ozb"});
  r.expect_ok(sealed, "policy");
  const std::string key_id = keygen.out.substr(9, 16);
  EXPECT_NE(sealed.out.find("signer " + key_id + ")"), std::string::npos) << sealed.out;
  Output inspected = r.sign({"inspect", "--input", "inbox/policy.ozb"});
  EXPECT_EQ(inspected.out.substr(0, 31), "signer key id: " + key_id);
  EXPECT_NE(inspected.out.find("body: policy road v2 mode Enforce rules 2\n"), std::string::npos);

  // The daemon adopts the offered policy and caches it; an older one offered later is refused
  // as a rollback and the adopted one stays in force.
  Output adopted = r.enforcer("status");
  r.expect_ok(adopted, "status");
  EXPECT_NE(adopted.out.find("policy         : road v2 mode=Enforce default=Deny rules=2\n"),
            std::string::npos)
      << adopted.out;
  EXPECT_TRUE(std::filesystem::exists(r.data / "state" / "policy.ozb"));
  // Single starts, replayed starts of real files and a request spool are judged and logged.
  Output allowed = r.enforcer("eval", {"--surface", "exec", "--path", "/usr/bin/env"});
  r.expect_ok(allowed, "eval allow");
  EXPECT_TRUE(allowed.out.ends_with(
      "Exec /usr/bin/env -> Allow (enforced=false, reason=AllowRule, rule=tools)\n"))
      << allowed.out;
  Output denied = r.enforcer("eval", {"--surface", "exec", "--path", "/usr/bin/curl"});
  r.expect_ok(denied, "eval deny");
  EXPECT_TRUE(denied.out.ends_with(
      "Exec /usr/bin/curl -> Deny (enforced=true, reason=DenyRule, rule=no-curl)\n"))
      << denied.out;

  std::string replay;
  const std::vector<std::string> images = {"/usr/bin/env", "/usr/bin/sha256sum",
                                           (r.dir / "policy.json").string()};
  for (const std::string& image : images) {
    replay += "{\"pid\": 7, \"image_path\": \"" + image + "\", \"ppid\": 1, \"ts\": 1700000100}\n";
  }
  write_file(r.dir / "starts.jsonl", replay);
  Output watched = r.enforcer("watch", {"--replay", "starts.jsonl"});
  r.expect_ok(watched, "watch");
  EXPECT_TRUE(watched.out.ends_with("observed 3 exec(s); 1 would block under enforce\n"))
      << watched.out;

  write_file(r.inbox / "requests.jsonl",
             "{\"surface\": \"exec\", \"path\": \"/usr/bin/env\"}\n"
             "{\"surface\": \"exec\", \"path\": \"/tmp/dropper\"}\n");
  Output ran = r.enforcer("run");
  r.expect_ok(ran, "run");
  EXPECT_TRUE(ran.out.ends_with("processed 2 requests; 1 would block/blocked; report spooled\n"))
      << ran.out;
  EXPECT_FALSE(std::filesystem::exists(r.inbox / "requests.jsonl"));
  EXPECT_FALSE(std::filesystem::is_empty(r.inbox / "spool"));

  Output intact = r.enforcer("verify-log");
  r.expect_ok(intact, "verify-log");
  EXPECT_EQ(intact.out, "event log OK: 7 records, chain intact, high-water count 7\n");

  write_file(r.dir / "policy-v1.json", r.policy(1));
  r.expect_ok(r.sign({"policy", "--key", r.key, "--input", "policy-v1.json", "--output",
                      "inbox/policy.ozb"}),
              "policy v1");
  Output rollback = r.enforcer("status");
  r.expect_ok(rollback, "status after rollback");
  EXPECT_NE(rollback.out.find("rollback refused; keeping cache have=2 offered=1"),
            std::string::npos)
      << rollback.out;
  EXPECT_NE(rollback.out.find("policy         : road v2 "), std::string::npos) << rollback.out;
  r.expect_ok(
      r.sign({"policy", "--key", r.key, "--input", "policy.json", "--output", "inbox/policy.ozb"}),
      "policy v2 again");

  // An agent update descriptor pinning an artifact.
  write_file(r.dir / "agent.pkg", std::string(4096, 'a'));
  Output sum = run({"/usr/bin/sha256sum", "agent.pkg"}, {{}, r.dir.path()});
  std::string digest = "[";
  for (int i = 0; i < 32; ++i) {
    digest +=
        std::to_string(std::stoi(sum.out.substr(2 * i, 2), nullptr, 16)) + (i < 31 ? "," : "]");
  }
  write_file(
      r.dir / "update.json",
      "{\"schema\": 1, \"package_id\": \"agent\", \"version\": 3, \"agent_version\": \"0.0.3\", "
      "\"platform\": {\"os\": \"macos\", \"arch\": \"x86_64\"}, \"artifact_sha256\": " +
          digest + ", \"artifact_bytes\": 4096}");
  r.expect_ok(
      r.sign({"update", "--key", r.key, "--input", "update.json", "--output", "inbox/update.ozb"}),
      "update");
  EXPECT_NE(r.sign({"inspect", "--input", "inbox/update.ozb"})
                .out.find("body: update agent v3 agent 0.0.3 macos/x86_64"),
            std::string::npos);

  // The daemon checks the downloaded artifact against the descriptor it adopted.
  Output stageable = r.enforcer("stage-update", {"--artifact", "agent.pkg"});
  r.expect_ok(stageable, "stage-update");
  EXPECT_TRUE(stageable.out.starts_with("STAGEABLE: agent v3 (agent 0.0.3) for macos/x86_64 - "))
      << stageable.out;
  write_file(r.dir / "agent.pkg", std::string(4095, 'a') + "b");
  Output altered = r.enforcer("stage-update", {"--artifact", "agent.pkg"});
  EXPECT_EQ(altered.status, 1);
  EXPECT_EQ(altered.err,
            "Error: NOT stageable: on-disk artifact does not match the signed hash/size\n");

  // The administrator's side, read-only: posture, the chain checked again, evidence.
  Output posture = r.ctl({"status", "--data", "data"});
  r.expect_ok(posture, "ctl status");
  EXPECT_NE(posture.out.find("policy         road v2 (2 rules)\n"), std::string::npos)
      << posture.out;
  EXPECT_NE(posture.out.find("log integrity  OK, chain intact\n"), std::string::npos)
      << posture.out;
  Output chain = r.ctl({"verify-log", "--data", "data"});
  r.expect_ok(chain, "ctl verify-log");
  EXPECT_EQ(chain.out, "event log OK \u2013 7 record(s) verified, chain intact (high-water 7)\n");
  Output evidence = r.ctl({"report", "--data", "data", "--format", "markdown"});
  r.expect_ok(evidence, "ctl report");
  EXPECT_NE(evidence.out.find("**Enforcing now: yes.** Evidence integrity: verified."),
            std::string::npos)
      << evidence.out;

  // A draft learned from the log extends the applied policy; sealed, the daemon adopts it and
  // the file it learned is allowed.
  Output learned = r.ctl({"learn", "--data", "data", "--out", "draft.json"});
  r.expect_ok(learned, "ctl learn");
  EXPECT_TRUE(learned.err.starts_with("wrote draft.json v3 from the verified log in data - extends "
                                      "road v2 (2 existing rule(s)); adds 1 hash rule(s)"))
      << learned.err;
  r.expect_ok(
      r.sign({"policy", "--key", r.key, "--input", "draft.json", "--output", "inbox/policy.ozb"}),
      "seal the draft");
  Output adopted_draft = r.enforcer("status");
  r.expect_ok(adopted_draft, "status with the draft");
  EXPECT_NE(adopted_draft.out.find("policy         : road v3 mode=Enforce default=Deny rules=4\n"),
            std::string::npos)
      << adopted_draft.out;
  Output learned_file =
      r.enforcer("eval", {"--surface", "exec", "--path", (r.dir / "policy.json").string()});
  r.expect_ok(learned_file, "eval the learned file");
  EXPECT_NE(learned_file.out.find("-> Allow (enforced=false, reason=AllowRule, rule=allow-"),
            std::string::npos)
      << learned_file.out;

  // The WDAC export refuses a policy whose path deny of a Unix file has no WDAC form.
  Output wdac = r.ctl({"wdac", "--data", "data", "--out", "wdac.xml"});
  EXPECT_EQ(wdac.status, 1);
  EXPECT_TRUE(wdac.err.starts_with(
      "Error: refusing to emit: 1 deny rule(s) cannot be expressed as WDAC Deny rules"))
      << wdac.err;
  EXPECT_FALSE(std::filesystem::exists(r.dir / "wdac.xml"));

  // The console on a free loopback port answers its health check and the host's status.
  {
    Background console({OSTREM_CTL_BIN, "serve", "--data", "data", "--addr", "127.0.0.1:0"},
                       {{}, r.dir.path()});
    // The banner names the port the system chose.
    const std::string banner = "Ostrem self-hosted console  http://127.0.0.1:";
    std::string err;
    ASSERT_TRUE(eventually([&] {
      err = console.err_so_far();
      return err.find("  (data data)\n") != std::string::npos;
    })) << err;
    ASSERT_TRUE(err.starts_with(banner)) << err;
    const int port = std::atoi(err.c_str() + banner.size());
    ASSERT_GT(port, 0) << err;
    HttpReply health = http_get(port, "/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok");
    EXPECT_EQ(health.headers["content-type"], "text/plain; charset=utf-8");
    HttpReply status = http_get(port, "/api/status");
    EXPECT_EQ(status.status, 200);
    EXPECT_EQ(status.headers["content-type"], "application/json; charset=utf-8");
    EXPECT_NE(status.body.find("\"policy_id\":\"road\",\"version\":3,\"mode\":\"enforce\""),
              std::string::npos)
        << status.body;
    EXPECT_NE(status.body.find("\"integrity\":\"ok\""), std::string::npos) << status.body;
    console.signal(SIGTERM);
    EXPECT_EQ(console.wait().status, 128 + SIGTERM);
  }

  // One altered byte of the log is caught.
  const std::filesystem::path log = r.data / "events.log";
  std::string text = read_file(log);
  text[text.find("/usr/bin/env") + 11] = 'V';
  write_file(log, text);
  Output tampered = r.enforcer("verify-log");
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(tampered.out, "");
  EXPECT_EQ(tampered.err, "Error: hash mismatch at seq 0 in data/events.log (record altered)\n");

  // A release manifest over sha256sum output, verified, then refused after one file changes.
  std::filesystem::create_directories(r.dir / "release");
  write_file(r.dir / "release" / "agent.tar.gz", "agent");
  write_file(r.dir / "release" / "docs.tar.gz", "docs");
  Output sums = run({"/usr/bin/sha256sum", "agent.tar.gz", "docs.tar.gz"}, {{}, r.dir / "release"});
  write_file(r.dir / "release" / "SHA256SUMS", sums.out);
  r.expect_ok(r.sign({"release", "--key", r.key, "--input", "release/SHA256SUMS", "--output",
                      "release/SHA256SUMS.ozb", "--version", "0.0.3"}),
              "release");
  Output verified = r.sign({"verify-release", "--anchor", "keys/signing.pub", "--input",
                            "release/SHA256SUMS.ozb", "--min-version", "0.0.2"});
  r.expect_ok(verified, "verify-release");
  EXPECT_TRUE(verified.out.ends_with(", signature valid, 2 file(s) match\n")) << verified.out;

  write_file(r.dir / "release" / "docs.tar.gz", "docz");
  Output changed = r.sign(
      {"verify-release", "--anchor", "keys/signing.pub", "--input", "release/SHA256SUMS.ozb"});
  EXPECT_EQ(changed.status, 1);
  EXPECT_EQ(changed.err, "Error: release/docs.tar.gz does not match the signed manifest\n");
}

}  // namespace
}  // namespace ostrem_tests
