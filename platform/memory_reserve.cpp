#include "platform/memory_reserve.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

namespace ostrem_platform::memory_reserve {
namespace {

std::atomic<void*> g_block{nullptr};
std::atomic<size_t> g_bytes{0};

// operator new calls this when it finds no memory, then tries again.
void on_shortage() {
  if (void* block = g_block.exchange(nullptr)) {
    std::free(block);
    return;
  }
  throw std::bad_alloc();
}

}  // namespace

bool install(size_t bytes) noexcept {
  g_bytes = bytes;
  replenish();
  std::set_new_handler(on_shortage);
  return held();
}

void replenish() noexcept {
  const size_t bytes = g_bytes.load();
  if (bytes == 0 || g_block.load() != nullptr) return;
  void* block = std::malloc(bytes);
  if (block == nullptr) return;
  // Touched, so that the pages are really there when they are given back.
  std::memset(block, 0, bytes);
  void* none = nullptr;
  if (!g_block.compare_exchange_strong(none, block)) std::free(block);
}

bool held() noexcept { return g_block.load() != nullptr; }

}  // namespace ostrem_platform::memory_reserve
