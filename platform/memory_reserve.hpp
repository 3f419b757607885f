#pragma once
// A block of memory set aside for the moment an allocation fails: with the reserve installed,
// the first failed allocation gives the block back and is tried again, so it succeeds; a failure while the block is spent throws
// std::bad_alloc as usual. The owner sets the block aside again once memory is free.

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

}  // namespace ostrem_platform::memory_reserve
