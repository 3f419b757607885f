/*
 * Checks how image paths are judged, the fields of a notice, and that installed handlers raise the
 * stop flag.
 */
#include "enforcer/backend/backend.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ostrem_enforcer::backend {
namespace {

TEST(RulePath, TextAndFileFlag) {
  struct Case {
    std::string bytes;
    RulePath expected;
  };
  // The near misses mark the edge of the prefix rule: lower-case globalroot, or GLOBALROOT without
  // its closing backslash, stays a file path, and so do empty and relative text.
  const Case cases[] = {
      {"/usr/bin/true", {"/usr/bin/true", true}},
      {"<observer>eslogger", {"<observer>eslogger", false}},
      {"<truncated>/a/b", {"<truncated>/a/b", false}},
      {"/\xff", {"/\xEF\xBF\xBD", false}},
      {"/caf\xc3\xa9", {"/caf\xc3\xa9", true}},
      {"\\\\?\\GLOBALROOT\\Device\\x.exe", {"\\\\?\\GLOBALROOT\\Device\\x.exe", false}},
      {"\\\\?\\globalroot\\Device\\x.exe", {"\\\\?\\globalroot\\Device\\x.exe", true}},
      {"\\\\?\\GLOBALROOT", {"\\\\?\\GLOBALROOT", true}},
      {"", {"", true}},
      {"relative/path", {"relative/path", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(rule_path(c.bytes), c.expected) << c.bytes;
}

TEST(Notice, FixedShape) {
  auto n = notice("observer_recovered");
  EXPECT_EQ(n.pid, 0u);
  EXPECT_EQ(n.ppid, 0u);
  EXPECT_EQ(n.ts, 0);
  EXPECT_EQ(n.created, 0);
  EXPECT_EQ(n.image_path, "<observer>eslogger");
  ASSERT_NE(n.notice(), nullptr);
  EXPECT_EQ(n.notice()->text, "observer_recovered");
}

// The handlers change process-wide state, so they run in a child.
TEST(StopFlag, SignalsRaiseItOnceInstalled) {
  for (int sig : {SIGTERM, SIGINT}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Exit code 10 means the flag was already set in the child, 11 that the handler did not
      // raise it.
      if (STOP.load()) _exit(10);
      catch_stop_signals();
      // raise returns only after the handler has run, so the flag can be read at once.
      raise(sig);
      _exit(STOP.load() ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << sig << " killed the child";
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace ostrem_enforcer::backend
