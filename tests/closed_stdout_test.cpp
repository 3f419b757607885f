// A write to a closed standard output is a failure in all three programs: `prog | true` where
// the reader is gone must not exit 0 as if the output had been delivered.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/enforcer_fixture.hpp"
#include "testing/support.hpp"

extern char** environ;

namespace ostrem_tests {
namespace {

// Runs the program with standard output on a pipe whose reading end is already closed.
Output run_closed_stdout(const std::vector<std::string>& argv, const TempDir& dir) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  close(p[0]);
  const std::string err_path = (dir / "stderr").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, p[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The child starts with SIGPIPE at its default: the program itself must ignore it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(p[1]);
  Output o;
  if (rc != 0) return o;
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  o.err = read_file(err_path);
  return o;
}

TEST(ClosedStdout, EveryProgramFailsWithStatusOne) {
  TempDir dir;
  write_file(dir / "policy.json",
             R"({"schema": 1, "policy_id": "corp", "version": 3, "issued_at": 1700000000,
                 "mode": "enforce", "default_decision": "deny",
                 "rules": [{"id": "ls", "action": "allow", "match": {"path": "/usr/bin/ls"},
                            "surface": "exec"}]})");
  Host host;
  host.offer_policy(
      make_policy(1, policy::Mode::Enforce, policy::Decision::Deny,
                  {rule("ls", policy::Decision::Allow, policy::Match::of_path("/usr/bin/ls"))}));
  const std::string data = host.data().string();
  const std::string inbox = host.inbox().string();
  const std::string policy = (dir / "policy.json").string();
  const std::string enforcer = OSTREM_ENFORCER_BIN;
  const std::string sign = OSTREM_SIGN_BIN;
  const std::string ctl = OSTREM_CTL_BIN;
  const std::vector<std::vector<std::string>> cases = {
      {enforcer, "--version"},
      {enforcer, "help"},
      {enforcer, "status", "--data", data, "--inbox", inbox},
      {enforcer, "eval", "--data", data, "--inbox", inbox, "--surface", "exec", "--path",
       "/usr/bin/ls"},
      {sign, "--version"},
      {sign, "keygen", "--help"},
      {sign, "keygen", "--out", (dir / "keys").string()},
      {ctl, "--version"},
      {ctl, "help", "fleet"},
      {ctl, "validate", policy},
      {ctl, "diff", policy, policy},
  };
  for (const auto& argv : cases) {
    std::string line;
    for (const auto& a : argv) line += a + " ";
    // The same command with a reader succeeds and prints something.
    Output ok = run(argv);
    ASSERT_EQ(ok.status, 0) << line << "\n" << ok.err;
    ASSERT_NE(ok.out, "") << line;
    if (argv[1] == "keygen" && argv.size() == 4) std::filesystem::remove_all(dir / "keys");

    Output o = run_closed_stdout(argv, dir);
    EXPECT_EQ(o.status, 1) << line;
    EXPECT_NE(o.err.find("Error: write standard output"), std::string::npos) << line << "\n"
                                                                             << o.err;
  }
}

// A command that fails after printing (validate's findings of a policy with errors) reports the
// failed write, not only its own failure that points to the findings "above".
TEST(ClosedStdout, FailedValidationReportsTheFailedWriteOfItsFindings) {
  TempDir dir;
  write_file(dir / "bad.json",
             R"({"schema": 9, "policy_id": "corp", "version": 3, "issued_at": 1700000000,
                 "mode": "enforce", "default_decision": "deny", "rules": []})");
  const std::vector<std::string> argv = {OSTREM_CTL_BIN, "validate", (dir / "bad.json").string()};
  Output ok = run(argv);
  ASSERT_EQ(ok.status, 1) << ok.err;
  ASSERT_NE(ok.out.find("ERROR"), std::string::npos) << ok.out;
  ASSERT_TRUE(ok.err.starts_with("Error: policy failed validation")) << ok.err;

  Output o = run_closed_stdout(argv, dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_TRUE(o.err.starts_with("Error: write standard output\n\nCaused by:\n")) << o.err;
}

}  // namespace
}  // namespace ostrem_tests
