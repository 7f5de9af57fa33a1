// Counts every heap allocation of the benchmark program by interposing the C allocator's entry
// points and forwarding to glibc's own implementations. Benchmarks only: never linked into the
// application or the sanitizer builds.
#include "bench/h264/allocation_counter.h"

#include <atomic>
#include <cerrno>
#include <cstddef>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gLargeAllocations{0};

void count(size_t size) {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  if (size >= vorlane::bench::kLargeAllocation) {
    gLargeAllocations.fetch_add(1, std::memory_order_relaxed);
  }
}
}  // namespace

namespace vorlane::bench {
uint64_t allocationCount() {
  return gAllocations.load(std::memory_order_relaxed);
}
uint64_t largeAllocationCount() {
  return gLargeAllocations.load(std::memory_order_relaxed);
}
}  // namespace vorlane::bench

extern "C" {

void* malloc(size_t size) {
  count(size);
  return __libc_malloc(size);
}

void* calloc(size_t n, size_t size) {
  count(n * size);
  return __libc_calloc(n, size);
}

void* realloc(void* pointer, size_t size) {
  count(size);
  return __libc_realloc(pointer, size);
}

void* memalign(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(size_t alignment, size_t size) {
  count(size);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
    return EINVAL;
  }
  count(size);
  void* pointer = __libc_memalign(alignment, size);
  if (!pointer && size != 0) {
    return ENOMEM;
  }
  *out = pointer;
  return 0;
}

void free(void* pointer) {
  __libc_free(pointer);
}

}  // extern "C"
