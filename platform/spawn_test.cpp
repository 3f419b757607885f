/*
 * Starts real children, mostly shell scripts, and checks what they print or how they end. One
 * helper builds the shell options with standard output piped; another spawns, drains the pipe and
 * then waits. The descriptor and process group checks read /proc, so they need a system that has
 * it. Tests that kill a child also probe its pid afterwards, to catch a process or zombie left
 * behind.
 */
#include "platform/spawn.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <set>
#include <sstream>

using namespace std::chrono_literals;
using ostrem_platform::ChildProcess;
using ostrem_platform::MonotonicClock;
using ostrem_platform::read_to_end_until;
using ostrem_platform::SpawnOptions;
using ostrem_platform::Stdio;

namespace {

// With sh -c, the first argument after the script becomes $0, so extra[0] lands there and the rest
// start at $1.
SpawnOptions shell(std::string script, std::vector<std::string> extra = {}) {
  SpawnOptions o;
  o.program = "/bin/sh";
  o.args = {"-c", std::move(script)};
  for (auto& a : extra) o.args.push_back(std::move(a));
  o.stdout_mode = Stdio::Pipe;
  return o;
}

// Runs the child to its end and returns what it wrote on standard output.
std::string run_output(const SpawnOptions& o, int* code = nullptr) {
  auto c = ChildProcess::spawn(o);
  EXPECT_TRUE(c) << c.error().one_line();
  if (!c) return {};
  // Drained before the wait, because a child that fills the pipe blocks and would not exit. The
  // limits of 10 seconds and 1 MiB turn a hang or a flood into a failure.
  auto out = read_to_end_until(c->stdout_pipe().get(), MonotonicClock::now() + 10s, 1 << 20);
  EXPECT_TRUE(out) << out.error().one_line();
  auto st = c->wait();
  EXPECT_TRUE(st);
  if (code && st) *code = st->code().value_or(-1);
  return out.value_or("");
}

// True when `pid` is neither running nor a zombie child of ours.
bool gone(pid_t pid) {
  int st;
  // ECHILD rules out a child still to be reaped; signal 0 delivers nothing and only probes whether
  // the pid exists. Each errno is read right after its own call, which the order of the && terms
  // ensures.
  return ::waitpid(pid, &st, WNOHANG) < 0 && errno == ECHILD && ::kill(pid, 0) < 0 &&
         errno == ESRCH;
}

// Descriptors above 2 of this process that a child would inherit (no FD_CLOEXEC).
std::set<int> inherited_fds() {
  std::set<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(e.path().filename().string());
    int flags = ::fcntl(fd, F_GETFD);
    // A negative result means that the number was closed since it was listed.
    if (fd > 2 && flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
  }
  return out;
}

std::set<int> fd_set_of(const std::string& words) {
  std::set<int> out;
  std::istringstream in(words);
  int fd;
  while (in >> fd) out.insert(fd);
  return out;
}

}  // namespace

TEST(Spawn, PassesArgumentsExactlyWithoutAShell) {
  // "$@" starts at $1, so $0 is named separately. The empty string, * and $HOME would come out
  // changed if anything split or expanded them on the way.
  auto o = shell(R"(for a in "$0" "$@"; do printf '[%s]' "$a"; done)",
                 {"arg0", "two words", "", "*", "$HOME", "--"});
  EXPECT_EQ(run_output(o), "[arg0][two words][][*][$HOME][--]");
}

TEST(Spawn, EnvironmentInheritedEmptiedOrGiven) {
  SpawnOptions o;
  o.program = "/usr/bin/env";
  o.stdout_mode = Stdio::Pipe;
  o.env = std::vector<std::string>{};
  EXPECT_EQ(run_output(o), "");
  o.env = std::vector<std::string>{"A=1", "B=two words"};
  EXPECT_EQ(run_output(o), "A=1\nB=two words\n");
  ::setenv("OSTREM_SPAWN_TEST_MARK", "inherited", 1);
  o.env.reset();
  EXPECT_NE(run_output(o).find("OSTREM_SPAWN_TEST_MARK=inherited\n"), std::string::npos);
}

TEST(Spawn, WorkingDirectory) {
  auto o = shell("pwd");
  o.cwd = "/";
  EXPECT_EQ(run_output(o), "/\n");
  o.cwd = "/nonexistent-ostrem-dir";
  auto c = ChildProcess::spawn(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().os_code(), ENOENT);
}

TEST(Spawn, StreamsAndNoLeakedDescriptors) {
  // The child holds 0, 1 and 2 and whatever this process itself inherited without
  // close-on-exec; none of the pipe ends.
  std::set<int> expected = inherited_fds();
  expected.insert({0, 1, 2});
  // $$ is the shell's own pid, so its descriptors are listed. The blank line separates them from
  // the two link targets.
  auto o = shell("ls /proc/$$/fd; echo; readlink /proc/$$/fd/0 /proc/$$/fd/2");
  o.stderr_mode = Stdio::Null;
  auto out = run_output(o);
  // Index of the blank line's newline: in "0\n1\n\n/dev/null" the match is at 3, so nl is 4 and
  // the second part starts at 5.
  auto nl = out.find("\n\n") + 1;
  EXPECT_EQ(fd_set_of(out.substr(0, nl)), expected);
  EXPECT_EQ(out.substr(nl + 1), "/dev/null\n/dev/null\n");

  o = shell("ls /proc/$$/fd");
  o.stdin_mode = Stdio::Closed;
  o.stderr_mode = Stdio::Inherit;
  // Closed means absent, not redirected, so 0 must be missing from the list.
  expected.erase(0);
  EXPECT_EQ(fd_set_of(run_output(o)), expected);

  o = shell("tr a-z A-Z");
  o.stdin_mode = Stdio::Pipe;
  auto c = ChildProcess::spawn(o);
  ASSERT_TRUE(c);
  ASSERT_EQ(::write(c->stdin_pipe().get(), "hello", 5), 5);
  // tr ends only at end of file; with this end still open, the read below would run into its
  // deadline.
  c->stdin_pipe().reset();
  auto text = read_to_end_until(c->stdout_pipe().get(), MonotonicClock::now() + 10s, 100);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "HELLO");
  EXPECT_TRUE(c->wait()->success());
}

TEST(Spawn, CloseOtherDescriptors) {
  // A descriptor without close-on-exec, as a careless parent could have handed down.
  int leaked = ::dup(1);
  // dup returns the lowest free number, so this holds only while 0 to 2 are open. The copy never
  // carries close-on-exec.
  ASSERT_GE(leaked, 3);
  auto o = shell("ls /proc/$$/fd");
  EXPECT_TRUE(fd_set_of(run_output(o)).contains(leaked));
  o.close_other_fds = true;
  EXPECT_EQ(fd_set_of(run_output(o)), (std::set<int>{0, 1, 2}));
  ::close(leaked);
}

TEST(Spawn, ExitStatusAndSignalDefaults) {
  int code = -1;
  run_output(shell("exit 7"), &code);
  EXPECT_EQ(code, 7);

  // The caller ignores SIGPIPE; the child must start with the default action again.
  auto old = ::signal(SIGPIPE, SIG_IGN);
  // An ignored signal stays ignored across exec. Without the reset the kill would do nothing and
  // the shell would exit with 3.
  auto c = ChildProcess::spawn(shell("kill -PIPE $$; exit 3"));
  ::signal(SIGPIPE, old);
  ASSERT_TRUE(c);
  auto st = c->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal(), SIGPIPE) << st->describe();
  EXPECT_FALSE(st->success());
}

TEST(Spawn, OwnProcessGroupOnRequest) {
  // The fifth field of /proc/PID/stat is the process group; the shell's name has no space.
  const std::string script = "read -r pid comm state ppid pgrp rest < /proc/$$/stat; echo $$ $pgrp";
  for (bool own : {false, true}) {
    auto o = shell(script);
    o.own_process_group = own;
    std::istringstream in(run_output(o));
    pid_t pid = 0, pgrp = 0;
    ASSERT_TRUE(in >> pid >> pgrp);
    // A new group has the child's pid as its id; otherwise the child stays in the group of this
    // test process.
    EXPECT_EQ(pgrp, own ? pid : ::getpgrp()) << "own=" << own;
  }
}

TEST(Spawn, StartFailuresAreSystemErrors) {
  // The null device exists but is not executable and / is a directory: both are refused with
  // EACCES, unlike the missing path.
  struct Case {
    std::string program;
    int err;
  } cases[] = {{"/nonexistent/ostrem-tool", ENOENT}, {"/dev/null", EACCES}, {"/", EACCES}};
  for (const auto& tc : cases) {
    SpawnOptions o;
    o.program = tc.program;
    auto c = ChildProcess::spawn(o);
    ASSERT_FALSE(c) << tc.program;
    EXPECT_EQ(c.error().os_code(), tc.err) << tc.program << ": " << c.error().one_line();
  }
  using namespace std::string_literals;
  // The s suffix keeps the NUL and what follows it; a plain literal would end the string at a.
  auto o = shell("exit 0", {"a\0b"s});
  auto c = ChildProcess::spawn(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().os_code(), EINVAL);
}

TEST(Spawn, DeadlineKillAndReap) {
  // exec replaces the shell, so the pid is that of sleep itself and killing it leaves no
  // grandchild running.
  auto c = ChildProcess::spawn(shell("exec sleep 30"));
  ASSERT_TRUE(c);
  pid_t pid = c->pid();
  auto r = c->wait_until(MonotonicClock::now() + 100ms, 20ms);
  ASSERT_TRUE(r);
  // The call succeeded but holds no status, which is how a deadline passing is told from an error.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(c->reaped());
  ASSERT_TRUE(c->kill(SIGKILL));
  auto st = c->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal(), SIGKILL);
  EXPECT_TRUE(c->kill(SIGKILL)) << "a reaped child is not signalled";
  EXPECT_TRUE(gone(pid));
}

TEST(Spawn, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto c = ChildProcess::spawn(shell("exec sleep 30"));
    ASSERT_TRUE(c);
    pid = c->pid();
    // Both objects are destroyed at the end of this block; the emptied one must do nothing and
    // this one must kill.
    ChildProcess moved = std::move(*c);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_TRUE(gone(pid));
}

TEST(Spawn, TerminateEscalatesToKill) {
  // An ignored SIGTERM stays ignored after exec, so the second sleep outlives the grace period and
  // only SIGKILL ends it.
  struct Case {
    const char* script;
    int signal;
  } cases[] = {{"exec sleep 30", SIGTERM}, {"trap '' TERM; exec sleep 30", SIGKILL}};
  for (const auto& tc : cases) {
    auto c = ChildProcess::spawn(shell(tc.script));
    ASSERT_TRUE(c);
    // Let the shell install its trap before the signal arrives.
    ostrem_platform::sleep_for(100ms);
    auto st = c->terminate(200ms);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal(), tc.signal) << tc.script;
    EXPECT_TRUE(gone(c->pid()));
  }
}

TEST(Spawn, ReadToEndUntilDeadlineAndCap) {
  // A descendant keeps the pipe open after the child exits: the read ends at the deadline.
  auto c = ChildProcess::spawn(shell("echo early; sleep 5 & exit 0"));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->wait());
  auto start = MonotonicClock::now();
  // The word early is read at once, yet the timeout returns only an error, without the partial
  // text.
  auto r = read_to_end_until(c->stdout_pipe().get(), start + 200ms, 1000);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "read timed out");
  EXPECT_GE(MonotonicClock::now() - start, 200ms);

  auto big = ChildProcess::spawn(shell("head -c 5000 /dev/zero"));
  ASSERT_TRUE(big);
  // One byte below the 5000 written, to test the cap at its edge.
  r = read_to_end_until(big->stdout_pipe().get(), MonotonicClock::now() + 10s, 4999);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "output exceeds 4999 bytes");
}
