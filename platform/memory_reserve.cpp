#include "platform/memory_reserve.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>

namespace ostrem_platform::memory_reserve {
namespace {

// The block is mapped on its own, never taken from the heap: set aside again after a load, at
// the heap's top, it would keep the heap from shrinking below it, so that the address space
// the load took stayed taken.
std::atomic<void*> g_block{nullptr};
std::atomic<size_t> g_bytes{0};
// Monotonic nanoseconds of the last shortage seen; 0 for none.
std::atomic<int64_t> g_last_shortage{0};

int64_t now_ns() noexcept {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// operator new calls this when it finds no memory, then tries again.
void on_shortage() {
  note_shortage();
  if (void* block = g_block.exchange(nullptr)) {
    ::munmap(block, g_bytes.load());
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

bool install(size_t bytes) noexcept {
  // A block of another size set aside before is given back first: it is unmapped by its size.
  if (g_bytes.load() != bytes)
    if (void* block = g_block.exchange(nullptr)) ::munmap(block, g_bytes.load());
  g_bytes = bytes;
  replenish();
  std::set_new_handler(on_shortage);
  return held();
}

void replenish() noexcept {
  const size_t bytes = g_bytes.load();
  if (bytes == 0 || g_block.load() != nullptr) return;
  // MAP_POPULATE: the pages are really there when they are given back.
  void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (block == MAP_FAILED) {
    note_shortage();
    return;
  }
  void* none = nullptr;
  if (!g_block.compare_exchange_strong(none, block)) ::munmap(block, bytes);
}

bool held() noexcept { return g_block.load() != nullptr; }

void note_shortage() noexcept { g_last_shortage = std::max<int64_t>(now_ns(), 1); }

bool short_within(std::chrono::milliseconds window) noexcept {
  const int64_t last = g_last_shortage.load();
  return last != 0 &&
         now_ns() - last <= std::chrono::duration_cast<std::chrono::nanoseconds>(window).count();
}

namespace testing {
void forget_shortages() noexcept { g_last_shortage = 0; }
}  // namespace testing

}  // namespace ostrem_platform::memory_reserve
