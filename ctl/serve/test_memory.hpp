#pragma once
// Helpers of the console's memory tests: the heap bytes in use, read from the allocator, and a
// log of many small segments written directly as files.

#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
#include <malloc.h>
#endif

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "log/record.hpp"
#include "log/test_support.hpp"
#include "proto/records.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's own count of the bytes in use (its allocator stands in for malloc).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace ostrem_ctl::serve::test_memory {

// The bytes the allocator has handed out and not taken back, or none where it cannot tell.
inline std::optional<size_t> live_heap_bytes() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#else
  return std::nullopt;
#endif
}

// A log in `dir` as a daemon leaves it with a small segment size: `archives` sealed segments
// of one record each, then the active segment with `active` records.
inline void write_segmented_log(const std::filesystem::path& dir, size_t archives, size_t active) {
  namespace lt = ostrem_log::testing;
  lt::ChainBuilder chain;
  const std::filesystem::path log = dir / "events.log";
  auto next = [&](size_t i) {
    const auto e = lt::event_at(1700000000 + int64_t(i), "/usr/bin/tool" + std::to_string(i));
    return chain.next(ostrem_proto::to_compact_json(e));
  };
  for (size_t i = 0; i < archives; ++i) {
    auto sealed = ostrem_log::archive_path(log, i + 1);  // sealed before record i + 1
    if (sealed) lt::write_file(*sealed, next(i));
  }
  std::string text;
  for (size_t i = archives; i < archives + active; ++i) text += next(i);
  lt::write_file(log, text);
}

// The heap bytes taken at the peak while `run` runs (sampled every 100 us), above those in use
// when it started.
inline size_t heap_taken_during(const std::function<void()>& run) {
  const size_t before = *live_heap_bytes();
  std::atomic<size_t> peak{before};
  std::atomic<bool> done{false};
  std::thread sampler([&] {
    while (!done.load()) {
      const size_t now = *live_heap_bytes();
      if (now > peak.load()) peak = now;
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });
  run();
  done = true;
  sampler.join();
  return peak.load() - before;
}

// Empty archive files numbered 1 to `count` beside the log of `dir`; the path of the first that
// could not be made, or nothing.
inline std::optional<std::string> write_empty_archives(const std::filesystem::path& dir,
                                                       int count) {
  for (int n = 1; n <= count; ++n) {
    const std::string p = (dir / fmt::format("events.log.{:020}", n)).string();
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0) return p;
    ::close(fd);
  }
  return std::nullopt;
}

}  // namespace ostrem_ctl::serve::test_memory
