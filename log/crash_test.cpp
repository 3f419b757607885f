// A writer killed at random moments never loses an acknowledged record: after each kill the
// log is reopened the way the daemon does it (the torn tail repaired), it verifies, and it
// holds every record whose append returned.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "log/test_support.hpp"
#include "log/verify.hpp"
#include "log/writer.hpp"

namespace ostrem_log {
namespace {

namespace fs = std::filesystem;
using testing::event_at;
using testing::TempDir;

// Where the chain stands: the active segment's last record (repairing a torn tail), else the
// newest archive's, else the chain start.
ChainState reopen(const fs::path& active) {
  auto tail = read_last_record(active, true);
  EXPECT_TRUE(tail) << tail.error().one_line();
  if (tail && !*tail) {
    auto listed = archives(active);
    EXPECT_TRUE(listed);
    if (listed && !listed->empty()) tail = read_last_record(listed->back().path, false);
  }
  if (!tail || !*tail) return {GENESIS, 0};
  return {*hex32((*tail)->hash), (*tail)->seq + 1};
}

constexpr uint64_t kMaxBytes = 3000;
const Retention kRetention{std::nullopt, 8000};

[[noreturn]] void writer_child(const fs::path& active, int ack_fd) {
  // Keep repair notices out of the test output.
  if (int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC); null >= 0) ::dup2(null, 2);
  ChainState at = reopen(active);
  EventLog log(active, at.head, at.seq, kMaxBytes, kRetention, std::nullopt);
  for (int i = 0; i < 100000; ++i) {
    auto e = event_at(1700000000 + i, "/usr/local/bin/tool-" + std::to_string(i % 97));
    auto seq = log.append(e);
    if (!seq) ::_exit(3);
    uint64_t acked = *seq;
    if (::write(ack_fd, &acked, sizeof acked) != sizeof acked) ::_exit(4);
  }
  ::_exit(0);
}

TEST(Crash, KilledWriterNeverLosesAcknowledgedRecords) {
  TempDir dir(testing::memory_dir());  // what a killed process wrote stays in the page cache
  const fs::path active = dir / "events.log";
  std::mt19937 rng(12345);
  // A kill lands after a random number of acknowledged appends plus a random delay, so that
  // it hits appends, rotations and prunes at every stage while each round still progresses.
  std::uniform_int_distribution<int> acks_first(0, 8);
  std::uniform_int_distribution<int> delay_us(0, 2000);
  uint64_t acked = 0;
  int rounds_with_progress = 0;
  for (int round = 0; round < 100; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      writer_child(active, fds[1]);
    }
    ::close(fds[1]);
    uint64_t seq = 0;
    const uint64_t before = acked;
    for (int k = acks_first(rng); k > 0 && ::read(fds[0], &seq, sizeof seq) == sizeof seq; --k)
      acked = std::max(acked, seq);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself, status " << status;
    while (::read(fds[0], &seq, sizeof seq) == sizeof seq) acked = std::max(acked, seq);
    ::close(fds[0]);
    if (acked > before) ++rounds_with_progress;

    ::testing::internal::CaptureStderr();
    ChainState at = reopen(active);
    ::testing::internal::GetCapturedStderr();
    ASSERT_GE(at.seq, acked) << "round " << round;
    auto walk = verify_log(active);
    ASSERT_TRUE(walk) << "round " << round << ": " << walk.error().error.one_line();
    EXPECT_FALSE(walk->torn);
    EXPECT_EQ(walk->end, at) << "round " << round;
  }
  EXPECT_GT(rounds_with_progress, 50);
  EXPECT_GT(acked, 200u);
  auto listed = archives(active);
  ASSERT_TRUE(listed);
  EXPECT_LT(listed->size(), 10u);  // retention kept up
  EXPECT_TRUE(load_base(active).value());
}

}  // namespace
}  // namespace ostrem_log
