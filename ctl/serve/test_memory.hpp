#pragma once
// Helpers of the console's memory tests: the heap bytes in use, read from the allocator, and a
// log of many small segments written directly as files.

#if !defined(__SANITIZE_ADDRESS__) && defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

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

}  // namespace ostrem_ctl::serve::test_memory
