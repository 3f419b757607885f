#pragma once
// A block of memory set aside for the moment an allocation fails: with the reserve installed,
// the first failed allocation gives the block back and is tried again, so it succeeds; a failure
// while the block is spent throws std::bad_alloc as usual. The owner sets the block aside again
// once memory is free. The block is a mapping of its own, outside the heap: wherever it is set
// aside again, it keeps no part of the heap from being given back.

#include <chrono>
#include <cstddef>

namespace ostrem_platform::memory_reserve {

// Sets `bytes` aside and installs the new-handler that spends them; whether the block could be
// set aside now (if not, `replenish` tries again later).
bool install(size_t bytes) noexcept;

// Sets the block aside again when it was spent and memory allows; never allocates through
// operator new and never throws.
void replenish() noexcept;

// Whether the block is set aside now.
bool held() noexcept;

// Marks a shortage seen now: a failed allocation (the new-handler marks its own) or a thread
// that could not be started. Never allocates.
void note_shortage() noexcept;

// Whether a shortage was seen within `window` of now (monotonic clock).
bool short_within(std::chrono::milliseconds window) noexcept;

namespace testing {
// Forgets every shortage seen, so a test starts as a process that has seen none.
void forget_shortages() noexcept;
}  // namespace testing

}  // namespace ostrem_platform::memory_reserve
