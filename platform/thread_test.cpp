#include "platform/thread.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "testing/support.hpp"

namespace ostrem_platform {
namespace {

using namespace std::chrono_literals;

// A joinable thread runs its body on a stack of the asked size, and its stack is unmapped
// when it is joined: many threads started and joined one after another leave the address
// space where it was, as the C library's own stacks (kept in its cache) do not.
TEST(Thread, RunsItsBodyAndGivesItsStackBackWhenJoined) {
  constexpr size_t kStack = 8 * 1024 * 1024;
  std::atomic<int> ran{0};
  {  // a first round, so that whatever the runtime keeps per thread is there before we measure
    auto t = Thread::start(kStack, [&] { ++ran; });
    ASSERT_TRUE(t) << t.error().message();
  }
  const long before = ostrem_tests::self_status("VmSize");
  for (int round = 0; round < 4; ++round) {
    std::vector<Thread> threads;
    for (int i = 0; i < 6; ++i) {
      auto t = Thread::start(kStack, [&] {
        // A deep frame well inside the stack asked for.
        volatile char frame[kStack / 2];
        frame[0] = 1;
        frame[sizeof frame - 1] = 1;
        std::this_thread::sleep_for(5ms);
        ++ran;
      });
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_TRUE(t->joinable());
      threads.push_back(std::move(*t));
    }
    for (Thread& t : threads) {
      t.join();
      EXPECT_FALSE(t.joinable());
    }
  }
  EXPECT_EQ(ran.load(), 25);
  // Six stacks of 8 MiB would be 48 MiB kept; a few pages of slack for the runtime.
  EXPECT_LT(ostrem_tests::self_status("VmSize") - before, 4096);
}

TEST(Thread, MovedAndDestroyedThreadsAreJoined) {
  std::atomic<int> ran{0};
  {
    auto t = Thread::start(64 * 1024, [&] {
      std::this_thread::sleep_for(20ms);
      ++ran;
    });
    ASSERT_TRUE(t);
    Thread moved = std::move(*t);
    EXPECT_FALSE(t->joinable());
    Thread other;
    other = std::move(moved);
  }
  EXPECT_EQ(ran.load(), 1);
}

// A thread that cannot be started is an error naming it, and its body is not run.
TEST(Thread, AStackThatCannotBeMappedIsAnError) {
  bool ran = false;
  auto t = Thread::start(size_t{1} << 62, [&] { ran = true; });
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "start a thread");
  EXPECT_NE(t.error().chain().size(), 1u);
  EXPECT_FALSE(ran);
  auto d = start_detached(size_t{1} << 62, [&] { ran = true; });
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "start a thread");
  EXPECT_FALSE(ran);
}

// The permissions of the mapping that holds `addr` in /proc/self/maps ("rw-p", "---p"), or
// empty when none does.
std::string permissions_at(uintptr_t addr) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uintptr_t from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &from, &to, perms) == 3 &&
        from <= addr && addr < to)
      return perms;
  }
  return "";
}

// Below a thread's stack lies a page that cannot be read or written, so a thread that runs off
// its stack faults instead of writing over whatever is mapped below it.
TEST(Thread, AGuardPageLiesBelowTheStack) {
  constexpr size_t kStack = 256 * 1024;
  std::string below, stack;
  size_t size = 0;
  auto t = Thread::start(kStack, [&] {
    pthread_attr_t attr;
    void* addr = nullptr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
    (void)pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
    const auto low = reinterpret_cast<uintptr_t>(addr);
    below = permissions_at(low - 1);
    stack = permissions_at(low);
  });
  ASSERT_TRUE(t) << t.error().message();
  t->join();
  EXPECT_EQ(size, kStack);
  EXPECT_EQ(stack, "rw-p");
  EXPECT_EQ(below, "---p");
}

// A thread that cannot be created (here: a stack smaller than the system's least) leaves no
// stack mapped behind it.
TEST(Thread, AThreadThatCannotBeCreatedLeavesNoStackMapped) {
  const size_t tiny = 4096;
  ASSERT_LT(tiny, size_t(PTHREAD_STACK_MIN));
  bool ran = false;
  {  // a first failure, so that whatever the error path keeps is there before we measure
    auto t = Thread::start(tiny, [&] { ran = true; });
    ASSERT_FALSE(t);
  }
  const long before = ostrem_tests::self_status("VmSize");
  for (int i = 0; i < 512; ++i) {
    auto t = Thread::start(tiny, [&] { ran = true; });
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "start a thread");
  }
  EXPECT_FALSE(ran);
  // 512 stacks and guard pages kept would be 4 MiB.
  EXPECT_LT(ostrem_tests::self_status("VmSize") - before, 1024);
}

TEST(Thread, DetachedThreadRuns) {
  std::atomic<bool> ran{false};
  ASSERT_TRUE(start_detached(256 * 1024, [&] { ran = true; }));
  EXPECT_TRUE(ostrem_tests::eventually([&] { return ran.load(); }));
}

// Reaping passes over a detached thread whose body still runs: the console's accept loop reaps
// before each connection, so a reap that waited for a running body (a background walk) would
// stop the console from accepting until the walk ends. Once the body has begun, it is held at a
// gate that the test opens when reap_detached has returned, and notes whether it had returned by
// then; a reap that waits for the body is only let go by the watchdog, which opens the gate
// without it.
TEST(Thread, ReapingPassesOverARunningDetachedThread) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool running = false;  // the body has begun
    bool open = false;     // the gate the body waits at
    bool reaped = false;   // reap_detached has returned
    bool reaped_before_body_ended = false;
    bool ended = false;
  };
  auto s = std::make_shared<Shared>();
  ASSERT_TRUE(start_detached(256 * 1024, [s] {
    std::unique_lock lock(s->mu);
    s->running = true;
    s->cv.notify_all();
    s->cv.wait(lock, [&] { return s->open; });
    s->reaped_before_body_ended = s->reaped;
    s->ended = true;
    s->cv.notify_all();
  }));
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->running; });
  }
  std::thread watchdog([s] {
    std::unique_lock lock(s->mu);
    if (!s->cv.wait_for(lock, 30s, [&] { return s->reaped; })) {
      s->open = true;
      s->cv.notify_all();
    }
  });
  reap_detached();
  {
    std::lock_guard lock(s->mu);
    s->reaped = true;
    s->open = true;
  }
  s->cv.notify_all();
  watchdog.join();
  std::unique_lock lock(s->mu);
  s->cv.wait(lock, [&] { return s->ended; });
  EXPECT_TRUE(s->reaped_before_body_ended) << "reap_detached waited for a running body";
}

}  // namespace
}  // namespace ostrem_platform
