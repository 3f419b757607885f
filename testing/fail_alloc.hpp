#pragma once
// An allocator for tests of allocation failure: linked into a test program of its own, it
// replaces the global operator new (every form) and, through CRYPTO_set_mem_functions, OpenSSL's
// allocator, so that the N-th allocation from the moment it is armed fails (or a run of them):
// operator new meets it as the real one meets a shortage (the installed new-handler is called and
// the allocation tried again; without one it throws std::bad_alloc, the nothrow forms return null)
// and OpenSSL gets a null pointer. Allocations of a thread marked exempt (the test's own client)
// are neither counted nor failed.

#include <cstdint>

namespace ostrem_testing::fail_alloc {

// Counts allocations from now on and fails the `n`-th of them (1-based); 0 fails none.
void arm(uint64_t n);
// Counts allocations from now on and fails every one from the `first`-th (1-based) to the
// `first + count - 1`-th, as a real shortage fails a run of them on every thread at once; a
// `first` of 0 fails none.
void arm_run(uint64_t first, uint64_t count);
// Stops counting and failing.
void disarm();
// Allocations counted since the last arm.
uint64_t counted();
// Whether the armed allocation was reached (and so failed) since the last arm.
bool fired();
// Whether a failure since the last arm was one of OpenSSL's allocations, which OpenSSL reports
// as an error of its own rather than through the new-handler.
bool fired_in_openssl();
// Spares the allocations made under a function whose symbol holds `fragment` (a part of its
// mangled name): the failure armed for one of them goes to the next allocation instead. For
// library code that allocates where it cannot report a failure (a destructor), which no caller
// can make safe. The program must export its symbols (ENABLE_EXPORTS) for the names to be
// found. Set before the first arm.
void spare(const char* fragment);
// Allocations spared so far.
uint64_t spared();
// Whether OpenSSL takes its memory from this allocator (false when it had already allocated
// before the program's start-up could hand it over).
bool covers_openssl();

// While one lives, the calling thread's allocations are neither counted nor failed.
class Exempt {
 public:
  Exempt();
  ~Exempt();
  Exempt(const Exempt&) = delete;
  Exempt& operator=(const Exempt&) = delete;

 private:
  bool was_;
};

}  // namespace ostrem_testing::fail_alloc
