// Hashing when memory runs short: the set-up of the hashing library fails cleanly and names
// itself, and digests made on many threads at once fail alone (a DigestError), never ending
// the process. OpenSSL's allocator is the failing one of testing/fail_alloc.hpp.
//
// The first two tests run in forked children of a process that has not used OpenSSL yet (the
// test program's own start-up never does), so each child meets OpenSSL's set-up afresh.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.hpp"
#include "platform/hex.hpp"
#include "testing/fail_alloc.hpp"

namespace ostrem_core::crypto {
namespace {

namespace fa = ostrem_testing::fail_alloc;

constexpr std::string_view kAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// What a forked child reported: how it ended and what it wrote.
struct ChildEnd {
  int status = 0;
  std::string text;
  bool clean(int code) const { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
  std::string how() const {
    if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit " + std::to_string(WEXITSTATUS(status)) + ": " + text;
  }
};

// Runs `body` in a forked child; its return value is the exit code, what it writes to `out`
// comes back as text.
template <typename F>
ChildEnd in_child(F body) {
  int fds[2];
  if (::pipe(fds) != 0) return {-1, "no pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    const int code = body(out);
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(code);
  }
  ::close(fds[1]);
  ChildEnd end;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) end.text.append(buf, size_t(n));
  ::close(fds[0]);
  ::waitpid(pid, &end.status, 0);
  return end;
}

// Every allocation of the set-up failed in turn: the start ends with an error naming the step,
// or succeeds; the process never dies of it.
TEST(CryptoAlloc, StartUpFailureIsNamed) {
  ASSERT_TRUE(fa::covers_openssl());
  int failures = 0;
  for (uint64_t n = 1; n <= 400; ++n) {
    const ChildEnd end = in_child([n](std::string& out) {
      fa::arm(n);
      auto ready = init();
      const bool fired = fa::fired();
      fa::disarm();
      if (ready) return fired ? 0 : 2;  // 2: the set-up made fewer than n allocations
      out = ready.error().one_line();
      return 1;
    });
    if (end.clean(2)) break;
    ASSERT_TRUE(end.clean(0) || end.clean(1)) << "allocation " << n << ": " << end.how();
    if (end.clean(1)) {
      ++failures;
      EXPECT_TRUE(end.text == "OpenSSL could not be set up (out of memory?)" ||
                  end.text == "OpenSSL's SHA-256 could not be fetched")
          << "allocation " << n << ": " << end.text;
    }
  }
  EXPECT_GT(failures, 0) << "some allocation of the set-up failed it";
}

// Eight threads hash at once in a program that did not set up at its start, while an
// allocation fails: the one set-up runs once for them all, and each digest is right or a
// DigestError.
TEST(CryptoAlloc, FirstDigestsOnManyThreadsFailAlone) {
  for (uint64_t n = 1; n <= 300; n += 3) {
    const ChildEnd end =
        in_child([n, want = *ostrem_platform::hex_decode_array<32>(kAbc)](std::string& out) {
          std::atomic<int> wrong{0};
          std::atomic<bool> go{false};
          std::vector<std::thread> threads;
          for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
              while (!go.load()) std::this_thread::yield();
              for (int i = 0; i < 4; ++i) {
                auto d = sha256(std::string_view("abc"));
                if (d && *d != want) ++wrong;
              }
            });
          fa::arm(n);
          go = true;
          for (auto& t : threads) t.join();
          fa::disarm();
          if (wrong.load() != 0) {
            out = "a wrong digest";
            return 1;
          }
          return 0;
        });
    ASSERT_TRUE(end.clean(0)) << "allocation " << n << ": " << end.how();
  }
}

// A signature that does not verify, checked while allocations fail: the check fails (a bad
// signature, or an unknown key for a key that does not decode), naming the key only when the
// point arithmetic found memory, and never ends the process; the curve's constants are made at
// a later check that finds memory. Each run in a fresh child, whose first check makes them.
TEST(CryptoAlloc, AFailedSignatureCheckFailsAloneWhenMemoryRunsShort) {
  const auto key = *ostrem_platform::hex_decode_array<32>(
      "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  const auto no_point = *ostrem_platform::hex_decode_array<32>(std::string(64, 'f'));
  auto sig = *ostrem_platform::hex_decode_array<64>(
      "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
      "b46bd25bf5f0595bbe24655141438e7a100b");
  ASSERT_TRUE(verify_ed25519(key, {}, sig));
  sig[5] ^= 1;
  using Kind = CoreError::Kind;
  for (uint64_t n = 1; n <= 120; ++n) {
    const ChildEnd end = in_child([&, n](std::string& out) {
      fa::arm_run(n, 4);
      const auto good_key = verify_ed25519(key, {}, sig);
      const auto bad_key = verify_ed25519(no_point, {}, sig);
      fa::disarm();
      if (good_key || good_key.error().kind != Kind::BadSignature) {
        out = "a valid key's bad signature was not refused as such";
        return 1;
      }
      if (bad_key || (bad_key.error().kind != Kind::UnknownKey &&
                      bad_key.error().kind != Kind::BadSignature)) {
        out = "a key that does not decode was not refused";
        return 1;
      }
      const auto later = verify_ed25519(no_point, {}, sig);
      if (later || later.error().kind != Kind::UnknownKey) {
        out = "not named an unknown key once memory was back";
        return 1;
      }
      return 0;
    });
    ASSERT_TRUE(end.clean(0)) << "allocation " << n << ": " << end.how();
  }
}

// Set up once, as a program does at its start: then digests on many threads under runs of
// failing allocations are each right or a DigestError, and right again afterwards.
TEST(CryptoAlloc, DigestsOnManyThreadsAfterStartUp) {
  ASSERT_TRUE(init());
  const auto want = ostrem_platform::hex_decode_array<32>(kAbc);  // compared without allocating
  ASSERT_TRUE(want);
  for (uint64_t n = 1; n <= 200; ++n) {
    std::atomic<int> wrong{0};
    std::atomic<int> failed{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    {
      fa::Exempt exempt;  // the threads' own bookkeeping is not counted
      for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
          while (!go.load()) std::this_thread::yield();
          for (int i = 0; i < 8; ++i) {
            auto d = sha256(std::string_view("abc"));
            if (!d) {
              ++failed;
            } else if (*d != *want) {
              ++wrong;
            }
            SetDigest set;
            set.add(std::string_view("abc"));
            auto s = set.finish();
            if (!s) ++failed;
          }
        });
    }
    fa::arm(n);
    go = true;
    for (auto& t : threads) t.join();
    fa::disarm();
    EXPECT_EQ(wrong.load(), 0) << n;
  }
  auto d = sha256(std::string_view("abc"));
  ASSERT_TRUE(d);
  EXPECT_EQ(ostrem_platform::hex_encode(*d), kAbc);
}

}  // namespace
}  // namespace ostrem_core::crypto
