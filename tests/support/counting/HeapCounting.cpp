/*
 * Puts counting versions in place of the C allocator's entry points, each forwarding to its
 * __libc_ counterpart. A call adds to the counter only if its thread has switched counting on; the
 * flag is per thread, the counter shared by all.
 */
#include "support/counting/HeapCounting.h"

#include <atomic>
#include <cstddef>

namespace {

thread_local bool counting = false;
std::atomic<long> counted{0};

// Must not allocate, or it would call itself through malloc without end.
[[maybe_unused]] void countHeapCall() {
    if (counting) counted.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

namespace kwamptest {

void countHeapCallsOnThisThread(bool on) { counting = on; }
long countedHeapCalls() { return counted.load(std::memory_order_relaxed); }
void resetCountedHeapCalls() { counted.store(0, std::memory_order_relaxed); }

}  // namespace kwamptest

#if KWAMP_HEAP_COUNTING
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);

void* malloc(size_t n) {
    countHeapCall();
    return __libc_malloc(n);
}
void* calloc(size_t n, size_t size) {
    countHeapCall();
    return __libc_calloc(n, size);
}
void* realloc(void* p, size_t n) {
    countHeapCall();
    return __libc_realloc(p, n);
}
void* aligned_alloc(size_t alignment, size_t n) {
    countHeapCall();
    return __libc_memalign(alignment, n);
}
int posix_memalign(void** p, size_t alignment, size_t n) {
    countHeapCall();
    *p = __libc_memalign(alignment, n);
    return *p != nullptr ? 0 : 12;  // ENOMEM
}
void free(void* p) {
    // Freeing null does nothing, so it is not counted.
    if (p != nullptr) countHeapCall();
    __libc_free(p);
}
}
#endif
