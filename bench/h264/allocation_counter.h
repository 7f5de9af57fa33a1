#pragma once

#include <cstddef>
#include <cstdint>

namespace vorlane::bench {

// Heap allocations (malloc, calloc, realloc, the aligned variants, and so operator new) made by
// any thread of this program, including inside the codec libraries.
uint64_t allocationCount();

// Those of them of at least kLargeAllocation bytes: picture-sized buffers and payloads.
inline constexpr size_t kLargeAllocation = 4096;
uint64_t largeAllocationCount();

}  // namespace vorlane::bench
