#include "testing/fail_alloc.hpp"

#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

namespace ostrem_testing::fail_alloc {
namespace {

std::atomic<bool> g_counting{false};
std::atomic<uint64_t> g_count{0};
std::atomic<uint64_t> g_fail_at{0};
std::atomic<uint64_t> g_fail_end{0};  // one past the last allocation to fail
std::atomic<bool> g_fired{false};
std::atomic<bool> g_fired_in_openssl{false};
thread_local bool t_exempt = false;
constexpr int kSpareMax = 8;
const char* g_spare[kSpareMax] = {};
int g_spare_count = 0;
std::atomic<uint64_t> g_spared{0};

// Whether a function named by a spared fragment is on the calling thread's stack.
bool under_spared() noexcept {
  if (g_spare_count == 0) return false;
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  for (int i = 0; i < n; ++i) {
    Dl_info info;
    if (::dladdr(frames[i], &info) == 0 || info.dli_sname == nullptr) continue;
    for (int k = 0; k < g_spare_count; ++k)
      if (std::strstr(info.dli_sname, g_spare[k]) != nullptr) return true;
  }
  return false;
}

// Whether this allocation is the one to fail.
bool fail_now() noexcept {
  if (t_exempt || !g_counting.load(std::memory_order_acquire)) return false;
  const uint64_t n = g_count.fetch_add(1) + 1;
  const uint64_t at = g_fail_at.load();
  if (at == 0 || n < at || n >= g_fail_end.load()) return false;
  if (under_spared()) {
    // The failure goes to the next allocation: the run keeps its length.
    g_fail_end.fetch_add(1);
    ++g_spared;
    return false;
  }
  g_fired = true;
  return true;
}

// backtrace() loads the unwinder at its first call: done once here, not inside an allocation.
[[maybe_unused]] const bool g_unwinder_loaded = [] {
  void* frames[1];
  return ::backtrace(frames, 1) >= 0;
}();

// OpenSSL meets a failed allocation with an error of its own (no new-handler is called).
bool fail_in_openssl() noexcept {
  if (!fail_now()) return false;
  g_fired_in_openssl = true;
  return true;
}
void* crypto_malloc(size_t n, const char*, int) {
  return fail_in_openssl() ? nullptr : std::malloc(n);
}
void* crypto_realloc(void* p, size_t n, const char*, int) {
  return fail_in_openssl() ? nullptr : std::realloc(p, n);
}
void crypto_free(void* p, const char*, int) { std::free(p); }

// OpenSSL accepts another allocator only before its first allocation: handed over during the
// program's start-up, before any test runs.
const bool g_openssl = CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) == 1;

// A failed allocation, as operator new meets one: the new-handler, when one is installed, is
// called (it frees memory or throws) and the allocation tried again; without one it fails.
void shortage() {
  if (std::new_handler handler = std::get_new_handler()) {
    handler();
    return;
  }
  throw std::bad_alloc();
}

void* allocate(size_t n) {
  while (fail_now()) shortage();
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}

void* allocate_nothrow(size_t n) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}

void* allocate_aligned(size_t n, std::align_val_t a) {
  while (fail_now()) shortage();
  void* p = nullptr;
  const size_t align = std::max(size_t(a), sizeof(void*));
  if (::posix_memalign(&p, align, n == 0 ? 1 : n) != 0) throw std::bad_alloc();
  return p;
}

void* allocate_aligned_nothrow(size_t n, std::align_val_t a) noexcept {
  try {
    return allocate_aligned(n, a);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

void arm(uint64_t n) { arm_run(n, 1); }

void arm_run(uint64_t first, uint64_t count) {
  g_counting = false;
  g_count = 0;
  g_fired = false;
  g_fired_in_openssl = false;
  g_fail_at = first;
  g_fail_end = first + count;
  g_counting.store(true, std::memory_order_release);
}

void disarm() {
  g_counting = false;
  g_fail_at = 0;
  g_fail_end = 0;
}

void spare(const char* fragment) {
  if (g_spare_count < kSpareMax) g_spare[g_spare_count++] = fragment;
}
uint64_t spared() { return g_spared.load(); }

uint64_t counted() { return g_count.load(); }
bool fired() { return g_fired.load(); }
bool fired_in_openssl() { return g_fired_in_openssl.load(); }
bool covers_openssl() { return g_openssl; }

Exempt::Exempt() : was_(t_exempt) { t_exempt = true; }
Exempt::~Exempt() { t_exempt = was_; }

}  // namespace ostrem_testing::fail_alloc

using ostrem_testing::fail_alloc::allocate;
using ostrem_testing::fail_alloc::allocate_aligned;
using ostrem_testing::fail_alloc::allocate_aligned_nothrow;
using ostrem_testing::fail_alloc::allocate_nothrow;

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return allocate_nothrow(n); }
void* operator new(size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return allocate_aligned(n, a); }
void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned_nothrow(n, a);
}
void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate_aligned_nothrow(n, a);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
