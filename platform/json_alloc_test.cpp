// The stream reader with read-ahead under allocation failure: each allocation of reading a
// short stream is failed in turn, on the reader's thread and on the read-ahead thread alike.
// The read ends with the values before the failure and a read error (or the failure as
// std::bad_alloc on the reader's own thread); the process never ends, and no thread is left.

#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <string>

#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "testing/fail_alloc.hpp"

namespace ostrem_platform::json {
namespace {

namespace fail_alloc = ostrem_testing::fail_alloc;

// How one read of the stream ended.
struct Outcome {
  int values = 0;
  bool threw = false;                            // std::bad_alloc on the reader's thread
  std::optional<StreamReader::Failure> failure;  // the read's error, if any
};

// Reads every value of `text` through a pipe with read-ahead, the N-th allocation failed.
Outcome read_all(const std::string& text, uint64_t n) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  if (::write(fds[1], text.data(), text.size()) != ssize_t(text.size())) std::abort();
  ::close(fds[1]);
  Outcome out;
  fail_alloc::arm(n);
  try {
    StreamReader r(fds[0], ParseOptions{}, 16, /*read_ahead=*/true);
    for (;;) {
      auto v = r.next();
      if (!v) {
        out.failure = v.error().kind;
        break;
      }
      if (!*v) break;
      ++out.values;
    }
  } catch (const std::bad_alloc&) {
    out.threw = true;
  }
  fail_alloc::disarm();
  ::close(fds[0]);
  return out;
}

TEST(StreamReadAheadAllocFailure, EachFailedAllocationEndsTheRead) {
  const std::string text = "{\"a\":[1,2,3]}\n{\"b\":\"two\"}\n[\"three\",{\"c\":null}]\n";
  const Outcome clean = read_all(text, 0);
  ASSERT_EQ(clean.values, 3);
  ASSERT_FALSE(clean.threw);
  ASSERT_FALSE(clean.failure);
  uint64_t n = 1;
  for (; n < 5000; ++n) {
    const Outcome got = read_all(text, n);
    if (!fail_alloc::fired()) {
      EXPECT_EQ(got.values, 3) << n;
      break;
    }
    EXPECT_LE(got.values, 3) << n;
    EXPECT_TRUE(got.threw || got.failure == StreamReader::Failure::Io ||
                got.failure == StreamReader::Failure::Eof || got.values == 3)
        << "allocation " << n;
  }
  EXPECT_GT(n, 1u);
  EXPECT_LT(n, 5000u) << "the read should make fewer allocations";
}

}  // namespace
}  // namespace ostrem_platform::json
